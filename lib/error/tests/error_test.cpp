/*
 * Checks the report layout for chains of no, one and many causes, the place of the stack trace,
 * and how a typed error is found again.
 */
#include "tdlib/error/error.hpp"

#include <gtest/gtest.h>

namespace tests_error_test {

using tdlib::error::Error;
using tdlib::error::format_report;

namespace {
// Not convertible to a string, so Error::from takes its text from to_string and keeps the object
// as payload.
struct KindError {
    int code;
    std::string to_string() const { return "kind " + std::to_string(code); }
};
}  // namespace

TEST(ErrorReport, FormsOfTheCauseChain) {
    // The exact texts hold with capture off; otherwise a trace block would follow.
    EXPECT_EQ(format_report(Error::msg("top")), "Error: top\n");
    EXPECT_EQ(format_report(Error::msg("inner").context("top")), "Error: top\n\nCaused by:\n    inner\n");
    EXPECT_EQ(format_report(Error::msg("c").context("b").context("a").context("top")),
              "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n");
    Error many = Error::msg("c11");
    // Counts down so that c0 ends up nearest the top and each cause's number matches its name. The
    // numbers 9 and 10 then show the right-aligned column.
    for (int i = 10; i >= 0; --i) many = std::move(many).context("c" + std::to_string(i));
    many = std::move(many).context("top");
    const auto report = format_report(many);
    EXPECT_NE(report.find("\n    9: c9\n   10: c10\n   11: c11\n"), std::string::npos) << report;
}

TEST(ErrorReport, BacktraceBlockFollowsTheCauses) {
    // The capture itself is switched by the environment; the layout is what matters here.
    Error e = Error::msg("boom");
    EXPECT_EQ(e.backtrace().has_value(), tdlib::error::backtrace_capture_enabled());
    EXPECT_FALSE(tdlib::error::capture_stack_trace().empty());
    Error t = Error::msg("inner").context("top");
    // Set on the outer error, the one whose trace the report prints.
    t.set_backtrace("   0: frame\n");
    EXPECT_EQ(format_report(t), "Error: top\n\nCaused by:\n    inner\n\nStack backtrace:\n   0: frame\n");
}

TEST(Error, DowncastFindsTheTypedError) {
    Error e = Error::from(KindError{7});
    EXPECT_EQ(e.message(), "kind 7");
    ASSERT_NE(e.downcast<KindError>(), nullptr);
    EXPECT_EQ(e.downcast<KindError>()->code, 7);
    EXPECT_EQ(e.downcast<int>(), nullptr);
    EXPECT_FALSE(Error::msg("plain").is<KindError>());
    // Context makes a new top-level error; the typed one becomes the cause.
    Error wrapped = Error(e).context("outer");
    // downcast looks at the top level only, so the typed error is reached through source().
    EXPECT_EQ(wrapped.downcast<KindError>(), nullptr);
    ASSERT_NE(wrapped.source(), nullptr);
    EXPECT_NE(wrapped.source()->downcast<KindError>(), nullptr);
}

}  // namespace tests_error_test
