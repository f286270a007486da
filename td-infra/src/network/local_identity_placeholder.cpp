/*
 * Keeps one identity fingerprint in a file and makes a new one from random bytes when asked. The
 * public coroutines share the same read step and differ in what they do with its result: create
 * refuses if a fingerprint is there, ensure returns it, and the plain getter just reports it. The
 * mutex spans the read and the write that may follow, so two callers of one object cannot both
 * find the file absent and both generate.
 */
#include "td_infra/network/local_identity_placeholder.hpp"

#include <system_error>

#include "td_infra/security/identity_fingerprint.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::network::local_identity_placeholder {
namespace {

// A fingerprint and a line end; anything far larger is not one.
constexpr std::uint64_t kMaxFileBytes = 4096;

using td_core::LocalIdentityError;

std::unexpected<LocalIdentityError> store_error(std::string message) {
    return std::unexpected(LocalIdentityError{LocalIdentityError::Kind::Store, std::move(message)});
}

}  // namespace

// An absent file is a normal answer, the empty optional. An unreadable or corrupt file is a Store
// error instead, so create and ensure stop there and do not overwrite it.
std::expected<std::optional<td_core::IdentityFingerprint>, LocalIdentityError> FileLocalIdentity::read() const {
    std::error_code ec;
    // exists also returns false when the check itself fails; ec tells that case from a file that
    // is not there.
    if (!std::filesystem::exists(path_, ec)) {
        if (ec) return store_error("cannot read " + path_.string() + ": " + ec.message());
        return std::optional<td_core::IdentityFingerprint>{};
    }
    auto text = tdlib::fs::read_file(path_, kMaxFileBytes);
    if (!text) return store_error("cannot read " + path_.string() + ": " + text.error().message());
    auto fp = td_core::IdentityFingerprint::parse(tdlib::text::trim(*text));
    if (!fp) return store_error("stored local identity is corrupt: " + fp.error().to_string());
    return std::optional(*fp);
}

std::expected<td_core::IdentityFingerprint, LocalIdentityError> FileLocalIdentity::generate_and_store() {
    // A fingerprint derived the way real ones are, from random key bytes.
    auto key = tdlib::crypto::random_array<32>();
    // The key bytes are dropped on return, so the stored fingerprint cannot be derived again
    // later.
    auto fp = security::identity_fingerprint::IdentityFingerprintAdapter().derive_fingerprint(key);
    if (!fp) return store_error("fingerprint derivation failed: " + fp.error());
    if (auto dir = tdlib::fs::create_private_dir(path_.parent_path()); !dir) return store_error(dir.error().to_string());
    if (auto w = tdlib::fs::write_file_durably(path_, fp->ungrouped() + "\n"); !w) return store_error(w.error().to_string());
    return *fp;
}

FileLocalIdentity::Result<td_core::IdentityFingerprint> FileLocalIdentity::create() {
    std::lock_guard lock(mutex_);
    auto current = read();
    if (!current) co_return std::unexpected(current.error());
    if (*current) co_return std::unexpected(LocalIdentityError{LocalIdentityError::Kind::AlreadyExists, {}});
    co_return generate_and_store();
}

FileLocalIdentity::Result<td_core::IdentityFingerprint> FileLocalIdentity::ensure() {
    std::lock_guard lock(mutex_);
    auto current = read();
    if (!current) co_return std::unexpected(current.error());
    if (*current) co_return **current;
    co_return generate_and_store();
}

FileLocalIdentity::Result<std::optional<td_core::IdentityFingerprint>> FileLocalIdentity::get_current_fingerprint() {
    std::lock_guard lock(mutex_);
    co_return read();
}

}  // namespace td_infra::network::local_identity_placeholder
