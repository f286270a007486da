// The system-tool fixtures themselves: child processes, a private X server with xclip, and a
// private keyring.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/secret_service.hpp"
#include "td_test/xvfb.hpp"

// A test client's socket timeouts bound its reads: a server that accepts and stays silent fails
// the read instead of hanging the test.
TEST(Fixtures, AClientReadFromASilentServerEndsAtItsReceiveTimeout) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    td_test::http::Client c(silent.local_endpoint().port());
    const timeval second{1, 0};
    ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    struct Case {
        const char* what;
        std::function<void()> read;
    };
    const Case cases[] = {
        {"an answer", [&] { (void)c.send("GET", "/health"); }},
        {"raw bytes", [&] {
             char b;
             (void)c.read_some(&b, 1);
         }},
    };
    for (const auto& k : cases) {
        auto done = std::async(std::launch::async, [&] {
            try {
                k.read();
                return false;
            } catch (const std::exception&) {
                return true;
            }
        });
        // Far past the timeout: only a read that ignores it waits this long; it is then let go.
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ::shutdown(c.native_handle(), SHUT_RDWR);
            ADD_FAILURE() << k.what << ": the read outlived its receive timeout";
            (void)done.get();
            return;
        }
        EXPECT_TRUE(done.get()) << k.what;
    }
    // Silence is not a close.
    EXPECT_FALSE(c.closed_by_peer());
}

// A child starts with its standard streams only, whatever the test holds open.
TEST(Fixtures, AChildInheritsNoDescriptorButItsStandardStreams) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int held = ::dup2(p[1], 200);  // without close-on-exec
    ASSERT_EQ(held, 200);
    td_test::ChildOptions o;
    o.argv = {"/bin/sh", "-c", "[ ! -e /proc/$$/fd/200 ] && [ -e /proc/$$/fd/1 ]"};
    EXPECT_EQ(td_test::run_child(o).exit_code, 0);
    for (int fd : {p[0], p[1], held}) ::close(fd);
}

// A program under test that ends by a signal the test did not send fails the test, naming the
// signal and showing its stack; one the test stopped or killed, or any other child, does not.
TEST(Fixtures, AProgramUnderTestThatEndsByASignalOfItsOwnFailsTheTest) {
    struct Case {
        const char* what;
        bool under_test;
        const char* script;
        std::function<void(td_test::Child&)> end;
        const char* failure;  // what the test's failure says, if it fails
    };
    const auto wait = [](td_test::Child& c) { (void)c.wait(std::chrono::seconds(30)); };
    // Ended, and left for the Child's destructor to reap.
    const auto zombie = [](td_test::Child& c) {
        for (std::string stat; stat.find(") Z ") == std::string::npos; std::this_thread::yield())
            std::getline(std::ifstream("/proc/" + std::to_string(c.pid()) + "/stat"), stat);
    };
    const Case cases[] = {
        {"crashes", true, "kill -SEGV $$", wait, "ended by signal SIGSEGV"},
        {"crashes, found when the test ends", true, "kill -ABRT $$", zombie, "ended by signal SIGABRT"},
        {"stopped by the test", true, "echo up; exec sleep 60", [&](td_test::Child& c) {
             ASSERT_TRUE(c.wait_for_out("up", std::chrono::seconds(30)));
             c.signal(SIGTERM);
             wait(c);
         }, nullptr},
        {"killed at the end of its wait", true, "exec sleep 60", [](td_test::Child& c) { (void)c.wait(std::chrono::milliseconds(1)); }, nullptr},
        {"left running at the end of the test", true, "exec sleep 60", [](td_test::Child&) {}, nullptr},
        {"not a program under test", false, "kill -SEGV $$", wait, nullptr},
    };
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    const bool stacks_readable = td_test::have_tool("gdb") && !pattern.starts_with('|');
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        td_test::ChildOptions o;
        o.argv = {"/bin/sh", "-c", k.script};
        o.crash_fails_test = k.under_test;
        testing::TestPartResultArray failures;
        {
            testing::ScopedFakeTestPartResultReporter catcher(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                              &failures);
            td_test::Child c(o);
            k.end(c);
        }
        ASSERT_EQ(failures.size(), k.failure ? 1 : 0);
        if (!k.failure) continue;
        const std::string message = failures.GetTestPartResult(0).message();
        EXPECT_NE(message.find(k.failure), std::string::npos) << message;
        if (stacks_readable) EXPECT_NE(message.find("\n#0 "), std::string::npos) << message;
    }
}

TEST(Fixtures, XvfbClipboardRoundTripWithXclip) {
    TD_SKIP_WITHOUT_XVFB();
    td_test::Xvfb x;
    td_test::xclip_copy(x.display(), "hello clipboard");
    EXPECT_EQ(td_test::xclip_paste(x.display()), "hello clipboard");
}

TEST(Fixtures, ClipboardOwnerWatchSeesEachCopyAndNoPaste) {
    TD_SKIP_WITHOUT_XVFB();
    td_test::Xvfb x;
    td_test::ClipboardOwnerWatch watch(x.display());
    td_test::xclip_copy(x.display(), "first");
    td_test::xclip_copy(x.display(), "second");
    const auto first = watch.next(std::chrono::seconds(10));
    const auto second = watch.next(std::chrono::seconds(10));
    ASSERT_TRUE(first && second);
    EXPECT_LE(*first, *second);
    EXPECT_EQ(td_test::xclip_paste(x.display()), "second");
    EXPECT_FALSE(watch.next(std::chrono::milliseconds(200))) << "a paste does not change the owner";
}

TEST(Fixtures, SecretServiceStoresAndReadsASecret) {
    TD_SKIP_WITHOUT_KEYRING();
    td_test::SecretService ss;
    td_test::ChildOptions store;
    store.argv = {"/usr/bin/secret-tool", "store", "--label=td-test", "service", "td-test", "account", "a"};
    store.env["DBUS_SESSION_BUS_ADDRESS"] = ss.bus_address();
    store.env["HOME"] = ss.home();
    store.env["DISPLAY"] = std::nullopt;
    store.in = td_test::StdStream::Pipe;
    store.stdin_data = "s3cret";
    auto r = td_test::run_child(store);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    td_test::ChildOptions lookup = store;
    lookup.argv = {"/usr/bin/secret-tool", "lookup", "service", "td-test", "account", "a"};
    lookup.in = td_test::StdStream::DevNull;
    lookup.stdin_data.clear();
    auto l = td_test::run_child(lookup);
    ASSERT_EQ(l.exit_code, 0) << l.err;
    EXPECT_EQ(l.out, "s3cret");
}
