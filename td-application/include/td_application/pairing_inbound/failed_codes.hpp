#pragma once
// Invitation codes are short enough to guess at: past a few failed codes the sponsor stops
// checking the codes of those who failed, for a while. Failures are counted per remote key and per
// source address (keys cost a stranger nothing, addresses do), and in total. The total refuses
// only sources and keys that have failed themselves, so a guesser cannot lock the genuine joiner
// out; a hard ceiling far above it bounds what a guesser with very many addresses can try.
//
// The bound: a code is 8 characters of 32 (40 bits) and lives 10 minutes by default. No more than
// `ceiling` codes fail in any window, so at most 11 × 1000 = 11,000 guesses are checked in a code's
// lifetime: a chance below 1 in 99 million (11,000 / 2^40 ≈ 1.0e-8). Reaching the ceiling at all
// takes about a thousand addresses (IPv6 /64s), each failing within the minute, since one that has
// failed is refused once 10 have failed in all.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "td_core/pairing/session.hpp"
#include "tdlib/async/clock.hpp"

namespace td_application::pairing_inbound {

struct FailedCodeLimits {
    // Failed codes in the window from one remote key, and from one source address.
    std::size_t per_remote = 3;
    std::size_t per_source = 3;
    // Past this many in all, a key or source that has failed in the window is refused.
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
    using Source = td_core::pairing::SourceAddress;

    struct Decision {
        enum class Limit { None, Remote, Source, Total, Ceiling };
        Limit refused_by = Limit::None;  // None: the code may be checked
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
    struct Failure {
        tdlib::async::Instant at;
        Remote remote;
        Source source;
    };
    void expire();

    FailedCodeLimits limits_;
    std::shared_ptr<tdlib::async::MonotonicClock> clock_;
    // Oldest first; never more than `limits_.ceiling`, as no code is checked beyond that.
    std::deque<Failure> failures_;
    std::map<Remote, std::size_t> per_remote_;
    std::map<Source, std::size_t> per_source_;
    bool refusing_ = false;  // a burst of refusals has been warned about
    std::uint64_t passed_over_ = 0;
};

// The name of a limit in the refusal's warning.
const char* limit_name(FailedCodeLimiter::Decision::Limit limit);

}  // namespace td_application::pairing_inbound
