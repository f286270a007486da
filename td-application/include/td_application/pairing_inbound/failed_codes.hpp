#pragma once
// Invitation codes are short enough to guess at: past a few failed codes the sponsor stops
// checking the codes of those who failed, for a while. Failures are counted per remote key and per
// source (keys cost a stranger nothing, addresses do), and in total. A source is one device on a
// network this machine is attached to (each by its full address), an IPv4 address, or an IPv6 /64
// off-link, whose /56 and /48 count too. Where one party can take many addresses behind one key,
// that key has a share of its own, well above what genuine joiners there need and well below the
// ceiling: the /64 of an IPv6 device on an attached network and the attached IPv4 network of an
// IPv4 device (one host may cycle through its LAN's addresses), and a relay for the connections
// it handed over without saying where their diallers came from (so all of them count there; a
// relay that says has each dialler counted by that address, as a direct one). A shared key's
// failures count for a short window only: the genuine joiners behind it are refused only while
// its guessers keep failing faster than its share a window (5 a second by default), and one
// shared key alone never reaches the ceiling. The total refuses only keys and sources (with their /56 and /48)
// that have failed themselves, so a guesser cannot lock the genuine joiner out; a hard ceiling far
// above it bounds what a guesser with very many addresses can try.
//
// The bound: a code is 8 characters of 32 (40 bits) and lives 10 minutes by default. No more than
// `ceiling` codes fail in any window, so at most 11 × 1000 = 11,000 guesses are checked in a code's
// lifetime: a chance below 1 in 99 million (11,000 / 2^40 ≈ 1.0e-8). Reaching the ceiling at all
// takes about a thousand off-link IPv4 addresses or IPv6 /48s (a shared key stops at its share,
// 300 a minute at most), each failing within the minute, since one that has failed is refused once
// 10 have failed in all.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "td_core/pairing/session.hpp"
#include "tdlib/async/clock.hpp"

namespace td_application::pairing_inbound {

struct FailedCodeLimits {
    // Failed codes in the window from one remote key, and from one source.
    std::size_t per_remote = 3;
    std::size_t per_source = 3;
    // ... and from the /56 and the /48 of an IPv6 source off-link.
    std::size_t per_prefix56 = 6;
    std::size_t per_prefix48 = 9;
    // ... and through one shared key (an attached IPv6 /64 or IPv4 network, a relay), outside
    // the total, within `shared_window`.
    std::size_t per_shared = 50;
    std::chrono::milliseconds shared_window{10'000};
    // Past this many in all, a key, source or prefix that has failed in the window is refused.
    std::size_t total = 10;
    // Past this many in all, every code is refused: the bound on guessing with many addresses.
    std::size_t ceiling = 1000;
    // Failed codes older than this no longer count.
    std::chrono::milliseconds window{60'000};
};

// Used from the sponsor's event task only.
class FailedCodeLimiter {
public:
    using Remote = std::array<std::uint8_t, 32>;
    using Source = td_core::pairing::PairingSource;

    struct Decision {
        enum class Limit { None, Remote, Source, Prefix, Shared, Total, Ceiling };
        Limit refused_by = Limit::None;  // None: the code may be checked
        // Refused: when the refusal ends at the latest, unless more fail meanwhile.
        std::chrono::milliseconds retry_after{0};
        // Set on the first refusal of a burst: the refusals passed over since the last warning.
        std::optional<std::uint64_t> warn;
    };

    explicit FailedCodeLimiter(FailedCodeLimits limits = {},
                               std::shared_ptr<tdlib::async::MonotonicClock> clock = tdlib::async::system_monotonic_clock());

    // Whether the code `remote` sent from `source` may be checked now.
    Decision admit(const Remote& remote, const Source& source);
    // The code `remote` sent from `source` matched no invitation.
    void failed(const Remote& remote, const Source& source);

private:
    using Address = td_core::pairing::SourceAddress;
    struct Failure {
        tdlib::async::Instant at;
        Remote remote;
        Source source;
    };
    // Failures in the window under one key, and when the latest of them came.
    struct Tally {
        std::size_t count = 0;
        tdlib::async::Instant latest{};
    };
    void expire();

    FailedCodeLimits limits_;
    std::shared_ptr<tdlib::async::MonotonicClock> clock_;
    // Oldest first; never more than `limits_.ceiling`, as no code is checked beyond that.
    std::deque<Failure> failures_;
    // Failures under shared keys, oldest first, for their shorter window.
    std::deque<std::pair<tdlib::async::Instant, Address>> shared_failures_;
    std::map<Remote, Tally> per_remote_;
    std::map<Address, Tally> per_source_;
    std::map<Address, Tally> per_prefix56_;
    std::map<Address, Tally> per_prefix48_;
    std::map<Address, Tally> per_shared_;
    bool refusing_ = false;  // a burst of refusals has been warned about
    std::uint64_t passed_over_ = 0;
};

// The name of a limit in the refusal's warning.
const char* limit_name(FailedCodeLimiter::Decision::Limit limit);
// What the joiner is told of a refusal: why, and when to try again.
std::string refusal_text(const FailedCodeLimiter::Decision& decision);

}  // namespace td_application::pairing_inbound
