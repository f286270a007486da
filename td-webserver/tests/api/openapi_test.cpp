/*
 * Checks the API description that td-webserver builds, once as exact text against a golden file
 * and then part by part on the parsed document. The part checks share one copy, parsed on first
 * use into a type that keeps key order, because the order of paths, methods, status codes and
 * names is itself under test. A table with one row per operation is compared with that copy by
 * count and by content. Recursive walks then follow nested schemas for ordering and references.
 * The last test gives a small document of its own to add_session_security.
 */
#include "api/openapi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace api_openapi_test {

namespace {

using Json = nlohmann::ordered_json;
using td_webserver::api::openapi::add_session_security;
using td_webserver::api::openapi::build_api_description;

// The environment variable, read when the test runs, wins over the path compiled in through the
// TD_SOURCE_DIR macro, so a moved build can be pointed at its sources. Only an unset variable
// falls back; one set to an empty text is used as it is.
std::string golden_path() {
    const char* root = std::getenv("TD_SOURCE_DIR");
    return std::string(root ? root : TD_SOURCE_DIR) + "/td-webserver/tests/api/openapi.golden.json";
}

std::string read_file(const std::string& path) {
    // Binary, so that no line endings are translated and the comparison is byte for byte. A file
    // that can't be opened yields an empty string, which makes the golden check fail without an
    // exception.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The served text, read back with its key order kept.
const Json& served() {
    // Built and parsed on the first call and kept for the whole run, so references into it stay
    // valid. Should the parse throw, the static stays uninitialised and the next caller tries
    // again.
    static const Json doc = Json::parse(build_api_description().to_json_string());
    return doc;
}

// The document is const, so operator[] adds nothing, and the library requires the key to exist.
// Checks of keys that may be absent use contains() first.
const Json& schemas() { return served()["components"]["schemas"]; }

const std::string kRefPrefix = "#/components/schemas/";

// In braces, a list of pairs that start with a string becomes an object, so ref("RedeemRequest")
// is {"$ref":"#/components/schemas/RedeemRequest"}.
Json ref(const std::string& name) { return {{"$ref", kRefPrefix + name}}; }

TEST(ApiDescription, MatchesTheGoldenFileAndIsStable) {
    const std::string text = build_api_description().to_json_string();
    if (std::getenv("TD_UPDATE_GOLDEN")) {
        // The temporary stream closes at the end of this statement, so the read below sees the new
        // file. With the variable set, the comparison is between the text and itself.
        std::ofstream(golden_path(), std::ios::binary) << text;
    }
    EXPECT_EQ(text, read_file(golden_path())) << "regenerate with TD_UPDATE_GOLDEN=1 after a deliberate change";
    // Built afresh: an order taken from an unordered container could differ between two builds in
    // one process.
    EXPECT_EQ(text, build_api_description().to_json_string());
}

TEST(ApiDescription, TopLevelTagsAndSecurityScheme) {
    const Json& doc = served();
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"components", "info", "openapi", "paths", "tags"}));
    EXPECT_EQ(doc["openapi"], "3.0.3");
    // Objects of the ordered type are equal only when their keys are in the same order, so title,
    // version and description must also come in this sequence.
    EXPECT_EQ(doc["info"], (Json{{"title", "td-webserver"},
                                 {"version", "0.6.0"},
                                 {"description", "Local HTTP and WebSocket server for Tandrel daemon"}}));
    const Json tags = Json::parse(R"json([
        {"name":"clipboard","description":"Clipboard entry CRUD and statistics"},
        {"name":"device","description":"Local device identity"},
        {"name":"member","description":"Space member sync preferences (phase 4b)"},
        {"name":"settings","description":"Settings management APIs"},
        {"name":"encryption","description":"Encryption state and session management"},
        {"name":"setup-v2","description":"Stateless v2 setup pairing endpoints (Slice4 P3 T3.2)"},
        {"name":"pairing","description":"Pairing lifecycle management"},
        {"name":"search","description":"Local encrypted search endpoints"},
        {"name":"upgrade","description":"Application upgrade detection (P1 thin module)"}])json");
    EXPECT_EQ(doc["tags"], tags);
    EXPECT_EQ(doc["components"]["securitySchemes"],
              Json::parse(R"({"session":{"type":"apiKey","in":"header","name":"Authorization"}})"));
    EXPECT_EQ(doc["components"].size(), 2u);
}

