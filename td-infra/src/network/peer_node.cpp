/*
 * Builds the peer-to-peer node of this device and takes it through its life. bind loads the secret
 * key, chooses a listen port and opens the endpoint. The install_* functions then register one
 * handler per protocol on node.router_builder, and spawn consumes that builder to start the
 * router. The order is strict: installing after spawn, or spawning twice, aborts the process,
 * because the emptied builder marks the node as started. build_peer_node runs the whole sequence
 * and returns the node with the ports the rest of the program uses. shutdown stops the router
 * within a time budget, or closes the endpoint if no router was started.
 */
#include "td_infra/network/peer_node.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tdlib/async/cancel.hpp"
#include "tdlib/async/cancel_after.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/oneshot.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/blobs/p2p.hpp"
#include "tdlib/blobs/protocol.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/p2p/publish_filter.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::network::peer_node {
namespace {

constexpr const char* kTarget = "td_infra::network::peer_node";

// A port number and a line end.
constexpr std::uint64_t kMaxPortFileBytes = 64;

// For broken call order and impossible configuration, not for runtime failures, which are returned
// as PeerNodeError. It does not return, so callers can use the checked value on the next line
// without an else.
[[noreturn]] void fatal(std::string_view message) {
    TD_ERROR(kTarget, message);
    // The view need not end in a null byte, so its length is passed as the precision.
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

// Formats strings for the log as one bracketed list, quoted and escaped by the {:?} format. Two
// items a and b give ["a", "b"], and an empty vector gives [].
std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}{:?}", i ? ", " : "", items[i]);
    return out + "]";
}

