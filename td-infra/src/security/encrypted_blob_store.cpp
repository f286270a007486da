#include "td_infra/security/encrypted_blob_store.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/blocking.hpp"
#include "common/zstd_codec.hpp"
#include "tdlib/fs/large_buffer.hpp"
#include "td_core/associated_data.hpp"
#include "td_infra/security/payload_seal.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_infra::security::encrypted_blob_store {

namespace {

using tdlib::error::Error;
namespace ps = payload_seal;
namespace tc = tdlib::crypto;
constexpr const char* kTarget = "td_infra::security::encrypted_blob_store";
constexpr std::uint8_t kMagic[4] = {'T', 'D', 'B', 'L'};
constexpr std::uint8_t kVersion = 1;

struct AeadFailure {
    ps::AeadError e;
    std::string to_string() const { return ps::to_string(e); }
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
    // The frame is compressed straight into the file buffer and sealed where it lies: one buffer
    // for the whole write, and no copy of the compressed plaintext is left behind. The buffer is
    // reserved for the worst case but filled as the frame grows, so a payload that compresses
    // well never touches (and never makes resident) room it does not use.
    std::vector<std::uint8_t> file;
    tdlib::fs::reserve_large(file, kHeaderSize + zstd_codec::compress_bound(plaintext.size()) + tc::kAeadTagBytes);
    file.resize(kHeaderSize);
    if (auto appended = zstd_codec::compress_append(plaintext, file); !appended) {
        return std::unexpected(Error::msg(appended.error()).context("failed to compress blob data"));
    }
    const std::size_t n = file.size() - kHeaderSize;
    if (compressed_size) *compressed_size = n;
    file.resize(kHeaderSize + n + tc::kAeadTagBytes);
    std::memcpy(file.data(), kMagic, 4);
    file[4] = kVersion;
    const std::span<std::uint8_t, tc::kAeadNonceBytes> nonce(file.data() + 5, tc::kAeadNonceBytes);
    rng_->fill(nonce);
    const auto aad = td_core::blob_aad(blob_id);
    const std::span<std::uint8_t> body(file.data() + kHeaderSize, n + tc::kAeadTagBytes);
    tc::aead_seal_into(key->bytes(), nonce, body.first(n), tc::as_bytes(aad), body);
    // A payload that compressed well would otherwise keep a buffer of its plaintext's size.
    if (file.size() < file.capacity() / 2) file.shrink_to_fit();
    return file;
}

namespace {

// Checks the header and opens the ciphertext of `file` into `frame` (its length less the header
// and tag; it may be the ciphertext itself).
std::expected<void, Error> open_frame(const session::EncryptionSession& session, const td_core::BlobId& blob_id,
                                      std::span<const std::uint8_t> file, std::span<std::uint8_t> frame) {
    const auto key = session.get_master_key();
    if (!key) {
        return std::unexpected(
            Error::from(key.error()).context("encryption session not ready - cannot decrypt blob"));
    }
    const auto aad = td_core::blob_aad(blob_id);
    const std::span<const std::uint8_t, tc::kAeadNonceBytes> nonce(file.data() + 5, tc::kAeadNonceBytes);
    if (!tc::aead_open_into(key->bytes(), nonce, file.subspan(kHeaderSize), tc::as_bytes(aad), frame)) {
        return std::unexpected(Error::from(AeadFailure{ps::AeadError::DecryptFailed})
                                   .context("failed to decrypt blob - key mismatch or data corrupted"));
    }
    return {};
}

std::expected<void, Error> check_header(std::span<const std::uint8_t> file) {
    if (file.size() < kHeaderSize) {
        return std::unexpected(
            Error::msg(fmt::format("blob file truncated: {} bytes < {} header", file.size(), kHeaderSize)));
    }
    if (std::memcmp(file.data(), kMagic, 4) != 0) return std::unexpected(Error::msg("invalid blob magic bytes"));
    if (file[4] != kVersion) {
        return std::unexpected(Error::msg(fmt::format("unsupported blob format version: {}", file[4])));
    }
    return {};
}

Error decompress_failed(std::string text) {
    return Error::msg(std::move(text)).context("failed to decompress blob data - data may be corrupted");
}

std::expected<std::vector<std::uint8_t>, Error> inflate(std::span<std::uint8_t> frame) {
    auto plain = zstd_codec::decompress(frame, kMaxPlaintextSize);
    tc::secure_zero(frame);
    if (!plain) return std::unexpected(decompress_failed(std::move(plain.error())));
    return std::move(*plain);
}

// Bytes of the frame a checked file holds (zero when it is too short to hold a tag).
std::size_t frame_size(std::span<const std::uint8_t> file) {
    return file.size() >= kHeaderSize + tc::kAeadTagBytes ? file.size() - kHeaderSize - tc::kAeadTagBytes : 0;
}

// Room read in front of a blob file so that its payload can be decompressed where it lies: zstd's
// margin for the largest payload (a block of 128 KiB and 3 bytes per block), with some to spare
// for a payload a little larger than its frame.
constexpr std::size_t kInPlaceRoom = std::size_t{256} << 10;

// Opens the file in `block` (its bytes in use) and leaves the payload in use, in the same block
// when zstd can work in place there, else in a block of its own (the file's block is freed first).
std::expected<tdlib::fs::ByteBlock, Error> open_block(const session::EncryptionSession& session,
                                                      const td_core::BlobId& blob_id, tdlib::fs::ByteBlock block) {
    const auto file = block.bytes();
    const std::span<std::uint8_t> frame(file.data() + kHeaderSize, frame_size(file));
    if (auto opened = open_frame(session, blob_id, file, frame); !opened) return std::unexpected(std::move(opened.error()));
    const auto through_frame = block.whole().first(block.offset() + kHeaderSize + frame.size());
    auto in_place = zstd_codec::decompress_in_place(through_frame, frame.size(), kMaxPlaintextSize);
    if (!in_place) {
        tc::secure_zero(through_frame);
        return std::unexpected(decompress_failed(std::move(in_place.error())));
    }
    if (!*in_place) {
        auto plain = inflate(frame);
        block = {};
        if (!plain) return std::unexpected(std::move(plain.error()));
        return tdlib::fs::ByteBlock(std::move(*plain));
    }
    const auto payload = **in_place;
    const auto payload_end = static_cast<std::size_t>(payload.data() - through_frame.data()) + payload.size();
    // What is left of the decrypted frame behind the payload.
    tc::secure_zero(through_frame.subspan(payload_end));
    block.use(static_cast<std::size_t>(payload.data() - block.whole().data()), payload.size());
    return block;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> EncryptedBlobStore::open_file(const td_core::BlobId& blob_id,
                                                                             std::span<const std::uint8_t> file,
                                                                             std::size_t* compressed_size) const {
    if (auto ok = check_header(file); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<std::uint8_t> frame;
    tdlib::fs::reserve_large(frame, frame_size(file));
    frame.resize(frame_size(file));
    if (auto ok = open_frame(session_, blob_id, file, frame); !ok) return std::unexpected(std::move(ok.error()));
    if (compressed_size) *compressed_size = frame.size();
    return inflate(frame);
}

// Compressing and sealing run on the blocking pool; the jobs own a copy of the store and share
// their input, so a caller that stops waiting cannot pull memory from under them. The plaintext
// is the caller's shared buffer (its holders drop it), never copied here.
boost::asio::awaitable<std::expected<td_core::StoredBlob, Error>> EncryptedBlobStore::put(
    const td_core::BlobId& blob_id, td_core::SharedBytes bytes) {
    if (!bytes) bytes = td_core::share_bytes({});
    const std::size_t plaintext_size = bytes->size();
    if (plaintext_size > kMaxPlaintextSize) co_return std::unexpected(Error::from(BlobTooLarge{plaintext_size}));
    struct Sealed {
        td_core::SharedBytes file;
        std::size_t compressed = 0;
    };
    auto seal = [self = *this, id = blob_id, plain = std::move(bytes)]() -> std::expected<Sealed, Error> {
        Sealed out;
        auto file = self.seal_file(id, *plain, &out.compressed);
        if (!file) return std::unexpected(std::move(file.error()));
        out.file = td_core::share_bytes(std::move(*file));
        return out;
    };
    auto sealing = td_infra::run_on_blocking_pool(std::move(seal), [](std::string text) { return Error::msg(std::move(text)); });
    auto sealed = co_await std::move(sealing);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    const std::size_t on_disk = sealed->file->size();
    std::expected<td_core::StoredBlob, Error> stored;
    {
        auto span = TD_INFO_SPAN(kTarget, "inner_blob_put", {"blob_id", blob_id.str()});
        auto entered = span.enter();
        auto op = inner_->put(blob_id, std::move(sealed->file));
        stored = co_await std::move(op);
    }
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    TD_DEBUG(kTarget, "Wrote V2 blob (compress -> encrypt -> TDBL binary)", {"blob_id", blob_id.str()},
             {"plaintext_size", plaintext_size}, {"compressed_size", sealed->compressed}, {"on_disk_size", on_disk});
    co_return td_core::StoredBlob{stored->path, static_cast<std::uint64_t>(on_disk)};
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> EncryptedBlobStore::get(
    const td_core::BlobId& blob_id) {
    auto op = read(blob_id, true);
    auto plain = co_await std::move(op);
    if (!plain) co_return std::unexpected(std::move(plain.error()));
    co_return std::move(*plain).to_vector();
}

boost::asio::awaitable<std::expected<tdlib::fs::ByteBlock, Error>> EncryptedBlobStore::get_block(
    const td_core::BlobId& blob_id, std::size_t room_before) {
    (void)room_before;
    auto op = read(blob_id, false);
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<tdlib::fs::ByteBlock, Error>> EncryptedBlobStore::read(
    const td_core::BlobId& blob_id, bool as_vector) {
    std::expected<tdlib::fs::ByteBlock, Error> file;
    {
        auto span = TD_INFO_SPAN(kTarget, "inner_blob_get", {"blob_id", blob_id.str()});
        auto entered = span.enter();
        auto op = inner_->get_block(blob_id, kInPlaceRoom);
        file = co_await std::move(op);
    }
    if (!file) co_return std::unexpected(std::move(file.error()).context("failed to read encrypted blob from storage"));
    if (auto ok = check_header(file->bytes()); !ok) co_return std::unexpected(std::move(ok.error()));
    const std::size_t on_disk = file->size();
    const std::size_t compressed = frame_size(file->bytes());
    // The block is the job's: the frame is opened and decompressed where it lies, on the blocking
    // pool, and a copy the caller wants as a vector is made there too.
    auto open = [session = session_, id = blob_id, block = std::move(*file), as_vector]() mutable {
        auto plain = open_block(session, id, std::move(block));
        if (plain && as_vector) *plain = tdlib::fs::ByteBlock(std::move(*plain).to_vector());
        return plain;
    };
    auto opening = td_infra::run_on_blocking_pool(std::move(open), [](std::string text) { return Error::msg(std::move(text)); });
    auto plain = co_await std::move(opening);
    if (!plain) co_return std::unexpected(std::move(plain.error()));
    TD_DEBUG(kTarget, "Read V2 blob (TDBL binary -> decrypt -> decompress)", {"blob_id", blob_id.str()},
             {"on_disk_size", on_disk}, {"compressed_size", compressed}, {"plaintext_size", plain->size()});
    co_return std::move(*plain);
}

}  // namespace td_infra::security::encrypted_blob_store
