#pragma once
// Plain values of the peer-to-peer endpoint: ids, addresses, settings and errors. No Asio or
// OpenSSL here.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tdlib/net/source_address.hpp"

namespace tdlib::p2p {

// An endpoint's Ed25519 public key.
struct EndpointId {
    std::array<std::uint8_t, 32> bytes{};

    // 64 lowercase hexadecimal digits.
    std::string to_hex() const;
    // The first 5 bytes as 10 lowercase hexadecimal digits.
    std::string short_hex() const;
    static std::optional<EndpointId> from_hex(std::string_view hex);

    friend auto operator<=>(const EndpointId&, const EndpointId&) = default;
};

struct EndpointIdHash {
    std::size_t operator()(const EndpointId& id) const noexcept;
};

// The public key of a 32-byte Ed25519 secret seed.
EndpointId public_key_of(const std::array<std::uint8_t, 32>& secret_seed);

// An IP socket address.
struct SocketAddr {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> ip{};  // V4 uses the first 4 bytes
    std::uint16_t port = 0;

    static SocketAddr v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
    static SocketAddr v6(std::array<std::uint8_t, 16> a, std::uint16_t port);
    // "1.2.3.4:5" or "[::1]:5".
    static std::optional<SocketAddr> parse(std::string_view text);
    std::string to_string() const;
    bool is_loopback() const noexcept;
    bool is_unspecified() const noexcept;
    // Where a connection from this address counts for limits per source (the port does not).
    net::SourceAddress source() const { return net::source_address(std::span(ip).first(family == Family::V6 ? 16 : 4)); }

    friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

// What a peer is dialled by: its id and where it may be reached.
struct DialAddress {
    EndpointId id;
    std::vector<std::string> relay_urls;
    std::vector<SocketAddr> direct;

