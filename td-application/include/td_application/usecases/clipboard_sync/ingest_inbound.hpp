#pragma once
// The first step for entries that peers push here: one task for the daemon's life takes the
// encrypted frames the clipboard receiver publishes, decrypts each and republishes the plaintext
// as a notice. It decodes, de-duplicates and stores nothing; a frame that does not decrypt ends
// here. While a space switch holds the pause, frames are kept sealed and opened once it has
// ended, with the key the device then holds.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "td_core/ports/clipboard_sync.hpp"
#include "td_core/security/cipher_ports.hpp"
#include "td_core/space_switch_pause.hpp"
#include "tdlib/async/task.hpp"

namespace td_application::usecases::clipboard_sync::ingest_inbound {

inline constexpr std::size_t kNoticeCapacity = 64;
// The most frames, and bytes of them, kept sealed while a switch holds the pause; the oldest go first.
inline constexpr std::size_t kKeptFrames = 32;
inline constexpr std::size_t kKeptBytes = 64u << 20;

class IngestInboundUseCase {
public:
    // A fresh use case has no notice subscribers. Without a pause no frame is ever kept.
    static std::shared_ptr<IngestInboundUseCase> create(
        std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> subscription,
        std::shared_ptr<td_core::TransferCipherPort> transfer_cipher,
        std::shared_ptr<td_core::SpaceSwitchPause> switch_pause = nullptr);

    // Starts the loop on `ex`; it holds the use case until the frame broadcast closes. Dropping
    // the handle does not stop it. Every frame published after the call reaches the loop.
    static tdlib::async::JoinHandle<void> start(std::shared_ptr<IngestInboundUseCase> self, tdlib::async::Executor ex);

    // Sees only notices sent after the call.
    td_core::ports::InboundNoticeReceiver subscribe() const;

    IngestInboundUseCase(std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> subscription,
                         std::shared_ptr<td_core::TransferCipherPort> transfer_cipher,
                         std::shared_ptr<td_core::SpaceSwitchPause> switch_pause = nullptr);

private:
    static boost::asio::awaitable<void> run(std::shared_ptr<IngestInboundUseCase> self,
                                            td_core::ports::InboundFrameReceiver frames);
    bool paused() const;
    // Opens the frame and sends its notice (a frame that does not open is dropped); gives it back
    // unopened while a switch holds the pause.
    boost::asio::awaitable<std::optional<td_core::ports::InboundClipboardFrame>> open(
        td_core::ports::InboundClipboardFrame frame, std::set<std::string>& unreadable_peers);

    std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> subscription_;
    std::shared_ptr<td_core::TransferCipherPort> transfer_cipher_;
    std::shared_ptr<td_core::SpaceSwitchPause> switch_pause_;
    tdlib::async::broadcast::Sender<td_core::ports::InboundClipboardNotice> notices_;
};

}  // namespace td_application::usecases::clipboard_sync::ingest_inbound
