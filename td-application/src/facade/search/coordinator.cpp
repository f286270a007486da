#include "td_application/facade/search/coordinator.hpp"

#include <boost/asio/this_coro.hpp>

#include <unordered_set>
#include <utility>
#include <vector>

#include "tdlib/async/mpsc.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::facade::search::coordinator {
namespace {

constexpr const char* kTarget = "td_application::facade::search::coordinator";
using td_core::SearchIndexError;
using SearchKey = std::array<std::uint8_t, 32>;

SearchIndexError list_failed(const std::string& message) {
    return SearchIndexError{SearchIndexError::Kind::Internal, "failed to list entries: " + message};
}

// An entry's document and postings as the index takes them; none (logged) for an entry that is
// left out, or whose postings are empty. `load_error` tells an entry whose representations or
// selection could not be read (a passing storage error) from one that gives nothing to index.
struct BuiltEntry {
    std::optional<td_core::SearchEntry> entry;
    std::optional<std::string> load_error;
};

boost::asio::awaitable<BuiltEntry> build_entry_of(const SearchCoordinatorDeps& deps, const SearchKey& key,
                                                  td_core::clipboard::ClipboardEntry entry) {
    const std::string entry_id = entry.entry_id.str();
    auto loaded = co_await stored_content::load_searchable_content(deps.stored, std::move(entry));
    if (loaded.load_error) {
        TD_DEBUG(kTarget, "search coordinator: failed to load the stored content of an entry, skipping",
                 {"error", *loaded.load_error}, {"entry_id", entry_id});
        co_return BuiltEntry{std::nullopt, std::move(loaded.load_error)};
    }
    auto& content = loaded.content;
    if (!content) {
        TD_DEBUG(kTarget, "search coordinator: no searchable content for entry, skipping", {"entry_id", entry_id});
        co_return BuiltEntry{};
    }
    auto built = deps.pipeline->build_entry(*content, td_core::SearchKeyView(key));
    if (!built) {
        TD_WARN(kTarget, "search coordinator: pipeline build failed for entry, skipping",
                {"error", built.error().to_string()}, {"entry_id", entry_id});
        co_return BuiltEntry{};
    }
    if (built->postings.empty()) co_return BuiltEntry{};
    co_return BuiltEntry{std::move(*built)};
}

// Reads the whole history page by page and builds each entry's document and postings. Offset
// paging skips an entry when one before it is removed meanwhile, so when the rebuild saw a removal
// the history is read once more for the entries not seen yet.
class Collector {
public:
    Collector(std::shared_ptr<const SearchCoordinatorDeps> deps, SearchKey key, std::string reason)
        : deps_(std::move(deps)), key_(key), reason_(std::move(reason)) {}

    boost::asio::awaitable<std::expected<td_core::RebuildList, SearchIndexError>> collect(
        std::shared_ptr<const td_core::RebuildView> view) {
        if (auto first = co_await pass(); !first) co_return std::unexpected(first.error());
        if (view && view->removal_recorded()) {
            if (auto second = co_await pass(); !second) co_return std::unexpected(second.error());
        }
        // The ids are needed no longer, and the collector lives as long as the rebuild.
        seen_ = {};
        co_return std::move(collected_);
    }

private:
    boost::asio::awaitable<std::expected<void, SearchIndexError>> pass() {
        std::uint64_t offset = 0;
        for (;;) {
            auto page = co_await deps_->entries->list_entries(kRebuildPageSize, offset);
            if (!page) {
                const std::string error = page.error().to_string();
                TD_WARN(kTarget, "search coordinator: failed to list entries during rebuild", {"error", error},
                        {"reason", reason_});
                co_return std::unexpected(list_failed(error));
            }
            for (auto& entry : *page) {
                if (!seen_.insert(entry.entry_id.str()).second) continue;
                co_await add(std::move(entry));
            }
            if (page->size() < kRebuildPageSize) co_return std::expected<void, SearchIndexError>{};
            offset += kRebuildPageSize;
        }
    }

