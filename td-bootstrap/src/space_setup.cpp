/*
 * Builds the peer node from the assembled dependencies and the environment, then puts the identity
 * store, roster, pairing, clipboard sync and blob transfer on top of it. The node comes first
 * because its ports feed the others; a readiness cell bridges the one link that runs the other
 * way, from the node's clipboard receiver to the sync facade. Later steps read members of the
 * assembly that earlier ones filled, so their order matters. A separate coroutine turns the node's
 * transfer progress into host events until the progress channel closes.
 */
#include "td_bootstrap/space_setup.hpp"

#include "td_infra/blob/plaintext_hasher.hpp"

#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "td_application/proof/hmac_proof_service.hpp"
#include "td_bootstrap/legacy_fingerprint.hpp"
#include "td_infra/clipboard/chunked_transfer.hpp"
#include "td_infra/network/clipboard_wire.hpp"
#include "td_infra/rendezvous/invitation_adapter.hpp"
#include "text_util.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/environment.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_bootstrap::space_setup {
namespace {

// The shutdown of what is built here runs in the run loop (td-desktop/src/daemon/run_loop.cpp),
// under this target too.
constexpr const char* kTarget = "td_bootstrap::space_setup";

namespace pn = td_infra::network::peer_node;

// A profile made before the node identity existed recorded a stand-in fingerprint for this
// device's member row. Moves that row to the real fingerprint once, then forgets the stand-in.
boost::asio::awaitable<void> adopt_legacy_fingerprint(const assembly::AssembledDependencies& deps,
                                                      td_core::ports::LocalIdentityPort& identity) {
    // The file doubles as the "still to do" mark: it is removed last, and each failure before that
    // returns with the file in place, so the next start tries again. The jobs capture the path by
    // value because they run outside this coroutine.
    const auto path = deps.paths.vault_dir / legacy_fingerprint::kFileName;
    auto read_job = [path] { return legacy_fingerprint::read(path); };
    auto read = co_await tdlib::async::run_blocking(std::move(read_job));
    if (!read || !read->present) co_return;
    const auto& legacy = read->fingerprint;
    // Fetched before the row is touched: without the real fingerprint there is nothing to move the
    // row to.
    auto real = co_await identity.ensure();
    if (!real) {
        TD_WARN(kTarget, "cannot adopt the node identity for the owner's member row; will retry at the next start",
                {"error", real.error().to_string()});
        co_return;
    }
    if (legacy) {
        td_core::DeviceId id(deps.device_id);
        auto row = co_await deps.member_repository->get(std::move(id));
        if (!row) {
            TD_WARN(kTarget, "cannot read the owner's member row; will retry at the next start", {"error", row.error().to_string()});
            co_return;
        }
        // Only a row that still holds the old fingerprint is rewritten; a missing row or one with
        // another fingerprint is left alone. This also makes a repeat harmless: if the row was
        // written but the file could not be removed, the next start finds no match here and goes
        // straight to the removal.
        if (*row && td_core::IdentityFingerprint::matches((*row)->identity_fingerprint.as_str(), legacy->as_str())) {
            auto member = **row;
            member.identity_fingerprint = *real;
            auto written = co_await deps.member_repository->upsert(member);
            if (!written) {
                TD_WARN(kTarget, "cannot update the owner's member row; will retry at the next start",
                        {"error", written.error().to_string()});
                co_return;
            }
            TD_INFO(kTarget, "owner's member row moved to the node identity's fingerprint", {"fingerprint", real->as_str()});
        }
    }
    auto remove_job = [path] {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return ec;
    };
    auto removed = co_await tdlib::async::run_blocking(std::move(remove_job));
    // Two levels: the outer test asks whether the blocking job ran, the inner one whether it
    // returned an error code. A file that is already gone is no error for std::filesystem::remove,
    // so it gives no warning.
    if (removed && *removed) TD_WARN(kTarget, "cannot remove the old fingerprint file", {"error", removed->message()});
}

// One invitation client over the node's rendezvous client, one holder, and the sponsor's
// orchestrator with the joiner side, all over the node's pairing transport.
PairingAssembly assemble_pairing(const assembly::AssembledDependencies& deps, const SpaceSetupAssembly& space,
                                 const tdlib::async::Executor& executor) {
    namespace app = td_application;
    // Reads the node, its ports, the identity and the proof service from `space`, so the caller
    // must have filled all of these first.
    const auto& installed = space.node_ports.pairing;
    auto rendezvous = std::make_shared<td_infra::rendezvous::RendezvousInvitationAdapter>(
        td_infra::rendezvous::RendezvousInvitationAdapter::current_address_of(space.node->endpoint), deps.device_id_port,
        deps.settings, installed.rendezvous);
    // Shared by the issuing use case and the orchestrator, so that an invitation held on one side
    // can be seen from the other. Two holders would keep them apart.
    auto holder = std::make_shared<app::pairing_invitation::PairingInvitationHolder>();
    auto issue = std::make_shared<app::usecases::pairing::issue_invitation::IssueInvitationUseCase>(
        rendezvous, deps.device_id_port, deps.clock, holder);
    app::pairing_inbound::PairingPorts ports{
        .events = installed.transport,
        .transport = installed.transport,
        .holder = holder,
        .rendezvous = rendezvous,
        .setup_status = deps.setup_status,
        .settings = deps.settings,
        .space_access = deps.space_access,
        .proof = space.proof,
        .local_identity = space.identity,
        .device_identity = deps.device_id_port,
        .clock = deps.clock,
        .members = deps.member_repository,
        .trusted_peers = deps.trusted_peer_repository,
        .peer_addresses = deps.peer_address_repository,
        .pending_sponsor = deps.pending_sponsor,
        .fingerprints = deps.identity_fingerprint,
        .local_device_id = td_core::DeviceId(deps.device_id),
        .switch_pause = deps.switch_pause,
    };
    // The orchestrator starts here, and `ports` is moved into it; the holder and the issuing use
    // case stay valid because `ports` had only shared copies of them.
    auto handles = app::pairing_inbound::PairingInboundOrchestrator::spawn(executor, std::move(ports));
    return PairingAssembly{std::move(holder), std::move(issue), std::move(handles)};
}

// The clipboard receiver asks this before it takes a frame; the facade exists only after the node.
class InboundReadinessCell {
public:
    void set(std::shared_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade> facade) {
        std::lock_guard lock(mutex_);
        facade_ = std::move(facade);
    }
    // Unlocked, and the decrypted entries have a listener (the inbound sync worker).
    bool ready(const td_infra::security::session::EncryptionSession& session) const {
        // The reference is copied under the lock and questioned after it is released, so `set`
        // never waits on the facade's own work. The copy also keeps the facade alive for the
        // length of the call. Before `set`, or once the facade is gone, the pointer is null and
        // the answer is false.
        std::shared_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade> facade;
        {
            std::lock_guard lock(mutex_);
            facade = facade_.lock();
        }
        return session.is_ready() && facade && facade->has_inbound_subscriber();
    }

private:
    mutable std::mutex mutex_;
    // Weak, because the node keeps a callback that owns this cell while the facade's use cases own
    // ports of the node. A strong pointer here could close that ring and keep them all alive.
    std::weak_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade> facade_;
};

}  // namespace

