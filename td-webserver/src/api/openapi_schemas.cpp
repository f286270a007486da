// The component schemas of the description document. They are written as their own constants,
// not derived from the API records: the document pins what clients are told, and a record that
// reads more leniently than it is described here stays described this way.
#include <string>
#include <utility>

#include "api/openapi_builder.hpp"

namespace td_webserver::api::openapi {

namespace schema {

// In nlohmann JSON a braced list whose elements are all two-item lists starting with a string
// becomes an object, so the doubled braces give {"type": "string"}. With one pair of braces the
// result would be the array ["type", "string"]. The other one-line helpers below rely on the same
// rule.
Json string() { return {{"type", "string"}}; }
Json boolean() { return {{"type", "boolean"}}; }
// The type alone leaves the width of the number open; the format tells client generators to use 64
// bits. Byte sizes and millisecond times need that, since they can pass 2147483647, the int32
// limit.
Json int64() { return {{"type", "integer"}, {"format", "int64"}}; }
Json int32() { return {{"type", "integer"}, {"format", "int32"}}; }
// Used for `max_items`, whose width the document leaves open.
Json integer() { return {{"type", "integer"}}; }

// Works on its own copy of the schema and returns it, so helpers can be nested freely:
// min0(int64()) gives {"type": "integer", "format": "int64", "minimum": 0}. Zero itself stays
// allowed.
Json min0(Json s) {
    s["minimum"] = 0;
    return s;
}

// The flag belongs to the schema it wraps, so nesting matters: nullable(array(string())) allows
// null in place of the whole list, while array(nullable(string())) would allow null entries inside
// it. Don't wrap a plain ref() in it, because the flag would sit beside "$ref"; nullable_ref is
// for that.
Json nullable(Json s) {
    s["nullable"] = true;
    return s;
}

// The name is not checked here. It must equal, byte for byte, a name passed to add(), or the
// document holds a reference that leads nowhere. Because only the name is stored, a schema may be
// referenced before it is added.
Json ref(std::string_view name) { return {{"$ref", std::string(kSchemaRefPrefix) + std::string(name)}}; }

// Json::array makes the one-element list explicit, as "allOf" has to be a list even for a single
// reference. A value then has to satisfy the referenced schema or be null.
Json nullable_ref(std::string_view name) { return {{"allOf", Json::array({ref(name)})}, {"nullable", true}}; }

Json array(Json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

// For objects whose keys are data and not fixed names: any key is accepted and each value has to
// match `values`.
Json map_of(Json values) { return {{"type", "object"}, {"additionalProperties", std::move(values)}}; }

// Keeps the values in the order given, and that order reaches the served text, since enumeration
// lists are not among the parts that get sorted.
Json string_enum(std::initializer_list<std::string_view> values) {
    Json list = Json::array();
    for (auto v : values) list.push_back(std::string(v));
    return {{"type", "string"}, {"enum", std::move(list)}};
}

// Parentheses turn the vector into a JSON array with one element per member. Braces could be read
// as a list holding that array, one level too deep. A value must match exactly one member, so
// members have to exclude each other by type, required key or enumerated value.
Json one_of(std::vector<Json> members) { return {{"oneOf", Json(std::move(members))}}; }

Json all_of(std::vector<Json> members) { return {{"allOf", Json(std::move(members))}}; }

// Sets or replaces the description on a copy. On a plain ref() the text would become a sibling of
// "$ref", which 3.0 ignores, so such rows carry no description in the tables below.
Json described(Json s, std::string_view description) {
    s["description"] = std::string(description);
    return s;
}

// Walks the rows once and fills two results: the list of required names and the property map. Row
// order survives in "required", which is a list, but not in the served "properties", which are
// sorted by name. Names must be unique within one record: a repeated row would replace the earlier
// schema, yet a required name would be listed twice.
Json record(std::string_view description, std::initializer_list<Property> properties) {
    Json out = {{"type", "object"}};
    if (!description.empty()) out["description"] = std::string(description);
    Json required = Json::array();
    Json props = Json::object();
    for (const auto& p : properties) {
        // Presence and nullability are independent: an optional row is only left out of this list,
        // and it accepts null only if its own schema was wrapped in nullable or nullable_ref.
        if (p.presence == Presence::Required) required.push_back(std::string(p.name));
        // Elements of an initializer_list are const, so the schema is copied here and not moved.
        // An empty description adds no key at all.
        props[std::string(p.name)] = p.description.empty() ? p.schema : described(p.schema, p.description);
    }
    // OpenAPI 3.0 does not allow an empty "required" list, so a record with only optional rows,
    // such as ContentTypesPatchDto, leaves the key out.
    if (!required.empty()) out["required"] = std::move(required);
    // Written even when there are no rows, so code that extends a finished record, as upgrade_case
    // does, can count on this object being there.
    out["properties"] = std::move(props);
    return out;
}

// The empty first argument is an empty description, which the other overload leaves out of the
// schema.
Json record(std::initializer_list<Property> properties) { return record({}, properties); }

// Describes the body that envelope_json_response builds: the payload under "data" beside a
// millisecond "ts". The payload is normally a ref(), so its own schema stays reusable. An empty
// description is dropped by record, as the two settings envelopes use it.
Json envelope(std::string_view description, Json payload, bool with_success) {
    if (with_success) {
        // The row list is fixed at compile time, so the variant with "success" is a second full
        // table. A change to the "data" or "ts" row has to be made in both; here "required"
        // becomes ["success", "data", "ts"].
        return record(description, {{"success", boolean(), req}, {"data", std::move(payload), req}, {"ts", int64(), req}});
    }
    return record(description, {{"data", std::move(payload), req}, {"ts", int64(), req}});
}

}  // namespace schema

namespace {

using namespace schema;

// Adding a name a second time silently replaces the earlier schema, so names have to be unique
// across all the groups below, not just within one.
void add(Json& schemas, std::string_view name, Json s) { schemas[std::string(name)] = std::move(s); }

// Schemas that more than one group refers to, plus the error body. ContentTypesDto, for example,
// is used by the sync settings, a retention rule and the member preferences, so a change to it
// shows up in all three.
void shared_schemas(Json& s) {
    add(s, "ApiErrorResponse", record({{"code", string(), req}, {"message", string(), req}}));
    add(s, "ContentTypesDto", record({
                                   {"text", boolean(), req},
                                   {"image", boolean(), req},
                                   {"link", boolean(), req},
                                   {"file", boolean(), req},
                                   {"codeSnippet", boolean(), req},
                                   {"richText", boolean(), req},
                               }));
    // Same six names as ContentTypesDto, but each may be missing or null, so {"image": false} is a
    // complete value. With ContentTypesDto in its place a client would have to send all six flags
    // to change one. A content type added to one of the two records belongs in the other as well.
    add(s, "ContentTypesPatchDto", record({
                                        {"text", nullable(boolean()), opt},
                                        {"image", nullable(boolean()), opt},
                                        {"link", nullable(boolean()), opt},
                                        {"file", nullable(boolean()), opt},
                                        {"codeSnippet", nullable(boolean()), opt},
                                        {"richText", nullable(boolean()), opt},
                                    }));
}

void clipboard_schemas(Json& s) {
    // Written out with record because `nextOffset` sits beside "data" at the top level, where
    // envelope has no place for it. A client should continue from `nextOffset` and not add up the
    // entries it received, as skipped entries count towards the offset but are not in "data".
    add(s, "ListEntriesResponse",
        record("GET /clipboard/entries response. A page holds up to `limit` entries that open; `nextOffset` is the\n"
               "offset of the next page (past the entries this page skipped because they do not open).",
               {
                   {"data", array(ref("EntryProjectionResponseDto")), req},
                   {"nextOffset", min0(int64()), req},
                   {"ts", int64(), req},
               }));
    // The optional rows are nullable too, so a client has to treat a missing key and an explicit
    // null alike.
    add(s, "EntryProjectionResponseDto",
        record("Clipboard entry projection — lightweight summary for list views.\n"
               "Matches the frontend `ClipboardEntryDto` interface.",
               {
                   {"id", string(), req},
                   {"preview", string(), req},
                   {"hasDetail", boolean(), req},
                   {"sizeBytes", int64(), req},
                   {"capturedAt", int64(), req},
                   {"contentType", string(), req},
                   {"thumbnailUrl", nullable(string()), opt},
                   {"isEncrypted", boolean(), req},
                   {"isFavorited", boolean(), req},
                   {"updatedAt", int64(), req},
                   {"activeTime", int64(), req},
                   {"fileTransferStatus", nullable(string()), opt},
                   {"fileTransferReason", nullable(string()), opt},
                   {"linkUrls", nullable(array(string())), opt},
                   {"linkDomains", nullable(array(string())), opt},
                   {"fileSizes", nullable(array(int64())), opt},
                   {"imageWidth", nullable(int32()), opt, "Original image width in pixels (only for image entries)."},
                   {"imageHeight", nullable(int32()), opt, "Original image height in pixels (only for image entries)."},
               }));
    // From here on an operation's reply usually comes as two schemas: an envelope under the
    // response name and the payload it refers to under its own name. Both have to be added, as the
    // envelope holds only the reference.
    add(s, "GetEntryDetailResponse", envelope("GET /clipboard/entries/:id response.", ref("EntryDetailDto")));
    add(s, "EntryDetailDto", record("Full entry detail (text content).\nMatches the frontend `EntryDetail` interface.",
                                    {
                                        {"id", string(), req},
                                        {"content", string(), req},
                                        {"sizeBytes", int64(), req},
                                        {"createdAtMs", int64(), req},
                                        {"activeTimeMs", int64(), req},
                                        {"mimeType", nullable(string()), opt},
                                    }));
    add(s, "GetEntryResourceResponse",
        envelope("GET /clipboard/entries/:id/resource response.", ref("EntryResourceDto")));
    // Only `sizeBytes` is required. The schema does not tie `url` and `inlineData` to each other,
    // so a client has to look at which one is present before reading the content.
    add(s, "EntryResourceDto",
        record("Resource metadata (blob URL or inline data).\nMatches the frontend `ClipboardEntryResource` interface.",
               {
                   {"blobId", nullable(string()), opt},
                   {"mimeType", nullable(string()), opt},
                   {"sizeBytes", int64(), req},
                   {"url", nullable(string()), opt},
                   {"inlineData", nullable(string()), opt,
                    "Base64-encoded inline data (when content is stored inline, not in blob)."},
               }));
    add(s, "GetClipboardStatsResponse", envelope("GET /clipboard/stats response.", ref("ClipboardStatsDto")));
    add(s, "ClipboardStatsDto",
        record("Aggregate clipboard statistics.\nMatches the frontend `ClipboardStats` interface.",
               {{"totalItems", int64(), req}, {"totalSize", int64(), req}}));
    add(s, "ClearHistoryResponse", envelope("POST /clipboard/entries/clear response.", ref("ClearHistoryResultDto")));
    // Pairs of (entry id, error text), described as the record's tuple shape is.
    add(s, "ClearHistoryResultDto",
        record("Result of clearing clipboard history.\nMatches the frontend `ClearHistoryResult` interface.",
               {
                   {"deletedCount", min0(int64()), req},
                   {"failedEntries", array(array(all_of({string(), string()}))), req},
               }));
    add(s, "ToggleFavoriteRequest",
        record("POST /clipboard/entries/:id/favorite request body.", {{"isFavorited", boolean(), req}}));
    // Here "success" is part of the payload, as in {"data": {"success": true}, "ts": 1}. That
    // differs from an envelope built with `with_success`, where it stands at the top level beside
    // "data".
    add(s, "ToggleFavoriteResponse",
        envelope("POST /clipboard/entries/:id/favorite response.", ref("ToggleFavoriteResultDto")));
    add(s, "ToggleFavoriteResultDto", record("Result of toggling favorite state.", {{"success", boolean(), req}}));
}

// Wraps the rule's members in an object whose single required key is the rule kind. For "byAge" a
// matching value is {"byAge": {"max_age": 3600}}. The description goes on the inner object. Since
// every kind requires a different key, a value with one key matches just one member of the oneOf.
Json retention_rule(std::string_view kind, std::string_view description, std::initializer_list<Property> inner) {
    return record({{kind, record(description, inner), req}});
}

void settings_schemas(Json& s) {
    // Reading and updating share SettingsDto as payload; the update's envelope differs only by its
    // top-level "success". An update reply therefore carries the complete settings, not just the
    // changed part.
    add(s, "GetSettingsResponse", envelope({}, ref("SettingsDto")));
    add(s, "UpdateSettingsResponse", envelope({}, ref("SettingsDto"), true));
    // All sections are required, so a settings value is whole or does not match.
    // `keyboardShortcuts` is a map because its keys are not listed in the document: a value such
    // as {"open": "Ctrl+O"} matches whatever the key is called.
    add(s, "SettingsDto", record({
                              {"schemaVersion", min0(int32()), req},
                              {"general", ref("GeneralSettingsDto"), req},
                              {"sync", ref("SyncSettingsDto"), req},
                              {"retentionPolicy", ref("RetentionPolicyDto"), req},
                              {"security", ref("SecuritySettingsDto"), req},
                              {"pairing", ref("PairingSettingsDto"), req},
                              {"keyboardShortcuts", map_of(ref("ShortcutKeyDto")), req},
                              {"fileSync", ref("FileSyncSettingsDto"), req},
                          }));
    // `theme` and `updateChannel` both point to enumerations, but only the second may be missing
    // or null, hence nullable_ref there and a plain ref for the first.
    add(s, "GeneralSettingsDto", record({
                                     {"autoStart", boolean(), req},
                                     {"silentStart", boolean(), req},
                                     {"autoCheckUpdate", boolean(), req},
                                     {"theme", ref("ThemeDto"), req},
                                     {"themeColor", nullable(string()), opt},
                                     {"language", nullable(string()), opt},
                                     {"deviceName", nullable(string()), opt},
                                     {"updateChannel", nullable_ref("UpdateChannelDto"), opt},
                                     {"telemetryEnabled", boolean(), req,
                                      "Whether anonymous diagnostic telemetry is enabled."},
                                 }));
    add(s, "SyncSettingsDto", record({
                                  {"autoSync", boolean(), req},
                                  {"syncFrequency", ref("SyncFrequencyDto"), req},
                                  {"contentTypes", ref("ContentTypesDto"), req},
                              }));
    // Enumerations stand as schemas of their own so that records refer to them by name. The
    // strings are matched exactly, including case, and adding a value here is enough to change it
    // wherever the name is referenced.
    add(s, "SyncFrequencyDto", string_enum({"realtime", "interval"}));
    add(s, "RetentionPolicyDto", record({
                                     {"enabled", boolean(), req},
                                     {"rules", array(ref("RetentionRuleDto")), req},
                                     {"skipPinned", boolean(), req},
                                     {"evaluation", ref("RuleEvaluationDto"), req},
                                 }));
    // Rule kinds are camel case around the stored rule's snake-case members.
    add(s, "RetentionRuleDto",
        one_of({
            retention_rule("byAge", "按时间清理", {{"max_age", min0(int64()), req}}),
            retention_rule("byCount", "按总数量上限", {{"max_items", min0(integer()), req}}),
            retention_rule("byContentType", "按内容类型的最大存活时间",
                           {{"content_type", ref("ContentTypesDto"), req}, {"max_age", min0(int64()), req}}),
            retention_rule("byTotalSize", "按磁盘占用大小", {{"max_bytes", min0(int64()), req}}),
            retention_rule("sensitive", "敏感内容快速过期", {{"max_age", min0(int64()), req}}),
        }));
    add(s, "RuleEvaluationDto", string_enum({"anyMatch", "allMatch"}));
    // autoUnlockEnabled is the one property that is neither required nor nullable.
    add(s, "SecuritySettingsDto",
        record({
            {"encryptionEnabled", boolean(), req, "是否启用本地数据加密"},
            {"passphraseConfigured", boolean(), req,
             "是否已经在 keyring 中设置过口令\n\n仅用于 UI 与流程判断\n不代表当前口令是否“可用”"},
            {"autoUnlockEnabled", boolean(), opt,
             "是否启用启动时自动解锁\n\n仅用于 UI 与流程判断\n需要用户在系统弹窗中选择“始终允许”才能静默生效"},
        }));
    // The three timeouts and the retry count may be zero but not negative. The schema names no
    // unit for the timeouts.
    add(s, "PairingSettingsDto", record({
                                     {"stepTimeout", min0(int64()), req},
                                     {"userVerificationTimeout", min0(int64()), req},
                                     {"sessionTimeout", min0(int64()), req},
                                     {"maxRetries", min0(int32()), req},
                                     {"protocolVersion", string(), req},
                                 }));
    add(s, "FileSyncSettingsDto", record({
                                      {"fileSyncEnabled", boolean(), req},
                                      {"smallFileThreshold", min0(int64()), req},
                                      {"maxFileSize", min0(int64()), req},
                                      {"fileCacheQuotaPerDevice", min0(int64()), req},
                                      {"fileRetentionHours", min0(int32()), req},
                                      {"fileAutoCleanup", boolean(), req},
                                  }));
    // The two forms differ in JSON type, so a value can match only one: "Ctrl+C" is a string and
    // ["Ctrl+C", "Meta+C"] an array of strings. An empty array matches as well, since no minimum
    // length is given.
    add(s, "ShortcutKeyDto",
        described(one_of({string(), array(string())}),
                  "A keyboard shortcut value that can be either a single key combo or multiple alternatives.\n\n"
                  "Both `\"Ctrl+C\"` and `[\"Ctrl+C\", \"Meta+C\"]` are accepted as they are, with no wrapping tag,\n"
                  "matching the desktop shell's `string | string[]` type."));
    add(s, "ThemeDto", string_enum({"light", "dark", "system"}));
    add(s, "UpdateChannelDto", string_enum({"stable", "alpha", "beta", "rc"}));
}

void device_encryption_pairing_schemas(Json& s) {
    add(s, "GetLocalDeviceInfoResponse", envelope("Response wrapper for GET /device/me.", ref("LocalDeviceInfoDto")));
    add(s, "LocalDeviceInfoDto", record({{"peerId", string(), req}, {"deviceName", string(), req}}));
    // This record and KeychainAccessResponse describe the whole body, without "data" or "ts",
    // unlike the device reply above. Wrapping them in envelope would tell clients to look one
    // level deeper.
    add(s, "EncryptionStateResponse", record("Response payload for GET /encryption/state.",
                                             {{"initialized", boolean(), req}, {"sessionReady", boolean(), req}}));
    add(s, "KeychainAccessResponse",
        record("Response payload for GET /encryption/keychain-access.",
               {{"granted", boolean(), req, "Whether Keychain access is granted (Always Allow permission)."}}));
    // The body of POST /pairing/unpair, which handle_unpair_device reads into a record of the same
    // name.
    add(s, "UnpairDeviceRequest", record({{"peerId", string(), req}}));
}

void search_schemas(Json& s) {
    // Like the entry list, this needs more top-level keys than envelope offers, so "data" and "ts"
    // are spelled out next to `total` and `hasMore`.
    add(s, "SearchQueryResponse", record("Response envelope for `GET /search/query`.",
                                         {
                                             {"data", array(ref("SearchResultDto")), req},
                                             {"total", min0(int32()), req},
                                             {"hasMore", boolean(), req},
                                             {"ts", int64(), req},
                                         }));
    add(s, "SearchResultDto", record("Single search result — mirrors `SearchResult` with camelCase transport names.",
                                     {
                                         {"entryId", string(), req},
                                         {"contentType", string(), req},
                                         {"activeTimeMs", int64(), req},
                                         {"textPreview", nullable(string()), opt},
                                         {"mimeType", string(), req},
                                         {"fileExtensions", array(string()), req},
                                     }));
    add(s, "SearchStatusResponse", envelope("Response envelope for `GET /search/status`.", ref("SearchStatusData")));
    // `state` is a plain string whose values appear only in its description, so generated clients
    // get a string type and no enumeration. Turning it into string_enum would change the types
    // they see. The two timestamps may be missing or null.
    add(s, "SearchStatusData",
        record("Search index availability snapshot embedded in `SearchStatusResponse`.",
               {
                   {"state", string(), req, R"(One of: "ready", "rebuilding", "unavailable")"},
                   {"reason", nullable(string()), opt, "Optional reason code (present when rebuilding or unavailable)."},
                   {"lastRebuildStartedAtMs", nullable(int64()), opt,
                    "Millisecond timestamp of the last rebuild start (from `SearchIndexMeta`)."},
                   {"lastRebuildCompletedAtMs", nullable(int64()), opt,
                    "Millisecond timestamp of the last completed rebuild (from `SearchIndexMeta`)."},
               }));
    add(s, "SearchRebuildAcceptedResponse",
        envelope("Response envelope for `POST /search/rebuild`.", ref("SearchRebuildAcceptedData")));
    // `accepted` speaks for the request to rebuild; how the rebuild goes is described by
    // SearchStatusData with its state and timestamps.
    add(s, "SearchRebuildAcceptedData",
        record("Data payload inside `SearchRebuildAcceptedResponse`.", {{"accepted", boolean(), req}}));
}

void member_schemas(Json& s) {
    // Sending and receiving have separate switches and separate content type sets, all required.
    // The patch record below repeats these four names with looser rules, so a property added here
    // has to be considered there too.
    add(s, "MemberSyncPreferencesDto", record("Sync preferences recorded for a space member.",
                                              {
                                                  {"sendEnabled", boolean(), req},
                                                  {"receiveEnabled", boolean(), req},
                                                  {"sendContentTypes", ref("ContentTypesDto"), req},
                                                  {"receiveContentTypes", ref("ContentTypesDto"), req},
                                              }));
    // Two levels are partial: the top-level rows are optional, and the nested sets use
    // ContentTypesPatchDto. So {"sendContentTypes": {"file": false}} is a valid body that names a
    // single flag. A reference to ContentTypesDto would require all six flags as soon as the set
    // is sent.
    add(s, "MemberSyncPreferencesPatchDto",
        record("Partial sync preferences for PATCH /member/:device_id/sync-preferences.\n\n"
               "服务器侧 `get → merge → save` 后持久化；未提供的字段保留当前值。\n"
               "重置到默认值的调用方应显式传入所有字段的默认值（`MemberSyncPreferences::default()`）。",
               {
                   {"sendEnabled", nullable(boolean()), opt},
                   {"receiveEnabled", nullable(boolean()), opt},
                   {"sendContentTypes", nullable_ref("ContentTypesPatchDto"), opt},
                   {"receiveContentTypes", nullable_ref("ContentTypesPatchDto"), opt},
               }));
    add(s, "GetMemberSyncPreferencesResponse",
        envelope("Response wrapper for GET /member/:device_id/sync-preferences.", ref("MemberSyncPreferencesDto")));
    // The reply refers to the full record and not the patch, so a client gets all four preferences
    // back after a partial change.
    add(s, "UpdateMemberSyncPreferencesResponse",
        envelope("Response wrapper for PATCH /member/:device_id/sync-preferences.", ref("MemberSyncPreferencesDto"),
                 true));
}

void setup_schemas(Json& s) {
    // The response schemas in this group are bare records too: their members stand at the top
    // level with no "data" or "ts" around them. `passphrase` and `passphraseConfirm` are both
    // required, but a schema cannot say that they have to be equal.
    add(s, "InitializeSpaceRequest",
        record("Request body for `POST /v2/setup/initialize`. Maps to\n"
               "`SpaceSetupFacade::initialize_space(InitializeSpaceCommand)`.",
               {
                   {"passphrase", string(), req},
                   {"passphraseConfirm", string(), req},
                   {"deviceName", nullable(string()), opt},
               }));
    add(s, "InitializeSpaceResponse",
        record("Response body for `POST /v2/setup/initialize`. Mirrors\n"
               "`InitializeSpaceResult` flattened to wire-friendly strings.",
               {{"spaceId", string(), req}, {"selfDeviceId", string(), req}, {"fingerprint", string(), req}}));
    add(s, "IssueInvitationResponse",
        record("Response body for `POST /v2/setup/issue-invitation`. Mirrors\n"
               "`IssuePairingInvitationResult` with an epoch-millis expiry to keep\n"
               "the wire form free of timezone parsing on the client.",
               {{"code", string(), req}, {"expiresAtMs", int64(), req}}));
    add(s, "RedeemRequest",
        record("Request body for `POST /v2/setup/redeem`. Maps to\n"
               "`SpaceSetupFacade::redeem_pairing_invitation(RedeemPairingInvitationCommand)`.",
               {{"code", string(), req}, {"passphrase", string(), req}}));
    add(s, "RedeemResponse", record("Response body for `POST /v2/setup/redeem`. Mirrors\n"
                                    "`RedeemPairingInvitationResult` flattened to wire-friendly strings.",
                                    {
                                        {"sponsorDeviceId", string(), req},
                                        {"sponsorIdentityFingerprint", string(), req},
                                        {"spaceId", string(), req},
                                        {"selfDeviceId", string(), req},
                                        {"selfIdentityFingerprint", string(), req},
                                    }));
    // Only `hasCompleted` is certain to be there. `currentInvitation` goes through nullable_ref
    // because it is a record that may be absent or null.
    add(s, "SetupStateResponse", record("Response body for `GET /v2/setup/state`. Mirrors `SetupStateView`.",
                                        {
                                            {"hasCompleted", boolean(), req},
                                            {"currentInvitation", nullable_ref("CurrentInvitation"), opt},
                                            {"deviceName", nullable(string()), opt},
                                            {"interruptedSwitch", nullable(string_enum({"finished", "abandoned"})), opt},
                                            {"heldSwitch", nullable(string()), opt},
                                        }));
    // Has the same two rows as IssueInvitationResponse but is a separate schema, so a change to
    // one does not reach the other.
    add(s, "CurrentInvitation", record("Companion to [`SetupStateResponse::current_invitation`].",
                                       {{"code", string(), req}, {"expiresAtMs", int64(), req}}));
}

// One member of the upgrade status: "kind" is a one-value enumeration, with no discriminator object.
Json upgrade_case(std::string_view kind, std::string_view description, std::initializer_list<Property> members) {
    // The case is first built as an ordinary record and then extended, which spares each caller
    // the tag row.
    Json out = record(description, members);
    // Goes after the required rows of the table: for "upgraded" the list becomes ["to", "kind"],
    // with `from` left out as it is optional.
    out["required"].push_back("kind");
    // The one-value enumeration is what keeps the cases apart. "fresh_install" and "no_change"
    // have the same `current` member, so without it one value would match both and fail the oneOf.
    out["properties"]["kind"] = string_enum({kind});
    return out;
}

void upgrade_schemas(Json& s) {
    add(s, "GetUpgradeStatusResponse", envelope("Response wrapper for `GET /upgrade/status`.", ref("UpgradeStatusDto")));
    // Unlike the retention rules, where the kind is the key around the members, the tag here lies
    // next to them, as in {"kind": "downgraded", "from": "2", "to": "1"}. `from` is required for a
    // downgrade but may be missing or null for an upgrade.
    add(s, "UpgradeStatusDto",
        described(one_of({
                      upgrade_case("fresh_install", "First time the app is launched on this profile.",
                                   {{"current", string(), req}}),
                      upgrade_case("no_change", "Cursor matches the running build; no action needed.",
                                   {{"current", string(), req}}),
                      upgrade_case("upgraded",
                                   "Cursor lags the running build (or is missing on a setup-completed\n"
                                   "profile). `from = None` means the previous version is unknown\n"
                                   "(pre-cursor era / corrupt cursor fallback).",
                                   {{"from", nullable(string()), opt}, {"to", string(), req}}),
                      upgrade_case("downgraded", "Cursor leads the running build — the user rolled back.",
                                   {{"from", string(), req}, {"to", string(), req}}),
                  }),
                  "Discriminated union mirroring `td_application::facade::UpgradeStatus`.\n\n"
                  "Wire encoding uses `kind` discriminator with snake_case variants to\n"
                  "keep parity with the CLI JSON output produced by `tandrel upgrade\n"
                  "status --json`."));
    add(s, "AckUpgradeResponse", envelope("Response wrapper for `POST /upgrade/ack`.", ref("AckUpgradePayload")));
    // `acknowledged` is a string, not a flag like `accepted` in the search rebuild reply.
    add(s, "AckUpgradePayload", record({{"acknowledged", string(), req}}));
}

}  // namespace

// The groups add 3, 13, 15, 5, 6, 4, 7 and 4 schemas, 57 in total; a smaller result means that a
// name was used twice. The order of the calls is free, since references go by name and the served
// text sorts the schema names.
Json component_schemas() {
    Json s = Json::object();
    shared_schemas(s);
    clipboard_schemas(s);
    settings_schemas(s);
    device_encryption_pairing_schemas(s);
    search_schemas(s);
    member_schemas(s);
    setup_schemas(s);
    upgrade_schemas(s);
    return s;
}

}  // namespace td_webserver::api::openapi
