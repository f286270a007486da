/*
 * Pins the JSON form of encrypted blobs and key slots in both directions: the exact text when
 * writing, and what is accepted or refused when reading. Records are built as plain aggregates,
 * turned into bytes by the writers, made into strings by a small helper, and then compared with
 * literals or handed to the readers, whose result holds either a record or an error message. The
 * tests share helpers but no state, so their order does not matter.
 */
#include "td_core/security/key_records_json.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tests_key_records_json_test {

using namespace td_core;

namespace {

// The writers return bytes while literals and readers use strings. Braces pick the iterator-pair
// constructor here, since iterators do not convert to char.
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The nonce holds both ends of the byte range, 0 and 255, and is far shorter than the 24 bytes the
// cipher needs, because these tests cover the text form and not encryption. The reading test
// compares against these same nonce bytes.
EncryptedBlob sample_blob(bool with_fp) {
    EncryptedBlob b{"V1", "XChaCha20Poly1305", {0, 1, 255}, {16, 32}, std::nullopt};
    if (with_fp) b.aad_fingerprint = ByteString{9, 8};
    return b;
}

}  // namespace

// A missing fingerprint leaves its key out altogether instead of writing null. The comparison
// covers key order and the lack of whitespace too, so reordering fields in the writer fails here.
TEST(KeyRecordsJson, CompactEncryptedBlob) {
    EXPECT_EQ(text(encrypted_blob_to_json(sample_blob(false))),
              R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,255],"ciphertext":[16,32]})");
    EXPECT_EQ(text(encrypted_blob_to_json(sample_blob(true))),
              R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,255],"ciphertext":[16,32],"aad_fingerprint":[9,8]})");
}

TEST(KeyRecordsJson, EncryptedBlobReading) {
    struct Case {
        std::string json;
        bool ok;
        // Left empty, a refused row checks the refusal alone and not its wording.
        std::string message;  // prefix of the failure message
    };
    // Kept without its outer braces so that a row can append further keys before closing the
    // object.
    const std::string base = R"("version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,255],"ciphertext":[16,32])";
    // Accepted rows must carry the nonce 0, 1, 255 and no fingerprint, because the loop checks
    // both for whatever reads. The object form allows reordered and unknown keys, even a repeated
    // unknown one, while a repeated known key is refused. The array form goes by position, so four
    // or six elements fail and the fingerprint needs an explicit null.
    const std::vector<Case> cases = {
        {"{" + base + "}", true, ""},
        {"{" + base + R"(,"aad_fingerprint":null})", true, ""},
        {"{" + base + R"(,"extra":{"x":[1.5,true]},"extra":3})", true, ""},
        {" \n{" + base + "}\n  ", true, ""},
        {R"({"ciphertext":[16,32],"nonce":[0,1,255],"aead":"XChaCha20Poly1305","version":"V1"})", true, ""},
        {R"(["V1","XChaCha20Poly1305",[0,1,255],[16,32],null])", true, ""},
        {R"(["V1","XChaCha20Poly1305",[0,1,255],[16,32]])", false, "invalid length 4, expected struct EncryptedBlob with 5 elements"},
        {R"(["V1","XChaCha20Poly1305",[0,1,255],[16,32],null,1])", false, "invalid length"},
        {R"({"Version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,255],"ciphertext":[16,32]})", false,
         "missing field `version`"},
        {"{" + base + R"(,"version":"V1"})", false, "duplicate field `version`"},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":"AAEC","ciphertext":[16]})", false, "invalid type"},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[256],"ciphertext":[16]})", false, "invalid value"},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[-1],"ciphertext":[16]})", false, "invalid value"},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[1.0],"ciphertext":[16]})", false, "invalid type"},
        {"{" + base + "}{}", false, ""},
        {"\"text\"", false, "invalid type"},
        {"", false, ""},
        // The written form with one thing off: numbers past a byte or with leading zeros, stray commas,
        // an escape, trailing bytes.
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,1255],"ciphertext":[16,32]})", false, ""},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,2550],"ciphertext":[16,32]})", false, ""},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[00,1,255],"ciphertext":[16,32]})", false, ""},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[0,01,255],"ciphertext":[16,32]})", false, ""},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,255,],"ciphertext":[16,32]})", false, ""},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,255],"ciphertext":[16,32],})", false, ""},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,255],"ciphertext":[16,32]}x)", false, ""},
        {R"({"version":"V\u0031","aead":"XChaCha20Poly1305","nonce":[0,1,255],"ciphertext":[16,32]})", true, ""},
        {R"({"version":"V1","aead":"XChaCha20Poly1305","nonce":[0,1,255],"ciphertext":[16,32]} )", true, ""},
    };
    for (const auto& c : cases) {
        auto r = encrypted_blob_from_json(c.json);
        EXPECT_EQ(r.has_value(), c.ok) << c.json;
        if (r) {
            EXPECT_EQ(r->nonce, (ByteString{0, 1, 255}));
            EXPECT_FALSE(r->aad_fingerprint);
        } else if (!c.message.empty()) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test: "invalid length" accepts a message that goes on to give the count.
            EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << c.json << " -> " << r.error().message;
        }
    }
    // Every record reads back from the text written for it, whatever its bytes.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        EncryptedBlob b{"V1", "XChaCha20Poly1305", {}, {}, std::nullopt};
        // Going through pointers makes the resize and the fill act on the record's own members.
        for (auto* bytes : {&b.nonce, &b.ciphertext}) {
            // Lengths run from 0 to 39, so empty arrays are covered as well.
            bytes->resize(rng() % 40);
            // About a third of the bytes are forced to 0 or 255, the shortest and longest values
            // in decimal; the rest are spread over the whole range.
            for (auto& byte : *bytes) byte = static_cast<std::uint8_t>(rng() % 3 == 0 ? (rng() % 2) * 255 : rng() % 256);
        }
        // Odd rounds carry a fingerprint of zero to two equal bytes, so a present but empty list
        // is tried next to the absent one of even rounds.
        if (round % 2) b.aad_fingerprint = ByteString(rng() % 3, static_cast<std::uint8_t>(rng() % 256));
        auto back = encrypted_blob_from_json(text(encrypted_blob_to_json(b)));
        ASSERT_TRUE(back) << text(encrypted_blob_to_json(b));
        EXPECT_EQ(*back, b) << text(encrypted_blob_to_json(b));
    }
    // Lengths are not checked when reading.
    auto odd = encrypted_blob_from_json(R"({"version":"V1","aead":"x","nonce":[1,2,3,4,5,6,7,8,9,10,11,12],"ciphertext":[],"aad_fingerprint":[1,2,3,4,5,6,7,8,9,10]})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->aad_fingerprint->size(), 10u);
    // An extra key is lost when written again.
    auto extra = encrypted_blob_from_json("{" + base + R"(,"extra":1})");
    // Exact equality works because the shared fragment already lists its keys in the writer's
    // order.
    EXPECT_EQ(text(encrypted_blob_to_json(*extra)), "{" + base + "}");
}

