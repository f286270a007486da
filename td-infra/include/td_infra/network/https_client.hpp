#pragma once
// The HTTPS client of the rendezvous service: libcurl on the blocking pool, certificate checks
// always on, one user agent and a total time limit per request.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace td_infra::network {

struct HttpsClientConfig {
    std::string user_agent = "tandrel-cli/0.6.0";
    std::chrono::milliseconds timeout{10'000};
    // Extra trust anchors (PEM); none: the system's store.
    std::optional<std::filesystem::path> ca_file;
    // Response bodies beyond this are refused.
    std::size_t max_response_bytes = 1 << 20;
};

struct HttpsRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Replaces the client's time limit for this request.
    std::optional<std::chrono::milliseconds> timeout;
};

struct HttpsResponse {
    long status = 0;
    std::string body;
};

struct HttpsError {
    enum class Kind { InvalidRequest, Connect, Timeout, Tls, TooLarge, Transport };
    Kind kind;
    std::string message;
    std::string to_string() const;
};

class HttpsClient {
public:
    explicit HttpsClient(HttpsClientConfig config = {});
    const HttpsClientConfig& config() const { return config_; }
    // Only https URLs are fetched; any status is a response.
    boost::asio::awaitable<std::expected<HttpsResponse, HttpsError>> send(HttpsRequest request) const;

private:
    HttpsClientConfig config_;
};

}  // namespace td_infra::network