// Every map-shaped part of the served text is in its fixed order.
void expect_properties_sorted(const Json& s, const std::string& where) {
    // A map's additionalProperties may be a plain true or false in OpenAPI, and such a value ends
    // the walk.
    if (!s.is_object()) return;
    if (s.contains("properties")) {
        std::vector<std::string> names;
        for (auto& [k, v] : s["properties"].items()) {
            names.push_back(k);
            // The label grows with each property, as in "SettingsDto.keyboardShortcuts", so a
            // failure names the level that is out of order. A reference has none of the keys
            // followed here, so the walk stops at it, and the schema it names is checked by its
            // own call.
            expect_properties_sorted(v, where + "." + k);
        }
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << where;
    }
    for (const char* key : {"items", "additionalProperties"}) {
        if (s.contains(key)) expect_properties_sorted(s[key], where);
    }
    for (const char* key : {"oneOf", "allOf"}) {
        if (s.contains(key)) {
            for (const auto& m : s[key]) expect_properties_sorted(m, where);
        }
    }
}

TEST(ApiDescription, MapsAreWrittenInTheirFixedOrder) {
    const std::vector<std::string> method_order = {"get", "post", "put", "delete", "options", "head", "patch", "trace"};
    std::vector<std::string> paths;
    for (auto& [path, item] : served()["paths"].items()) {
        paths.push_back(path);
        std::vector<std::size_t> ranks;
        for (auto& [method, op] : item.items()) {
            // The rank is the position in method_order: get is 0, delete 3 and patch 6, so a path
            // with get and delete gives 0, 3. A key that isn't in the list gets 8 and so belongs
            // at the end.
            ranks.push_back(std::find(method_order.begin(), method_order.end(), method) - method_order.begin());
            std::vector<std::string> codes;
            for (auto& [code, r] : op["responses"].items()) codes.push_back(code);
            EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end())) << path << " " << method;
        }
        EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end())) << path;
    }
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));

    std::vector<std::string> names;
    for (auto& [name, s] : schemas().items()) {
        names.push_back(name);
        expect_properties_sorted(s, name);
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    // The two-method paths, and a builder that adds 500 before 503.
    auto methods = [](const char* path) {
        std::vector<std::string> out;
        for (auto& [m, op] : served()["paths"][path].items()) out.push_back(m);
        return out;
    };
    // By name delete would come before get, so this pair shows that the methods follow their own
    // order and not the alphabet.
    EXPECT_EQ(methods("/clipboard/entries/{id}"), (std::vector<std::string>{"get", "delete"}));
    EXPECT_EQ(methods("/settings"), (std::vector<std::string>{"get", "put"}));
    EXPECT_EQ(methods("/member/{device_id}/sync-preferences"), (std::vector<std::string>{"get", "patch"}));
}

// One row per operation: method, path, operationId, tag, parameter names, request body and each
// response as "code description body" (body: a record name, E for ApiErrorResponse, - for none).
struct OperationRow {
    std::string method, path, operation_id, tag;
    std::vector<std::string> parameters;
    // Empty means that the operation must have no requestBody key, as for PUT /settings.
    std::string request_body;
    // Compared in order. A response with an empty description leaves two spaces after the code, as
    // in "200  ListEntriesResponse".
    std::vector<std::string> responses;
};

