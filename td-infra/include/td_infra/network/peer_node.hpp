#pragma once
// The device's peer-to-peer node: the endpoint bound under the node identity, the protocol router
// that hands each incoming connection to the handler of its ALPN, and the content-addressed blob
// store with its transfer protocol. Built once at start-up, shut down once after the run loop.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "td_core/errors.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "td_infra/network/blobs.hpp"
#include "td_infra/network/clipboard_adapter.hpp"
#include "td_infra/network/https_client.hpp"
#include "td_infra/network/identity_store.hpp"
#include "td_infra/network/member_check.hpp"
#include "td_infra/network/member_keys.hpp"
#include "td_infra/network/member_sources.hpp"
#include "td_infra/network/presence.hpp"
#include "td_infra/network/transfer_progress_adapter.hpp"
#include "td_infra/pairing/session_transport.hpp"
#include "td_infra/rendezvous/client.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/blobs/store.hpp"
#include "tdlib/p2p/router.hpp"

namespace td_infra::network::peer_node {

// The accept handler installed per ALPN: debug name, `on_accepting`, `accept`, `shutdown`.
using PeerProtocolHandler = tdlib::p2p::ProtocolHandler;

inline constexpr std::string_view kPairingAlpn = pairing::kPairingAlpn;
inline constexpr std::string_view kPresenceAlpn = "tandrel/presence/0";
inline constexpr std::string_view kClipboardAlpn = "tandrel/clipboard/0";
inline constexpr std::string_view kTransferProgressAlpn = "tandrel/transfer-progress/0";

// The rendezvous service this build uses when nothing else is configured: loopback, so that a
// default daemon sends nothing off the machine; nothing listens there unless the user runs it
// (tandrel-rendezvous, on its default port).
inline constexpr std::string_view kDefaultRendezvousBaseUrl = "https://127.0.0.1:7845";
inline constexpr std::chrono::seconds kBlobGcInterval{3600};
inline constexpr std::chrono::milliseconds kShutdownBudget{2000};

struct PeerNodeConfig {
    // Base URL of the rendezvous service instead of the built-in default.
    std::optional<std::string> rendezvous_override;
    // True: the endpoint uses no relay servers.
    bool disable_relays = false;

    // What this platform needs beyond that (environment settings of the composition root).
    // Address the endpoint listens on; unspecified: every interface.
    std::string bind_ip = "::";
    // Kept per profile so that stored peer addresses stay valid across restarts: read as the
    // preferred port at bind, rewritten when the bound port differs. None: any free port.
    std::optional<std::filesystem::path> listen_port_file;
    // Used when `listen_port_file` holds no port yet (0: any).
    std::uint16_t preferred_port = 0;
    std::vector<std::string> relay_urls;
    bool discovery = false;
    // The built-in default base URL, replaced by the platform's setting when there is one.
    std::string rendezvous_default = std::string(kDefaultRendezvousBaseUrl);
    // Extra trust anchors of the rendezvous HTTPS client (tests); certificate checks stay on.
    std::optional<std::filesystem::path> rendezvous_ca_file;
    tdlib::p2p::TransportConfig transport = default_transport();
    // Whether a remote key is a space member's, without waiting: members get priority at the
    // endpoint's connection caps. Empty: nobody is (build_peer_node fills it from `member_keys`).
    std::function<bool(const tdlib::p2p::EndpointId&)> is_member;
    // Where members' connections last came from, and who is told when a member proves its key from
    // an address (see EndpointConfig; build_peer_node fills them from `member_sources`).
    std::vector<boost::asio::ip::address> member_addresses;
    std::function<void(const tdlib::p2p::EndpointId&, const boost::asio::ip::address&)> on_member_address;
    // Members' keys told ahead to the relays (see EndpointConfig; build_peer_node fills them from
    // `member_endpoints`).
    std::vector<tdlib::p2p::EndpointId> member_keys;
    pairing::AcceptedSessionLimits pairing_sessions;
    std::chrono::milliseconds shutdown_budget = kShutdownBudget;
    std::chrono::milliseconds blob_gc_interval = kBlobGcInterval;
    blobs::BlobTransferConfig blob_transfer;
    clipboard_adapter::ClipboardDispatchConfig clipboard_dispatch;
    clipboard_adapter::ClipboardReceiverConfig clipboard_receiver;
    staggered_connect::StaggeredSchedule transfer_progress_dial;

    static tdlib::p2p::TransportConfig default_transport();
};

struct PeerNodeError {
    enum class Kind { Bind, BlobStore, Identity };
    Kind kind;
    std::string cause;                                // Bind, BlobStore
    std::optional<td_core::LocalIdentityError> identity;  // Identity

