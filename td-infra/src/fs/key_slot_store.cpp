#include "td_infra/fs/key_slot_store.hpp"


#include "common/blocking.hpp"
#include "common/state_file.hpp"
#include "td_core/security/key_records_json.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::fs::key_slot_store {

namespace sfs = std::filesystem;
using td_core::EncryptionError;
using Kind = EncryptionError::Kind;

namespace {
bool is_dir(const sfs::path& p) {
    std::error_code ec;
    return sfs::is_directory(p, ec);  // follows links; unreadable counts as no directory
}

EncryptionError io_failure(const std::string&) { return Kind::IoFailure; }
}  // namespace

sfs::path FileKeySlotStore::path_for_vault(const sfs::path& vault) {
    return vault.filename() == "keyslot.json" ? vault : vault / "keyslot.json";
}

sfs::path FileKeySlotStore::resolve() const { return is_dir(path_) ? path_ / "keyslot.json" : path_; }

std::expected<td_core::KeySlotFile, EncryptionError> FileKeySlotStore::load_now() const {
    const auto file = resolve();
    std::error_code ec;
    (void)sfs::status(file, ec);
    if (ec) return std::unexpected(Kind::KeyNotFound);
    auto text = tdlib::fs::read_file(file, state_file::kMaxBytes);
    if (!text || !tdlib::text::is_valid_utf8(*text)) return std::unexpected(Kind::IoFailure);
    auto record = tdlib::json::read<td_core::KeySlotFile>(*text);
    if (!record) return std::unexpected(Kind::KeyMaterialCorrupt);
    return std::move(*record);
}

std::expected<void, EncryptionError> FileKeySlotStore::store_now(const td_core::KeySlotFile& record) const {
    std::error_code ec;
    // A directory at the configured path is refused rather than removed: the path may name the
    // vault itself, and removing that tree would take the database and every blob with it. A
    // symbolic link there is replaced by the file (the rename replaces the link, not its target).
    if (sfs::is_directory(sfs::symlink_status(path_, ec))) return std::unexpected(Kind::IoFailure);
    const auto& file = path_;
    const auto parent = file.parent_path();
    if (!parent.empty() && !sfs::exists(parent, ec)) {
        if (!tdlib::fs::create_private_dir(parent)) return std::unexpected(Kind::IoFailure);
    }
    auto text = tdlib::json::write_pretty(record);
    if (!text) return std::unexpected(Kind::KeyMaterialCorrupt);
    tdlib::fs::DurableWriteOptions opts;
    opts.mode = 0600;
    opts.temp_path = sfs::path(file).replace_extension("json.tmp");
    if (!tdlib::fs::write_file_durably(file, *text, opts)) return std::unexpected(Kind::IoFailure);
    return {};
}

std::expected<void, EncryptionError> FileKeySlotStore::remove_now() const {
    const auto file = resolve();
    std::error_code ec;
    // A missing file is no error; remove() reports only real failures.
    sfs::remove(file, ec);
    if (ec) return std::unexpected(Kind::IoFailure);
    // A directory at the configured path goes only once it is empty (a link: only the link), so
    // nothing but the key slot is ever deleted; anything else left in it is a failure.
    if (is_dir(path_) && (sfs::remove(path_, ec), ec)) return std::unexpected(Kind::IoFailure);
    return {};
}

// The file work runs on the blocking pool; each job holds its own copy of the store, so it stays
// valid when the caller goes away first.
boost::asio::awaitable<std::expected<td_core::KeySlotFile, EncryptionError>> FileKeySlotStore::load() {
    auto job = [self = *this] { return self.load_now(); };
    auto op = td_infra::run_on_blocking_pool(std::move(job), io_failure);
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<void, EncryptionError>> FileKeySlotStore::store(const td_core::KeySlotFile& file) {
    auto job = [self = *this, file] { return self.store_now(file); };
    auto op = td_infra::run_on_blocking_pool(std::move(job), io_failure);
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<void, EncryptionError>> FileKeySlotStore::remove() {
    auto job = [self = *this] { return self.remove_now(); };
    auto op = td_infra::run_on_blocking_pool(std::move(job), io_failure);
    co_return co_await std::move(op);
}

}  // namespace td_infra::fs::key_slot_store
