#pragma once
// An entry's searchable content read from what is stored: its selection, its representations and
// the bytes of each text-like one, from the row when inline, from the blob when it is one. Live
// indexing, rebuilds and the start-up catch-up all take this path, so an entry's terms are the same
// whichever of them wrote them.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "td_core/clipboard/representation.hpp"
#include "td_core/clipboard/storage_ports.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "td_core/records/clipboard_history.hpp"
#include "td_core/search/search_records.hpp"
#include "td_core/security/blob_store_port.hpp"

namespace td_application::facade::search::stored_content {

struct StoredContentSources {
    // The decrypting instance: the searchable content is read from plain bytes.
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations;
    std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> selections;
    std::shared_ptr<td_core::BlobReaderPort> blobs;
    // A payload still on its way to a blob (staged or being written), read from the cache or the
    // spool; without it such a payload is read only from the captured snapshot.
    std::shared_ptr<td_core::clipboard::PayloadResolverPort> unsettled;
};

// `content` is none when the entry has no selection or nothing of it is searchable; `load_error`
// tells an entry whose rows or bytes could not be read (a passing storage error) from one that
// gives nothing to index.
struct LoadedContent {
    std::optional<td_core::SearchableContent> content;
    std::optional<std::string> load_error;
};

// `captured`: the snapshot the entry was just stored from, whose bytes stand in for a payload not
// yet settled in a blob (a representation of another id is read from storage).
boost::asio::awaitable<LoadedContent> load_searchable_content(
    const StoredContentSources& sources, td_core::clipboard::ClipboardEntry entry,
    const td_core::clipboard::ClipboardSnapshot* captured = nullptr);

}  // namespace td_application::facade::search::stored_content
