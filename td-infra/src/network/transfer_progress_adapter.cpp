/*
 * Sends transfer progress reports to a peer device and receives them from peers. On the sending
 * side, report encodes one frame and State::send writes it on a new one-way stream, over a cached
 * connection or one dialled for it. On the receiving side, accept first matches the connection's
 * key to a known member, then reads one frame per stream and passes the reports to a broadcast
 * channel. Failures on both sides are logged and not returned to the caller. Reports that run at
 * the same time share the connection cache, which a mutex guards.
 */
#include "td_infra/network/transfer_progress_adapter.hpp"

#include <utility>

#include <fmt/format.h>

#include "td_infra/network/member_check.hpp"
#include "td_infra/network/peer_dial_address.hpp"
#include "td_infra/network/transfer_progress_wire.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/uuid.hpp"

namespace td_infra::network::transfer_progress_adapter {

namespace {

constexpr const char* kTarget = "td_infra::network::transfer_progress_adapter";

namespace wire = transfer_progress_wire;
using td_core::DeviceId;
using SendKind = TransferProgressSendError::Kind;

TransferProgressSendError send_error(SendKind kind, std::string detail = {}) { return TransferProgressSendError{kind, std::move(detail)}; }

std::string status_name(TransferProgressStatus status) {
    switch (status) {
        case TransferProgressStatus::InProgress: return "InProgress";
        case TransferProgressStatus::Completed: return "Completed";
        case TransferProgressStatus::Failed: return "Failed";
    }
    return "?";
}

// Absent and zero stay distinct in the log: 0 reads "Some(0)", a missing total reads "None".
std::string optional_text(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

}  // namespace

std::string TransferProgressSendError::to_string() const {
    switch (kind) {
        case Kind::Offline: return "offline (no peer addr or unreachable)";
        case Kind::DialFailed: return fmt::format("dial failed: {}", detail);
        case Kind::Io: return fmt::format("io: {}", detail);
    }
    return {};
}

// Held through a shared_ptr so that a running report can outlive the adapter. The cache keeps at
// most one connection per device.
struct TransferProgressAdapter::State {
    std::shared_ptr<staggered_connect::Dialer> endpoint;
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses;
    staggered_connect::StaggeredSchedule schedule;
    // Held only to look up, insert or remove: never across a dial or a write.
    std::mutex mutex;
    // A closed connection may remain here: cached skips it, and it goes when keep overwrites it or
    // forget removes it.
    std::map<DeviceId, tdlib::p2p::Connection> connections;

    std::optional<tdlib::p2p::Connection> cached(const DeviceId& target) {
        std::lock_guard lock(mutex);
        const auto it = connections.find(target);
        if (it == connections.end() || it->second.close_reason()) return std::nullopt;
        // Returns a copy, so the caller goes on with its own handle after the lock is released,
        // whatever happens to the map entry.
        return it->second;
    }
    void keep(const DeviceId& target, tdlib::p2p::Connection conn) {
        std::lock_guard lock(mutex);
        connections[target] = std::move(conn);
    }
    void forget(const DeviceId& target, const tdlib::p2p::Connection& conn) {
        std::lock_guard lock(mutex);
        // A concurrent report may have stored a newer connection meanwhile; that one stays.
        if (const auto it = connections.find(target); it != connections.end() && it->second == conn) connections.erase(it);
    }

