#pragma once
// What the endpoint's parts share: its state and the steps each file provides.
//   sockets.cpp        address conversions, socket options, listen addresses
//   handshake.cpp      TLS and the opening exchange; places at the handshake door and their deadlines
//   admission.cpp      the two doors (handshakes, established incoming connections) on the
//                      admission rule of lib/net, the accept queue's cap, the descriptor budget
//   accept_loop.cpp    the listener: a handshake per incoming socket, then admission
//   mux.cpp            the multiplexer: stream and connection windows, the limits on streams
//                      the peer may open and on those no handler has taken yet
//   router.cpp         (public) hands each accepted connection to its ALPN's handler; refuses
//                      unidirectional streams for handlers that read none
//   connection_io.cpp  a connection's reader, writer and timers
//   dial.cpp           outgoing connections, racing direct addresses and relays
//   knock.cpp          a member's knock before its ClientHello, and the listener's check of it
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
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tdlib/async/detail/wait.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/log/burst.hpp"
#include "tdlib/p2p/address_book.hpp"
#include "tdlib/p2p/detail/mux.hpp"
#include "tdlib/p2p/endpoint.hpp"
#include "tdlib/p2p/frame.hpp"
#include "tdlib/net/admission.hpp"
#include "tdlib/net/source_address.hpp"
#include "tdlib/net/source_rates.hpp"
#include "knock.hpp"
#include "sign.hpp"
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
    // Where the dialler came from, as the relay that handed the connection over said (port 0).
    std::optional<SocketAddr> relayed_from;

    ~ConnShared() { core->close(0, {}); }
};

struct LiveConn {
    std::weak_ptr<MuxCore> core;
    EndpointId remote;
    SocketAddr addr;
    bool incoming = false;
};

// One incoming handshake in flight: its place at the handshake door, and the word that the place
// was taken by a newcomer or its time is up.
struct HandshakeEntry {
    net::Place place;
    // The socket while this side holds it open (-1 after): peeked at for a whole ClientHello.
    std::atomic<int> fd{-1};
    // Where it comes from; none when a relay handed it over.
    std::optional<boost::asio::ip::address> from;
    std::atomic<bool> dropped{false};
    std::atomic<bool> timed_out{false};  // dropped at its deadline, not for a newcomer
    std::atomic<bool> turn{false};  // a place waited for over its source's share is now held
    // The member key whose knock got this place: the handshake must prove that key.
    std::optional<EndpointId> knocked;
    async::detail::WaitList dropped_wl;
};

// The key of the knock checks' budget shared by all sources.
inline const net::SourceAddress kAllKnockSources{};

struct EndpointState {
    async::Executor ex;
    EndpointConfig cfg;
    EndpointId id;
    std::unique_ptr<const SigningKey> signing_key;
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
    std::deque<Connection> incoming;
    async::detail::WaitList incoming_wl;
    bool closed = false;
    // The doors strangers come through: TLS handshakes, and established connections without a
    // member key. Members' last addresses are shared by both.
    std::shared_ptr<net::MemberSources> member_sources;
    std::unique_ptr<net::Admission> handshake_door;
    std::unique_ptr<net::Admission> connection_door;
    // Knocks taken at the handshake door (their nonces), and, per peer and address, until when
    // dials there go without a knock (its listener read none).
    std::unique_ptr<KnockCheck> knocks;
    std::map<std::string, Clock::time_point> knock_unread;
    // The budget of knock signature checks, and each source's own allowance within its lower half.
    std::mutex knock_mu;
    net::SourceRates knock_budget;  // one bucket, under kAllKnockSources
    net::SourceRates knock_rates;
    async::AbortHandle accept_task;
    // Per configured relay: whether this endpoint is registered there now.
    std::vector<bool> relay_registered;
    // Per relay URL, whether it takes dials that prove this endpoint's key, as a registration
    // there said; and the relays where no registration said so that closed such a dial unanswered
    // and then answered a plain one (this endpoint dials plainly there from then on).
    std::map<std::string, bool> relay_proven_dials;
    std::set<std::string> relay_plain_only;
    std::vector<async::AbortHandle> relay_tasks;
    // Members' keys to tell relays (under `mu`); notified when they change.
    std::vector<EndpointId> member_keys;
    async::detail::WaitList member_keys_wl;
    async::AbortHandle discovery_task;
    // Remotes turned away at the caps (refused or evicted), warned about once per burst.
    tdlib::log::BurstWarning turned_away;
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
    std::optional<SocketAddr> relayed_from;  // the dialler's address, as the relay said (port 0)
};

struct HandshakeError {
    enum class Kind { Pin, Alpn, TimedOut, Other };
    Kind kind;
    std::string text;
    bool in_tls = false;  // the TLS handshake itself failed (not the checks after it)
};

using HandshakeResult = std::expected<Established, HandshakeError>;

