/*
 * Checks the crypto wrappers against published test vectors, against the argon2 command-line tool
 * and against their own edge cases. Expected values are written as lowercase hex, which small
 * helpers convert to and from bytes. Tests with random keys assert only relations, such as
 * rejection after a changed byte, so they hold whatever is drawn. The comparison with the external
 * tool is skipped where that tool is not installed.
 */
#include "tdlib/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "td_test/child_process.hpp"

namespace tc = tdlib::crypto;

namespace {

// Reads two digits at a time; a leftover odd digit is dropped, so "4a6" gives the single byte
// 0x4a.
tc::Bytes unhex(std::string_view h) {
    tc::Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Zero padding keeps two characters per byte, so 0x0b prints as "0b" and the result lines up with
// the expected strings.
template <class C>
std::string hex(const C& c) {
    std::string s;
    for (auto b : c) s += fmt::format("{:02x}", static_cast<unsigned>(b));
    return s;
}

// The text must decode to at most N bytes, since the copy is bounded by the input and not by the
// array. A shorter text leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
    auto v = unhex(h);
    std::array<std::uint8_t, N> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

}  // namespace

// The XChaCha20-Poly1305 AEAD example of the IETF draft.
TEST(Aead, DraftVectorSealsAndOpens) {
    const auto key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string pt =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    const std::string expected =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
        "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
        "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49";
    auto ct = tc::aead_seal(key, nonce, tc::as_bytes(pt), aad);
    EXPECT_EQ(hex(ct), expected);
    auto opened = tc::aead_open(key, nonce, ct, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), pt);

    // In place: the same ciphertext over the plaintext's own buffer, and back.
    tc::Bytes buf(pt.begin(), pt.end());
    // Makes room for the tag: 114 bytes of text become 130. The span below is taken after this
    // because resizing may move the buffer and leave an earlier span dangling.
    buf.resize(pt.size() + tc::kAeadTagBytes);
    const std::span<std::uint8_t> whole(buf);
    tc::aead_seal_into(key, nonce, whole.first(pt.size()), aad, whole);
    EXPECT_EQ(hex(buf), expected);
    ASSERT_TRUE(tc::aead_open_into(key, nonce, whole, aad, whole.first(pt.size())));
    // Only the first 114 bytes are compared, since the old tag still sits behind the recovered
    // text.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pt.size())), pt);
}

