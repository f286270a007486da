#include "td_infra/network/https_client.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "tdlib/async/runtime.hpp"

namespace td_infra::network {
namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Sink {
    std::string body;
    std::size_t cap = 0;
    bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    if (sink->body.size() + len > sink->cap) {
        sink->overflow = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, len);
    return len;
}

bool header_safe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

HttpsError::Kind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return HttpsError::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return HttpsError::Kind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE: return HttpsError::Kind::Tls;
        default: return HttpsError::Kind::Transport;
    }
}

using Outcome = std::expected<HttpsResponse, HttpsError>;

Outcome perform(const HttpsClientConfig& config, const HttpsRequest& request) {
    if (request.url.rfind("https://", 0) != 0)
        return std::unexpected(HttpsError{HttpsError::Kind::InvalidRequest, "only https URLs are allowed"});
    for (const auto& [k, v] : request.headers) {
        if (k.empty() || !header_safe(k) || !header_safe(v) || k.find(':') != std::string::npos)
            return std::unexpected(HttpsError{HttpsError::Kind::InvalidRequest, fmt::format("invalid header {:?}", k)});
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(HttpsError{HttpsError::Kind::Transport, "curl_easy_init failed"});
    curl_slist* raw_headers = nullptr;
    for (const auto& [k, v] : request.headers) raw_headers = curl_slist_append(raw_headers, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);
    Sink sink{.cap = config.max_response_bytes};
    const auto timeout = request.timeout.value_or(config.timeout);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, config.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (config.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file->c_str());
    // A loopback service is reached directly, never through a proxy from the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(c);
    if (sink.overflow)
        return std::unexpected(HttpsError{HttpsError::Kind::TooLarge,
                                          fmt::format("response body over {} bytes", config.max_response_bytes)});
    if (rc != CURLE_OK) return std::unexpected(HttpsError{kind_of(rc), curl_easy_strerror(rc)});
    HttpsResponse out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(sink.body);
    return out;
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

HttpsClient::HttpsClient(HttpsClientConfig config) : config_(std::move(config)) { static CurlGlobal global; }

boost::asio::awaitable<std::expected<HttpsResponse, HttpsError>> HttpsClient::send(HttpsRequest request) const {
    // The job owns copies: the caller may be aborted while curl runs.
    auto job = [config = config_, request = std::move(request)]() -> Outcome { return perform(config, request); };
    auto done = co_await tdlib::async::run_blocking(std::move(job));
    if (!done) co_return std::unexpected(HttpsError{HttpsError::Kind::Transport, done.error().to_string()});
    co_return std::move(*done);
}

}  // namespace td_infra::network
