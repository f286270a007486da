// The JSON readers of sealed records and key slots (inline data in the database, migration
// backups, the key slot file, a sponsor's offer): any text must read cleanly or fail cleanly, and
// what reads must write back to a text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "td_core/security/key_records_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto blob = td_core::encrypted_blob_from_json(text)) {
        const auto again = td_core::encrypted_blob_to_json(*blob);
        auto back = td_core::encrypted_blob_from_json(std::string_view(reinterpret_cast<const char*>(again.data()), again.size()));
        if (!back || !(*back == *blob)) __builtin_trap();
    }
    if (auto slot = td_core::key_slot_from_json(text)) {
        const auto again = td_core::key_slot_to_json(*slot);
        auto back = td_core::key_slot_from_json(std::string_view(reinterpret_cast<const char*>(again.data()), again.size()));
        if (!back || !(*back == *slot)) __builtin_trap();
    }
    if (auto file = tdlib::json::read<td_core::KeySlotFile>(text)) {
        auto again = tdlib::json::write_pretty(*file);
        if (!again) return 0;  // a text that is not UTF-8 cannot be written
        auto back = tdlib::json::read<td_core::KeySlotFile>(*again);
        if (!back || !(*back == *file)) __builtin_trap();
    }
    return 0;
}
