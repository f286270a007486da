#pragma once
// What the endpoint's parts share: its state and the steps each file provides.
//   sockets.cpp        address conversions, socket options, listen addresses
//   handshake.cpp      TLS and the opening exchange, handshake slots and their deadlines
//   admission.cpp      the caps on established incoming connections, the descriptor budget
//   accept_loop.cpp    the listener: a handshake per incoming socket, then admission
//   connection_io.cpp  a connection's reader, writer and timers
//   dial.cpp           outgoing connections, racing direct addresses and relays
//   relay_client.cpp   registration with relays and answering dials they announce
//   streams.cpp        the Connection and stream handles
//   endpoint.cpp       the Endpoint itself

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tdlib/async/detail/wait.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/p2p/address_book.hpp"
#include "tdlib/p2p/detail/mux.hpp"
#include "tdlib/p2p/endpoint.hpp"
#include "tdlib/p2p/frame.hpp"
#include "tdlib/net/source_address.hpp"
#include "tls.hpp"
#include "tls_channel.hpp"

namespace tdlib::p2p::detail {

inline constexpr auto await_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// One per connection, shared by the user's handles and streams; the last one closes it.
struct ConnShared {
    std::shared_ptr<MuxCore> core;
    EndpointId remote;
    std::string alpn;
    SocketAddr remote_addr;
    bool relayed = false;  // remote_addr is the relay's

    ~ConnShared() { core->close(0, {}); }
};

// Where an incoming connection comes from, for the caps per source.
using SourceKey = tdlib::net::SourceAddress;

struct LiveConn {
    std::weak_ptr<MuxCore> core;
    EndpointId remote;
    SocketAddr addr;
    bool incoming = false;
    // Incoming only: the source it counts against (none for links a relay handed over), whether
    // the remote was a member when it came, and its place in the order of admission.
    std::optional<SourceKey> source;
    bool member = false;
    std::uint64_t admitted = 0;
};

// One incoming handshake in flight. A newcomer at a cap may drop it (see take_handshake_slot).
struct HandshakeEntry {
    std::optional<SourceKey> source;
    // When its last bytes came (steady clock ticks); when its socket was taken before any came.
    std::shared_ptr<std::atomic<std::int64_t>> last_progress = std::make_shared<std::atomic<std::int64_t>>(0);
    // Set under the endpoint's mutex once its slot is given back or taken by a newcomer.
    std::atomic<bool> dropped{false};
    async::detail::WaitList dropped_wl;
};

// One warning for a run of like events: the first, then at most one per interval, carrying how
// many there were since the last warning.
class BurstWarning {
public:
    // The number of events to report when this one is to be warned about.
    std::optional<std::uint64_t> admit(Clock::time_point now, std::chrono::milliseconds interval);

private:
    std::mutex mu_;
    std::optional<Clock::time_point> warned_;
    std::uint64_t passed_over_ = 0;
};

struct EndpointState {
    async::Executor ex;
    EndpointConfig cfg;
    EndpointId id;
    AlpnSelector selector;
    std::unique_ptr<boost::asio::ssl::context> tls;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    BoundPort bound;
    bool bound_unspecified = false;
    bool bound_v6 = false;
    SocketAddr bound_addr;
    AddressBook book;

    mutable std::mutex mu;
    std::vector<std::string> alpns;
    std::vector<LiveConn> live;
    std::uint64_t admissions = 0;
    std::deque<Connection> incoming;
    async::detail::WaitList incoming_wl;
    bool closed = false;
    std::vector<std::shared_ptr<HandshakeEntry>> handshakes;
    std::map<SourceKey, std::size_t> handshakes_by_source;
    async::AbortHandle accept_task;
    // Per configured relay: whether this endpoint is registered there now.
    std::vector<bool> relay_registered;
    std::vector<async::AbortHandle> relay_tasks;
    async::AbortHandle discovery_task;
    // Remotes turned away at the caps (refused or evicted), warned about once per burst.
    BurstWarning turned_away;
};

// ---- sockets.cpp ----
SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& ep);
boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddr& s);
void tune_socket(boost::asio::ip::tcp::socket& sock);
std::vector<SocketAddr> listen_addrs(const EndpointState& st);

// ---- handshake.cpp ----
struct Established {
    std::shared_ptr<TlsChannel> stream;
    EndpointId remote;
    std::string alpn;
    SocketAddr remote_addr;
    frame::Hello hello;
    bool relayed = false;  // remote_addr is the relay's
};

struct HandshakeError {
    enum class Kind { Pin, Alpn, TimedOut, Other };
    Kind kind;
    std::string text;
};

using HandshakeResult = std::expected<Established, HandshakeError>;

