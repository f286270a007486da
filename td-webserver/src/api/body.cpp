/*
 * Decides whether a content type counts as JSON and maps each way of failing to read a JSON body
 * to a rejection with its kind, status and message.
 */
#include "td_webserver/api/body.hpp"

#include "tdlib/text/ascii_trim.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_webserver::api {
namespace {

using tdlib::text::eq_ignore_ascii_case;

}  // namespace

bool is_json_media_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    // Parameters are cut off first: "application/json; charset=utf-8" leaves "application/json".
    // Without a semicolon find gives npos, and substr takes the whole value.
    const std::string_view essence = tdlib::text::trim_ascii_blanks(content_type->substr(0, content_type->find(';')));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!eq_ignore_ascii_case(type, "application")) return false;
    // A structured suffix counts too, as in "application/vnd.api+json"; the strict size comparison
    // refuses a bare "+json" with nothing before it.
    constexpr std::string_view suffix = "+json";
    return eq_ignore_ascii_case(subtype, "json") ||
           (subtype.size() > suffix.size() && eq_ignore_ascii_case(subtype.substr(subtype.size() - suffix.size()), suffix));
}

BodyRejection not_json_rejection() {
    return {BodyRejection::Kind::NotJson, 415, "Expected request with `Content-Type: application/json`"};
}

BodyRejection unreadable_body_rejection(const tdlib::http::BodyError& e) {
    return {BodyRejection::Kind::Unreadable, e.kind == tdlib::http::BodyError::Kind::TooLarge ? 413u : 400u, e.to_string()};
}

// Text that is not JSON gives 400, while valid JSON that does not fit the target type gives 422.
BodyRejection json_error_rejection(const tdlib::json::Error& e) {
    if (e.is_syntax())
        return {BodyRejection::Kind::Malformed, 400, "Failed to parse the request body as JSON: " + e.to_string()};
    return {BodyRejection::Kind::WrongShape, 422, "Failed to deserialize the JSON body into the target type: " + e.to_string()};
}

BodyRejection unknown_member_rejection(const tdlib::json::Error& e) {
    return {BodyRejection::Kind::UnknownMember, 400, "Failed to deserialize the JSON body into the target type: " + e.to_string()};
}

}  // namespace td_webserver::api