    boost::asio::awaitable<void> add(td_core::clipboard::ClipboardEntry entry) {
        auto built = co_await build_entry_of(*deps_, key_, std::move(entry));
        if (built.entry) collected_.push_back(td_core::to_rebuild_entry(std::move(*built.entry)));
    }

    std::shared_ptr<const SearchCoordinatorDeps> deps_;
    SearchKey key_;
    std::string reason_;
    std::unordered_set<std::string> seen_;
    td_core::RebuildList collected_;
};

// Live index writes are not synced to disk, the daemon may stop between storing a capture and
// indexing it, and an entry from a paired device may be indexed before an older local one. At
// start the history stored after the index's cursor is read in the order it was stored, whatever
// the entries' times say, and each entry the index holds no document for is indexed. The cursor
// then moves past what was read, entries that give no document included; it stops before an
// entry that could not be read, so the next start tries it again.
boost::asio::awaitable<void> catch_up(const SearchCoordinatorDeps& deps, std::int64_t position) {
    const std::int64_t from = position;
    std::optional<SearchKey> key;
    std::uint64_t indexed = 0;
    // Reads a page and indexes what it misses; false when the walk ends.
    const auto step = [&]() -> boost::asio::awaitable<bool> {
        auto page = co_await deps.index->entries_after(position, static_cast<std::uint32_t>(kRebuildPageSize));
        if (!page) {
            TD_WARN(kTarget, "search coordinator: failed to list the entries missing from the index",
                    {"error", page.error().to_string()});
            co_return false;
        }
        for (auto& [at, entry_id] : page->missing) {
            // An entry not indexed now is walked again at the next start.
            const auto stop_before = [&position, at = at] { position = at - 1; };
            if (!key) {
                auto derived = co_await deps.search_key->derive_search_key();
                if (!derived) {
                    TD_WARN(kTarget, "search coordinator: key derivation failed, entries missing from the index stay unindexed",
                            {"error", derived.error().to_string()});
                    stop_before();
                    co_return false;
                }
                key = *derived;
            }
            auto entry = co_await deps.entries->get_entry(entry_id);
            if (!entry) {
                TD_WARN(kTarget, "search coordinator: failed to read an entry missing from the index",
                        {"error", entry.error().to_string()}, {"entry_id", entry_id.str()});
                stop_before();
                co_return false;
            }
            if (!*entry) continue;  // deleted meanwhile
            auto built = co_await build_entry_of(deps, *key, std::move(**entry));
            if (built.load_error) {
                TD_WARN(kTarget, "search coordinator: failed to load an entry missing from the index",
                        {"error", *built.load_error}, {"entry_id", entry_id.str()});
                stop_before();
                co_return false;
            }
            if (!built.entry) continue;
            auto written = co_await deps.index->index_entry(built.entry->document, built.entry->postings);
            if (!written) {
                TD_WARN(kTarget, "search coordinator: failed to index an entry missing from the index",
                        {"error", written.error().to_string()}, {"entry_id", entry_id.str()});
                stop_before();
                co_return false;
            }
            ++indexed;
        }
        position = page->last_position;
        co_return page->more;
    };
    for (;;) {
        const bool more = co_await step();
        if (position != from) {
            if (auto saved = co_await deps.index->set_caught_up(position); !saved) {
                TD_WARN(kTarget, "search coordinator: failed to record how far the history was walked",
                        {"error", saved.error().to_string()});
                break;
            }
        }
        if (!more) break;
    }
    TD_INFO(kTarget, "search coordinator: indexed the entries missing from the index", {"indexed", indexed},
            {"from_position", from}, {"to_position", position});
}

boost::asio::awaitable<void> relay_rebuild_progress(EventSender events,
                                                    tdlib::async::mpsc::Receiver<td_core::RebuildProgress> progress) {
    for (;;) {
        auto next = co_await progress.recv();
        if (!next) co_return;
        (void)events.send(SearchCoordinatorEvent{SearchCoordinatorEvent::RebuildProgress{
            std::string(td_core::rebuild_stage_name(next->stage)), next->indexed, next->total}});
    }
}

// Holds the rebuild lock for the rebuild's whole life.
boost::asio::awaitable<void> rebuild_task(std::shared_ptr<SearchCoordinator> self, tdlib::async::Mutex::Guard guard,
                                          std::string reason,
                                          boost::asio::awaitable<void> (*body)(std::shared_ptr<SearchCoordinator>, std::string)) {
    co_await body(self, std::move(reason));
    guard.unlock();
}

}  // namespace

