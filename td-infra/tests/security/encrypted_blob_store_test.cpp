#include "td_infra/security/encrypted_blob_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/zstd_codec.hpp"
#include "support/run.hpp"
#include "td_infra/security/payload_seal.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/log/span.hpp"

namespace security_encrypted_blob_store_test {

namespace ebs = td_infra::security::encrypted_blob_store;
using td_infra::security::session::EncryptionSession;
using td_infra_test::bytes;
using td_infra_test::run;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The wrapped store, in memory; with `keeps_room` it reads into blocks with the room asked for, as
// the file store does.
class MemoryStore final : public td_core::BlobStorePort {
public:
    explicit MemoryStore(bool keeps_room = false) : keeps_room_(keeps_room) {}
    boost::asio::awaitable<std::expected<td_core::StoredBlob, tdlib::error::Error>> put(
        const td_core::BlobId& id, td_core::SharedBytes b) override {
        note_span();
        files[id.str()] = b ? *b : Bytes{};
        co_return td_core::StoredBlob{"/mem/" + id.str(), std::nullopt};
    }
    boost::asio::awaitable<std::expected<Bytes, tdlib::error::Error>> get(const td_core::BlobId& id) override {
        note_span();
        auto it = files.find(id.str());
        if (it == files.end()) co_return std::unexpected(tdlib::error::Error::msg("Failed to open blob file"));
        co_return it->second;
    }
    boost::asio::awaitable<std::expected<tdlib::fs::ByteBlock, tdlib::error::Error>> get_block(
        const td_core::BlobId& id, std::size_t room) override {
        auto op = td_core::BlobStorePort::get_block(id, room);
        auto file = co_await std::move(op);
        if (!file || !keeps_room_) co_return file;
        tdlib::fs::ByteBlock block(room + file->size());
        std::copy(file->bytes().begin(), file->bytes().end(), block.whole().begin() + static_cast<std::ptrdiff_t>(room));
        block.use(room, file->size());
        co_return block;
    }
    std::map<std::string, Bytes> files;
    // The span each call ran in, with its blob id.
    std::vector<std::string> spans;

private:
    bool keeps_room_;
    void note_span() {
        const auto span = tdlib::log::current_span();
        if (!span) return spans.push_back("none");
        std::string id;
        for (const auto& [name, text] : td_test::span_fields(*span)) {
            if (name == "blob_id") id = text;
        }
        spans.push_back(span->name + " " + id);
    }
};

class EncryptedBlobs : public ::testing::Test {
protected:
    explicit EncryptedBlobs(bool inner_keeps_room = false) : inner(std::make_shared<MemoryStore>(inner_keeps_room)) {
        std::array<std::uint8_t, 32> k;
        k.fill(0x11);
        session.set_master_key(td_core::MasterKey(k));
    }
    EncryptionSession session;
    std::shared_ptr<MemoryStore> inner;
    ebs::EncryptedBlobStore store{inner, session};

    std::string get_error(const std::string& id) {
        auto r = run(store.get(td_core::BlobId(id)));
        EXPECT_FALSE(r);
        return r ? std::string() : r.error().message();
    }
};

// Reads over a store that keeps room in front of the file (payloads decompressed where the file
// lies when they fit) and over one that keeps none.
class EncryptedBlobReads : public EncryptedBlobs, public ::testing::WithParamInterface<bool> {
protected:
    EncryptedBlobReads() : EncryptedBlobs(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(InnerRoom, EncryptedBlobReads, ::testing::Bool());

}  // namespace

TEST_P(EncryptedBlobReads, RoundTripAndFileLayout) {
    const Bytes plain = bytes(std::string(5000, 'x') + "tail");
    auto put = run(store.put(td_core::BlobId("b1"), td_core::share_bytes(plain)));
    ASSERT_TRUE(put);
    EXPECT_EQ(put->path, "/mem/b1");
    const Bytes& file = inner->files["b1"];
    EXPECT_EQ(*put->stored_size, file.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 5), (Bytes{'T', 'D', 'B', 'L', 1}));
    auto back = run(store.get(td_core::BlobId("b1")));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);

    ASSERT_TRUE(run(store.put(td_core::BlobId("b2"), td_core::share_bytes(plain))));
    EXPECT_NE(inner->files["b2"], file) << "fresh nonce per write";

    ASSERT_TRUE(run(store.put(td_core::BlobId("empty"), {})));
    const auto frame = td_infra::zstd_codec::compress({});
    EXPECT_EQ(inner->files["empty"].size(), 45 + frame->size());
    EXPECT_TRUE(run(store.get(td_core::BlobId("empty")))->empty());

    // A frame of several compression steps that does not shrink (each byte from a small LCG).
    Bytes noise(3u << 20);
    std::uint32_t x = 1;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    ASSERT_TRUE(run(store.put(td_core::BlobId("noise"), td_core::share_bytes(noise))));
    EXPECT_GT(inner->files["noise"].size(), noise.size());
    EXPECT_EQ(*run(store.get(td_core::BlobId("noise"))), noise);

    // As a block: the same bytes, in place in the file's block when there was room for it, and
    // nothing left of the decrypted frame behind them. A payload much larger than its file (the
    // zeros) comes in a block of its own.
    ASSERT_TRUE(run(store.put(td_core::BlobId("zeros"), td_core::share_bytes(Bytes(2u << 20)))));
    struct Read {
        std::string id;
        Bytes want;
        bool in_place_with_room;
    };
    const Read reads[] = {{"b1", plain, true}, {"noise", noise, true}, {"empty", {}, true}, {"zeros", Bytes(2u << 20), false}};
    for (const auto& r : reads) {
        SCOPED_TRACE(r.id);
        auto block = run(store.get_block(td_core::BlobId(r.id), 0));
        ASSERT_TRUE(block);
        EXPECT_EQ(Bytes(block->bytes().begin(), block->bytes().end()), r.want);
        const bool in_place = block->whole().size() != block->size();
        if (GetParam()) {
            EXPECT_EQ(in_place, r.in_place_with_room);
        }
        if (!in_place) continue;
        const auto behind = block->whole().subspan(block->offset() + block->size());
        EXPECT_TRUE(std::all_of(behind.begin(), behind.end() - 16, [](std::uint8_t b) { return b == 0; }));
    }
}

