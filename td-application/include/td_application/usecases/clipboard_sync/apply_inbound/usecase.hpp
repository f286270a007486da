#pragma once
// Turns one decrypted payload from a paired device into a local history entry and puts it on the
// system clipboard, announced as the daemon's own write so the watcher does not capture it again.

#include <memory>
#include <string>

#include "td_application/usecases/clipboard_sync/apply_inbound/ports.hpp"
#include "td_core/clipboard/capture_ports.hpp"
#include "td_core/host_event.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "tdlib/async/clock.hpp"

namespace td_application::usecases::clipboard_sync::apply_inbound {

struct ApplyInboundError {
    enum class Kind { DedupQuery, CapturePipeline, ClipboardWrite, Internal };
    Kind kind;
    std::string detail;  // the underlying error's text

    std::string to_string() const;
    friend bool operator==(const ApplyInboundError&, const ApplyInboundError&) = default;
};

inline constexpr std::string_view kNoMaterializerReason = "payload contains blob refs but no blob materializer is wired";

struct ApplyInboundServices {
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries;
    std::shared_ptr<td_core::clipboard::InboundCapturePort> capture;
    std::shared_ptr<td_core::clipboard::ClipboardWritePort> clipboard;
    std::shared_ptr<BlobMaterializerPort> materializer;  // none: payloads with blob references are dropped
    std::shared_ptr<td_core::HostEventEmitterSlot> events;  // none: host events are dropped
    std::shared_ptr<tdlib::async::ClockPort> clock;          // when an entry held already becomes the newest
};

class ApplyInboundUseCase final : public ApplyInboundPort {
public:
    explicit ApplyInboundUseCase(ApplyInboundServices services);

    boost::asio::awaitable<std::expected<ApplyInboundOutcome, ApplyInboundError>> run(ApplyInboundRequest request);

    // `run` inside the span "apply_inbound.execute"; an error becomes its display text.
    boost::asio::awaitable<std::expected<ApplyInboundOutcome, std::string>> execute(ApplyInboundRequest request) override;

private:
    void emit(const td_core::HostEvent& event) const;
    // The last step of every applied entry.
    boost::asio::awaitable<std::expected<ApplyInboundOutcome, ApplyInboundError>> write_clipboard(
        std::string entry_id, td_core::clipboard::ClipboardSnapshot snapshot);

    ApplyInboundServices s_;
    static constexpr int kApplyAttempts = 3;
};

// "format[@mime]:len" of each representation, joined by ", ".
std::string rep_formats(const td_core::clipboard::ClipboardSnapshot& snapshot);

}  // namespace td_application::usecases::clipboard_sync::apply_inbound