// Yields the port from an earlier start, or nullopt when there is none to use. No failure here
// stops the node: bind falls back to the configured preferred port.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& path) {
    auto text = tdlib::fs::read_file(path, kMaxPortFileBytes);
    if (!text) {
        // A missing file is the normal state before a port was first stored, so it passes without
        // a warning. Other read errors are logged, and both cases return nullopt.
        if (text.error() != std::errc::no_such_file_or_directory)
            TD_WARN(kTarget, "stored listen port unreadable; any free port will do", {"error", text.error().message()});
        return std::nullopt;
    }
    const auto trimmed = tdlib::text::trim(*text);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // The whole trimmed text must be one number from 1 to 65535. "8080\n" is trimmed and gives
    // 8080; "80a" stops before the end, "70000" is above the range, "0" is excluded, and "-1"
    // fails to parse because value is unsigned. The range check has to precede the cast below,
    // which would otherwise wrap 70000 to 4464.
    if (ec != std::errc{} || end != trimmed.data() + trimmed.size() || value == 0 || value > 65535) {
        TD_WARN(kTarget, "stored listen port is not a port number; any free port will do");
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

tdlib::p2p::TransportConfig PeerNodeConfig::default_transport() {
    tdlib::p2p::TransportConfig t;
    constexpr std::chrono::seconds idle{60};
    // The idle timeout travels as a variable-length integer of milliseconds (below 2^62).
    if (std::chrono::duration_cast<std::chrono::milliseconds>(idle).count() >= (std::int64_t{1} << 62))
        fatal("60s is well within QUIC's idle-timeout encoding");
    t.idle_timeout = idle;
    // Must stay below the idle timeout, or a quiet connection would expire between two
    // keep-alives. At 15 s against 60 s, several can be lost before the timeout is reached.
    t.keep_alive_interval = std::chrono::seconds(15);
    // 32 MiB (32 * 1024 * 1024) for each stream. The send window below is 64 MiB, twice that.
    t.stream_receive_window = 33'554'432;
    t.send_window = 67'108'864;
    return t;
}

// Bind and BlobStore errors carry their text in cause. Identity errors carry the nested error
// instead, and cause serves only when that is unset.
std::string PeerNodeError::to_string() const {
    switch (kind) {
        case Kind::Bind: return "binding the endpoint failed: " + cause;
        case Kind::BlobStore: return "initialising the blob store failed: " + cause;
        case Kind::Identity: return identity ? identity->to_string() : cause;
    }
    // Reached only if kind holds a value outside the enumerators; the switch itself covers the
    // three named ones.
    return cause;
}

// Writes the endpoint's current dial address to the log and sends nothing to peers. It runs after
// bind and again after spawn, and the stage field tells the two entries apart.
void publish_snapshot(const tdlib::p2p::Endpoint& endpoint, std::string_view stage) {
    const auto addr = endpoint.dial_address();
    std::vector<std::string> ips;
    for (const auto& a : addr.direct) ips.push_back(a.to_string());
    TD_INFO(kTarget, "endpoint published address snapshot", {"stage", stage}, {"endpoint_id", addr.id.to_hex()},
            {"ip_addr_count", ips.size()}, {"relay_url_count", addr.relay_urls.size()},
            {"ip_addrs", tdlib::log::Debug{json_list(ips)}}, {"relay_urls", tdlib::log::Debug{json_list(addr.relay_urls)}});
}

// Returns a node that is bound but not yet serving: router_builder is set and router is empty.
// Both parameters are references used across suspensions, so the caller must keep them alive until
// the awaited result arrives. Identity and bind failures end the start, while trouble with the
// port file is only logged.
boost::asio::awaitable<std::expected<PeerNode, PeerNodeError>> bind(const PeerNodeConfig& config,
                                                                    identity_store::IdentityStore& identity) {
    auto span = TD_INFO_SPAN(kTarget, "bind");
    auto entered = span.enter();
    auto key = co_await identity.load_or_create_secret_key();
    if (!key) co_return std::unexpected(PeerNodeError{PeerNodeError::Kind::Identity, {}, key.error()});

    tdlib::p2p::EndpointConfig ec;
    // Copies the key into the configuration; secret_seed must be at least as long as the key's
    // view. This copy is wiped once the endpoint has been bound.
    std::copy(key->view().begin(), key->view().end(), ec.secret_seed.begin());
    ec.alpns = {std::string(kPairingAlpn)};
    ec.relay_urls = config.relay_urls;
    ec.disable_relays = config.disable_relays;
    ec.transport = config.transport;
    ec.publish_filter = tdlib::p2p::filter_published_addrs;
    ec.discovery = config.discovery;
    ec.bind_ip = config.bind_ip;
    ec.is_member = config.is_member;
    ec.member_addresses = config.member_addresses;
    ec.on_member_address = config.on_member_address;
    ec.member_keys = config.member_keys;
    std::optional<std::uint16_t> stored_port;
    if (config.listen_port_file) {
        // The job owns a copy of the path because it runs through run_blocking, apart from this
        // coroutine. The result is nested: read tells whether the job itself ran, and *read is the
        // optional port.
        auto job = [path = *config.listen_port_file] { return read_port_file(path); };
        auto read = co_await tdlib::async::run_blocking(std::move(job));
        if (read) stored_port = *read;
    }
    // A stored port wins over the configured one, so the address peers already know stays valid
    // across restarts where possible. With 5000 stored and 6000 configured, 5000 is tried.
    const std::uint16_t preferred = stored_port.value_or(config.preferred_port);
    ec.preferred_port = preferred;

    const auto ex = co_await boost::asio::this_coro::executor;
    auto endpoint = tdlib::p2p::Endpoint::bind(ex, ec);
    // Placed before the error check so that the seed copy is wiped whether or not the bind
    // succeeded.
    tdlib::crypto::secure_zero(ec.secret_seed);
    if (!endpoint) co_return std::unexpected(PeerNodeError{PeerNodeError::Kind::Bind, endpoint.error().message, {}});

    const auto bound = (*endpoint)->bound_port();
    if (bound.preferred_unavailable)
        TD_WARN(kTarget, "preferred listen port unavailable; peers holding the old address must learn the new one",
                {"preferred_port", static_cast<std::uint64_t>(preferred)}, {"port", static_cast<std::uint64_t>(bound.port)});
    // An empty optional compares unequal to any port, so the first start writes the file as well.
    // With 5000 stored and 5000 bound nothing is written; with 5000 stored and 6000 bound the file
    // becomes "6000" and a line end.
    if (config.listen_port_file && stored_port != bound.port) {
        auto job = [path = *config.listen_port_file, port = bound.port] {
            return tdlib::fs::write_file_durably(path, fmt::format("{}\n", port)).has_value();
        };
        auto written = co_await tdlib::async::run_blocking(std::move(job));
        // The first test catches a job that did not run, the second a write that failed. Either
        // way the node is usable, so only a warning follows.
        if (!written || !*written) TD_WARN(kTarget, "could not store the listen port; the next start may use another");
    }

    TD_DEBUG(kTarget, "peer node bound; ready to install transport handlers", {"endpoint_id", (*endpoint)->id().to_hex()},
             {"disable_relays", config.disable_relays},
             {"rendezvous_override", config.rendezvous_override.value_or("")});
    PeerNode node;
    node.rendezvous_override = config.rendezvous_override;
    node.endpoint = *endpoint;
    // The builder's presence is the sign that handlers may still be installed; spawn empties it.
    node.router_builder.emplace(node.endpoint);
    node.executor = ex;
    publish_snapshot(*node.endpoint, "post-bind");
    co_return node;
}

// The single place where handlers reach the router builder. Each protocol name is tied to one
// handler here, and the node must not have been spawned.
void install_handler(PeerNode& node, std::string_view alpn, std::shared_ptr<PeerProtocolHandler> handler) {
    if (!node.router_builder) fatal("router_builder missing — install_* called after spawn");
    node.router_builder->accept(std::string(alpn), std::move(handler));
}

// Wires both directions of pairing to one PairingSessionTransport: the caller gets it in the
// result, and the handler for incoming connections shares it. The node must be bound, since the
// transport takes its endpoint and executor.
PairingInstallation install_pairing(PeerNode& node, const PeerNodeConfig& config) {
    // Checked before anything is built, although install_handler checks again, so a wrong call
    // order aborts before clients and transports exist. The other install functions do the same.
    if (!node.router_builder) fatal("router_builder missing — install_* called after spawn");
    PairingInstallation out;
    // An override carried over from bind takes precedence over the configured default.
    out.rendezvous_base_url = node.rendezvous_override.value_or(config.rendezvous_default);
    out.https = std::make_shared<HttpsClient>(HttpsClientConfig{.ca_file = config.rendezvous_ca_file});
    out.rendezvous = std::make_shared<rendezvous::RendezvousClient>(out.rendezvous_base_url, out.https);
    out.transport = std::make_shared<pairing::PairingSessionTransport>(node.endpoint, out.rendezvous, node.executor,
                                                                      config.pairing_sessions);
    install_handler(node, kPairingAlpn, std::make_shared<pairing::PairingProtocolHandler>(out.transport));
    return out;
}

// Opens the store, clears leftover automatic tags and registers the provider. Only failure to open
// the store is returned as an error. The returned store is the same one the provider serves, so
// later local additions are visible to peers that pass the access check.
boost::asio::awaitable<std::expected<std::shared_ptr<tdlib::blobs::Store>, PeerNodeError>> install_blobs(
    PeerNode& node, const std::filesystem::path& store_dir, MemberCheck access, std::chrono::milliseconds gc_interval) {
    if (!node.router_builder) fatal("router_builder missing — install_* called after spawn");
    using Opened = tdlib::blobs::Result<std::shared_ptr<tdlib::blobs::Store>>;
    auto job = [store_dir, gc_interval]() -> Opened {
        return tdlib::blobs::Store::open(store_dir, tdlib::blobs::StoreOptions{.gc_interval = gc_interval});
    };
    auto opened = co_await tdlib::async::run_blocking(std::move(job));
    // Two layers of result: this line handles a job that did not complete, the next a store that
    // refused to open. Both become a BlobStore error, and the double dereference below is valid
    // only after both checks.
    if (!opened) co_return std::unexpected(PeerNodeError{PeerNodeError::Kind::BlobStore, opened.error().to_string(), {}});
    if (!*opened) co_return std::unexpected(PeerNodeError{PeerNodeError::Kind::BlobStore, opened->error().to_string(), {}});
    auto store = **opened;

    // Covers every tag that starts with "auto-". The sweep runs before the handler is registered
    // and before the store is returned, so no automatic tag made by this run through that store
    // can be caught by it. A failure leaves old tags behind but does not stop the start.
    auto [from, to] = tdlib::blobs::prefix_range("auto-");
    auto swept = co_await store->delete_tags(std::move(from), std::move(to));
    if (swept) {
        TD_INFO(kTarget, "swept stale automatic blob tags", {"removed", *swept});
    } else {
        TD_WARN(kTarget, "sweeping stale automatic blob tags failed; not fatal", {"error", swept.error().to_string()});
    }

    // The provider identifies a peer by the blob library's NodeId, while the access check expects
    // an endpoint id; this converts between them.
    auto check = [access = std::move(access)](const tdlib::blobs::NodeId& id) {
        return access(tdlib::blobs::endpoint_id(id));
    };
    auto provider = std::make_shared<tdlib::blobs::Provider>(store, std::move(check));
    install_handler(node, tdlib::blobs::protocol::kAlpn, std::make_shared<tdlib::blobs::ProviderHandler>(provider));
    // The interval is logged in whole seconds, cut off rather than rounded: 1500 ms shows as 1 and
    // 500 ms as 0.
    TD_INFO(kTarget, "blob protocol acceptor installed", {"store_dir", store_dir.string()},
            {"alpn", tdlib::blobs::protocol::kAlpn}, {"endpoint_id", node.endpoint->id().to_hex()},
            {"gc_interval_secs", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(gc_interval).count())});
    co_return store;
}