TEST(KeyRecordsJson, KeySlot) {
    KeySlot slot{"V1", {"default"}, {"Argon2id", {131072, 3, 4}}, {1, 2}, std::nullopt};
    // Unlike the blob's fingerprint, a missing wrapped key is written out as null.
    const std::string no_key =
        R"({"version":"V1","scope":{"profile_id":"default"},"kdf":{"alg":"Argon2id","params":{"mem_kib":131072,"iters":3,"parallelism":4}},"salt":[1,2],"wrapped_master_key":null})";
    EXPECT_EQ(text(key_slot_to_json(slot)), no_key);
    auto back = key_slot_from_json(no_key);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, slot);

    // With a key present, the slot nests a whole blob, so this round trip also runs the blob's
    // form inside another record.
    slot.wrapped_master_key = WrappedMasterKey{sample_blob(false)};
    auto round = key_slot_from_json(text(key_slot_to_json(slot)));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, slot);

    // Absent wrapped key reads as none; the array forms of nested records are accepted.
    auto arrays = key_slot_from_json(R"(["V1",["default"],["Argon2id",[131072,3,4]],[1,2]])");
    EXPECT_FALSE(arrays) << "every array position is required";
    // Zero memory cost reads fine: the reader checks that the number fits its type, not that the
    // KDF could use it.
    arrays = key_slot_from_json(R"(["V1",["default"],["Argon2id",[0,3,4]],[1,2],null])");
    ASSERT_TRUE(arrays);
    EXPECT_EQ(arrays->kdf.params.mem_kib, 0u);
    auto absent = key_slot_from_json(
        R"({"version":"V1","scope":{"profile_id":"p"},"kdf":{"alg":"a","params":{"mem_kib":1,"iters":1,"parallelism":1}},"salt":[]})");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->wrapped_master_key);
    // 4294967296 is 2^32, one more than an unsigned 32-bit field can hold; it must be refused and
    // not wrap to 0.
    auto too_big = key_slot_from_json(
        R"({"version":"V1","scope":{"profile_id":"p"},"kdf":{"alg":"a","params":{"mem_kib":4294967296,"iters":1,"parallelism":1}},"salt":[]})");
    EXPECT_FALSE(too_big);
    EXPECT_FALSE(key_slot_from_json("{}"));
    // With everything missing, the error names the field that comes first in the written form.
    EXPECT_EQ(key_slot_from_json("{}").error().message, "missing field `version`");
}

}  // namespace tests_key_records_json_test