// Wires sending and receiving into one facade and starts the receiving side before it returns.
// `identity` is moved into the dispatch ports, so it cannot be used further down.
std::shared_ptr<td_application::facade::clipboard_sync::ClipboardSyncFacade> build_clipboard_sync(
    const assembly::AssembledDependencies& deps, const pn::PeerNodePorts& node_ports,
    std::shared_ptr<td_core::ports::LocalIdentityPort> identity, tdlib::async::Executor executor) {
    namespace cs = td_application::usecases::clipboard_sync;
    // One transfer cipher for both directions.
    auto cipher = deps.transfer_cipher;
    auto dispatch = std::make_shared<cs::dispatch_entry::DispatchEntryUseCase>(cs::dispatch_entry::DispatchEntryPorts{
        deps.peer_address_repository, cipher, node_ports.clipboard.dispatch, deps.device_identity, std::move(identity),
        deps.settings, deps.clock},
        // What the receiving side refuses is never sent.
        cs::dispatch_entry::DispatchLimits{.max_payload_bytes = td_infra::clipboard::chunked_transfer::MAX_DECOMPRESSED_SIZE,
                                           .max_sealed_bytes = td_infra::network::clipboard_wire::MAX_PAYLOAD_SIZE});
    auto ingest = cs::ingest_inbound::IngestInboundUseCase::create(node_ports.clipboard.inbound, cipher, deps.switch_pause);
    // The facade gets the same ingest object that is started on the next line. A second instance
    // would leave the facade talking to one that receives nothing.
    auto facade = std::make_shared<td_application::facade::clipboard_sync::ClipboardSyncFacade>(dispatch, ingest, executor);
    (void)cs::ingest_inbound::IngestInboundUseCase::start(ingest, executor);
    return facade;
}

