#pragma once
// The search index: keyed postings and one document row per entry, queried with term, time,
// kind and extension filters, and rebuilt as a whole when its version changes.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td_core/errors.hpp"
#include "td_core/ids.hpp"
#include "td_core/search/search_pipeline_port.hpp"
#include "td_core/search/search_records.hpp"
#include "tdlib/async/mpsc.hpp"

namespace td_core {

template <class T>
using SearchTask = boost::asio::awaitable<std::expected<T, SearchIndexError>>;

// The per-profile state of the index.
struct SearchIndexMeta {
    std::string index_version;
    bool search_blocked = false;
    std::optional<std::int64_t> last_rebuild_started_at_ms;
    std::optional<std::int64_t> last_rebuild_completed_at_ms;
    // How far the history has been walked for entries missing from the index: a position in the
    // order entries were stored (see entries_after); none before the first walk or rebuild.
    std::optional<std::int64_t> caught_up_position;
    friend bool operator==(const SearchIndexMeta&, const SearchIndexMeta&) = default;
};

// A page of the history after a position, in the order entries were stored (not by their times,
// which a clock step or a peer's entry puts out of order).
struct CatchUpPage {
    // The entries of the page the index holds no document for, each with its position.
    std::vector<std::pair<std::int64_t, EntryId>> missing;
    // The position of the page's last entry; the one asked after when the page is empty.
    std::int64_t last_position = 0;
    // The page was full: more may follow.
    bool more = false;
};

enum class RebuildStage : std::uint8_t { Started = 0, Indexing = 1, Complete = 2, Failed = 3 };
// "started", "indexing", "complete", "failed"
std::string_view rebuild_stage_name(RebuildStage stage) noexcept;

struct RebuildProgress {
    RebuildStage stage = RebuildStage::Started;
    std::uint32_t indexed = 0;
    std::uint32_t total = 0;
    friend bool operator==(const RebuildProgress&, const RebuildProgress&) = default;
};

enum class SearchOperator : std::uint8_t { And = 0, Or = 1 };
// "And", "Or"
std::string_view debug_name(SearchOperator op) noexcept;

// A window on an entry's active time; Custom bounds are inclusive Unix milliseconds.
struct SearchTimeRange {
    enum class Kind : std::uint8_t { Today, Yesterday, Last24h, Last7d, Last30d, ThisWeek, ThisMonth, Custom };
    Kind kind = Kind::Today;
    std::int64_t from_ms = 0;  // Custom only
    std::int64_t to_ms = 0;    // Custom only
    friend bool operator==(const SearchTimeRange&, const SearchTimeRange&) = default;
};

struct SearchQuery {
    std::string text;
    SearchOperator operator_ = SearchOperator::And;
    std::optional<SearchTimeRange> time_range;
    std::vector<SearchFileType> content_types;  // empty: every kind
    std::vector<std::string> extensions;        // empty: no extension filter
    std::uint32_t limit = 50;
    std::uint32_t offset = 0;
};

struct SearchResult {
    EntryId entry_id;
    SearchFileType content_type = SearchFileType::Other;
    std::int64_t active_time_ms = 0;
    std::optional<std::string> text_preview;
    std::string mime_type;
    std::vector<std::string> file_extensions;
    friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

struct SearchPage {
    std::vector<SearchResult> results;
    std::uint32_t total = 0;
    bool has_more = false;
};

// What a rebuild's collector may ask of the running rebuild.
class RebuildView {
public:
    virtual ~RebuildView() = default;
    // True once an entry has been removed from the index since live changes began to be mirrored:
    // a listing by offset may then have skipped an entry.
    virtual bool removal_recorded() const = 0;
};

// A posting of a collected entry: its entry is the document's. A rebuild holds the whole history
// in memory, and an entry id in every posting was the largest part of it.
struct RebuildPosting {
    SearchTermTag term_tag{};
    std::uint8_t field_mask = 0;
    std::uint32_t term_freq = 0;
};

struct RebuildEntry {
    SearchDocument document;
    std::vector<RebuildPosting> postings;
};

using RebuildList = std::vector<RebuildEntry>;

inline RebuildEntry to_rebuild_entry(SearchEntry entry) {
    RebuildEntry out{std::move(entry.document), {}};
    out.postings.reserve(entry.postings.size());
    for (const auto& p : entry.postings) out.postings.push_back({p.term_tag, p.field_mask, p.term_freq});
    return out;
}

inline RebuildList to_rebuild_list(std::vector<SearchEntry> entries) {
    RebuildList out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(to_rebuild_entry(std::move(e)));
    return out;
}

// Reads the whole history and builds every entry to index. Its failure ends the rebuild before
// anything is blocked or replaced.
using RebuildCollector =
    std::function<boost::asio::awaitable<std::expected<RebuildList, SearchIndexError>>(
        std::shared_ptr<const RebuildView>)>;

class SearchIndexPort {
public:
    virtual ~SearchIndexPort() = default;
    // Replaces whatever the index holds for the document's entry.
    virtual SearchTask<void> index_entry(const SearchDocument& document, const std::vector<SearchPosting>& postings) = 0;
    // An entry that was never indexed is no error.
    virtual SearchTask<void> remove_entry(const EntryId& entry_id) = 0;
    virtual SearchTask<SearchPage> search(SearchQuery query) = 0;
    // Replaces the whole index of the profile by what `collect` returns; progress goes to `progress`
    // (a receiver that is gone does not stop the rebuild).
    virtual SearchTask<void> rebuild(RebuildCollector collect, tdlib::async::mpsc::Sender<RebuildProgress> progress) = 0;
    virtual SearchTask<SearchIndexMeta> get_index_meta() = 0;
    // At most `limit` entries of the history stored after `position`.
    virtual SearchTask<CatchUpPage> entries_after(std::int64_t position, std::uint32_t limit) = 0;
    // Records that the history up to `position` has been walked.
    virtual SearchTask<void> set_caught_up(std::int64_t position) = 0;
};

}  // namespace td_core