// The two directions are separate objects: the returned adapter dials peers and tracks them, while
// the handler answers incoming presence connections after the access check. They share no state.
std::shared_ptr<presence::PresenceAdapter> install_presence(
    PeerNode& node, std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
    std::shared_ptr<const tdlib::async::ClockPort> clock, MemberCheck access, staggered_connect::StaggeredSchedule schedule) {
    if (!node.router_builder) fatal("router_builder missing — install_* called after spawn");
    auto adapter = std::make_shared<presence::PresenceAdapter>(staggered_connect::endpoint_dialer(node.endpoint),
                                                               std::move(peer_addresses), std::move(clock), schedule);
    install_handler(node, kPresenceAlpn, std::make_shared<presence::PresenceHandler>(std::move(access)));
    return adapter;
}

// Incoming frames travel from the receiver handler through the channel to the inbound
// subscription, and outgoing ones leave through the dispatch adapter. The caller receives the
// subscription and the adapter; the handler belongs to the router builder.
ClipboardInstallation install_clipboard(PeerNode& node,
                                        std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                                        std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints,
                                        std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                                        clipboard_adapter::InboundReadiness readiness,
                                        clipboard_adapter::ClipboardDispatchConfig dispatch,
                                        clipboard_adapter::ClipboardReceiverConfig receiver) {
    if (!node.router_builder) fatal("router_builder missing — install_* called after spawn");
    auto frames = clipboard_adapter::inbound_frame_channel();
    ClipboardInstallation out;
    out.dispatch = std::make_shared<clipboard_adapter::ClipboardDispatchAdapter>(
        staggered_connect::endpoint_dialer(node.endpoint), std::move(peer_addresses), dispatch);
    // Takes a copy of frames and so must come before the handler below, which moves the original
    // away.
    out.inbound = std::make_shared<clipboard_adapter::ClipboardInboundSubscription>(frames);
    install_handler(node, kClipboardAlpn,
                    std::make_shared<clipboard_adapter::ClipboardReceiverHandler>(
                        std::move(fingerprints), std::move(members), std::move(frames), std::move(readiness), receiver));
    return out;
}