TEST_F(EncryptedBlobs, WrappedCallsRunInTheirSpans) {
    td_test::log_capture();  // spans exist only while an output wants them
    ASSERT_TRUE(run(store.put(td_core::BlobId("b1"), td_core::share_bytes(bytes("x")))));
    ASSERT_TRUE(run(store.get(td_core::BlobId("b1"))));
    EXPECT_EQ(inner->spans, (std::vector<std::string>{"inner_blob_put b1", "inner_blob_get b1"}));
}

TEST_F(EncryptedBlobs, GoldenHeaderWithPredictableNonce) {
    ebs::EncryptedBlobStore fixed(inner, session, std::make_shared<td_infra_test::CountingRandom>());
    ASSERT_TRUE(run(fixed.put(td_core::BlobId("g"), td_core::share_bytes(bytes("abc")))));
    const Bytes& file = inner->files["g"];
    Bytes header = {'T', 'D', 'B', 'L', 1};
    for (std::uint8_t i = 0; i < 24; ++i) header.push_back(i);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 29), header);
    // The body is XChaCha20-Poly1305 of the zstd frame under "td:blob:v2|g".
    std::array<std::uint8_t, 32> k;
    k.fill(0x11);
    const auto frame = *td_infra::zstd_codec::compress(bytes("abc"));
    const std::string aad = "td:blob:v2|g";
    auto body = tdlib::crypto::aead_seal(k, std::span<const std::uint8_t, 24>(header.data() + 5, 24), frame,
                                         tdlib::crypto::as_bytes(aad));
    EXPECT_EQ(Bytes(file.begin() + 29, file.end()), body);
}

TEST_P(EncryptedBlobReads, FrameChecksAndTampering) {
    ASSERT_TRUE(run(store.put(td_core::BlobId("t"), td_core::share_bytes(bytes("payload payload payload")))));
    const Bytes good = inner->files["t"];

    inner->files["t"] = Bytes(good.begin(), good.begin() + 28);
    EXPECT_EQ(get_error("t"), "blob file truncated: 28 bytes < 29 header");
    inner->files["t"] = Bytes(good.begin(), good.begin() + 29);
    EXPECT_EQ(get_error("t"), "failed to decrypt blob - key mismatch or data corrupted");
    Bytes v2 = good;
    v2[4] = 2;
    inner->files["t"] = v2;
    EXPECT_EQ(get_error("t"), "unsupported blob format version: 2");
    v2[0] = 'X';
    inner->files["t"] = v2;
    EXPECT_EQ(get_error("t"), "invalid blob magic bytes") << "magic is checked before the version";

    // Each flipped byte is caught by the check that owns it: magic, version, then the seal over
    // the nonce and the ciphertext.
    for (std::size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0x04;
        inner->files["t"] = bad;
        const std::string want = i < 4    ? "invalid blob magic bytes"
                                 : i == 4 ? "unsupported blob format version: 5"
                                          : "failed to decrypt blob - key mismatch or data corrupted";
        EXPECT_EQ(get_error("t"), want) << "byte " << i;
    }
    // A file copied under another blob id does not open.
    inner->files["other"] = good;
    EXPECT_EQ(get_error("other"), "failed to decrypt blob - key mismatch or data corrupted");
    EXPECT_EQ(get_error("missing"), "failed to read encrypted blob from storage");
}

TEST_F(EncryptedBlobs, LockedSession) {
    ASSERT_TRUE(run(store.put(td_core::BlobId("k"), td_core::share_bytes(bytes("data")))));
    session.clear();
    auto put = run(store.put(td_core::BlobId("k2"), td_core::share_bytes(bytes("data"))));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "encryption session not ready - cannot encrypt blob");
    EXPECT_EQ(put.error().causes().at(0), "encryption is not initialized");
    EXPECT_FALSE(inner->files.contains("k2"));
    EXPECT_EQ(get_error("k"), "encryption session not ready - cannot decrypt blob");
    EXPECT_EQ(get_error("missing"), "failed to read encrypted blob from storage") << "the file is read first";
}

TEST_F(EncryptedBlobs, SizeLimit) {
    // A payload over the read limit is refused up front, as a final error.
    auto huge = td_core::share_bytes(Bytes(ebs::kMaxPlaintextSize + 1));
    auto put = run(store.put(td_core::BlobId("huge"), huge));
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().is<ebs::BlobTooLarge>());
    EXPECT_FALSE(inner->files.contains("huge"));

    // A file whose frame expands past the limit fails to read.
    const auto frame = *td_infra::zstd_codec::compress(*huge);
    huge.reset();
    std::array<std::uint8_t, 32> k;
    k.fill(0x11);
    const std::string aad = "td:blob:v2|big";
    auto sealed = *td_infra::security::payload_seal::seal_payload(k, frame, tdlib::crypto::as_bytes(aad));
    Bytes file = {'T', 'D', 'B', 'L', 1};
    file.insert(file.end(), sealed.nonce.begin(), sealed.nonce.end());
    file.insert(file.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    inner->files["big"] = file;
    EXPECT_EQ(get_error("big"), "failed to decompress blob data - data may be corrupted");
}

}  // namespace security_encrypted_blob_store_test
