#include "td_infra/app_version_state.hpp"

#include <fmt/format.h>

#include "common/state_file.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::app_version_state {

using td_core::AppVersionCursorError;

namespace {
std::unexpected<AppVersionCursorError> fail(AppVersionCursorError::Kind kind, std::string message) {
    return std::unexpected(AppVersionCursorError{kind, std::move(message)});
}
}  // namespace

std::expected<std::optional<std::string>, AppVersionCursorError> FileUpgradeCursorStore::load_now() const {
    using Kind = AppVersionCursorError::Kind;
    auto text = state_file::read_utf8(path_);
    if (!text) {
        if (text.error().not_found()) return std::nullopt;
        return fail(Kind::Read, fmt::format("read {}: {}", path_.string(), text.error().to_string()));
    }
    if (tdlib::text::trim(*text).empty()) return fail(Kind::Corrupt, fmt::format("{} is empty", path_.string()));
    auto file = tdlib::json::read<UpgradeCursorFile>(*text);
    if (!file) return fail(Kind::Corrupt, fmt::format("parse {}: {}", path_.string(), file.error().to_string()));
    if (file->schema_version != 1)
        return fail(Kind::Corrupt,
                    fmt::format("{} has unsupported schema_version {}", path_.string(), file->schema_version));
    return std::move(file->last_seen_version);
}

std::expected<void, AppVersionCursorError> FileUpgradeCursorStore::save_now(const std::string& version) {
    using Kind = AppVersionCursorError::Kind;
    if (auto dir = state_file::ensure_parent_dir(path_); !dir)
        return fail(Kind::Write, fmt::format("mkdir {}: {}", dir.error().first.string(), dir.error().second.message()));
    auto bytes = tdlib::json::write_pretty(UpgradeCursorFile{1, version});
    if (!bytes) return fail(Kind::Write, fmt::format("serialize cursor: {}", bytes.error().to_string()));
    auto temp = path_;
    temp.replace_extension("json.tmp");

    std::lock_guard lock(save_mutex_);
    auto written = tdlib::fs::write_file_durably(path_, *bytes, {.mode = 0600, .temp_path = temp});
    if (written) return {};
    using Op = tdlib::fs::FsError::Op;
    const auto& e = written.error();
    const std::string why = e.code.message();
    switch (e.op) {
    case Op::Write: return fail(Kind::Write, fmt::format("write {}: {}", temp.string(), why));
    case Op::Sync: return fail(Kind::Write, fmt::format("fsync {}: {}", temp.string(), why));
    case Op::Rename: return fail(Kind::Write, fmt::format("rename {} -> {}: {}", temp.string(), path_.string(), why));
    case Op::SyncDirectory: return fail(Kind::Write, fmt::format("fsync {}: {}", e.path.string(), why));
    default: return fail(Kind::Write, fmt::format("create {}: {}", temp.string(), why));
    }
}

boost::asio::awaitable<std::expected<std::optional<std::string>, AppVersionCursorError>>
FileUpgradeCursorStore::load() {
    co_return load_now();
}

boost::asio::awaitable<std::expected<void, AppVersionCursorError>> FileUpgradeCursorStore::save(std::string version) {
    co_return save_now(version);
}

}  // namespace td_infra::app_version_state
