#pragma once
// Hands a stored entry to the live search index inside the span "search.live_index"; the outcome
// is logged under the caller's target and changes nothing else.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "td_core/clipboard/watcher_ports.hpp"

namespace td_desktop::daemon::workers {

boost::asio::awaitable<void> index_live(std::string_view target, td_core::clipboard::LiveIndexPort& live_index,
                                        std::string entry_id, td_core::clipboard::ClipboardSnapshot snapshot);

}  // namespace td_desktop::daemon::workers
