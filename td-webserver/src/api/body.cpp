#include "td_webserver/api/body.hpp"

namespace td_webserver::api {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool is_json_media_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    const std::string_view essence = trim(content_type->substr(0, content_type->find(';')));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!iequals(type, "application")) return false;
    constexpr std::string_view suffix = "+json";
    return iequals(subtype, "json") ||
           (subtype.size() > suffix.size() && iequals(subtype.substr(subtype.size() - suffix.size()), suffix));
}

BodyRejection not_json_rejection() {
    return {BodyRejection::Kind::NotJson, 415, "Expected request with `Content-Type: application/json`"};
}

BodyRejection unreadable_body_rejection(const tdlib::http::BodyError& e) {
    return {BodyRejection::Kind::Unreadable, e.kind == tdlib::http::BodyError::Kind::TooLarge ? 413u : 400u, e.to_string()};
}

BodyRejection json_error_rejection(const tdlib::json::Error& e) {
    if (e.is_syntax())
        return {BodyRejection::Kind::Malformed, 400, "Failed to parse the request body as JSON: " + e.to_string()};
    return {BodyRejection::Kind::WrongShape, 422, "Failed to deserialize the JSON body into the target type: " + e.to_string()};
}

}  // namespace td_webserver::api