// TLS (pinning `expected` when dialling) and the opening exchange.
boost::asio::awaitable<HandshakeResult> tls_and_hello(std::shared_ptr<EndpointState> st,
                                                      std::shared_ptr<TlsChannel> stream, bool client,
                                                      std::optional<EndpointId> expected, std::string alpn,
                                                      std::shared_ptr<HandshakeEntry> entry = nullptr);
// Whether the configured membership check takes `id` for a member (a failing check: no).
bool remote_is_member(const EndpointState& st, const EndpointId& id);
// Races `op` against `limit`.
boost::asio::awaitable<HandshakeResult> within(boost::asio::awaitable<HandshakeResult> op,
                                               std::chrono::milliseconds limit);

// A place at the handshake door for a socket from `from` (none for links a relay hands over,
// whose dialers the relay shares out): none when refused. The place goes back when the entry goes.
// With `knocked` (a member's key whose knock came whole), the place is a member's: before any
// share, taking a stranger's place if it must.
std::shared_ptr<HandshakeEntry> take_handshake_slot(const std::shared_ptr<EndpointState>& st,
                                                   std::optional<boost::asio::ip::address> from, int fd = -1,
                                                   std::optional<EndpointId> knocked = std::nullopt);
// Reads a knock that came whole on `sock` before its ClientHello (peeked at first: nothing else is
// read). Without a knock, nothing is read. Its signature is not checked here.
std::optional<KnockBytes> read_knock(EndpointState& st, boost::asio::ip::tcp::socket& sock);
// Whether `knock`, from `from`, is worth its signature check: all else about it holds and `from`'s
// source had the rate for one check, now taken. Quick: no signature is checked. Nothing is
// charged to the key the knock names.
bool charge_knock(EndpointState& st, const KnockBytes& knock, const boost::asio::ip::address& from);
// After charge_knock: the member's key when `knock`'s signature stands (the charge goes back to
// `from`'s source); otherwise the charge stays spent.
std::optional<EndpointId> check_knock(EndpointState& st, const KnockBytes& knock, const boost::asio::ip::address& from);

// Whether a whole ClientHello waits on socket `fd` (a peek; -1: no).
bool whole_client_hello_waiting(int fd);

// The incoming side's handshake on `stream`: TLS and the opening exchange, dropped at the place's
// deadline (whatever bytes came) or when a newcomer takes its place.
boost::asio::awaitable<HandshakeResult> accept_handshake(std::shared_ptr<EndpointState> st,
                                                         std::shared_ptr<TlsChannel> stream,
                                                         std::shared_ptr<HandshakeEntry> entry);
// For a place waited for over its source's share: true once it holds it, false when the peer
// hung up, the endpoint closed or the whole step's time went by first. Arms the place's deadline.
boost::asio::awaitable<bool> turn_came(std::shared_ptr<EndpointState> st, boost::asio::ip::tcp::socket& sock,
                                       std::shared_ptr<HandshakeEntry> entry);
// Waits for the first byte of an incoming handshake: false when none came by the place's deadline
// or a newcomer took the place meanwhile. No TLS state is kept for a silent connection.
boost::asio::awaitable<bool> handshake_started(boost::asio::ip::tcp::socket& sock, std::shared_ptr<HandshakeEntry> entry);

// ---- admission.cpp ----
// Shrinks the caps on connections and handshakes to what the process's descriptor limit leaves
// after `reserved`.
void fit_to_descriptors(TransportConfig& t, std::size_t reserved);

// Builds the two doors from the transport's caps.
void open_doors(EndpointState& st);
// A member proved its key on a direct connection from `from`: its next newcomers there are known
// at the doors, and the configured listener is told.
void member_came_from(EndpointState& st, const EndpointId& id, const boost::asio::ip::address& from);
// Counts a new incoming connection at the connection door and enters it among the live
// connections, in one step: its place (a member's is proven), or the reason it is refused.
std::expected<net::Place, std::string> admit_connection(const std::shared_ptr<EndpointState>& st,
                                                       const std::shared_ptr<MuxCore>& core, const Established& e,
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
// `place` (incoming only) is held until the connection ends.
Connection start_connection(const std::shared_ptr<EndpointState>& st, Established e, bool dialer,
                            std::shared_ptr<MuxCore> core, net::Place place = {});

// ---- accept_loop.cpp ----
boost::asio::awaitable<void> accept_loop(std::shared_ptr<EndpointState> st);
// One incoming socket (or a link a relay handed over, with where the relay said its dialler came
// from) from its handshake to the accept queue; true when it was a member's, proven and queued.
boost::asio::awaitable<bool> accept_one(std::shared_ptr<EndpointState> st, boost::asio::ip::tcp::socket sock,
                                        bool relayed, std::optional<SocketAddr> relayed_from,
                                        std::shared_ptr<HandshakeEntry> slot);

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
