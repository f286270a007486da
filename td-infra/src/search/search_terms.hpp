#pragma once
// The term tags of a query: a cursor over its terms that computes one tag at a time and keeps the
// failure that ends the walk, so the caller reports it instead of a partial list.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "td_core/search/search_pipeline_port.hpp"
#include "td_core/search/search_records.hpp"

namespace td_infra::search::search_terms {

struct TermCursor {
    std::span<const std::string> terms;
    std::size_t next = 0;
};

// The tag of the next term, or nothing when the terms are exhausted or a tag failed; a failure
// goes into `failure`, replacing an earlier one.
std::optional<td_core::SearchTermTag> next_term_tag(TermCursor& cursor, td_core::SearchKeyView key,
                                                    std::optional<td_core::SearchPipelineError>& failure);

// Every term's tag, in term order, or the failure that stopped the walk.
std::expected<std::vector<td_core::SearchTermTag>, td_core::SearchPipelineError> term_tags(
    std::span<const std::string> terms, td_core::SearchKeyView key);

}  // namespace td_infra::search::search_terms
