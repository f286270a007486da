/*
 * Supplies the 32-byte key that search term tags are computed under, deriving it through two ports
 * whose ownership the object shares with its creator.
 */
#pragma once
#include <memory>

#include "td_core/security/current_profile_port.hpp"
#include "td_core/security/search_key_port.hpp"
#include "td_core/security/space_access_port.hpp"

namespace td_infra::search::search_key_derivation {

// HKDF-SHA256 of the master key, salted with the current profile id, info "tandrel-search-index/v1".
class SearchKeyDerivation final : public td_core::SearchKeyPort {
public:
    SearchKeyDerivation(std::shared_ptr<td_core::SpaceAccessPort> space_access,
                        std::shared_ptr<td_core::CurrentProfilePort> current_profile)
        : space_access_(std::move(space_access)), current_profile_(std::move(current_profile)) {}

    // The profile id is the salt, so the same master key gives each profile a different key, and
    // term tags made under one profile do not match another's. Failure arrives as a
    // SearchIndexError in place of the key.
    boost::asio::awaitable<std::expected<std::array<std::uint8_t, 32>, td_core::SearchIndexError>> derive_search_key()
        override;

private:
    std::shared_ptr<td_core::SpaceAccessPort> space_access_;
    std::shared_ptr<td_core::CurrentProfilePort> current_profile_;
};

}  // namespace td_infra::search::search_key_derivation
