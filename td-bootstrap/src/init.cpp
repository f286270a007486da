/*
 * Builds the daemon's object graph at start-up and hands it to the daemon runner as hooks and
 * callables. Control goes from run_daemon through daemon_hooks to init_dependencies, which
 * assembles the stores on the blocking pool, repairs what an earlier run left behind, then wires
 * space setup, clipboard, application facades and workers in that order. Objects such as the
 * switch pause, the settings write lock, the latest local copy and the event hub are created once
 * and passed to several consumers, which work together through that shared instance. Recovery
 * steps run before the parts that could read stale rows or resume a session. Workers and
 * background tasks are not started here: they are returned as callables that the daemon runs
 * later.
 */
#include "td_bootstrap/init.hpp"

#include <charconv>
#include <set>
#include <vector>

#include "background_tasks.hpp"
#include "builders.hpp"
#include "file_cache_leftovers.hpp"
#include "file_transfer_lifecycle.hpp"
#include "non_gui_runtime.hpp"
#include "td_application/clipboard_capture/usecase.hpp"
#include "td_application/facade/app_facade.hpp"
#include "td_application/facade/clipboard_history/facade.hpp"
#include "td_application/facade/resource/facade.hpp"
#include "td_application/facade/clipboard_live_index/facade.hpp"
#include "td_application/facade/search/coordinator.hpp"
#include "td_application/facade/search/facade.hpp"
#include "td_application/facade/encryption/facade.hpp"
#include "td_application/facade/space_setup/facade.hpp"
#include "td_application/usecases/clipboard_sync/apply_inbound/materializer.hpp"
#include "td_application/usecases/clipboard_sync/apply_inbound/usecase.hpp"
#include "td_application/usecases/presence/ensure_reachable_all.hpp"
#include "td_application/facade/clipboard_outbound/facade.hpp"
#include "td_application/usecases/setup/initialize_space.hpp"
#include "td_application/usecases/setup/switch_space.hpp"
#include "td_bootstrap/app_dirs.hpp"
#include "td_bootstrap/assembly.hpp"
#include "td_bootstrap/space_setup.hpp"
#include "td_desktop/daemon/search/coordinator.hpp"
#include "td_desktop/daemon/lifecycle_state.hpp"
#include "td_desktop/daemon/workers/clipboard_watcher.hpp"
#include "td_desktop/daemon/workers/inbound_clipboard_sync.hpp"
#include "td_desktop/daemon/workers/peer_keepalive.hpp"
#include "td_infra/clipboard/staged_payloads.hpp"
#include "td_infra/search/pipeline.hpp"
#include "td_platform/clipboard/watcher.hpp"
#include "td_webserver/api/events.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"
#include "text_util.hpp"
#include "tracing.hpp"

