/*
 * Maps search file types to stored names and back. The reverse lookup calls stored_name on each
 * type, so the spellings exist in one place.
 */
#include "td_core/search/search_records.hpp"

namespace td_core {

std::string_view stored_name(SearchFileType type) noexcept {
    switch (type) {
        case SearchFileType::Text: return "text";
        case SearchFileType::Html: return "html";
        case SearchFileType::Link: return "link";
        case SearchFileType::File: return "file";
        case SearchFileType::Image: return "image";
        case SearchFileType::Other: break;
    }
    return "other";
}

std::optional<SearchFileType> search_file_type_from_stored_name(std::string_view name) noexcept {
    // A new type must be added to this list too, or its stored name would come back as nullopt.
    for (auto t : {SearchFileType::Text, SearchFileType::Html, SearchFileType::Link, SearchFileType::File,
                   SearchFileType::Image, SearchFileType::Other})
        if (stored_name(t) == name) return t;
    return std::nullopt;
}

}  // namespace td_core