// TLS (pinning `expected` when dialling) and the opening exchange.
boost::asio::awaitable<HandshakeResult> tls_and_hello(std::shared_ptr<EndpointState> st,
                                                      std::shared_ptr<TlsChannel> stream, bool client,
                                                      std::optional<EndpointId> expected, std::string alpn);
// Races `op` against `limit`.
boost::asio::awaitable<HandshakeResult> within(boost::asio::awaitable<HandshakeResult> op,
                                               std::chrono::milliseconds limit);

// A handshake slot, counted in all and per source (none for links a relay hands over); it is
// given back when the slot is destroyed, unless a newcomer took it first.
class HandshakeSlot {
public:
    HandshakeSlot(std::shared_ptr<EndpointState> st, std::shared_ptr<HandshakeEntry> entry);
    HandshakeSlot(const HandshakeSlot&) = delete;
    HandshakeSlot& operator=(const HandshakeSlot&) = delete;
    ~HandshakeSlot();
    const std::shared_ptr<HandshakeEntry>& entry() const noexcept { return entry_; }

private:
    std::shared_ptr<EndpointState> st_;
    std::shared_ptr<HandshakeEntry> entry_;
};

// Takes a handshake slot under both caps. At a full cap the newcomer takes the slot of the
// handshake in that cap's scope that has waited longest for bytes, once it has waited
// `handshake_stalled_after`; nothing when none has.
std::unique_ptr<HandshakeSlot> take_handshake_slot(const std::shared_ptr<EndpointState>& st,
                                                   std::optional<SourceKey> source);

// The incoming side's handshake on `stream`: TLS and the opening exchange within the handshake
// time, dropped as soon as its bytes stop coming for the stall timeout, or when a newcomer takes
// its slot.
boost::asio::awaitable<HandshakeResult> accept_handshake(std::shared_ptr<EndpointState> st,
                                                         std::shared_ptr<TlsChannel> stream,
                                                         std::shared_ptr<HandshakeEntry> entry, bool watch_progress);
// Waits for the first byte of an incoming handshake: false when none came within the limit or a
// newcomer took the slot meanwhile. No TLS state is kept for a silent connection.
boost::asio::awaitable<bool> handshake_started(boost::asio::ip::tcp::socket& sock, std::chrono::milliseconds limit,
                                               std::shared_ptr<HandshakeEntry> entry);

// ---- admission.cpp ----
// Shrinks the caps on connections and handshakes to what the process's descriptor limit leaves
// after `reserved`.
void fit_to_descriptors(TransportConfig& t, std::size_t reserved);

struct Admitted {
    // Connections closed to make room, to be closed once the endpoint's lock is released.
    std::vector<std::shared_ptr<MuxCore>> evicted;
};
// Counts a new incoming connection against its caps and enters it among the live connections, in
// one step: the reason when it is refused.
std::expected<Admitted, std::string> admit_locked(EndpointState& st, const std::shared_ptr<MuxCore>& core,
                                                  const Established& e, std::optional<SourceKey> source,
                                                  bool member);
// Forgets live connections whose multiplexer is gone.
void prune_live_locked(EndpointState& st);
// Notes a remote turned away at a cap: a warning for the first of a burst, with the count.
void note_turned_away(EndpointState& st, std::string_view reason);

// ---- connection_io.cpp ----
// A multiplexer for an established connection.
std::shared_ptr<MuxCore> make_core(const EndpointState& st, const Established& e, bool dialer);
// Starts the connection's I/O, remembers where the peer can be dialled, and makes its handle.
// Outgoing connections are entered among the live ones here; incoming ones were at admission.
Connection start_connection(const std::shared_ptr<EndpointState>& st, Established e, bool dialer,
                            std::shared_ptr<MuxCore> core);

// ---- accept_loop.cpp ----
boost::asio::awaitable<void> accept_loop(std::shared_ptr<EndpointState> st);
// One incoming socket (or a link a relay handed over) from its handshake to the accept queue.
boost::asio::awaitable<void> accept_one(std::shared_ptr<EndpointState> st, boost::asio::ip::tcp::socket sock,
                                        bool relayed, std::unique_ptr<HandshakeSlot> slot);

// ---- relay_client.cpp ----
// A TCP link to the relay at `url`, trying each address its host resolves to.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> relay_link(
    const async::Executor& ex, const std::string& url);
// Registers with the relay at `cfg.relay_urls[index]` and keeps the registration up.
boost::asio::awaitable<void> relay_home(std::shared_ptr<EndpointState> st, std::size_t index);
// Dials `id` through the relay at `url`; the handshake pins the id end to end.
boost::asio::awaitable<HandshakeResult> dial_relay(std::shared_ptr<EndpointState> st, std::string url, EndpointId id,
                                                   std::string alpn);

}  // namespace tdlib::p2p::detail
