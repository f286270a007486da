/*
 * Derives the 32-byte key of the search index from the current profile's id and a fixed label
 * through the space access port, and turns failures into search index errors.
 */
#include "td_infra/search/search_key_derivation.hpp"

namespace td_infra::search::search_key_derivation {

using td_core::SearchIndexError;

boost::asio::awaitable<std::expected<std::array<std::uint8_t, 32>, SearchIndexError>>
SearchKeyDerivation::derive_search_key() {
    auto profile = co_await current_profile_->current_profile();
    if (!profile) {
        co_return std::unexpected(SearchIndexError{SearchIndexError::Kind::Internal,
                                                   "failed to get current profile: " + profile.error().to_string()});
    }
    // The label is an input of the derivation: with another label, term tags already stored would
    // no longer match those of a query.
    static constexpr std::string_view kInfo = "tandrel-search-index/v1";
    std::vector<std::uint8_t> secret(profile->begin(), profile->end());
    std::vector<std::uint8_t> info(kInfo.begin(), kInfo.end());
    auto key = co_await space_access_->derive_subkey(std::move(secret), std::move(info));
    if (!key) {
        // A locked space gets its own kind, so callers can tell it from a failure.
        if (key.error().kind == td_core::SpaceAccessError::Kind::NotUnlocked) {
            co_return std::unexpected(SearchIndexError{SearchIndexError::Kind::Locked, {}});
        }
        co_return std::unexpected(
            SearchIndexError{SearchIndexError::Kind::Internal, "derive_subkey: " + key.error().to_string()});
    }
    co_return *key;
}

}  // namespace td_infra::search::search_key_derivation