// Rows are looked up by path and method, so their own order is free, but the parameter and
// response lists inside a row must be in the served order. A new operation needs a row here, since
// the counts are compared too.
const std::vector<OperationRow> kOperations = {
    {"get",
     "/clipboard/entries",
     "list_entries",
     "clipboard",
     {"limit", "offset"},
     "",
     {"200  ListEntriesResponse", "500 Internal server error E"}},
    {"post",
     "/clipboard/entries/clear",
     "clear_history",
     "clipboard",
     {},
     "",
     {"200  ClearHistoryResponse", "500 Internal server error E"}},
    {"get",
     "/clipboard/entries/{id}",
     "get_entry",
     "clipboard",
     {"id"},
     "",
     {"200  GetEntryDetailResponse", "404 Entry not found E", "422 Entry is not text content E",
      "500 Internal server error E"}},
    {"delete",
     "/clipboard/entries/{id}",
     "delete_entry",
     "clipboard",
     {"id"},
     "",
     {"204 Entry deleted -", "404 Entry not found E", "500 Internal server error E"}},
    {"post",
     "/clipboard/entries/{id}/favorite",
     "toggle_favorite",
     "clipboard",
     {"id"},
     "ToggleFavoriteRequest",
     {"200  ToggleFavoriteResponse", "400 Missing isFavorited field E", "404 Entry not found E",
      "500 Internal server error E"}},
    {"get",
     "/clipboard/entries/{id}/resource",
     "get_entry_resource",
     "clipboard",
     {"id"},
     "",
     {"200  GetEntryResourceResponse", "404 Entry not found E", "500 Internal server error E"}},
    {"get",
     "/clipboard/stats",
     "get_stats",
     "clipboard",
     {},
     "",
     {"200  GetClipboardStatsResponse", "500 Internal server error E"}},
    {"get",
     "/device/me",
     "get_local_device_info_handler",
     "device",
     {},
     "",
     {"200  GetLocalDeviceInfoResponse", "500 Internal server error E"}},
    {"get",
     "/encryption/keychain-access",
     "verify_keychain_access_handler",
     "encryption",
     {},
     "",
     {"200 Keychain access verified -", "500 Internal server error -", "503 Daemon runtime unavailable -"}},
    {"post",
     "/encryption/lock",
     "lock_handler",
     "encryption",
     {},
     "",
     {"200 Encryption session locked -",
      "409 A confirmed space switch is held: the session stays unlocked until it is finished -",
      "500 Internal server error -", "503 Daemon runtime unavailable -"}},
    {"get",
     "/encryption/state",
     "get_encryption_state_handler",
     "encryption",
     {},
     "",
     {"200 Encryption state retrieved -", "500 Internal server error -", "503 Daemon runtime unavailable -"}},
    {"post",
     "/encryption/unlock",
     "unlock_handler",
     "encryption",
     {},
     "",
     {"200 Encryption session unlocked (or already ready) -", "500 Internal server error -"}},
    {"get",
     "/member/{device_id}/sync-preferences",
     "get_member_sync_preferences_handler",
     "member",
     {"device_id"},
     "",
     {"200  GetMemberSyncPreferencesResponse", "404 Member not found E", "500 Internal server error E"}},
    {"patch",
     "/member/{device_id}/sync-preferences",
     "update_member_sync_preferences_handler",
     "member",
     {"device_id"},
     "MemberSyncPreferencesPatchDto",
     {"200  UpdateMemberSyncPreferencesResponse", "400 Invalid request E", "404 Member not found E",
      "500 Internal server error E"}},
    {"post",
     "/pairing/unpair",
     "handle_unpair_device",
     "pairing",
     {},
     "UnpairDeviceRequest",
     {"204 Device unpaired -", "400 Bad request -", "500 Internal error -", "503 Runtime unavailable -"}},
    {"get",
     "/settings",
     "get_settings_handler",
     "settings",
     {},
     "",
     {"200  GetSettingsResponse", "500 Internal server error E"}},
    {"put",
     "/settings",
     "update_settings_handler",
     "settings",
     {},
     "",
     {"200  UpdateSettingsResponse", "400 Invalid request E", "500 Internal server error E"}},
    {"post",
     "/upgrade/ack",
     "ack_upgrade_handler",
     "upgrade",
     {},
     "",
     {"200  AckUpgradeResponse", "500 Internal server error E"}},
    {"get",
     "/upgrade/status",
     "get_upgrade_status_handler",
     "upgrade",
     {},
     "",
     {"200  GetUpgradeStatusResponse", "500 Internal server error E"}},
    {"post",
     "/v2/setup/cancel",
     "cancel",
     "setup-v2",
     {},
     "",
     {"204 Invitation cancelled -", "409 No in-flight invitation to cancel E", "500 Internal error E",
      "503 Facade not assembled E"}},
    {"post",
     "/v2/setup/initialize",
     "initialize",
     "setup-v2",
     {},
     "InitializeSpaceRequest",
     {"200  InitializeSpaceResponse", "400 Passphrase mismatch or device name missing E",
      "409 Setup already completed E", "500 Internal error E", "503 Facade not assembled E"}},
    {"post",
     "/v2/setup/issue-invitation",
     "issue_invitation",
     "setup-v2",
     {},
     "",
     {"200  IssueInvitationResponse", "409 Refused while this device switches spaces E", "500 Internal error E",
      "503 Facade not assembled or network not started E"}},
    {"post",
     "/v2/setup/redeem",
     "redeem",
     "setup-v2",
     {},
     "RedeemRequest",
     {"200  RedeemResponse", "400 Invalid request E", "404 Invitation not found / expired E",
      "409 Already set up, held until a confirmed switch or join is finished, or declined by the sponsor E",
      "500 Internal error E", "503 Sponsor unreachable / service unavailable E"}},
    {"post",
     "/v2/setup/reset",
     "reset",
     "setup-v2",
     {},
     "",
     {"204 Setup reset -", "500 Storage failure E", "503 Facade not assembled E"}},
    {"get",
     "/v2/setup/state",
     "get_state",
     "setup-v2",
     {},
     "",
     {"200  SetupStateResponse", "500 Storage failure E", "503 Facade not assembled E"}},
};

