/*
 * Checks UtcDateTime against fixed pairs of Unix seconds, civil fields and RFC 3339 text. The
 * tables concentrate on edges: both ends of the year range, leap days, instants just before 1970,
 * and offsets that carry a date across a year boundary. Conversions are tested in both directions
 * where an inverse exists, so an error in one direction is not hidden by the other.
 */
#include "tdlib/time/time.hpp"

#include <gtest/gtest.h>

#include <limits>

using tdlib::time::CivilDateTime;
using tdlib::time::UtcDateTime;

TEST(UtcDateTime, UnixSecondsAndCivilTimeAgree) {
    struct Case {
        std::int64_t seconds;
        CivilDateTime civil;
    };
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0, 0}},
        {4107542399, {2100, 2, 28, 23, 59, 59, 0}},  // 2100 is no leap year
        {UtcDateTime::kMinUnixSeconds, {1, 1, 1, 0, 0, 0, 0}},
        {UtcDateTime::kMaxUnixSeconds, {9999, 12, 31, 23, 59, 59, 0}},
    };
    for (const auto& c : cases) {
        auto t = UtcDateTime::from_unix_seconds(c.seconds);
        ASSERT_TRUE(t.has_value()) << c.seconds;
        EXPECT_EQ(t->civil(), c.civil) << c.seconds;
        // Goes back from the civil fields to the seconds, so the two day-count conversions must be
        // inverses at these points.
        EXPECT_EQ(UtcDateTime::from_civil(c.civil)->unix_seconds(), c.seconds);
    }
    // One second past either end must fail, and the extremes of the integer type must be refused
    // as well, not wrapped into range.
    for (std::int64_t s : {UtcDateTime::kMinUnixSeconds - 1, UtcDateTime::kMaxUnixSeconds + 1,
                           std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_FALSE(UtcDateTime::from_unix_seconds(s).has_value()) << s;
    }
    // Each value breaks a single rule and leaves the other fields valid; fields not listed keep
    // their defaults. The year 0 and 10000 dates exist in the calendar and fail on the year range
    // alone.
    for (const CivilDateTime& bad : {CivilDateTime{2023, 2, 29}, CivilDateTime{2024, 4, 31}, CivilDateTime{0, 12, 31},
                                     CivilDateTime{10000, 1, 1}, CivilDateTime{2024, 1, 1, 24, 0, 0}}) {
        EXPECT_FALSE(UtcDateTime::from_civil(bad).has_value()) << bad.year << "-" << bad.month << "-" << bad.day;
    }
}