TEST(Aead, RejectsAnyChangeAndShortInput) {
    const auto key = tc::random_array<32>();
    const auto nonce = tc::random_array<24>();
    const std::string aad = "aad";
    auto ct = tc::aead_seal(key, nonce, tc::as_bytes("hello"), tc::as_bytes(aad));
    ASSERT_EQ(ct.size(), 5u + 16u);
    // Flips one bit at each of the 21 positions in turn, on a fresh copy: 0 to 4 hit the
    // ciphertext and 5 to 20 the tag.
    for (std::size_t i = 0; i < ct.size(); ++i) {
        auto bad = ct;
        bad[i] ^= 0x01;
        EXPECT_FALSE(tc::aead_open(key, nonce, bad, tc::as_bytes(aad))) << "byte " << i;
    }
    // The additional data is not part of the output, yet altering one letter of it must still make
    // opening fail.
    EXPECT_FALSE(tc::aead_open(key, nonce, ct, tc::as_bytes("aae")));
    auto other_key = key;
    other_key[0] ^= 1;
    EXPECT_FALSE(tc::aead_open(other_key, nonce, ct, tc::as_bytes(aad)));
    // 15 bytes is one short of a bare tag, the longest input that the length check refuses.
    EXPECT_FALSE(tc::aead_open(key, nonce, tc::ByteView(ct).first(15), tc::as_bytes(aad)));
    // An empty plaintext is a bare tag and opens to nothing.
    auto empty = tc::aead_seal(key, nonce, {}, {});
    ASSERT_EQ(empty.size(), 16u);
    auto opened = tc::aead_open(key, nonce, empty, {});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(Hmac, Rfc4231Cases) {
    struct Case {
        tc::Bytes key;
        std::string data;
        std::string mac;
    };
    const std::vector<Case> cases = {
        {tc::Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {unhex("4a656665"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {tc::Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(tc::hmac_sha256(c.key, tc::as_bytes(c.data))), c.mac);
        tc::HmacSha256 h(c.key);
        // Feeding one character per call must give the same MAC as the single call above,
        // including when a message crosses a block boundary.
        for (char ch : c.data) h.update(std::string_view(&ch, 1));
        EXPECT_EQ(hex(h.finalize()), c.mac);
    }
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hex(tc::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Split input must hash like the whole string "abc", whose digest is expected here.
    EXPECT_EQ(hex(tc::Sha256().update("a").update("bc").finalize()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Both cases ask for 42 bytes, so they need a second block, cut to 10 bytes, and thereby cover the
// chaining and the counter.
TEST(Hkdf, Rfc5869Cases) {
    // Case 1.
    auto okm = tc::hkdf_sha256(unhex("000102030405060708090a0b0c"), tc::Bytes(22, 0x0b),
                               unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(hex(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Case 3: empty salt and info.
    okm = tc::hkdf_sha256({}, tc::Bytes(22, 0x0b), {}, 42);
    EXPECT_EQ(hex(okm),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(ConstantTimeEqual, LengthAndContent) {
    const tc::Bytes a{1, 2, 3};
    EXPECT_TRUE(tc::constant_time_equal(a, tc::Bytes{1, 2, 3}));
    EXPECT_FALSE(tc::constant_time_equal(a, tc::Bytes{1, 2, 4}));
    // Equal as far as the shorter one goes, so only the length tells them apart.
    EXPECT_FALSE(tc::constant_time_equal(a, tc::Bytes{1, 2}));
    EXPECT_TRUE(tc::constant_time_equal({}, {}));
}

TEST(Random, FillsAndDiffers) {
    auto a = tc::random_array<32>();
    auto b = tc::random_array<32>();
    // Two honest draws of 32 bytes coincide with probability 2^-256, so a failure here means the
    // generator is not filling the arrays.
    EXPECT_NE(a, b);
    // Starts zeroed so that a fill that wrote nothing would be noticed.
    std::array<std::uint8_t, 16> c{};
    tc::os_random()->fill(c);
    EXPECT_NE(c, (std::array<std::uint8_t, 16>{}));
}

// Several rows break more than one limit, and the expected message shows which check must win.
// {32, 0, 0} has neither passes nor lanes and must report the time cost.
TEST(Argon2id, ParameterChecksInOrder) {
    struct Case {
        tc::Argon2Params p;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{7, 0, 0}, "memory cost is too small"},  // memory is checked before passes and lanes
        {{16, 1, 4}, "memory cost is too small"},  // below 8 per lane
        {{32, 0, 4}, "time cost is too small"},
        {{32, 0, 0}, "time cost is too small"},
        {{32, 1, 0}, "too few lanes"},
        {{0xffffffffu, 1, 16777216}, "too many lanes"},
    };
    const auto salt = tc::Bytes(16, 1);
    for (const auto& c : cases) {
        auto r = tc::argon2id(tc::as_bytes("pw"), salt, c.p, 32);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, tc::Argon2Error::Kind::InvalidParams);
        EXPECT_EQ(r.error().message, c.message);
    }
    // The parameters are just sufficient, 32 KiB for 4 lanes, so the 7-byte salt passes our checks
    // and is refused by the library itself. This also covers the lowercased first letter.
    auto short_salt = tc::argon2id(tc::as_bytes("pw"), tc::Bytes(7, 1), {32, 1, 4}, 32);
    ASSERT_FALSE(short_salt);
    EXPECT_EQ(short_salt.error().kind, tc::Argon2Error::Kind::HashFailed);
    EXPECT_EQ(short_salt.error().message, "salt is too short");
}

TEST(Argon2id, MatchesCommandLineTool) {
    if (!td_test::have_tool("argon2")) GTEST_SKIP() << "argon2 is not installed";
    td_test::ChildOptions o;
    o.argv = {"/usr/bin/argon2", "saltsaltsalt1234", "-id", "-t", "2", "-k", "256", "-p", "4", "-l", "32", "-r"};
    o.in = td_test::StdStream::Pipe;
    // The tool reads the password from standard input and takes every byte, so a trailing newline
    // here would change the hash.
    o.stdin_data = "correct horse";
    auto r = td_test::run_child(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The braces hold memory, passes and lanes in that order, matching -k 256, -t 2 and -p 4
    // above.
    auto ours = tc::argon2id(tc::as_bytes("correct horse"), tc::as_bytes("saltsaltsalt1234"), {256, 2, 4}, 32);
    ASSERT_TRUE(ours) << ours.error().message;
    // 32 bytes print as 64 hex digits; the cut drops the newline that follows them.
    EXPECT_EQ(hex(*ours), r.out.substr(0, 64));
}

TEST(SecretArray, ZeroedCopyAndView) {
    const auto src = tc::random_array<32>();
    tc::SecretArray<32> k(src);
    EXPECT_TRUE(std::equal(k.view().begin(), k.view().end(), src.begin()));
    // Wipes through the mutable view while the key is still alive, since memory cannot be
    // inspected legally after the destructor has run.
    tc::secure_zero(k.mut());
    EXPECT_EQ(std::count(k.view().begin(), k.view().end(), 0), 32);
}
