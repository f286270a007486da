// The real daemon's local HTTP API: the listener of its profile's port on loopback only, the
// health answer, CORS, and a port that is already taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

#include "daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/net.hpp"
#include "td_test/temp_dir.hpp"

namespace e2e_daemon_api_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using td_e2e::daemon_opts;
using td_test::http::Client;

// Compared with the body as a whole string, so key order and spacing count, and a daemon that
// reports another version or revision fails until this text follows it.
constexpr const char* kHealth = R"({"status":"ok","packageVersion":"0.6.0","apiRevision":"setup-pairing-http-routes-v2-event-wired"})";


// Listening sockets on `port` from the kernel's tables: "tcp <hex address>" per entry.
std::vector<std::string> listeners(std::uint16_t port) {
    std::vector<std::string> out;
    // Four uppercase digits with leading zeros, as the kernel prints ports: 1420 becomes "058C".
    // The text compare below depends on that form.
    char hex_port[8];
    std::snprintf(hex_port, sizeof hex_port, "%04X", port);
    // IPv6 sockets, among them dual-stack ones that also take IPv4, are listed in tcp6 alone, so
    // reading one table could miss a listener.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of each table holds the column titles. When a table cannot be opened,
        // this read and the loop both fail and it adds nothing.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = local.rfind(':');
            // State 0A is LISTEN. Connected sockets share the listener's local port, the test's
            // own connection included, and this keeps them out. In the entry, substr(10) cuts
            // "/proc/net/", leaving "tcp" or "tcp6".
            if (state == "0A" && local.substr(colon + 1) == hex_port)
                out.push_back(std::string(table).substr(10) + " " + local.substr(0, colon));
        }
    }
    return out;
}


}  // namespace

