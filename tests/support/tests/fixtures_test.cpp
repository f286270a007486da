// The system-tool fixtures themselves: child processes, a private X server with xclip, and a
// private keyring.
#include <gtest/gtest.h>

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
