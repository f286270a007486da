#pragma once
// A small HTTP/1.1 server library: requests and answers, a router with path parameters and
// per-router middlewares, and a server over Beast (included only in the sources).
//
//   tdlib::http::Router api;
//   api.route("GET", "/items/:id", get_item).layer(auth);
//   tdlib::http::Router outer;
//   outer.route("GET", "/health", health).merge(std::move(api));
//   auto handler = tdlib::http::wrap(cors, outer.into_handler());
//   co_await tdlib::http::serve(std::move(listener), handler, token);

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/cancel.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tdlib::net {
class OnLinkTable;
}  // namespace tdlib::net

namespace tdlib::http {

// Request bodies larger than this are refused unless a route sets its own cap.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// Header fields in the order received or set; names compare without regard to ASCII case.
class Headers {
public:
    // The first value of `name`, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name with one.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    void remove(std::string_view name);

    const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct SocketAddress {
    std::string ip;  // text form, without brackets
    std::uint16_t port = 0;
};

struct BodyError {
    enum class Kind { TooLarge, Unreadable };
    Kind kind;
    std::string cause;

    std::string to_string() const { return "Failed to buffer the request body: " + cause; }
};

// Where a request's body comes from; the server supplies it.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads the whole body, refusing one larger than `limit` before it is read.
    virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) = 0;
};

