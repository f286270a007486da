// The program as users run it: HTTPS with the certificate it makes at start, the routes over the
// wire, the limits a client meets on the connection, and a clean stop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "td_test/rendezvous_program.hpp"
#include "td_test/temp_dir.hpp"
#include "tls_client.hpp"

namespace tests_program_test {

namespace {

using namespace td_rendezvous_test;

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(RendezvousProgram, ServesPairingsOverTlsWithAGeneratedCaKeptPrivateAndRemovedAtStop) {
    td_test::RendezvousProgram service;
    ASSERT_FALSE(service.ca_file().empty()) << service.process().out_so_far();
    const auto dir = service.ca_file().parent_path();
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(mode_of(f.path()), 0600u) << f.path();
        EXPECT_EQ(f.path().extension(), ".pem");  // certificates only: no key is written
    }

    TlsClient c(service);
    auto created = c.post("/v1/pairings", kCreate);
    ASSERT_EQ(created.result_int(), 201u) << created.body();
    const std::string code = nlohmann::json::parse(created.body())["code"];
    const std::string lookup = nlohmann::json{{"code", code}}.dump();
    auto resolved = c.post("/v1/pairings/resolve", lookup);
    EXPECT_EQ(resolved.result_int(), 200u);
    EXPECT_EQ(resolved.body(), R"({"sponsorTicket":"{\"id\":\"ab\",\"addrs\":[]}"})");
    EXPECT_EQ(resolved[bhttp::field::content_type], "application/json");
    EXPECT_EQ(c.post("/v1/pairings/consume", lookup).result_int(), 204u);
    EXPECT_EQ(c.post("/v1/pairings/resolve", lookup).result_int(), 410u);

    const auto stopped = service.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(RendezvousProgram, UnknownCodeLookupsBeyondTheLimitAreRefusedForThatClientAddressOnly) {
    td_test::RendezvousProgram service;
    TlsClient sponsor(service, "127.0.0.3");
    const std::string code = nlohmann::json::parse(sponsor.post("/v1/pairings", kCreate).body())["code"];

    TlsClient guesser(service, "127.0.0.1");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(guesser.post("/v1/pairings/resolve", R"({"code":"GUESS)" + std::to_string(i) + "\"}").result_int(), 404u);
    auto refused = guesser.post("/v1/pairings/resolve", nlohmann::json{{"code", code}}.dump());
    EXPECT_EQ(refused.result_int(), 429u);
    EXPECT_EQ(refused.body(), R"({"error":{"code":"too_many_failed_lookups"}})");

