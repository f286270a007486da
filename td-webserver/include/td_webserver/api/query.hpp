/*
 * Describes URL query parameters as structs, each paired with a query_record overload that binds
 * parameter names to members. Missing limit and offset values fall back to 50 and 0.
 */
#pragma once
// Query records of the search and history-list routes.

#include <cstdint>
#include <optional>
#include <string>

#include "tdlib/http/query.hpp"

namespace td_webserver::api::query {

struct SearchQueryParams {
    std::string query;
    // The underscore avoids the C++ keyword; in the URL the name is plain "operator".
    std::optional<std::string> operator_;
    std::optional<std::string> time_preset;
    std::optional<std::int64_t> from_ms;
    std::optional<std::int64_t> to_ms;
    std::optional<std::string> content_types;
    std::optional<std::string> extensions;
    // Applies to records built in code; parsing uses the otherwise values below, so change both
    // together.
    std::uint32_t limit = 50;
    std::uint32_t offset = 0;
};
inline auto query_record(tdlib::http::QueryTag<SearchQueryParams>) {
    using tdlib::http::qfield;
    using P = SearchQueryParams;
    return tdlib::http::query_fields<P>(qfield("query", &P::query), qfield("operator", &P::operator_),
                                        qfield("timePreset", &P::time_preset), qfield("fromMs", &P::from_ms),
                                        qfield("toMs", &P::to_ms), qfield("contentTypes", &P::content_types),
                                        qfield("extensions", &P::extensions),
                                        qfield("limit", &P::limit).otherwise(50u), qfield("offset", &P::offset).otherwise(0u));
}

struct PaginationParams {
    // Paging is 64 bits wide here but 32 in SearchQueryParams, so larger offsets fit.
    std::uint64_t limit = 50;
    std::uint64_t offset = 0;
};
inline auto query_record(tdlib::http::QueryTag<PaginationParams>) {
    using tdlib::http::qfield;
    using P = PaginationParams;
    return tdlib::http::query_fields<P>(qfield("limit", &P::limit).otherwise(50u), qfield("offset", &P::offset).otherwise(0u));
}

}  // namespace td_webserver::api::query
