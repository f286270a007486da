/*
 * Holds this device's setup state as one small value, its JSON form, and the interface that loads
 * and stores it.
 */
#pragma once
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "tdlib/error/error.hpp"
#include "tdlib/json/record.hpp"

namespace td_core {

// Whether first-time setup of this device is complete, and the space it belongs to.
struct SetupStatus {
    bool has_completed = false;
    // Independent of has_completed: the type does not tie the two together, so check both.
    std::optional<std::string> space_id;
    friend bool operator==(const SetupStatus&, const SetupStatus&) = default;
};

inline auto json_record(tdlib::json::Tag<SetupStatus>) {
    using tdlib::json::field;
    return tdlib::json::record<SetupStatus>("SetupStatus", field("has_completed", &SetupStatus::has_completed),
                                            field("space_id", &SetupStatus::space_id));
}

class SetupStatusPort {
public:
    virtual ~SetupStatusPort() = default;
    virtual boost::asio::awaitable<std::expected<SetupStatus, tdlib::error::Error>> get_status() = 0;
    // Takes the whole status; to change one member, start from get_status, or the other is
    // overwritten too.
    virtual boost::asio::awaitable<std::expected<void, tdlib::error::Error>> set_status(const SetupStatus& status) = 0;
};

}  // namespace td_core
