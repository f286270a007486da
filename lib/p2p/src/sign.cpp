/*
 * Ed25519 signing and checking plus random bytes, all through OpenSSL. SigningKey keeps a parsed
 * key for repeated use, while the free sign builds one for a single message. Signing and random
 * failures throw; verify answers false both for a bad signature and for a library failure.
 */
#include "sign.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tdlib::p2p::detail {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

SigningKey::SigningKey(const std::array<std::uint8_t, 32>& secret_seed)
    : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_seed.data(), secret_seed.size())) {
    if (!key_) throw std::runtime_error("Ed25519 signing failed");
}

// key_ is an owning raw pointer, so a copy of the object would free it twice.
SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Signature sig{};
    std::size_t len = sig.size();
    // Ed25519 does its own hashing, so the digest stays null and the message goes in whole. len
    // enters as the buffer size and returns as the bytes written.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
        throw std::runtime_error("Ed25519 signing failed");
    return sig;
}

Signature sign(const std::array<std::uint8_t, 32>& secret_seed, std::span<const std::uint8_t> message) {
    return SigningKey(secret_seed).sign(message);
}

bool verify(const EndpointId& key_bytes, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.bytes.data(), key_bytes.bytes.size()),
               EVP_PKEY_free);
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL may return a negative value on error, so only exactly 1 counts as valid.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

void random_bytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("no random bytes");
}

}  // namespace tdlib::p2p::detail
