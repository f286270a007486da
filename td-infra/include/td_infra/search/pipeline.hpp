#pragma once
// The search text pipeline: searchable content to one document and its keyed postings.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "td_core/search/search_pipeline_port.hpp"
#include "td_core/search/search_records.hpp"
#include "td_infra/search/tokenizer.hpp"

namespace td_infra::search::pipeline {

// The term tag: HMAC-SHA256 of the data under the 32-byte search key.
std::expected<td_core::SearchTermTag, td_core::SearchPipelineError> hmac_sha256(td_core::SearchKeyView key,
                                                                                std::span<const std::uint8_t> data);

// The strings of each field, as the postings and the preview take them.
struct SearchFields {
    std::vector<std::string> text;
    std::vector<std::string> html;
    std::vector<std::string> url;
    std::vector<std::string> path;
    std::vector<std::string> file_name;
};
SearchFields extract_fields(const td_core::SearchableContent& content);
std::optional<std::string> choose_preview(const td_core::SearchableContent& content);

// Unix milliseconds of the wall clock.
using WallClockMs = std::function<std::int64_t()>;
std::int64_t system_wall_clock_ms();

class SearchPipeline final : public td_core::SearchPipelinePort {
public:
    // `run_pieces`: the bound on the pieces of a compound word's runs indexed as terms.
    explicit SearchPipeline(WallClockMs now_ms = system_wall_clock_ms, std::size_t run_pieces = tokenizer::kRunPieces)
        : now_ms_(std::move(now_ms)), run_pieces_(run_pieces) {}

    td_core::SearchDocument build_document(const td_core::SearchableContent& content) const override;
    std::expected<std::vector<td_core::SearchPosting>, td_core::SearchPipelineError> build_postings(
        const td_core::SearchableContent& content, td_core::SearchKeyView key) const override;
    std::expected<td_core::SearchEntry, td_core::SearchPipelineError> build_entry(
        const td_core::SearchableContent& content, td_core::SearchKeyView key) const override;

private:
    WallClockMs now_ms_;
    std::size_t run_pieces_;
};

}  // namespace td_infra::search::pipeline
