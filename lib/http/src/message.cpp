/*
 * Builds and reads the plain HTTP values: header fields, the parts of a request target, the
 * standard answers and middleware chains. Answers with a content type meet in typed_response,
 * which sets it and moves the body in; a content type handed in by a caller is checked before
 * that. Nothing here touches a connection: a Response is only filled in, for the server to write
 * later.
 */
#include <algorithm>

#include <fmt/format.h>

#include "tdlib/http/http.hpp"
#include "tdlib/http/query.hpp"
#include "tdlib/text/http_field.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/form.hpp"
#include "tdlib/url/url.hpp"

namespace tdlib::http {

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (tdlib::text::eq_ignore_ascii_case(n, name)) return std::string_view(v);
    return std::nullopt;
}

// Every field of that name goes first, whatever its case, so repeats collapse into one field,
// which moves to the end of the list.
void Headers::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return tdlib::text::eq_ignore_ascii_case(f.first, name); });
}

std::string_view Request::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

// "/a?" gives an empty query while "/a" gives none; only the first "?" splits, so "/a?b?c" gives
// "b?c".
std::optional<std::string_view> Request::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return std::string_view(it->second);
}

boost::asio::awaitable<std::expected<std::string, BodyError>> Request::read_body() {
    if (!body_source) co_return std::string();
    // The copy keeps the source in this frame while the read is pending.
    auto src = body_source;
    auto op = src->read(body_limit);
    co_return co_await std::move(op);
}

Response empty_response(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

namespace {

Response typed_response(unsigned status, std::string_view content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.set("content-type", std::string(content_type));
    r.body = std::move(body);
    return r;
}

}  // namespace

Response text_response(unsigned status, std::string body) { return typed_response(status, kTextContentType, std::move(body)); }

Response json_body_response(unsigned status, std::string json_text) {
    return typed_response(status, kJsonContentType, std::move(json_text));
}

Response body_error_response(const BodyError& e) {
    return text_response(e.kind == BodyError::Kind::TooLarge ? 413 : 400, e.to_string());
}

bool is_valid_header_value(std::string_view value) noexcept { return tdlib::text::is_http_field_value(value); }

Response invalid_header_response(std::string_view name) {
    return text_response(500, fmt::format("Failed to build the response: invalid value for header {}", name));
}

Response bytes_response(unsigned status, std::string content_type, std::string bytes) {
    if (!is_valid_header_value(content_type)) return invalid_header_response("Content-Type");
    return typed_response(status, content_type, std::move(bytes));
}

Response bytes_response(unsigned status, std::string content_type, HeldBody bytes) {
    if (!is_valid_header_value(content_type)) return invalid_header_response("Content-Type");
    // The body stays empty here: write_response takes the bytes and the length from held_body when
    // it is set.
    auto r = typed_response(status, content_type, {});
    r.held_body = std::move(bytes);
    return r;
}

Response query_error_response(const QueryError& e) { return text_response(400, e.to_string()); }

std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view query) {
    return tdlib::url::decode_form(query);
}

// The closure holds both handlers and its coroutine reaches them through it, so the returned
// handler must outlive any request it is serving.
Handler wrap(Middleware outer, Handler inner) {
    return [outer = std::move(outer), inner = std::move(inner)](Request& req) -> boost::asio::awaitable<Response> {
        auto op = outer(req, inner);
        co_return co_await std::move(op);
    };
}

std::optional<std::string> percent_decode_utf8(std::string_view raw) {
    std::string out = tdlib::url::percent_decode(raw);
    // Checked after decoding, because escapes can hide bad bytes: "%FF" is plain ASCII before it
    // and invalid UTF-8 after.
    if (!tdlib::text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

}  // namespace tdlib::http
