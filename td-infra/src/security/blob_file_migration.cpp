/*
 * Carries blob files over from one key to another by way of a copy sealed under a migration key.
 * back_up opens a blob with the session's key and stores its payload beside it as a copy;
 * swap_from_backup later opens that copy and seals the payload again, over the blob file, with the
 * key the session holds by then. So the backup must come before the session's key changes and the
 * swap after, both with the same run id. opens_under_current_key tells whether a blob still needs
 * the swap, and discard_backups clears the copies at the end. File work runs on the blocking pool.
 */
#include "td_infra/security/blob_file_migration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "common/blocking.hpp"
#include "td_core/associated_data.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/fs/fs.hpp"

namespace td_infra::security::blob_file_migration {

namespace {

namespace fs = std::filesystem;
using td_core::ports::BlobFileMigrationError;
using EK = BlobFileMigrationError::Kind;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Outcome = std::expected<T, BlobFileMigrationError>;

// Each of these three fills the error positionally as kind, text, cipher error, key-migration
// error, so the member that matches the kind is set and the others stay empty.
BlobFileMigrationError storage(std::string text) { return {EK::Storage, std::move(text), {}, {}}; }
BlobFileMigrationError cipher(td_core::BlobCipherError::Kind kind) { return {EK::Cipher, {}, {kind, {}}, {}}; }
BlobFileMigrationError key_migration(td_core::KeyMigrationError e) { return {EK::KeyMigration, {}, {}, std::move(e)}; }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names the store itself could have written: no separators, not a temporary or a copy, not hidden
// (the store's ids are random; the start-up format check leaves its ".v2_migrated" marker here).
bool is_blob_name(std::string_view name) {
    // With the copy suffix ".switch-copy", "ab12" passes, while "ab12.switch-copy", "ab12.tmp" and
    // ".v2_migrated" do not. The empty name is tested first because front() on an empty view is
    // undefined.
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           !ends_with(name, ".tmp") && !ends_with(name, kCopySuffix);
}

// Whether `path` is a regular file (a symbolic link is not followed and does not count).
Outcome<bool> is_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Only a missing path counts as "not there". Another failure, such as a denied permission,
        // must stay an error, or callers would report the blob as gone and skip it.
        if (errno == ENOENT) return false;
        return std::unexpected(storage("failed to inspect " + path.string() + ": " + std::error_code(errno, std::system_category()).message()));
    }
    return S_ISREG(st.st_mode);
}

Outcome<Bytes> read(const fs::path& path, std::uint64_t cap) {
    auto bytes = tdlib::fs::read_file_bytes(path, cap);
    if (!bytes) return std::unexpected(storage("failed to read " + path.string() + ": " + bytes.error().message()));
    return std::move(*bytes);
}

Outcome<void> write(const fs::path& path, std::span<const std::uint8_t> bytes) {
    auto written = tdlib::fs::write_file_durably(path, bytes);
    if (!written) return std::unexpected(storage(written.error().to_string()));
    return {};
}

fs::path copy_of(const fs::path& root, const td_core::BlobId& id) { return root / (id.str() + std::string(kCopySuffix)); }

// Lists the blob ids found directly in `root`: those of the blob files, or with `copies` set those
// that have a copy. A directory that does not exist yet gives an empty list, not an error.
Outcome<std::vector<td_core::BlobId>> list(const fs::path& root, bool copies) {
    std::vector<td_core::BlobId> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) return std::unexpected(storage("failed to list " + root.string() + ": " + ec.message()));
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // is_regular_file follows symbolic links, so a link to a regular file passes it and needs
        // the second test.
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        if (copies) {
            if (!ends_with(name, kCopySuffix)) continue;
            // "ab12.switch-copy" gives "ab12". A file named just ".switch-copy" gives an empty id,
            // which is_blob_name then turns down.
            const std::string id = name.substr(0, name.size() - kCopySuffix.size());
            if (is_blob_name(id)) out.emplace_back(id);
        } else if (is_blob_name(name)) {
            out.emplace_back(name);
        }
    }
    return out;
}

// "<blob id>.switch-copy.tmp": what a copy's write left when it was cut short.
Outcome<std::vector<fs::path>> list_copy_temporaries(const fs::path& root) {
    // Paths are collected here, not ids, since the caller only removes these files.
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) return std::unexpected(storage("failed to list " + root.string() + ": " + ec.message()));
    const std::string suffix = std::string(kCopySuffix) + ".tmp";
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!ends_with(name, suffix) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        // The part before the suffix must itself be a blob name, so a foreign file that merely
        // ends the same way is not handed over for removal.
        if (is_blob_name(name.substr(0, name.size() - suffix.size()))) out.push_back(entry.path());
    }
    return out;
}

