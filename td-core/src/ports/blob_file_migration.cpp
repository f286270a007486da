/*
 * Passes on the text of the nested cipher or key migration error, and uses its own message for
 * storage errors.
 */
#include "td_core/ports/blob_file_migration.hpp"

namespace td_core::ports {

std::string BlobFileMigrationError::to_string() const {
    switch (kind) {
        case Kind::Cipher: return cipher.to_string();
        case Kind::KeyMigration: return key_migration.to_string();
        case Kind::Storage: break;
    }
    return message;
}

}  // namespace td_core::ports