    std::string to_string() const;
};

struct PeerNode {
    std::optional<std::string> rendezvous_override;
    std::shared_ptr<tdlib::p2p::Endpoint> endpoint;
    // Present from bind until spawn takes it.
    std::optional<tdlib::p2p::RouterBuilder> router_builder;
    std::shared_ptr<tdlib::p2p::Router> router;
    tdlib::async::Executor executor;
};

// Configures and binds the endpoint with the identity's secret key; the router builder is empty.
boost::asio::awaitable<std::expected<PeerNode, PeerNodeError>> bind(const PeerNodeConfig& config,
                                                                    identity_store::IdentityStore& identity);

// Registers `handler` under `alpn`. Fatal after spawn.
void install_handler(PeerNode& node, std::string_view alpn, std::shared_ptr<PeerProtocolHandler> handler);

// What the pairing installation builds: the rendezvous service's base URL, HTTPS client and
// client, and the pairing session transport whose accept handler now serves the pairing protocol.
struct PairingInstallation {
    std::string rendezvous_base_url;
    std::shared_ptr<HttpsClient> https;
    std::shared_ptr<rendezvous::RendezvousClient> rendezvous;
    std::shared_ptr<pairing::PairingSessionTransport> transport;
};
PairingInstallation install_pairing(PeerNode& node, const PeerNodeConfig& config);

using network::MemberCheck;
using network::space_member_check;

// Opens the blob store in `store_dir` ("blobs.db" inside), sweeps its "auto-" tags and registers
// its transfer protocol, serving only peers `access` accepts.
boost::asio::awaitable<std::expected<std::shared_ptr<tdlib::blobs::Store>, PeerNodeError>> install_blobs(
    PeerNode& node, const std::filesystem::path& store_dir, MemberCheck access,
    std::chrono::milliseconds gc_interval = kBlobGcInterval);

// Builds the presence tracker over the node's endpoint and registers the presence protocol's
// accept side, which holds only members' connections.
std::shared_ptr<presence::PresenceAdapter> install_presence(
    PeerNode& node, std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
    std::shared_ptr<const tdlib::async::ClockPort> clock, MemberCheck access,
    staggered_connect::StaggeredSchedule schedule = {});

// The clipboard protocol's two ends over one inbound frame broadcast (room for 64 frames).
struct ClipboardInstallation {
    std::shared_ptr<td_core::ports::ClipboardDispatchPort> dispatch;
    std::shared_ptr<td_core::ports::ClipboardInboundSubscriptionPort> inbound;
};

// Builds the clipboard sender over the node's endpoint and registers the receiver, which takes
// frames only from space members and only while `readiness` says inbound entries can be taken.
ClipboardInstallation install_clipboard(PeerNode& node,
                                        std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                                        std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints,
                                        std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                                        clipboard_adapter::InboundReadiness readiness,
                                        clipboard_adapter::ClipboardDispatchConfig dispatch = {},
                                        clipboard_adapter::ClipboardReceiverConfig receiver = {});

// The transfer-progress protocol's two ends over one progress broadcast (room for 256 reports).
struct TransferProgressInstallation {
    std::shared_ptr<td_core::ports::TransferProgressReporter> reporter;
    // Reports received from members, for the one consumer that takes it; the broadcast closes
    // when the handler and its runs are gone.
    std::shared_ptr<transfer_progress_adapter::ProgressReceiver> progress;
};

// Builds the reporter over the node's endpoint and registers the handler, which publishes the
// reports of space members only.
TransferProgressInstallation install_transfer_progress(PeerNode& node,
                                                       std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                                                       std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints,
                                                       std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                                                       staggered_connect::StaggeredSchedule schedule = {});

// Starts the router with the registered ALPNs as the endpoint's list. Fatal when called twice.
void spawn(PeerNode& node);

// Logs the endpoint's published address for diagnosis.
void publish_snapshot(const tdlib::p2p::Endpoint& endpoint, std::string_view stage);

// Stops the router within `budget`; never fails.
boost::asio::awaitable<void> shutdown(PeerNode& node, std::chrono::milliseconds budget = kShutdownBudget);

// Handles the node build hands back to the composition root.
struct PeerNodePorts {
    std::shared_ptr<identity_store::IdentityStore> identity;
    PairingInstallation pairing;
    std::shared_ptr<tdlib::blobs::Store> blob_store;
    std::shared_ptr<td_core::ports::BlobTransferPort> blob_transfer;
    std::shared_ptr<presence::PresenceAdapter> presence;
    ClipboardInstallation clipboard;
    TransferProgressInstallation transfer_progress;
};

struct PeerNodeDeps {
    std::shared_ptr<td_core::SecureStoragePort> secure_storage;
    std::shared_ptr<td_core::IdentityFingerprintPort> identity_fingerprint;
    std::shared_ptr<td_core::ports::MemberRepositoryPort> member_repository;
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_address_repository;
    std::filesystem::path blob_store_dir;
    std::shared_ptr<const tdlib::async::ClockPort> clock = std::make_shared<tdlib::async::SystemClock>();
    // Whether inbound clipboard entries can be taken now; unset: never.
    clipboard_adapter::InboundReadiness clipboard_readiness;    // The members' keys in memory (the same repository as `member_repository`, when set), loaded
    // before the endpoint binds; unset: no member gets priority at the endpoint's caps.
    std::shared_ptr<MemberKeyCache> member_keys;
    // Where members' connections last came from, read before the endpoint binds and written as
    // members prove their keys (with `member_keys` only); unset: forgotten at every start.
    std::shared_ptr<db::repositories::SqliteMemberSourceRepository> member_sources;
    // The members' endpoint ids by their stored addresses (the same repository as
    // `peer_address_repository`, when set), told to the relays at bind and after each change of
    // them; unset: the relays are told of no member.
    std::shared_ptr<MemberEndpointBook> member_endpoints;
};

struct BuiltPeerNode {
    std::shared_ptr<PeerNode> node;
    PeerNodePorts ports;
};

// The start-up sequence: identity, bind, the protocol installations, the blob store, the router.
boost::asio::awaitable<std::expected<BuiltPeerNode, PeerNodeError>> build_peer_node(const PeerNodeConfig& config,
                                                                                     const PeerNodeDeps& deps);

}  // namespace td_infra::network::peer_node
