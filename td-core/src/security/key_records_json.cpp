#include "td_core/security/key_records_json.hpp"

namespace td_core {

tdlib::json::Result<KeySlotTimestamp> json_read(tdlib::json::Tag<KeySlotTimestamp>, const tdlib::json::Value& v) {
    if (!v.is_string()) return std::unexpected(tdlib::json::invalid_type(v, "an RFC 3339 date-time"));
    auto t = tdlib::time::UtcDateTime::parse_rfc3339(v.as_string());
    if (!t) return std::unexpected(tdlib::json::Error::at(t.error().to_string(), v.position()));
    return KeySlotTimestamp{*t};
}

tdlib::json::Json json_write(const KeySlotTimestamp& t) { return tdlib::json::Json(t.at.to_rfc3339()); }

namespace {
template <class T>
std::vector<std::uint8_t> compact_bytes(const T& v) {
    // These records hold only numbers, byte arrays and texts the daemon made; a text that is not
    // UTF-8 would be the one way to fail, and is written replaced rather than lost.
    auto text = tdlib::json::write_compact(v);
    std::string s = text ? std::move(*text) : tdlib::json::encode(v).dump(-1, ' ', false, tdlib::json::Json::error_handler_t::replace);
    return {s.begin(), s.end()};
}
}  // namespace

std::vector<std::uint8_t> encrypted_blob_to_json(const EncryptedBlob& blob) { return compact_bytes(blob); }
std::vector<std::uint8_t> key_slot_to_json(const KeySlot& slot) { return compact_bytes(slot); }

tdlib::json::Result<EncryptedBlob> encrypted_blob_from_json(std::string_view text) {
    return tdlib::json::read<EncryptedBlob>(text);
}
tdlib::json::Result<KeySlot> key_slot_from_json(std::string_view text) { return tdlib::json::read<KeySlot>(text); }

}  // namespace td_core
