/*
 * Seals byte buffers with the chunked cipher, then reads, edits or rebuilds the resulting
 * container by offset and opens it again. The fixture shares one keyed session with the cipher,
 * and the tests go through encrypt_now first, since a container's transfer id is fresh on each
 * call. The offsets used follow one layout: a 37-byte header, then for each chunk a 4-byte
 * little-endian length and that many bytes of ciphertext. Failures are judged by kind, which
 * separates a malformed container from one that does not authenticate and from a locked session.
 */
#include "td_infra/clipboard/chunked_transfer.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/run.hpp"
#include "tdlib/blake3/blake3.hpp"
#include "tdlib/text/little_endian.hpp"

namespace clipboard_chunked_transfer_test {

namespace ct = td_infra::clipboard::chunked_transfer;
using td_core::TransferCipherError;
using Kind = TransferCipherError::Kind;
using Bytes = std::vector<std::uint8_t>;
using td_infra::security::session::EncryptionSession;

namespace {

std::uint32_t u32_at(const Bytes& b, std::size_t off) { return tdlib::text::load_u32_le(b, off); }
void set_u32(Bytes& b, std::size_t off, std::uint32_t v) { tdlib::text::store_u32_le(b, off, v); }

Bytes noise(std::size_t n) { return tdlib::crypto::random_bytes(n); }
// Repeats a ten-character pattern, so it compresses well, while noise() gives bytes that
// compression cannot shrink. The tests pick one or the other to steer the algorithm byte.
Bytes text_data(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("clipboard "[i % 10]);
    return b;
}

// Chunk ciphertext lengths in order.
std::vector<std::uint32_t> chunk_lengths(const Bytes& c) {
    std::vector<std::uint32_t> out;
    std::size_t at = ct::kHeaderSize;
    // The count at offset 25 and the length prefixes are used unchecked, so pass only containers
    // that came straight from encryption.
    for (std::uint32_t i = 0; i < u32_at(c, 25); ++i) {
        out.push_back(u32_at(c, at));
        // Steps over the prefix and its ciphertext. With a first chunk of 262160 bytes the second
        // prefix is at 37 + 4 + 262160 = 262201.
        at += 4 + out.back();
    }
    return out;
}

class ChunkedTransfer : public ::testing::Test {
protected:
    // The cipher member is built before this body sets the key, so it has to look the key up in
    // the session at call time rather than at construction.
    ChunkedTransfer() {
        std::array<std::uint8_t, 32> k;
        k.fill(0x42);
        session.set_master_key(td_core::MasterKey(k));
    }
    // Declared before the cipher, which is initialised from it; members are constructed in this
    // order and destroyed in reverse.
    EncryptionSession session;
    ct::ChunkedTransferCipher cipher{session};
};

}  // namespace

TEST_F(ChunkedTransfer, LayoutAtTheBoundaries) {
    struct Case {
        const char* name;
        Bytes plaintext;
        std::uint8_t algo;
        std::vector<std::uint32_t> lengths;  // empty: checked only for count 1+
    };
    // Raw chunks hold up to 262144 bytes of data and grow by 16 when sealed, so 262145 bytes give
    // 262144 + 16 = 262160 and 1 + 16 = 17. Compression is tried only above 8192 bytes, and random
    // data stays raw even then.
    const std::vector<Case> cases = {
        {"empty", {}, 0, {}},
        {"8192 compressible stays raw", text_data(8192), 0, {8192 + 16}},
        {"8193 compressible", text_data(8193), 1, {}},
        {"8193 random", noise(8193), 0, {8193 + 16}},
        {"262144 random", noise(262144), 0, {262160}},
        {"262145 random", noise(262145), 0, {262160, 17}},
        {"2 MiB text, streamed", text_data(2 * 1024 * 1024), 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = cipher.encrypt_now(c.plaintext);
        ASSERT_TRUE(out);
        const Bytes& box = *out;
        ASSERT_GE(box.size(), ct::kHeaderSize);
        EXPECT_EQ(0, std::memcmp(box.data(), "TD3\0", 4));
        EXPECT_EQ(box[4], c.algo);
        EXPECT_EQ(u32_at(box, 5), c.plaintext.size());
        // The length of the data that was cut into chunks: the plaintext itself when raw, the
        // compressed form otherwise.
        const std::uint32_t chunked_len = u32_at(box, 33);
        if (c.algo == 0) {
            EXPECT_EQ(chunked_len, c.plaintext.size());
        } else {
            EXPECT_LT(chunked_len, c.plaintext.size());
        }
        // Division rounded up: 262145 gives 524288 / 262144 = 2, and an empty input gives 262143 /
        // 262144 = 0 chunks.
        EXPECT_EQ(u32_at(box, 25), (chunked_len + 262143) / 262144);
        EXPECT_EQ(u32_at(box, 29), 262144u);
        // The transfer id starts at offset 9, and a UUID keeps its version in the high half of
        // byte 6.
        EXPECT_EQ((box[9 + 6] & 0xf0), 0x40) << "transfer id is a v4 UUID";
        // An empty list means two things in the table: no chunks at all for the empty plaintext,
        // and a compressed size that is not pinned for the others.
        if (!c.lengths.empty() || c.plaintext.empty()) {
            EXPECT_EQ(chunk_lengths(box), c.lengths);
        }
        if (c.plaintext.empty()) {
            EXPECT_EQ(box.size(), 37u);
        }
        auto back = cipher.decrypt_now(box);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, c.plaintext);
    }
}

TEST_F(ChunkedTransfer, NoncesAndAssociatedDataFollowTheTransferId) {
    // Recompute the first chunk by hand from the header's transfer id.
    const Bytes plain = noise(100);
    auto box = *cipher.encrypt_now(plain);
    const std::uint8_t* tid = box.data() + 9;
    // The prefix is 18 characters without the terminating zero. With the 16-byte id and 4 index
    // bytes the hash input is 38 bytes.
    Bytes nonce_input(reinterpret_cast<const std::uint8_t*>("td:chunk-nonce:v1|"),
                      reinterpret_cast<const std::uint8_t*>("td:chunk-nonce:v1|") + 18);
    nonce_input.insert(nonce_input.end(), tid, tid + 16);
    // The first chunk's index is four zero bytes, which read the same in either byte order, so
    // this check does not pin the order for later chunks.
    nonce_input.insert(nonce_input.end(), {0, 0, 0, 0});
    const auto digest = tdlib::blake3::hash(nonce_input);
    Bytes aad(tid, tid + 16);
    aad.insert(aad.end(), {0, 0, 0, 0});
    std::array<std::uint8_t, 32> key;
    key.fill(0x42);
    // The nonce is the first 24 bytes of the digest. The associated data is the id and index
    // without the text prefix.
    auto expected = tdlib::crypto::aead_seal(key, std::span<const std::uint8_t, 24>(digest.data(), 24), plain, aad);
    // Ciphertext starts at 41, after the 37-byte header and the 4-byte length. It runs to the end
    // because 100 bytes fit in one chunk.
    EXPECT_EQ(Bytes(box.begin() + 41, box.end()), expected);
    // Two containers of one plaintext differ.
    EXPECT_NE(*cipher.encrypt_now(plain), box);
}

TEST_F(ChunkedTransfer, EveryTamperedByteFailsExceptTheUncheckedOnes) {
    // 300 random bytes are stored raw and 9000 bytes of text are compressed, so both algorithms
    // are covered. Each gives one chunk, so bytes 37 to 40 are the only length prefix.
    for (const Bytes& plain : std::vector<Bytes>{noise(300), text_data(9000)}) {
        const Bytes box = *cipher.encrypt_now(plain);
        ASSERT_EQ(chunk_lengths(box).size(), 1u);
        const bool zstd = box[4] == 1;
        // What a flipped byte gives: the fields that describe the container are format errors;
        // what authentication covers (the transfer id behind nonces and associated data, the
        // chunk's bytes) fails to decrypt, and so does a chunk length that still fits the
        // container and the declared length, since it cuts the ciphertext.
        auto expected_kind = [&](const Bytes& bad, std::size_t i) {
            if (i >= 9 && i < 25) return Kind::DecryptionFailed;
            if (i >= 37 && i < 41) {
                const std::uint32_t n = u32_at(bad, 37);
                // The test for 16 comes first so that the unsigned n - 16 cannot wrap. For the raw
                // box the true length is 316: flipping bit 0 of byte 38 gives 60, which fits and
                // fails to decrypt, while flipping bit 0 of byte 37 gives 317, one more than the
                // container holds.
                const bool fits = n >= 16 && n <= box.size() - 41 && n - 16 <= u32_at(bad, 33);
                return fits ? Kind::DecryptionFailed : Kind::InvalidFormat;
            }
            if (i >= 41) return Kind::DecryptionFailed;
            return Kind::InvalidFormat;  // magic, algorithm, lengths and chunk count
        };
        for (std::size_t i = 0; i < box.size(); ++i) {
            for (std::uint8_t flip : {0x01, 0x80}) {
                Bytes bad = box;
                bad[i] ^= flip;
                auto r = cipher.decrypt_now(bad);
                // Opening succeeds whatever this field says, so a changed chunk size goes
                // unnoticed.
                const bool chunk_size_field = i >= 29 && i < 33;
                // With zstd the declared plaintext length acts as an upper bound. 9000 with bit 0
                // flipped becomes 9001 and still opens; flipping bit 0 of the next byte gives
                // 8744, which is too small and is a format error.
                const bool larger_uncompressed = zstd && i >= 5 && i < 9 && u32_at(bad, 5) > u32_at(box, 5) &&
                                                 u32_at(bad, 5) <= ct::MAX_DECOMPRESSED_SIZE;
                if (chunk_size_field || larger_uncompressed) {
                    ASSERT_TRUE(r) << "byte " << i;
                    EXPECT_EQ(*r, plain);
                } else {
                    ASSERT_FALSE(r) << "byte " << i << " flip " << int(flip);
                    EXPECT_EQ(r.error().kind, expected_kind(bad, i)) << "byte " << i << " flip " << int(flip);
                }
            }
        }
        Bytes longer = box;
        longer.insert(longer.end(), {1, 2, 3});
        EXPECT_TRUE(cipher.decrypt_now(longer)) << "trailing bytes are ignored";
    }
}

TEST_F(ChunkedTransfer, ChunksCannotMove) {
    // Gives two chunks of different length, 262160 and 1016 bytes of ciphertext.
    const Bytes plain = noise(262144 + 1000);
    const Bytes a = *cipher.encrypt_now(plain);
    const Bytes b = *cipher.encrypt_now(plain);
    // Swap the two chunks of one container (their lengths differ, so rebuild the body).
    const std::size_t first = ct::kHeaderSize;
    const std::size_t second = first + 4 + 262160;
    Bytes swapped(a.begin(), a.begin() + ct::kHeaderSize);
    // Each chunk moves together with its length prefix, so the container still parses and only the
    // index bound into nonce and associated data is wrong.
    swapped.insert(swapped.end(), a.begin() + second, a.end());
    swapped.insert(swapped.end(), a.begin() + first, a.begin() + second);
    auto r = cipher.decrypt_now(swapped);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::DecryptionFailed);
    // The first chunk of b inside a.
    Bytes mixed = a;
    // Both first chunks have the same length, plaintext and key. Only the transfer id differs, and
    // that alone must make opening fail.
    std::copy(b.begin() + first, b.begin() + second, mixed.begin() + first);
    r = cipher.decrypt_now(mixed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::DecryptionFailed);
}