TEST(DaemonApi, ServesHealthWithCorsOnLoopbackOnly) {
    td_test::TempDir home;
    auto o = daemon_opts(home);
    // The request line searched for at the end of the test is written at debug level; without this
    // setting there would be nothing to find.
    o.env["TD_LOG"] = "debug";
    td_test::Child daemon(o);
    ASSERT_TRUE(daemon.wait_for_out("tandrel-daemon running", 60s)) << daemon.err_so_far();
    // Computed from the profile rather than read from the daemon's output, so the output can be
    // checked against it.
    const auto port = td_test::profile_api_port(td_test::private_profile(home));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto c = td_test::http::connect_when_listening(port);
    ASSERT_TRUE(c.has_value()) << daemon.out_so_far();
    // The socket accepts before the line announcing it is written.
    ASSERT_TRUE(daemon.wait_for_out("daemon HTTP API listening on 127.0.0.1", 10s)) << daemon.out_so_far();
    const std::string out = daemon.out_so_far();
    // The quotes are part of the search: the URL must end right after the port, with no further
    // digit or path.
    EXPECT_NE(out.find("\"" + base + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"ws://127.0.0.1:" + std::to_string(port) + "/ws\""), std::string::npos) << out;
    EXPECT_EQ(listeners(port), std::vector<std::string>{"tcp 0100007F"});

    auto plain = c->send("GET", "/health");
    EXPECT_EQ(plain.result_int(), 200u);
    EXPECT_EQ(plain.body(), kHealth);
    EXPECT_EQ(plain["Content-Type"], "application/json");
    // Counted rather than read, to tell an absent header from an empty one.
    EXPECT_EQ(plain.count("access-control-allow-origin"), 0u);

    auto allowed = c->send("GET", "/health", "", {{"Origin", "http://localhost:1420"}});
    EXPECT_EQ(allowed.body(), kHealth);
    EXPECT_EQ(allowed["access-control-allow-origin"], "http://localhost:1420");
    EXPECT_EQ(allowed["access-control-allow-methods"], "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(allowed["access-control-allow-headers"], "authorization, content-type");
    // The allowed origin changes with the request, so a cache must keep the answers apart by these
    // headers; otherwise one origin could be given the answer meant for another.
    EXPECT_EQ(allowed["vary"], "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(c->send("GET", "/health", "", {{"Origin", "https://example.com"}}).count("access-control-allow-origin"), 0u);

    // A browser sends a preflight without credentials, so it has to be answered ahead of both the
    // session check and the routing: 204 on a route that needs a session and on a path that does
    // not exist.
    for (const char* path : {"/status", "/no/such/path"}) {
        auto pre = c->send("OPTIONS", path, "", {{"Origin", "http://127.0.0.1:5173"}, {"Access-Control-Request-Method", "GET"}});
        EXPECT_EQ(pre.result_int(), 204u) << path;
        EXPECT_EQ(pre.body(), "");
        EXPECT_EQ(pre["access-control-allow-origin"], "http://127.0.0.1:5173");
        // A foreign origin is refused by leaving the header out, not by the status; the browser
        // then blocks the page's request.
        auto foreign = c->send("OPTIONS", path, "", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
        EXPECT_EQ(foreign.result_int(), 204u);
        EXPECT_EQ(foreign.count("access-control-allow-origin"), 0u);
    }
    // Errors carry the header as well, or a page could not read the status. The origin here is
    // loopback written as an IPv6 address.
    auto missing = c->send("GET", "/no/such/path", "", {{"Origin", "http://[::1]:8080"}});
    EXPECT_EQ(missing.result_int(), 404u);
    EXPECT_EQ(missing.body(), "");
    EXPECT_EQ(missing["access-control-allow-origin"], "http://[::1]:8080");

    // Credentials in a query stay out of the debug line.
    const std::string token = td_test::read_file(home / "data" / td_test::app_dir_name(home) / ".daemon-token");
    // The size is that of the whole file, so an added newline fails here; with one, the searches
    // for the token below could find nothing and still pass.
    ASSERT_EQ(token.size(), 64u);
    // The health route answers without credentials, so these two values matter only for what gets
    // logged.
    EXPECT_EQ(c->send("GET", "/health?auth=Session%20x&token=" + token).result_int(), 200u);

    daemon.signal(SIGTERM);
    auto r = daemon.wait(20s);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find(token), std::string::npos);
    // Read after the exit, when this daemon can add no more lines.
    const std::string logged = td_e2e::daemon_logs(home);
    EXPECT_NE(logged.find(R"("base_url":")" + base + "\""), std::string::npos) << logged;
    // The keys stay and each value is replaced whole. Finding this line also shows that the
    // request was logged, which gives the absence of the token below its meaning.
    EXPECT_NE(logged.find(R"("uri":"/health?auth=[REDACTED]&token=[REDACTED]")"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(token), std::string::npos);
}

TEST(DaemonApi, APortAlreadyTakenEndsTheDaemonInOrderAsFailed) {
    td_test::TempDir home;
    // The port follows from the home alone, so it can be occupied before the daemon exists.
    const auto port = td_test::profile_api_port(td_test::private_profile(home));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);

    // Returns once the daemon has ended or 30 seconds have passed; the socket has to stay open
    // until then to keep the port taken.
    auto r = td_test::run_child(daemon_opts(home), 30s);
    ::close(fd);
    EXPECT_FALSE(r.timed_out);
    // A supervisor sees a failed start, and the reason is the last thing said.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Stops at the colon because the system's own wording follows; of that, only "in use" is
    // checked.
    const std::string last = "Error: the local API server failed: cannot listen on 127.0.0.1:" + std::to_string(port) + ": ";
    EXPECT_NE(r.err.rfind(last), std::string::npos) << r.err;
    // Isolates the last line and tests that it starts with the message. Searching back from size -
    // 2 skips the final newline: in "a\nError: x\n" (11 characters) the search starts at 9, finds
    // the newline at 1, and the line begins at 2. With a single line, npos + 1 wraps to 0 and the
    // whole text is taken.
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1).rfind(last, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("in use", r.err.rfind(last)), std::string::npos) << r.err;
    // Never "listening" on a port it could not bind; the bind failure is told as the reason it stops.
    EXPECT_EQ(r.out.find("daemon HTTP API listening on 127.0.0.1"), std::string::npos) << r.out;
    const auto cause = r.out.find("daemon HTTP API cannot listen; the daemon stops");
    const auto warn = r.out.find("HTTP server exited unexpectedly: ");
    ASSERT_NE(cause, std::string::npos) << r.out;
    ASSERT_NE(warn, std::string::npos) << r.out;
    EXPECT_LT(cause, warn);
    EXPECT_NE(r.out.find("in use", cause), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("in use", warn), std::string::npos) << r.out;
    // The failed bind still goes through the ordinary shutdown, up to its closing message.
    EXPECT_NE(r.out.find("tandrel-daemon stopped"), std::string::npos);
    // Told in words: no result forms of another language on the console.
    for (const char* form : {"Ok(", "Err("}) {
        EXPECT_EQ(r.out.find(form), std::string::npos) << form << "\n" << r.out;
        EXPECT_EQ(r.err.find(form), std::string::npos) << form << "\n" << r.err;
    }
}

TEST(DaemonApi, AStartThatFailsForACauseEndsWithTheCauseAsItsLastLine) {
    td_test::TempDir home;
    // A plain file in the place of a parent directory makes creation fail with "Not a directory"
    // even for root, whom missing permissions would not stop.
    td_test::write_file(home / "data", "a file where the data directories go");
    auto r = td_test::run_child(daemon_opts(home), 30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // What failed first, then why; standard error holds the report alone.
    const std::string dir = (home / "data" / td_test::app_dir_name(home)).string();
    EXPECT_EQ(r.err, "Error: failed to create data directory " + dir + "\n\nCaused by:\n    Not a directory\n");
}

}  // namespace e2e_daemon_api_test