TEST(UtcDateTime, SecondsRoundTowardsTheEarlierSecond) {
    // One millisecond before the epoch is stored as second -1 plus 999 ms, and unix_millis adds
    // them up again: -1 * 1000 + 999 = -1.
    const auto before_epoch = UtcDateTime::from_unix_millis(-1).value();
    EXPECT_EQ(before_epoch.unix_seconds(), -1);
    EXPECT_EQ(before_epoch.nanosecond(), 999'000'000u);
    EXPECT_EQ(before_epoch.unix_millis(), -1);
    EXPECT_EQ(before_epoch.to_rfc3339(), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(UtcDateTime::from_unix_millis(-1500)->unix_seconds(), -2);
    EXPECT_EQ(UtcDateTime::from_unix_millis(1500)->unix_seconds(), 1);
    // The fraction counts forward from 23:59:59, which is second -1, so half a second does not
    // change the whole seconds.
    EXPECT_EQ(UtcDateTime::parse_rfc3339("1969-12-31T23:59:59.5Z")->unix_seconds(), -1);
}

TEST(Rfc3339, ParsesAndConvertsToUtc) {
    struct Case {
        const char* input;
        const char* utc;
    };
    // A negative offset is added to reach UTC: 23:30 at -01:00 on 31 December becomes 00:30 in the
    // next year. The twelve-digit fraction is cut after the ninth digit, not rounded, and a zero
    // fraction disappears from the output.
    const Case cases[] = {
        {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
        {"2024-05-01T10:00:00-05:30", "2024-05-01T15:30:00Z"},
        {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
        {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
        {"2024-05-01T10:00:00.000123Z", "2024-05-01T10:00:00.000123Z"},
        {"2024-05-01T10:00:00.123456789999Z", "2024-05-01T10:00:00.123456789Z"},
        {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
        // The local date may be outside the range when the instant is not.
        {"0000-12-31T23:59:00-00:01", "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto t = UtcDateTime::parse_rfc3339(c.input);
        // The streamed t.error() is evaluated only when the assertion fails, which is when the
        // result holds an error.
        ASSERT_TRUE(t.has_value()) << c.input << ": " << t.error().to_string();
        EXPECT_EQ(t->to_rfc3339(), c.utc) << c.input;
    }
    // civil() gives UTC fields, as the original offset is not kept. The parentheses stop the macro
    // from splitting the braced list at its commas.
    EXPECT_EQ(UtcDateTime::parse_rfc3339("2024-05-01T10:00:00+02:00")->civil(),
              (CivilDateTime{2024, 5, 1, 8, 0, 0, 0}));
}

TEST(Rfc3339, RefusesMalformedAndOutOfRangeTexts) {
    // Second 61 fails although 60 is accepted as a leap second. The entries at years 9999 and 0001
    // are valid as local times and fail only once the offset is applied: the first lands one
    // minute-long offset past the end, the second the same distance before the start.
    for (const char* s : {
             "", "2024-13-01T10:00:00Z", "2024-00-01T10:00:00Z", "2023-02-29T10:00:00Z", "2024-04-31T10:00:00Z",
             "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z", "2024-05-01T10:00:61Z",
             "2024-05-01T10:00:00",          // no offset
             "2024-05-01 10:00:00Z",         // space separator
             "2024-05-01T10:00Z",            // no seconds
             "2024-05-01T10:00:00.Z",        // empty fraction
             "2024-05-01T10:00:00+0200",     // offset without colon
             "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00+02:60",
             "2024-05-01T10:00:00Z ",        // trailing text
             "24-05-01T10:00:00Z", "+2024-05-01T10:00:00Z", "2024-5-01T10:00:00Z",
             "9999-12-31T23:59:59-00:01",    // beyond year 9999 in UTC
             "0001-01-01T00:00:00+00:01",    // before year 1 in UTC
             "0000-06-01T00:00:00Z",
         }) {
        EXPECT_FALSE(UtcDateTime::parse_rfc3339(s).has_value()) << s;
    }
}

TEST(Rfc3339, FormatsFractionsIn3To9Digits) {
    const std::int64_t s = 1714557600;  // 2024-05-01T10:00:00Z
    EXPECT_EQ(UtcDateTime::from_unix_seconds(s, 0)->to_rfc3339(), "2024-05-01T10:00:00Z");
    EXPECT_EQ(UtcDateTime::from_unix_seconds(s, 120'000'000)->to_rfc3339(), "2024-05-01T10:00:00.120Z");
    EXPECT_EQ(UtcDateTime::from_unix_seconds(s, 120'300'000)->to_rfc3339(), "2024-05-01T10:00:00.120300Z");
    EXPECT_EQ(UtcDateTime::from_unix_seconds(s, 1)->to_rfc3339(), "2024-05-01T10:00:00.000000001Z");
    EXPECT_EQ(UtcDateTime::from_unix_seconds(UtcDateTime::kMinUnixSeconds)->to_rfc3339(), "0001-01-01T00:00:00Z");
    // The nanosecond part must stay below one second; a full second is refused and not carried
    // into the seconds.
    EXPECT_FALSE(UtcDateTime::from_unix_seconds(s, 1'000'000'000).has_value());
    const auto now = UtcDateTime::now();
    // Equality covers seconds and nanoseconds, so the text must keep every non-zero digit of the
    // clock reading.
    EXPECT_EQ(UtcDateTime::parse_rfc3339(now.to_rfc3339()).value(), now);
}