TEST_F(ChunkedTransfer, HeaderLimits) {
    // A raw container with one chunk of 1016 bytes, 1057 bytes in total; each case edits its own
    // copy.
    const Bytes raw = *cipher.encrypt_now(noise(1000));
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        Kind kind;
    };
    // A raw container must declare the same length at 5 and 33, so edits that aim at another check
    // change both. The case over 128 MiB also raises the chunk count to 1000, more than the 513
    // chunks that length needs, so that the count is not what fails. A chunk length must lie
    // between 16 and 262160.
    const std::vector<Case> cases = {
        {"chunks without data", [](Bytes& b) { set_u32(b, 33, 0); set_u32(b, 5, 0); }, Kind::InvalidFormat},
        {"too few chunks", [](Bytes& b) { set_u32(b, 33, 262145); set_u32(b, 5, 262145); }, Kind::InvalidFormat},
        {"over 128 MiB", [](Bytes& b) { set_u32(b, 25, 1000); set_u32(b, 33, 134217729); set_u32(b, 5, 134217729); },
         Kind::InvalidFormat},
        {"raw length mismatch", [](Bytes& b) { set_u32(b, 5, 999); }, Kind::InvalidFormat},
        {"zstd over the limit", [](Bytes& b) { b[4] = 1; set_u32(b, 5, 134217729); }, Kind::InvalidFormat},
        {"chunk length 15", [](Bytes& b) { set_u32(b, 37, 15); }, Kind::InvalidFormat},
        {"chunk length 262161", [](Bytes& b) { set_u32(b, 37, 262161); }, Kind::InvalidFormat},
        {"truncated chunk", [](Bytes& b) { b.resize(b.size() - 1); }, Kind::InvalidFormat},
        {"unknown algorithm after opening", [](Bytes& b) { b[4] = 2; }, Kind::InvalidFormat},
        {"bad magic", [](Bytes& b) { b[3] = 1; }, Kind::InvalidFormat},
        {"short header", [](Bytes& b) { b.resize(36); }, Kind::InvalidFormat},
    };
    for (const auto& c : cases) {
        Bytes b = raw;
        c.edit(b);
        auto r = cipher.decrypt_now(b);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
}

TEST_F(ChunkedTransfer, LockedSessionAndForeignKey) {
    const Bytes box = *cipher.encrypt_now(text_data(50));
    EncryptionSession other;
    std::array<std::uint8_t, 32> k;
    k.fill(7);
    other.set_master_key(td_core::MasterKey(k));
    auto r = ct::ChunkedTransferCipher(other).decrypt_now(box);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::DecryptionFailed);

    // The coroutine faces do the same work on the blocking pool.
    const Bytes big = text_data(3 << 20);
    auto sealed = td_infra_test::run(cipher.encrypt(big));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*td_infra_test::run(cipher.decrypt(*sealed)), big);

    // Clearing the session affects the cipher already built on it.
    session.clear();
    // Empty input would otherwise be a format error for decryption, so the message shows that the
    // session is checked before the container is read.
    for (auto res : {cipher.encrypt_now({}), cipher.decrypt_now({})}) {
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().to_string(), "encryption session is not unlocked");
    }
    auto viaport = td_infra_test::run(cipher.encrypt(Bytes{1}));
    ASSERT_FALSE(viaport);
    EXPECT_EQ(viaport.error().kind, Kind::NotUnlocked);
}

}  // namespace clipboard_chunked_transfer_test
