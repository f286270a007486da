#pragma once
// Owns the availability of the search index: decides at start whether the index can be used as it
// is, must be rebuilt or is unavailable; runs at most one rebuild at a time; publishes every status
// change and rebuild progress report on its event channel.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "td_application/errors.hpp"
#include "td_application/facade/search/stored_content.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "td_core/search/search_index_port.hpp"
#include "td_core/search/search_pipeline_port.hpp"
#include "td_core/security/search_key_port.hpp"
#include "tdlib/async/broadcast.hpp"
#include "tdlib/async/mutex.hpp"
#include "tdlib/async/task.hpp"

namespace td_application::facade::search::coordinator {

inline constexpr std::size_t kEventCapacity = 64;
inline constexpr std::size_t kProgressCapacity = 64;
inline constexpr std::uint64_t kRebuildPageSize = 200;

struct SearchCoordinatorDeps {
    std::string expected_version;
    std::shared_ptr<td_core::SearchIndexPort> index;
    std::shared_ptr<td_core::SearchKeyPort> search_key;
    std::shared_ptr<td_core::SearchPipelinePort> pipeline;
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries;
    // Where each entry's searchable content is read from, as live indexing reads it.
    stored_content::StoredContentSources stored;
};

struct SearchCoordinatorEvent {
    struct StatusChanged {
        std::string status;
        std::optional<std::string> reason;
        friend bool operator==(const StatusChanged&, const StatusChanged&) = default;
    };
    struct RebuildProgress {
        std::string stage;
        std::uint32_t indexed = 0;
        std::uint32_t total = 0;
        friend bool operator==(const RebuildProgress&, const RebuildProgress&) = default;
    };
    std::variant<StatusChanged, RebuildProgress> value;
    friend bool operator==(const SearchCoordinatorEvent&, const SearchCoordinatorEvent&) = default;
};

using EventSender = tdlib::async::broadcast::Sender<SearchCoordinatorEvent>;
using EventReceiver = tdlib::async::broadcast::Receiver<SearchCoordinatorEvent>;

struct SearchStatusState {
    std::string status = "unavailable";
    std::optional<std::string> reason;
};

struct SearchStatusSnapshot {
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::int64_t> last_rebuild_started_at_ms;
    std::optional<std::int64_t> last_rebuild_completed_at_ms;
    friend bool operator==(const SearchStatusSnapshot&, const SearchStatusSnapshot&) = default;
};

class SearchCoordinator : public std::enable_shared_from_this<SearchCoordinator> {
public:
    // `deps.expected_version` empty means the pipeline's current version.
    static std::shared_ptr<SearchCoordinator> create(SearchCoordinatorDeps deps);

    // A receiver of every event sent from now on.
    EventReceiver subscribe() const { return events_.subscribe(); }

    // Decides the initial status and starts a rebuild when needed (without waiting for it).
    boost::asio::awaitable<void> evaluate_startup();
    // Waits for the rebuild lock, then starts the rebuild task; returns once it is started.
    boost::asio::awaitable<void> spawn_rebuild(std::string reason);
    // The manual request: refused at once with RebuildAlreadyRunning while a rebuild runs.
    boost::asio::awaitable<std::expected<void, SearchFacadeError>> request_rebuild();

    void set_status(std::string status, std::optional<std::string> reason);
    void mark_rebuild_failed() { set_status("unavailable", "rebuild_failed_waiting_for_retry"); }

    boost::asio::awaitable<std::expected<SearchStatusSnapshot, td_core::SearchIndexError>> status_snapshot();

    const SearchCoordinatorDeps& deps() const { return *deps_; }

private:
    explicit SearchCoordinator(SearchCoordinatorDeps deps);

    void start_rebuild_task(tdlib::async::Mutex::Guard guard, std::string reason, const tdlib::async::Executor& ex);
    static boost::asio::awaitable<void> run_rebuild(std::shared_ptr<SearchCoordinator> self, std::string reason);

    std::shared_ptr<const SearchCoordinatorDeps> deps_;
    EventSender events_;
    std::shared_ptr<tdlib::async::Mutex> rebuild_lock_;
    // Held only to read or replace the two texts (and send the change), never across a wait.
    mutable std::mutex state_mu_;
    SearchStatusState state_;
};

// Puts a StatusChanged on the channel; no receiver is no error.
namespace search_status {
void publish_status(const EventSender& events, std::string_view status, std::optional<std::string_view> reason);
}

// The status of a facade built without a coordinator: read from the index meta alone.
boost::asio::awaitable<std::expected<SearchStatusSnapshot, td_core::SearchIndexError>> status_from_index_meta(
    std::shared_ptr<td_core::SearchIndexPort> index);

}  // namespace td_application::facade::search::coordinator
