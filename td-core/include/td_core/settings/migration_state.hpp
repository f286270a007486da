#pragma once
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "td_core/errors.hpp"

namespace td_core {

// The last phase that an unfinished switch to another space completed.
struct MigrationPhase {
    struct Prepared {
        std::string run_id;
        friend bool operator==(const Prepared&, const Prepared&) = default;
    };
    struct HandshakeDone {
        std::string run_id;
        std::string target_space_id;
        friend bool operator==(const HandshakeDone&, const HandshakeDone&) = default;
    };
    struct Swapped {
        std::string run_id;
        std::string target_space_id;
        friend bool operator==(const Swapped&, const Swapped&) = default;
    };

    std::variant<Prepared, HandshakeDone, Swapped> value;

    // "prepared", "handshake_done" or "swapped".
    std::string_view kind_text() const;
    const std::string& run_id() const;
    friend bool operator==(const MigrationPhase&, const MigrationPhase&) = default;
};

class MigrationStatePort {
public:
    virtual ~MigrationStatePort() = default;
    // None: no switch is in progress.
    virtual boost::asio::awaitable<std::expected<std::optional<MigrationPhase>, MigrationStateError>> get_current() = 0;
    virtual boost::asio::awaitable<std::expected<void, MigrationStateError>> set_current(
        std::optional<MigrationPhase> phase) = 0;
};

}  // namespace td_core
