/*
 * Builds the whole dependency set in one straight pass and returns it, or the first error met.
 * Directories come first, then the database pool and secret storage; repositories, ciphers, stores
 * and queues are layered on those. Objects share state through what they are given: one pool, one
 * clock, one encryption session, one representation cache. Order matters, since later steps read
 * members of the result that earlier steps filled. No task is started here: the receiving ends of
 * both channels are left in the result for a consumer to take.
 */
#include "td_bootstrap/composition.hpp"

#include <cstdlib>
#include <mutex>

#include "td_bootstrap/app_dirs.hpp"
#include "td_bootstrap/assembly.hpp"
#include "td_bootstrap/non_gui_runtime.hpp"
#include "td_infra/app_version_state.hpp"
#include "td_infra/blob/blob_writer.hpp"
#include "td_infra/blob/filesystem_store.hpp"
#include "td_infra/clipboard/change_origin.hpp"
#include "td_infra/clipboard/chunked_transfer.hpp"
#include "td_infra/clipboard/content_hasher.hpp"
#include "td_infra/clipboard/normalizer.hpp"
#include "td_infra/clipboard/payload_resolver.hpp"
#include "td_infra/fs/cache_fs.hpp"
#include "td_infra/system/device_id.hpp"
#include "td_platform/clipboard/selection_policy.hpp"
#include "td_infra/clipboard/thumbnail_generator.hpp"
#include "td_infra/db/repositories/blob_reference_repo.hpp"
#include "td_infra/db/repositories/blob_repo.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"
#include "td_infra/db/repositories/clipboard_thumbnail_repo.hpp"
#include "td_infra/db/repositories/file_transfer_repo.hpp"
#include "td_infra/db/repositories/clipboard_history_batch_repo.hpp"
#include "td_infra/db/repositories/migration_repo.hpp"
#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/db/repositories/trusted_peer_repo.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/migration_state.hpp"
#include "td_infra/search/search_key_derivation.hpp"
#include "td_infra/search/sqlite_index.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_infra/security/decrypting_history_batch_repo.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "td_infra/security/key_material.hpp"
#include "td_infra/security/key_migration_adapter.hpp"
#include "td_infra/security/pairing_transcript.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_infra/setup_status.hpp"
#include "td_platform/clipboard/local_clipboard.hpp"
#include "td_platform/secure_storage/secure_storage.hpp"
#include "tdlib/log/log.hpp"