    TlsClient other(service, "127.0.0.2");
    EXPECT_EQ(other.post("/v1/pairings/resolve", nlohmann::json{{"code", code}}.dump()).result_int(), 200u);
}

TEST(RendezvousProgram, ABodyOverTheCapIsRefusedAndASlowClientIsClosed) {
    td_test::RendezvousProgram service;
    {
        TlsClient c(service);
        auto big = c.post("/v1/pairings", std::string(16 * 1024 + 1, ' '));
        EXPECT_EQ(big.result_int(), 413u);
        EXPECT_EQ(big.body(), R"({"error":{"code":"body_too_large"}})");
    }
    {
        // Half a request header, then nothing: the service ends the connection at its deadline.
        TlsClient c(service);
        asio::write(c.stream(), asio::buffer(std::string("POST /v1/pairings HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
        EXPECT_TRUE(c.closed_by_service());
    }
    {
        // A TLS handshake that never comes is cut off too.
        asio::io_context io;
        tcp::socket raw(io);
        raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.port()));
        char b;
        boost::system::error_code ec;
        EXPECT_EQ(raw.read_some(asio::buffer(&b, 1), ec), 0u);
        EXPECT_TRUE(ec);
    }
}


// Hostile clients of the test's own at the service's default limits: one address creating
// without end, then sixty addresses guessing codes; a genuine sponsor and joiner are still served.
TEST(RendezvousProgram, ManyCreatesFromOneAddressLeaveRoomForEveryoneElse) {
    td_test::RendezvousProgram service;
    TlsClient hog(service, "127.0.0.5");
    std::vector<std::string> codes;
    unsigned refused = 0;
    for (int i = 0; i < 4100; ++i) {
        auto r = hog.post("/v1/pairings", kCreate);
        if (r.result_int() == 201) codes.push_back(nlohmann::json::parse(r.body())["code"]);
        else if (r.result_int() == 429 && r.body() == R"({"error":{"code":"too_many_open_invitations"}})") ++refused;
    }
    EXPECT_EQ(codes.size(), 32u);
    EXPECT_EQ(refused, 4100u - 32u);

    TlsClient sponsor(service, "127.0.0.6");
    EXPECT_EQ(sponsor.post("/v1/pairings", kCreate).result_int(), 201u);
    // An invitation used up frees its place.
    EXPECT_EQ(hog.post("/v1/pairings/consume", nlohmann::json{{"code", codes[0]}}.dump()).result_int(), 204u);
    EXPECT_EQ(hog.post("/v1/pairings", kCreate).result_int(), 201u);
    EXPECT_EQ(hog.post("/v1/pairings", kCreate).result_int(), 429u);
}

TEST(RendezvousProgram, SixtyAddressesGuessingDoNotShutOutAGenuineJoiner) {
    td_test::RendezvousProgram service;
    TlsClient sponsor(service, "127.0.0.3");
    const std::string code = nlohmann::json::parse(sponsor.post("/v1/pairings", kCreate).body())["code"];
    const std::string lookup = nlohmann::json{{"code", code}}.dump();

    for (int a = 1; a <= 60; ++a) {
        TlsClient guesser(service, "127.0.4." + std::to_string(a));
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(guesser.post("/v1/pairings/resolve", R"({"code":"GUESS)" + std::to_string(i) + "\"}").result_int(), 404u);
        EXPECT_EQ(guesser.post("/v1/pairings/resolve", lookup).result_int(), 429u);
    }
    // Six hundred failures in the minute: a source failing now is refused at once...
    TlsClient late(service, "127.0.4.100");
    EXPECT_EQ(late.post("/v1/pairings/resolve", R"({"code":"GUESSLATE"})").result_int(), 404u);
    auto refused = late.post("/v1/pairings/resolve", lookup);
    EXPECT_EQ(refused.result_int(), 503u);
    EXPECT_EQ(refused.body(), R"({"error":{"code":"busy"}})");
    // ...while a joiner that has not failed resolves the real code.
    TlsClient joiner(service, "127.0.5.1");
    auto resolved = joiner.post("/v1/pairings/resolve", lookup);
    EXPECT_EQ(resolved.result_int(), 200u) << resolved.body();
}

TEST(RendezvousProgram, WithAStateDirectoryTheCaOutlivesARestartAndStaysOnDisk) {
    td_test::TempDir tmp;
    const auto dir = tmp.path() / "rendezvous-state";
    std::uint16_t port = 0;
    std::string ca;
    {
        td_test::RendezvousProgram service({"--state-dir", dir.string()});
        ASSERT_EQ(service.ca_file(), dir / "ca.pem") << service.process().out_so_far();
        port = service.port();
        ca = slurp(service.ca_file());
        TlsClient c(service);
        EXPECT_EQ(c.post("/v1/pairings", kCreate).result_int(), 201u);
        EXPECT_EQ(service.stop().exit_code, 0);
    }
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const char* f : {"ca.pem", "ca.key", "server.pem", "server.key"}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;

    // The same port and directory: a client that trusts the first CA file is served.
    td_test::RendezvousProgram again({"--listen", "127.0.0.1:" + std::to_string(port), "--state-dir", dir.string()});
    ASSERT_EQ(again.port(), port);
    EXPECT_EQ(slurp(again.ca_file()), ca);
    TlsClient c(again);
    EXPECT_EQ(c.post("/v1/pairings", kCreate).result_int(), 201u);
}

// A stop request is taken wherever it finds the program: as soon as it says it listens (before its
// loop waits for one), and again and again while it stops. Either way it exits in order, and its
// throw-away CA goes with it.
TEST(RendezvousProgram, StopRequestsAsSoonAsItListensOrWhileItStopsEndItInOrder) {
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "SIGTERM until it has ended" : "one SIGTERM");
        td_test::RendezvousProgram service;
        const auto dir = service.ca_file().parent_path();
        ASSERT_FALSE(dir.empty()) << service.process().out_so_far();
        auto& program = service.process();
        program.signal(SIGTERM);
        // An ended child not yet reaped still holds its pid: nothing else gets these.
        while (again && program.running()) {
            program.signal(SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto stopped = program.wait(std::chrono::seconds(30));
        EXPECT_FALSE(stopped.timed_out);
        EXPECT_EQ(stopped.signal, 0);
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_FALSE(std::filesystem::exists(dir));
    }
}

// The program joins every thread of its own before it exits, however long it sat idle: the thread
// that trims the heap a second after a connection closes has left its pool ten idle seconds later,
// and is still joined at the exit. Only ThreadSanitizer sees a thread left unjoined (it then makes
// the program exit with 66), so the test runs in that build alone.
TEST(RendezvousProgram, ExitsCleanlyLongAfterItsLastConnectionClosed) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a thread left unjoined at exit shows only under ThreadSanitizer";
#endif
    td_test::RendezvousProgram service;
    {
        TlsClient c(service);
        ASSERT_EQ(c.post("/v1/pairings", kCreate).result_int(), 201u);
    }
    std::this_thread::sleep_for(std::chrono::seconds(13));
    const auto stopped = service.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

}  // namespace

}  // namespace tests_program_test