// Success is returned once the node's shutdown has finished; no failure is passed on to the
// caller.
boost::asio::awaitable<std::expected<void, std::string>> PeerNodeRouter::shutdown() {
    co_await pn::shutdown(*node_);
    co_return std::expected<void, std::string>{};
}

// The exchange under the lock hands the router to one caller only. Whoever asks later, or loses a
// race, gets null, so two callers cannot both shut the same router down.
std::shared_ptr<td_desktop::daemon::PeerRouter> PeerRouterCell::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(router_, nullptr);
}

// Values not set in the environment keep the defaults of the config type. Only endpoint settings
// that cannot be applied are an error; a bad port or interval gives a warning and is ignored.
std::expected<pn::PeerNodeConfig, std::string> peer_node_config(const assembly::AssembledDependencies& deps) {
    pn::PeerNodeConfig c;
    // Relays and local-network discovery as the endpoint reads them from the environment.
    tdlib::p2p::EndpointConfig endpoint;
    if (auto applied = tdlib::p2p::apply_environment(endpoint); !applied) return std::unexpected(applied.error());
    c.relay_urls = endpoint.relay_urls;
    c.discovery = endpoint.discovery;
    c.listen_port_file = deps.paths.app_data_root / kListenPortFile;
    // A value of blanks alone counts as unset, so it cannot replace the default with an empty
    // address.
    if (auto v = text::env_text("TD_P2P_BIND_ADDR"); v && !tdlib::text::trim(*v).empty())
        c.bind_ip = std::string(tdlib::text::trim(*v));
    if (auto v = text::env_text("TD_P2P_PORT")) {
        const auto t = tdlib::text::trim(*v);
        unsigned port = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
        // All three tests are needed. "4001x" parses as 4001 but stops before the end, "70000"
        // fits an unsigned but not a port, and an empty or negative text fails in from_chars. "
        // 4001 " passes, since the blanks were trimmed; 0 passes too.
        if (ec == std::errc{} && end == t.data() + t.size() && port <= 65535) {
            c.preferred_port = static_cast<std::uint16_t>(port);
        } else {
            TD_WARN(kTarget, "TD_P2P_PORT is not a port number; ignored");
        }
    }
    if (auto v = text::env_text("TD_RENDEZVOUS_URL"); v && !tdlib::text::trim(*v).empty())
        c.rendezvous_default = std::string(tdlib::text::trim(*v));
    // Taken as it stands, without trimming, because blanks can be part of a file name.
    if (auto v = text::env_text("TD_RENDEZVOUS_CA_FILE"); v && !v->empty()) c.rendezvous_ca_file = *v;
    c.blob_gc_interval = text::env_millis("TD_BLOB_GC_INTERVAL_MS", c.blob_gc_interval);
    return c;
}

