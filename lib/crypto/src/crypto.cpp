/*
 * Implements the crypto wrappers on top of libsodium and the Argon2 reference library. The
 * one-shot functions are built from lower layers: the allocating AEAD calls size a buffer and
 * delegate to the in-place ones, and HKDF runs on the HMAC class. The hash classes keep
 * libsodium's state in raw bytes inside the object, so a constructor must run its init call before
 * update and finalize reinterpret those bytes. Misuse such as a wrong sealing buffer size throws,
 * whereas failed authentication and rejected Argon2 parameters come back as return values.
 */
#include "tdlib/crypto/crypto.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace tdlib::crypto {

namespace {

// The function-local static runs sodium_init once, even when several threads arrive together. If
// it throws, the static stays uninitialised and the next call tries again. A return of 1 means the
// library was already initialised, so only negative values count as failure.
void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
        return true;
    }();
    (void)ready;
}

class OsRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override { random_fill(out); }
};

// The header reserves fixed byte counts so that it need not include sodium.h. The build stops here
// if a library state would overflow its storage.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);
static_assert(sizeof(crypto_auth_hmacsha256_state) <= 256);

// T must be the type that the owning constructor's init call set up, because nothing in the
// storage records it.
template <class T, std::size_t N>
T* state_as(std::array<std::byte, N>& storage) {
    return std::launder(reinterpret_cast<T*>(storage.data()));
}

}  // namespace

