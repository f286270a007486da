/*
 * Turns a clipboard payload into one self-contained encrypted container and back. Encrypting may
 * compress the payload with zstd, then cuts the result into CHUNK_SIZE pieces and seals each one
 * with the session's master key, behind a fixed header and a length prefix per chunk. Decrypting
 * checks the header's sizes against each other before it reserves output, opens the chunks in
 * order and undoes the compression. Nonces are not stored: both directions derive them from the
 * transfer id in the header and the chunk index, so the two must change together. The awaitable
 * entry points run the synchronous ones on the blocking pool.
 */
#include "td_infra/clipboard/chunked_transfer.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <thread>

#include "common/blocking.hpp"
#include "common/zstd_codec.hpp"
#include "td_core/associated_data.hpp"
#include "tdlib/blake3/blake3.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/little_endian.hpp"

namespace td_infra::clipboard::chunked_transfer {

namespace tc = tdlib::crypto;
using td_core::TransferCipherError;
using Kind = TransferCipherError::Kind;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* kTarget = "td_infra::clipboard::chunked_transfer";
constexpr std::uint8_t kMagic[4] = {'T', 'D', '3', 0};
// Upper bound for a chunk's length prefix, which counts the tag as well as the data.
constexpr std::size_t kMaxChunkCiphertext = CHUNK_SIZE + tc::kAeadTagBytes;

TransferCipherError fail(Kind k, std::string m = {}) { return {k, std::move(m)}; }

// Container integers are little-endian: 258 is stored as 02 01 00 00.
void put_u32(std::uint8_t* p, std::uint32_t v) { tdlib::text::store_u32_le(std::span(p, 4), 0, v); }
std::uint32_t get_u32(const std::uint8_t* p) { return tdlib::text::load_u32_le(std::span(p, 4), 0); }

// Ties a chunk to its transfer and position; transfer_id must point at 16 readable bytes.
std::array<std::uint8_t, 20> chunk_aad(const std::uint8_t* transfer_id, std::uint32_t index) {
    return td_core::chunked_transfer::chunk_aad(std::span<const std::uint8_t, 16>(transfer_id, 16), index);
}

// Hashes a fixed label, the transfer id and the little-endian index, and keeps the first 24 bytes
// of the digest. A change to the label, the order or the width of an input makes existing
// containers impossible to open.
std::array<std::uint8_t, 24> chunk_nonce(const std::uint8_t* transfer_id, std::uint32_t index) {
    std::uint8_t idx[4];
    put_u32(idx, index);
    tdlib::blake3::Hasher h;
    h.update(std::string_view("td:chunk-nonce:v1|"));
    h.update(std::span<const std::uint8_t>(transfer_id, 16));
    h.update(std::span<const std::uint8_t>(idx, 4));
    const auto d = h.finalize();
    std::array<std::uint8_t, 24> nonce;
    std::memcpy(nonce.data(), d.data(), 24);
    return nonce;
}

}  // namespace

ChunkedTransferCipher::ChunkedTransferCipher(security::session::EncryptionSession session,
                                             std::shared_ptr<tc::RandomSource> rng)
    : session_(std::move(session)), rng_(std::move(rng)) {}

