#include "td_core/security/key_records_json.hpp"

#include <optional>
#include <string>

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

namespace {

// Reads the exact text encrypted_blob_to_json writes, without building a JSON tree: every sealed
// payload is read this way, and a tree of one value per byte costs many times the opening itself.
// It declines anything else (spacing, another order, escapes, numbers out of a byte's range, null,
// other fields), which the general reader then reads; on the text it accepts the general reader
// gives the same record.
class CompactBlobReader {
public:
    explicit CompactBlobReader(std::string_view text) : s_(text) {}

    std::optional<EncryptedBlob> read() {
        EncryptedBlob b;
        if (!(literal(R"({"version":)") && text(b.version) && literal(R"(,"aead":)") && text(b.aead) &&
              literal(R"(,"nonce":)") && bytes(b.nonce) && literal(R"(,"ciphertext":)") && bytes(b.ciphertext)))
            return std::nullopt;
        if (literal(R"(,"aad_fingerprint":)")) {
            ByteString fingerprint;
            if (!bytes(fingerprint)) return std::nullopt;
            b.aad_fingerprint = std::move(fingerprint);
        }
        if (!literal("}") || at_ != s_.size()) return std::nullopt;
        return b;
    }

private:
    bool literal(std::string_view t) {
        if (s_.substr(at_, t.size()) != t) return false;
        at_ += t.size();
        return true;
    }
    // A string of printable ASCII without escapes.
    bool text(std::string& out) {
        if (!literal("\"")) return false;
        const auto end = s_.find('"', at_);
        if (end == std::string_view::npos) return false;
        for (std::size_t i = at_; i < end; ++i)
            if (s_[i] < 0x20 || s_[i] > 0x7e || s_[i] == '\\') return false;
        out.assign(s_.substr(at_, end - at_));
        at_ = end + 1;
        return true;
    }
    bool digit() const { return at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9'; }
    // An array of integers 0 to 255, each written without leading zeros.
    bool bytes(ByteString& out) {
        if (!literal("[")) return false;
        if (literal("]")) return true;
        for (;;) {
            if (!digit()) return false;
            const bool zero = s_[at_] == '0';
            unsigned value = 0;
            for (int n = 0; digit(); ++n) {
                if (n == 3 || (zero && n == 1)) return false;
                value = value * 10 + static_cast<unsigned>(s_[at_++] - '0');
            }
            if (value > 255) return false;
            out.push_back(static_cast<std::uint8_t>(value));
            if (literal(",")) continue;
            return literal("]");
        }
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

}  // namespace

tdlib::json::Result<EncryptedBlob> encrypted_blob_from_json(std::string_view text) {
    if (auto compact = CompactBlobReader(text).read()) return std::move(*compact);
    return tdlib::json::read<EncryptedBlob>(text);
}
tdlib::json::Result<KeySlot> key_slot_from_json(std::string_view text) { return tdlib::json::read<KeySlot>(text); }

}  // namespace td_core
