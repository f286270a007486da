#include "daemon/parent_watch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "td_test/eventually.hpp"

namespace tests_parent_watch_test {

using namespace std::chrono_literals;
using td_desktop::daemon::ParentWatch;

namespace {

// The two ends of a pipe, closed with the object.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        close_write();
        if (read_end >= 0) ::close(read_end);
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

}  // namespace

// The parent is gone when its end of the input delivers a byte or closes; until then the token
// stays as it is.
TEST(ParentWatch, AByteOrTheEndOfTheInputCancelsTheToken) {
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "the input ends" : "a byte arrives");
        Pipe pipe;
        ASSERT_GE(pipe.read_end, 0);
        tdlib::async::CancellationToken token;
        auto watch = ParentWatch::start(pipe.read_end, token);
        ASSERT_TRUE(watch.has_value()) << watch.error().to_string();
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(token.is_cancelled());
        if (closes) {
            pipe.close_write();
        } else {
            ASSERT_EQ(::write(pipe.write_end, "x", 1), 1);
        }
        EXPECT_TRUE(td_test::eventually([&] { return token.is_cancelled(); }));
    }
}

// The watch ends with its object: what the input does afterwards cancels nothing, as the
// daemon's runtime may be gone by then.
TEST(ParentWatch, NothingIsCancelledOnceTheWatchIsGone) {
    Pipe pipe;
    ASSERT_GE(pipe.read_end, 0);
    tdlib::async::CancellationToken token;
    {
        auto watch = ParentWatch::start(pipe.read_end, token);
        ASSERT_TRUE(watch.has_value()) << watch.error().to_string();
    }
    ASSERT_EQ(::write(pipe.write_end, "x", 1), 1);
    pipe.close_write();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(token.is_cancelled());
}

}  // namespace tests_parent_watch_test
