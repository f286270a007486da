/*
 * Builds an OpenAPI 3.0.3 description of the HTTP API from hand-written tables and prints it as
 * JSON. One function per area returns Operation rows, which operation_object turns into JSON and
 * build_api_description files under path and method, next to the component schemas and tags.
 * Session security is added last, because it walks the finished paths and extends the finished
 * components. Sorting waits until to_json_string, where ordered() rearranges a copy, so the order
 * of the rows does not decide the order of the paths in the text. The tables are not tied to the
 * routers: a changed route needs its row changed too.
 */
#include "api/openapi.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/openapi_builder.hpp"
#include "td_core/build_version.hpp"

namespace td_webserver::api::openapi {

namespace {

constexpr std::string_view kJson = "application/json";
// Failure answers refer to this schema by name, so component_schemas() has to define it under the
// same name.
constexpr std::string_view kErrorSchema = "ApiErrorResponse";

// The order in which the operations of one path item are written.
constexpr std::array<std::string_view, 8> kMethodOrder = {"get",     "post", "put",   "delete",
                                                          "options", "head", "patch", "trace"};

// One answer of an operation, made through ok, err or empty. The views do not own their text, so
// they must be given literals or other text that outlives the row.
struct Response {
    enum class Body { Record, Error, None };
    std::string_view status;
    Body body;
    std::string_view text;  // the record's schema name, or the description of a failure / bodiless answer
};

// The schema name must match a key of component_schemas(), or the reference in the document points
// nowhere.
Response ok(std::string_view status, std::string_view schema_name) { return {status, Response::Body::Record, schema_name}; }
Response err(std::string_view status, std::string_view description) {
    return {status, Response::Body::Error, description};
}
// Also used for failures whose row promises no JSON body, as in the encryption and unpair rows.
Response empty(std::string_view status, std::string_view description) {
    return {status, Response::Body::None, description};
}

// One row of the tables. The rows are filled by position, so adding or moving a field here shifts
// the meaning of the values in each row; an absent summary, description or body is written as
// std::nullopt.
struct Operation {
    std::string_view method;
    // Written with braces, as in /clipboard/entries/{id}, where the routers and the summaries use
    // a colon.
    std::string_view path;
    std::string_view operation_id;
    std::string_view tag;
    std::optional<std::string_view> summary;
    std::optional<std::string> description;
    std::vector<Json> parameters;
    std::optional<std::string_view> request_body;  // schema name
    std::vector<Response> responses;
};

Json json_content(Json schema) { return {{std::string(kJson), {{"schema", std::move(schema)}}}}; }

// ok("200", "ListEntriesResponse") gives an empty description and JSON content that refers to that
// schema; err("404", "Entry not found") gives that description and the shared error schema;
// empty("204", "Entry deleted") gives the description alone. The description is written even when
// empty because OpenAPI requires it on a response.
Json response_object(const Response& r) {
    switch (r.body) {
    case Response::Body::Record:
        return {{"description", ""}, {"content", json_content(schema::ref(r.text))}};
    case Response::Body::Error:
        return {{"description", std::string(r.text)}, {"content", json_content(schema::ref(kErrorSchema))}};
    case Response::Body::None:
        break;
    }
    return {{"description", std::string(r.text)}};
}

// The schema is fixed to an optional, nullable integer with min0 applied, which suits limit and
// offset; a parameter of another type needs a builder of its own.
Json query_parameter(std::string_view name, std::string_view description) {
    return {{"name", std::string(name)},
            {"in", "query"},
            {"description", std::string(description)},
            {"required", false},
            {"schema", schema::min0(schema::nullable(schema::integer()))}};
}

// OpenAPI demands required: true for parameters in the path, and the name must equal the one in
// the path's braces: "id" for {id}, "device_id" for {device_id}.
Json path_parameter(std::string_view name, std::string_view description) {
    return {{"name", std::string(name)},
            {"in", "path"},
            {"description", std::string(description)},
            {"required", true},
            {"schema", schema::string()}};
}

// The default and the maximum stand only in the prose, so a change of the real limits has to be
// repeated here and in the description of list_entries.
Json limit_parameter() { return query_parameter("limit", "Maximum entries to return (default 50, max 1000)"); }
Json offset_parameter() { return query_parameter("offset", "Number of entries to skip"); }
Json id_parameter() { return path_parameter("id", "Entry ID"); }

// Built in the order the algorithm gives: responses, identity and texts, parameters, body, tag.
Json operation_object(const Operation& op) {
    Json responses = Json::object();
    // Keyed by status, so a second row with the same status would replace the first.
    for (const auto& r : op.responses) responses[std::string(r.status)] = response_object(r);

    // Within an operation ordered() later sorts only the responses, so the other keys are printed
    // in the order they are added from here on: tags, summary, description, operationId,
    // parameters, requestBody, responses.
    Json out = Json::object();
    out["tags"] = Json::array({std::string(op.tag)});
    if (op.summary) out["summary"] = std::string(*op.summary);
    if (op.description) out["description"] = *op.description;
    out["operationId"] = std::string(op.operation_id);
    // An operation without parameters gets no key at all rather than an empty array.
    if (!op.parameters.empty()) out["parameters"] = op.parameters;
    // A named body is marked as required; the table has no way to describe an optional one.
    if (op.request_body) {
        out["requestBody"] = {{"content", json_content(schema::ref(*op.request_body))}, {"required", true}};
    }
    out["responses"] = std::move(responses);
    return out;
}

constexpr std::string_view kInternal = "Internal server error";

// The rows for {id} appear as get and delete under one path; build_api_description joins them in a
// single path item. In each row the two values before the answers are the parameters and the name
// of the body's schema.
std::vector<Operation> clipboard_operations() {
    return {
        {"get", "/clipboard/entries", "list_entries", "clipboard", "GET /clipboard/entries?limit=50&offset=0",
         "Lists clipboard entries with pagination. Returns camelCase entry projections.\n"
         "Populates `linkDomains` from `linkUrls`. Limit is clamped to 1000.",
         {limit_parameter(), offset_parameter()}, std::nullopt,
         {ok("200", "ListEntriesResponse"), err("500", kInternal)}},
        {"get", "/clipboard/entries/{id}", "get_entry", "clipboard", "GET /clipboard/entries/:id",
         "Returns entry detail (full text content). Returns 404 if not found,\n422 if entry is not text content.",
         {id_parameter()}, std::nullopt,
         {ok("200", "GetEntryDetailResponse"), err("404", "Entry not found"), err("422", "Entry is not text content"),
          err("500", kInternal)}},
        {"delete", "/clipboard/entries/{id}", "delete_entry", "clipboard", "DELETE /clipboard/entries/:id",
         "Deletes an entry. Returns 204 on success, 404 if not found.", {id_parameter()}, std::nullopt,
         {empty("204", "Entry deleted"), err("404", "Entry not found"), err("500", kInternal)}},
        {"post", "/clipboard/entries/{id}/favorite", "toggle_favorite", "clipboard",
         "POST /clipboard/entries/:id/favorite",
         "Toggles favorite state for an entry. Returns 200 on success, 404 if not found.", {id_parameter()},
         "ToggleFavoriteRequest",
         {ok("200", "ToggleFavoriteResponse"), err("400", "Missing isFavorited field"),
          err("404", "Entry not found"), err("500", kInternal)}},
        {"get", "/clipboard/stats", "get_stats", "clipboard", "GET /clipboard/stats",
         "Returns aggregate clipboard statistics (total items and total size).", {}, std::nullopt,
         {ok("200", "GetClipboardStatsResponse"), err("500", kInternal)}},
        {"get", "/clipboard/entries/{id}/resource", "get_entry_resource", "clipboard",
         "GET /clipboard/entries/:id/resource", "Returns resource metadata (blob URL or inline content).",
         {id_parameter()}, std::nullopt,
         {ok("200", "GetEntryResourceResponse"), err("404", "Entry not found"), err("500", kInternal)}},
        {"post", "/clipboard/entries/clear", "clear_history", "clipboard", "POST /clipboard/entries/clear",
         "Clears all clipboard history via bulk deletion.\nReturns the number of entries deleted and any failures.",
         {}, std::nullopt, {ok("200", "ClearHistoryResponse"), err("500", kInternal)}},
    };
}

std::vector<Operation> settings_operations() {
    return {
        {"get", "/settings", "get_settings_handler", "settings", "GET /settings",
         "Returns the current application settings as a typed Settings struct.", {}, std::nullopt,
         {ok("200", "GetSettingsResponse"), err("500", kInternal)}},
        // Described as taking a partial settings object, yet declared without a request body.
        {"put", "/settings", "update_settings_handler", "settings", "PUT /settings",
         "Updates application settings. Accepts a partial settings object and merges it\n"
         "with the existing settings.\n\n"
         "Unlike the desktop shell's own settings command, this handler has no operating-system\n"
         "side effects (it registers no autostart entry and updates no keyboard shortcut); it only\n"
         "persists the settings domain model.",
         {}, std::nullopt,
         {ok("200", "UpdateSettingsResponse"), err("400", "Invalid request"), err("500", kInternal)}},
    };
}

// The answers here, successes included, are made with empty(), so the document promises no schema
// for their bodies.
std::vector<Operation> encryption_operations() {
    // A local view may be used in the returned rows because it points to a literal, which outlives
    // the function.
    constexpr std::string_view unavailable = "Daemon runtime unavailable";
    return {
        {"get", "/encryption/state", "get_encryption_state_handler", "encryption", "GET /encryption/state",
         "Returns the current encryption state and session readiness.", {}, std::nullopt,
         {empty("200", "Encryption state retrieved"), empty("500", kInternal), empty("503", unavailable)}},
        {"post", "/encryption/unlock", "unlock_handler", "encryption", "POST /encryption/unlock",
         "Attempts to auto-unlock the encryption session using keyring-stored KEK.\n"
         "No passphrase is required — credentials are retrieved from the OS keychain.\n"
         "On success, broadcasts the `encryption.session_ready` WebSocket event.",
         {}, std::nullopt,
         {empty("200", "Encryption session unlocked (or already ready)"), empty("500", kInternal)}},
        {"post", "/encryption/lock", "lock_handler", "encryption", "POST /encryption/lock",
         "Locks the encryption session by clearing the master key.", {}, std::nullopt,
         {empty("200", "Encryption session locked"),
          empty("409", "A confirmed space switch is held: the session stays unlocked until it is finished"),
          empty("500", kInternal), empty("503", unavailable)}},
        {"get", "/encryption/keychain-access", "verify_keychain_access_handler", "encryption",
         "GET /encryption/keychain-access",
         "Verifies macOS Keychain \"Always Allow\" permission for this app.\n"
         "Returns `granted: true` if Keychain access succeeds silently, `false` if permission denied.",
         {}, std::nullopt,
         {empty("200", "Keychain access verified"), empty("500", kInternal), empty("503", unavailable)}},
    };
}

// Both preference rows share one path, so their path strings must stay identical; a difference in
// the parameter name would split them into two path items.
std::vector<Operation> device_and_member_operations() {
    return {
        {"get", "/device/me", "get_local_device_info_handler", "device", "GET /device/me",
         "Returns the local device's peer ID and resolved device name.", {}, std::nullopt,
         {ok("200", "GetLocalDeviceInfoResponse"), err("500", kInternal)}},
        {"get", "/member/{device_id}/sync-preferences", "get_member_sync_preferences_handler", "member",
         "GET /member/:device_id/sync-preferences", "返回已接纳成员的同步偏好（双向 send/receive + 双套 content_types）。",
         {path_parameter("device_id", "Space member's device ID (same string as peer_id, D5)")}, std::nullopt,
         {ok("200", "GetMemberSyncPreferencesResponse"), err("404", "Member not found"), err("500", kInternal)}},
        {"patch", "/member/{device_id}/sync-preferences", "update_member_sync_preferences_handler", "member",
         "PATCH /member/:device_id/sync-preferences",
         "部分更新成员的同步偏好；未提供的字段保留当前值。\n\n"
         "内部 `get → merge → save`，保持与 `UpdateMemberSettingsUseCase` 的全量覆盖语义对齐。",
         {path_parameter("device_id", "Space member's device ID")}, "MemberSyncPreferencesPatchDto",
         {ok("200", "UpdateMemberSyncPreferencesResponse"), err("400", "Invalid request"),
          err("404", "Member not found"), err("500", kInternal)}},
    };
}

// The setup, pairing and upgrade operations: no summary or description, except the unpairing's summary.
std::vector<Operation> setup_pairing_upgrade_operations() {
    // This wording differs from kInternal and both reach the document: the setup and pairing rows
    // use this one, the upgrade rows kInternal.
    constexpr std::string_view internal = "Internal error";
    constexpr std::string_view not_assembled = "Facade not assembled";
    return {
        {"post", "/v2/setup/initialize", "initialize", "setup-v2", std::nullopt, std::nullopt, {},
         "InitializeSpaceRequest",
         {ok("200", "InitializeSpaceResponse"), err("400", "Passphrase mismatch or device name missing"),
          err("409", "Setup already completed"), err("500", internal), err("503", not_assembled)}},
        {"post", "/v2/setup/issue-invitation", "issue_invitation", "setup-v2", std::nullopt, std::nullopt, {},
         std::nullopt,
         {ok("200", "IssueInvitationResponse"), err("409", "Refused while this device switches spaces"),
          err("500", internal), err("503", "Facade not assembled or network not started")}},
        {"post", "/v2/setup/redeem", "redeem", "setup-v2", std::nullopt, std::nullopt, {}, "RedeemRequest",
         {ok("200", "RedeemResponse"), err("400", "Invalid request"), err("404", "Invitation not found / expired"),
          err("409", "Already set up, held until a confirmed switch or join is finished, or declined by the sponsor"),
          err("500", internal), err("503", "Sponsor unreachable / service unavailable")}},
        {"post", "/v2/setup/cancel", "cancel", "setup-v2", std::nullopt, std::nullopt, {}, std::nullopt,
         {empty("204", "Invitation cancelled"), err("409", "No in-flight invitation to cancel"), err("500", internal),
          err("503", not_assembled)}},
        {"post", "/v2/setup/reset", "reset", "setup-v2", std::nullopt, std::nullopt, {}, std::nullopt,
         {empty("204", "Setup reset"), err("500", "Storage failure"), err("503", not_assembled)}},
        {"get", "/v2/setup/state", "get_state", "setup-v2", std::nullopt, std::nullopt, {}, std::nullopt,
         {ok("200", "SetupStateResponse"), err("500", "Storage failure"), err("503", not_assembled)}},
        {"post", "/pairing/unpair", "handle_unpair_device", "pairing", "POST /pairing/unpair", std::nullopt, {},
         "UnpairDeviceRequest",
         {empty("204", "Device unpaired"), empty("400", "Bad request"), empty("500", internal),
          empty("503", "Runtime unavailable")}},
        {"get", "/upgrade/status", "get_upgrade_status_handler", "upgrade", std::nullopt, std::nullopt, {},
         std::nullopt, {ok("200", "GetUpgradeStatusResponse"), err("500", kInternal)}},
        {"post", "/upgrade/ack", "ack_upgrade_handler", "upgrade", std::nullopt, std::nullopt, {}, std::nullopt,
         {ok("200", "AckUpgradeResponse"), err("500", kInternal)}},
    };
}

// ordered() leaves this array alone, so the tags are printed in table order. The array size must
// follow the number of rows: a row too many does not compile, and a row too few adds a tag with an
// empty name.
Json tags() {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 9> table = {{
        {"clipboard", "Clipboard entry CRUD and statistics"},
        {"device", "Local device identity"},
        {"member", "Space member sync preferences (phase 4b)"},
        {"settings", "Settings management APIs"},
        {"encryption", "Encryption state and session management"},
        {"setup-v2", "Stateless v2 setup pairing endpoints (Slice4 P3 T3.2)"},
        {"pairing", "Pairing lifecycle management"},
        // Listed although no described operation carries it.
        {"search", "Local encrypted search endpoints"},
        {"upgrade", "Application upgrade detection (P1 thin module)"},
    }};
    Json out = Json::array();
    for (const auto& [name, description] : table) {
        out.push_back({{"name", std::string(name)}, {"description", std::string(description)}});
    }
    return out;
}

// A path item may also hold keys that are not operations, such as "parameters" or "summary"; this
// check keeps them from being handled as operations. It matches lower-case names only.
bool is_method(std::string_view key) {
    return std::find(kMethodOrder.begin(), kMethodOrder.end(), key) != kMethodOrder.end();
}

// Rewrites an object with its members in the given order of keys.
template <class Less>
void sort_members(Json& object, Less less) {
    // A value that is not an object has no members to order and is left as it is.
    if (!object.is_object()) return;
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(object.size());
    // The values are moved out, so the object holds only emptied values until it is replaced at
    // the end.
    for (auto& [key, value] : object.items()) members.emplace_back(key, std::move(value));
    // Stable, so keys that compare equal keep their earlier order; the method ranking relies on
    // this for keys that share the last rank.
    std::stable_sort(members.begin(), members.end(),
                     [&](const auto& a, const auto& b) { return less(a.first, b.first); });
    // The order comes from inserting the members one after another into a fresh object, which
    // works only while Json keeps insertion order.
    Json sorted = Json::object();
    for (auto& [key, value] : members) sorted[key] = std::move(value);
    object = std::move(sorted);
}

void sort_by_bytes(Json& object) {
    // std::string compares as unsigned bytes through char_traits<char>::compare.
    sort_members(object, [](const std::string& a, const std::string& b) { return a < b; });
}

// Sorts property names at each nesting level it reaches: through properties, items,
// additionalProperties and the oneOf, allOf and anyOf lists. Only properties change order; the
// lists keep theirs. References are not followed, so schemas that refer to each other cause no
// endless recursion.
void order_schema(Json& s) {
    if (!s.is_object()) return;
    if (auto it = s.find("properties"); it != s.end() && it->is_object()) {
        sort_by_bytes(*it);
        for (auto& [name, property] : it->items()) order_schema(property);
    }
    // additionalProperties may be a plain boolean in OpenAPI; the object check at the top of the
    // call lets it pass untouched.
    for (const char* key : {"items", "additionalProperties"}) {
        if (auto it = s.find(key); it != s.end()) order_schema(*it);
    }
    for (const char* key : {"oneOf", "allOf", "anyOf"}) {
        if (auto it = s.find(key); it != s.end() && it->is_array()) {
            for (auto& member : *it) order_schema(member);
        }
    }
}

// Takes the document by value and rearranges that copy, so the caller's document keeps its order.
// Missing sections are skipped.
Json ordered(Json doc) {
    if (auto paths = doc.find("paths"); paths != doc.end()) {
        // Byte order puts /clipboard/entries/clear before /clipboard/entries/{id}, since 'c'
        // (0x63) is less than '{' (0x7B), and /clipboard/entries before both as their prefix.
        sort_by_bytes(*paths);
        for (auto& [path, item] : paths->items()) {
            // The rank is the position in kMethodOrder: "get" is 0, "delete" 3, "patch" 6. A key
            // that is not a method gets 8, the end position, and so follows the operations.
            auto rank = [](const std::string& key) {
                auto it = std::find(kMethodOrder.begin(), kMethodOrder.end(), key);
                return static_cast<std::size_t>(it - kMethodOrder.begin());
            };
            sort_members(item, [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
            for (auto& [method, operation] : item.items()) {
                if (!is_method(method)) continue;
                if (auto responses = operation.find("responses"); responses != operation.end()) {
                    // Three-digit status codes sort by bytes as they do by number, and a "default"
                    // key would come after them, since letters follow digits.
                    sort_by_bytes(*responses);
                }
            }
        }
    }
    // Only the schemas are sorted, by name and then inside each; other component sections such as
    // securitySchemes keep their order.
    if (auto components = doc.find("components"); components != doc.end()) {
        if (auto schemas = components->find("schemas"); schemas != components->end()) {
            sort_by_bytes(*schemas);
            for (auto& [name, s] : schemas->items()) order_schema(s);
        }
    }
    return doc;
}

}  // namespace

// The pointer must not be null, because to_json_string dereferences it unchecked. Copies of the
// object can share one document, as it is const.
ApiDescriptionDocument::ApiDescriptionDocument(std::shared_ptr<const Json> value) : value_(std::move(value)) {}

// Copies, sorts and prints the whole document on each call, indented by two spaces; a caller that
// serves it often may want to keep the string.
std::string ApiDescriptionDocument::to_json_string() const { return ordered(*value_).dump(2); }

// Defines the "session" scheme and asks for it on the operations present at the time of the call,
// so paths added later would go without it. It appends to existing security lists, so a second
// call would enter the requirement twice.
void add_session_security(Json& document) {
    if (!document.contains("components")) document["components"] = Json::object();
    // Assigns only the "session" member, so schemas and other security schemes already in the
    // components survive.
    document["components"]["securitySchemes"]["session"] = {
        {"type", "apiKey"}, {"in", "header"}, {"name", "Authorization"}};
    auto paths = document.find("paths");
    // The scheme is defined by now, so a document without paths still gets it.
    if (paths == document.end()) return;
    for (auto& [path, item] : paths->items()) {
        for (auto& [method, operation] : item.items()) {
            if (!is_method(method)) continue;
            if (!operation.contains("security")) operation["security"] = Json::array();
            // The key must equal the scheme's name above. The list is empty because an apiKey
            // scheme has no scopes to name.
            operation["security"].push_back({{"session", Json::array()}});
        }
    }
}

// Assembles the parts in a fixed order: paths and components first, then security, which changes
// both. The result is frozen behind a shared pointer to const.
ApiDescriptionDocument build_api_description() {
    Json doc = Json::object();
    doc["openapi"] = "3.0.3";
    doc["info"] = {{"title", "td-webserver"},
                   {"version", std::string(td_core::kBuildVersion)},
                   {"description", "Local HTTP and WebSocket server for Tandrel daemon"}};

    Json paths = Json::object();
    // The list holds function pointers, so each table function must keep the same signature; a new
    // one has to be added here to reach the document.
    for (auto group : {clipboard_operations, settings_operations, encryption_operations,
                       device_and_member_operations, setup_pairing_upgrade_operations}) {
        // A later row with the same path and method replaces the earlier one.
        for (const auto& op : group()) {
            // A path seen before keeps its operations; the new one joins them.
            paths[std::string(op.path)][std::string(op.method)] = operation_object(op);
        }
    }
    doc["paths"] = std::move(paths);
    // Assigns the whole components object, so it has to come before add_session_security, or the
    // security scheme would be overwritten.
    doc["components"] = {{"schemas", component_schemas()}};
    doc["tags"] = tags();
    add_session_security(doc);
    return ApiDescriptionDocument(std::make_shared<const Json>(std::move(doc)));
}

}  // namespace td_webserver::api::openapi
