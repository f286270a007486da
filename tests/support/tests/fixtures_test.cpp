// The system-tool fixtures themselves: child processes, a private X server with xclip, and a
// private keyring.
#include <gtest/gtest.h>

#include <unistd.h>

#include "td_test/child_process.hpp"
#include "td_test/secret_service.hpp"
#include "td_test/xvfb.hpp"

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
