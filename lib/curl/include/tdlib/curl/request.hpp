#pragma once
// One HTTP(S) request through libcurl, blocking: certificate checks always on, no redirect
// followed, loopback hosts never reached through a proxy. Callers run it off the I/O threads.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tdlib::curl {

struct Request {
    std::string method = "GET";
    std::string url;
    // The schemes the URL may have, in libcurl's form ("https", "http,https").
    std::string protocols = "https";
    // Whole header lines ("Name: value"), checked by the caller.
    std::vector<std::string> headers;
    // Sent when not empty, and always with a POST.
    std::string_view body;
    std::chrono::milliseconds timeout{10'000};
    // None when empty.
    std::string user_agent;
    // Extra trust anchors (PEM); none: the system's store.
    std::optional<std::filesystem::path> ca_file;
    // The proxy for hosts off loopback; "" for none. Unset, libcurl takes it from the environment.
    std::optional<std::string> proxy;
    // Response bodies over this fail the request; 0: the body is read and dropped.
    std::size_t max_response_bytes = 0;
    // Polled about once a second while the request runs; true ends it (Error::Kind::Cancelled).
    std::function<bool()> cancelled;
};

struct Response {
    long status = 0;
    std::string body;
};

struct Error {
    enum class Kind { Init, Connect, Timeout, Tls, TooLarge, Cancelled, Transport };
    Kind kind;
    // libcurl's text for the failure.
    std::string message;
};

// Prepares libcurl once per process; the constructors of long-lived clients call it before any
// thread of theirs sends.
void global_init();

std::expected<Response, Error> perform(const Request& request);

}  // namespace tdlib::curl
