#pragma once
// The real daemon in gui-managed mode, with a session on its local API.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/net.hpp"
#include "td_test/temp_dir.hpp"

namespace td_e2e {

using namespace std::chrono_literals;

// A gui-managed daemon (its parent watch kept quiet) with a session on its API. Given an X display,
// it watches that display's clipboard, on a profile with a space so that copies can be stored.
struct GuiDaemon {
    GuiDaemon() = default;
    explicit GuiDaemon(std::string x_display) : display(std::move(x_display)) {}

    td_test::TempDir home;
    std::string display;
    td_test::ChildOptions opts = [this] {
        auto o = daemon_opts(home, {"--gui-managed"});
        if (!display.empty()) td_test::use_private_profile(o, home, display);
        o.in = td_test::StdStream::Pipe;
        o.close_stdin_after_data = false;
        return o;
    }();
    bool space_made = display.empty() || init_space();
    td_test::Child child{opts};
    std::uint16_t port = td_test::profile_api_port(td_test::private_profile(home));
    std::string session;

    void start() {
        ASSERT_TRUE(child.wait_for_out("tandrel-daemon running", 60s)) << child.err_so_far();
        session = open_session(port, home);
    }
    // Each request on its own connection: a POST whose body is not read closes its connection.
    td_test::http::Reply call(const std::string& method, const std::string& path, std::string body = {}) {
        td_test::http::Client c(port);
        if (body.empty()) return c.send(method, path, {}, {{"Authorization", "Session " + session}});
        return c.send(method, path, std::move(body), {{"Authorization", "Session " + session}, {"Content-Type", "application/json"}});
    }
    bool init_space() {
        td_test::ChildOptions o;
        o.argv = {TD_INIT_SPACE_EXE, "--passphrase", "e2e passphrase", "--device-name", "e2e", "--cheap-kdf"};
        td_test::use_private_profile(o, home, display);
        auto r = td_test::run_child(o, 60s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code == 0;
    }
    std::string sql(const std::string& query) {
        td_test::ChildOptions o;
        o.argv = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000",
                  (home / "data" / td_test::app_dir_name(home) / "tandrel.db").string(), query};
        auto r = td_test::run_child(o, 30s);
        EXPECT_EQ(r.exit_code, 0) << query << ": " << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    ~GuiDaemon() {
        child.signal(SIGTERM);
        (void)child.wait(20s);
    }
};

}  // namespace td_e2e
