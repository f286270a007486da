#pragma once
// Two real daemons as two devices: each with its own profile (TD_PROFILE, HOME and XDG
// directories), its own X display (a private Xvfb), its own secret store (the file store in its
// profile; no session bus), its peer endpoint on loopback or in a network namespace of its own, and
// the rendezvous stand-in trusted through its CA file. `pair()` makes a space on A and pairs B into
// it with td-test-pair while both are stopped; then the daemons start on the paired profiles.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../e2e/daemon_options.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/profile.hpp"
#include "td_test/rendezvous_stand_in.hpp"
#include "td_test/temp_dir.hpp"
#include "td_test/xvfb.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace td_e2e {

using namespace std::chrono_literals;

// Polls `condition` every `step` until it holds or `limit` has passed (for conditions that start
// processes or make requests).
template <class F>
bool poll_until(F condition, std::chrono::milliseconds limit = 30s, std::chrono::milliseconds step = 50ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// A client of one daemon's local API. Sessions are renewed, and under a new declared pid, before
// the per-client budget of requests runs out, so a test may poll.
class ApiClient {
public:
    ApiClient(std::uint16_t port, std::filesystem::path token_file) : port_(port), token_file_(std::move(token_file)) {}

    td_test::http::Reply call(const std::string& method, const std::string& path, std::string body = {}) {
        if (session_.empty() || ++calls_ > kCallsPerSession) connect();
        // Each request on its own connection: a POST whose body is not read closes its connection.
        td_test::http::Client c(port_);
        if (body.empty()) return c.send(method, path, {}, {{"Authorization", "Session " + session_}});
        return c.send(method, path, std::move(body),
                      {{"Authorization", "Session " + session_}, {"Content-Type", "application/json"}});
    }
    nlohmann::json get_json(const std::string& path) {
        auto r = call("GET", path);
        EXPECT_EQ(r.result_int(), 200u) << path << ": " << r.body();
        return nlohmann::json::parse(r.body(), nullptr, false);
    }
    const std::string& session() {
        if (session_.empty()) connect();
        return session_;
    }
    std::uint16_t port() const { return port_; }

private:
    static constexpr int kCallsPerSession = 80;
    void connect() {
        auto c = td_test::http::connect_when_listening(port_);
        ASSERT_TRUE(c.has_value()) << "local API not listening on " << port_;
        const auto token = td_test::read_file(token_file_);
        const std::string body = R"({"pid":)" + std::to_string(next_pid_++) + R"(,"clientType":"gui"})";
        auto r = c->send("POST", "/auth/connect", body,
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
        ASSERT_EQ(r.result_int(), 200u) << r.body();
        session_ = nlohmann::json::parse(r.body())["sessionToken"];
        calls_ = 0;
    }
    std::uint16_t port_;
    std::filesystem::path token_file_;
    std::string session_;
    int calls_ = 0;
    int next_pid_ = 42000;
};

// One device: a profile, a display and, while started, its daemon.
class DeviceUnderTest {
public:
    explicit DeviceUnderTest(std::string name) : name_(std::move(name)) {}
    ~DeviceUnderTest() { stop(); }
    DeviceUnderTest(const DeviceUnderTest&) = delete;
    DeviceUnderTest& operator=(const DeviceUnderTest&) = delete;

    // Settings to take before the first start.
    bool gui_managed = false;
    std::string netns;                 // empty: the test's own network namespace
    std::string bind_addr = "127.0.0.1";
    std::map<std::string, std::optional<std::string>> extra_env;

    const std::string& name() const { return name_; }
    const std::string& display() { return x().display(); }
    std::string profile() const { return td_test::private_profile(home_); }
    const td_test::TempDir& home() const { return home_; }
    std::filesystem::path data_root() const { return home_ / "data" / td_test::app_dir_name(home_); }
    std::filesystem::path file_cache() const { return data_root() / "file-cache"; }
    std::string device_id() const {
        auto id = td_test::read_file(data_root() / "vault" / "device_id.txt");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        return id;
    }

    // The daemon's environment: the private profile with this device's display and endpoint settings.
    std::map<std::string, std::optional<std::string>> environment() {
        td_test::ChildOptions o;
        td_test::use_private_profile(o, home_, display());
        o.env["TD_P2P_BIND_ADDR"] = bind_addr;
        for (const auto& [k, v] : extra_env) o.env[k] = v;
        return o.env;
    }
    // A program on this device's profile; `in_netns`: inside its network namespace, if it has one.
    td_test::ChildOptions options(std::vector<std::string> argv, bool in_netns = true) {
        td_test::ChildOptions o;
        if (in_netns && !netns.empty()) o.argv = {"/usr/sbin/ip", "netns", "exec", netns};
        for (auto& a : argv) o.argv.push_back(std::move(a));
        o.env = environment();
        // Nothing listens on the loopback collector (see daemon_opts).
        o.env["OTEL_BLRP_SCHEDULE_DELAY"] = "3600000";
        return o;
    }

    void start() {
        ASSERT_FALSE(child_) << name_ << " is already running";
        std::vector<std::string> argv{TD_DAEMON_EXE};
        if (gui_managed) argv.push_back("--gui-managed");
        auto o = options(std::move(argv));
        if (gui_managed) {
            // Its parent watch reads standard input: kept open and quiet.
            o.in = td_test::StdStream::Pipe;
            o.close_stdin_after_data = false;
        }
        child_ = std::make_unique<td_test::Child>(o);
        ASSERT_TRUE(child_->wait_for_out("tandrel-daemon running", 60s)) << name_ << ": " << child_->err_so_far();
        // A gui-managed daemon watches the clipboard once its shell says it is ready.
        if (!gui_managed) watching();
    }
    // Waits until the clipboard watcher runs (after POST /lifecycle/ready when gui-managed).
    void watching() {
        ASSERT_TRUE(child_->wait_for_out("clipboard watcher thread started", 60s)) << name_ << ": " << child_->err_so_far();
    }
    // Copies `data` on this device's display with xclip until the daemon has stored a new entry:
    // the watcher listens a moment after it says it started, and drops a repeat of what it stored.
    // The entry count afterwards, or -1 if none was stored.
    long copy(const std::string& data, const std::string& target = "") {
        const long before = entry_count();
        for (int attempt = 0; attempt < 20; ++attempt) {
            td_test::xclip_copy(display(), data, target);
            if (poll_until([&] { return entry_count() > before; }, 3s)) return entry_count();
        }
        return -1;
    }
    long entry_count() const { return std::stol("0" + sql("SELECT count(*) FROM clipboard_entry")); }
    // SIGTERM and a clean exit.
    void stop() {
        if (!child_) return;
        child_->signal(SIGTERM);
        auto r = child_->wait(30s);
        EXPECT_FALSE(r.timed_out) << name_ << " did not stop";
        EXPECT_EQ(r.exit_code, 0) << name_ << ": " << r.err;
        child_.reset();
        api_.reset();
    }
    bool running() const { return child_ != nullptr; }
    td_test::Child& process() { return *child_; }

    // The local API of the running daemon (not reachable from here for a daemon in a namespace).
    ApiClient& api() {
        if (!api_)
            api_.emplace(td_test::profile_api_port(profile()), data_root() / ".daemon-token");
        return *api_;
    }

    std::string sql(const std::string& query) const {
        td_test::ChildOptions o;
        o.argv = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", (data_root() / "tandrel.db").string(), query};
        auto r = td_test::run_child(o, 30s);
        EXPECT_EQ(r.exit_code, 0) << query << ": " << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    std::vector<nlohmann::json> logs(const std::string& message) const { return log_events(home_, message); }
    // Waits for the `n`-th log line with `message`; the lines so far.
    std::vector<nlohmann::json> wait_for_log(const std::string& message, std::size_t n = 1,
                                             std::chrono::milliseconds limit = 30s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto got = logs(message);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            got = logs(message);
        }
        return got;
    }

    // Where the running daemon's endpoint listens, from its last published address snapshot.
    std::optional<tdlib::p2p::DialAddress> dial_address() const {
        auto spawned = logs("endpoint published address snapshot");
        if (spawned.empty()) return std::nullopt;
        const auto& last = spawned.back();
        auto id = tdlib::p2p::EndpointId::from_hex(last.value("endpoint_id", ""));
        auto addrs = nlohmann::json::parse(last.value("ip_addrs", "[]"), nullptr, false);
        if (!id || !addrs.is_array() || addrs.empty()) return std::nullopt;
        auto addr = tdlib::p2p::SocketAddr::parse(addrs.at(0).get<std::string>());
        if (!addr) return std::nullopt;
        return tdlib::p2p::DialAddress{*id, {}, {*addr}};
    }

private:
    td_test::Xvfb& x() {
        if (!x_) x_ = std::make_unique<td_test::Xvfb>();
        return *x_;
    }
    std::string name_;
    td_test::TempDir home_;
    std::unique_ptr<td_test::Xvfb> x_;
    std::unique_ptr<td_test::Child> child_;
    std::optional<ApiClient> api_;
};

// What td-test-pair reports.
struct PairingOutcome {
    std::string sponsor_device_id;
    std::string joiner_device_id;
    std::string space_id;
    double pairing_ms = 0;  // issue -> redeem -> admitted, as the program measured it
    double program_ms = 0;  // the program's whole run: both profiles assembled, the pairing, the nodes stopped
};

// Skips the calling test when a tool the two devices need is missing.
#define TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS()                                                                  \
    do {                                                                                                    \
        TD_SKIP_WITHOUT_XVFB();                                                                             \
        if (!::td_test::have_tool("xclip") || !::td_test::have_tool("sqlite3"))                             \
            GTEST_SKIP() << "xclip or sqlite3 is not installed";                                            \
    } while (0)

class TwoDevices {
public:
    static constexpr const char* kPassphrase = "two devices passphrase";

    // `rendezvous_home`: where the stand-in runs (its dir); made here by default.
    TwoDevices() = default;
    explicit TwoDevices(std::unique_ptr<td_test::RendezvousStandIn> stand_in) : rendezvous_(std::move(stand_in)) {}

    DeviceUnderTest a{"A"};
    DeviceUnderTest b{"B"};
    td_test::RendezvousStandIn& rendezvous() {
        if (!rendezvous_) rendezvous_ = std::make_unique<td_test::RendezvousStandIn>(dir_.path());
        return *rendezvous_;
    }
    const td_test::TempDir& dir() const { return dir_; }

    // A space on A ("A"), then B ("B") paired into it; neither daemon runs. `netns`: run the
    // pairing program in that namespace.
    std::optional<PairingOutcome> pair(const std::string& netns = {}) {
        auto& service = rendezvous();
        service.serve_as_service();
        for (auto* d : {&a, &b}) {
            d->extra_env["TD_RENDEZVOUS_URL"] = service.base_url();
            d->extra_env["TD_RENDEZVOUS_CA_FILE"] = service.ca_file().string();
        }
        auto init = a.options({TD_INIT_SPACE_EXE, "--passphrase", kPassphrase, "--device-name", "A", "--cheap-kdf"}, false);
        auto made = td_test::run_child(init, 60s);
        EXPECT_EQ(made.exit_code, 0) << made.err;
        if (made.exit_code != 0) return std::nullopt;

        td_test::ChildOptions o;
        if (!netns.empty()) o.argv = {"/usr/sbin/ip", "netns", "exec", netns};
        for (std::string arg : {std::string(TD_TEST_PAIR_EXE), std::string("--sponsor-profile"), a.profile(),
                                std::string("--joiner-profile"), b.profile(), std::string("--passphrase"),
                                std::string(kPassphrase), std::string("--joiner-device-name"), std::string("B")})
            o.argv.push_back(arg);
        for (auto* d : {&a, &b}) {
            const std::string flag = d == &a ? "--sponsor-env" : "--joiner-env";
            for (const auto& [k, v] : d->environment()) {
                if (k == "TD_PROFILE") continue;
                o.argv.push_back(flag);
                o.argv.push_back(v ? k + "=" + *v : k);
            }
        }
        const auto started = std::chrono::steady_clock::now();
        auto paired = td_test::run_child(o, 120s);
        const std::chrono::duration<double, std::milli> program = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(paired.exit_code, 0) << paired.err;
        if (paired.exit_code != 0) return std::nullopt;
        auto j = nlohmann::json::parse(paired.out, nullptr, false);
        EXPECT_TRUE(j.is_object()) << paired.out;
        if (!j.is_object()) return std::nullopt;
        return PairingOutcome{j.value("sponsorDeviceId", ""), j.value("joinerDeviceId", ""), j.value("spaceId", ""),
                              j.value("pairingMs", 0.0), program.count()};
    }

    // Paired and both daemons running.
    std::optional<PairingOutcome> pair_and_start() {
        auto outcome = pair();
        if (!outcome) return std::nullopt;
        a.start();
        b.start();
        if (::testing::Test::HasFatalFailure()) return std::nullopt;
        return outcome;
    }

private:
    td_test::TempDir dir_;
    std::unique_ptr<td_test::RendezvousStandIn> rendezvous_;
};

}  // namespace td_e2e
