#pragma once
// Stand-in for the outbound sync until that subsystem exists: every call is skipped with the
// reason "unavailable".

#include "td_core/clipboard/watcher_ports.hpp"

namespace td_infra::clipboard {

class UnavailableOutboundDispatch final : public td_core::clipboard::OutboundDispatchPort {
public:
    boost::asio::awaitable<std::expected<td_core::clipboard::OutboundDispatchOutcome, tdlib::error::Error>>
    dispatch_capture(std::string, td_core::clipboard::ClipboardSnapshot, td_core::clipboard::ClipboardChangeOrigin) override {
        td_core::clipboard::OutboundDispatchOutcome out;
        out.kind = td_core::clipboard::OutboundDispatchOutcome::Kind::Skipped;
        out.reason = "unavailable";
        co_return out;
    }
};

}  // namespace td_infra::clipboard
