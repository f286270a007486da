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

boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> ClipboardSyncFacade::dispatch_entry(
    std::string content_hash, td_core::Bytes plaintext, std::uint8_t payload_version) {
    auto span = TD_INFO_SPAN(kTarget, "dispatch_entry", {"content_hash", td_core::clipboard::identity_key_log_tag(content_hash)});
    auto in_span = span.enter();
    auto dispatch = dispatch_;
    co_return co_await dispatch->execute(std::move(content_hash), std::move(plaintext), payload_version);
}

td_core::ports::InboundNoticeReceiver ClipboardSyncFacade::subscribe_inbound() {
    auto [tx, rx] = tdlib::async::broadcast::channel<InboundClipboardNotice>(kInboundSubscriptionCapacity);
    auto sender = std::make_shared<NoticeSender>(std::move(tx));
    {
        std::lock_guard lk(mu_);
        std::erase_if(forwards_, [](const auto& w) { return w.expired(); });
        forwards_.push_back(sender);
    }
    // Subscribed here, not in the task: nothing sent after this call is missed.
    (void)tdlib::async::spawn(executor_, forward(ingest_->subscribe(), std::move(sender)));
    return std::move(rx);
}

bool ClipboardSyncFacade::has_inbound_subscriber() const {
    std::lock_guard lk(mu_);
    return std::any_of(forwards_.begin(), forwards_.end(), [](const auto& w) {
        auto sender = w.lock();
        return sender && sender->receiver_count() > 0;
    });
}

}  // namespace td_application::facade::clipboard_sync