// Builds the whole container in one buffer. An empty plaintext gives zero chunks and a bare
// header, which decrypt_now turns back into an empty result.
std::expected<Bytes, TransferCipherError> ChunkedTransferCipher::encrypt_now(std::span<const std::uint8_t> plaintext) const {
    if (!session_.is_ready()) return std::unexpected(fail(Kind::NotUnlocked));
    auto mk = session_.get_master_key();
    if (!mk) return std::unexpected(fail(Kind::Internal, mk.error().to_string()));
    const tc::SecretArray<32> key(mk->bytes());

    // A version-4 UUID in its byte order.
    std::array<std::uint8_t, 16> transfer_id;
    // A new random id per call keeps the derived nonces from repeating under the same master key.
    rng_->fill(transfer_id);
    // For example, 0xab becomes 0x4b here, and 0xff in byte 8 becomes 0xbf.
    transfer_id[6] = static_cast<std::uint8_t>((transfer_id[6] & 0x0f) | 0x40);
    transfer_id[8] = static_cast<std::uint8_t>((transfer_id[8] & 0x3f) | 0x80);

    const std::size_t len = plaintext.size();
    // Lengths travel as 32-bit fields. Compressed data is used only when it is shorter than len,
    // so this check covers data_len as well.
    if (len > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(fail(Kind::Internal, fmt::format("plaintext length {} exceeds u32::MAX", len)));
    }

    std::uint8_t algo = 0;
    Bytes compressed;
    std::span<const std::uint8_t> data = plaintext;
    if (len > kCompressionThreshold) {
        auto span = TD_INFO_SPAN(kTarget, "transfer.compress", {"input_len", len});
        auto entered = span.enter();
        std::expected<Bytes, std::string> frame;
        if (len < kStreamingThreshold) {
            frame = zstd_codec::compress(plaintext);
        } else {
            // hardware_concurrency may return 0 when the count is unknown.
            const unsigned hw = std::thread::hardware_concurrency();
            frame = zstd_codec::compress_stream(plaintext, hw == 0 ? 1 : hw);
        }
        if (!frame) return std::unexpected(fail(Kind::Internal, "compression failed: " + frame.error()));
        // A frame that did not shrink is dropped and the plaintext is sealed as it is, with algo
        // 0. A kept frame moves to the outer variable because data points into it until the last
        // chunk is sealed.
        if (frame->size() < len) {
            compressed = std::move(*frame);
            data = compressed;
            algo = 1;
        }
    }

    const std::size_t data_len = data.size();
    auto span = TD_INFO_SPAN(kTarget, "transfer.chunked_encrypt", {"data_len", data_len});
    auto entered = span.enter();
    // Rounds up: CHUNK_SIZE bytes make one chunk, CHUNK_SIZE + 1 make two, the second holding a
    // single byte.
    const std::uint32_t total_chunks = static_cast<std::uint32_t>((data_len + CHUNK_SIZE - 1) / CHUNK_SIZE);
    // Exact final size, as each chunk adds a 4-byte length and a tag. Sealing can then write in
    // place, and at ends equal to out.size().
    Bytes out(kHeaderSize + data_len + static_cast<std::size_t>(total_chunks) * (4 + tc::kAeadTagBytes));
    std::uint8_t* p = out.data();
    // Magic at 0, algo at 4, plaintext length at 5, transfer id at 9, chunk count at 25, chunk
    // size at 29, sealed data length at 33. decrypt_now reads by these offsets, so a field moved
    // here must move there too.
    std::memcpy(p, kMagic, 4);
    p[4] = algo;
    put_u32(p + 5, static_cast<std::uint32_t>(len));
    std::memcpy(p + 9, transfer_id.data(), 16);
    put_u32(p + 25, total_chunks);
    put_u32(p + 29, CHUNK_SIZE);
    put_u32(p + 33, static_cast<std::uint32_t>(data_len));
    std::size_t at = kHeaderSize;
    for (std::uint32_t i = 0; i < total_chunks; ++i) {
        const std::size_t off = static_cast<std::size_t>(i) * CHUNK_SIZE;
        const std::size_t n = std::min<std::size_t>(CHUNK_SIZE, data_len - off);
        put_u32(out.data() + at, static_cast<std::uint32_t>(n + tc::kAeadTagBytes));
        at += 4;
        const auto nonce = chunk_nonce(transfer_id.data(), i);
        const auto aad = chunk_aad(transfer_id.data(), i);
        tc::aead_seal_into(key.view(), nonce, data.subspan(off, n), aad,
                           std::span<std::uint8_t>(out.data() + at, n + tc::kAeadTagBytes));
        at += n + tc::kAeadTagBytes;
    }
    return out;
}