template <class F>
auto blocking(F job) {
    // A failure the pool reports as plain text becomes a Storage error, so callers handle one
    // error type for the job and for the pool.
    return run_on_blocking_pool(std::move(job), [](std::string text) { return storage(std::move(text)); });
}

}  // namespace

// The sealer gets no inner store because only its seal_file and open_file are used here, and these
// work on buffers alone. session_ copies the session while sealer_ moves from it, so the class
// must declare session_ before sealer_: members are initialised in declaration order, not in the
// order written here.
BlobFileMigrationAdapter::BlobFileMigrationAdapter(fs::path root, session::EncryptionSession session,
                                                   std::shared_ptr<td_core::KeyMigrationPort> key_migration,
                                                   std::uint64_t max_file_bytes)
    : root_(std::move(root)),
      session_(session),
      sealer_(nullptr, std::move(session)),
      key_migration_(std::move(key_migration)),
      max_file_bytes_(max_file_bytes) {}

// The job takes its own copy of the root, so it does not reach back into the adapter from a pool
// thread.
BlobFileMigrationAdapter::Task<std::vector<td_core::BlobId>> BlobFileMigrationAdapter::list_blob_files() {
    auto op = blocking([root = root_] { return list(root, false); });  // named (HACKING.md)
    co_return co_await std::move(op);
}

BlobFileMigrationAdapter::Task<std::vector<td_core::BlobId>> BlobFileMigrationAdapter::list_backups() {
    auto op = blocking([root = root_] { return list(root, true); });
    co_return co_await std::move(op);
}

// The payload of a blob file under the session's key; none when the file has gone.
BlobFileMigrationAdapter::Task<bool> BlobFileMigrationAdapter::back_up(std::string run_id, td_core::BlobId blob_id) {
    // Asked first so that a locked session is reported as NotUnlocked; otherwise open_file would
    // fail for want of a key and the blob would be reported as InvalidCiphertext.
    if (!session_.get_master_key()) co_return std::unexpected(cipher(td_core::BlobCipherError::Kind::NotUnlocked));
    auto open = [root = root_, sealer = sealer_, id = blob_id, cap = max_file_bytes_]() -> Outcome<std::optional<Bytes>> {
        const auto path = root / id.str();
        auto present = is_file(path);
        if (!present) return std::unexpected(std::move(present.error()));
        // An empty optional means the file is gone, which differs from a present file with an
        // empty payload.
        if (!*present) return std::nullopt;
        auto file = read(path, cap);
        if (!file) return std::unexpected(std::move(file.error()));
        auto plain = sealer.open_file(id, *file);
        if (!plain) return std::unexpected(cipher(td_core::BlobCipherError::Kind::InvalidCiphertext));
        return std::optional<Bytes>(std::move(*plain));
    };
    auto opening = blocking(std::move(open));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // False tells the caller that no copy was made because there was nothing to back up.
    if (!*opened) co_return false;
    // The associated data ties the copy to this blob id. swap_from_backup builds the same value,
    // so a copy that ends up under another blob's name does not open there.
    const std::string aad = td_core::blob_aad(blob_id);
    auto sealing = key_migration_->encrypt_with_migration_key(run_id, **opened, tdlib::crypto::as_bytes(aad));
    auto sealed = co_await std::move(sealing);
    // Wiped before the result is looked at, so the plaintext is cleared whether sealing worked or
    // not. It cannot come earlier, as the awaited encryption reads this buffer.
    tdlib::crypto::secure_zero(**opened);
    if (!sealed) co_return std::unexpected(key_migration(std::move(sealed.error())));
    auto store = [path = copy_of(root_, blob_id), bytes = std::move(*sealed)]() { return write(path, bytes); };
    auto storing = blocking(std::move(store));
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return true;
}

