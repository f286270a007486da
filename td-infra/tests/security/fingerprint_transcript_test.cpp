/*
 * Checks the identity fingerprint and the pairing code against values worked out by the openssl
 * and coreutils command lines, so the expected text does not come from the code under test. Each
 * comparison writes the bytes to be hashed into a temporary file, lets a shell pipeline turn that
 * file into Base32 text, and compares the result with what the library returns. Both tests skip
 * themselves when openssl or base32 is not installed.
 */
#include <gtest/gtest.h>

#include "support/run.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_infra/security/pairing_transcript.hpp"
#include "td_test/child_process.hpp"
#include "td_test/temp_dir.hpp"

namespace security_fingerprint_transcript_test {

using td_infra::security::identity_fingerprint::IdentityFingerprintAdapter;
using td_infra::security::pairing_transcript::PairingTranscriptHasher;
using Bytes = std::vector<std::uint8_t>;

namespace {

// SHA-256 of a file by openssl, first `n` bytes in Base32 by coreutils, padding removed.
std::string oracle(const std::filesystem::path& file, int n) {
    td_test::ChildOptions o;
    // The path is passed as $1, so the shell never parses it as script text; the "sh" before it
    // only fills $0. Base32 packs 5 bits into a character, so 10 bytes give 16 characters and 5
    // bytes give 8.
    o.argv = {"/bin/sh", "-c", "openssl dgst -sha256 -binary \"$1\" | head -c " + std::to_string(n) + " | base32 | tr -d '=\\n'",
              "sh", file.string()};
    auto r = td_test::run_child(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

}  // namespace

TEST(IdentityFingerprint, MatchesOpensslAndBase32) {
    if (!td_test::have_tool("openssl") || !td_test::have_tool("base32")) GTEST_SKIP() << "openssl/base32 missing";
    td_test::TempDir tmp;
    Bytes key(32);
    // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so the bytes all differ and none overflows.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    td_test::write_file(tmp / "in", "td-identity-fp-v1" + std::string(key.begin(), key.end()));
    const std::string expected = oracle(tmp / "in", 10);
    // Stops here on short output, because substr(12, 4) below throws when the text has fewer than
    // 12 characters.
    ASSERT_EQ(expected.size(), 16u);

    IdentityFingerprintAdapter adapter;
    auto fp = adapter.derive_fingerprint(key);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->as_str(), expected.substr(0, 4) + "-" + expected.substr(4, 4) + "-" + expected.substr(8, 4) + "-" +
                                expected.substr(12, 4));
    EXPECT_EQ(adapter.derive_fingerprint(key)->as_str(), fp->as_str());

    // One byte below and one above the accepted 32, so an off-by-one in the length check shows on
    // either side.
    for (std::size_t n : {31u, 33u}) {
        auto bad = adapter.derive_fingerprint(Bytes(n, 1));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "identity fingerprint derivation failed: Invalid public key length: expected 32, got " +
                                   std::to_string(n));
    }
}

TEST(PairingTranscript, MatchesOpensslAndJoinsWithoutSeparators) {
    if (!td_test::have_tool("openssl") || !td_test::have_tool("base32")) GTEST_SKIP() << "openssl/base32 missing";
    td_test::TempDir tmp;
    td_test::write_file(tmp / "label", "td-pairing-transcript-v1");
    td_test::write_file(tmp / "all", "td-pairing-transcript-v1abcdef123");
    PairingTranscriptHasher h;
    const Bytes none;
    // Six empty parts leave only the label to be hashed.
    EXPECT_EQ(h.transcript_code(none, none, none, none, none, none), oracle(tmp / "label", 5));

    const Bytes a{'a', 'b'}, b{'c'}, c{'d', 'e', 'f'}, d{'1'}, e{'2'}, f{'3'};
    const std::string code = h.transcript_code(a, b, c, d, e, f);
    EXPECT_EQ(code, oracle(tmp / "all", 5));
    // Moving 'b' from the first part to the second still joins to "abcdef123", so the code must
    // stay the same.
    const Bytes a2{'a'}, b2{'b', 'c'};
    EXPECT_EQ(h.transcript_code(a2, b2, c, d, e, f), code);
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
}

}  // namespace security_fingerprint_transcript_test
