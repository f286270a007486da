#pragma once
// Invitation codes are short enough to guess at: past a few failed codes the sponsor stops
// checking them for a while, per remote key and in total (keys cost a stranger nothing), so a
// guesser learns nothing from trying faster.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "tdlib/async/clock.hpp"

namespace td_application::pairing_inbound {

struct FailedCodeLimits {
    std::size_t per_remote = 3;
    std::size_t total = 10;
    // Failed codes older than this no longer count.
    std::chrono::milliseconds window{60'000};
};

// Used from the sponsor's event task only.
class FailedCodeLimiter {
public:
    using Remote = std::array<std::uint8_t, 32>;

    struct Decision {
        enum class Limit { None, Remote, Total };
        Limit refused_by = Limit::None;  // None: the code may be checked
        // Set on the first refusal of a burst: the refusals passed over since the last warning.
        std::optional<std::uint64_t> warn;
    };

    explicit FailedCodeLimiter(FailedCodeLimits limits = {},
                               std::shared_ptr<tdlib::async::MonotonicClock> clock = tdlib::async::system_monotonic_clock());

    // Whether `remote` may have its code checked now.
    Decision admit(const Remote& remote);
    // The code `remote` sent matched no invitation.
    void failed(const Remote& remote);

private:
    void expire();

    FailedCodeLimits limits_;
    std::shared_ptr<tdlib::async::MonotonicClock> clock_;
    // Oldest first; never more than `limits_.total`, as no code is checked beyond that.
    std::deque<std::pair<tdlib::async::Instant, Remote>> failures_;
    bool refusing_ = false;  // a burst of refusals has been warned about
    std::uint64_t passed_over_ = 0;
};

}  // namespace td_application::pairing_inbound
