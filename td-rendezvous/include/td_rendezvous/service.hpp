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
// 410 gone (consumed or expired), 413 body_too_large, 429 too_many_open_invitations (this source
// holds its share of open invitations), 429 too_many_failed_lookups (this source looked up too
// many unknown codes), 503 busy (too many unknown lookups in all, refused to the sources that
// failed) or full (the service holds its maximum of open invitations and no party holds more
// than the caller's would with one more).
//
// A source is counted as lib/net counts it: an IPv4 address or an address on a directly attached
// network alone, another IPv6 address by its /64, with wider shares by its /56 and /48.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tdlib/http/http.hpp"
#include "tdlib/net/on_link.hpp"
#include "tdlib/net/source_address.hpp"

namespace td_rendezvous {

// The service's port unless told otherwise (the relay's is 7843).
inline constexpr std::uint16_t kDefaultPort = 7845;

// Codes: this many characters from an alphabet without 0/O and 1/I, 40 bits in all.
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kCodeLength = 8;

struct Limits {
    // The lifetime of an invitation, and the cap on one a sponsor asks for.
    std::chrono::seconds lifetime{600};
    // Open invitations (neither consumed nor expired), in all and per source. An ended invitation
    // counts against neither: only its code is kept, answering 410 until `kept_after_end` after
    // its expiry, for at most `max_ended` codes (those due to be forgotten first go first).
    std::size_t max_invitations = 4096;
    std::size_t max_invitations_per_source = 32;
    // The same for the /56 and the /48 an off-link IPv6 source belongs to.
    std::size_t max_invitations_per_56 = 64;
    std::size_t max_invitations_per_48 = 256;
    std::chrono::seconds kept_after_end{600};
    std::size_t max_ended = 16384;
    std::size_t max_body = 16 * 1024;
    std::size_t max_ticket = 8 * 1024;
    std::size_t max_field = 256;  // device id, device name, endpoint id
    // Lookups of unknown codes per window. A source that failed this many is refused (429) until
    // its window ends; once the failures of all sources reach the total, every source that has
    // failed in its window is refused (503 busy) until the total's window ends. A source that has
    // not failed is never refused, unless `max_tracked_addresses` sources failed within a window
    // and the total is reached: then sources the service could not track are refused too.
    unsigned failed_lookups_per_address = 10;
    // The same for the /56 and the /48 of an off-link IPv6 source: once one is refused, none of
    // its sources takes a new place in the table.
    unsigned failed_lookups_per_56 = 20;
    unsigned failed_lookups_per_48 = 40;
    unsigned failed_lookups_total = 600;
    std::chrono::seconds lookup_window{60};
    std::size_t max_tracked_addresses = 65536;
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

    // `on_link`: which networks are directly attached; none: the system's routes.
    explicit Service(Limits limits = {}, Clock clock = &std::chrono::system_clock::now, CodeSource codes = &random_code,
                     std::shared_ptr<tdlib::net::OnLinkTable> on_link = nullptr);

    // `path` is one of the three routes; `client` the caller's IP address as text.
    Reply answer(std::string_view path, std::string_view body, std::string_view client);
    Reply create(std::string_view body, std::string_view client);
    Reply resolve(std::string_view body, std::string_view client);
    Reply consume(std::string_view body, std::string_view client);

    const Limits& limits() const { return limits_; }
    // Open invitations now.
    std::size_t held() const;
    // Codes of ended invitations remembered now.
    std::size_t ended() const;

private:
    using TimePoint = std::chrono::system_clock::time_point;
    using Source = tdlib::net::SourceAddress;
    struct Invitation {
        std::string ticket;
        TimePoint expires;
        Source source;
        std::uint64_t serial = 0;  // the order invitations were created in
    };
    // The open invitations one key (a source, a /56 or a /48) holds, oldest first.
    using Holding = std::set<std::pair<std::uint64_t, std::string>>;
    struct Window {
        TimePoint start;
        unsigned failures = 0;
    };
    enum class Lookup { Resolve, Consume };

    Reply lookup(Lookup kind, std::string_view body, std::string_view client);
    // Ends the invitations past their expiry and forgets ended codes past their time.
    void tidy(TimePoint now);
    void end(std::unordered_map<std::string, Invitation>::iterator it);
    bool live(const Window& w, TimePoint now) const;
    // `source` and the wider keys it is also counted by, each with its share.
    std::vector<std::pair<Source, std::size_t>> keys(const Source& source, std::size_t own, std::size_t per_56, std::size_t per_48) const;
    // Why lookups from `source` are refused now, if they are.
    std::optional<Reply> refused(const Source& source, TimePoint now);
    void count_failure(const Source& source, std::string_view client, TimePoint now);
    void forget_failures(TimePoint now);
    // The party a source is weighed by when the service is full: an off-link IPv6 source's /48,
    // any other source itself.
    static Source party_of(const Source& source);
    // Counts `code` in (or out of) what its source and the keys around it hold, in one step.
    void tally(const std::string& code, const Invitation& invitation, bool opens);
    // At the cap: ends the oldest invitation of the party holding the most (of a /48, that of its
    // /64 holding the most), when it holds more than `newcomer`'s party would with one more.
    // False when no party does.
    bool give_up_for(const Source& newcomer);

    Limits limits_;
    Clock clock_;
    CodeSource codes_;
    std::shared_ptr<tdlib::net::OnLinkTable> on_link_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Invitation> open_;  // by code
    std::multimap<TimePoint, std::string> expire_at_;    // open codes by expiry
    std::map<Source, Holding> open_by_source_;  // by source, /56 and /48
    std::set<std::pair<std::size_t, Source>> parties_by_held_;  // parties (see party_of) by what they hold
    // For a party that is a /48: its sources (/64s) by what they hold.
    std::map<Source, std::set<std::pair<std::size_t, Source>>> sources_by_held_;
    std::uint64_t next_serial_ = 0;
    std::unordered_map<std::string, TimePoint> ended_;  // code -> when it is forgotten
    std::multimap<TimePoint, std::string> forget_at_;
    std::map<Source, Window> failures_;  // by source, /56 and /48
    Window total_failures_;
    TimePoint last_sweep_{};
};

// The routes over HTTP, each refusing a body over the service's cap.
tdlib::http::Handler http_handler(std::shared_ptr<Service> service);

}  // namespace td_rendezvous