std::string describe_response(const std::string& code, const Json& r) {
    std::string body = "-";
    if (r.contains("content")) {
        const Json& content = r["content"];
        EXPECT_EQ(content.size(), 1u) << code;
        // Expects JSON content that is a bare reference; an inline schema has no $ref to look up.
        // Cutting the 21 characters of the prefix from "#/components/schemas/RedeemResponse"
        // leaves "RedeemResponse", and with code 200 and an empty description the result is "200
        // RedeemResponse".
        const std::string target = content["application/json"]["schema"]["$ref"];
        body = target.substr(kRefPrefix.size());
        if (body == "ApiErrorResponse") body = "E";
    }
    return code + " " + r["description"].get<std::string>() + " " + body;
}

TEST(ApiDescription, OperationsMatchTheirTable) {
    std::size_t operations = 0;
    // A path item here holds methods and nothing else, so its size is its number of operations.
    // Three paths have two methods each, which is how 25 operations lie on 22 paths.
    for (auto& [path, item] : served()["paths"].items()) operations += item.size();
    EXPECT_EQ(served()["paths"].size(), 22u);
    EXPECT_EQ(operations, kOperations.size());

    for (const auto& row : kOperations) {
        SCOPED_TRACE(row.operation_id);
        // ASSERT and not EXPECT: the lookups that follow need both keys to be there.
        ASSERT_TRUE(served()["paths"].contains(row.path));
        ASSERT_TRUE(served()["paths"][row.path].contains(row.method));
        const Json& op = served()["paths"][row.path][row.method];
        EXPECT_EQ(op["operationId"], row.operation_id);
        EXPECT_EQ(op["tags"], Json::array({row.tag}));
        // The empty list is for scopes, which an apiKey scheme doesn't have.
        EXPECT_EQ(op["security"], Json::parse(R"([{"session":[]}])"));
        for (const char* absent : {"deprecated", "callbacks", "servers", "externalDocs"}) {
            EXPECT_FALSE(op.contains(absent)) << absent;
        }

        std::vector<std::string> parameters;
        // Operations without parameters leave the key out, and the default makes that an empty
        // list.
        for (const auto& p : op.value("parameters", Json::array())) parameters.push_back(p["name"]);
        EXPECT_EQ(parameters, row.parameters);

        if (row.request_body.empty()) {
            EXPECT_FALSE(op.contains("requestBody"));
        } else {
            EXPECT_EQ(op["requestBody"], (Json{{"content", {{"application/json", {{"schema", ref(row.request_body)}}}}},
                                               {"required", true}}));
        }

        std::vector<std::string> responses;
        for (auto& [code, r] : op["responses"].items()) responses.push_back(describe_response(code, r));
        EXPECT_EQ(responses, row.responses);
    }
}