namespace td_bootstrap::init {
namespace {

// Log target of the messages written in this namespace, so they can be filtered together.
constexpr const char* kTarget = "td_bootstrap::init";

using tdlib::error::Error;
using td_desktop::daemon::DaemonDependencies;
using td_desktop::daemon::DaemonWorker;
namespace watcher = td_desktop::daemon::workers::clipboard_watcher;
namespace inbound_sync = td_desktop::daemon::workers::inbound_clipboard_sync;

// Used twice: as a hook of its own and inside init_dependencies, so both derive their paths by the
// same two steps. A failure to find the app directories is converted to the common error type,
// while the second step's result is passed on as it is.
std::expected<td_desktop::daemon::AppPaths, Error> resolve_paths() {
    auto dirs = resolve_app_dirs();
    if (!dirs) return std::unexpected(Error::from(dirs.error()));
    return resolve_database_path(*dirs);
}

// The prefix tells a failure reported by the assembly itself from a failure of the blocking call
// that ran it, which assemble reports without the prefix.
Error wiring_failed(const BootstrapInitError& e) { return Error::msg("Dependency wiring failed: " + e.to_string()); }

// The encryption facade as the start-up recovery reaches it.
class EncryptionRecovery final : public td_desktop::daemon::EncryptionRecoveryPort {
public:
    // Shares ownership of the facade, so the adapter can outlive the wiring code that created it.
    explicit EncryptionRecovery(std::shared_ptr<td_application::facade::encryption::EncryptionFacade> facade)
        : facade_(std::move(facade)) {}
    // Keeps two outcomes apart: a readable state that says "not initialised" is the value false,
    // while a state that could not be read is an error. Callers must not treat the error as an
    // unfinished setup.
    boost::asio::awaitable<std::expected<bool, std::string>> setup_completed() override {
        auto state = co_await facade_->state();
        if (!state) co_return std::unexpected(state.error().to_string());
        co_return state->initialized;
    }
    // The facade's boolean is passed through as the success value, so false is an answer and not a
    // failure. Errors are flattened to text because the port carries strings and knows nothing of
    // the facade's error type.
    boost::asio::awaitable<std::expected<bool, std::string>> unlock() override {
        auto resumed = co_await facade_->unlock();
        if (!resumed) co_return std::unexpected(resumed.error().to_string());
        co_return *resumed;
    }

private:
    std::shared_ptr<td_application::facade::encryption::EncryptionFacade> facade_;
};

// The space setup facade as the start-up recovery and the run loop reach it.
class SpaceSetup final : public td_desktop::daemon::SpaceSetupPort {
public:
    explicit SpaceSetup(std::shared_ptr<td_application::facade::space_setup::facade::SpaceSetupFacade> facade)
        : facade_(std::move(facade)) {}
    // Same contract as the encryption adapter: the boolean answer stays a value, and a failed
    // attempt becomes an error string.
    boost::asio::awaitable<std::expected<bool, std::string>> try_resume_session() override {
        auto r = co_await facade_->try_resume_session();
        if (!r) co_return std::unexpected(r.error().to_string());
        co_return *r;
    }
    // Carries no result, so the daemon learns nothing here about whether a switch was recorded.
    boost::asio::awaitable<void> hold_recorded_switch() override { co_await facade_->hold_recorded_switch(); }
    // Runs the facade's presence refresh under the port's name and drops what it returns on
    // success. The daemon sees just whether the refresh as a whole succeeded, with no detail per
    // peer.
    boost::asio::awaitable<std::expected<void, std::string>> ensure_reachable_all() override {
        auto r = co_await facade_->refresh_presence();
        if (!r) co_return std::unexpected(r.error().to_string());
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> shutdown() override { co_return; }

private:
    std::shared_ptr<td_application::facade::space_setup::facade::SpaceSetupFacade> facade_;
};

// The history as the local API reaches it: pages and clears through the whole-page storage, a
// listing of its own for the statistics, and the byte routes' facade. Deleting an entry releases
// its blobs in the peer node's store (the store's garbage collection then removes the bytes).
std::shared_ptr<td_application::facade::clipboard_history::ClipboardHistoryFacade> clipboard_history_facade(
    const assembly::AssembledDependencies& a, std::shared_ptr<td_core::ports::BlobTransferPort> node_blobs) {
    namespace uc = td_application::usecases::clipboard_history;
    using td_application::facade::clipboard_history::ClipboardHistoryFacade;
    // The bound is fixed when a use case is built, so the page listing and the statistics listing
    // need separate instances. The lambda holds the dependencies by reference, so it must not
    // leave this function; the use cases it creates take the individual ports instead.
    auto listing = [&a](std::uint64_t bound) {
        return std::make_shared<uc::ListEntryProjectionsUseCase>(a.entry_repository, a.selection_repository,
                                                                a.representation_repository, a.thumbnail_repository,
                                                                a.file_transfer_repository, a.history_batches, bound);
    };
    // One set of parts serves both deleting a single entry and clearing the history, so the two
    // remove the same kinds of data. A store added to deletion belongs here rather than in one of
    // the use cases.
    uc::HistoryDeleteParts parts;
    parts.file_cache_dir = a.file_cache_dir;
    parts.entries = a.entry_repository;
    parts.selections = a.selection_repository;
    parts.events = a.event_writer;
    parts.representations = a.representation_repository;
    parts.search_index = a.search_index;
    // This is the blob port handed in by the caller, separate from the local blob store that the
    // facade reads from below.
    parts.blob_transfer = std::move(node_blobs);
    // Built over the same representation cache and spool manager that the background blob worker
    // uses, so deletion reaches payloads that are still staged there.
    parts.staged_payloads = std::make_shared<td_infra::clipboard::StagedPayloads>(a.representation_cache, a.spool_manager);
    parts.batches = a.history_batches;
    // The parts are passed as an lvalue to both deletion use cases. Moving them into the first
    // would leave the second with empty pointers.
    return std::make_shared<ClipboardHistoryFacade>(td_application::facade::clipboard_history::ClipboardHistoryServices{
        .entries = a.entry_repository,
        .selections = a.selection_repository,
        .representations = a.representation_repository,
        .thumbnails = a.thumbnail_repository,
        .payload_resolver = a.payload_resolver,
        .blobs = a.blob_store,
        .list = listing(uc::ListEntryProjectionsUseCase::kMaxLimit),
        .stats_list = listing(ClipboardHistoryFacade::kStatsPageSize),
        .delete_entry = std::make_shared<uc::DeleteClipboardEntryUseCase>(parts),
        .clear = std::make_shared<uc::ClearHistoryUseCase>(parts),
    });
}

// The peer keep-alive's period: TD_PEER_KEEPALIVE_MS when it is a positive number of milliseconds.
std::chrono::milliseconds keepalive_interval_from_env() {
    // The built-in interval is the fallback when the variable gives no usable number.
    return text::env_millis("TD_PEER_KEEPALIVE_MS", td_desktop::daemon::workers::peer_keepalive::kKeepaliveInterval);
}

// The reachability use case as the space setup facade runs it.
class UseCaseReachability final : public td_application::facade::space_setup::facade::ReachabilityCheck {
public:
    explicit UseCaseReachability(
        std::shared_ptr<td_application::usecases::presence::ensure_reachable_all::EnsureReachableAllUseCase> usecase)
        : usecase_(std::move(usecase)) {}
    // Copies the shared pointer into the coroutine frame before the first suspension. The use case
    // then stays alive until the check ends, even if this adapter is destroyed while the coroutine
    // is suspended; reading the member after resuming would not give that guarantee.
    boost::asio::awaitable<std::expected<td_core::ports::ReachabilityReport, td_application::EnsureReachableAllError>>
    ensure_reachable_all() override {
        auto usecase = usecase_;
        co_return co_await usecase->ensure_reachable_all();
    }

private:
    std::shared_ptr<td_application::usecases::presence::ensure_reachable_all::EnsureReachableAllUseCase> usecase_;
};

// The platform side of the clipboard watcher: the X selection watcher on a thread of the blocking
// pool, stopped through its stop channel.
watcher::PlatformWatcher x11_watcher(std::shared_ptr<td_core::clipboard::SystemClipboardPort> clipboard,
                                     tdlib::async::mpsc::Sender<td_core::clipboard::ClipboardSnapshot> changes) {
    namespace platform = td_platform::clipboard;
    // The pair is split between two closures: the sending half goes to the stop callable and the
    // receiving half to the loop. They run on different threads, so the channel is what connects
    // them.
    auto stop = platform::make_watcher_stop();
    auto handle = std::make_shared<platform::WatcherStopHandle>(std::move(stop.first));
    auto receiver = std::make_shared<platform::WatcherStopReceiver>(std::move(stop.second));
    // The handler owns the sender of the change channel, so its lifetime decides when the
    // receiving worker sees the channel close. That is why ownership of it is kept to the loop's
    // closure once this function has returned.
    auto handler = std::make_shared<platform::ClipboardChangeHandler>(std::move(clipboard), std::move(changes));
    // The three control callables can be called while the loop blocks its own thread. Stop holds
    // its handle strongly and so remains callable after the loop has ended; the other two then
    // find no handler and do nothing.
    return watcher::PlatformWatcher{
        .run_loop =
            [handler, receiver]() mutable {
                // Blocks until the watcher is stopped or fails. A failure is logged and not
                // rethrown, so for the worker both endings look alike: the change channel closes.
                // The reset below leaves this closure without a handler, so it can run one time.
                auto r = platform::run_clipboard_watcher(*handler, *receiver);
                if (!r) TD_ERROR(kTarget, "clipboard watcher failed", {"error", r.error()});
                // Closes the change channel, so the worker sees the platform side end.
                handler.reset();
            },
        .stop = [handle] { handle->stop(); },
        // Weak: the channel closes when the loop lets go of the handler.
        .not_taken =
            [weak = std::weak_ptr(handler)](const td_core::clipboard::ClipboardSnapshot& s) {
                // Locking yields a strong reference for the length of the call, so the handler
                // cannot vanish halfway through. A strong capture would keep the channel open
                // after the loop ended, and the worker would wait for changes that never come.
                if (auto h = weak.lock()) h->not_taken(s);
            },
        .read_again =
            [weak = std::weak_ptr(handler)] {
                if (auto h = weak.lock()) h->read_again();
            },
    };
}

// Moves the queue receivers out of the assembled dependencies, which is why the parameter is not
// const. It must be called one time per assembly: a second call would find the receivers empty and
// the spool request sender gone.
std::shared_ptr<background_tasks::BackgroundTaskDeps> background_deps(assembly::AssembledDependencies& a,
                                                                      std::shared_ptr<td_core::SpaceSwitchPause> switch_pause) {
    auto d = std::make_shared<background_tasks::BackgroundTaskDeps>();
    d->spool_manager = a.spool_manager;
    d->representation_repository = a.representation_repository;
    d->representation_cache = a.representation_cache;
    // Copied rather than moved, so the assembled dependencies keep a sender of their own to the
    // blob worker's queue.
    d->blob_worker_tx = *a.blob_worker_tx;
    d->blob_worker_rx = std::move(a.blob_worker_rx);
    d->spool_request_rx = std::move(a.spool_request_rx);
    // A moved-from optional still counts as engaged. Resetting both makes it visible in the
    // assembled dependencies that the receivers have been taken.
    a.blob_worker_rx.reset();
    a.spool_request_rx.reset();
    // Captures spool through the durable queue; the spool request queue keeps no sender, so its
    // task ends at once.
    a.spool_request_tx.reset();
    d->spool_ttl_days = a.spool_ttl_days;
    d->worker_retry_backoff_ms = a.worker_retry_backoff_ms;
    d->worker_max_attempts = a.worker_max_attempts;
    // The worker gets the same cache, spool manager and representation repository as the
    // surrounding tasks, so a payload staged by one is visible to the other.
    auto& w = d->blob_worker;
    w.cache = a.representation_cache;
    w.spool = a.spool_manager;
    w.representations = a.representation_repository;
    w.blob_writer = a.blob_writer;
    w.hasher = a.content_hasher;
    w.thumbnails = a.thumbnail_repository;
    w.thumbnail_generator = a.thumbnail_generator;
    w.clock = a.clock;
    // Kept beside the wall clock because a monotonic clock does not jump when the system time is
    // changed, which makes it the one to measure elapsed time with.
    w.monotonic = tdlib::async::system_monotonic_clock();
    auto session = a.session;
    // Captures its own copy of the session object and asks it on each call. The answer can
    // therefore change from false to true after wiring; storing the boolean here would freeze it
    // at its start-up value.
    w.session_ready = [session] { return session.is_ready(); };
    // Must be the instance the switch use case holds. With another one, a running switch would not
    // hold back this worker.
    w.switch_pause = std::move(switch_pause);
    return d;
}

// The orphan reconcile.
boost::asio::awaitable<std::expected<std::set<std::string>, std::string>> member_ids(
    td_core::ports::MemberRepositoryPort& members) {
    // A failed listing is returned as an error and never as an empty set. An empty set means "no
    // members", and the callers would then take each stored peer row for an orphan and remove it.
    auto listed = co_await members.list();
    if (!listed) co_return std::unexpected("list members: " + listed.error().to_string());
    // Holds the ids in string form, which is also how orphans_of looks them up; both sides have to
    // use the same form.
    std::set<std::string> ids;
    for (const auto& m : *listed) ids.insert(m.device_id.str());
    co_return ids;
}

// Works for differing row types because the caller supplies how to read the device id. The result
// keeps the order of the rows and repeats an id that occurs in several orphan rows. With members
// {A, B} and rows A, C, B, D it returns C, D; with no members it returns the id of each row, and
// with no rows it is empty.
template <class Rows, class IdOf>
std::vector<td_core::DeviceId> orphans_of(const Rows& rows, const std::set<std::string>& members, IdOf id_of) {
    std::vector<td_core::DeviceId> out;
    for (const auto& row : rows) {
        if (!members.contains(id_of(row).str())) out.push_back(id_of(row));
    }
    return out;
}

}  // namespace

// Fails only when one of the two listings fails, and in that case nothing has been removed. Both
// repositories are held by reference, so they must outlive the coroutine. Running it again after a
// success is harmless, as the removed rows are no longer listed.
boost::asio::awaitable<std::expected<void, std::string>> reconcile_peer_addr_orphans(
    td_core::ports::MemberRepositoryPort& members, td_core::ports::PeerAddressRepository& peer_addresses) {
    auto ids = co_await member_ids(members);
    if (!ids) co_return std::unexpected(ids.error());
    auto rows = co_await peer_addresses.list();
    if (!rows) co_return std::unexpected("list peer addresses: " + rows.error().to_string());
    // The return type is spelled out because a lambda without it would return the id by value and
    // copy it for each lookup.
    const auto orphans = orphans_of(*rows, *ids, [](const auto& r) -> const td_core::DeviceId& { return r.device_id; });
    if (orphans.empty()) {
        TD_DEBUG(kTarget, "peer_addr reconcile: no orphans");
        co_return std::expected<void, std::string>{};
    }
    TD_INFO(kTarget, "peer_addr reconcile: removing orphan entries (in peer_addr_repo but not in member_repo)",
            {"orphan_count", orphans.size()});
    for (const auto& id : orphans) {
        // Orphans are removed one by one, so a failure leaves the earlier removals in place and
        // the loop goes on to the next id. With orphans C and D, a failure on C is logged and D is
        // still removed; the function then reports success.
        auto removed = co_await peer_addresses.remove(id);
        if (removed) {
            TD_INFO(kTarget, "peer_addr reconcile: removed orphan", {"device_id", id.str()});
        } else {
            TD_WARN(kTarget, "peer_addr reconcile: failed to remove orphan; will retry next boot", {"device_id", id.str()},
                    {"error", removed.error().to_string()});
        }
    }
    co_return std::expected<void, std::string>{};
}

// Follows the same steps and the same failure rules as the peer address version, against the
// trusted peer table. The two are separate coroutines, so an error in one listing does not by
// itself prevent the other cleanup.
boost::asio::awaitable<std::expected<void, std::string>> reconcile_trusted_peer_orphans(
    td_core::ports::MemberRepositoryPort& members, td_core::ports::TrustedPeerRepositoryPort& trusted_peers) {
    auto ids = co_await member_ids(members);
    if (!ids) co_return std::unexpected(ids.error());
    auto rows = co_await trusted_peers.list();
    if (!rows) co_return std::unexpected("list trusted peers: " + rows.error().to_string());
    // Trusted peer rows name the device in a different field from address rows; this accessor is
    // the one difference in how orphans are found.
    const auto orphans =
        orphans_of(*rows, *ids, [](const auto& r) -> const td_core::DeviceId& { return r.peer_device_id; });
    if (orphans.empty()) {
        TD_DEBUG(kTarget, "trusted_peer reconcile: no orphans");
        co_return std::expected<void, std::string>{};
    }
    TD_INFO(kTarget, "trusted_peer reconcile: removing orphan entries (in trusted_peer_repo but not in member_repo)",
            {"orphan_count", orphans.size()});
    for (const auto& id : orphans) {
        auto removed = co_await trusted_peers.remove(id);
        if (removed) {
            // The repository's own answer is logged too, since a call that succeeds does not by
            // itself tell whether a row was there to remove.
            TD_INFO(kTarget, "trusted_peer reconcile: removed orphan", {"device_id", id.str()}, {"removed", *removed});
        } else {
            TD_WARN(kTarget, "trusted_peer reconcile: failed to remove orphan; will retry next boot",
                    {"device_id", id.str()}, {"error", removed.error().to_string()});
        }
    }
    co_return std::expected<void, std::string>{};
}

namespace {

namespace clipboard_capture = td_application::clipboard_capture;
namespace facade = td_application::facade;
namespace pairing_outbound = td_application::pairing_outbound;
namespace usecases = td_application::usecases;

// The adapters and stores of the profile, built on the blocking pool.
boost::asio::awaitable<std::expected<std::shared_ptr<assembly::AssembledDependencies>, Error>> assemble() {
    using Out = std::expected<std::shared_ptr<assembly::AssembledDependencies>, Error>;
    using Assembled = std::expected<assembly::AssembledDependencies, BootstrapInitError>;
    // The result is nested: the outer layer tells whether the blocking call ran to its end, the
    // inner one whether the assembly succeeded. Both have to be checked, outer first, before the
    // value is taken out. The assembly runs on the blocking pool so that its work does not hold up
    // the event loop.
    auto built = co_await tdlib::async::run_blocking(
        []() -> Assembled { return assembly::assemble_dependencies(assembly::BootstrapConfig{}); });
    if (!built) co_return Out(std::unexpected(Error::msg(built.error().to_string())));
    if (!*built) co_return Out(std::unexpected(wiring_failed(built->error())));
    // The dependencies go behind a shared pointer because the daemon has to own them after
    // init_dependencies has returned.
    co_return std::make_shared<assembly::AssembledDependencies>(std::move(**built));
}

// Start-up recovery of the stores, before any peer connects or any fetch begins: peer rows of
// devices that are no longer members, and what a fetch cut short by a stop left for an entry
// never stored.
boost::asio::awaitable<void> recover_stores(const assembly::AssembledDependencies& a) {
    // Comes before the peer connections are built, so these never start from the address of a
    // device that has left the space.
    co_await builders::reconcile_orphans(*a.member_repository, *a.peer_address_repository, *a.trusted_peer_repository);
    // Named: no temporaries in a co_await (HACKING.md).
    auto remove_leftovers = [pool = *a.pool, dir = a.file_cache_dir] { return file_cache_leftovers::remove_leftovers(dir, pool); };
    // Best effort: the result is dropped, and files that could not be removed do not keep the
    // daemon from starting. The closure owns copies of the directory and the pool handle, so it
    // does not refer to this coroutine's arguments from the other thread.
    auto leftovers_removed = co_await tdlib::async::run_blocking(remove_leftovers);
    (void)leftovers_removed;
}

// Start-up recovery of a join stopped mid-way: finished or undone, before anything resumes the
// session.
boost::asio::awaitable<void> settle_unfinished_join(facade::space_setup::facade::SpaceSetupFacade& space_setup) {
    // A failure is logged and start-up goes on, so callers cannot conclude from the return that
    // the join is settled.
    if (auto settled = co_await space_setup.settle_unfinished_join(); !settled)
        TD_WARN(kTarget, "settling an unfinished join failed", {"error", settled.error().to_string()});
}

// Setting up, unlocking and switching the space.
struct SetupWiring {
    // Shares its switch use case with the space setup facade below, so unlocking and switching act
    // on the same one.
    std::shared_ptr<facade::encryption::EncryptionFacade> encryption;
    // Every load-modify-save of the settings document in the process takes this one lock.
    std::shared_ptr<tdlib::async::Mutex> settings_write_lock;
    // Captures and inbound entries wait while a switch replaces the key they would be sealed under.
    std::shared_ptr<td_core::SpaceSwitchPause> switch_pause;
    // Needed early in start-up: the unfinished join is settled through it before the clipboard is
    // wired.
    std::shared_ptr<facade::space_setup::facade::SpaceSetupFacade> space_setup;
};

// Connects the use cases first and the facades last, since the facades take the use cases as
// constructor arguments. The returned struct carries the objects that later wiring steps must
// reuse instead of creating their own.
SetupWiring wire_space_setup(const assembly::AssembledDependencies& a, const space_setup::SpaceSetupAssembly& space) {
    SetupWiring w;
    // Goes to the initialise use case here and to the settings facade in app_facade. Two separate
    // locks would let one writer save over a change the other had made between its load and its
    // save.
    w.settings_write_lock = std::make_shared<tdlib::async::Mutex>();
    auto initialize_space = std::make_shared<usecases::setup::initialize_space::InitializeSpaceUseCase>(
        a.space_access, space.identity, a.device_id_port, a.member_repository, a.setup_status, a.settings, a.clock,
        w.settings_write_lock);
    // Taken from the assembly, not created here, so that anything else built from the same
    // assembly refers to the same pause.
    w.switch_pause = a.switch_pause;
    // Covers the member, trusted peer and address repositories together with the pending sponsor.
    // The switch use case and the setup facade share this instance, so they keep a sponsor's
    // records in the same places.
    auto sponsor_records = std::make_shared<pairing_outbound::SponsorRecords>(
        a.member_repository, a.trusted_peer_repository, a.peer_address_repository, a.pending_sponsor);
    auto switch_space = std::make_shared<usecases::setup::switch_space::SwitchSpaceUseCase>(
        usecases::setup::switch_space::SwitchSpacePorts{
            .setup_status = a.setup_status,
            .migration_state = a.migration_state,
            .key_migration = a.key_migration,
            .backups = a.migration_backup_repository,
            .inline_cipher = a.blob_cipher,
            .joiner_handshake = space.pairing ? space.pairing->handles.joiner : nullptr,
            .sponsor_records = sponsor_records,
            .clock = a.clock,
            .blob_files = a.blob_file_migration,
            .pause = w.switch_pause,
            .space_access = a.space_access,
        });
    w.encryption = std::make_shared<facade::encryption::EncryptionFacade>(a.setup_status, a.space_access, switch_space);
    // Wrapped in the adapter because the facade depends on an interface for this check, while the
    // use case is a concrete class.
    auto reachability = std::make_shared<UseCaseReachability>(
        std::make_shared<usecases::presence::ensure_reachable_all::EnsureReachableAllUseCase>(
            a.peer_address_repository, space.presence, a.device_identity));
    w.space_setup = std::make_shared<facade::space_setup::facade::SpaceSetupFacade>(
        a.setup_status, a.space_access, initialize_space, switch_space, reachability,
        space.pairing->issue_invitation, space.pairing->handles.redeem,
        facade::space_setup::facade::SetupStores{.settings = a.settings,
                                                 .holder = space.pairing->holder,
                                                 .migration_state = a.migration_state,
                                                 .migration_backup = a.migration_backup_repository,
                                                 .sponsor_records = sponsor_records});
    // The local API announces the sponsor side's pairing outcomes to its clients.
    w.space_setup->set_pairing_completion(space.pairing->handles.completions);
    return w;
}

// Local captures and entries from paired devices, stored, indexed and announced.
struct ClipboardWiring {
    // The event hub of the local API's clients; its first receiver is dropped, so sends fail until
    // a client subscribes.
    td_webserver::api::EventHub event_hub;
    // Held here because both the search worker and the search facade need this same coordinator.
    std::shared_ptr<facade::search::coordinator::SearchCoordinator> search_coordinator;
    std::shared_ptr<facade::search::SearchFacade> search_facade;
    // Not complete when returned: the capture gate and the switch pause are filled in by the
    // deferred workers' builder, because the gate exists only once the daemon supplies it.
    std::shared_ptr<watcher::ClipboardWatcherPorts> watcher_ports;
    std::shared_ptr<inbound_sync::InboundClipboardSyncPorts> inbound_ports;
};

// Builds the local and the inbound path side by side because they share the capture facade, live
// index, event sender and latest local copy. The pause given here goes to the inbound side; the
// watcher's ports get theirs later.
ClipboardWiring wire_clipboard(const assembly::AssembledDependencies& a, const space_setup::SpaceSetupAssembly& space,
                               std::shared_ptr<td_core::SpaceSwitchPause> switch_pause) {
    auto capture = std::make_shared<clipboard_capture::ClipboardCaptureFacade>(
        std::make_shared<clipboard_capture::CaptureClipboardUseCase>(clipboard_capture::CaptureServices{
            a.entry_repository, a.event_writer, a.selection_policy, a.normalizer, a.device_identity,
            a.representation_cache, a.spool_queue, a.clock}));
    // Search: one coordinator per daemon, shared by its worker and the local API; captured entries
    // are indexed as they arrive.
    auto search_pipeline = std::make_shared<td_infra::search::pipeline::SearchPipeline>();
    // Passed to both the coordinator and the live index, so text indexed on arrival and text
    // indexed by the coordinator come from the same stores.
    const facade::search::stored_content::StoredContentSources stored_content{
        .representations = a.representation_repository,
        .selections = a.selection_repository,
        .blobs = a.blob_store,
        .unsettled = a.payload_resolver,
    };
    auto search_coordinator = facade::search::coordinator::SearchCoordinator::create({
        .expected_version = std::string(td_core::kSearchIndexVersion),
        .index = a.search_index,
        .search_key = a.search_key,
        .pipeline = search_pipeline,
        .entries = a.entry_repository,
        .stored = stored_content,
    });
    auto search_facade = std::make_shared<facade::search::SearchFacade>(a.search_index, search_coordinator);
    auto live_index = std::make_shared<facade::clipboard_live_index::ClipboardLiveIndexFacade>(
        facade::clipboard_live_index::ClipboardLiveIndexServices{a.entry_repository, stored_content, a.search_key,
                                                                 search_pipeline, a.search_index});

    auto event_hub = td_webserver::api::new_event_hub();
    // Shared by the watcher and the inbound use case, which lets one side see what the other last
    // recorded as a local copy. With two instances each side would know only its own.
    auto local_copy = std::make_shared<td_core::clipboard::LatestLocalCopy>();
    // The gate is null for now and is replaced before the watcher worker is built, so these ports
    // must not be given to a worker earlier.
    auto watcher_ports = std::make_shared<watcher::ClipboardWatcherPorts>(watcher::ClipboardWatcherPorts{
        .events = td_webserver::api::hub_event_sender(event_hub),
        .change_origin = a.change_origin,
        .capture_gate = nullptr,
        .capture = capture,
        .live_index = live_index,
        // Every local capture goes to the paired devices.
        .outbound = std::make_shared<facade::clipboard_outbound::ClipboardOutboundFacade>(a.settings, space.clipboard_sync,
                                                                                          space.blob_transfer),
        .clock = a.clock,
        .local_copy = local_copy,
        .entries = a.entry_repository,
        .session_ready = [session = a.session] { return session.is_ready(); },
    });
    // Entries from paired devices: stored through the same capture pipeline, written through the
    // one write coordinator (passive mode too), announced, indexed; never sent on.
    namespace apply_inbound = usecases::clipboard_sync::apply_inbound;
    // Reuses the watcher's event sender, so local and remote entries reach clients through the
    // same hub. It has no outbound port, which is what keeps a received entry from being sent on
    // to other devices.
    auto inbound_ports = std::make_shared<inbound_sync::InboundClipboardSyncPorts>(inbound_sync::InboundClipboardSyncPorts{
        .sync = space.clipboard_sync,
        .apply = std::make_shared<apply_inbound::ApplyInboundUseCase>(apply_inbound::ApplyInboundServices{
            .entries = a.entry_repository,
            .capture = capture,
            .clipboard = a.clipboard_write_coordinator,
            // Files go below the profile's file cache, one directory per local entry.
            .materializer = std::make_shared<apply_inbound::InboundBlobMaterializer>(a.file_cache_dir, space.blob_transfer),
            .events = a.host_event_emitter,
            .clock = a.clock,
            .local_copy = local_copy,
            .local_device = a.device_identity->current_device_id().str(),
        }),
        .events = watcher_ports->events,
        .live_index = live_index,
        .clock = a.clock,
        .switch_pause = std::move(switch_pause),
    });
    // The coordinator is moved here after the search facade took its own reference, so moving it
    // leaves the facade intact.
    return ClipboardWiring{
        .event_hub = std::move(event_hub),
        .search_coordinator = std::move(search_coordinator),
        .search_facade = std::move(search_facade),
        .watcher_ports = std::move(watcher_ports),
        .inbound_ports = std::move(inbound_ports),
    };
}

// Restores to the system clipboard go through the daemon's one write coordinator; passive mode
// refuses them.
std::shared_ptr<facade::clipboard_restore::ClipboardRestoreFacade> clipboard_restore_facade(
    const assembly::AssembledDependencies& a) {
    namespace restore = usecases::clipboard_restore::restore_selection;
    // Read when the facade is built, so a later change of the environment has no effect on
    // restores in a running daemon. The daemon's mode hook uses the same function, which keeps the
    // two readings consistent.
    const bool passive =
        non_gui_runtime::clipboard_integration_mode_from_env() == td_core::ClipboardIntegrationMode::Passive;
    auto restore_usecase = std::make_shared<restore::RestoreSelectionUseCase>(
        restore::RestoreServices{a.entry_repository, a.selection_repository, a.representation_repository, a.blob_store,
                                 a.clipboard_write_coordinator, a.clock, passive});
    return std::make_shared<facade::clipboard_restore::ClipboardRestoreFacade>(restore_usecase, a.entry_repository, a.clock);
}

// The application facades the local API reaches.
std::shared_ptr<facade::app_facade::AppFacade> app_facade(const assembly::AssembledDependencies& a,
                                                          const space_setup::SpaceSetupAssembly& space,
                                                          const SetupWiring& setup, const ClipboardWiring& clipboard,
                                                          std::shared_ptr<facade::upgrade::UpgradeFacade> upgrade,
                                                          const td_desktop::daemon::AppPaths& paths) {
    // Starts with the facades the constructor requires and attaches the rest through setters. The
    // object is shared with the keep-alive worker and the daemon, so it should be fully set before
    // it is returned.
    auto app = std::make_shared<facade::app_facade::AppFacade>(space.roster, setup.space_setup, clipboard_restore_facade(a),
                                                               clipboard.search_facade);
    // The handshake state lives for the process; the upgrade facade reads the profile's cursor.
    app->set_lifecycle(std::make_shared<facade::lifecycle::LifecycleFacade>(
        std::make_shared<td_desktop::daemon::InMemoryLifecycleState>()));
    app->set_upgrade(std::move(upgrade));
    // Has to take the lock from the setup wiring and not a new one, because initialising a space
    // writes the same settings document.
    app->set_settings(std::make_shared<facade::settings::facade::SettingsFacade>(a.settings, setup.settings_write_lock));
    app->set_device(std::make_shared<facade::device::DeviceFacade>(a.device_identity, a.settings));
    // Passes the node's own blob port, so that deleting an entry releases the blobs held by this
    // node's store.
    app->set_clipboard_history(clipboard_history_facade(a, space.node_ports.blob_transfer));
    app->set_resource(std::make_shared<facade::resource::ResourceFacade>(a.representation_repository,
                                                                         a.thumbnail_repository, a.blob_store));
    app->set_encryption(setup.encryption);
    // The paths are given by position: database, vault, cache, logs, spool. Several of them would
    // still compile in the wrong order, so keep the sequence in step with the struct.
    app->set_storage(std::make_shared<facade::storage::StorageFacade>(
        facade::storage::StoragePaths{paths.db_path, paths.vault_dir, paths.cache_dir, paths.logs_dir, paths.spool_dir},
        a.cache_fs));
    return app;
}

// The workers started on the ready signal, in start order, over the daemon's capture gate.
auto deferred_workers(const assembly::AssembledDependencies& a, const ClipboardWiring& clipboard,
                      std::shared_ptr<td_core::SpaceSwitchPause> switch_pause,
                      std::shared_ptr<facade::app_facade::AppFacade> app) {
    // Captures shared pointers and values, no references to the wiring structs, because it is
    // called after init_dependencies has returned. The keep-alive interval is read at this point,
    // not when the workers are built.
    return [watcher_ports = clipboard.watcher_ports, inbound_ports = clipboard.inbound_ports,
            system_clipboard = a.system_clipboard.port, clipboard_disabled = a.system_clipboard.disabled,
            search_coordinator = clipboard.search_coordinator, event_hub = clipboard.event_hub,
            switch_pause = std::move(switch_pause), clock = a.clock, app = std::move(app),
            keepalive_interval = keepalive_interval_from_env()](std::shared_ptr<td_core::CaptureGate> gate) {
        using td_desktop::daemon::IdleWorker;
        // The list has four workers in either case, since a disabled clipboard swaps the watcher
        // for an idle worker of the same name and leaves the other three as they are.
        std::vector<std::shared_ptr<DaemonWorker>> out;
        if (clipboard_disabled) {
            // Nothing to watch: the worker waits for the shutdown.
            out.push_back(std::make_shared<IdleWorker>("clipboard-watcher"));
        } else {
            // The closure keeps the gate alive and asks it at each call, so opening or closing it
            // later takes effect without rebuilding the worker. Both assignments must come before
            // the worker is built on these ports.
            watcher_ports->capture_gate = [gate] { return gate->is_open(); };
            watcher_ports->switch_pause = switch_pause;
            auto platform = [](auto clipboard, auto changes) { return x11_watcher(std::move(clipboard), std::move(changes)); };
            out.push_back(std::make_shared<watcher::ClipboardWatcherWorker>(system_clipboard, watcher_ports, platform));
        }
        out.push_back(std::make_shared<inbound_sync::InboundClipboardSyncWorker>(inbound_ports));
        out.push_back(std::make_shared<td_desktop::daemon::search::coordinator::SearchCoordinatorWorker>(
            search_coordinator, event_hub, clock));
        out.push_back(std::make_shared<td_desktop::daemon::workers::peer_keepalive::PeerKeepaliveWorker>(app, keepalive_interval));
        return out;
    };
}

}  // namespace

// Any early return hands back an error with no partly built dependencies. What it had created by
// then is released with the coroutine's locals.
boost::asio::awaitable<std::expected<DaemonDependencies, Error>> init_dependencies() {
    using Out = std::expected<DaemonDependencies, Error>;
    // Comes first so that the log messages of the later steps, recovery included, have somewhere
    // to go.
    if (auto traced = init_tracing(); !traced) co_return Out(std::unexpected(traced.error()));
    install_panic_logging_hook();

    auto assembled = co_await assemble();
    if (!assembled) co_return Out(std::unexpected(assembled.error()));
    auto& a = **assembled;
    // A path failure ends start-up before recovery has changed any store.
    auto paths = resolve_paths();
    if (!paths) co_return Out(std::unexpected(paths.error()));

    co_await recover_stores(a);
    // Placed after the store recovery because this step builds the parts that talk to peers, and
    // they should find the cleaned tables.
    auto space_built = co_await space_setup::build_space_setup_assembly(a);
    if (!space_built) {
        co_return Out(std::unexpected(Error::msg("Slice 1+ assembly build failed: " + space_built.error().to_string())));
    }
    auto space = std::make_shared<space_setup::SpaceSetupAssembly>(std::move(*space_built));
    const auto setup = wire_space_setup(a, *space);
    // Needs the facade from the line above and must end before the daemon gets to resume a session
    // through the returned dependencies. Otherwise a session could be resumed on a half-finished
    // join.
    co_await settle_unfinished_join(*setup.space_setup);
    const auto clipboard = wire_clipboard(a, *space, setup.switch_pause);

    DaemonDependencies deps;
    auto upgrade_facade = std::make_shared<facade::upgrade::UpgradeFacade>(a.upgrade_cursor, a.setup_status);
    // Must be set before the deferred workers are built below, as they take a copy of this pointer
    // for the keep-alive worker.
    deps.app = app_facade(a, *space, setup, clipboard, upgrade_facade, *paths);
    deps.event_hub = clipboard.event_hub;
    deps.clipboard_sync = space->clipboard_sync;
    deps.paths = *paths;
    deps.local_device_id = a.device_id;
    deps.host_event_emitter = a.host_event_emitter;
    // Without a file transfer repository the lifecycle is left unset, so users of that field have
    // to allow for its absence.
    if (a.file_transfer_repository) {
        deps.file_transfer_lifecycle = file_transfer_lifecycle::lifecycle_for(
            {a.file_transfer_repository, a.clock, a.host_event_emitter, paths->file_cache_dir});
    }
    deps.clock = a.clock;
    // The upgrade facade here is the instance given to the application facade, so the daemon's
    // start-up and the local API see the same upgrade state.
    deps.upgrade = td_desktop::daemon::UpgradeStores{upgrade_facade, a.upgrade_cursor};
    deps.settings = a.settings;
    deps.encryption = std::make_shared<EncryptionRecovery>(setup.encryption);
    deps.space_setup = std::make_shared<SpaceSetup>(setup.space_setup);
    deps.router_slot = space->router_slot;
    deps.build_deferred_workers = deferred_workers(a, clipboard, setup.switch_pause, deps.app);
    // Takes the queue receivers out of the assembled dependencies, so code placed after this line
    // can no longer use them.
    auto tasks = background_deps(a, setup.switch_pause);
    // The receivers live behind a shared pointer, so copying this callable does not copy or split
    // the queues. They can still be consumed just once, so the callable is meant to be run one
    // time.
    deps.start_background_tasks = [tasks](std::shared_ptr<td_desktop::daemon::TaskRegistry> registry) {
        return background_tasks::start_background_tasks(tasks, std::move(registry));
    };
    struct KeepAlive {
        std::shared_ptr<assembly::AssembledDependencies> assembled;
        std::shared_ptr<space_setup::SpaceSetupAssembly> space;
        std::shared_ptr<facade::encryption::EncryptionFacade> encryption;
    };
    // Ties the lifetime of the assembled adapters and the space assembly to the returned
    // dependencies. Without it, whatever no other field refers to would be destroyed when this
    // coroutine ends.
    deps.keep_alive = std::make_shared<KeepAlive>(KeepAlive{*assembled, space, setup.encryption});
    // Left unset when there is no pool. The closure has its own copy of the pool handle, so it can
    // be called without going through the assembled dependencies.
    if (a.pool) deps.close_storage = [pool = *a.pool] { pool.close(); };
    TD_DEBUG(kTarget, "dependencies initialised");
    co_return deps;
}

// The functions are handed over uncalled. The daemon decides when each runs, and nothing is built
// or read from the environment by asking for the hooks.
td_desktop::daemon::DaemonHooks daemon_hooks() {
    return td_desktop::daemon::DaemonHooks{
        .resolve_paths = resolve_paths,
        .init_dependencies = init_dependencies,
        .clipboard_integration_mode = non_gui_runtime::clipboard_integration_mode_from_env,
    };
}

std::expected<void, Error> run_daemon(td_desktop::daemon::DaemonRunMode mode) {
    // Returns when the daemon has ended or failed to start; the result is passed to the caller
    // unchanged after the telemetry step.
    auto result = td_desktop::daemon::run_daemon(mode, daemon_hooks());
    // After a clean stop everything ended before it, the last request's spans included, still
    // goes out. A failed start leaves standard error to its one error line.
    if (result) finish_telemetry();
    return result;
}

}  // namespace td_bootstrap::init
