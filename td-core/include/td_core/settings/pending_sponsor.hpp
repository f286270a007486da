#pragma once
// The sponsor whose rows (member, trusted peer, address) a join is writing: named before the rows
// are written and cleared once the join's confirmation is recorded, so that a join stopped in
// between leaves no member of a space the device did not join.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "td_core/ids.hpp"

namespace td_core {

struct PendingSponsor {
    DeviceId device;
    // The space the sponsor confirms the join into; none in names written before it was kept.
    std::optional<std::string> space_id;
};

class PendingSponsorPort {
public:
    virtual ~PendingSponsorPort() = default;
    // None: no join is writing a sponsor's rows it may have to take back.
    virtual boost::asio::awaitable<std::expected<std::optional<PendingSponsor>, std::string>> get() = 0;
    // None clears it.
    virtual boost::asio::awaitable<std::expected<void, std::string>> set(std::optional<PendingSponsor> sponsor) = 0;
};

}  // namespace td_core
