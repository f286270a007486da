#pragma once
// A small vocabulary for writing the description document's schemas as tables: one row per
// property (name, type with format, bound and nullability, required or not, description).
#include <initializer_list>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace td_webserver::api::openapi {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kSchemaRefPrefix = "#/components/schemas/";

namespace schema {

Json string();
Json boolean();
Json int64();
Json int32();
Json integer();  // no format

Json min0(Json s);      // "minimum": 0
Json nullable(Json s);  // "nullable": true
Json ref(std::string_view name);
// An optional record: a "$ref" cannot carry siblings in 3.0, so the reference goes into an allOf.
Json nullable_ref(std::string_view name);
Json array(Json items);
Json map_of(Json values);  // object with additionalProperties
Json string_enum(std::initializer_list<std::string_view> values);
Json one_of(std::vector<Json> members);
Json all_of(std::vector<Json> members);

enum class Presence { Required, Optional };
inline constexpr Presence req = Presence::Required;
inline constexpr Presence opt = Presence::Optional;

struct Property {
    std::string_view name;
    Json schema;
    Presence presence;
    std::string_view description = {};
};

// {"type": "object", "description"?, "required"? (in row order), "properties"}.
Json record(std::string_view description, std::initializer_list<Property> properties);
Json record(std::initializer_list<Property> properties);

// {"data": payload*, "ts": integer int64*}, with "success": boolean* first when `with_success`.
Json envelope(std::string_view description, Json payload, bool with_success = false);

Json described(Json s, std::string_view description);

}  // namespace schema

// The 57 component schemas, each under its name.
Json component_schemas();

}  // namespace td_webserver::api::openapi