TEST(ApiDescription, ParametersSummariesAndDescriptions) {
    const Json& paths = served()["paths"];
    const Json& list = paths["/clipboard/entries"]["get"];
    // The default of 50 and the maximum of 1000 stand in the description text alone; the schema
    // gives just the type, nullable and a minimum of 0.
    EXPECT_EQ(list["parameters"], Json::parse(R"json([
        {"name":"limit","in":"query","description":"Maximum entries to return (default 50, max 1000)","required":false,
         "schema":{"type":"integer","nullable":true,"minimum":0}},
        {"name":"offset","in":"query","description":"Number of entries to skip","required":false,
         "schema":{"type":"integer","nullable":true,"minimum":0}}])json"));
    EXPECT_EQ(
        paths["/clipboard/entries/{id}"]["delete"]["parameters"],
        Json::parse(
            R"([{"name":"id","in":"path","description":"Entry ID","required":true,"schema":{"type":"string"}}])"));
    EXPECT_EQ(paths["/member/{device_id}/sync-preferences"]["get"]["parameters"][0]["description"],
              "Space member's device ID (same string as peer_id, D5)");
    EXPECT_EQ(paths["/member/{device_id}/sync-preferences"]["patch"]["parameters"][0]["description"],
              "Space member's device ID");

    // Texts with line breaks, quotes, dashes and non-ASCII characters come out as given.
    EXPECT_EQ(paths["/encryption/unlock"]["post"]["description"],
              "Attempts to auto-unlock the encryption session using keyring-stored KEK.\n"
              "No passphrase is required — credentials are retrieved from the OS keychain.\n"
              "On success, broadcasts the `encryption.session_ready` WebSocket event.");
    EXPECT_EQ(paths["/encryption/keychain-access"]["get"]["description"],
              "Verifies macOS Keychain \"Always Allow\" permission for this app.\n"
              "Returns `granted: true` if Keychain access succeeds silently, `false` if permission denied.");
    EXPECT_EQ(paths["/member/{device_id}/sync-preferences"]["patch"]["description"],
              "部分更新成员的同步偏好；未提供的字段保留当前值。\n\n"
              "内部 `get → merge → save`，保持与 `UpdateMemberSettingsUseCase` 的全量覆盖语义对齐。");
    EXPECT_TRUE(paths["/settings"]["put"]["description"].get<std::string>().starts_with(
        "Updates application settings. Accepts a partial settings object and merges it\n"
        "with the existing settings.\n\n"));
    EXPECT_EQ(list["summary"], "GET /clipboard/entries?limit=50&offset=0");

    // The setup and upgrade operations carry neither text; unpairing has its summary alone.
    for (auto& [path, item] : paths.items()) {
        for (auto& [method, op] : item.items()) {
            const std::string tag = op["tags"][0];
            const bool bare = tag == "setup-v2" || tag == "upgrade";
            // The equality works both ways: operations under every other tag must have a summary,
            // and all of those but pairing a description too.
            EXPECT_EQ(op.contains("summary"), !bare) << path;
            EXPECT_EQ(op.contains("description"), !bare && tag != "pairing") << path;
        }
    }
}

// Adds every reference at any depth, repeats included, so callers can count them; a value of $ref
// that isn't text would throw when turned into a string.
void collect_refs(const Json& j, std::vector<std::string>& out) {
    if (j.is_object()) {
        for (auto& [k, v] : j.items()) {
            if (k == "$ref") out.push_back(v);
            collect_refs(v, out);
        }
    } else if (j.is_array()) {
        for (const auto& v : j) collect_refs(v, out);
    }
}

