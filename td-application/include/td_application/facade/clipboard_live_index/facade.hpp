#pragma once
// Makes a just-captured entry findable without waiting for a rebuild: its searchable content is
// read as a rebuild reads it, from what is stored (the captured bytes standing in for a payload not
// yet settled in a blob), turned into keyed postings and written to the index.

#include <memory>

#include "td_application/facade/search/stored_content.hpp"
#include "td_core/clipboard/system_clipboard_port.hpp"
#include "td_core/clipboard/watcher_ports.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "td_core/search/search_index_port.hpp"
#include "td_core/search/search_pipeline_port.hpp"
#include "td_core/security/search_key_port.hpp"

namespace td_application::facade::clipboard_live_index {

struct ClipboardLiveIndexServices {
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries;
    search::stored_content::StoredContentSources stored;
    std::shared_ptr<td_core::SearchKeyPort> search_key;
    std::shared_ptr<td_core::SearchPipelinePort> pipeline;
    std::shared_ptr<td_core::SearchIndexPort> index;
};

class ClipboardLiveIndexFacade final : public td_core::clipboard::LiveIndexPort {
public:
    explicit ClipboardLiveIndexFacade(ClipboardLiveIndexServices services) : s_(std::move(services)) {}

    // Skips (entry not stored, nothing searchable, no search key, no postings) are outcomes;
    // failures carry the failing service's text.
    boost::asio::awaitable<std::expected<td_core::clipboard::LiveIndexOutcome, tdlib::error::Error>> index_entry(
        std::string entry_id, td_core::clipboard::ClipboardSnapshot snapshot) override;

private:
    ClipboardLiveIndexServices s_;
};

}  // namespace td_application::facade::clipboard_live_index