// Progress reported by peers goes from the handler into the sender end of the channel and comes
// out at the returned ProgressReceiver. The reporter is the opposite direction and dials peers
// with the given schedule.
TransferProgressInstallation install_transfer_progress(PeerNode& node,
                                                       std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                                                       std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints,
                                                       std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                                                       staggered_connect::StaggeredSchedule schedule) {
    if (!node.router_builder) fatal("router_builder missing — install_* called after spawn");
    auto [sender, receiver] = transfer_progress_adapter::progress_channel();
    TransferProgressInstallation out;
    out.reporter = std::make_shared<transfer_progress_adapter::TransferProgressAdapter>(
        staggered_connect::endpoint_dialer(node.endpoint), std::move(peer_addresses), schedule);
    out.progress = std::make_shared<transfer_progress_adapter::ProgressReceiver>(std::move(receiver));
    install_handler(node, kTransferProgressAlpn,
                    std::make_shared<transfer_progress_adapter::TransferProgressHandler>(std::move(fingerprints), std::move(members),
                                                                                         std::move(sender)));
    return out;
}

void spawn(PeerNode& node) {
    if (!node.router_builder) fatal("router_builder missing — spawn called twice");
    // The builder is moved out and the optional reset before the router starts, because a
    // moved-from optional would still count as set. After the reset, a late install_* call or a
    // second spawn aborts.
    auto builder = std::move(*node.router_builder);
    node.router_builder.reset();
    node.router = builder.spawn(node.executor);
    publish_snapshot(*node.endpoint, "post-spawn");
}

