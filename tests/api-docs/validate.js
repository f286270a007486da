// Validates an OpenAPI document against the format's schema, resolving every "$ref".
// Usage: node validate.js <document.json>
"use strict";
const SwaggerParser = require("@apidevtools/swagger-parser");

SwaggerParser.validate(process.argv[2]).then(
  (api) => {
    const operations = Object.values(api.paths).reduce((n, item) => n + Object.keys(item).length, 0);
    console.log(`valid: OpenAPI ${api.openapi}, ${operations} operations, ` +
                `${Object.keys(api.components.schemas).length} schemas`);
  },
  (err) => {
    console.error(`invalid: ${err.message}`);
    process.exit(1);
  });
