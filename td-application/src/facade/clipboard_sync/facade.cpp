/*
 * Encodes clipboard snapshots for sending and passes received-clipboard notices on to subscribers.
 * Both snapshot methods go through encode_and_dispatch, which builds the payload and hands it to
 * dispatch_entry, the one place that calls the dispatch use case. On the inbound side each
 * subscriber gets its own channel, fed by a spawned task that reads from the ingest use case. The
 * facade keeps weak references to those channels, guarded by a mutex, so that it can tell whether
 * somebody is still listening without keeping the channels alive.
 */
#include "td_application/facade/clipboard_sync/facade.hpp"

#include <algorithm>
#include <utility>

#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::facade::clipboard_sync {
namespace {

constexpr const char* kTarget = "td_application::facade::clipboard_sync";

using td_core::ports::InboundClipboardNotice;
using NoticeSender = tdlib::async::broadcast::Sender<InboundClipboardNotice>;

// Copies the ingest loop's notices into one subscriber's channel until that subscriber is gone.
boost::asio::awaitable<void> forward(td_core::ports::InboundNoticeReceiver from, std::shared_ptr<NoticeSender> to) {
    // A lagged receiver has lost some notices but can go on, so the loop continues; another
    // receive error ends the task. A send that fails also ends it. When the task ends its frame
    // releases the sender, and the weak entry in forwards_ expires.
    for (;;) {
        auto next = co_await from.recv();
        if (!next) {
            if (next.error().is_lagged()) {
                TD_WARN(kTarget, "inbound notice forwarding lagged; notices lost", {"missed", next.error().lagged});
                continue;
            }
            co_return;
        }
        if (!to->send(std::move(*next))) co_return;
    }
}

}  // namespace

ClipboardSyncFacade::ClipboardSyncFacade(
    std::shared_ptr<usecases::clipboard_sync::dispatch_entry::DispatchEntryUseCase> dispatch,
    std::shared_ptr<usecases::clipboard_sync::ingest_inbound::IngestInboundUseCase> ingest, tdlib::async::Executor executor)
    : dispatch_(std::move(dispatch)), ingest_(std::move(ingest)), executor_(std::move(executor)) {}

namespace {
// Sent beside the payload, so it has to agree with the envelope that encode_v3_envelope builds.
constexpr std::uint8_t kPayloadVersion = 3;
}  // namespace

// The snapshot and the references are taken by reference across co_await. This holds because both
// callers keep them in their own coroutine frames and await this call directly; a detached call
// would leave them dangling.
boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> ClipboardSyncFacade::encode_and_dispatch(
    const td_core::clipboard::ClipboardSnapshot& snapshot, const std::vector<usecases::clipboard_sync::payload_codec::BlobRef>& refs) {
    namespace pc = usecases::clipboard_sync::payload_codec;
    const auto encode_failed = [](const pc::PayloadCodecError& e) {
        return std::unexpected(DispatchEntryError{DispatchEntryError::Kind::TransferCipher, "payload encode: " + e.message});
    };
    auto encoded = pc::encode_v3_envelope(snapshot);
    if (!encoded) co_return encode_failed(encoded.error());
    auto payload = std::move(encoded->bytes);
    // Without references the envelope goes out unextended. The content hash comes from the
    // envelope step, so appending references does not change it.
    if (!refs.empty()) {
        auto with = pc::append_blob_refs_extension(std::move(payload), refs);
        if (!with) co_return encode_failed(with.error());
        payload = std::move(*with);
    }
    co_return co_await dispatch_entry(std::move(encoded->content_hash), std::move(payload), kPayloadVersion);
}

boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> ClipboardSyncFacade::dispatch_snapshot(
    td_core::clipboard::ClipboardSnapshot snapshot, td_core::clipboard::ClipboardChangeOrigin origin) {
    auto span = TD_INFO_SPAN(kTarget, "dispatch_snapshot", {"rep_count", snapshot.representations.size()},
                             {"origin", std::string(td_core::clipboard::to_string(origin))});
    auto in_span = span.enter();
    // A named local, because the callee holds a reference to it until the await is over.
    const std::vector<usecases::clipboard_sync::payload_codec::BlobRef> none;
    co_return co_await encode_and_dispatch(snapshot, none);
}

boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> ClipboardSyncFacade::dispatch_snapshot_with_blob_refs(
    td_core::clipboard::ClipboardSnapshot snapshot, std::vector<usecases::clipboard_sync::payload_codec::BlobRef> refs,
    td_core::clipboard::ClipboardChangeOrigin origin) {
    auto span = TD_INFO_SPAN(kTarget, "dispatch_snapshot_with_blob_refs", {"rep_count", snapshot.representations.size()},
                             {"blob_ref_count", refs.size()}, {"origin", std::string(td_core::clipboard::to_string(origin))});
    auto in_span = span.enter();
    co_return co_await encode_and_dispatch(snapshot, refs);
}

boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> ClipboardSyncFacade::dispatch_entry(
    std::string content_hash, td_core::Bytes plaintext, std::uint8_t payload_version) {
    auto span = TD_INFO_SPAN(kTarget, "dispatch_entry", {"content_hash", td_core::clipboard::identity_key_log_tag(content_hash)});
    auto in_span = span.enter();
    // The local copy keeps the use case alive through the await, even if the facade is destroyed
    // meanwhile.
    auto dispatch = dispatch_;
    co_return co_await dispatch->execute(std::move(content_hash), std::move(plaintext), payload_version);
}

// Opens a channel for one subscriber and starts the task that fills it. Once the sender is moved
// into that task, the task alone keeps it alive, since forwards_ holds a weak reference.
td_core::ports::InboundNoticeReceiver ClipboardSyncFacade::subscribe_inbound() {
    auto [tx, rx] = tdlib::async::broadcast::channel<InboundClipboardNotice>(kInboundSubscriptionCapacity);
    auto sender = std::make_shared<NoticeSender>(std::move(tx));
    // Subscribed before the subscriber is counted, and here rather than in the task: once
    // `has_inbound_subscriber` says yes (and the receiver acknowledges frames), no notice is missed.
    auto notices = ingest_->subscribe();
    {
        std::lock_guard lk(mu_);
        // Entries of finished tasks are cleared at each new subscription, which keeps the list
        // from growing as subscribers come and go.
        std::erase_if(forwards_, [](const auto& w) { return w.expired(); });
        forwards_.push_back(sender);
    }
    (void)tdlib::async::spawn(executor_, forward(std::move(notices), std::move(sender)));
    // tx and rx are structured bindings, which a return statement does not move by itself.
    return std::move(rx);
}

// A living sender is not enough: the forwarding task learns that its subscriber is gone only when
// it next tries to send. Until then the sender exists with no receivers, so the receiver count is
// checked too.
bool ClipboardSyncFacade::has_inbound_subscriber() const {
    std::lock_guard lk(mu_);
    return std::any_of(forwards_.begin(), forwards_.end(), [](const auto& w) {
        auto sender = w.lock();
        return sender && sender->receiver_count() > 0;
    });
}

}  // namespace td_application::facade::clipboard_sync
