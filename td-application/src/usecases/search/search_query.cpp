/*
 * Hands out the items of a comma-separated list one per call, trimmed and without the empty ones;
 * the splitter keeps the position between calls.
 */
#include "td_application/usecases/search/search_query.hpp"

#include "tdlib/text/utf8.hpp"

namespace td_application::usecases::search::search_query {

std::optional<std::string> next_list_item(ListSplitter& splitter) {
    // For "a, ,b" successive calls give "a", "b" and then nullopt.
    while (!splitter.exhausted) {
        std::string_view piece;
        if (const auto comma = splitter.rest.find(','); comma == std::string_view::npos) {
            piece = splitter.rest;
            splitter.rest = {};
            splitter.exhausted = true;
        } else {
            piece = splitter.rest.substr(0, comma);
            splitter.rest.remove_prefix(comma + 1);
        }
        piece = tdlib::text::trim(piece);
        if (!piece.empty()) return std::string(piece);
    }
    return std::nullopt;
}

}  // namespace td_application::usecases::search::search_query
