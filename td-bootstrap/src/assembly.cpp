/*
 * Builds the object graph of one daemon start and prepares the profile's files it rests on. The
 * assembly runs top to bottom: directories, database pool, secret storage, clipboard and device id
 * come before the adapters that take them, and the results gather in `out`. Several plain
 * repositories and the blob store are wrapped by encrypting ones, and the member and peer-address
 * repositories are replaced by wrappers, so the order of the statements decides which form a later
 * adapter receives. The device id and spool helpers return their failures and stop the start,
 * while the blob purge just logs its own.
 */
#include "td_bootstrap/assembly.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "non_gui_runtime.hpp"
#include "td_bootstrap/app_dirs.hpp"
#include "td_infra/app_version_state.hpp"
#include "td_infra/blob/blob_writer.hpp"
#include "td_infra/blob/filesystem_store.hpp"
#include "td_infra/clipboard/change_origin.hpp"
#include "td_infra/clipboard/chunked_transfer.hpp"
#include "td_infra/clipboard/content_hasher.hpp"
#include "td_infra/clipboard/normalizer.hpp"
#include "td_infra/clipboard/payload_resolver.hpp"
#include "td_infra/clipboard/thumbnail_generator.hpp"
#include "td_infra/db/repositories/blob_reference_repo.hpp"
#include "td_infra/db/repositories/blob_repo.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_history_batch_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"
#include "td_infra/db/repositories/clipboard_thumbnail_repo.hpp"
#include "td_infra/db/repositories/file_transfer_repo.hpp"
#include "td_infra/db/repositories/migration_repo.hpp"
#include "td_infra/db/repositories/member_source_repo.hpp"
#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/db/repositories/trusted_peer_repo.hpp"
#include "td_infra/fs/cache_fs.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/migration_state.hpp"
#include "td_infra/pending_sponsor.hpp"
#include "td_infra/search/search_key_derivation.hpp"
#include "td_infra/search/sqlite_index.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/decrypting_history_batch_repo.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/blob_file_migration.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "td_infra/network/member_keys.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_infra/security/key_material.hpp"
#include "td_infra/security/key_migration_adapter.hpp"
#include "td_infra/security/pairing_transcript.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_infra/setup_status.hpp"
#include "td_infra/system/device_id.hpp"
#include "td_platform/capability.hpp"
#include "td_platform/clipboard/local_clipboard.hpp"
#include "td_platform/clipboard/selection_policy.hpp"
#include "td_platform/secure_storage/secure_storage.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/text/uuid.hpp"
#include "text_util.hpp"