// Returns false when there is nothing to swap. The read limit is four times the file limit plus
// 4096 bytes: a limit of 1000 allows a copy of 8096.
BlobFileMigrationAdapter::Task<bool> BlobFileMigrationAdapter::swap_from_backup(std::string run_id, td_core::BlobId blob_id) {
    // The copy carries JSON around the ciphertext, so it may be a few times the file's size.
    auto load = [root = root_, id = blob_id, cap = max_file_bytes_ * 4 + 4096]() -> Outcome<std::optional<Bytes>> {
        // Both files must exist. Without the check on the blob itself, the swap would bring back a
        // blob that was deleted after its backup.
        for (const auto& path : {root / id.str(), copy_of(root, id)}) {
            auto present = is_file(path);
            if (!present) return std::unexpected(std::move(present.error()));
            if (!*present) return std::nullopt;
        }
        auto copy = read(copy_of(root, id), cap);
        if (!copy) return std::unexpected(std::move(copy.error()));
        return std::optional<Bytes>(std::move(*copy));
    };
    auto loading = blocking(std::move(load));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return false;
    const std::string aad = td_core::blob_aad(blob_id);
    auto opening = key_migration_->decrypt_with_migration_key(run_id, **loaded, tdlib::crypto::as_bytes(aad));
    auto plain = co_await std::move(opening);
    if (!plain) co_return std::unexpected(key_migration(std::move(plain.error())));
    // The key is needed only from here on, for sealing. At this point the payload is already in
    // the clear, so leaving early has to wipe it first.
    if (!session_.get_master_key()) {
        tdlib::crypto::secure_zero(*plain);
        co_return std::unexpected(cipher(td_core::BlobCipherError::Kind::NotUnlocked));
    }
    // The job owns the plaintext and is mutable so that it can overwrite those bytes once they are
    // sealed.
    auto reseal = [path = root_ / blob_id.str(), sealer = sealer_, id = blob_id, bytes = std::move(*plain)]() mutable -> Outcome<void> {
        auto file = sealer.seal_file(id, bytes);
        tdlib::crypto::secure_zero(bytes);
        if (!file) return std::unexpected(storage("failed to seal " + path.string() + ": " + file.error().to_string()));
        // The copy is left in place after the write. If the write fails, swap_from_backup can be
        // run again from it, until discard_backups removes it.
        return write(path, *file);
    };
    auto resealing = blocking(std::move(reseal));
    auto resealed = co_await std::move(resealing);
    if (!resealed) co_return std::unexpected(std::move(resealed.error()));
    co_return true;
}

// False means the file was read but did not open under the session's key; a file that cannot be
// inspected or read is an error instead. A caller can therefore take false as "still needs the
// swap".
BlobFileMigrationAdapter::Task<bool> BlobFileMigrationAdapter::opens_under_current_key(td_core::BlobId blob_id) {
    if (!session_.get_master_key()) co_return std::unexpected(cipher(td_core::BlobCipherError::Kind::NotUnlocked));
    auto probe = [root = root_, sealer = sealer_, id = blob_id, cap = max_file_bytes_]() -> Outcome<bool> {
        const auto path = root / id.str();
        auto present = is_file(path);
        if (!present) return std::unexpected(std::move(present.error()));
        if (!*present) return true;  // nothing left to open
        auto file = read(path, cap);
        if (!file) return std::unexpected(std::move(file.error()));
        auto plain = sealer.open_file(id, *file);
        if (!plain) return false;
        // Only the fact that it opened is wanted, so the payload is wiped at once.
        tdlib::crypto::secure_zero(*plain);
        return true;
    };
    auto op = blocking(std::move(probe));
    co_return co_await std::move(op);
}

// Returns how many copies were listed for removal: three copies and one temporary give 3. The
// first removal that fails ends the job with an error, and files already removed stay removed, so
// a later call carries on with the rest.
BlobFileMigrationAdapter::Task<std::size_t> BlobFileMigrationAdapter::discard_backups() {
    auto job = [root = root_]() -> Outcome<std::size_t> {
        // Both listings are complete before anything is removed, so a failed listing leaves the
        // directory untouched.
        auto copies = list(root, true);
        if (!copies) return std::unexpected(std::move(copies.error()));
        // The temporaries of copies whose write was cut short go with the copies; they count as
        // none, for they back up nothing.
        auto temporaries = list_copy_temporaries(root);
        if (!temporaries) return std::unexpected(std::move(temporaries.error()));
        for (const auto& path : *temporaries) {
            std::error_code ec;
            // Removing a path that no longer exists sets no error, so a file that vanished since
            // the listing does not stop the job.
            fs::remove(path, ec);
            if (ec) return std::unexpected(storage("failed to remove " + path.string() + ": " + ec.message()));
        }
        for (const auto& id : *copies) {
            std::error_code ec;
            fs::remove(copy_of(root, id), ec);
            if (ec) return std::unexpected(storage("failed to remove " + copy_of(root, id).string() + ": " + ec.message()));
        }
        return copies->size();
    };
    auto op = blocking(std::move(job));
    co_return co_await std::move(op);
}

}  // namespace td_infra::security::blob_file_migration