namespace search_status {
void publish_status(const EventSender& events, std::string_view status, std::optional<std::string_view> reason) {
    SearchCoordinatorEvent::StatusChanged changed{std::string(status), std::nullopt};
    if (reason) changed.reason = std::string(*reason);
    // Nobody listening is no error.
    (void)events.send(SearchCoordinatorEvent{std::move(changed)});
}
}  // namespace search_status

std::shared_ptr<SearchCoordinator> SearchCoordinator::create(SearchCoordinatorDeps deps) {
    if (deps.expected_version.empty()) deps.expected_version = std::string(td_core::kSearchIndexVersion);
    return std::shared_ptr<SearchCoordinator>(new SearchCoordinator(std::move(deps)));
}

SearchCoordinator::SearchCoordinator(SearchCoordinatorDeps deps)
    : deps_(std::make_shared<const SearchCoordinatorDeps>(std::move(deps))),
      // The first receiver is dropped: events sent before anyone subscribes are lost.
      events_(tdlib::async::broadcast::channel<SearchCoordinatorEvent>(kEventCapacity).first),
      rebuild_lock_(std::make_shared<tdlib::async::Mutex>()) {}

void SearchCoordinator::set_status(std::string status, std::optional<std::string> reason) {
    std::lock_guard lk(state_mu_);
    state_.status = std::move(status);
    state_.reason = std::move(reason);
    // Sent under the lock, so changes reach the channel in the order they were stored.
    search_status::publish_status(events_, state_.status, state_.reason);
}

boost::asio::awaitable<void> SearchCoordinator::evaluate_startup() {
    auto meta = co_await deps_->index->get_index_meta();
    if (!meta) {
        TD_WARN(kTarget, "search coordinator: failed to get index meta at startup", {"error", meta.error().to_string()});
        mark_rebuild_failed();
        co_return;
    }
    if (meta->index_version != deps_->expected_version) {
        TD_INFO(kTarget, "search coordinator: index version mismatch, triggering rebuild", {"current", meta->index_version},
                {"expected", deps_->expected_version});
        std::string reason = "version_mismatch";
        co_await spawn_rebuild(std::move(reason));
        co_return;
    }
    if (!meta->last_rebuild_completed_at_ms) {
        auto first = co_await deps_->entries->list_entries(1, 0);
        if (!first) {
            TD_WARN(kTarget, "search coordinator: failed to list entries at startup", {"error", first.error().to_string()});
        } else if (!first->empty()) {
            TD_INFO(kTarget, "search coordinator: no completed rebuild found and entries exist, triggering initial_backfill");
            std::string reason = "initial_backfill";
            co_await spawn_rebuild(std::move(reason));

            co_return;
        }
    }
    if (meta->search_blocked) {
        TD_WARN(kTarget, "search coordinator: index is blocked at startup, marking unavailable");
        mark_rebuild_failed();
        co_return;
    }
    co_await catch_up(*deps_, meta->caught_up_position.value_or(0));
    TD_INFO(kTarget, "search coordinator: index is ready");
    set_status("ready", std::nullopt);
}

boost::asio::awaitable<void> SearchCoordinator::spawn_rebuild(std::string reason) {
    auto guard = co_await rebuild_lock_->lock();
    auto ex = co_await boost::asio::this_coro::executor;
    start_rebuild_task(std::move(guard), std::move(reason), ex);
}

boost::asio::awaitable<std::expected<void, SearchFacadeError>> SearchCoordinator::request_rebuild() {
    auto guard = rebuild_lock_->try_lock();
    if (!guard.owns_lock()) {
        TD_INFO(kTarget, "search rebuild rejected: already in progress");
        co_return std::unexpected(SearchFacadeError{SearchFacadeError::Kind::RebuildAlreadyRunning, {}});
    }
    auto ex = co_await boost::asio::this_coro::executor;
    start_rebuild_task(std::move(guard), "manual_rebuild", ex);
    TD_INFO(kTarget, "search rebuild accepted", {"reason", "manual_rebuild"});
    co_return std::expected<void, SearchFacadeError>{};
}