    // Tries the cache, then looks up the stored address and dials. Two reports to one device may
    // both miss the cache and both dial; the later keep wins, and the other connection still
    // carries its own report. The target is taken by reference, so the awaiting caller must keep
    // it alive until this finishes.
    boost::asio::awaitable<std::expected<tdlib::p2p::Connection, TransferProgressSendError>> connection_to(const DeviceId& target) {
        if (auto conn = cached(target)) co_return std::move(*conn);
        auto record = co_await peer_addresses->get(target);
        // A failed lookup and a device without a record are both reported as Offline, as is an
        // address that does not decode below. DialFailed is kept for an address that was tried.
        if (!record || !*record) co_return std::unexpected(send_error(SendKind::Offline));
        auto address = decode_peer_dial_address((*record)->addr_blob);
        if (!address) {
            TD_WARN(kTarget, "progress reporter: peer_addr_repo blob decode failed", {"error", address.error().to_string()});
            co_return std::unexpected(send_error(SendKind::Offline));
        }
        std::string alpn(kTransferProgressAlpn);
        std::string purpose(staggered_connect::kTransferProgressPurpose);
        auto conn = co_await staggered_connect::connect_with_staggered_retry(endpoint, std::move(*address),
                                                                             std::move(alpn), std::move(purpose), schedule);
        if (!conn) co_return std::unexpected(send_error(SendKind::DialFailed, conn.error()));
        // Stores a copy before the local handle is moved out to the caller; the other order would
        // cache a moved-from connection.
        keep(target, *conn);
        co_return std::move(*conn);
    }