// Values kept for the life of one connection (used by the requests of that connection only, one
// at a time).
class ConnectionValues {
public:
    template <class T>
    void set(T value) {
        values_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    const T* get() const {
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

private:
    std::map<std::type_index, std::any> values_;
};

// A connection handed over after a 101 answer: the socket and whatever bytes were already read
// past the request. Opened by a protocol layer (see websocket.hpp).
struct Upgraded {
    struct Impl;
    std::shared_ptr<Impl> impl;
};

// Runs on a task of its own once the 101 answer is written; not started when writing it fails.
using UpgradeAction = std::function<boost::asio::awaitable<void>(Upgraded)>;

class Request {
public:
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the request target: path and query, as sent
    Headers headers;
    std::optional<SocketAddress> peer;
    std::optional<SocketAddress> local;  // this end of the connection
    std::shared_ptr<ConnectionValues> connection = std::make_shared<ConnectionValues>();
    // Path parameters of the matched route, percent-decoded.
    std::map<std::string, std::string, std::less<>> params;
    // The body cap of the matched route.
    std::size_t body_limit = kDefaultBodyLimit;
    std::shared_ptr<BodySource> body_source;
    // An HTTP/1.1 request with nothing left to read, whose connection can switch protocols.
    bool can_upgrade = false;

    std::string_view path() const;
    // The text after "?", if there is a "?".
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> param(std::string_view name) const;

    // Reads the body under the route's cap (an empty body when there is no source). A body
    // that no handler read closes the connection after the answer.
    boost::asio::awaitable<std::expected<std::string, BodyError>> read_body();

    // Typed values that outer layers attach for inner ones.
    template <class T>
    void set_extension(T value) {
        extensions_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    const T* extension() const {
        auto it = extensions_.find(std::type_index(typeid(T)));
        return it == extensions_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

private:
    std::map<std::type_index, std::any> extensions_;
};

// An answer body that lies in memory held elsewhere (a large blob read whole, or bytes built into
// the program): written from where it lies, never copied. `owner` keeps `bytes` alive until the
// answer is written; none for static bytes.
struct HeldBody {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // Sent instead of `body` when set.
    std::optional<HeldBody> held_body;
    // With status 101 on a request that can upgrade: the connection leaves the server (whose
    // graceful stop no longer waits for it) and this runs with it.
    UpgradeAction on_upgrade;
};

// Answer helpers.
Response empty_response(unsigned status);
Response text_response(unsigned status, std::string body);
Response json_body_response(unsigned status, std::string json_text);
// 413 for a body over the cap, else 400, with the error's text.
Response body_error_response(const BodyError& e);

// Whether `value` may be sent as a header field's value: visible ASCII, blanks and tabs only (no
// CR, LF, NUL or other control, nothing above 0x7E); the rule of tdlib/text/http_field.hpp, which
// the program's clients follow too.
bool is_valid_header_value(std::string_view value) noexcept;
// An answer whose header `name` would have carried a value that may not be sent: 500, plain text.
Response invalid_header_response(std::string_view name);
// `bytes` as they are with the given Content-Type, or invalid_header_response when the type may
// not be sent.
Response bytes_response(unsigned status, std::string content_type, std::string bytes);
Response bytes_response(unsigned status, std::string content_type, HeldBody bytes);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A layer: gets the request and the rest of the chain, which it may call or not.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// `outer` around `inner`.
Handler wrap(Middleware outer, Handler inner);

// Routes of (method, pattern). Patterns are "/"-separated; a segment ":name" matches any one
// non-empty segment and binds it; a last segment "*name" binds the rest of the path (possibly
// empty, slashes included). A static segment beats a parameter, which beats a rest segment. Layers apply to every
// route of the router they are attached to, the last attached outermost, and run only for
// requests whose path matches one of those routes, before the 405 and the parameter decoding.
class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    Router& route(std::string method, std::string pattern, Handler handler, std::size_t body_limit = kDefaultBodyLimit);
    Router& layer(Middleware m);
    // Takes over the routes of `other`, which keep their own layers.
    Router& merge(Router other);
    bool empty() const noexcept;

    // The request handler: the matched route, else 404 with an empty body.
    Handler into_handler() &&;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A listening socket: 127.0.0.1 or another address, SO_REUSEADDR, largest backlog.
class Listener {
public:
    ~Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;

    // Binds on the current task's executor; the error's text on failure.
    static boost::asio::awaitable<std::expected<Listener, std::string>> bind(std::string address, std::uint16_t port);
    std::uint16_t port() const;

    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl>& impl() noexcept { return impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Whether a request proves its client (a session token, say), and until when: the end of the
// session the proof came from (time_point::max(): for the connection's life); nothing when it
// proves nothing. Checked from the request line and header alone, before any of the body is read,
// at a small fixed cost.
using ProofCheck = std::function<std::optional<std::chrono::steady_clock::time_point>(const Request&)>;

// What one server lets its clients hold. A connection past a deadline is closed.
//
// A connection is a stranger until one of its requests passes `proves`; the rendezvous service,
// with no login, has strangers only. A stranger holds its place under a deadline on each whole
// request (its TLS handshake, header and body together), which bytes that arrive never restart,
// and its body is bounded small. At the cap a newcomer takes the place of the stranger that has
// held one longest, whatever it is doing; a proven connection is never closed to make room.
struct ServerLimits {
    // Open connections, those switched to another protocol included. With none of them a
    // stranger, a newcomer takes an overflow place; with those full it is answered 503
    // (only closed under TLS).
    std::size_t max_connections = 512;
    // Places past the cap for clients that arrive while every place is held by a proven client: a
    // connection there serves one request, answered with "Connection: close", and cannot switch
    // protocols.
    std::size_t overflow_connections = 16;
    // Strangers' connections from one source (an address on a directly attached network by itself,
    // an IPv4 address alone, another IPv6 address by its /64), and from the /56 and /48 around an
    // off-link IPv6 source; past it a newcomer from there is refused as above. 0: no cap beside the
    // total.
    std::size_t max_connections_per_source = 64;
    std::size_t max_connections_per_56 = 128;
    std::size_t max_connections_per_48 = 256;
    // A source's newcomers that take a stranger's place at the cap: this many a second sustained,
    // `new_places_burst` at once; past it they are refused as above. 0: no bound (a server whose
    // clients all come from one address, which the real client shares with any other).
    double new_places_per_second = 4.0;
    double new_places_burst = 32.0;
    // From accept, or from the end of the previous answer, until a request's header is complete;
    // for a stranger, until its body is complete too.
    std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
    // From accept, or from the end of the previous answer, until the first byte of a request.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
    // Under TLS, from accept until the first byte of the handshake.
    std::chrono::milliseconds handshake_first_byte_timeout = std::chrono::seconds(3);
    // A stranger's body is refused past this size, whatever its route allows.
    std::size_t stranger_body_limit = 16 * 1024;
    // A proven client's body is cut once no byte of it arrived for this long.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(10);
    // An answer whose bytes stop moving this long (the client does not read) closes its connection.
    std::chrono::milliseconds write_stall_timeout = std::chrono::seconds(5);
    // The system's send buffer of each connection: what a client that does not read leaves
    // queued in the kernel, at most (0: the system's own sizing, which grows to megabytes).
    std::size_t send_buffer_bytes = 256 * 1024;
    // The request line and header fields together, whatever their shape; past it the answer is 414
    // (within the request line) or 431. A chunk line with its extensions, and a body's trailer,
    // must fit in as many bytes too (else 400); a stranger's chunk lines and trailer count against
    // `stranger_body_limit` with its data.
    std::uint32_t max_header_bytes = 8 * 1024;
    // Which requests prove their connection; none: every client stays a stranger. Once its proof
    // ends, a connection is a stranger again (in a fresh place, closed when none is to be had)
    // until another of its requests proves it. A connection that switched protocols stays proven
    // as long as the proof it switched under (for good when no proof was asked for); then it too
    // holds a stranger's place, and a newcomer that takes the place closes it.
    ProofCheck proves;
    // Which networks are directly attached; none: the system's routes.
    std::shared_ptr<tdlib::net::OnLinkTable> on_link;
};

// Serves HTTP/1.1 on `listener` until `stop` is cancelled: then the listener closes, idle
// connections close, requests in progress finish (answered with "Connection: close"), and it
// returns once no connection is left. Accept failures are logged and skipped. A request that
// cannot be parsed, or whose Transfer-Encoding does not end in "chunked", is answered 400 (414 or
// 431 past the header limit) and its connection closed. Memory freed by closed connections is
// handed back to the system (at most once a second).
// With `tls` every connection is HTTPS with that context (the handshake under the header
// deadline), and none can switch protocols.
boost::asio::awaitable<std::expected<void, std::string>> serve(Listener listener, Handler handler,
                                                               tdlib::async::CancellationToken stop,
                                                               ServerLimits limits = {},
                                                               std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

// Percent-decodes `raw` (no "+" rule); nullopt when the result is not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view raw);

}  // namespace tdlib::http