namespace {

// Turns the router's shutdown into one message: an empty optional on success, the exception's text
// on failure. The task owns its arguments, so it can outlive the shutdown call that started it.
boost::asio::awaitable<void> stop_router(std::shared_ptr<tdlib::p2p::Router> router,
                                         tdlib::async::oneshot::Sender<std::optional<std::string>> done) {
    std::optional<std::string> error;
    try {
        co_await router->shutdown();
    } catch (const std::exception& e) {
        error = e.what();
    }
    (void)done.send(std::move(error));
}

}  // namespace

// Waits for the router at most for the given budget. Failure and timeout are logged, not returned,
// so the caller's teardown can go on.
boost::asio::awaitable<void> shutdown(PeerNode& node, std::chrono::milliseconds budget) {
    auto span = TD_INFO_SPAN(kTarget, "shutdown");
    auto entered = span.enter();
    if (node.router) {
        auto [tx, rx] = tdlib::async::oneshot::channel<std::optional<std::string>>();
        // Not awaited past the budget: a router that hangs is left to finish alone.
        (void)tdlib::async::spawn(node.executor, stop_router(node.router, std::move(tx)));
        // The timer cancels this token when the budget runs out, which wakes the recv below.
        // Without it, a router that hangs would block the caller for good.
        tdlib::async::CancellationToken deadline;
        auto timer = tdlib::async::spawn(node.executor, tdlib::async::cancel_after(budget, deadline));
        auto r = co_await rx.recv(deadline);
        // Stops the timer when the router answered first, so it does not linger for the rest of
        // the budget.
        timer.abort();
        // Three outcomes: r is empty when no answer arrived, r holds a string when shutdown threw,
        // and r holds an empty optional when it succeeded, which needs no message.
        if (!r) {
            TD_WARN(kTarget, "router shutdown timed out; abandoning it", {"budget_ms", static_cast<std::int64_t>(budget.count())});
        } else if (*r) {
            TD_WARN(kTarget, "router shutdown failed; continuing teardown", {"error", **r});
        }
    } else if (node.endpoint) {
        // Reached when the node was bound but not spawned: no router exists to stop, so the
        // endpoint is closed directly.
        node.endpoint->close();
    }
    TD_DEBUG(kTarget, "peer node shut down");
}

