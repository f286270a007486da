#pragma once
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace td_core {

struct CurrentProfileError {
    std::string to_string() const { return "failed to get current profile"; }
};

// Names the profile whose key material and search rows are in use.
class CurrentProfilePort {
public:
    virtual ~CurrentProfilePort() = default;
    virtual boost::asio::awaitable<std::expected<std::string, CurrentProfileError>> current_profile() = 0;
};

}  // namespace td_core
