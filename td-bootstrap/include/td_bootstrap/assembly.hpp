#pragma once
// The composition root: the one place where concrete adapters are created and bound to the ports
// the application layer uses. It runs once per process, blocking, before any worker starts. Some
// of its steps touch the profile's files directly: the device identity, the one-time purge of
// old-format blob files, and the private spool directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "td_bootstrap/errors.hpp"
#include "td_core/host_event.hpp"
#include "td_core/clipboard/capture_ports.hpp"
#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/ports/blob.hpp"
#include "td_core/ports/cache_fs.hpp"
#include "td_core/ports/device_id.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "td_core/ports/history_batches.hpp"
#include "td_core/ports/file_transfer.hpp"
#include "td_core/ports/migration_backup.hpp"
#include "td_core/ports/peers.hpp"
#include "td_core/clipboard/system_clipboard_port.hpp"
#include "td_core/clipboard/thumbnail_generator_port.hpp"
#include "td_core/security/blob_store_port.hpp"
#include "td_core/security/cipher_ports.hpp"
#include "td_core/security/current_profile_port.hpp"
#include "td_core/ports/blob_file_migration.hpp"
#include "td_core/security/key_migration_port.hpp"
#include "td_core/security/key_slot_store.hpp"
#include "td_core/security/pairing_ports.hpp"
#include "td_core/search/search_index_port.hpp"
#include "td_core/security/search_key_port.hpp"
#include "td_core/security/secure_storage_port.hpp"
#include "td_core/security/space_access_port.hpp"
#include "td_core/settings/migration_state.hpp"
#include "td_core/settings/pending_sponsor.hpp"
#include "td_core/settings/settings_port.hpp"
#include "td_core/settings/setup_status.hpp"
#include "td_core/settings/upgrade_cursor.hpp"
#include "td_core/space_switch_pause.hpp"
#include "td_desktop/daemon/app_paths.hpp"
#include "td_application/clipboard_write/coordinator.hpp"
#include "td_infra/clipboard/durable_spool_queue.hpp"
#include "td_infra/clipboard/representation_cache.hpp"
#include "td_infra/clipboard/spool_manager.hpp"
#include "td_infra/clipboard/spooler_task.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/security/session.hpp"
#include "tdlib/async/clock.hpp"

namespace td_infra::network {
class MemberKeyCache;
class MemberEndpointBook;
}
namespace td_infra::db::repositories {
class SqliteMemberSourceRepository;
}

namespace td_bootstrap::assembly {

// Start-up configuration; the daemon always passes the default (both overrides empty).
struct BootstrapConfig {
    std::string database_path;  // replaces the profile's database path when not empty
    std::string config_path;
};

// Fixed storage settings, created once and shared.
struct ClipboardStorageConfig {
    std::uint64_t inline_threshold_bytes = 16384;
    std::uint64_t cache_max_entries = 1000;
    std::uint64_t cache_max_bytes = 104857600;
    std::uint64_t spool_max_bytes = 1000000000;
    std::uint64_t spool_ttl_days = 7;
    std::uint64_t worker_retry_backoff_ms = 250;
    std::uint32_t worker_max_attempts = 5;
};

// The system clipboard as bound at start: either disabled (`port` reads empty snapshots and
// discards writes) or the X clipboard.
struct SystemClipboardBinding {
    bool disabled = false;
    std::shared_ptr<td_core::clipboard::SystemClipboardPort> port;
};

// Opens the system clipboard; the error is the reason, without prefix.
using ClipboardOpener = std::expected<SystemClipboardBinding, std::string> (*)();

// Whether TD_DISABLE_SYSTEM_CLIPBOARD is present (any value, empty included).
bool system_clipboard_disabled();

// Everything the composition root built, as shared handles.
struct AssembledDependencies {
    td_desktop::daemon::AppPaths paths;
    std::filesystem::path spool_dir;
    std::filesystem::path file_cache_dir;
    ClipboardStorageConfig storage;
    std::uint64_t spool_ttl_days = 0;
    std::uint64_t worker_retry_backoff_ms = 0;
    std::uint32_t worker_max_attempts = 0;
    std::filesystem::path blob_store_dir;

    // The payload machinery: cache, spool, the spool request queue and the blob worker queue. The
    // receiving ends are taken once, by the background tasks.
    std::shared_ptr<td_infra::clipboard::representation_cache::RepresentationCache> representation_cache;
    std::shared_ptr<td_infra::clipboard::spool_manager::SpoolManager> spool_manager;
    std::optional<tdlib::async::mpsc::Sender<td_core::clipboard::SpoolRequest>> spool_request_tx;
    std::optional<td_infra::clipboard::spooler_task::SpoolRequestReceiver> spool_request_rx;
    std::optional<td_infra::clipboard::BlobWorkerReceiver> blob_worker_rx;
    std::optional<td_infra::clipboard::BlobWorkerSender> blob_worker_tx;
    std::shared_ptr<td_application::clipboard_write::ClipboardWriteCoordinator> clipboard_write_coordinator;
    std::shared_ptr<td_core::clipboard::ClipboardSnapshotReaderPort> snapshot_reader;
    std::shared_ptr<td_core::clipboard::ClipboardNormalizerPort> normalizer;
    std::shared_ptr<td_core::clipboard::SelectRepresentationPolicyPort> selection_policy;
    std::shared_ptr<td_core::clipboard::SpoolQueuePort> spool_queue;
    std::shared_ptr<td_core::clipboard::ClipboardChangeOriginPort> change_origin;
    std::shared_ptr<td_core::clipboard::PayloadResolverPort> payload_resolver;
    std::shared_ptr<td_core::clipboard::ContentHashPort> content_hasher;
    std::shared_ptr<td_core::ports::CacheFsPort> cache_fs;
    std::shared_ptr<td_core::ports::DeviceIdPort> device_id_port;
    // The same device id, as the capture pipeline asks for it.
    std::shared_ptr<td_core::clipboard::DeviceIdentityPort> device_identity;

