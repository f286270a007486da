#pragma once
// Turns an entry's searchable content into its document and keyed postings. Pure CPU work on the
// caller's task: the operations are plain calls, not coroutines.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "td_core/search/search_records.hpp"

namespace td_core {

using SearchKeyView = std::span<const std::uint8_t, 32>;

struct SearchEntry {
    SearchDocument document;
    std::vector<SearchPosting> postings;
    friend bool operator==(const SearchEntry&, const SearchEntry&) = default;
};

class SearchPipelinePort {
public:
    virtual ~SearchPipelinePort() = default;
    virtual SearchDocument build_document(const SearchableContent& content) const = 0;
    // Sorted by tag bytes, one posting per distinct term; empty when nothing is searchable.
    virtual std::expected<std::vector<SearchPosting>, SearchPipelineError> build_postings(
        const SearchableContent& content, SearchKeyView key) const = 0;
    virtual std::expected<SearchEntry, SearchPipelineError> build_entry(const SearchableContent& content,
                                                                        SearchKeyView key) const = 0;
};

}  // namespace td_core
