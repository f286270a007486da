/*
 * Checks the text taken from different thrown types, the names threads report, and hooks that call
 * the one they replaced. The hook is process-wide, so the chain test puts the earlier one back at
 * the end.
 */
#include "tdlib/error/panic.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

namespace tests_panic_test {

using namespace tdlib::error;

TEST(Panic, PayloadTextsAndThreadNames) {
    auto payload_of = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return panic_payload(std::current_exception());
        }
        return std::string("none");
    };
    EXPECT_EQ(payload_of([] { throw std::runtime_error("boom 7"); }), "boom 7");
    EXPECT_EQ(payload_of([] { throw std::string("owned"); }), "owned");
    EXPECT_EQ(payload_of([] { throw "static"; }), "static");
    EXPECT_EQ(payload_of([] { throw 42; }), "<non-string panic payload>");

    std::string named, unnamed;
    std::thread t1([&] {
        ::pthread_setname_np(::pthread_self(), "worker-7");
        named = current_thread_name();
    });
    // Never named, so it still carries the name inherited from its creator, which
    // current_thread_name reports as unnamed.
    std::thread t2([&] { unnamed = current_thread_name(); });
    t1.join();
    t2.join();
    EXPECT_EQ(named, "worker-7");
    EXPECT_EQ(unnamed, "<unnamed>");
}

TEST(Panic, HooksChainThroughTakeAndSet) {
    std::vector<std::string> seen;
    PanicHook previous = take_panic_hook();
    set_panic_hook([&](const PanicInfo& i) { seen.push_back("first:" + i.payload); });
    PanicHook first = take_panic_hook();
    // Holds its own copy of the first hook, since the slot no longer has it.
    set_panic_hook([&, first](const PanicInfo& i) {
        seen.push_back("second:" + i.location.value_or("<unknown>"));
        first(i);
    });
    try {
        throw std::logic_error("bad");
    } catch (...) {
        panic_from_current_exception("a.cpp:1:2");
    }
    // The test's hooks refer to the local seen, so they must be out of the slot before it goes
    // away.
    set_panic_hook(previous);
    EXPECT_EQ(seen, (std::vector<std::string>{"second:a.cpp:1:2", "first:bad"}));
}

}  // namespace tests_panic_test
