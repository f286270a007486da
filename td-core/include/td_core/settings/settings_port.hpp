#pragma once
#include <boost/asio/awaitable.hpp>

#include <expected>

#include "td_core/settings/settings.hpp"
#include "tdlib/error/error.hpp"

namespace td_core {

// The settings document, stored whole: `load` gives the defaults while nothing has been saved.
class SettingsPort {
public:
    virtual ~SettingsPort() = default;
    virtual boost::asio::awaitable<std::expected<Settings, tdlib::error::Error>> load() = 0;
    virtual boost::asio::awaitable<std::expected<void, tdlib::error::Error>> save(const Settings& settings) = 0;
};

}  // namespace td_core
