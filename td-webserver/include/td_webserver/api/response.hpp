#pragma once
// The answer shapes shared by the resource routes: the envelope {"data", "ts"} and its variants,
// the bare record, 204, and the `ApiError` failure written as an `ApiErrorResponse`. Also the
// classification of history-entry errors into not found / not text / other.

#include <cstdint>
#include <string>
#include <utility>

#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api {

// The error record of the resource handlers: {"code", "message"}, no "ts".
struct ApiErrorResponse {
    std::string code;
    std::string message;
};
inline auto json_record(tdlib::json::Tag<ApiErrorResponse>) {
    using tdlib::json::field;
    return tdlib::json::record<ApiErrorResponse>("ApiErrorResponse", field("code", &ApiErrorResponse::code),
                                                 field("message", &ApiErrorResponse::message));
}

// The failure a handler answers with.
struct ApiError {
    std::string code;
    std::string message;
    std::uint16_t status = 500;

    static ApiError bad_request(std::string message) { return {"bad_request", std::move(message), 400}; }
    static ApiError not_found(std::string message) { return {"not_found", std::move(message), 404}; }
    static ApiError conflict(std::string message) { return {"conflict", std::move(message), 409}; }
    static ApiError unsupported_content(std::string message) { return {"unsupported_content", std::move(message), 422}; }
    static ApiError internal_error(std::string message) { return {"internal_error", std::move(message), 500}; }
    static ApiError runtime_unavailable(std::string message) { return {"runtime_unavailable", std::move(message), 503}; }
    // A code of a route's own ("invalid_query", "session_locked", ...).
    static ApiError with_code(std::uint16_t status, std::string code, std::string message) {
        return {std::move(code), std::move(message), status};
    }

    // The error's status, "application/json" and {"code","message"}; a message the writer cannot
    // write keeps the status and answers the writer's error as plain text.
    tdlib::http::Response response() const;
};

// The wall-clock time for "ts": whole seconds × 1000 plus the whole milliseconds of the rest,
// read from the system clock when called.
std::int64_t envelope_timestamp_ms();

namespace detail {
// Writes `out` (the envelope without "ts") with "ts" appended, or 500 plain text with the writer's error.
tdlib::http::Response finish_envelope(tdlib::json::Json out, unsigned status);
// The same with a "ts" the caller took (one time shared with an event).
tdlib::http::Response finish_envelope_at(tdlib::json::Json out, std::int64_t ts, unsigned status);
}  // namespace detail

// {"data": value, "ts": ms}, "application/json", 200 (202 for an accepted job).
tdlib::http::Response envelope_json_response(tdlib::json::Json data, unsigned status = 200);
template <class T>
tdlib::http::Response envelope_response(const T& data, unsigned status = 200) {
    return envelope_json_response(tdlib::json::encode(data), status);
}
// The envelope with a given "ts".
tdlib::http::Response envelope_json_response_at(tdlib::json::Json data, std::int64_t ts, unsigned status = 200);

// {"success": true, "data": record, "ts": ms} of the update answers.
template <class T>
tdlib::http::Response success_envelope_response(const T& data) {
    tdlib::json::Json out = tdlib::json::Json::object();
    out["success"] = true;
    out["data"] = tdlib::json::encode(data);
    return detail::finish_envelope(std::move(out), 200);
}

// {"data": page, "total": n, "hasMore": b, "ts": ms} of a paged query.
template <class T>
tdlib::http::Response paged_envelope_response(const T& data, std::uint64_t total, bool has_more) {
    tdlib::json::Json out = tdlib::json::Json::object();
    out["data"] = tdlib::json::encode(data);
    out["total"] = total;
    out["hasMore"] = has_more;
    return detail::finish_envelope(std::move(out), 200);
}

// The record itself as JSON with "application/json", or 500 plain text with the writer's error.
template <class T>
tdlib::http::Response record_response(const T& record, unsigned status = 200) {
    auto text = tdlib::json::write_compact(record);
    if (!text) return tdlib::http::text_response(500, text.error().to_string());
    return tdlib::http::json_body_response(status, std::move(*text));
}

// 204 with neither body nor Content-Type.
tdlib::http::Response no_content_response();

// What a history-entry error amounts to for the client.
struct EntryErrorClass {
    enum class Kind { NotFound, NotText, Other };
    Kind kind = Kind::Other;
    std::string message;  // the error's own text, for Other

    // 404 "entry not found", 422 "entry is not text content", or 500 with the carried text.
    ApiError into_api_error() &&;
};

// Classifies by the error's top-level text (its outermost context, not its causes).
EntryErrorClass classify_entry_error_message(std::string display_text);
template <class E>
    requires requires(const E& e) { { e.to_string() } -> std::convertible_to<std::string>; }
EntryErrorClass classify_entry_error_message(E error) {
    return classify_entry_error_message(std::string(error.to_string()));
}

}  // namespace td_webserver::api
