#include "daemon/workers/live_index.hpp"

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_desktop::daemon::workers {

boost::asio::awaitable<void> index_live(std::string_view target, td_core::clipboard::LiveIndexPort& live_index,
                                        std::string entry_id, td_core::clipboard::ClipboardSnapshot snapshot) {
    auto span = TD_INFO_SPAN(target, "search.live_index", {"entry_id", entry_id});
    auto in_span = span.enter();
    auto indexed = co_await live_index.index_entry(entry_id, std::move(snapshot));
    if (!indexed) {
        TD_WARN(target, "search: live index failed", {"error", "clipboard live index failed: " + indexed.error().to_string()},
                {"entry_id", entry_id});
    } else if (indexed->kind == td_core::clipboard::LiveIndexOutcome::Kind::Skipped) {
        TD_DEBUG(target, "search: skipped live index", {"entry_id", entry_id}, {"reason", indexed->reason});
    } else {
        TD_DEBUG(target, "search: indexed captured entry", {"entry_id", entry_id});
    }
}

}  // namespace td_desktop::daemon::workers
