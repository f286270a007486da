/*
 * Keeps the last seen app version in a small JSON file, read and written on the blocking pool. The
 * coroutines load and save copy the shared state handle into a job, which runs load_now or
 * save_now on a temporary store over that same state. Copies of the store therefore use one path
 * and one mutex. Saves hold the mutex while they replace the file; loads take no lock. Failures
 * come back as Read, Write or Corrupt, with the path in the text of file errors.
 */
#include "td_infra/app_version_state.hpp"

#include <fmt/format.h>

#include "common/blocking.hpp"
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
    auto text = state_file::read_utf8(shared_->path);
    if (!text) {
        // A missing file is an answer, not a failure: no version has been recorded yet.
        if (text.error().not_found()) return std::nullopt;
        return fail(Kind::Read, fmt::format("read {}: {}", shared_->path.string(), text.error().to_string()));
    }
    if (tdlib::text::trim(*text).empty()) return fail(Kind::Corrupt, fmt::format("{} is empty", shared_->path.string()));
    auto file = tdlib::json::read<UpgradeCursorFile>(*text);
    if (!file) return fail(Kind::Corrupt, fmt::format("parse {}: {}", shared_->path.string(), file.error().to_string()));
    // Must match the 1 that save_now writes. A file with schema_version 2 parses but is reported
    // as Corrupt, so a version is not taken from another layout.
    if (file->schema_version != 1)
        return fail(Kind::Corrupt,
                    fmt::format("{} has unsupported schema_version {}", shared_->path.string(), file->schema_version));
    return std::move(file->last_seen_version);
}

std::expected<void, AppVersionCursorError> FileUpgradeCursorStore::save_now(const std::string& version) {
    using Kind = AppVersionCursorError::Kind;
    if (auto dir = state_file::ensure_parent_dir(shared_->path); !dir)
        return fail(Kind::Write, fmt::format("mkdir {}: {}", dir.error().first.string(), dir.error().second.message()));
    auto bytes = tdlib::json::write_pretty(UpgradeCursorFile{1, version});
    if (!bytes) return fail(Kind::Write, fmt::format("serialize cursor: {}", bytes.error().to_string()));
    // Swaps the last extension, so "cursor.json" gives "cursor.json.tmp" in the same directory,
    // where a rename stays within one file system.
    auto temp = shared_->path;
    temp.replace_extension("json.tmp");

    // Saves share one temporary name, so two at once would write into the same file. Serialising
    // the JSON needs no lock and is done before.
    std::lock_guard lock(shared_->mutex);
    auto written = tdlib::fs::write_file_durably(shared_->path, *bytes, {.mode = 0600, .temp_path = temp});
    if (written) return {};
    using Op = tdlib::fs::FsError::Op;
    const auto& e = written.error();
    const std::string why = e.code.message();
    switch (e.op) {
    case Op::Write: return fail(Kind::Write, fmt::format("write {}: {}", temp.string(), why));
    case Op::Sync: return fail(Kind::Write, fmt::format("fsync {}: {}", temp.string(), why));
    case Op::Rename: return fail(Kind::Write, fmt::format("rename {} -> {}: {}", temp.string(), shared_->path.string(), why));
    case Op::SyncDirectory: return fail(Kind::Write, fmt::format("fsync {}: {}", e.path.string(), why));
    default: return fail(Kind::Write, fmt::format("create {}: {}", temp.string(), why));
    }
}

boost::asio::awaitable<std::expected<std::optional<std::string>, AppVersionCursorError>>
FileUpgradeCursorStore::load() {
    // The job holds the state, not this store, so the store may go away while the job waits or
    // runs.
    auto job = [shared = shared_] { return FileUpgradeCursorStore(shared).load_now(); };
    auto on_fail = [](std::string why) { return AppVersionCursorError{AppVersionCursorError::Kind::Read, std::move(why)}; };
    auto r = co_await td_infra::run_on_blocking_pool(std::move(job), std::move(on_fail));
    co_return r;
}

boost::asio::awaitable<std::expected<void, AppVersionCursorError>> FileUpgradeCursorStore::save(std::string version) {
    auto job = [shared = shared_, version = std::move(version)] { return FileUpgradeCursorStore(shared).save_now(version); };
    auto on_fail = [](std::string why) { return AppVersionCursorError{AppVersionCursorError::Kind::Write, std::move(why)}; };
    auto r = co_await td_infra::run_on_blocking_pool(std::move(job), std::move(on_fail));
    co_return r;
}

}  // namespace td_infra::app_version_state
