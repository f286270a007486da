/*
 * Checks an identity that is just a fingerprint kept in a file: created once, read back by later
 * instances, and left alone when its content cannot be parsed.
 */
#include <gtest/gtest.h>

#include "support/run.hpp"
#include "td_infra/network/local_identity_placeholder.hpp"
#include "td_test/temp_dir.hpp"

using td_infra::network::local_identity_placeholder::FileLocalIdentity;
using td_infra_test::run;

namespace {

TEST(FileLocalIdentity, EnsureCreatesOnceAndKeepsTheFingerprintAcrossInstances) {
    td_test::TempDir dir;
    // The test does not create the vault directory, so ensure has to make it.
    auto path = dir / "vault" / FileLocalIdentity::kFileName;
    FileLocalIdentity first(path);
    // A missing file means no identity yet, which is a success without a value.
    EXPECT_EQ(run(first.get_current_fingerprint()).value(), std::nullopt);

    auto fp = run(first.ensure()).value();
    EXPECT_TRUE(td_core::IdentityFingerprint::parse(fp.ungrouped()).has_value());
    // Only the owner may read or write the file.
    EXPECT_EQ(td_test::file_mode(path), 0600u);

    // A new instance has no state from the first, so an equal fingerprint must have come from the
    // file.
    FileLocalIdentity again(path);
    EXPECT_EQ(run(again.ensure()).value(), fp);
    EXPECT_EQ(run(again.get_current_fingerprint()).value(), fp);
    EXPECT_EQ(run(again.create()).error().kind, td_core::LocalIdentityError::Kind::AlreadyExists);
}

TEST(FileLocalIdentity, CorruptFileIsAStoreFailure) {
    td_test::TempDir dir;
    auto path = dir / "fp.txt";
    td_test::write_file(path, "not-a-fingerprint");
    auto r = run(FileLocalIdentity(path).ensure());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, td_core::LocalIdentityError::Kind::Store);
    // ensure must report the bad content and not replace it with a new identity.
    EXPECT_EQ(td_test::read_file(path), "not-a-fingerprint");
}

}  // namespace
