#pragma once
// libsecret talks to the Secret Service over one session-bus connection per process, made the
// first time and kept. A test that starts a bus of its own, or points at none, would find the
// connection an earlier test left (to a bus since gone), so each such test runs its body, a
// disabled test of the same binary, in a process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "td_test/child_process.hpp"

namespace secure_storage_own_process {

inline void run_in_own_process(const std::string& test) {
    td_test::ChildOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test,
              "--gtest_also_run_disabled_tests"};
    // The body alone, whatever order or repeat the parent runs in.
    o.env = {{"GTEST_SHUFFLE", std::nullopt}, {"GTEST_REPEAT", std::nullopt}, {"GTEST_OUTPUT", std::nullopt}};
    const auto r = td_test::run_child(o, std::chrono::seconds(120));
    if (r.exit_code == 77) GTEST_SKIP() << r.out;  // skipped, and exited as a skip does
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << "ran no test in its own process\n" << r.out << r.err;
}

}  // namespace secure_storage_own_process
