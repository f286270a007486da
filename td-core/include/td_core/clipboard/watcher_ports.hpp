#pragma once
// What the clipboard watcher does with a captured entry besides storing it: index it for search
// and send it to paired devices.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "td_core/clipboard/representation.hpp"
#include "td_core/clipboard/snapshot_representation.hpp"
#include "tdlib/error/error.hpp"

namespace td_core::clipboard {

struct LiveIndexOutcome {
    enum class Kind { Indexed, Skipped };
    Kind kind = Kind::Indexed;
    std::string reason;  // Skipped only
};

class LiveIndexPort {
public:
    virtual ~LiveIndexPort() = default;
    virtual boost::asio::awaitable<std::expected<LiveIndexOutcome, tdlib::error::Error>> index_entry(
        std::string entry_id, ClipboardSnapshot snapshot) = 0;
};

struct OutboundDispatchOutcome {
    enum class Kind { Completed, Skipped };
    Kind kind = Kind::Completed;
    std::uint64_t accepted = 0;
    std::uint64_t duplicate = 0;
    std::uint64_t offline = 0;
    std::uint64_t errored = 0;
    std::uint64_t blob_ref_count = 0;
    std::string reason;  // Skipped only
};

class OutboundDispatchPort {
public:
    virtual ~OutboundDispatchPort() = default;
    virtual boost::asio::awaitable<std::expected<OutboundDispatchOutcome, tdlib::error::Error>> dispatch_capture(
        std::string entry_id, ClipboardSnapshot snapshot, ClipboardChangeOrigin origin) = 0;
};

}  // namespace td_core::clipboard
