/*
 * Names search rebuild stages and operators for output. A stage outside the enum reads as
 * "failed", and an operator other than Or reads as "And".
 */
#include "td_core/search/search_index_port.hpp"

namespace td_core {

std::string_view rebuild_stage_name(RebuildStage stage) noexcept {
    switch (stage) {
        case RebuildStage::Started: return "started";
        case RebuildStage::Indexing: return "indexing";
        case RebuildStage::Complete: return "complete";
        case RebuildStage::Failed: return "failed";
    }
    return "failed";
}

std::string_view debug_name(SearchOperator op) noexcept { return op == SearchOperator::Or ? "Or" : "And"; }

}  // namespace td_core