    friend bool operator==(const DialAddress&, const DialAddress&) = default;
};

// Limits and timers of every connection.
struct TransportConfig {
    // A connection that receives nothing for this long is closed (the smaller of both sides' values).
    std::chrono::milliseconds idle_timeout{60'000};
    // A connection with no traffic for this long sends a ping; zero: never.
    std::chrono::milliseconds keep_alive_interval{15'000};
    // Bytes a peer may send on one stream ahead of what the reader has taken.
    std::uint64_t stream_receive_window = 32ull << 20;
    // Bytes a peer may send on the connection, all streams together, ahead of what readers took.
    std::uint64_t receive_window = 64ull << 20;
    // Bytes this side keeps unacknowledged by the peer's readers on one connection.
    std::uint64_t send_window = 64ull << 20;
    // Bytes queued for the socket per connection before writers wait.
    std::size_t send_buffer = 1 << 20;
    // Streams the peer may have open at once on one connection, per direction kind.
    std::uint32_t max_concurrent_bi_streams = 100;
    std::uint32_t max_concurrent_uni_streams = 100;
    // Until a handler takes a stream the peer opened, the peer may send this much on it, and may
    // hold this many such streams of each kind: what a connection whose streams nobody reads
    // holds is at most twice their product. A stream taken gets the whole stream window.
    std::uint64_t unclaimed_stream_window = 32 * 1024;
    std::uint32_t max_unclaimed_streams = 4;
    // Incoming connections in TLS handshake at once, in all and from one source (an on-link
    // address whole, an off-link IPv6 address by its /64, whose /56 and /48 hold at most twice and
    // four times as many), and the new handshakes a source may start: `handshake_rate_per_source`
    // a second, `handshake_burst_per_source` at once. `handshake_reserve` of the places are kept
    // for newcomers from addresses members last used. At the cap a newcomer takes the place of the
    // handshake that has held one longest, whatever it has sent; members' never go to strangers.
    // Once an eighth of the places open to strangers are held, every handshake a stranger starts
    // is charged at its source's rate, not only one that takes another's place: strangers that
    // finish theirs at once and dial again turn the places over no faster than eviction would.
    // A handshake (TLS and the opening exchange) not done within `incoming_handshake_deadline` of
    // its connection is dropped: bytes that trickle in never extend it. A stranger whose TLS has
    // not ended within `handshake_time_to_name` of its connection (one round trip does it) has
    // stalled: a newcomer from its address or network at its share may take its place. A newcomer
    // that finds its share full and nothing there to take, but has sent its whole ClientHello, runs
    // its handshake over the share in one of `handshake_extra_per_source` places per source
    // (`handshake_extra_in_all` in all) until its key is named: a member's is proven there, any
    // other key or no key within `handshake_time_to_name` closes it. At either bound it waits its
    // turn, unread, behind those that came before it (`handshake_waiting_per_source` per source,
    // `handshake_waiting_in_all` in all, for the whole handshake's time at most): no one takes
    // another's place there, so strangers dialling again and again at a member's address neither
    // push it out nor come before it.
    std::size_t max_handshakes_in_flight = 64;
    std::size_t max_handshakes_per_source = 4;
    std::size_t handshake_reserve = 8;
    double handshake_rate_per_source = 2.0;
    double handshake_burst_per_source = 8.0;
    std::chrono::milliseconds incoming_handshake_deadline{5'000};
    std::chrono::milliseconds handshake_time_to_name{500};
    std::size_t handshake_extra_per_source = 4;
    std::size_t handshake_extra_in_all = 16;
    std::size_t handshake_waiting_per_source = 16;
    std::size_t handshake_waiting_in_all = 64;
    // A dial to a member (as `is_member` says) first knocks: one short frame signed with this
    // endpoint's key, before its ClientHello, that gets it a member's place at the other side's
    // handshake door before its handshake proves the key; strangers at its address then cannot
    // refuse it. A listener takes knocks (signed for it by a member, fresh within
    // `knock_window` of its clock, never seen before) only with this set. Only the signature
    // tells a member from a forger at its own address, so every knock is checked while the
    // checks' budget lasts: `knock_checks_per_second`, `knock_checks_at_once` at most. Any
    // source may use its upper half; its lower half is kept for sources within their own
    // allowance, `knock_checks_per_source` a second (as many at once; an off-link IPv6 source by
    // its /64, /56 and /48), so forgers elsewhere never leave a source without checks. A check
    // that fails spends its share, one that stands gives it back; a knock past them is dropped
    // unchecked. A dial whose knock the listener did not read is made again without one (an
    // older listener).
    bool member_knocks = true;
    std::chrono::milliseconds knock_window{120'000};
    double knock_checks_per_second = 4096.0;
    double knock_checks_at_once = 4096.0;
    double knock_checks_per_source = 64.0;
    // Established incoming connections that wait for Endpoint::accept.
    std::size_t max_accept_queue = 64;
    // Established incoming connections held at once from one remote id, from one source (counted
    // as handshakes are; members neither count nor are held there), and in all. A stranger's
    // connection (no member key) holds its place for `stranger_connection_deadline` at most; at
    // the cap in all a newcomer takes the place of the stranger's connection held longest;
    // members' connections are never turned out. A newcomer over a cap is closed as soon as the
    // handshake names it.
    std::size_t max_connections_per_remote = 16;
    std::size_t max_connections_per_source = 32;
    std::size_t max_connections = 512;
    std::chrono::milliseconds stranger_connection_deadline{90'000};
    // Remotes turned away at these caps are warned about once per interval, with their count.
    std::chrono::milliseconds cap_warning_interval{60'000};
    // Control frames (answers, credit, stream limits) queued beyond the send buffer before the
    // connection stops reading the peer's frames.
    std::size_t control_backlog = 64 * 1024;
    // A connection whose sent bytes the peer leaves unacknowledged this long (it is not reading,
    // or it is gone) is closed.
    std::chrono::milliseconds drain_timeout{30'000};
    // Time for TCP connect, TLS handshake and the opening exchange of one attempt.
    std::chrono::milliseconds handshake_timeout{10'000};
    // Happy-eyeballs delay between starting attempts to the next direct address.
    std::chrono::milliseconds attempt_delay{250};
    // Time a closing connection gets to flush its close frame.
    std::chrono::milliseconds close_linger{1'000};
};

// Timers of the links to relays.
struct RelayClientConfig {
    // A registered link pings this often; the relay drops registrations silent for 90 s.
    std::chrono::milliseconds keep_alive{30'000};
    // Waits between attempts to (re)register, doubling from the first to the last.
    std::chrono::milliseconds retry_min{1'000};
    std::chrono::milliseconds retry_max{30'000};
};

// Local-network discovery: signed announcements of the endpoint's addresses on an IPv4
// multicast group, sent on every multicast-capable interface (never beyond the link).
struct DiscoveryConfig {
    std::string group = "239.255.77.43";
    std::uint16_t port = 7844;
    // How often the endpoint announces itself (and looks for newly joined networks).
    std::chrono::milliseconds interval{10'000};
    // Announcements stamped further than this from the local clock are dropped.
    std::chrono::milliseconds replay_window{60'000};
    // Wall clock in milliseconds since the epoch; empty: the system clock.
    std::function<std::uint64_t()> wall_clock_ms;
};

// Members' keys an endpoint tells a relay, at most.
inline constexpr std::size_t kMostMemberKeysTold = 64;

struct EndpointConfig {
    std::array<std::uint8_t, 32> secret_seed{};
    // Address to listen on; unspecified: every interface (IPv6 dual-stack, else IPv4).
    std::string bind_ip = "::";
    // Tried first; 0 or taken: any free port.
    std::uint16_t preferred_port = 0;
    // Local address direct dials of its family leave from; empty: the system's choice.
    std::string dial_from;
    TransportConfig transport{};
    std::vector<std::string> alpns;
    // "relay://host[:port]" servers to register with and to dial through (see relay.hpp).
    std::vector<std::string> relay_urls;
    // True: no relay is used, whatever `relay_urls` and dialled addresses hold.
    bool disable_relays = false;
    RelayClientConfig relay{};
    // Applied to the direct addresses that discovery publishes (not to dial addresses handed out).
    // Empty: `filter_published_addrs`.
    std::function<std::vector<SocketAddr>(std::vector<SocketAddr>)> publish_filter;
    // Announce this endpoint on the local network and learn peers' addresses from theirs.
    bool discovery = false;
    DiscoveryConfig discovery_settings{};
    // Whether the proven id of an incoming connection belongs to a member: a member is never
    // turned out for strangers, and may take a stranger's place at the caps. Called on an I/O
    // thread once per established incoming connection; it must not block. Empty: nobody is.
    std::function<bool(const EndpointId&)> is_member;
    // Addresses members' connections last came from (the caller keeps them across starts), the
    // least recently seen first: newcomers from them are let in before strangers from the first
    // connection on, as from an address a member proved its key at since.
    std::vector<boost::asio::ip::address> member_addresses;
    // Told, on an I/O thread, each time a member proves its key on a direct incoming connection,
    // with the address it came from; it must not block. Empty: nobody is told.
    std::function<void(const EndpointId&, const boost::asio::ip::address&)> on_member_address;
    // Members' keys, told ahead to the relays this endpoint registers with (those that take them),
    // so that a member's first dial through a relay is known there as a member's (see relay.hpp);
    // Endpoint::set_member_keys changes them. At most kMostMemberKeysTold are told, the first ones.
    std::vector<EndpointId> member_keys;
    // Descriptors the rest of the process needs (its other servers, its database and files): the
    // caps on connections and handshakes shrink at bind to what the descriptor limit leaves.
    std::size_t reserved_descriptors = 640;
};

// Why a connection ended.
struct CloseReason {
    enum class Kind : std::uint8_t {
        ApplicationClosed,  // the peer closed it with `code` and `reason`
        LocallyClosed,      // this side closed it (`code`, `reason` as given)
        TimedOut,           // idle timeout
        ConnectionLost,     // transport failure, `reason` says what
    };
    Kind kind = Kind::LocallyClosed;
    std::uint64_t code = 0;
    std::string reason;

    std::string to_string() const;
    friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

struct BindError {
    std::string message;
    std::string to_string() const { return "binding the endpoint failed: " + message; }
};

struct ConnectError {
    enum class Kind : std::uint8_t {
        NoAddress,      // nothing to dial
        PinMismatch,    // the peer proved a different key than the one dialled
        AlpnRejected,   // the peer does not serve the protocol
        TimedOut,       // no attempt completed within the handshake limit
        Unreachable,    // every attempt failed; `detail` lists them
        EndpointClosed,
    };
    Kind kind;
    std::string detail;
    std::string to_string() const;
};

// A failed open or accept of a stream: the connection has ended.
struct ConnectionError {
    CloseReason reason;
    std::string to_string() const { return reason.to_string(); }
};

struct WriteError {
    enum class Kind : std::uint8_t { Stopped, ClosedStream, ConnectionLost };
    Kind kind;
    std::uint64_t code = 0;  // Stopped
    CloseReason reason;      // ConnectionLost
    std::string to_string() const;
};

struct ReadError {
    enum class Kind : std::uint8_t { Reset, ClosedStream, ConnectionLost };
    Kind kind;
    std::uint64_t code = 0;  // Reset
    CloseReason reason;      // ConnectionLost
    std::string to_string() const;
};

struct ReadExactError {
    enum class Kind : std::uint8_t { FinishedEarly, Reset, ClosedStream, ConnectionLost };
    Kind kind;
    std::size_t bytes_read = 0;  // FinishedEarly
    std::uint64_t code = 0;      // Reset
    CloseReason reason;          // ConnectionLost
    std::string to_string() const;
};

struct ReadToEndError {
    enum class Kind : std::uint8_t { TooLong, Reset, ClosedStream, ConnectionLost };
    Kind kind;
    std::uint64_t code = 0;
    CloseReason reason;
    std::string to_string() const;
};

// One network path to a peer.
struct PathInfo {
    SocketAddr remote;
    bool active = false;
};

}  // namespace tdlib::p2p