std::expected<Bytes, TransferCipherError> ChunkedTransferCipher::decrypt_now(std::span<const std::uint8_t> c) const {
    if (!session_.is_ready()) return std::unexpected(fail(Kind::NotUnlocked));
    auto mk = session_.get_master_key();
    if (!mk) return std::unexpected(fail(Kind::Internal, mk.error().to_string()));
    const tc::SecretArray<32> key(mk->bytes());

    if (c.size() < 4 || std::memcmp(c.data(), kMagic, 4) != 0) return std::unexpected(fail(Kind::InvalidFormat));
    if (c.size() < kHeaderSize) return std::unexpected(fail(Kind::InvalidFormat));
    const std::uint8_t algo = c[4];
    const std::uint32_t uncompressed_len = get_u32(c.data() + 5);
    const std::uint8_t* transfer_id = c.data() + 9;
    const std::uint32_t total_chunks = get_u32(c.data() + 25);
    const std::uint32_t total_len = get_u32(c.data() + 33);

    // Empty data is written with zero chunks, so a chunk count without data is malformed.
    if (total_chunks > 0 && total_len == 0) return std::unexpected(fail(Kind::InvalidFormat));
    // Widened to 64 bits because the product of two 32-bit values could wrap and pass the test.
    if (static_cast<std::uint64_t>(total_chunks) * CHUNK_SIZE < total_len) return std::unexpected(fail(Kind::InvalidFormat));
    if (total_len > MAX_DECOMPRESSED_SIZE) return std::unexpected(fail(Kind::InvalidFormat));
    // Uncompressed data must declare the same length twice. An algo other than 0 or 1 gets past
    // this test and is turned away after the loop.
    if ((algo == 1 && uncompressed_len > MAX_DECOMPRESSED_SIZE) || (algo == 0 && uncompressed_len != total_len)) {
        return std::unexpected(fail(Kind::InvalidFormat));
    }

    // Never reserve more than the container could carry.
    Bytes out;
    // The opened bytes exceed neither bound, so the resize calls below stay within this capacity
    // and do not move plaintext to a new buffer.
    out.reserve(std::min<std::size_t>(total_len, c.size()));
    std::size_t filled = 0;
    std::size_t at = kHeaderSize;
    for (std::uint32_t i = 0; i < total_chunks; ++i) {
        // at stays within c.size(), since each advance is checked first; the subtraction cannot
        // wrap, while at + 4 compared with the size would rely on there being no overflow.
        if (c.size() - at < 4) return std::unexpected(fail(Kind::InvalidFormat));
        const std::uint32_t n = get_u32(c.data() + at);
        at += 4;
        if (n < tc::kAeadTagBytes || n > kMaxChunkCiphertext) return std::unexpected(fail(Kind::InvalidFormat));
        if (c.size() - at < n) return std::unexpected(fail(Kind::InvalidFormat));
        const std::size_t plain = n - tc::kAeadTagBytes;
        // A chunk that would run past the declared length cannot be valid.
        if (plain > total_len - filled) return std::unexpected(fail(Kind::InvalidFormat));
        out.resize(filled + plain);
        const auto nonce = chunk_nonce(transfer_id, i);
        const auto aad = chunk_aad(transfer_id, i);
        if (!tc::aead_open_into(key.view(), nonce, c.subspan(at, n), aad,
                                std::span<std::uint8_t>(out.data() + filled, plain))) {
            // Earlier chunks are already plaintext in out, so they are wiped before the error is
            // returned.
            tc::secure_zero(out);
            return std::unexpected(fail(Kind::DecryptionFailed));
        }
        filled += plain;
        at += n;
    }
    // Catches chunks that add up to less than declared: a total_len of 10 with one chunk of 8
    // plain bytes ends here.
    if (filled != total_len) {
        tc::secure_zero(out);
        return std::unexpected(fail(Kind::InvalidFormat));
    }
    if (algo == 0) return out;
    if (algo == 1) {
        auto plain = zstd_codec::decompress(out, uncompressed_len);
        // Wiped before the result is looked at, so success and failure both clear the compressed
        // plaintext.
        tc::secure_zero(out);
        if (!plain) return std::unexpected(fail(Kind::InvalidFormat));
        return std::move(*plain);
    }
    tc::secure_zero(out);
    return std::unexpected(fail(Kind::InvalidFormat));
}

// Compressing and sealing run on the blocking pool; each job owns a copy of the cipher and of its
// input, so a caller that stops waiting cannot pull memory from under it.
boost::asio::awaitable<std::expected<Bytes, TransferCipherError>> ChunkedTransferCipher::encrypt(
    std::span<const std::uint8_t> plaintext) {
    // A locked session fails before the input is even copied.
    if (!session_.is_ready()) co_return std::unexpected(fail(Kind::NotUnlocked));
    // mutable lets the job wipe its own copy of the plaintext once it is sealed.
    auto job = [self = *this, input = Bytes(plaintext.begin(), plaintext.end())]() mutable {
        auto out = self.encrypt_now(input);
        tc::secure_zero(input);
        return out;
    };
    auto op = td_infra::run_on_blocking_pool(std::move(job), [](std::string text) { return fail(Kind::Internal, std::move(text)); });
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<Bytes, TransferCipherError>> ChunkedTransferCipher::decrypt(
    std::span<const std::uint8_t> container) {
    if (!session_.is_ready()) co_return std::unexpected(fail(Kind::NotUnlocked));
    // This input is ciphertext, so unlike the copy in encrypt it is not wiped.
    auto job = [self = *this, input = Bytes(container.begin(), container.end())] { return self.decrypt_now(input); };
    auto op = td_infra::run_on_blocking_pool(std::move(job), [](std::string text) { return fail(Kind::Internal, std::move(text)); });
    co_return co_await std::move(op);
}

}  // namespace td_infra::clipboard::chunked_transfer
