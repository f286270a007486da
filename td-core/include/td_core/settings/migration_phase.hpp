/*
 * Keeps an unfinished space switch as a variant of three phases, each holding just the data it
 * needs: a run id at first, and the target space id as well from the handshake on.
 */
#pragma once
#include <string>
#include <string_view>
#include <variant>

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

    // Default construction gives Prepared with an empty run_id, so "no switch" has to be expressed
    // outside this type, by an empty optional.
    std::variant<Prepared, HandshakeDone, Swapped> value;

    // "prepared", "handshake_done" or "swapped".
    std::string_view kind_text() const;
    const std::string& run_id() const;
    friend bool operator==(const MigrationPhase&, const MigrationPhase&) = default;
};

}  // namespace td_core