namespace td_bootstrap::assembly {
namespace {

constexpr const char* kTarget = "td_bootstrap::assembly";
// A UUID and a line end; anything far larger is not a device id.
constexpr std::uint64_t kMaxDeviceIdFileBytes = 4096;

// Reads errno at the moment of the call, so it has to follow the failed system call directly.
std::error_code last_error() { return {errno, std::generic_category()}; }

struct DeviceIdError {
    std::string message;
};

// `what` is a format string with one "{}" for the path. It arrives as a variable, so fmt checks it
// when it runs, not when it is compiled.
DeviceIdError fail(const char* what, const std::filesystem::path& path) {
    return DeviceIdError{fmt::format(fmt::runtime(what), path.string())};
}

// A valid id in the file is returned, a blank file is treated like a missing one and gets a new
// id, and unreadable or malformed content is an error that leaves the file untouched. Replacing
// malformed content instead would silently give the device a new identity.
std::expected<std::string, DeviceIdError> device_id(const std::filesystem::path& vault_dir) {
    const auto path = vault_dir / "device_id.txt";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto content = tdlib::fs::read_file(path, kMaxDeviceIdFileBytes);
        if (!content || !tdlib::text::is_valid_utf8(*content)) return std::unexpected(fail("read device_id file failed: {}", path));
        // Trimming lets a file that ends in a line break still hold a valid id. The trimmed text
        // itself is returned, not a reprinted form of the UUID.
        const auto trimmed = tdlib::text::trim(*content);
        if (!trimmed.empty()) {
            if (!tdlib::text::Uuid::parse(trimmed)) return std::unexpected(fail("invalid device_id UUID in file: {}", path));
            return std::string(trimmed);
        }
    }
    const std::string id = tdlib::text::Uuid::new_v4().to_string();
    // Reached just when a new id is needed; an existing valid file has returned above without the
    // directory being touched.
    if (!tdlib::fs::create_private_dir(vault_dir)) return std::unexpected(fail("create config dir failed: {}", vault_dir));
    const auto temp = vault_dir / "device_id.txt.tmp";
    // Durable (fsync, rename, directory fsync): a crash must never leave an empty file, which
    // the next start would replace with a new identity.
    auto written = tdlib::fs::write_file_durably(path, id, {.mode = 0600, .temp_path = temp});
    // A failed rename is the one failure that gets a second attempt, because the target may still
    // accept a write in place even when it cannot be replaced.
    if (!written && written.error().op == tdlib::fs::FsError::Op::Rename) {
        // Kept so that the text of a failed second attempt still names what went wrong with the
        // first.
        const std::string rename_error = written.error().code.message();
        // In place: with the target as its own temporary the rename is a no-op.
        auto direct = tdlib::fs::write_file_durably(path, id, {.mode = 0600, .temp_path = path});
        // A failed directory sync is accepted here and in the branch below: that step comes last,
        // when the file already stands under its final name with its content, so the id can be
        // used.
        if (!direct && direct.error().op != tdlib::fs::FsError::Op::SyncDirectory) {
            return std::unexpected(DeviceIdError{
                fmt::format("direct write device_id failed after rename error ({}): {}", rename_error, path.string())});
        }
        ::unlink(temp.c_str());
    } else if (!written && written.error().op != tdlib::fs::FsError::Op::SyncDirectory) {
        return std::unexpected(fail("write temp device_id failed: {}", temp));
    }
    return id;
}

}  // namespace

std::expected<std::string, BootstrapInitError> load_or_create_device_id(const std::filesystem::path& vault_dir) {
    auto id = device_id(vault_dir);
    if (!id) {
        return std::unexpected(BootstrapInitError{BootstrapInitError::Kind::SettingsInit,
                                                  "Failed to create device identity: " + id.error().message});
    }
    return *id;
}

