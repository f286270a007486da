/*
 * Turns results into HTTP responses: payloads are wrapped as "data" with a "ts", errors become a
 * code and message. The envelope functions all end in finish_envelope_at, and the `_at` forms take
 * the time from the caller instead of the clock.
 */
#include "td_webserver/api/response.hpp"

#include <chrono>

#include "tdlib/text/unicode.hpp"

namespace td_webserver::api {

// If the body cannot be written as JSON, the error keeps its status and goes out as plain text.
tdlib::http::Response ApiError::response() const {
    auto text = tdlib::json::write_compact(ApiErrorResponse{code, message});
    if (!text) return tdlib::http::text_response(status, text.error().to_string());
    return tdlib::http::json_body_response(status, std::move(*text));
}

std::int64_t envelope_timestamp_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The part below a second: 12.345 s gives 12 * 1000 + 345 = 12345.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs);
    return static_cast<std::int64_t>(secs.count()) * 1000 + static_cast<std::int64_t>(millis.count());
}

namespace detail {

tdlib::http::Response finish_envelope(tdlib::json::Json out, unsigned status) {
    return finish_envelope_at(std::move(out), envelope_timestamp_ms(), status);
}

tdlib::http::Response finish_envelope_at(tdlib::json::Json out, std::int64_t ts, unsigned status) {
    out["ts"] = ts;
    auto text = tdlib::json::dump_compact(out);
    // Unlike ApiError::response, this drops the requested status, since the payload is lost.
    if (!text) return tdlib::http::text_response(500, text.error().to_string());
    return tdlib::http::json_body_response(status, std::move(*text));
}

}  // namespace detail

tdlib::http::Response envelope_json_response(tdlib::json::Json data, unsigned status) {
    tdlib::json::Json out = tdlib::json::Json::object();
    out["data"] = std::move(data);
    return detail::finish_envelope(std::move(out), status);
}

tdlib::http::Response envelope_json_response_at(tdlib::json::Json data, std::int64_t ts, unsigned status) {
    tdlib::json::Json out = tdlib::json::Json::object();
    out["data"] = std::move(data);
    return detail::finish_envelope_at(std::move(out), ts, status);
}

tdlib::http::Response no_content_response() { return tdlib::http::empty_response(204); }

// Callable only on an rvalue because it moves `message` out, which only Other uses.
ApiError EntryErrorClass::into_api_error() && {
    switch (kind) {
    case Kind::NotFound: return ApiError::not_found("entry not found");
    case Kind::NotText: return ApiError::unsupported_content("entry is not text content");
    case Kind::Other: break;
    }
    return ApiError::internal_error(std::move(message));
}

EntryErrorClass classify_entry_error_message(std::string display_text) {
    const std::string lower = tdlib::text::to_lower_full(display_text);
    // Checked first, so a text with both phrases counts as NotFound. Matching uses the lowercased
    // copy; Other keeps the original text.
    if (lower.find("not found") != std::string::npos) return {EntryErrorClass::Kind::NotFound, {}};
    if (lower.find("not text") != std::string::npos) return {EntryErrorClass::Kind::NotText, {}};
    return {EntryErrorClass::Kind::Other, std::move(display_text)};
}

}  // namespace td_webserver::api
