/*
 * Takes connections from an endpoint and gives each to the handler registered for its ALPN.
 * RouterBuilder collects the handlers; spawn moves them into a shared State and starts
 * accept_loop, which runs one task per accepted connection. The loop holds its own reference to
 * State. An orderly end goes through shutdown, which awaits the handlers before it closes the
 * endpoint.
 */
#include "tdlib/p2p/router.hpp"

#include <atomic>
#include <mutex>

#include "tdlib/log/log.hpp"

namespace tdlib::p2p {

TD_LOG_MODULE("tdlib::p2p::router");

using boost::asio::awaitable;

// The default passes the connection on unchanged; an override that returns nullopt ends the task
// before accept is called.
awaitable<std::optional<Connection>> ProtocolHandler::on_accepting(Connection conn) { co_return conn; }
awaitable<void> ProtocolHandler::shutdown() { co_return; }

// endpoint and handlers are set before the loop starts and not replaced afterwards, so they are
// read without a lock; mu guards tasks.
struct Router::State {
    std::shared_ptr<Endpoint> endpoint;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
    async::Executor ex;
    async::AbortHandle loop;
    std::mutex mu;
    std::vector<async::AbortHandle> tasks;  // handler tasks
    std::atomic<bool> shut_down{false};
};

namespace {

awaitable<void> handle(std::shared_ptr<ProtocolHandler> h, Connection conn) {
    // Read now, because conn is moved away on the next line.
    const auto remote = conn.remote_id().short_hex();
    auto established = co_await h->on_accepting(std::move(conn));
    if (!established) co_return;
    TDM_DEBUG("routing incoming connection", {"handler", h->debug_name()}, {"remote", remote});
    co_await h->accept(std::move(*established));
}

awaitable<void> accept_loop(std::shared_ptr<Router::State> s) {
    for (;;) {
        auto conn = co_await s->endpoint->accept();
        if (!conn) co_return;
        const auto it = s->handlers.find(conn->alpn());
        if (it == s->handlers.end()) {
            // The ALPN list changed under a handshake in flight.
            conn->close(0, "unsupported protocol");
            continue;
        }
        // Has to come before the spawn, which moves the connection into the handler's task.
        if (!it->second->accepts_unidirectional()) conn->refuse_unidirectional();
        auto task = async::spawn(s->ex, handle(it->second, std::move(*conn)));
        std::lock_guard lk(s->mu);
        // Sweeping on each new connection keeps the list from growing with every connection ever
        // served.
        std::erase_if(s->tasks, [](const async::AbortHandle& h) { return h.is_finished(); });
        s->tasks.push_back(task.abort_handle());
    }
}

}  // namespace

RouterBuilder::RouterBuilder(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

RouterBuilder& RouterBuilder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
    // A second handler for the same ALPN replaces the first.
    handlers_[std::move(alpn)] = std::move(handler);
    return *this;
}

std::vector<std::string> RouterBuilder::alpns() const {
    std::vector<std::string> out;
    for (const auto& [alpn, h] : handlers_) out.push_back(alpn);
    return out;
}

std::shared_ptr<Router> RouterBuilder::spawn(async::Executor ex) {
    auto s = std::make_shared<Router::State>();
    // The builder gives up its endpoint and handlers here, so spawn may be called only once.
    s->endpoint = std::move(endpoint_);
    s->handlers = std::move(handlers_);
    s->ex = ex;
    std::vector<std::string> alpns;
    for (const auto& [alpn, h] : s->handlers) alpns.push_back(alpn);
    s->endpoint->set_alpns(std::move(alpns));
    s->loop = async::spawn(ex, accept_loop(s)).abort_handle();
    return std::make_shared<Router>(std::move(s));
}

Router::Router(std::shared_ptr<State> s) : s_(std::move(s)) {}

// A destructor can't await, so the handlers' own shutdown is not run here; await shutdown() first
// where they need it.
Router::~Router() {
    s_->loop.abort();
    s_->endpoint->close(0, {});
}

const std::shared_ptr<Endpoint>& Router::endpoint() const { return s_->endpoint; }

awaitable<void> Router::shutdown() {
    // Keeps State alive across the awaits even if the Router is destroyed meanwhile.
    auto s = s_;
    // Only the first caller goes on; a later one returns at once, perhaps before the first has
    // finished.
    if (s->shut_down.exchange(true)) co_return;
    s->loop.abort();
    // One at a time in ALPN order, with the endpoint still open. A handler registered under two
    // ALPNs is called twice.
    for (const auto& [alpn, h] : s->handlers) {
        try {
            co_await h->shutdown();
        } catch (const std::exception& e) {
            TDM_WARN("protocol handler shutdown failed", {"handler", h->debug_name()}, {"error", e.what()});
        }
    }
    s->endpoint->close(0, {});
    std::vector<async::AbortHandle> tasks;
    {
        // Swapped out so that the aborts run without the lock held.
        std::lock_guard lk(s->mu);
        tasks.swap(s->tasks);
    }
    for (const auto& t : tasks) t.abort();
}

// True from the start of shutdown, not from its end.
bool Router::is_shut_down() const { return s_->shut_down.load(); }

}  // namespace tdlib::p2p