// Member data is gathered first because the endpoint takes it at bind. The protocols are installed
// next, and spawn comes last. Failure to bind or to open the blob store ends the build with an
// error; failure to load the member keys only costs members their priority.
boost::asio::awaitable<std::expected<BuiltPeerNode, PeerNodeError>> build_peer_node(const PeerNodeConfig& config,
                                                                                     const PeerNodeDeps& deps) {
    BuiltPeerNode out;
    out.ports.identity = std::make_shared<identity_store::IdentityStore>(deps.secure_storage, deps.identity_fingerprint);
    // A copy, so the member callbacks and addresses added below do not touch the caller's
    // configuration.
    auto node_config = config;
    if (deps.member_keys) {
        // Loaded before the endpoint takes connections, so a member has its priority from the start.
        if (auto loaded = co_await deps.member_keys->refresh(); !loaded)
            TD_WARN(kTarget, "member keys could not be loaded; members get no priority at the endpoint's caps until they are written again",
                    {"error", loaded.error().to_string()});
        // Replaces any is_member from the configuration. The lambda shares ownership of the key
        // set and asks it on each call, so the keys loaded above count without being copied.
        node_config.is_member = [keys = deps.member_keys](const tdlib::p2p::EndpointId& id) { return keys->contains(id); };
        if (deps.member_sources) {
            // Shared with the callback below, which keeps the book alive as long as the endpoint
            // configuration holds that callback. Its known addresses are loaded first, so they can
            // be passed to bind.
            auto book = std::make_shared<MemberSourceBook>(deps.member_sources, deps.member_keys, deps.clock);
            node_config.member_addresses = co_await book->load();
            node_config.on_member_address = [book](const tdlib::p2p::EndpointId& id, const boost::asio::ip::address& from) {
                book->seen(id, from);
            };
        }
    }
    if (deps.member_keys && deps.member_endpoints) node_config.member_keys = co_await deps.member_endpoints->current();
    auto bound = co_await bind(node_config, *out.ports.identity);
    if (!bound) co_return std::unexpected(bound.error());
    out.node = std::make_shared<PeerNode>(std::move(*bound));
    // Passes later changes of the member keys to the running endpoint. The weak pointer keeps this
    // listener from prolonging the endpoint's life; once the endpoint is gone, updates are
    // dropped.
    if (deps.member_keys && deps.member_endpoints)
        deps.member_endpoints->listen([endpoint = std::weak_ptr(out.node->endpoint)](std::vector<tdlib::p2p::EndpointId> ids) {
            if (auto e = endpoint.lock()) e->set_member_keys(std::move(ids));
        });
    auto& node = *out.node;
    out.ports.pairing = install_pairing(node, config);
    // Named: no temporaries in a co_await (HACKING.md).
    auto access = space_member_check(deps.member_repository, deps.identity_fingerprint);
    out.ports.presence = install_presence(node, deps.peer_address_repository, deps.clock, access);
    out.ports.clipboard =
        install_clipboard(node, deps.peer_address_repository, deps.identity_fingerprint, deps.member_repository,
                          deps.clipboard_readiness, config.clipboard_dispatch, config.clipboard_receiver);
    out.ports.transfer_progress = install_transfer_progress(node, deps.peer_address_repository, deps.identity_fingerprint,
                                                            deps.member_repository, config.transfer_progress_dial);
    // Gets a copy of access, as presence did, because the blob transfer adapter below takes the
    // original by move.
    auto blobs = co_await install_blobs(node, deps.blob_store_dir, access, config.blob_gc_interval);
    if (!blobs) {
        // The endpoint is already bound here but no router runs yet, so it is closed directly
        // before the error is returned.
        node.endpoint->close();
        co_return std::unexpected(blobs.error());
    }
    out.ports.blob_store = *blobs;
    // Fetches go only to providers that are space members, as only members may fetch from here.
    out.ports.blob_transfer =
        std::make_shared<blobs::BlobTransferAdapter>(*blobs, node.endpoint, std::move(access), config.blob_transfer);
    // Must stay after the last install_* call, since it takes the builder those calls need.
    spawn(node);
    co_return out;
}

}  // namespace td_infra::network::peer_node