void SearchCoordinator::start_rebuild_task(tdlib::async::Mutex::Guard guard, std::string reason,
                                           const tdlib::async::Executor& ex) {
    auto span = TD_INFO_SPAN(kTarget, "search.rebuild", {"reason", reason});
    auto entered = span.enter();
    // Detached: nothing waits for it or cancels it; it keeps the coordinator alive.
    (void)tdlib::async::spawn(ex, rebuild_task(shared_from_this(), std::move(guard), std::move(reason), &run_rebuild));
}

boost::asio::awaitable<void> SearchCoordinator::run_rebuild(std::shared_ptr<SearchCoordinator> self, std::string reason) {
    TD_INFO(kTarget, "search coordinator: starting rebuild", {"reason", reason});
    {
        std::lock_guard lk(self->state_mu_);
        self->state_ = SearchStatusState{"rebuilding", reason};
    }
    search_status::publish_status(self->events_, "rebuilding", reason);

    const auto& deps = self->deps_;
    auto key = co_await deps->search_key->derive_search_key();
    if (!key) {
        TD_WARN(kTarget, "search coordinator: key derivation failed during rebuild", {"error", key.error().to_string()},
                {"reason", reason});
        self->mark_rebuild_failed();
        co_return;
    }

    auto [progress_tx, progress_rx] = tdlib::async::mpsc::channel<td_core::RebuildProgress>(kProgressCapacity);
    auto ex = co_await boost::asio::this_coro::executor;
    (void)tdlib::async::spawn(ex, relay_rebuild_progress(self->events_, std::move(progress_rx)));

    // The index reads the history through the collector once it mirrors live changes, so entries
    // captured or deleted meanwhile are neither lost nor brought back.
    auto collector = std::make_shared<Collector>(deps, *key, reason);
    td_core::RebuildCollector collect = [collector](std::shared_ptr<const td_core::RebuildView> view) {
        return collector->collect(std::move(view));
    };
    auto rebuilt = co_await deps->index->rebuild(std::move(collect), std::move(progress_tx));
    if (rebuilt) {
        TD_INFO(kTarget, "search coordinator: rebuild completed successfully", {"reason", reason});
        self->set_status("ready", std::nullopt);
    } else {
        TD_WARN(kTarget, "search coordinator: rebuild failed", {"error", rebuilt.error().to_string()}, {"reason", reason});
        self->mark_rebuild_failed();
    }
}

boost::asio::awaitable<std::expected<SearchStatusSnapshot, SearchIndexError>> SearchCoordinator::status_snapshot() {
    SearchStatusSnapshot out;
    {
        std::lock_guard lk(state_mu_);
        out.status = state_.status;
        out.reason = state_.reason;
    }
    auto meta = co_await deps_->index->get_index_meta();
    if (!meta) co_return std::unexpected(meta.error());
    out.last_rebuild_started_at_ms = meta->last_rebuild_started_at_ms;
    out.last_rebuild_completed_at_ms = meta->last_rebuild_completed_at_ms;
    co_return out;
}

boost::asio::awaitable<std::expected<SearchStatusSnapshot, SearchIndexError>> status_from_index_meta(
    std::shared_ptr<td_core::SearchIndexPort> index) {
    auto meta = co_await index->get_index_meta();
    if (!meta) co_return std::unexpected(meta.error());
    SearchStatusSnapshot out;
    out.status = meta->search_blocked ? "unavailable" : "ready";
    if (meta->search_blocked) out.reason = "search_blocked";
    out.last_rebuild_started_at_ms = meta->last_rebuild_started_at_ms;
    out.last_rebuild_completed_at_ms = meta->last_rebuild_completed_at_ms;
    co_return out;
}

}  // namespace td_application::facade::search::coordinator
