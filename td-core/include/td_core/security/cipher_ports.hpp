#pragma once
// Sealing of inline payloads and of transfer payloads under the session's master key.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace td_core {

struct BlobCipherError {
    enum class Kind { NotUnlocked, InvalidCiphertext, Internal };
    Kind kind;
    std::string message;  // Internal only
    std::string to_string() const;
    std::string debug() const;  // the variant name, and its text quoted in parentheses
    friend bool operator==(const BlobCipherError&, const BlobCipherError&) = default;
};

class BlobCipherPort {
public:
    virtual ~BlobCipherPort() = default;
    // Sealed output is the compact JSON of an EncryptedBlob.
    virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, BlobCipherError>> encrypt(
        std::string_view scope_label, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, BlobCipherError>> decrypt(
        std::string_view scope_label, std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) = 0;
};

struct TransferCipherError {
    enum class Kind { NotUnlocked, InvalidFormat, EncryptionFailed, DecryptionFailed, Internal };
    Kind kind;
    std::string message;  // Internal only
    std::string to_string() const;
    std::string debug() const;  // the variant name, and its text quoted in parentheses
    friend bool operator==(const TransferCipherError&, const TransferCipherError&) = default;
};

class TransferCipherPort {
public:
    virtual ~TransferCipherPort() = default;
    virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, TransferCipherError>> encrypt(
        std::span<const std::uint8_t> plaintext) = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, TransferCipherError>> decrypt(
        std::span<const std::uint8_t> container) = 0;
};

}  // namespace td_core
