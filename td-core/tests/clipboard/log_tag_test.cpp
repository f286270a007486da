/*
 * Checks that the log tag of an identity key keeps the kind but not the hash, is repeatable, and
 * differs between keys.
 */
#include "td_core/clipboard/log_tag.hpp"

#include <gtest/gtest.h>

namespace clipboard_log_tag_test {

namespace {

TEST(IdentityKeyLogTag, KeepsTheKindHidesTheHash) {
    const std::string key = "text:blake3v1:" + std::string(64, 'a');
    const std::string tag = td_core::clipboard::identity_key_log_tag(key);
    EXPECT_TRUE(tag.starts_with("text:")) << tag;
    // "text:" is 5 characters, followed by 16 that stand for the hash.
    EXPECT_EQ(tag.size(), 5u + 16u);
    EXPECT_EQ(tag.find("aaaa"), std::string::npos);
    EXPECT_EQ(tag, td_core::clipboard::identity_key_log_tag(key));
    EXPECT_NE(tag, td_core::clipboard::identity_key_log_tag("text:blake3v1:" + std::string(64, 'b')));
}

}  // namespace

}  // namespace clipboard_log_tag_test