    // Both references point into the coroutine frame of report, which awaits this call. Spawning
    // it detached would leave them dangling.
    boost::asio::awaitable<std::expected<void, TransferProgressSendError>> send(const DeviceId& target, const wire::Frame& frame) {
        auto conn = co_await connection_to(target);
        if (!conn) co_return std::unexpected(std::move(conn.error()));
        // A stream carries a single frame, so the receiver needs no length prefix and a bad frame
        // cannot shift the ones after it.
        auto stream = co_await conn->open_uni();
        if (!stream) {
            // A connection that cannot open a stream is dropped from the cache, so the next report
            // dials again. Write and finish errors leave the entry in place; if the connection has
            // closed, cached passes over it.
            forget(target, *conn);
            co_return std::unexpected(send_error(SendKind::Io, fmt::format("open_uni: {}", stream.error().to_string())));
        }
        if (auto written = co_await stream->write_all(frame); !written)
            co_return std::unexpected(send_error(SendKind::Io, fmt::format("write_frame: {}", written.error().to_string())));
        // Marks the end of the stream once the whole frame is written.
        if (auto finished = stream->finish(); !finished)
            co_return std::unexpected(send_error(SendKind::Io, fmt::format("send.finish: {}", finished.error().to_string())));
        co_return std::expected<void, TransferProgressSendError>{};
    }
};

TransferProgressAdapter::TransferProgressAdapter(std::shared_ptr<staggered_connect::Dialer> endpoint,
                                                 std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                                                 staggered_connect::StaggeredSchedule schedule)
    : state_(std::make_shared<State>()) {
    state_->endpoint = std::move(endpoint);
    state_->peer_addresses = std::move(peer_addresses);
    state_->schedule = schedule;
}

// The arguments are taken by value because the coroutine may still be suspended after the caller's
// own objects are gone. The outcome is seen only in the log.
boost::asio::awaitable<void> TransferProgressAdapter::report(DeviceId target, std::string transfer_id, std::uint64_t bytes_transferred,
                                                             std::optional<std::uint64_t> total_bytes, TransferProgressStatus status) {
    auto span = TD_INFO_SPAN(kTarget, "report", {"transfer_id", transfer_id}, {"bytes_transferred", bytes_transferred},
                             {"total_bytes", tdlib::log::Debug{optional_text(total_bytes)}}, {"status", tdlib::log::Debug{status_name(status)}},
                             {"target", target.str()}, {"bytes", bytes_transferred});
    auto in_span = span.enter();
    // Held here: the adapter may be dropped while the report is in flight.
    auto state = state_;
    // The frame has room for the id's raw bytes and not for free text, so an id that does not
    // parse cannot be sent.
    const auto id = tdlib::text::Uuid::parse(transfer_id);
    if (!id) {
        TD_WARN(kTarget, "progress reporter: transfer_id is not a uuid; skipping", {"transfer_id", transfer_id});
        co_return;
    }
    const auto frame = wire::encode_frame(wire::ProgressFrame{*id, bytes_transferred, total_bytes, status});
    auto sent = co_await state->send(target, frame);
    if (!sent) TD_WARN(kTarget, "progress reporter: send failed", {"target", target.str()}, {"error", sent.error().to_string()});
}

TransferProgressHandler::TransferProgressHandler(std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints,
                                                 std::shared_ptr<td_core::ports::MemberRepositoryPort> members, ProgressSender progress,
                                                 std::chrono::milliseconds warning_interval)
    : fingerprints_(std::move(fingerprints)),
      members_(std::move(members)),
      progress_(std::move(progress)),
      strangers_(std::make_shared<tdlib::log::BurstWarning>(warning_interval)) {}

// Serves one connection until it closes.
boost::asio::awaitable<void> TransferProgressHandler::accept(tdlib::p2p::Connection conn) {
    // Copies: the handler may go with the router while connections still run.
    auto members = members_;
    auto fingerprints = fingerprints_;
    auto progress = progress_;
    auto strangers = strangers_;
    const auto remote = conn.remote_id();

    // Who is calling, decided by the key the connection proved; a failed lookup counts as a stranger.
    auto found = co_await find_space_member(members, fingerprints, remote);
    if (!found || !*found) {
        // Limits the warnings, not the refusals: the close below runs for every stranger, while a
        // warning is written only when admit returns a count.
        if (auto passed_over = strangers->admit())
            TD_WARN(kTarget, "transfer progress: unknown peer fingerprint; dropping", {"remote", remote.to_hex()},
                    {"source", conn.remote_address().to_string()}, {"refused_since_last_warning", *passed_over});
        conn.close(0, {});
        co_return;
    }
    // The sender is taken from the member record found for the connection's key. The frame names
    // no device, so a peer cannot report under another's id.
    const DeviceId from_device = (*found)->device_id;
    TD_DEBUG(kTarget, "transfer progress: accepted connection from known peer", {"from_device", from_device.str()});

    for (;;) {
        // Streams are handled one after another, and an error here is the loop's way out.
        auto stream = co_await conn.accept_uni();
        if (!stream) {
            TD_DEBUG(kTarget, "transfer progress: connection closed", {"from_device", from_device.str()},
                     {"error", stream.error().to_string()});
            co_return;
        }
        wire::Frame bytes{};
        // Fills the whole frame buffer or fails, so a stream that ends early becomes an Io decode
        // error below.
        auto read = co_await stream->read_exact(bytes);
        // Whatever follows the frame is left unread; the stream is stopped when it goes.
        std::expected<wire::ProgressFrame, wire::TransferProgressDecodeError> frame =
            read ? wire::decode_frame(bytes)
                 : std::unexpected(wire::TransferProgressDecodeError{wire::TransferProgressDecodeError::Kind::Io, read.error().to_string()});
        if (!frame) {
            TD_WARN(kTarget, "transfer progress: frame decode failed", {"from_device", from_device.str()},
                    {"error", frame.error().to_string()});
            // The bad frame costs its own stream; the connection stays open for the next one.
            continue;
        }
        TransferProgress report{from_device, frame->transfer_id.to_string(), frame->bytes_transferred, frame->total_bytes, frame->status};
        TD_TRACE(kTarget, "transfer progress: frame received", {"from_device", from_device.str()}, {"transfer_id", report.transfer_id},
                 {"bytes", report.bytes_transferred});
        // With no subscriber the report is dropped and reading goes on. The trace above comes
        // first because report is moved here.
        if (!progress.send(std::move(report))) TD_DEBUG(kTarget, "transfer progress: no subscribers; frame dropped");
    }
}

std::pair<ProgressSender, ProgressReceiver> progress_channel() {
    return tdlib::async::broadcast::channel<TransferProgress>(kProgressCapacity);
}

}  // namespace td_infra::network::transfer_progress_adapter
