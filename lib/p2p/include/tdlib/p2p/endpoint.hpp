#pragma once
// The peer-to-peer endpoint: TLS 1.3 over TCP, mutually authenticated by self-signed Ed25519
// certificates (the remote id is the key the handshake proved), ALPN per connection, and a stream
// multiplexer with per-stream flow control. The interface follows QUIC's shape (connections with
// bidirectional and unidirectional streams, close codes, idle timeout) so that a QUIC transport
// can take its place.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/task.hpp"
#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p {

namespace detail {
class MuxCore;
struct StreamState;
struct ConnShared;
struct EndpointState;
}  // namespace detail

class SendStream;
class RecvStream;
class AddressBook;

// A shared handle to one connection. The connection stays open while any handle, or any stream
// taken from it, is held; dropping the last closes it with code 0.
class Connection {
public:
    Connection() = default;

    EndpointId remote_id() const;
    const std::string& alpn() const;
    SocketAddr remote_address() const;
    // Whether a relay handed this connection over: remote_address() is then the relay's, shared
    // by everyone who dials through it.
    bool relayed() const;
    // Where the dialler of a relayed connection came from, as the relay said (port 0); none when
    // the relay did not say, or for a direct connection. Only the relay vouches for it: it is fit
    // to count what the dialler does by, not to let it in or to trust it.
    std::optional<SocketAddr> relayed_from() const;
    bool valid() const noexcept { return s_ != nullptr; }

    boost::asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> open_bi() const;
    boost::asio::awaitable<std::expected<SendStream, ConnectionError>> open_uni() const;
    boost::asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> accept_bi() const;
    boost::asio::awaitable<std::expected<RecvStream, ConnectionError>> accept_uni() const;

    // Nothing reads unidirectional streams on this connection: those the peer opened and has
    // not had taken, and those it opens from now on, are stopped at once and hold nothing.
    void refuse_unidirectional() const;
    // Closes at once with an application code and reason; open streams fail with the close.
    void close(std::uint64_t code, std::string_view reason) const;
    // Waits until the connection has ended.
    boost::asio::awaitable<CloseReason> closed() const;
    // Why it ended, or nothing while it is open.
    std::optional<CloseReason> close_reason() const;

    friend bool operator==(const Connection& a, const Connection& b) noexcept { return a.s_ == b.s_; }

    explicit Connection(std::shared_ptr<detail::ConnShared> s) : s_(std::move(s)) {}
    const std::shared_ptr<detail::ConnShared>& shared() const noexcept { return s_; }

private:
    std::shared_ptr<detail::ConnShared> s_;
};

// The sending half of a stream. Dropping it finishes the stream.
class SendStream {
public:
    SendStream() = default;
    SendStream(std::shared_ptr<detail::ConnShared> c, std::shared_ptr<detail::StreamState> s);
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&& o) noexcept;
    ~SendStream();

    std::uint32_t id() const;
    // Returns once every byte is queued; waits while the peer's reader holds back credit.
    boost::asio::awaitable<std::expected<void, WriteError>> write_all(std::span<const std::uint8_t> data);
    // The peer reads the end of the stream after the bytes written before.
    std::expected<void, WriteError> finish();
    // Abandons the stream; the peer's reads fail with `code`.
    void reset(std::uint64_t code);
    // The code the peer stopped the stream with, or nothing once the stream ended otherwise.
    boost::asio::awaitable<std::optional<std::uint64_t>> stopped();

private:
    void release() noexcept;
    std::shared_ptr<detail::ConnShared> c_;
    std::shared_ptr<detail::StreamState> s_;
};

// The receiving half of a stream. Dropping it stops the stream with code 0.
class RecvStream {
public:
    RecvStream() = default;
    RecvStream(std::shared_ptr<detail::ConnShared> c, std::shared_ptr<detail::StreamState> s);
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&& o) noexcept;
    ~RecvStream();

    std::uint32_t id() const;
    // Some bytes (at most `into.size()`), or nothing at the end of the stream.
    boost::asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read(std::span<std::uint8_t> into);
    // Fills `into` completely; an end before that reports how many bytes came (0 included).
    boost::asio::awaitable<std::expected<void, ReadExactError>> read_exact(std::span<std::uint8_t> into);
    // Everything up to the end, failing when the stream holds more than `limit` bytes.
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, ReadToEndError>> read_to_end(std::size_t limit);
    // Tells the peer to stop sending; what arrives afterwards is dropped.
    void stop(std::uint64_t code);

private:
    void release() noexcept;
    std::shared_ptr<detail::ConnShared> c_;
    std::shared_ptr<detail::StreamState> s_;
};

// Where the endpoint listens.
struct BoundPort {
    std::uint16_t port = 0;
    // A preferred port was asked for and could not be had.
    bool preferred_unavailable = false;
};

// What an endpoint holds now, over its open connections.
struct EndpointStats {
    std::size_t incoming_connections = 0;
    std::size_t outgoing_connections = 0;
    std::size_t handshakes = 0;          // incoming, in flight
    std::uint64_t unread_bytes = 0;      // received on streams, not yet taken by their readers
    std::uint64_t queued_output_bytes = 0;  // waiting for the sockets
    std::uint64_t knocks_checked = 0;    // knock signatures checked since the endpoint was bound
};

class Endpoint {
public:
    // Binds the listening socket and starts accepting. The executor runs the endpoint's tasks.
    static std::expected<std::shared_ptr<Endpoint>, BindError> bind(async::Executor ex, EndpointConfig config);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    EndpointId id() const;
    BoundPort bound_port() const;
    // The id and the addresses this endpoint listens on.
    DialAddress dial_address() const;
    // Paths known for a peer: live connections (active) and remembered addresses (inactive);
    // nothing when the endpoint knows nothing of it.
    std::optional<std::vector<PathInfo>> paths(const EndpointId& peer) const;
    // The protocols incoming connections may negotiate.
    void set_alpns(std::vector<std::string> alpns);
    std::vector<std::string> alpns() const;
    // Members' keys from now on (EndpointConfig::member_keys): told at once to the relays where
    // this endpoint is registered, and to each where it registers again.
    void set_member_keys(std::vector<EndpointId> keys);
    const TransportConfig& transport() const;
    AddressBook& address_book() const;

    // Dials the peer on its direct addresses and those the address book knows, racing them.
    // Cancelling the caller abandons every attempt and closes their sockets.
    boost::asio::awaitable<std::expected<Connection, ConnectError>> connect(DialAddress addr, std::string alpn);
    // The next established incoming connection; nothing once the endpoint is closed.
    boost::asio::awaitable<std::optional<Connection>> accept();

    // Stops accepting and closes every connection with `code` and `reason`.
    void close(std::uint64_t code = 0, std::string_view reason = {});
    bool is_closed() const;
    EndpointStats stats() const;

    explicit Endpoint(std::shared_ptr<detail::EndpointState> s);

private:
    std::shared_ptr<detail::EndpointState> s_;
};

}  // namespace tdlib::p2p
