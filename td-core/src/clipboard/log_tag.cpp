/*
 * Turns clipboard keys and text into short tags for logs: an HMAC-SHA256 under a random key made
 * once per process, cut to 8 bytes and hex encoded. Equal input gives equal tags within one run,
 * while a new run draws a new key.
 */
#include "td_core/clipboard/log_tag.hpp"

#include <array>

#include "tdlib/crypto/crypto.hpp"
#include "tdlib/text/encoding.hpp"

namespace td_core::clipboard {

namespace {
const std::array<std::uint8_t, 32>& process_key() {
    static const std::array<std::uint8_t, 32> key = tdlib::crypto::random_array<32>();
    return key;
}
}  // namespace

std::string identity_key_log_tag(std::string_view key) {
    const auto mac = tdlib::crypto::hmac_sha256(process_key(), tdlib::crypto::as_bytes(key));
    const auto colon = key.find(':');
    // The part up to the colon stays readable: "text:ab" gives "text:" plus 16 hex digits.
    const std::string_view kind = colon == std::string_view::npos ? std::string_view() : key.substr(0, colon + 1);
    return std::string(kind) + tdlib::text::hex_encode(std::span<const std::uint8_t>(mac.data(), 8));
}

std::string content_log_tag(std::string_view text) {
    // Domain-separated from the identity-key tags, which share the key.
    std::string input = "content-log-tag\n";
    input += text;
    const auto mac = tdlib::crypto::hmac_sha256(process_key(), tdlib::crypto::as_bytes(input));
    return "txt:" + tdlib::text::hex_encode(std::span<const std::uint8_t>(mac.data(), 8));
}

}  // namespace td_core::clipboard
