#pragma once
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace td_core {

struct AppVersionCursorError {
    enum class Kind { Read, Write, Corrupt };
    Kind kind = Kind::Read;
    std::string message;

    std::string to_string() const;
    friend bool operator==(const AppVersionCursorError&, const AppVersionCursorError&) = default;
};

// The last application version this profile has seen and acknowledged.
class UpgradeCursorStore {
public:
    virtual ~UpgradeCursorStore() = default;
    // None while the cursor has never been saved.
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, AppVersionCursorError>> load() = 0;
    virtual boost::asio::awaitable<std::expected<void, AppVersionCursorError>> save(std::string version) = 0;
};

}  // namespace td_core
