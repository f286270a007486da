/*
 * Sends HTTPS requests through blocking curl calls on behalf of coroutines. The caller's request
 * and the client's configuration travel into a job, run_blocking runs that job, and the URL and
 * headers are checked there before curl sees them. Failures from the checks, from curl and from
 * the job runner come back as one HttpsError with a kind and a message. An HTTP status is handed
 * back in the response without being judged.
 */
#include "td_infra/network/https_client.hpp"

#include <fmt/format.h>

#include "tdlib/async/blocking_stop.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/curl/request.hpp"
#include "tdlib/text/http_field.hpp"

namespace td_infra::network {
namespace {

HttpsError::Kind kind_of(tdlib::curl::Error::Kind kind) {
    using K = tdlib::curl::Error::Kind;
    switch (kind) {
        case K::Connect: return HttpsError::Kind::Connect;
        case K::Timeout: return HttpsError::Kind::Timeout;
        case K::Tls: return HttpsError::Kind::Tls;
        case K::TooLarge: return HttpsError::Kind::TooLarge;
        // A request given up at shutdown also ends here, so the kind alone does not tell it from a
        // broken transfer.
        case K::Init:
        case K::Cancelled:
        case K::Transport: return HttpsError::Kind::Transport;
    }
    return HttpsError::Kind::Transport;
}

using Outcome = std::expected<HttpsResponse, HttpsError>;

Outcome perform(const HttpsClientConfig& config, const HttpsRequest& request) {
    if (request.url.rfind("https://", 0) != 0)
        return std::unexpected(HttpsError{HttpsError::Kind::InvalidRequest, "only https URLs are allowed"});
    tdlib::curl::Request out{.method = request.method, .url = request.url, .body = request.body,
                             .timeout = request.timeout.value_or(config.timeout), .user_agent = config.user_agent,
                             .ca_file = config.ca_file, .max_response_bytes = config.max_response_bytes,
                             // Given up when the runtime shuts down, instead of outliving it.
                             .cancelled = [] { return tdlib::async::blocking_job_stopping(); }};
    // Names and values are checked before they are joined into one line. A single bad header fails
    // the request before anything is sent.
    for (const auto& [k, v] : request.headers) {
        if (!tdlib::text::is_http_field_name(k) || !tdlib::text::is_http_field_value(v))
            return std::unexpected(HttpsError{HttpsError::Kind::InvalidRequest, fmt::format("invalid header {:?}", k)});
        out.headers.push_back(k + ": " + v);
    }
    auto sent = tdlib::curl::perform(out);
    if (!sent) return std::unexpected(HttpsError{kind_of(sent.error().kind), std::move(sent.error().message)});
    return HttpsResponse{.status = sent->status, .body = std::move(sent->body)};
}

}  // namespace

std::string HttpsError::to_string() const {
    switch (kind) {
        case Kind::InvalidRequest: return "invalid request: " + message;
        case Kind::Connect: return "connection failed: " + message;
        case Kind::Timeout: return "request timed out: " + message;
        case Kind::Tls: return "TLS failure: " + message;
        case Kind::TooLarge: return "response too large: " + message;
        case Kind::Transport: return "transport failure: " + message;
    }
    return message;
}

HttpsClient::HttpsClient(HttpsClientConfig config) : config_(std::move(config)) { tdlib::curl::global_init(); }

boost::asio::awaitable<std::expected<HttpsResponse, HttpsError>> HttpsClient::send(HttpsRequest request) const {
    // The job owns copies: the caller may be aborted while curl runs.
    auto job = [config = config_, request = std::move(request)]() -> Outcome { return perform(config, request); };
    // Two layers of result: the outer one says whether the job ran, the inner one is what perform
    // returned.
    auto done = co_await tdlib::async::run_blocking(std::move(job));
    if (!done) co_return std::unexpected(HttpsError{HttpsError::Kind::Transport, done.error().to_string()});
    co_return std::move(*done);
}

}  // namespace td_infra::network
