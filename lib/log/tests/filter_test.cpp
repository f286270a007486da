/*
 * Checks how a filter text such as "warn,td_infra=debug" decides which level and target pass. The
 * strict parse rejects a bad text as a whole, while the lenient one reports the bad piece on
 * standard error and keeps the rest.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "tdlib/log/filter.hpp"

namespace tests_filter_test {

using namespace tdlib::log;

namespace {

TEST(Filter, DirectivesAndMostSpecificTarget) {
    auto f = Filter::parse_strict("warn,td_infra=debug,td_infra::db=error,td_core::x,off_mod=off").value();
    struct Case {
        Level level;
        const char* target;
        bool pass;
    };
    // "td_infra::db::pool" matches both td_infra=debug and td_infra::db=error; the longer one
    // decides, so a warning fails there. A target without a level, like td_core::x, passes even
    // trace.
    const Case cases[] = {
        {Level::Info, "td_application", false}, {Level::Warn, "td_application", true},
        {Level::Debug, "td_infra::net", true},   {Level::Trace, "td_infra::net", false},
        {Level::Warn, "td_infra::db::pool", false}, {Level::Error, "td_infra::db::pool", true},
        {Level::Trace, "td_core::x::y", true},   {Level::Error, "off_mod::z", false},
    };
    for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.pass) << c.target;
    EXPECT_FALSE(Filter().enabled(Level::Error, "x"));
    EXPECT_FALSE(Filter::parse_strict("off").value().enabled(Level::Error, "x"));

    for (const char* bad : {"=info", "td=loud", "a b=info", "td=info=x"}) EXPECT_FALSE(Filter::parse_strict(bad).has_value()) << bad;
}

TEST(Filter, LenientParseReportsAndSkipsInvalidPieces) {
    testing::internal::CaptureStderr();
    auto f = Filter::parse_lenient("info,,td=loud,td_x=debug");
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("ignoring `td=loud`: ", 0), 0u) << err;
    EXPECT_TRUE(f.enabled(Level::Debug, "td_x"));
    // The bad piece left no rule behind, so "td" falls back to the bare "info".
    EXPECT_FALSE(f.enabled(Level::Debug, "td"));
}

}  // namespace

}  // namespace tests_filter_test
