#pragma once
// Both ends of the transfer-progress protocol. The reporter keeps one connection per target
// device and sends each report as one frame on a stream of its own, never waiting for an answer.
// The handler serves space members only: it identifies the peer by the key its connection
// proved, then publishes every well-formed frame of every stream the peer opens.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/peers.hpp"
#include "td_core/ports/transfer_progress.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "td_infra/network/staggered_connect.hpp"
#include "tdlib/async/broadcast.hpp"
#include "tdlib/log/burst.hpp"
#include "tdlib/p2p/router.hpp"

namespace td_infra::network::transfer_progress_adapter {

inline constexpr std::string_view kTransferProgressAlpn = "tandrel/transfer-progress/0";
inline constexpr std::size_t kProgressCapacity = 256;

using td_core::ports::TransferProgress;
using td_core::ports::TransferProgressStatus;
using ProgressSender = tdlib::async::broadcast::Sender<TransferProgress>;
using ProgressReceiver = tdlib::async::broadcast::Receiver<TransferProgress>;

// Only ever logged by the reporter.
struct TransferProgressSendError {
    enum class Kind { Offline, DialFailed, Io };
    Kind kind;
    std::string detail;  // DialFailed, Io: the text

    std::string to_string() const;
};

class TransferProgressAdapter final : public td_core::ports::TransferProgressReporter {
public:
    TransferProgressAdapter(std::shared_ptr<staggered_connect::Dialer> endpoint,
                            std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                            staggered_connect::StaggeredSchedule schedule = {});

    boost::asio::awaitable<void> report(td_core::DeviceId target, std::string transfer_id, std::uint64_t bytes_transferred,
                                        std::optional<std::uint64_t> total_bytes, TransferProgressStatus status) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class TransferProgressHandler final : public tdlib::p2p::ProtocolHandler {
public:
    TransferProgressHandler(std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints,
                            std::shared_ptr<td_core::ports::MemberRepositoryPort> members, ProgressSender progress,
                            std::chrono::milliseconds warning_interval = tdlib::log::BurstWarning::kDefaultInterval);

    std::string debug_name() const override { return "TransferProgressHandler"; }
    boost::asio::awaitable<void> accept(tdlib::p2p::Connection conn) override;

private:
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints_;
    std::shared_ptr<td_core::ports::MemberRepositoryPort> members_;
    ProgressSender progress_;
    // Strangers' connections are warned about once per interval, with a count.
    std::shared_ptr<tdlib::log::BurstWarning> strangers_;
};

// The progress broadcast with room for 256 reports, and its first receiver.
std::pair<ProgressSender, ProgressReceiver> progress_channel();

}  // namespace td_infra::network::transfer_progress_adapter
