/*
 * Chooses where secrets are kept and implements the file-based store. create_secure_storage hands
 * back either the system keyring object or a FileSecureStorage rooted in a "keyring" directory
 * under the base directory, both behind the same port interface. The file store keeps no index:
 * one file per entry, with the hex of the key as its name, so get, set, remove and list_keys all
 * depend on that one naming rule. Writes go through a temporary in the same directory, and opening
 * the store clears temporaries that interrupted writes left there.
 */
#include "td_platform/secure_storage/secure_storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tdlib/fs/fs.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/encoding.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_platform::secure_storage {

namespace {

// Secrets here are keys and tokens of a few dozen bytes.
constexpr std::uint64_t kMaxSecretFileBytes = 64 * 1024;

using td_core::SecureStorageError;
constexpr const char* kStorageTarget = "td_platform::secure_storage";

SecureStorageError failed(std::string context, const std::error_code& ec) {
    return {SecureStorageError::Kind::Failed, context + ": " + ec.message()};
}

// The length check comes first so that the loop can index b with a's range. The casts are needed
// because std::tolower is undefined for negative char values.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

// Builds the name that keyring entries are filed under. TANDREL_ENV=DEV with TD_PROFILE=work gives
// "Tandrel-dev-work", and with neither set it is plain "Tandrel". The keyring backend searches by
// this exact name, so changing the scheme makes entries stored earlier unreachable.
std::string keyring_service_name(const capability::EnvLookup& env) {
    std::string name = "Tandrel";
    if (auto e = env("TANDREL_ENV"); e && (ascii_iequals(*e, "development") || ascii_iequals(*e, "dev"))) name += "-dev";
    if (auto p = env("TD_PROFILE"); p && !p->empty()) name += "-" + *p;
    return name;
}

std::expected<std::shared_ptr<td_core::SecureStoragePort>, std::string> create_secure_storage(
    capability::SecureStorageCapability capability, const std::filesystem::path& base_dir,
    const capability::EnvLookup& env) {
    TD_DEBUG(kStorageTarget, "Detected secure storage capability", {"capability", tdlib::log::Debug{capability::debug_name(capability)}});
    // Only SystemKeyring selects the keyring; every other capability value falls through to the
    // file store. An error string can come only from opening that file store.
    if (capability == capability::SecureStorageCapability::SystemKeyring) {
        TD_INFO(kStorageTarget, "Using system secure storage");
        return std::make_shared<SystemSecureStorage>(keyring_service_name(env));
    }
    TD_WARN(kStorageTarget, "Using file-based secure storage (insecure dev fallback for WSL/headless environments)");
    auto store = FileSecureStorage::open(base_dir / "keyring");
    if (!store) return std::unexpected(store.error());
    return std::shared_ptr<td_core::SecureStoragePort>(std::move(*store));
}

// ---- file backend ------------------------------------------------------------------------------

namespace {

// "<hex of the entry name>.tmp": a write stopped before its rename leaves one, holding key bytes.
bool is_store_temporary(const std::string& name) {
    constexpr std::string_view kSuffix = ".tmp";
    // The "<=" also rejects a file named just ".tmp", whose stem would be empty.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return false;
    const auto stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
    // Each key byte becomes two lowercase hex digits, so "6162.tmp" matches while "616.tmp" and
    // "notes.tmp" are left alone.
    return stem.size() % 2 == 0 && stem.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Best effort: a file that can't be deleted is logged and skipped, and a directory that can't be
// read ends the loop, so neither stops the store from opening.
void FileSecureStorage::remove_stale_temporaries(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // is_regular_file follows links, so the separate is_symlink test is what keeps a link to a
        // regular file from being removed.
        if (!is_store_temporary(name) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        if (::unlink(it->path().c_str()) != 0) {
            TD_WARN(kStorageTarget, "failed to remove a stale secure storage temporary", {"path", it->path().string()},
                    {"error", std::error_code(errno, std::generic_category()).message()});
        } else {
            TD_INFO(kStorageTarget, "removed a stale secure storage temporary", {"path", it->path().string()});
        }
    }
}

std::expected<std::shared_ptr<FileSecureStorage>, std::string> FileSecureStorage::open(std::filesystem::path dir) {
    if (auto made = tdlib::fs::create_private_dir(dir); !made) {
        return std::unexpected("failed to initialize file-based secure storage: " + made.error().code.message());
    }
    // Runs before the store object exists, so no write made through it can have a temporary in
    // progress.
    remove_stale_temporaries(dir);
    return std::shared_ptr<FileSecureStorage>(new FileSecureStorage(std::move(dir)));
}

// Hex keeps a key such as "a/b" inside dir_ as "612f62.bin", and it can be reversed, which
// list_keys relies on to recover the key.
std::filesystem::path FileSecureStorage::path_for(std::string_view key) const {
    return dir_ / (tdlib::text::hex_encode(key) + ".bin");
}

std::expected<std::optional<std::vector<std::uint8_t>>, SecureStorageError> FileSecureStorage::get(std::string_view key) {
    const auto path = path_for(key);
    auto out = tdlib::fs::read_file_bytes(path, kMaxSecretFileBytes);
    if (!out) {
        // A missing file means the key was never set or has been removed: that is a success
        // holding an empty optional, not an error.
        if (out.error() == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::uint8_t>>{};
        return std::unexpected(failed("failed to read secure storage file", out.error()));
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(*out));
}

std::expected<void, SecureStorageError> FileSecureStorage::set(std::string_view key, std::span<const std::uint8_t> value) {
    const auto path = path_for(key);
    tdlib::fs::DurableWriteOptions opts;
    opts.mode = 0600;
    // This name must keep the form is_store_temporary accepts, or leftovers from interrupted
    // writes would never be cleared.
    opts.temp_path = tdlib::text::hex_encode(key) + ".tmp";
    auto written = tdlib::fs::write_file_durably(path, value, opts);
    if (!written) {
        // The temporary holds the secret: a write that failed leaves none behind.
        ::unlink((dir_ / opts.temp_path).c_str());
        using Op = tdlib::fs::FsError::Op;
        const auto op = written.error().op;
        const char* context = op == Op::Rename || op == Op::SyncDirectory ? "failed to rename secure storage file"
                                                                          : "failed to write secure storage temp file";
        return std::unexpected(failed(context, written.error().code));
    }
    return {};
}

std::expected<std::vector<std::string>, SecureStorageError> FileSecureStorage::list_keys(std::string_view prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".bin")) continue;
        // The 4 is the length of ".bin". Names that aren't hex are skipped as not belonging to the
        // store.
        auto key = tdlib::text::hex_decode(std::string_view(name).substr(0, name.size() - 4));
        if (!key) continue;
        std::string text(key->begin(), key->end());
        // Encoding the key again drops a file whose name decodes but isn't spelled as path_for
        // spells it; get on that key would open a different path.
        if (text.starts_with(prefix) && path_for(text) == it->path()) out.push_back(std::move(text));
    }
    // An error while opening or advancing the iterator ends the loop, so it is checked here and
    // the keys gathered so far are dropped rather than returned as a full list.
    if (ec) return std::unexpected(failed("failed to list secure storage files", ec));
    return out;
}

std::expected<void, SecureStorageError> FileSecureStorage::remove(std::string_view key) {
    // ENOENT counts as success, so removing an absent key, or the same key twice, is harmless.
    if (::unlink(path_for(key).c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(failed("failed to delete secure storage file", {errno, std::generic_category()}));
    }
    return {};
}

}  // namespace td_platform::secure_storage
