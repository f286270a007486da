/*
 * Measures the space taken by the database, the vault, the cache and the logs, and empties the
 * cache on request. All sizes come from the cache file system port: four tasks at once for the
 * statistics, the cache alone before and after a clearing. The statistics are all or nothing,
 * while a clearing goes on past entries it cannot remove and reports by how much the cache shrank.
 */
#include "td_application/facade/storage/facade.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "tdlib/async/task_set.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::facade::storage {
namespace {

constexpr const char* kTarget = "td_application::facade::storage";

using Kind = StorageFacadeError::Kind;
using Measured = std::pair<std::size_t, std::expected<std::uint64_t, tdlib::error::Error>>;

// Carries its slot along because results arrive as the tasks finish, not as they were spawned; the
// slot tells `stats` which place a size belongs to. The path is taken by value, so the task owns
// its copy.
boost::asio::awaitable<Measured> measure(std::shared_ptr<td_core::ports::CacheFsPort> fs, std::size_t slot,
                                         std::filesystem::path path) {
    auto size = fs->dir_size(path);
    co_return Measured{slot, co_await std::move(size)};
}

// Spelled alike once normalised, a trailing separator or not.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Appending an empty part ends both paths with a separator: `/c/spool`, `/c/spool/` and
    // `/c/x/../spool` all become `/c/spool/`. An empty `b` matches nothing. Only the spelling is
    // compared, and links are not resolved.
    return !b.empty() && (a / "").lexically_normal() == (b / "").lexically_normal();
}

}  // namespace

boost::asio::awaitable<std::expected<StorageStats, StorageFacadeError>> StorageFacade::stats() {
    auto span = TD_INFO_SPAN(kTarget, "stats");
    auto in_span = span.enter();
    const std::array<const std::filesystem::path*, 4> places{&paths_.db_path, &paths_.vault_dir, &paths_.cache_dir,
                                                             &paths_.logs_dir};
    std::array<std::uint64_t, 4> sizes{};
    std::optional<std::string> failure;
    {
        tdlib::async::TaskSet<Measured> set(co_await boost::asio::this_coro::executor);
        for (std::size_t i = 0; i < places.size(); ++i) set.spawn(measure(cache_fs_, i, *places[i]));
        while (!failure) {
            auto next = co_await set.join_next();
            if (!next) break;
            // A task can fail in two ways: it ended without a result, or it ran and the
            // measurement gave an error. Either one ends the loop.
            if (!*next) {
                failure = "measurement task ended: " + std::string(next->error().kind == tdlib::async::JoinError::Kind::Panicked
                                                                       ? "panicked"
                                                                       : "cancelled");
            } else if (!(*next)->second) {
                failure = (*next)->second.error().to_string();
            } else {
                sizes[(*next)->first] = *(*next)->second;
            }
        }
    }  // the set aborts what still runs
    if (failure) {
        TD_ERROR(kTarget, "storage facade: failed to compute storage stats", {"error", *failure});
        co_return std::unexpected(StorageFacadeError{Kind::Stats, std::move(*failure)});
    }
    // The indices follow the order of `places`. The sizes share one type, so a change of order in
    // one place alone would mix up the figures without a compile error.
    StorageStats out{sizes[0], sizes[1], sizes[2], sizes[3], sizes[0] + sizes[1] + sizes[2] + sizes[3]};
    TD_INFO(kTarget, "storage facade: stats computed", {"database_bytes", out.database_bytes},
            {"vault_bytes", out.vault_bytes}, {"cache_bytes", out.cache_bytes}, {"logs_bytes", out.logs_bytes},
            {"total_bytes", out.total_bytes});
    co_return out;
}

// Removes what is in the cache directory, not the directory itself. An error after the loop does
// not mean that nothing was removed, for the second measurement can fail too.
boost::asio::awaitable<std::expected<std::uint64_t, StorageFacadeError>> StorageFacade::clear_cache() {
    auto span = TD_INFO_SPAN(kTarget, "clear_cache");
    auto in_span = span.enter();
    const auto& dir = paths_.cache_dir;
    auto measured_before = cache_fs_->dir_size(dir);
    auto before = co_await std::move(measured_before);
    if (!before) co_return std::unexpected(StorageFacadeError{Kind::ClearCache, before.error().to_string()});

    auto checked = cache_fs_->exists(dir);
    if (co_await std::move(checked)) {
        auto listing = cache_fs_->list_dir(dir);
        auto entries = co_await std::move(listing);
        if (!entries) {
            co_return std::unexpected(
                StorageFacadeError{Kind::ClearCache, "failed to read cache dir: " + entries.error().to_string()});
        }
        for (const auto& entry : *entries) {
            // The spool holds payloads not yet stored as blobs: removing it would lose them.
            if (same_path(entry.path, paths_.spool_dir)) continue;
            if (entry.is_dir) {
                auto removal = cache_fs_->remove_dir_all(entry.path);
                auto removed = co_await std::move(removal);
                // Logged and passed over, so one stubborn entry does not keep the others. What
                // remains is counted by the second measurement and so is not reported as freed.
                if (!removed) {
                    TD_WARN(kTarget, "storage facade: failed to remove cache subdirectory", {"path", entry.path.string()},
                            {"error", removed.error().to_string()});
                }
            } else {
                auto removal = cache_fs_->remove_file(entry.path);
                auto removed = co_await std::move(removal);
                if (!removed) {
                    TD_WARN(kTarget, "storage facade: failed to remove cache file", {"path", entry.path.string()},
                            {"error", removed.error().to_string()});
                }
            }
        }
    }

    auto measured_after = cache_fs_->dir_size(dir);
    auto after = co_await std::move(measured_after);
    if (!after) co_return std::unexpected(StorageFacadeError{Kind::ClearCache, after.error().to_string()});
    // The cache may grow while it is being cleared, and an unsigned difference would then wrap
    // round to a huge number. 500 before and 120 after give 380; 100 before and 130 after give 0.
    const std::uint64_t freed = *before > *after ? *before - *after : 0;
    TD_INFO(kTarget, "storage facade: cache cleared", {"freed_bytes", freed});
    co_return freed;
}

}  // namespace td_application::facade::storage
