#pragma once
// What the write and query paths of the search index share.

#include <expected>
#include <string>
#include <string_view>

#include "td_core/errors.hpp"

namespace td_infra::search::sqlite_index::detail {

inline constexpr std::string_view kIndexTarget = "td_infra::search::sqlite_index";

template <class T>
using Out = std::expected<T, td_core::SearchIndexError>;

inline std::unexpected<td_core::SearchIndexError> internal(std::string message) {
    return std::unexpected(td_core::SearchIndexError{td_core::SearchIndexError::Kind::Internal, std::move(message)});
}

}  // namespace td_infra::search::sqlite_index::detail