namespace td_bootstrap::composition {
namespace {

using Kind = BootstrapInitError::Kind;
// Log lines from this code carry the assembly target, so a filter on the composition namespace
// misses them.
constexpr const char* kTarget = "td_bootstrap::assembly";
// Directory name of the peer node's content-addressed blob store.
constexpr const char* kNodeBlobStoreDir = "node-blobs";

// One change-origin tracker per process: a second composition reuses the first one's.
std::shared_ptr<td_core::clipboard::ClipboardChangeOriginPort> clipboard_change_origin() {
    // The lock covers both the check and the creation, so two compositions running at once cannot
    // each make a tracker. The static pointer keeps the tracker alive after a composition that
    // used it is gone.
    static std::mutex mutex;
    static std::shared_ptr<td_core::clipboard::ClipboardChangeOriginPort> cell;
    std::lock_guard lock(mutex);
    if (!cell) cell = std::make_shared<td_infra::clipboard::change_origin::ChangeOriginTracker>();
    return cell;
}

// The opener used when the caller passes none. The false flag marks a real clipboard; the no-op
// binding made further down carries true.
std::expected<SystemClipboardBinding, std::string> open_local_clipboard() {
    auto clipboard = td_platform::clipboard::LocalClipboard::create();
    if (!clipboard) return std::unexpected(clipboard.error());
    return SystemClipboardBinding{false, *clipboard};
}

}  // namespace

// Only the presence of the variable counts, not its value: setting it to 0 disables the clipboard
// too.
bool system_clipboard_disabled() { return std::getenv("TD_DISABLE_SYSTEM_CLIPBOARD") != nullptr; }

// A failing step returns at once and the partly filled result is destroyed, but nothing here
// undoes what earlier steps wrote to disk. Passing a null opener selects the local clipboard.
std::expected<AssembledDependencies, BootstrapInitError> assemble_dependencies(const BootstrapConfig& config,
                                                                               ClipboardOpener open_clipboard) {
    using namespace td_infra;
    using Fail = std::unexpected<BootstrapInitError>;
    AssembledDependencies out;

    auto dirs = resolve_app_dirs();
    if (!dirs) return Fail(dirs.error());
    out.paths = resolve_database_path(*dirs);
    // The override moves the database file alone. With database_path set to /tmp/a.db, that file
    // is opened while the vault, settings and spool still come from the resolved directories. It
    // has to be applied before the pool is opened.
    if (!config.database_path.empty()) out.paths.db_path = config.database_path;
    const auto& paths = out.paths;

    auto pool = db::init_db_pool(paths.db_path.string());
    if (!pool) return Fail(BootstrapInitError{Kind::DatabaseInit, pool.error()});
    out.pool = *pool;

    // Key material and key migration are both built on this one storage object, so they work on
    // the same stored secrets.
    auto secrets = td_platform::secure_storage::create_secure_storage(
        td_platform::secure_storage::detect_secure_storage_capability(), paths.app_data_root);
    if (!secrets) return Fail(BootstrapInitError{Kind::SecureStorageInit, secrets.error()});
    out.secure_storage = *secrets;

    out.clock = std::make_shared<tdlib::async::SystemClock>();
    using namespace td_infra::db::repositories;
    // These three repositories stay local. The result receives only the cipher-backed wrappers
    // built around them further down, so code using the result does not bypass encryption by
    // picking the raw one.
    auto entries = std::make_shared<SqliteClipboardEntryRepository>(*out.pool);
    auto events = std::make_shared<SqliteClipboardEventRepository>(*out.pool);
    auto representations = std::make_shared<SqliteRepresentationRepository>(*out.pool);
    out.member_repository = std::make_shared<SqliteSpaceMemberRepository>(*out.pool);
    out.trusted_peer_repository = std::make_shared<SqliteTrustedPeerRepository>(*out.pool);
    out.peer_address_repository = std::make_shared<SqlitePeerAddressRepository>(*out.pool);
    out.blob_reference_repository = std::make_shared<SqliteBlobReferenceRepository>(*out.pool, out.clock);
    out.blob_repository = std::make_shared<SqliteBlobRepository>(*out.pool);
    out.thumbnail_repository = std::make_shared<SqliteThumbnailRepository>(*out.pool);

    out.thumbnail_generator = std::make_shared<clipboard::ThumbnailGenerator>(128);

    out.key_slot_store = std::make_shared<fs::key_slot_store::FileKeySlotStore>(paths.vault_dir / "keyslot.json");
    auto key_material = std::make_shared<security::key_material::KeyMaterialService>(out.secure_storage, out.key_slot_store);

    out.settings = std::make_shared<settings::repository::FileSettingsRepository>(paths.settings_path);
    out.setup_status = std::make_shared<setup_status::FileSetupStatusRepository>(paths.vault_dir / ".setup_status");
    out.upgrade_cursor = std::make_shared<app_version_state::FileUpgradeCursorStore>(paths.app_data_root / "upgrade-cursor.json");
    out.migration_state = std::make_shared<migration_state::FileMigrationStateStore>(paths.vault_dir / ".migration_state");

    out.migration_backup_repository = std::make_shared<SqliteMigrationRepository>(*out.pool);
    out.selection_repository = std::make_shared<SqliteClipboardSelectionRepository>(*out.pool);
    out.file_transfer_repository = std::make_shared<SqliteFileTransferRepository>(*out.pool);

    // Default limits: of the caller's config only the database path is read. This must precede the
    // threshold, cache, spool and worker values taken from it below.
    out.storage = ClipboardStorageConfig{};

    // The variable wins over the caller's opener, which is then not called at all.
    if (system_clipboard_disabled()) {
        TD_INFO(kTarget,
                "TD_DISABLE_SYSTEM_CLIPBOARD set; substituting NoopSystemClipboard (any clipboard capture / write is a no-op)");
        out.system_clipboard = SystemClipboardBinding{true, std::make_shared<td_platform::clipboard::NoopSystemClipboard>()};
    } else {
        // An opener error of "no display" reaches the caller as "Failed to create clipboard: no
        // display", under the ClipboardInit kind.
        auto opened = (open_clipboard != nullptr ? open_clipboard : open_local_clipboard)();
        if (!opened) return Fail(BootstrapInitError{Kind::ClipboardInit, "Failed to create clipboard: " + opened.error()});
        out.system_clipboard = std::move(*opened);
    }

    // Comes after the clipboard step, so a start that fails there has not yet created a device id.
    // The helper's error is already a BootstrapInitError and is passed on unchanged.
    auto device_id = assembly::load_or_create_device_id(paths.vault_dir);
    if (!device_id) return Fail(device_id.error());
    out.device_id = *device_id;
    // One object serves both device ports, so they cannot report different ids.
    auto fixed_device_id = std::make_shared<system::device_id::FixedDeviceId>(td_core::DeviceId(out.device_id));
    out.device_id_port = fixed_device_id;
    out.device_identity = fixed_device_id;

    // Runs before the blob store on the same vault is built; its outcome is not examined and does
    // not stop the start.
    assembly::purge_v2_blobs(paths.vault_dir);
    auto plain_blobs = std::make_shared<blob::filesystem_store::FilesystemBlobStore>(paths.vault_dir / "blobs");

    // Locked until the start-up recovery or the API unlocks it; every cipher shares it.
    out.session = security::session::EncryptionSession();
    // The store, space access and both ciphers receive the same session, so it must be assigned
    // before any of them is built: unlocking through space access reaches the others only through
    // that shared session. The plain store stays local, and the blob writer goes through the
    // encrypting one.
    out.blob_store = std::make_shared<security::encrypted_blob_store::EncryptedBlobStore>(plain_blobs, out.session);
    out.blob_writer = std::make_shared<blob::blob_writer::BlobWriter>(out.blob_store, out.blob_repository, out.clock);
    // The normalizer takes the core config type, not the bootstrap one held in the result, so the
    // threshold is copied across by hand. A further limit added to the bootstrap config does not
    // reach the normalizer unless it is copied here as well.
    auto capture_config = std::make_shared<td_core::clipboard::ClipboardStorageConfig>();
    capture_config->inline_threshold_bytes = static_cast<std::int64_t>(out.storage.inline_threshold_bytes);
    out.normalizer = std::make_shared<clipboard::normalizer::ClipboardNormalizer>(capture_config);

    // Space access, search key derivation and the search index share this profile object, which
    // keeps them on the same profile.
    out.current_profile = std::make_shared<security::default_current_profile::DefaultCurrentProfile>("default");
    out.space_access = std::make_shared<security::space_access_adapter::SpaceAccessAdapter>(key_material, out.current_profile,
                                                                                            out.session);
    out.search_key = std::make_shared<search::search_key_derivation::SearchKeyDerivation>(out.space_access, out.current_profile);

    out.blob_cipher = std::make_shared<security::blob_cipher_adapter::BlobCipherAdapter>(out.session);
    out.transfer_cipher = std::make_shared<clipboard::chunked_transfer::ChunkedTransferCipher>(out.session);
    // The index is given the derivation object rather than a finished key, so it can be built
    // while the session is still locked.
    out.search_index = std::make_shared<search::sqlite_index::SqliteSearchIndex>(*out.pool, out.current_profile,
                                                                                 out.search_key, out.blob_cipher);
    out.event_writer = std::make_shared<security::encrypting_clipboard_event_writer::EncryptingClipboardEventWriter>(
        events, out.blob_cipher);
    out.representation_repository =
        std::make_shared<security::decrypting_representation_repo::DecryptingRepresentationRepository>(representations,
                                                                                                       out.blob_cipher);
    // Entry titles hold the start of the copied text: stored sealed, like inline data.
    out.entry_repository =
        std::make_shared<security::encrypting_entry_repository::EncryptingEntryRepository>(entries, out.blob_cipher);
    out.history_batches = std::make_shared<security::decrypting_history_batch_repo::DecryptingHistoryBatchRepository>(
        std::make_shared<SqliteClipboardHistoryBatchRepository>(*out.pool), out.blob_cipher);
    out.representation_cache = std::make_shared<clipboard::representation_cache::RepresentationCache>(
        out.storage.cache_max_entries, out.storage.cache_max_bytes);

    auto spool = assembly::ensure_spool_dir(paths.spool_dir);
    if (!spool) return Fail(spool.error());
    // From here on the path returned by the helper is used, not the one in paths.
    out.spool_dir = *spool;
    out.file_cache_dir = paths.file_cache_dir;
    out.spool_ttl_days = out.storage.spool_ttl_days;
    out.worker_retry_backoff_ms = out.storage.worker_retry_backoff_ms;
    out.worker_max_attempts = out.storage.worker_max_attempts;

    out.spool_manager = std::make_shared<clipboard::spool_manager::SpoolManager>(out.spool_dir, out.storage.spool_max_bytes);
    // The channel has a fixed capacity and nothing receives during assembly, so no step here
    // should wait on a send.
    auto spool_requests = tdlib::async::mpsc::channel<td_core::clipboard::SpoolRequest>(
        clipboard::spooler_task::kSpoolRequestChannelCapacity);
    out.spool_request_tx.emplace(std::move(spool_requests.first));
    out.spool_request_rx.emplace(std::move(spool_requests.second));
    // Carries representation ids, not payload bytes; the consumer has to look the content up.
    auto blob_jobs = tdlib::async::mpsc::channel<td_core::RepresentationId>(clipboard::kBlobWorkerChannelCapacity);
    out.blob_worker_tx.emplace(std::move(blob_jobs.first));
    out.blob_worker_rx.emplace(std::move(blob_jobs.second));
    // Dereferences the sender, so it must follow the emplace above; the payload resolver below
    // depends on the same order. Both feed the one blob worker queue.
    out.spool_queue = std::make_shared<clipboard::durable_spool_queue::DurableSpoolQueue>(
        out.spool_manager, *out.blob_worker_tx, out.representation_cache, out.representation_repository);

    out.change_origin = clipboard_change_origin();

    // A different place from the vault's blobs directory behind blob_store, despite the similar
    // name.
    out.blob_store_dir = profile_suffixed(paths.app_data_root / kNodeBlobStoreDir);

    out.key_migration = std::make_shared<security::key_migration_adapter::KeyMigrationAdapter>(out.secure_storage);
    out.pairing_transcript = std::make_shared<security::pairing_transcript::PairingTranscriptHasher>();
    out.payload_resolver = std::make_shared<clipboard::payload_resolver::PayloadResolver>(
        out.representation_cache, out.spool_manager, *out.blob_worker_tx);
    out.selection_policy = std::make_shared<td_platform::clipboard::SelectRepresentationPolicyV1>();
    out.identity_fingerprint = std::make_shared<security::identity_fingerprint::IdentityFingerprintAdapter>();
    out.content_hasher = std::make_shared<clipboard::Blake3ContentHasher>();
    out.cache_fs = std::make_shared<fs::cache_fs::CacheFs>();

    // The slot starts out filled, so holders have an emitter to call from the beginning.
    out.host_event_emitter =
        std::make_shared<td_core::HostEventEmitterSlot>(std::make_shared<non_gui_runtime::NonGuiHostEventEmitter>());

    // Reader and write coordinator use the same port, so with the clipboard disabled both get the
    // no-op one. The coordinator also shares the process-wide origin tracker.
    out.snapshot_reader = std::make_shared<td_platform::clipboard::ClipboardSnapshotReader>(out.system_clipboard.port);
    out.clipboard_write_coordinator = std::make_shared<td_application::clipboard_write::ClipboardWriteCoordinator>(
        out.system_clipboard.port, out.change_origin);
    return out;
}

}  // namespace td_bootstrap::composition
