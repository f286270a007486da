#pragma once
// The one owner of every open pairing stream of the daemon. Each stream is a session under an id;
// the joiner dials its session by invitation code and drives it with send/recv_next, the sponsor
// gets the messages of sessions other devices opened as events, and either side ends a session
// with close.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "td_core/pairing/session.hpp"
#include "td_infra/network/peer_dial_address.hpp"
#include "td_infra/rendezvous/client.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/p2p/router.hpp"

namespace td_infra::pairing {

inline constexpr std::string_view kPairingAlpn = "/tandrel/pairing/1";
inline constexpr std::size_t kPairingEventCapacity = 32;

// Sessions other devices open are a stranger's until the sponsor finds their code valid: they
// take places of the admission (tdlib::net::Admission), so strangers cannot grow the daemon's memory
// or tasks without bound, and at the cap the one that has held its place longest makes room for a
// newcomer. A connection counts from its arrival until its session is closed.
struct AcceptedSessionLimits {
    std::size_t total = 64;
    std::size_t per_remote = 4;
    // Keys cost a stranger nothing: its source (a device on the local network by its address, an
    // IPv6 source off-link by its /64) is held to the same few.
    std::size_t per_source = 4;
    // New connections one source may open when they must take another's place: this many a
    // second, and this many at once.
    double places_per_second = 2.0;
    double burst = 8.0;
    // Time from arrival until the code is found valid: the first stream, the first frame and its
    // check. Bytes arriving do not extend it.
    std::chrono::milliseconds step_deadline{10'000};
    // Refusals and missed deadlines are warned about once in this long, with a count.
    std::chrono::milliseconds warning_interval{60'000};
};

struct PairingSession;
struct AcceptedSessionCounts;
struct AcceptedSlot;

// The dial address as it is handed to a peer: with a relay known, direct IP addresses are left out.
network::PeerDialAddress publishable_address(network::PeerDialAddress address);

class PairingSessionTransport final : public td_core::pairing::PairingTransportPort,
                                      public td_core::pairing::PairingEventSource,
                                      public std::enable_shared_from_this<PairingSessionTransport> {
public:
    // `executor` runs the reader tasks of accepted sessions.
    PairingSessionTransport(std::shared_ptr<tdlib::p2p::Endpoint> endpoint,
                            std::shared_ptr<const rendezvous::RendezvousClient> rendezvous,
                            tdlib::async::Executor executor, AcceptedSessionLimits limits = {});
    ~PairingSessionTransport() override;

    boost::asio::awaitable<std::expected<td_core::pairing::SessionId, td_core::pairing::DialByInvitationError>>
    dial_by_invitation(std::string code) override;
    boost::asio::awaitable<std::expected<void, td_core::pairing::PairingSessionError>> send(
        td_core::pairing::SessionId session, td_core::pairing::PairingMessage message) override;
    boost::asio::awaitable<
        std::expected<std::optional<td_core::pairing::PairingMessage>, td_core::pairing::PairingSessionError>>
    recv_next(td_core::pairing::SessionId session) override;
    boost::asio::awaitable<std::expected<void, td_core::pairing::PairingSessionError>> close(
        td_core::pairing::SessionId session, std::string reason) override;
    boost::asio::awaitable<std::optional<td_core::pairing::Bytes>> local_address_blob() override;

    boost::asio::awaitable<
        std::expected<td_core::pairing::PairingEventReceiver, td_core::pairing::PairingSubscribeError>>
    subscribe() override;

    std::optional<std::array<std::uint8_t, 32>> remote_of(const td_core::pairing::SessionId& session) const override;
    std::optional<td_core::pairing::PairingSource> source_of(const td_core::pairing::SessionId& session) const override;
    void mark_proven(const td_core::pairing::SessionId& session) override;
    std::expected<std::array<std::uint8_t, 32>, std::string> endpoint_id_of_address(
        std::span<const std::uint8_t> address_blob) const override;
    std::size_t session_count() const;
    // Accepted connections holding a slot, sessions or not yet.
    std::size_t accepted_count() const;

private:
    friend class PairingProtocolHandler;

    // Stores a new session under the next id. `slot`: the accepted-session slot it holds.
    td_core::pairing::SessionId register_session(tdlib::p2p::Connection conn, tdlib::p2p::SendStream send,
                                                 tdlib::p2p::RecvStream recv, std::unique_ptr<AcceptedSlot> slot);
    td_core::pairing::PairingSource pairing_source(const tdlib::p2p::Connection& conn) const;
    std::shared_ptr<PairingSession> lookup(const td_core::pairing::SessionId& session) const;
    // Removes the session and finishes its sending half unless a send holds it; an accepted
    // session's connection is closed too, so nothing more of it is read.
    bool remove(const td_core::pairing::SessionId& session, std::string_view reason);
    std::optional<tdlib::async::mpsc::Sender<td_core::pairing::PairingEvent>> subscriber() const;
    // Reads one frame under the session's receiving lock; a refused frame length ends the session.
    boost::asio::awaitable<
        std::expected<std::optional<td_core::pairing::PairingMessage>, td_core::pairing::PairingSessionError>>
    read_next(const td_core::pairing::SessionId& id, std::shared_ptr<PairingSession> session);

    std::shared_ptr<tdlib::p2p::Endpoint> endpoint_;
    std::shared_ptr<const rendezvous::RendezvousClient> rendezvous_;
    tdlib::async::Executor executor_;
    std::string id_prefix_;
    std::atomic<std::uint64_t> counter_{0};
    std::shared_ptr<AcceptedSessionCounts> accepted_;

    mutable std::mutex table_mu_;
    std::map<td_core::pairing::SessionId, std::shared_ptr<PairingSession>> table_;
    mutable std::mutex subscriber_mu_;
    std::optional<tdlib::async::mpsc::Sender<td_core::pairing::PairingEvent>> subscriber_;
};

// The sponsor's entry into the pairing protocol: turns each incoming connection into a session
// and its frames into events for the subscriber.
class PairingProtocolHandler final : public tdlib::p2p::ProtocolHandler {
public:
    explicit PairingProtocolHandler(std::shared_ptr<PairingSessionTransport> transport);
    std::string debug_name() const override { return "PairingProtocolHandler"; }
    boost::asio::awaitable<void> accept(tdlib::p2p::Connection conn) override;
    // The protocol runs on one bidirectional stream.
    bool accepts_unidirectional() const override { return false; }

private:
    static boost::asio::awaitable<void> read_session(std::shared_ptr<PairingSessionTransport> transport,
                                                     td_core::pairing::SessionId id,
                                                     std::shared_ptr<PairingSession> session,
                                                     tdlib::async::mpsc::Sender<td_core::pairing::PairingEvent> events);
    std::shared_ptr<PairingSessionTransport> transport_;
};

}  // namespace td_infra::pairing
