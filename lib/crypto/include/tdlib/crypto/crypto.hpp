#pragma once
// Thin, safe faces over the primitives the daemon uses: the OS random source, XChaCha20-Poly1305,
// SHA-256, HMAC-SHA256, HKDF-SHA256, Argon2id, constant-time comparison and zeroising.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tdlib::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- random ----------------------------------------------------------------------------------

// Fills `out` from the operating system's generator.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> a;
    random_fill(a);
    return a;
}

// A source of random bytes held by components that draw nonces and ids, so that tests can
// substitute a predictable one. Production code always uses `os_random()`.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;
};
std::shared_ptr<RandomSource> os_random();

// ---- zeroising -------------------------------------------------------------------------------

void secure_zero(std::span<std::uint8_t> bytes) noexcept;

// A fixed-size key that overwrites itself when destroyed.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() { bytes_.fill(0); }
    explicit SecretArray(std::span<const std::uint8_t, N> src) {
        std::copy(src.begin(), src.end(), bytes_.begin());
    }
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    ~SecretArray() { secure_zero(bytes_); }

    std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }
    std::span<std::uint8_t, N> mut() noexcept { return bytes_; }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }

private:
    std::array<std::uint8_t, N> bytes_;
};

// ---- comparison ------------------------------------------------------------------------------

// True when both sequences have the same length and bytes; the time taken does not depend on
// where they differ.
bool constant_time_equal(ByteView a, ByteView b) noexcept;

// ---- Ed25519 --------------------------------------------------------------------------------

// Whether 32 bytes are an Ed25519 public key: the canonical encoding of a point of the curve's
// prime-order subgroup (small-order points and non-canonical encodings are refused).
bool ed25519_public_key_is_valid(std::span<const std::uint8_t, 32> key) noexcept;

// ---- XChaCha20-Poly1305 (IETF) ---------------------------------------------------------------

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 24;
inline constexpr std::size_t kAeadTagBytes = 16;
using AeadKey = std::span<const std::uint8_t, kAeadKeyBytes>;
using AeadNonce = std::span<const std::uint8_t, kAeadNonceBytes>;

// Ciphertext followed by the 16-byte tag.
Bytes aead_seal(AeadKey key, AeadNonce nonce, ByteView plaintext, ByteView aad);
// Writes plaintext.size() + 16 bytes into `out`, which must be exactly that long. `out` may
// begin where `plaintext` begins (sealing in place); no other overlap is allowed.
void aead_seal_into(AeadKey key, AeadNonce nonce, ByteView plaintext, ByteView aad,
                    std::span<std::uint8_t> out);
// Absent when the input is shorter than the tag or does not authenticate.
std::optional<Bytes> aead_open(AeadKey key, AeadNonce nonce, ByteView ciphertext, ByteView aad);
// Writes ciphertext.size() - 16 bytes into `out` (exactly that long); false on failure, with
// `out` zeroed. As with sealing, `out` may begin where `ciphertext` begins.
bool aead_open_into(AeadKey key, AeadNonce nonce, ByteView ciphertext, ByteView aad,
                    std::span<std::uint8_t> out);

// ---- SHA-256 and HMAC-SHA256 -----------------------------------------------------------------

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    Sha256& update(ByteView data);
    Sha256& update(std::string_view data) { return update(as_bytes(data)); }
    Sha256Digest finalize();

private:
    alignas(16) std::array<std::byte, 128> state_;
};
Sha256Digest sha256(ByteView data);

// HMAC-SHA256 with a key of any length.
class HmacSha256 {
public:
    explicit HmacSha256(ByteView key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;
    HmacSha256& update(ByteView data);
    HmacSha256& update(std::string_view data) { return update(as_bytes(data)); }
    Sha256Digest finalize();

private:
    alignas(16) std::array<std::byte, 256> state_;
};
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869): extract with `salt` (empty allowed), expand with `info` to `length`
// bytes (at most 255 * 32).
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// ---- Argon2id --------------------------------------------------------------------------------

struct Argon2Params {
    std::uint32_t mem_kib = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;
};

struct Argon2Error {
    enum class Kind { InvalidParams, HashFailed };
    Kind kind;
    std::string message;
};

// Argon2id version 0x13, no secret and no associated data. The parameters are checked first, in
// the order memory, passes, lanes; then the computation may still fail (a salt shorter than 8
// bytes, for example).
std::expected<Bytes, Argon2Error> argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                                           std::size_t out_len);

}  // namespace tdlib::crypto
