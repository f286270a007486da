#pragma once
// Clipboard sync between devices as the rest of the daemon reaches it: sending one entry to every
// paired device, and receiving decrypted entries from them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "td_application/usecases/clipboard_sync/dispatch_entry.hpp"
#include "td_application/usecases/clipboard_sync/payload_codec.hpp"
#include "td_application/usecases/clipboard_sync/ingest_inbound.hpp"

namespace td_application::facade::clipboard_sync {

inline constexpr std::size_t kInboundSubscriptionCapacity = 64;

using usecases::clipboard_sync::dispatch_entry::DispatchReport;

class ClipboardSyncFacade {
public:
    ClipboardSyncFacade(std::shared_ptr<usecases::clipboard_sync::dispatch_entry::DispatchEntryUseCase> dispatch,
                        std::shared_ptr<usecases::clipboard_sync::ingest_inbound::IngestInboundUseCase> ingest,
                        tdlib::async::Executor executor);

    boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> dispatch_entry(
        std::string content_hash, td_core::Bytes plaintext, std::uint8_t payload_version);

    // Encodes the snapshot as the message payload (version 3) and sends it; an encoding failure
    // comes back as a transfer-cipher failure, "payload encode: …".
    boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> dispatch_snapshot(
        td_core::clipboard::ClipboardSnapshot snapshot, td_core::clipboard::ClipboardChangeOrigin origin);
    // The same, with the blob references appended when there are any.
    boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> dispatch_snapshot_with_blob_refs(
        td_core::clipboard::ClipboardSnapshot snapshot, std::vector<usecases::clipboard_sync::payload_codec::BlobRef> refs,
        td_core::clipboard::ClipboardChangeOrigin origin);

    // A new channel of 64 notices fed from the ingest loop by a task of its own, which ends when
    // the returned receiver is dropped (at the next notice) or the ingest side closes.
    td_core::ports::InboundNoticeReceiver subscribe_inbound();

    // Whether a receiver handed out by `subscribe_inbound` is still held.
    bool has_inbound_subscriber() const;

private:
    boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> encode_and_dispatch(
        const td_core::clipboard::ClipboardSnapshot& snapshot,
        const std::vector<usecases::clipboard_sync::payload_codec::BlobRef>& refs);

    using NoticeSender = tdlib::async::broadcast::Sender<td_core::ports::InboundClipboardNotice>;

    std::shared_ptr<usecases::clipboard_sync::dispatch_entry::DispatchEntryUseCase> dispatch_;
    std::shared_ptr<usecases::clipboard_sync::ingest_inbound::IngestInboundUseCase> ingest_;
    tdlib::async::Executor executor_;
    mutable std::mutex mu_;
    // The forwarding tasks' senders, owned by the tasks.
    mutable std::vector<std::weak_ptr<NoticeSender>> forwards_;
};

}  // namespace td_application::facade::clipboard_sync
