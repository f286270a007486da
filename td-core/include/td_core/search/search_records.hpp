#pragma once
// What search keeps of a history entry: its searchable content, the indexed document and the
// keyed postings of its terms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td_core/ids.hpp"

namespace td_core {

// The kind of an entry for search; the stored name is what the index writes and filters on.
enum class SearchFileType : std::uint8_t { Text = 0, Html = 1, Link = 2, File = 3, Image = 4, Other = 5 };

// "text", "html", "link", "file", "image", "other".
std::string_view stored_name(SearchFileType type) noexcept;
std::optional<SearchFileType> search_file_type_from_stored_name(std::string_view name) noexcept;

// The characters of an entry's text (or of the text of its HTML), and of each string of a link's or
// file's fields, that search indexes; previews come from their start.
inline constexpr std::size_t kSearchIndexedChars = 1000;

// The links and files of one entry are indexed in the order listed until their indexed characters
// (at most kSearchIndexedChars each) add up to this many: the index's cost of a list stays bounded
// however many lines it has.
inline constexpr std::size_t kSearchEntryListChars = 64'000;

// The searchable content of one history entry.
struct SearchableContent {
    EntryId entry_id;
    EventId event_id;
    std::string mime_type;
    std::vector<std::string> file_extensions;
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::vector<std::string> urls;
    std::vector<std::string> file_paths;
    std::vector<std::string> file_names;
    std::optional<std::string> text_preview;
    std::int64_t active_time_ms = 0;
    std::int64_t captured_at_ms = 0;
    SearchFileType file_type = SearchFileType::Other;
    friend bool operator==(const SearchableContent&, const SearchableContent&) = default;
};

// The bits of a posting's field mask: which strings of the entry a term came from.
enum class SearchField : std::uint8_t { Text = 1, Html = 2, Url = 4, Path = 8, FileName = 16 };

// The index version the pipeline's terms belong to. v3: the words of a string are also indexed
// one by one. v4: two-character CJK words, and the runs of adjacent pieces of compound words.
// v5: words cut at any punctuation and where CJK meets another script, full case folding, CJK
// characters, symbols, and the whole address of a copied link or file. v6: read from the stored
// bytes (blobs included), dotless "ı" folded to "i", invisible characters dropped, typographic
// apostrophes as "'", "C++" and "C#" as terms, each string of a field bounded, counts by term.
// v7: typographic hyphens as "-", HTML's named and numeric character references decoded, a link's
// or file's first characters alone indexed (address and parts alike), a list's budget.
inline constexpr std::string_view kSearchIndexVersion = "search-v7";

// One indexed entry (a row of search_document).
struct SearchDocument {
    EntryId entry_id;
    EventId event_id;
    std::int64_t active_time_ms = 0;
    std::int64_t captured_at_ms = 0;
    SearchFileType file_type = SearchFileType::Other;
    std::vector<std::string> file_extensions;
    std::string mime_type;
    std::int64_t indexed_at_ms = 0;
    std::string index_version;
    std::optional<std::string> text_preview;
    friend bool operator==(const SearchDocument&, const SearchDocument&) = default;
};

// HMAC-SHA256 of a term under the search key; stored as these raw bytes.
using SearchTermTag = std::array<std::uint8_t, 32>;

// One term of an entry, by its tag.
struct SearchPosting {
    SearchTermTag term_tag{};
    EntryId entry_id;
    std::uint8_t field_mask = 0;
    std::uint32_t term_freq = 0;
    friend bool operator==(const SearchPosting&, const SearchPosting&) = default;
};

// The term tag could not be computed.
struct SearchPipelineError {
    std::string cause;
    // "HMAC init failed: <cause>"
    std::string to_string() const { return "HMAC init failed: " + cause; }
    friend bool operator==(const SearchPipelineError&, const SearchPipelineError&) = default;
};

}  // namespace td_core
