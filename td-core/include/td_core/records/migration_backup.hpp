#pragma once
// The backup set of a space switch: inline data re-encrypted under the run's one-time key.

#include <string>

#include "td_core/bytes.hpp"

namespace td_core {

struct MigrationBackup {
    std::string event_id;
    std::string representation_id;
    Bytes migration_ciphertext;  // opaque here
    friend bool operator==(const MigrationBackup&, const MigrationBackup&) = default;
};

// A representation that holds inline data (the data itself is not carried).
struct InlineRepresentationRow {
    std::string event_id;
    std::string representation_id;
    friend bool operator==(const InlineRepresentationRow&, const InlineRepresentationRow&) = default;
};

}  // namespace td_core
