#pragma once
// The protocol router: accepts incoming connections on an endpoint and hands each one, after its
// handshake, to the handler installed for the ALPN it negotiated, in a task of its own.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/p2p/endpoint.hpp"

namespace tdlib::p2p {

// Handlers are shared between tasks and must be safe to call from several at once.
class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    virtual std::string debug_name() const = 0;
    // Runs while an incoming connection is being established; the default takes it as it is.
    virtual boost::asio::awaitable<std::optional<Connection>> on_accepting(Connection conn);
    // Runs the protocol on one established connection.
    virtual boost::asio::awaitable<void> accept(Connection conn) = 0;
    // Whether the protocol reads unidirectional streams the peer opens. When it does not, the
    // router has the connection stop them as they open, so their data is never held.
    virtual bool accepts_unidirectional() const { return true; }
    // Called once when the router shuts down; the default does nothing.
    virtual boost::asio::awaitable<void> shutdown();
};

class Router;

class RouterBuilder {
public:
    explicit RouterBuilder(std::shared_ptr<Endpoint> endpoint);
    // Installs `handler` for `alpn`, replacing an earlier one.
    RouterBuilder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
    // The installed protocols in ascending byte order.
    std::vector<std::string> alpns() const;
    const std::shared_ptr<Endpoint>& endpoint() const noexcept { return endpoint_; }
    // Sets the endpoint's ALPN list to the installed protocols and starts accepting.
    std::shared_ptr<Router> spawn(async::Executor ex);

private:
    std::shared_ptr<Endpoint> endpoint_;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
};

class Router {
public:
    struct State;
    explicit Router(std::shared_ptr<State> s);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    const std::shared_ptr<Endpoint>& endpoint() const;
    // Ends the accept loop, calls every handler's shutdown, and closes the endpoint with its
    // connections. Later calls return at once.
    boost::asio::awaitable<void> shutdown();
    bool is_shut_down() const;

private:
    std::shared_ptr<State> s_;
};

}  // namespace tdlib::p2p
