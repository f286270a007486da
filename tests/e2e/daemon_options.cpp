/*
 * Builds the daemon's command line and environment for a test, opens an API session with it and
 * reads back what it logged. The functions share no state but the profile's directory under the
 * test's home: the options point the daemon there, and the session and log functions look for its
 * token and log files in the same place. A session can therefore be opened only with the home the
 * daemon was started on.
 */
#include "daemon_options.hpp"

#include <gtest/gtest.h>

namespace td_e2e {

td_test::ChildOptions daemon_opts(const td_test::TempDir& home, std::vector<std::string> args) {
    td_test::ChildOptions o;
    o.argv = {TD_DAEMON_EXE};
    for (auto& a : args) o.argv.push_back(a);
    td_test::use_private_profile(o, home);
    // Nothing listens on the loopback collector: a start slower than the log export's first batch
    // would report the failed export on standard error, next to the lines the tests compare.
    o.env["OTEL_BLRP_SCHEDULE_DELAY"] = "3600000";
    return o;
}

std::string open_session(std::uint16_t port, const td_test::TempDir& home) {
    auto c = td_test::http::connect_when_listening(port);
    // Not fatal, as the function returns a value; the empty result tells the caller that there is
    // no session.
    EXPECT_TRUE(c.has_value());
    if (!c) return {};
    const auto token = td_test::read_file(home / "data" / td_test::app_dir_name(home) / ".daemon-token");
    auto r = c->send("POST", "/auth/connect", R"({"pid":4242,"clientType":"gui"})",
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    if (r.result_int() != 200) return {};
    return nlohmann::json::parse(r.body())["sessionToken"];
}

std::string daemon_logs(const td_test::TempDir& home) {
    std::string all;
    std::error_code ec;
    // With an error code, a log directory that doesn't exist gives an empty result and no
    // exception.
    for (const auto& f : std::filesystem::directory_iterator(home / "data" / td_test::app_dir_name(home) / "logs", ec))
        all += td_test::read_file(f.path());
    return all;
}

std::vector<nlohmann::json> log_events(const td_test::TempDir& home, const std::string& message) {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(home / "data" / td_test::app_dir_name(home) / "logs", ec)) {
        std::ifstream in(f.path());
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            // Lines that are not JSON are skipped.
            if (!j.is_discarded() && j.value("message", "") == message) out.push_back(j);
        }
    }
    return out;
}

std::string to_hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        // High half first, so 0x2f becomes "2f".
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

}  // namespace td_e2e
