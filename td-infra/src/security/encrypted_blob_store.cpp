#include "td_infra/security/encrypted_blob_store.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/zstd_codec.hpp"
#include "td_core/associated_data.hpp"
#include "td_infra/security/payload_seal.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::security::encrypted_blob_store {

namespace {

using tdlib::error::Error;
namespace bca = blob_cipher_adapter;
constexpr const char* kTarget = "td_infra::security::encrypted_blob_store";
constexpr std::uint8_t kMagic[4] = {'T', 'D', 'B', 'L'};
constexpr std::uint8_t kVersion = 1;

struct AeadFailure {
    bca::AeadError e;
    std::string to_string() const { return bca::to_string(e); }
};

}  // namespace

std::string BlobTooLarge::to_string() const {
    return fmt::format("blob too large: {} bytes exceeds the limit of {} bytes", size, kMaxPlaintextSize);
}

EncryptedBlobStore::EncryptedBlobStore(std::shared_ptr<td_core::BlobStorePort> inner,
                                       session::EncryptionSession session,
                                       std::shared_ptr<tdlib::crypto::RandomSource> rng)
    : inner_(std::move(inner)), session_(std::move(session)), rng_(std::move(rng)) {}

std::expected<std::vector<std::uint8_t>, Error> EncryptedBlobStore::seal_file(const td_core::BlobId& blob_id,
                                                                             std::span<const std::uint8_t> plaintext,
                                                                             std::size_t* compressed_size) const {
    if (plaintext.size() > kMaxPlaintextSize) return std::unexpected(Error::from(BlobTooLarge{plaintext.size()}));
    auto key = session_.get_master_key();
    if (!key) {
        return std::unexpected(
            Error::from(key.error()).context("encryption session not ready - cannot encrypt blob"));
    }
    auto frame = zstd_codec::compress(plaintext);
    if (!frame) return std::unexpected(Error::msg(frame.error()).context("failed to compress blob data"));
    if (compressed_size) *compressed_size = frame->size();
    const auto aad = td_core::blob_aad(blob_id);
    auto sealed = bca::seal_payload(key->bytes(), *frame, tdlib::crypto::as_bytes(aad), *rng_);
    tdlib::crypto::secure_zero(*frame);
    if (!sealed) return std::unexpected(Error::from(AeadFailure{sealed.error()}).context("failed to encrypt blob data"));
    std::vector<std::uint8_t> file(kHeaderSize + sealed->ciphertext.size());
    std::memcpy(file.data(), kMagic, 4);
    file[4] = kVersion;
    std::memcpy(file.data() + 5, sealed->nonce.data(), 24);
    std::memcpy(file.data() + kHeaderSize, sealed->ciphertext.data(), sealed->ciphertext.size());
    return file;
}

std::expected<std::vector<std::uint8_t>, Error> EncryptedBlobStore::open_file(const td_core::BlobId& blob_id,
                                                                             std::span<const std::uint8_t> file,
                                                                             std::size_t* compressed_size) const {
    if (file.size() < kHeaderSize) {
        return std::unexpected(
            Error::msg(fmt::format("blob file truncated: {} bytes < {} header", file.size(), kHeaderSize)));
    }
    if (std::memcmp(file.data(), kMagic, 4) != 0) return std::unexpected(Error::msg("invalid blob magic bytes"));
    if (file[4] != kVersion) {
        return std::unexpected(Error::msg(fmt::format("unsupported blob format version: {}", file[4])));
    }
    auto key = session_.get_master_key();
    if (!key) {
        return std::unexpected(
            Error::from(key.error()).context("encryption session not ready - cannot decrypt blob"));
    }
    const auto aad = td_core::blob_aad(blob_id);
    auto frame = bca::open_payload(key->bytes(), file.subspan(5, 24), file.subspan(kHeaderSize),
                                   tdlib::crypto::as_bytes(aad));
    if (!frame) {
        return std::unexpected(Error::from(AeadFailure{frame.error()})
                                   .context("failed to decrypt blob - key mismatch or data corrupted"));
    }
    if (compressed_size) *compressed_size = frame->size();
    auto plain = zstd_codec::decompress(*frame, kMaxPlaintextSize);
    tdlib::crypto::secure_zero(*frame);
    if (!plain) {
        return std::unexpected(
            Error::msg(plain.error()).context("failed to decompress blob data - data may be corrupted"));
    }
    return std::move(*plain);
}

boost::asio::awaitable<std::expected<td_core::StoredBlob, Error>> EncryptedBlobStore::put(
    const td_core::BlobId& blob_id, std::span<const std::uint8_t> bytes) {
    std::size_t compressed = 0;
    auto file = seal_file(blob_id, bytes, &compressed);
    if (!file) co_return std::unexpected(std::move(file.error()));
    auto stored = co_await inner_->put(blob_id, *file);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    TD_DEBUG(kTarget, "Wrote V2 blob (compress -> encrypt -> TDBL binary)", {"blob_id", blob_id.str()},
             {"plaintext_size", bytes.size()}, {"compressed_size", compressed}, {"on_disk_size", file->size()});
    co_return td_core::StoredBlob{stored->path, static_cast<std::uint64_t>(file->size())};
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> EncryptedBlobStore::get(
    const td_core::BlobId& blob_id) {
    auto file = co_await inner_->get(blob_id);
    if (!file) co_return std::unexpected(std::move(file.error()).context("failed to read encrypted blob from storage"));
    std::size_t compressed = 0;
    auto plain = open_file(blob_id, *file, &compressed);
    if (!plain) co_return std::unexpected(std::move(plain.error()));
    TD_DEBUG(kTarget, "Read V2 blob (TDBL binary -> decrypt -> decompress)", {"blob_id", blob_id.str()},
             {"on_disk_size", file->size()}, {"compressed_size", compressed}, {"plaintext_size", plain->size()});
    co_return std::move(*plain);
}

}  // namespace td_infra::security::encrypted_blob_store