namespace {

// The one form the blob store names its files by: a blob id (a UUID) and nothing else. A switch's
// copies ("<id>.switch-copy"), temporaries and anything else are not the store's blob files.
bool is_blob_file_name(const std::string& name) {
    // Parsing alone is not enough: the id must print back to exactly the same name. Another
    // spelling that the parser accepts is therefore refused and its file left alone.
    auto id = tdlib::text::Uuid::parse(name);
    return id && id->to_string() == name;
}

// The sentinel is an empty file whose presence is the whole message. Without O_EXCL an existing
// one is accepted, and O_NOFOLLOW makes the open fail when the name is a symbolic link.
bool write_sentinel(const std::filesystem::path& sentinel) {
    int fd = ::open(sentinel.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The mode given to open is narrowed by the umask and ignored for an existing file, so it is
    // set again on the descriptor.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0) ::close(fd);
        TD_WARN(kTarget, "Failed to create V2 migration sentinel", {"error", last_error().message()});
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

// The sentinel is written last, after a scan without errors. A failed listing or removal leaves it
// out, so the next start scans again and continues with the files that remain. The scan has to
// come before new blobs are stored, which is why the assembly calls it ahead of creating the
// store.
void purge_v2_blobs(const std::filesystem::path& vault_dir) {
    const auto blob_dir = vault_dir / "blobs";
    const auto sentinel = blob_dir / ".v2_migrated";
    std::error_code ec;
    // A blob directory made by this version never holds files of the earlier format: it gets
    // the sentinel as it is made, so the purge below never looks at it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(blob_dir, ec))) {
        if (auto made = tdlib::fs::create_private_dir(blob_dir); !made) {
            TD_WARN(kTarget, "Failed to create the blob directory", {"path", blob_dir.string()},
                    {"error", made.error().to_string()});
            return;
        }
        // The result is not needed: without the sentinel the next start just scans the directory.
        write_sentinel(sentinel);
        return;
    }
    // The existence test above does not follow links, while this one does. A link to a directory
    // is therefore scanned, and a dangling link or a plain file in this place ends the purge with
    // nothing changed.
    if (!std::filesystem::is_directory(blob_dir, ec) || std::filesystem::exists(sentinel, ec)) return;

    DIR* dir = ::opendir(blob_dir.c_str());
    if (dir == nullptr) {
        TD_WARN(kTarget, "Failed to read blob directory for cleanup", {"error", last_error().message()});
        return;
    }
    std::size_t purged = 0;
    std::size_t errors = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and just errno tells the two apart.
        // It is cleared before every call because the calls in the loop body may have set it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                TD_WARN(kTarget, "Failed to read directory entry during V2 migration", {"error", last_error().message()});
                // Counting this as an error withholds the sentinel, since entries after the failed
                // one were not looked at.
                ++errors;
            }
            break;
        }
        const std::string name = entry->d_name;
        // Only what is provably a blob file of the earlier format goes: named as the store names
        // its files, a regular file (a link is not followed), readable, and not a current file.
        if (!is_blob_file_name(name)) continue;
        const auto path = blob_dir / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;