// The callback owns its copy of the session object, so the service can ask for the generation
// after `deps` is gone.
std::shared_ptr<td_core::ProofPort> build_proof_service(const assembly::AssembledDependencies& deps) {
    return std::make_shared<td_application::proof::HmacProofService>(
        deps.space_access, [session = deps.session] { return session.generation(); });
}

// Takes the receiver and the emitter slot by value because it is spawned and outlives the function
// that starts it; references would dangle.
boost::asio::awaitable<void> run_outbound_progress_translator(td_infra::network::transfer_progress_adapter::ProgressReceiver progress,
                                                              std::shared_ptr<td_core::HostEventEmitterSlot> emitter) {
    using td_core::ports::TransferProgressStatus;
    for (;;) {
        auto next = co_await progress.recv();
        if (!next) {
            // Lagging means that the reader fell behind and frames were lost, but the channel is
            // still open, so reading goes on. Every other error ends the coroutine.
            if (next.error().is_lagged()) {
                TD_WARN(kTarget, "outbound progress translator: lagged; some frames skipped", {"skipped", next.error().lagged});
                continue;
            }
            co_return;
        }
        const auto& report = *next;
        // Asked again for each report, since the slot's emitter can be replaced while the
        // translator runs. A report that arrives when there is none is dropped, its final status
        // included.
        const auto current = emitter ? emitter->current() : nullptr;
        if (!current) continue;
        const td_core::HostEvent progress_event = td_core::TransferProgress{report.transfer_id, report.from_device.str(), std::nullopt,
                                                                            td_core::TransferDirection::Sending,
                                                                            report.bytes_transferred, report.total_bytes};
        // A failed emit is only logged: the status event below is still tried, and later reports
        // are still read.
        if (auto sent = current->emit(progress_event); !sent) {
            TD_WARN(kTarget, "outbound progress translator: emit Progress failed", {"error", sent.error().to_string()});
        }
        // A report that ends a transfer gives two events, in this order: the last byte counts,
        // then the status. For example, a Completed report with 500 of 500 bytes sends progress
        // 500/500 and then "completed"; an InProgress one with 200 of 500 sends progress only.
        // Every status other than these two becomes "failed".
        if (report.status == TransferProgressStatus::InProgress) continue;
        const bool completed = report.status == TransferProgressStatus::Completed;
        // The sender knows the transfer by its own entry id, which is the transfer id it reported.
        const td_core::HostEvent status_event = td_core::TransferStatusChanged{
            report.transfer_id, report.transfer_id, completed ? "completed" : "failed",
            completed ? std::nullopt : std::optional<std::string>("receiver fetch failed")};
        if (auto sent = current->emit(status_event); !sent) {
            TD_WARN(kTarget, "outbound progress translator: emit StatusChanged failed", {"error", sent.error().to_string()});
        }
    }
}

std::shared_ptr<td_application::facade::blob_transfer::BlobTransferFacade> build_blob_transfer(
    const assembly::AssembledDependencies& deps, const pn::PeerNodePorts& node_ports) {
    namespace pb = td_application::usecases::blob_transfer::publish_blob;
    namespace fb = td_application::usecases::blob_transfer::fetch_blob;
    // One hasher serves publishing and fetching. With two different hash functions the same
    // plaintext would get two different digests.
    const std::shared_ptr<const td_core::ports::PlaintextHasherPort> hasher = std::make_shared<td_infra::blob::Blake3PlaintextHasher>();
    return std::make_shared<td_application::facade::blob_transfer::BlobTransferFacade>(
        td_application::facade::blob_transfer::BlobTransferFacadeParts{
            .publish = std::make_shared<pb::PublishBlobUseCase>(
                pb::PublishBlobPorts{hasher, node_ports.blob_transfer, deps.blob_reference_repository}),
            .fetch = std::make_shared<fb::FetchBlobUseCase>(
                fb::FetchBlobPorts{hasher, node_ports.blob_transfer, deps.blob_reference_repository}),
            .emitter = deps.host_event_emitter,
            .reporter = node_ports.transfer_progress.reporter,
        });
}

