/*
 * Exercises UUID generation, ordering and text forms through the public interface of Uuid. The
 * generation tests look at raw bytes as well as at positions in the text, so the layout is checked
 * in both representations. The parsing tests hold the accepted spellings against one expected
 * value, then feed texts that must be refused.
 */
#include "tdlib/text/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tests_uuid_test {

using tdlib::text::Uuid;

TEST(Uuid, V4HasVersionAndVariantBitsAndIsRandom) {
    std::set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid u = Uuid::new_v4();
        EXPECT_EQ(u.version(), 4);
        // The top two bits of byte 8 must be 10, which leaves 8, 9, a or b as its first hex digit.
        // With hyphens counted, that digit is at text index 19 and the version digit at index 14.
        EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
        const std::string s = u.to_string();
        EXPECT_EQ(s[14], '4');
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        seen.insert(u);
    }
    // A set drops duplicates, so 200 entries mean that no value came twice.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, V7CarriesTheTimeAndSortsInCreationOrder) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::vector<Uuid> ids;
    for (int i = 0; i < 2000; ++i) {
        ids.push_back(Uuid::new_v7());
        // The pauses after ids 0, 500, 1000 and 1500 move the clock on during the run. The last
        // check of this test needs that, since a fast loop could otherwise end within one
        // millisecond.
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i].version(), 7);
        EXPECT_EQ(ids[i].bytes()[8] & 0xC0, 0x80);
        EXPECT_GE(ids[i].v7_unix_millis(), before);
        EXPECT_LE(ids[i].v7_unix_millis(), after + 1);
        // Many share a millisecond; they still sort as made, also as text.
        if (i > 0) {
            EXPECT_LT(ids[i - 1], ids[i]);
            // Text order can agree with byte order because the hex is lower-case and of fixed
            // width, and '0'..'9' precede 'a'..'f' in ASCII.
            EXPECT_LT(ids[i - 1].to_string(), ids[i].to_string());
        }
    }
    EXPECT_LT(ids.front().v7_unix_millis(), ids.back().v7_unix_millis());
}

TEST(Uuid, ParsesTheFourFormsInEitherCase) {
    const Uuid expected = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
    EXPECT_EQ(expected.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(expected.to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
    for (const char* text : {
             "67E55044-10B1-426F-9247-BB680E5FE0C8",
             "67e5504410b1426f9247bb680e5fe0c8",
             "67E5504410b1426f9247BB680E5FE0C8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
         }) {
        auto u = Uuid::parse(text);
        ASSERT_TRUE(u.has_value()) << text;
        EXPECT_EQ(*u, expected) << text;
    }
}

TEST(Uuid, RefusesNearMisses) {
    // The text with the moved hyphen is still 36 characters long, so a length check alone would
    // let it through.
    for (const char* text : {
             "",
             "67e55044-10b1-426f-9247-bb680e5fe0c",     // one digit short
             "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // one digit long
             "67e5504410b1-426f-9247-bb680e5fe0c8-",    // hyphen moved
             "67e55044-10b1-426f-9247_bb680e5fe0c8",    // wrong separator
             "67e55044-10b1-426f-9247-bb680e5fe0g8",    // not hex
             "67e5504410b1426f9247bb680e5fe0c",         // 31 digits
             "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // unbalanced brace
             "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // wrong brackets
             "{67e5504410b1426f9247bb680e5fe0c8}",      // braces need hyphens
             "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
             "urn:uid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             " 67e55044-10b1-426f-9247-bb680e5fe0c8",   // callers trim, not the parser
             "+7e55044-10b1-426f-9247-bb680e5fe0c8",
         }) {
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    }
}

}  // namespace tests_uuid_test
