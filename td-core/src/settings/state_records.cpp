/*
 * Gives the texts for app version cursor errors, and reads a migration phase's name and run id
 * from the variant it holds.
 */
#include <fmt/format.h>

#include "td_core/settings/migration_state.hpp"
#include "td_core/settings/upgrade_cursor.hpp"

namespace td_core {

std::string AppVersionCursorError::to_string() const {
    switch (kind) {
    case Kind::Read: return fmt::format("read app version cursor failed: {}", message);
    case Kind::Write: return fmt::format("write app version cursor failed: {}", message);
    case Kind::Corrupt: return fmt::format("app version cursor content is corrupt: {}", message);
    }
    return message;
}

std::string_view MigrationPhase::kind_text() const {
    // Must keep the order of the variant's alternatives, because index() picks the entry.
    constexpr std::string_view texts[] = {"prepared", "handshake_done", "swapped"};
    return texts[value.index()];
}

// The reference points into this phase and must not outlive it.
const std::string& MigrationPhase::run_id() const {
    return std::visit([](const auto& p) -> const std::string& { return p.run_id; }, value);
}

}  // namespace td_core
