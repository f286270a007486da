/*
 * Turns the terms of a query into keyed tags, one per step; term_tags drives the cursor until it
 * yields nothing and then looks at the failure slot, since an empty result alone does not tell the
 * end from an error.
 */
#include "search/search_terms.hpp"

#include "td_infra/search/pipeline.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace td_infra::search::search_terms {

std::optional<td_core::SearchTermTag> next_term_tag(TermCursor& cursor, td_core::SearchKeyView key,
                                                    std::optional<td_core::SearchPipelineError>& failure) {
    if (cursor.next >= cursor.terms.size()) return std::nullopt;
    auto tag = pipeline::hmac_sha256(key, tdlib::crypto::as_bytes(cursor.terms[cursor.next]));
    if (!tag) {
        failure = std::move(tag.error());
        // Moving the cursor to the end makes a further call return nothing instead of trying the
        // failed term again.
        cursor.next = cursor.terms.size();
        return std::nullopt;
    }
    ++cursor.next;
    return *tag;
}

std::expected<std::vector<td_core::SearchTermTag>, td_core::SearchPipelineError> term_tags(
    std::span<const std::string> terms, td_core::SearchKeyView key) {
    TermCursor cursor{terms};
    std::optional<td_core::SearchPipelineError> failure;
    std::vector<td_core::SearchTermTag> tags;
    tags.reserve(terms.size());
    while (auto tag = next_term_tag(cursor, key, failure)) tags.push_back(*tag);
    if (failure) return std::unexpected(std::move(*failure));
    return tags;
}

}  // namespace td_infra::search::search_terms
