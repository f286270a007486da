#pragma once
// The local API's description document (OpenAPI 3.0.3): built once when the server starts and
// served unchanged at "/api-docs/openapi.json". It only describes; no request is checked against it.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace td_webserver::api::openapi {

class ApiDescriptionDocument {
public:
    explicit ApiDescriptionDocument(std::shared_ptr<const nlohmann::ordered_json> value);

    const nlohmann::ordered_json& value() const { return *value_; }

    // The served JSON text. Map-shaped parts come out in their fixed order whatever order they
    // were built in: paths, schema names, property names and status codes by ascending bytes,
    // the operations of a path by method (get, post, put, delete, options, head, patch, trace).
    std::string to_json_string() const;

private:
    std::shared_ptr<const nlohmann::ordered_json> value_;
};

// Takes no input and cannot fail.
ApiDescriptionDocument build_api_description();

// Adds the "session" scheme and gives every operation the requirement {"session": []}.
void add_session_security(nlohmann::ordered_json& document);

}  // namespace td_webserver::api::openapi
