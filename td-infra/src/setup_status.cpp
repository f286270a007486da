/*
 * Keeps the setup status in a JSON file and treats an absent or blank file as a default status.
 * The async methods run their synchronous counterparts on the blocking pool, each through a
 * temporary repository over the same shared state. Writers sharing that state take turns on its
 * mutex, while reads take no lock.
 */
#include "td_infra/setup_status.hpp"

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/state_file.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::setup_status {

using tdlib::error::Error;

std::expected<td_core::SetupStatus, Error> FileSetupStatusRepository::get_status_now() const {
    // Before the first write there is no file, which is a normal state and not an error.
    if (!state_file::exists(shared_->path)) return td_core::SetupStatus{};
    auto text = state_file::read_utf8(shared_->path);
    if (!text) return std::unexpected(Error::msg(text.error().to_string()));
    // A file holding just whitespace would fail as JSON, so it is mapped to the default status
    // first.
    if (tdlib::text::trim(*text).empty()) return td_core::SetupStatus{};
    auto status = tdlib::json::read<td_core::SetupStatus>(*text);
    if (!status)
        return std::unexpected(Error::msg(fmt::format("Failed to parse setup status: {}", status.error().to_string())));
    // Moves the status out of the expected instead of copying it.
    return std::move(*status);
}

std::expected<void, Error> FileSetupStatusRepository::set_status_now(const td_core::SetupStatus& status) {
    // The directory may not exist at the first save, so it is created before the write.
    if (auto dir = state_file::ensure_parent_dir(shared_->path); !dir)
        return std::unexpected(Error::msg(dir.error().second.message()));
    auto bytes = tdlib::json::write_pretty(status);
    if (!bytes)
        return std::unexpected(
            Error::msg(fmt::format("Failed to serialize setup status: {}", bytes.error().to_string())));
    // Taken after serializing, so the lock covers the file write but not the JSON work.
    std::lock_guard lock(shared_->mutex);
    auto written = tdlib::fs::write_file_durably(shared_->path, *bytes, {.mode = 0600});
    if (written) return {};
    using Op = tdlib::fs::FsError::Op;
    const auto& e = written.error();
    // Both sync operations share one message, and an operation not named here falls through to the
    // create message.
    const char* what = e.op == Op::Write            ? "Failed to write status file: {}"
                       : e.op == Op::Sync || e.op == Op::SyncDirectory ? "Failed to sync status file: {}"
                       : e.op == Op::Rename         ? "Failed to replace status file: {}"
                                                    : "Failed to create status file: {}";
    // The format string is chosen at run time, so fmt::runtime is needed to opt out of the
    // compile-time check.
    return std::unexpected(Error::msg(fmt::format(fmt::runtime(what), e.code.message())));
}

boost::asio::awaitable<std::expected<td_core::SetupStatus, Error>> FileSetupStatusRepository::get_status() {
    auto job = [shared = shared_] { return FileSetupStatusRepository(shared).get_status_now(); };
    auto on_fail = [](std::string why) { return Error::msg(std::move(why)); };
    auto r = co_await td_infra::run_on_blocking_pool(std::move(job), std::move(on_fail));
    co_return r;
}

boost::asio::awaitable<std::expected<void, Error>> FileSetupStatusRepository::set_status(
    const td_core::SetupStatus& status) {
    // The status is copied into the job, which runs on another thread and must not depend on the
    // caller's reference.
    auto job = [shared = shared_, status] { return FileSetupStatusRepository(shared).set_status_now(status); };
    auto on_fail = [](std::string why) { return Error::msg(std::move(why)); };
    auto r = co_await td_infra::run_on_blocking_pool(std::move(job), std::move(on_fail));
    co_return r;
}

}  // namespace td_infra::setup_status
