#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>

#include "td_core/errors.hpp"

namespace td_core {

// The 32-byte key that turns search terms into keyed tags; derived anew on every call.
class SearchKeyPort {
public:
    virtual ~SearchKeyPort() = default;
    virtual boost::asio::awaitable<std::expected<std::array<std::uint8_t, 32>, SearchIndexError>> derive_search_key() = 0;
};

}  // namespace td_core
