#pragma once
// The pairing rendezvous service: a sponsor stores its dial address (its ticket) under a fresh
// code, a joiner resolves the code to the ticket, the sponsor consumes the code once a joiner
// used it. Everything lives in memory and dies with the process.
//
//   POST /v1/pairings          CreatePairingRequest -> 201 CreatePairingResponse
//   POST /v1/pairings/resolve  CodeRequest -> 200 ResolvePairingResponse
//   POST /v1/pairings/consume  CodeRequest -> 204
//
// Refusals carry {"error":{"code":slug}}: 400 bad_request, 404 not_found (unknown code),
// 410 gone (consumed or expired), 413 body_too_large, 429 too_many_failed_lookups (this address
// looked up too many unknown codes), 503 busy (too many unknown lookups in all) or full.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tdlib/http/http.hpp"

namespace td_rendezvous {

// The service's port unless told otherwise (the relay's is 7843).
inline constexpr std::uint16_t kDefaultPort = 7845;

// Codes: this many characters from an alphabet without 0/O and 1/I, 40 bits in all.
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kCodeLength = 8;

struct Limits {
    // The lifetime of an invitation, and the cap on one a sponsor asks for.
    std::chrono::seconds lifetime{600};
    // Invitations held, open or ended (an ended one answers 410 until `kept_after_end` is over).
    std::size_t max_invitations = 4096;
    std::chrono::seconds kept_after_end{600};
    std::size_t max_body = 16 * 1024;
    std::size_t max_ticket = 8 * 1024;
    std::size_t max_field = 256;  // device id, device name, endpoint id
    // Lookups of unknown codes allowed per window, from one client address and in all; beyond
    // either, every lookup (of that address, or of anyone) is refused until the window ends.
    unsigned failed_lookups_per_address = 10;
    unsigned failed_lookups_total = 600;
    std::chrono::seconds lookup_window{60};
    std::size_t max_tracked_addresses = 16384;
};

struct Reply {
    unsigned status = 200;
    std::string body;  // JSON, empty for 204

    friend bool operator==(const Reply&, const Reply&) = default;
};

// A fresh code from the operating system's random source.
std::string random_code();

class Service {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using CodeSource = std::function<std::string()>;

    explicit Service(Limits limits = {}, Clock clock = &std::chrono::system_clock::now, CodeSource codes = &random_code);

    // `path` is one of the three routes; `client` the caller's IP address as text.
    Reply answer(std::string_view path, std::string_view body, std::string_view client);
    Reply create(std::string_view body);
    Reply resolve(std::string_view body, std::string_view client);
    Reply consume(std::string_view body, std::string_view client);

    const Limits& limits() const { return limits_; }
    // Invitations held now (open and ended).
    std::size_t held() const;

private:
    using TimePoint = std::chrono::system_clock::time_point;
    struct Invitation {
        std::string ticket;  // emptied once consumed
        TimePoint expires;
        bool consumed = false;
    };
    struct Window {
        TimePoint start;
        unsigned failures = 0;
    };
    enum class Lookup { Resolve, Consume };

    Reply lookup(Lookup kind, std::string_view body, std::string_view client);
    void forget_old(TimePoint now);
    // Why lookups from `client` are refused now, if they are.
    std::optional<Reply> refused(std::string_view client, TimePoint now);
    void count_failure(std::string_view client, TimePoint now);

    Limits limits_;
    Clock clock_;
    CodeSource codes_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Invitation> by_code_;
    std::multimap<TimePoint, std::string> forget_at_;  // when each held code is dropped
    std::unordered_map<std::string, Window> failures_;  // by client address
    Window total_failures_;
};

// The routes over HTTP, each refusing a body over the service's cap.
tdlib::http::Handler http_handler(std::shared_ptr<Service> service);

}  // namespace td_rendezvous