// The first failure in reading the config or building the node returns before anything else is
// started. After that no step returns an error: the fingerprint move logs its own failures and the
// build goes on.
boost::asio::awaitable<std::expected<SpaceSetupAssembly, pn::PeerNodeError>> build_space_setup_assembly(
    const assembly::AssembledDependencies& deps) {
    auto span = TD_INFO_SPAN(kTarget, "build_space_setup_assembly");
    auto entered = span.enter();
    const auto config = peer_node_config(deps);
    // The config error is plain text, so it is wrapped as a node error of kind Bind to fit the
    // return type.
    if (!config) co_return std::unexpected(pn::PeerNodeError{pn::PeerNodeError::Kind::Bind, config.error(), {}});
    // Breaks a circle: the node wants its readiness callback now, but the facade that can answer
    // needs the node's ports. The callback shares this cell, which is filled once the facade
    // exists.
    auto readiness = std::make_shared<InboundReadinessCell>();
    // Named: no temporaries in a co_await (HACKING.md).
    const pn::PeerNodeDeps node_deps{
        .secure_storage = deps.secure_storage,
        .identity_fingerprint = deps.identity_fingerprint,
        .member_repository = deps.member_repository,
        .peer_address_repository = deps.peer_address_repository,
        .blob_store_dir = deps.blob_store_dir,
        .clock = deps.clock,
        .clipboard_readiness = [readiness, session = deps.session] { return readiness->ready(session); },
        .member_keys = deps.member_keys,
        .member_sources = deps.member_source_repository,
        .member_endpoints = deps.member_endpoints,
    };
    auto built = co_await pn::build_peer_node(*config, node_deps);
    if (!built) co_return std::unexpected(built.error());

    // Runs for the node's life: the broadcast closes when the node's progress handler is gone.
    // The translator takes the one receiver, so none lingers unread in the assembly.
    auto progress = std::exchange(built->ports.transfer_progress.progress, nullptr);
    (void)tdlib::async::spawn(co_await boost::asio::this_coro::executor,
                              run_outbound_progress_translator(std::move(*progress), deps.host_event_emitter));

    SpaceSetupAssembly out;
    out.node = built->node;
    // Copied after the progress receiver was taken out, so the pointer to it is null in this copy.
    out.node_ports = built->ports;
    out.router_slot = std::make_shared<PeerRouterCell>(std::make_shared<PeerNodeRouter>(out.node));
    // The facades' own identity store, over the same secret store as the node's.
    out.identity = std::make_shared<td_infra::network::identity_store::IdentityStore>(deps.secure_storage,
                                                                                      deps.identity_fingerprint);
    // Runs before the roster and pairing are built, so that pairing does not start while the
    // owner's row still has the old fingerprint, unless the move failed and was put off.
    co_await adopt_legacy_fingerprint(deps, *out.identity);
    out.presence = built->ports.presence;
    out.proof = build_proof_service(deps);
    out.roster = std::make_shared<td_application::facade::roster::facade::MemberRosterFacade>(
        deps.member_repository, deps.peer_address_repository, deps.trusted_peer_repository, out.identity, out.presence);
    // `out` is passed half filled: node, ports, identity and proof are set by now, and these are
    // the members that the pairing set-up reads.
    out.pairing.emplace(assemble_pairing(deps, out, co_await boost::asio::this_coro::executor));

    out.clipboard_sync =
        build_clipboard_sync(deps, built->ports, out.identity, co_await boost::asio::this_coro::executor);
    // Until this line the node's receiver is told "not ready". From here the answer depends on the
    // session and on a subscriber to the facade.
    readiness->set(out.clipboard_sync);
    out.blob_transfer = build_blob_transfer(deps, built->ports);
    TD_INFO(kTarget,
            "Slice 2/3 SpaceSetupFacade + MemberRosterFacade + ClipboardSyncFacade + BlobTransferFacade assembled");
    co_return out;
}

}  // namespace td_bootstrap::space_setup