        // The name may have come to mean something else since lstat. O_NOFOLLOW refuses a link put
        // there, and O_NONBLOCK keeps the open from waiting if it is now a FIFO.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        // A file that cannot be opened is skipped without being counted, so it does not hold back
        // the sentinel.
        if (fd < 0) continue;
        char magic[4];
        std::size_t got = 0;
        bool read_failed = false;
        // One read may return fewer bytes than asked for, so reading goes on until four bytes are
        // there, the file ends (0) or an error other than an interruption occurs.
        while (got < sizeof magic) {
            ssize_t n = ::read(fd, magic + got, sizeof magic - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read_failed = true;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // A file is kept when reading failed or when it starts with "TDBL". One that ends early
        // cannot carry that marker: a file of 2 bytes leaves `got` at 2, skips the comparison and
        // is removed, and so is an empty one.
        if (read_failed || (got == sizeof magic && std::memcmp(magic, "TDBL", 4) == 0)) continue;
        if (::unlink(path.c_str()) != 0) {
            TD_WARN(kTarget, "Failed to purge old blob file", {"path", path.string()}, {"error", last_error().message()});
            ++errors;
        } else {
            ++purged;
        }
    }
    ::closedir(dir);

    if (purged > 0) TD_INFO(kTarget, "Purged old blob files (V2 format migration)", {"count", purged});
    if (errors > 0) {
        // Files already removed stay removed; the retry meets just those that are left.
        TD_WARN(kTarget,
                fmt::format("Skipping V2 migration sentinel: {} errors during cleanup, will retry next startup", errors),
                {"errors", errors});
        return;
    }
    write_sentinel(sentinel);
}

std::expected<std::filesystem::path, BootstrapInitError> ensure_spool_dir(const std::filesystem::path& spool_dir) {
    // Builds the error for the checks below, which differ in their text alone; `what` has one "{}"
    // for the directory.
    auto fail_with = [&](const char* what) {
        return std::unexpected(BootstrapInitError{
            BootstrapInitError::Kind::BlobStorageInit,
            "Failed to create spool: " + fmt::format(fmt::runtime(what), spool_dir.string())});
    };
    auto made = tdlib::fs::create_private_dir(spool_dir);
    struct stat st {};
    // Something other than a directory in the way is reported as such below.
    if (!made && ::lstat(spool_dir.c_str(), &st) != 0) return fail_with("Failed to create spool dir: {}");
    // This follows links, unlike the lstat above, so a link to a directory is accepted as the
    // spool directory.
    if (::stat(spool_dir.c_str(), &st) != 0) return fail_with("Failed to read spool dir metadata: {}");
    if (!S_ISDIR(st.st_mode)) return fail_with("Spool path is not a directory: {}");
    // A directory from an earlier start may have a wider mode, so it is set each time and not just
    // at creation.
    if (::chmod(spool_dir.c_str(), 0700) != 0) return fail_with("Failed to set spool dir permissions: {}");
    return spool_dir;
}

namespace {

using Kind = BootstrapInitError::Kind;
// Directory name of the peer node's content-addressed blob store.
constexpr const char* kNodeBlobStoreDir = "node-blobs";

// One change-origin tracker per process: a second composition reuses the first one's.
std::shared_ptr<td_core::clipboard::ClipboardChangeOriginPort> clipboard_change_origin() {
    // The lock covers both the test and the creation, so two threads calling at once get the same
    // tracker. The static handle keeps it alive until the process ends.
    static std::mutex mutex;
    static std::shared_ptr<td_core::clipboard::ClipboardChangeOriginPort> cell;
    std::lock_guard lock(mutex);
    if (!cell) cell = std::make_shared<td_infra::clipboard::change_origin::ChangeOriginTracker>();
    return cell;
}

// The error is passed on bare because the caller puts "Failed to create clipboard: " in front of
// it.
std::expected<SystemClipboardBinding, std::string> open_local_clipboard() {
    auto clipboard = td_platform::clipboard::LocalClipboard::create();
    if (!clipboard) return std::unexpected(clipboard.error());
    return SystemClipboardBinding{false, *clipboard};
}

}  // namespace

bool system_clipboard_disabled() { return std::getenv("TD_DISABLE_SYSTEM_CLIPBOARD") != nullptr; }

// An early return destroys `out` with the handles built so far, but what earlier steps put on disk
// stays. If the spool directory fails, for example, a device id created just before is kept and
// found again at the next start.
std::expected<AssembledDependencies, BootstrapInitError> assemble_dependencies(const BootstrapConfig& config,
                                                                               ClipboardOpener open_clipboard) {
    using namespace td_infra;
    using Fail = std::unexpected<BootstrapInitError>;
    AssembledDependencies out;

    auto dirs = resolve_app_dirs();
    if (!dirs) return Fail(dirs.error());
    out.paths = resolve_database_path(*dirs);
    // Replaces the database path alone; the vault, settings, spool and cache paths still come from
    // the profile.
    if (!config.database_path.empty()) out.paths.db_path = config.database_path;
    // A reference into `out`, so the override above is seen through it. It holds as long as `out`
    // is not moved, which happens at the return.
    const auto& paths = out.paths;

    auto pool = db::init_db_pool(paths.db_path.string());
    if (!pool) return Fail(BootstrapInitError{Kind::DatabaseInit, pool.error()});
    out.pool = *pool;

    auto secrets = td_platform::secure_storage::create_secure_storage(
        td_platform::capability::detect_secure_storage_capability(), paths.app_data_root);
    if (!secrets) return Fail(BootstrapInitError{Kind::SecureStorageInit, secrets.error()});
    out.secure_storage = *secrets;

    out.clock = std::make_shared<tdlib::async::SystemClock>();
    using namespace td_infra::db::repositories;
    // These three stay local, and `out` receives the wrappers built around them with the blob
    // cipher further down. Handing one out directly would let a caller go past the cipher.
    auto entries = std::make_shared<SqliteClipboardEntryRepository>(*out.pool);
    auto events = std::make_shared<SqliteClipboardEventRepository>(*out.pool);
    auto representations = std::make_shared<SqliteRepresentationRepository>(*out.pool);
    out.member_repository = std::make_shared<SqliteSpaceMemberRepository>(*out.pool);
    out.trusted_peer_repository = std::make_shared<SqliteTrustedPeerRepository>(*out.pool);
    out.peer_address_repository = std::make_shared<SqlitePeerAddressRepository>(*out.pool);
    out.member_source_repository = std::make_shared<SqliteMemberSourceRepository>(*out.pool);
    out.blob_reference_repository = std::make_shared<SqliteBlobReferenceRepository>(*out.pool, out.clock);
    out.blob_repository = std::make_shared<SqliteBlobRepository>(*out.pool);
    out.thumbnail_repository = std::make_shared<SqliteThumbnailRepository>(*out.pool);

    out.thumbnail_generator = std::make_shared<clipboard::ThumbnailGenerator>(128);

    out.key_slot_store = std::make_shared<fs::key_slot_store::FileKeySlotStore>(paths.vault_dir / "keyslot.json");
    // A joined space's slot waits under this name until the sponsor's confirmation is recorded.
    auto staged_slot = std::make_shared<fs::key_slot_store::FileKeySlotStore>(paths.vault_dir / "keyslot.next.json");
    // Takes the current and the staged slot store, so both have to exist before it.
    auto key_material = std::make_shared<security::key_material::KeyMaterialService>(out.secure_storage, out.key_slot_store,
                                                                                     staged_slot);

    out.settings = std::make_shared<settings::repository::FileSettingsRepository>(paths.settings_path);
    out.setup_status = std::make_shared<setup_status::FileSetupStatusRepository>(paths.vault_dir / ".setup_status");
    out.upgrade_cursor = std::make_shared<app_version_state::FileUpgradeCursorStore>(paths.app_data_root / "upgrade-cursor.json");
    out.migration_state = std::make_shared<migration_state::FileMigrationStateStore>(paths.vault_dir / ".migration_state");
    out.pending_sponsor = std::make_shared<pending_sponsor::FilePendingSponsorStore>(paths.vault_dir / ".join_sponsor");

    out.migration_backup_repository = std::make_shared<SqliteMigrationRepository>(*out.pool);
    out.selection_repository = std::make_shared<SqliteClipboardSelectionRepository>(*out.pool);
    out.file_transfer_repository = std::make_shared<SqliteFileTransferRepository>(*out.pool);

    // Set before the normalizer, the cache and the spool manager, which take their limits from it.
    out.storage = ClipboardStorageConfig{};

    if (system_clipboard_disabled()) {
        TD_INFO(kTarget,
                "TD_DISABLE_SYSTEM_CLIPBOARD set; substituting NoopSystemClipboard (any clipboard capture / write is a no-op)");
        // The port is filled in even when the clipboard is disabled, so the snapshot reader and
        // the write coordinator are built the same way in both cases.
        out.system_clipboard = SystemClipboardBinding{true, std::make_shared<td_platform::clipboard::NoopSystemClipboard>()};
    } else {
        // A caller's opener takes precedence; null, the default argument, selects the local
        // clipboard.
        auto opened = (open_clipboard != nullptr ? open_clipboard : open_local_clipboard)();
        if (!opened) return Fail(BootstrapInitError{Kind::ClipboardInit, "Failed to create clipboard: " + opened.error()});
        out.system_clipboard = std::move(*opened);
    }

    // Comes after the database, the secret storage and the clipboard, so a start that fails on one
    // of those does not create an identity.
    auto device_id = load_or_create_device_id(paths.vault_dir);
    if (!device_id) return Fail(device_id.error());
    out.device_id = *device_id;
    // One object serves both device ports, so the capture pipeline and the other users cannot see
    // different ids.
    auto fixed_device_id = std::make_shared<system::device_id::FixedDeviceId>(td_core::DeviceId(out.device_id));
    out.device_id_port = fixed_device_id;
    out.device_identity = fixed_device_id;

    // Also creates the "blobs" directory when it is missing, ahead of the store that is given its
    // path on the next line.
    purge_v2_blobs(paths.vault_dir);
    // Kept local like the plain repositories: `out` exposes the encrypting store around it, and
    // the raw one is used again just for its root path.
    auto plain_blobs = std::make_shared<blob::filesystem_store::FilesystemBlobStore>(paths.vault_dir / "blobs");

    // Locked until the start-up recovery or the API unlocks it; every cipher shares it.
    out.session = security::session::EncryptionSession();
    out.blob_store = std::make_shared<security::encrypted_blob_store::EncryptedBlobStore>(plain_blobs, out.session);
    // Writes through the encrypting store, not the plain one, so what it stores passes through the
    // session's encryption.
    out.blob_writer = std::make_shared<blob::blob_writer::BlobWriter>(out.blob_store, out.blob_repository, out.clock);
    auto capture_config = std::make_shared<td_core::clipboard::ClipboardStorageConfig>();
    // The capture side has its own config type with a signed field. The threshold of 16384 fits it
    // easily, so the cast does not change the value.
    capture_config->inline_threshold_bytes = static_cast<std::int64_t>(out.storage.inline_threshold_bytes);
    out.normalizer = std::make_shared<clipboard::normalizer::ClipboardNormalizer>(capture_config);

    // This name is fixed and does not follow TD_PROFILE; profiles are already kept apart by their
    // directories.
    out.current_profile = std::make_shared<security::default_current_profile::DefaultCurrentProfile>("default");
    out.space_access = std::make_shared<security::space_access_adapter::SpaceAccessAdapter>(key_material, out.current_profile,
                                                                                            out.session);
    // Needs the space access and the profile from above, and is itself needed by the search index
    // below.
    out.search_key = std::make_shared<search::search_key_derivation::SearchKeyDerivation>(out.space_access, out.current_profile);

    out.blob_cipher = std::make_shared<security::blob_cipher_adapter::BlobCipherAdapter>(out.session);
    out.transfer_cipher = std::make_shared<clipboard::chunked_transfer::ChunkedTransferCipher>(out.session);
    out.search_index = std::make_shared<search::sqlite_index::SqliteSearchIndex>(*out.pool, out.current_profile,
                                                                                 out.search_key, out.blob_cipher);
    // From here on the repositories in `out` are the wrappers around the local ones, all given the
    // same cipher and so the same session.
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
    // The limits are 1000 entries and 104857600 bytes, which is 100 * 1024 * 1024.
    out.representation_cache = std::make_shared<clipboard::representation_cache::RepresentationCache>(
        out.storage.cache_max_entries, out.storage.cache_max_bytes);

    // Has to succeed before the spool manager is built, since the manager is given the path
    // returned here.
    auto spool = ensure_spool_dir(paths.spool_dir);
    if (!spool) return Fail(spool.error());
    out.spool_dir = *spool;
    out.file_cache_dir = paths.file_cache_dir;
    // These three are copies, so changing `out.storage` after this point does not reach them.
    out.spool_ttl_days = out.storage.spool_ttl_days;
    out.worker_retry_backoff_ms = out.storage.worker_retry_backoff_ms;
    out.worker_max_attempts = out.storage.worker_max_attempts;

    // The limit is a decimal 1000000000 bytes, a little less than 1 GiB (1073741824).
    out.spool_manager = std::make_shared<clipboard::spool_manager::SpoolManager>(out.spool_dir, out.storage.spool_max_bytes);
    // The channel has one receiving end, so both ends are moved into `out`; the background task
    // that takes the receiver leaves none for a second one.
    auto spool_requests = tdlib::async::mpsc::channel<td_core::clipboard::SpoolRequest>(
        clipboard::spooler_task::kSpoolRequestChannelCapacity);
    out.spool_request_tx.emplace(std::move(spool_requests.first));
    out.spool_request_rx.emplace(std::move(spool_requests.second));
    // The jobs are representation ids without payload bytes, so the worker has to find the bytes
    // by id.
    auto blob_jobs = tdlib::async::mpsc::channel<td_core::RepresentationId>(clipboard::kBlobWorkerChannelCapacity);
    out.blob_worker_tx.emplace(std::move(blob_jobs.first));
    out.blob_worker_rx.emplace(std::move(blob_jobs.second));
    // Reads the sender out of its optional, so it must come after the emplace above. The payload
    // resolver is given the same sender, which makes both of them feed one worker queue.
    out.spool_queue = std::make_shared<clipboard::durable_spool_queue::DurableSpoolQueue>(
        out.spool_manager, *out.blob_worker_tx, out.representation_cache, out.representation_repository);

    out.change_origin = clipboard_change_origin();

    // With TD_PROFILE "work" the last component becomes "node-blobs_work"; without a profile it
    // stays "node-blobs".
    out.blob_store_dir = profile_suffixed(paths.app_data_root / kNodeBlobStoreDir);

    // Built before the blob file migration, which takes it along with the session.
    out.key_migration = std::make_shared<security::key_migration_adapter::KeyMigrationAdapter>(out.secure_storage);
    // Gets the directory of the plain store, because a switch has to work on the stored files
    // themselves and not on their decrypted content.
    out.blob_file_migration = std::make_shared<security::blob_file_migration::BlobFileMigrationAdapter>(
        plain_blobs->root(), out.session, out.key_migration);
    out.pairing_transcript = std::make_shared<security::pairing_transcript::PairingTranscriptHasher>();
    out.payload_resolver = std::make_shared<clipboard::payload_resolver::PayloadResolver>(
        out.representation_cache, out.spool_manager, *out.blob_worker_tx);
    out.selection_policy = std::make_shared<td_platform::clipboard::SelectRepresentationPolicyV1>();
    out.identity_fingerprint = std::make_shared<security::identity_fingerprint::IdentityFingerprintAdapter>();
    // Every member write goes through the cache, so the endpoint's view of who is a member stays current.
    out.member_keys = std::make_shared<network::MemberKeyCache>(out.member_repository, out.identity_fingerprint);
    // Replaces the bare repository, which stays reachable through the cache. Nothing above was
    // given the bare one; an adapter that needs members has to be built after this line, or its
    // writes would bypass the cache.
    out.member_repository = out.member_keys;
    // Every peer-address write goes through the book, so the relays hear of members as they are paired or removed.
    out.member_endpoints = std::make_shared<network::MemberEndpointBook>(out.peer_address_repository, out.member_keys);
    // The same replacement for peer addresses, with the same rule for later users. It follows the
    // member keys because the book is built with them.
    out.peer_address_repository = out.member_endpoints;
    out.content_hasher = std::make_shared<clipboard::Blake3ContentHasher>();
    out.cache_fs = std::make_shared<fs::cache_fs::CacheFs>();

    // The slot starts with an emitter in it, so events raised before another one is installed have
    // somewhere to go. Adapters keep the slot and not the emitter, and so follow a later change.
    out.host_event_emitter =
        std::make_shared<td_core::HostEventEmitterSlot>(std::make_shared<non_gui_runtime::NonGuiHostEventEmitter>());

    out.snapshot_reader = std::make_shared<td_platform::clipboard::ClipboardSnapshotReader>(out.system_clipboard.port);
    // Takes the process-wide origin tracker that `out` also exposes, so a write made here and the
    // code that asks where a change came from consult the same record.
    out.clipboard_write_coordinator = std::make_shared<td_application::clipboard_write::ClipboardWriteCoordinator>(
        out.system_clipboard.port, out.change_origin);
    return out;
}

}  // namespace td_bootstrap::assembly
