#pragma once
// The first step for entries that peers push here: one task for the daemon's life takes the
// encrypted frames the clipboard receiver publishes, decrypts each and republishes the plaintext
// as a notice. It decodes, de-duplicates and stores nothing; a frame that does not decrypt ends
// here.

#include <cstddef>
#include <memory>

#include "td_core/ports/clipboard_sync.hpp"
#include "td_core/security/cipher_ports.hpp"
#include "tdlib/async/task.hpp"

namespace td_application::usecases::clipboard_sync::ingest_inbound {

inline constexpr std::size_t kNoticeCapacity = 64;

class IngestInboundUseCase {
public:
    // A fresh use case has no notice subscribers.
    static std::shared_ptr<IngestInboundUseCase> create(
        std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> subscription,
        std::shared_ptr<td_core::TransferCipherPort> transfer_cipher);

    // Starts the loop on `ex`; it holds the use case until the frame broadcast closes. Dropping
    // the handle does not stop it. Every frame published after the call reaches the loop.
    static tdlib::async::JoinHandle<void> start(std::shared_ptr<IngestInboundUseCase> self, tdlib::async::Executor ex);

    // Sees only notices sent after the call.
    td_core::ports::InboundNoticeReceiver subscribe() const;

    IngestInboundUseCase(std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> subscription,
                         std::shared_ptr<td_core::TransferCipherPort> transfer_cipher);

private:
    static boost::asio::awaitable<void> run(std::shared_ptr<IngestInboundUseCase> self,
                                            td_core::ports::InboundFrameReceiver frames);

    std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> subscription_;
    std::shared_ptr<td_core::TransferCipherPort> transfer_cipher_;
    tdlib::async::broadcast::Sender<td_core::ports::InboundClipboardNotice> notices_;
};

}  // namespace td_application::usecases::clipboard_sync::ingest_inbound
