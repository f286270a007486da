#pragma once
// Turns one clipboard snapshot into one history entry: staged bytes into the cache and written to
// the spool, then the event and representation rows and the entry with its selection; the blob
// worker is told last.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "td_core/clipboard/capture_ports.hpp"
#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/error/error.hpp"

namespace td_application::clipboard_capture {

// A walk over the stored representations of one capture.
struct SpoolRequestCursor {
    std::span<const td_core::clipboard::SnapshotRepresentation> stored;
    std::size_t next = 0;
};

// The next staged representation paired with a copy of its captured bytes (first snapshot
// representation with the same id); stored ones in other states, or without a match, are skipped.
std::optional<td_core::clipboard::SpoolRequest> next_spool_request(SpoolRequestCursor& cursor,
                                                                   const td_core::clipboard::ClipboardSnapshot& snapshot);

// Whether any representation is of a kind the history can hold.
bool has_supported_representation(const td_core::clipboard::ClipboardSnapshot& snapshot);

// The entry title: the first non-blank plain or other text representation, trimmed, cut to 200
// characters plus "...".
std::optional<std::string> entry_title(const td_core::clipboard::ClipboardSnapshot& snapshot);

struct CaptureServices {
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries;
    std::shared_ptr<td_core::ports::ClipboardEventWriterPort> events;
    std::shared_ptr<td_core::clipboard::SelectRepresentationPolicyPort> policy;
    std::shared_ptr<td_core::clipboard::ClipboardNormalizerPort> normalizer;
    std::shared_ptr<td_core::clipboard::DeviceIdentityPort> device;
    std::shared_ptr<td_core::clipboard::RepresentationCachePort> cache;
    std::shared_ptr<td_core::clipboard::SpoolQueuePort> spool;
    std::shared_ptr<tdlib::async::ClockPort> clock;
};

class CaptureClipboardUseCase {
public:
    explicit CaptureClipboardUseCase(CaptureServices services);

    // The new entry's id, nothing when the snapshot was skipped, or the first error.
    boost::asio::awaitable<std::expected<std::optional<td_core::EntryId>, tdlib::error::Error>> run(
        td_core::clipboard::ClipboardSnapshot snapshot, td_core::clipboard::ClipboardChangeOrigin origin,
        std::optional<td_core::EntryId> preset_entry_id);

private:
    CaptureServices s_;
};

// One object under both capture ports.
class ClipboardCaptureFacade final : public td_core::clipboard::ClipboardCapturePort,
                                     public td_core::clipboard::InboundCapturePort {
public:
    explicit ClipboardCaptureFacade(std::shared_ptr<CaptureClipboardUseCase> usecase);

    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> capture(
        td_core::clipboard::ClipboardSnapshot snapshot, td_core::clipboard::ClipboardChangeOrigin origin,
        std::optional<std::string> preset_entry_id) override;
    boost::asio::awaitable<std::expected<std::optional<td_core::EntryId>, tdlib::error::Error>> capture(
        td_core::EntryId preset_entry_id, td_core::clipboard::ClipboardSnapshot snapshot) override;

private:
    std::shared_ptr<CaptureClipboardUseCase> usecase_;
};

}  // namespace td_application::clipboard_capture
