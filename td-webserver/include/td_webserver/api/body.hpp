#pragma once
// The JSON request-body reader of the resource routes. A refused body is handed back as a value
// holding the plain-text answer, so a route may answer it as it is or replace it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api {

struct BodyRejection {
    enum class Kind {
        NotJson,     // 415: the media type is not JSON; the body was not read
        Unreadable,  // 400, or 413 over the cap
        Malformed,   // 400: not one well-formed JSON value, or a form no reading accepts
        WrongShape,  // 422: well-formed JSON that does not fit the record
        UnknownMember,  // 400: a member the record does not know, where the route refuses them
    };
    Kind kind;
    unsigned status;
    std::string text;

    // The plain-text answer ("text/plain; charset=utf-8").
    tdlib::http::Response response() const { return tdlib::http::text_response(status, text); }
};

// Type "application" with subtype "json" or a "+json" suffix, any parameters, ASCII case ignored.
bool is_json_media_type(std::optional<std::string_view> content_type);

BodyRejection not_json_rejection();
BodyRejection unreadable_body_rejection(const tdlib::http::BodyError& e);
BodyRejection json_error_rejection(const tdlib::json::Error& e);

BodyRejection unknown_member_rejection(const tdlib::json::Error& e);

// Unknown members are skipped, except on routes where one would be a change that is answered as
// made and stored nowhere.
enum class UnknownMembers { Skip, Refuse };

// Checks the media type, collects the body under the route's cap and reads it as a T. Rejections
// go back to the client only: bodies carry passphrases and invitation codes, so none is logged.
template <class T>
boost::asio::awaitable<std::expected<T, BodyRejection>> read_json_body(tdlib::http::Request& req,
                                                                       UnknownMembers unknown = UnknownMembers::Skip) {
    if (!is_json_media_type(req.headers.get("content-type"))) co_return std::unexpected(not_json_rejection());
    auto read = req.read_body();
    auto body = co_await std::move(read);
    if (!body) co_return std::unexpected(unreadable_body_rejection(body.error()));
    auto value = tdlib::json::parse(*body);
    if (!value) co_return std::unexpected(json_error_rejection(value.error()));
    auto record = tdlib::json::decode<T>(*value);
    if (!record) co_return std::unexpected(json_error_rejection(record.error()));
    if (unknown == UnknownMembers::Refuse) {
        if (auto stray = tdlib::json::first_unknown_member<T>(*value)) co_return std::unexpected(unknown_member_rejection(*stray));
    }
    co_return std::move(*record);
}

}  // namespace td_webserver::api
