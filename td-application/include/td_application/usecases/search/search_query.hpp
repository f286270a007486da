#pragma once
// Reading the comma-separated list values of a search request ("contentTypes", "extensions").

#include <optional>
#include <string>
#include <string_view>

namespace td_application::usecases::search::search_query {

// A cursor over the pieces of a text cut at every ",".
struct ListSplitter {
    explicit ListSplitter(std::string_view text) : rest(text) {}
    std::string_view rest;
    bool exhausted = false;
};

// The next piece trimmed of Unicode white space, skipping pieces that are empty after trimming;
// none once the text is used up.
std::optional<std::string> next_list_item(ListSplitter& splitter);

}  // namespace td_application::usecases::search::search_query