TEST(ApiDescription, SchemasAndReferences) {
    // Changes whenever a schema is added or removed, so it has to be updated together with the
    // golden file.
    EXPECT_EQ(schemas().size(), 57u);
    std::vector<std::string> refs;
    collect_refs(served(), refs);
    std::set<std::string> referenced;
    for (const auto& r : refs) {
        // The prefix has to be there before it is cut off, and the name left over must exist as a
        // schema, or the reference leads nowhere.
        ASSERT_TRUE(r.starts_with(kRefPrefix)) << r;
        const std::string name = r.substr(kRefPrefix.size());
        EXPECT_TRUE(schemas().contains(name)) << r;
        referenced.insert(name);
    }
    // No operation row names this one, so finding it shows that references from one schema to
    // another are collected as well.
    EXPECT_TRUE(referenced.contains("ContentTypesPatchDto"));
    std::vector<std::string> operation_refs;
    collect_refs(served()["paths"], operation_refs);
    // Present though no operation refers to them.
    for (const char* unreferenced :
         {"EncryptionStateResponse", "KeychainAccessResponse", "SearchQueryResponse", "SearchResultDto",
          "SearchStatusResponse", "SearchStatusData", "SearchRebuildAcceptedResponse", "SearchRebuildAcceptedData"}) {
        // They would be missing if schemas were gathered from the operations alone.
        EXPECT_TRUE(schemas().contains(unreferenced)) << unreferenced;
        EXPECT_EQ(std::count(operation_refs.begin(), operation_refs.end(), kRefPrefix + unreferenced), 0)
            << unreferenced;
    }
    // A reference never stands beside siblings ("nullable" on a bare $ref is not 3.0).
    std::function<void(const Json&)> no_siblings = [&](const Json& j) {
        if (j.is_object()) {
            // A reference that may be null is therefore wrapped in allOf, with nullable beside the
            // allOf, as in currentInvitation of SetupStateResponse.
            if (j.contains("$ref")) {
                EXPECT_EQ(j.size(), 1u) << j.dump();
            }
            for (auto& [k, v] : j.items()) no_siblings(v);
        } else if (j.is_array()) {
            for (const auto& v : j) no_siblings(v);
        }
    };
    no_siblings(served());
}