    std::optional<td_infra::db::DbPool> pool;
    SystemClipboardBinding system_clipboard;
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entry_repository;
    std::shared_ptr<td_core::ports::ClipboardEventWriterPort> event_writer;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representation_repository;
    std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> selection_repository;
    // Whole history pages and many-entry deletes, for the history list and clear.
    std::shared_ptr<td_core::ports::ClipboardHistoryBatchPort> history_batches;
    std::shared_ptr<td_core::CurrentProfilePort> current_profile;
    std::shared_ptr<td_core::SecureStoragePort> secure_storage;
    std::shared_ptr<td_core::KeySlotStore> key_slot_store;
    td_infra::security::session::EncryptionSession session;
    std::shared_ptr<td_core::SpaceAccessPort> space_access;
    std::shared_ptr<td_core::BlobCipherPort> blob_cipher;
    std::shared_ptr<td_core::TransferCipherPort> transfer_cipher;
    std::shared_ptr<td_core::PairingTranscriptPort> pairing_transcript;
    std::shared_ptr<td_core::IdentityFingerprintPort> identity_fingerprint;
    std::string device_id;
    std::shared_ptr<td_core::ports::MemberRepositoryPort> member_repository;
    // The same repository, with the members' keys held in memory for the endpoint's admission.
    std::shared_ptr<td_infra::network::MemberKeyCache> member_keys;
    // The peer-address repository, with the members' endpoint ids told to the relays after each write.
    std::shared_ptr<td_infra::network::MemberEndpointBook> member_endpoints;
    // Where members' connections last came from, kept for the endpoint's next start.
    std::shared_ptr<td_infra::db::repositories::SqliteMemberSourceRepository> member_source_repository;
    std::shared_ptr<td_core::SetupStatusPort> setup_status;
    std::shared_ptr<td_core::UpgradeCursorStore> upgrade_cursor;
    std::shared_ptr<td_core::BlobStorePort> blob_store;  // encrypting; the blob reader's view
    std::shared_ptr<td_core::ports::BlobRepositoryPort> blob_repository;
    std::shared_ptr<td_core::ports::BlobWriterPort> blob_writer;
    std::shared_ptr<td_core::ports::ThumbnailRepositoryPort> thumbnail_repository;
    std::shared_ptr<td_core::clipboard::ThumbnailGeneratorPort> thumbnail_generator;
    std::shared_ptr<td_core::ports::FileTransferRepositoryPort> file_transfer_repository;
    std::shared_ptr<td_core::SettingsPort> settings;
    std::shared_ptr<tdlib::async::ClockPort> clock;
    std::shared_ptr<td_core::SearchKeyPort> search_key;
    // The one search index of the daemon, shared by the live indexer, deletes and the coordinator.
    std::shared_ptr<td_core::SearchIndexPort> search_index;
    std::shared_ptr<td_core::HostEventEmitterSlot> host_event_emitter;
    std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> trusted_peer_repository;
    std::shared_ptr<td_core::ports::PeerAddressRepository> peer_address_repository;
    std::shared_ptr<td_core::ports::BlobReferenceRepositoryPort> blob_reference_repository;
    std::shared_ptr<td_core::MigrationStatePort> migration_state;
    // The sponsor a join of this device may have to take back.
    std::shared_ptr<td_core::PendingSponsorPort> pending_sponsor;
    std::shared_ptr<td_core::KeyMigrationPort> key_migration;
    std::shared_ptr<td_core::ports::MigrationBackupRepositoryPort> migration_backup_repository;
    // The blob files' side of a space switch.
    std::shared_ptr<td_core::ports::BlobFileMigrationPort> blob_file_migration;
    // Captures, entries from paired devices from their opening on, and the sponsor's admissions
    // wait while a switch replaces the key they would be opened, sealed or offered under.
    std::shared_ptr<td_core::SpaceSwitchPause> switch_pause = std::make_shared<td_core::SpaceSwitchPause>();
};

// Builds every adapter in a fixed order; the first failure returns at once.
std::expected<AssembledDependencies, BootstrapInitError> assemble_dependencies(const BootstrapConfig& config,
                                                                               ClipboardOpener open_clipboard = nullptr);

// The device id kept in "device_id.txt" in `vault_dir`, created when missing or blank.
// Failure: SettingsInit "Failed to create device identity: ...".
std::expected<std::string, BootstrapInitError> load_or_create_device_id(const std::filesystem::path& vault_dir);

// Deletes blob files of the older format from "blobs" in `vault_dir` once; never fails.
void purge_v2_blobs(const std::filesystem::path& vault_dir);

// Creates the spool directory with mode 0700. Failure: BlobStorageInit "Failed to create spool: ...".
std::expected<std::filesystem::path, BootstrapInitError> ensure_spool_dir(const std::filesystem::path& spool_dir);

}  // namespace td_bootstrap::assembly