bool ed25519_public_key_is_valid(std::span<const std::uint8_t, 32> key) noexcept {
    return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

void random_fill(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    random_fill(b);
    return b;
}

// Callers share one instance, which is harmless because OsRandom holds no state of its own.
std::shared_ptr<RandomSource> os_random() {
    static const std::shared_ptr<RandomSource> instance = std::make_shared<OsRandom>();
    return instance;
}

// sodium_memzero is used because the compiler may drop a plain memset on a buffer that is never
// read again.
void secure_zero(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// Lengths are settled first because sodium_memcmp takes a single length for both buffers.
bool constant_time_equal(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void aead_seal_into(AeadKey key, AeadNonce nonce, ByteView plaintext, ByteView aad,
                    std::span<std::uint8_t> out) {
    ensure_sodium();
    // The library is never told how large the output is, so a short span would be written past its
    // end.
    if (out.size() != plaintext.size() + kAeadTagBytes) {
        throw std::invalid_argument("aead_seal_into: output size must be plaintext size + 16");
    }
    unsigned long long written = 0;
    // The nullptr is the secret-nonce argument, which this construction does not use. The same
    // nonce must never seal two messages under one key.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                               aad.data(), aad.size(), nullptr, nonce.data(), key.data());
}

Bytes aead_seal(AeadKey key, AeadNonce nonce, ByteView plaintext, ByteView aad) {
    Bytes out(plaintext.size() + kAeadTagBytes);
    aead_seal_into(key, nonce, plaintext, aad, out);
    return out;
}

bool aead_open_into(AeadKey key, AeadNonce nonce, ByteView ciphertext, ByteView aad,
                    std::span<std::uint8_t> out) {
    ensure_sodium();
    if (ciphertext.size() < kAeadTagBytes || out.size() != ciphertext.size() - kAeadTagBytes) return false;
    unsigned long long written = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                              ciphertext.size(), aad.data(), aad.size(),
                                                              nonce.data(), key.data());
    // When opening in place, this also wipes the ciphertext apart from its last 16 bytes, so the
    // caller cannot retry from that buffer.
    if (rc != 0) {
        secure_zero(out);
        return false;
    }
    return true;
}

std::optional<Bytes> aead_open(AeadKey key, AeadNonce nonce, ByteView ciphertext, ByteView aad) {
    // Must precede the subtraction below, which is unsigned: a 15-byte input would wrap to an
    // enormous allocation.
    if (ciphertext.size() < kAeadTagBytes) return std::nullopt;
    Bytes out(ciphertext.size() - kAeadTagBytes);
    if (!aead_open_into(key, nonce, ciphertext, aad, out)) return std::nullopt;
    return out;
}

Sha256::Sha256() {
    ensure_sodium();
    crypto_hash_sha256_init(state_as<crypto_hash_sha256_state>(state_));
}

Sha256& Sha256::update(ByteView data) {
    crypto_hash_sha256_update(state_as<crypto_hash_sha256_state>(state_), data.data(), data.size());
    return *this;
}

// Ends the computation. The state is not initialised again, so a further message needs a new
// object.
Sha256Digest Sha256::finalize() {
    Sha256Digest d;
    crypto_hash_sha256_final(state_as<crypto_hash_sha256_state>(state_), d.data());
    return d;
}

Sha256Digest sha256(ByteView data) { return Sha256().update(data).finalize(); }

HmacSha256::HmacSha256(ByteView key) {
    ensure_sodium();
    // An empty key may come with a null pointer, which the library must not be handed.
    static const std::uint8_t kNoKey = 0;
    crypto_auth_hmacsha256_init(state_as<crypto_auth_hmacsha256_state>(state_), key.empty() ? &kNoKey : key.data(),
                                key.size());
}

// The state is derived from the key, so it is wiped along with the object.
HmacSha256::~HmacSha256() {
    sodium_memzero(state_.data(), state_.size());
}

HmacSha256& HmacSha256::update(ByteView data) {
    crypto_auth_hmacsha256_update(state_as<crypto_auth_hmacsha256_state>(state_), data.data(), data.size());
    return *this;
}

Sha256Digest HmacSha256::finalize() {
    Sha256Digest d;
    crypto_auth_hmacsha256_final(state_as<crypto_auth_hmacsha256_state>(state_), d.data());
    return d;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) { return HmacSha256(key).update(data).finalize(); }

// Each block is the HMAC, under the extracted key, of the previous block, `info` and a one-byte
// counter. For 42 bytes the loop runs twice, taking 32 bytes and then 10.
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    if (length > 255 * 32) throw std::invalid_argument("hkdf_sha256: output too long");
    // An empty salt is an HMAC key of zero length, which HMAC pads to the same block as HashLen
    // zero bytes, so no special case is needed.
    Sha256Digest prk = hmac_sha256(salt, ikm);
    Bytes out;
    out.reserve(length);
    Sha256Digest t{};
    // Zero for the first round, because the block before the first one is the empty string.
    std::size_t t_len = 0;
    // At the limit of 8160 bytes the last block uses counter 255. The increment then wraps to 0,
    // but the output is full and the loop ends.
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        HmacSha256 h(prk);
        h.update(ByteView(t.data(), t_len)).update(info).update(ByteView(&counter, 1));
        t = h.finalize();
        t_len = t.size();
        const std::size_t take = std::min(t.size(), length - out.size());
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    secure_zero(prk);
    secure_zero(t);
    return out;
}

std::expected<Bytes, Argon2Error> argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                                           std::size_t out_len) {
    using Kind = Argon2Error::Kind;
    // Argon2 needs 8 KiB per lane. Dividing the memory, rather than multiplying the lanes, cannot
    // overflow 32 bits: 16 KiB with 4 lanes gives 2 < 4 and is refused, while 32 KiB gives 4 and
    // passes. Zero lanes pass here and are caught further down.
    if (params.mem_kib < ARGON2_MIN_MEMORY || params.mem_kib / 8 < params.parallelism) {
        return std::unexpected(Argon2Error{Kind::InvalidParams, "memory cost is too small"});
    }
    if (params.iterations < ARGON2_MIN_TIME) {
        return std::unexpected(Argon2Error{Kind::InvalidParams, "time cost is too small"});
    }
    if (params.parallelism < ARGON2_MIN_LANES) {
        return std::unexpected(Argon2Error{Kind::InvalidParams, "too few lanes"});
    }
    if (params.parallelism > ARGON2_MAX_LANES) {
        return std::unexpected(Argon2Error{Kind::InvalidParams, "too many lanes"});
    }
    Bytes out(out_len);
    // argon2 takes non-const pointers but never writes through the password or salt unless the
    // clear flags are set (they are not).
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = params.iterations;
    ctx.m_cost = params.mem_kib;
    ctx.lanes = params.parallelism;
    // One thread per lane; the thread count affects speed, whereas the lane count changes the
    // hash.
    ctx.threads = params.parallelism;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        secure_zero(out);
        std::string msg = argon2_error_message(rc);
        // Lowercases the library's initial capital so its messages match the style of the ones
        // above.
        if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
        return std::unexpected(Argon2Error{Kind::HashFailed, std::move(msg)});
    }
    return out;
}

}  // namespace tdlib::crypto