TEST(ApiDescription, SchemaEdgeCases) {
    const Json& s = schemas();
    const Json& security = s["SecuritySettingsDto"];
    EXPECT_EQ(security["required"], Json::parse(R"(["encryptionEnabled","passphraseConfigured"])"));
    // Missing from the required list above as well: the field may be left out, yet null is not
    // declared for it.
    EXPECT_FALSE(security["properties"]["autoUnlockEnabled"].contains("nullable"));
    EXPECT_EQ(security["properties"]["passphraseConfigured"]["description"],
              "是否已经在 keyring 中设置过口令\n\n仅用于 UI 与流程判断\n不代表当前口令是否“可用”");

    EXPECT_EQ(s["SetupStateResponse"]["properties"]["currentInvitation"],
              Json::parse(R"({"allOf":[{"$ref":"#/components/schemas/CurrentInvitation"}],"nullable":true})"));
    EXPECT_EQ(s["SetupStateResponse"]["required"], Json::array({"hasCompleted"}));
    EXPECT_EQ(s["GeneralSettingsDto"]["properties"]["updateChannel"],
              Json::parse(R"({"allOf":[{"$ref":"#/components/schemas/UpdateChannelDto"}],"nullable":true})"));
    // Each entry is a pair of strings. OpenAPI 3.0 can't type array items by position, so the
    // inner array has items that must meet both members of allOf, here string and string.
    EXPECT_EQ(
        s["ClearHistoryResultDto"]["properties"]["failedEntries"],
        Json::parse(
            R"({"type":"array","items":{"type":"array","items":{"allOf":[{"type":"string"},{"type":"string"}]}}})"));
    EXPECT_EQ(s["AckUpgradePayload"]["properties"]["acknowledged"], Json::parse(R"({"type":"string"})"));
    EXPECT_EQ(
        s["SettingsDto"]["properties"]["keyboardShortcuts"],
        Json::parse(R"({"type":"object","additionalProperties":{"$ref":"#/components/schemas/ShortcutKeyDto"}})"));

    const Json& rules = s["RetentionRuleDto"]["oneOf"];
    ASSERT_EQ(rules.size(), 5u);
    std::vector<std::string> kinds;
    for (const auto& m : rules) {
        // Each alternative requires a single key, and that key says which rule it is. byCount
        // comes before byContentType, so the alternatives keep their given order and aren't
        // sorted.
        ASSERT_EQ(m["required"].size(), 1u);
        kinds.push_back(m["required"][0]);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"byAge", "byCount", "byContentType", "byTotalSize", "sensitive"}));
    EXPECT_EQ(
        rules[1]["properties"]["byCount"],
        Json::parse(
            R"({"type":"object","description":"按总数量上限","required":["max_items"],"properties":{"max_items":{"type":"integer","minimum":0}}})"));
    EXPECT_EQ(rules[2]["properties"]["byContentType"]["required"], Json::parse(R"(["content_type","max_age"])"));

    const Json& upgrade = s["UpgradeStatusDto"];
    EXPECT_FALSE(upgrade.contains("discriminator"));
    EXPECT_FALSE(upgrade.contains("type"));
    ASSERT_EQ(upgrade["oneOf"].size(), 4u);
    const std::vector<std::string> kinds_in_order = {"fresh_install", "no_change", "upgraded", "downgraded"};
    // Matched by index with kinds_in_order. The list for upgraded has no from because that field
    // is nullable there, while downgraded requires it.
    const std::vector<Json> required = {Json::parse(R"(["current","kind"])"), Json::parse(R"(["current","kind"])"),
                                        Json::parse(R"(["to","kind"])"), Json::parse(R"(["from","to","kind"])")};
    for (std::size_t i = 0; i < 4; ++i) {
        // One string in braces becomes an array of one, so each alternative allows just its own
        // kind, for example ["upgraded"]. That value tells them apart, with no discriminator
        // object.
        EXPECT_EQ(upgrade["oneOf"][i]["properties"]["kind"], (Json{{"type", "string"}, {"enum", {kinds_in_order[i]}}}));
        EXPECT_EQ(upgrade["oneOf"][i]["required"], required[i]);
    }
    EXPECT_EQ(upgrade["oneOf"][2]["properties"]["from"], Json::parse(R"({"type":"string","nullable":true})"));

    // Nullable is never required, anywhere.
    for (auto& [name, schema] : s.items()) {
        // operator[] on the const document needs the key, so a schema without properties of its
        // own is passed over.
        if (!schema.contains("properties")) continue;
        for (const auto& r : schema.value("required", Json::array())) {
            EXPECT_FALSE(schema["properties"][r.get<std::string>()].contains("nullable")) << name << "." << r;
        }
    }
}

TEST(ApiDescription, SessionSecurityIsAddedToEveryOperationOnly) {
    // Three cases in one path: an operation without security, one that already has an entry, and a
    // parameters key, which belongs to the path and is no method.
    Json doc = Json::parse(R"({"paths":{"/a":{"get":{},"post":{"security":[{"other":[]}]},"parameters":[]}}})");
    // Works in place and creates components, which the input doesn't have.
    add_session_security(doc);
    EXPECT_EQ(doc["components"]["securitySchemes"]["session"]["type"], "apiKey");
    EXPECT_EQ(doc["paths"]["/a"]["get"]["security"], Json::parse(R"([{"session":[]}])"));
    // The session entry is added after the existing one. Entries of this list are alternatives in
    // OpenAPI, so either scheme is enough for the post.
    EXPECT_EQ(doc["paths"]["/a"]["post"]["security"], Json::parse(R"([{"other":[]},{"session":[]}])"));
    EXPECT_EQ(doc["paths"]["/a"]["parameters"], Json::array());
    EXPECT_FALSE(doc.contains("security"));
}

}  // namespace

}  // namespace api_openapi_test
