#pragma once
// Two real daemons as two devices: each with its own profile (TD_PROFILE, HOME and XDG
// directories), its own X display (a private Xvfb), its own secret store (the file store in its
// profile; no session bus), its peer endpoint on loopback or in a network namespace of its own, and
// the rendezvous stand-in trusted through its CA file. Both run gui-managed and are driven the way
// the shell drives them, through their local APIs only: a session from the profile's local token,
// a WebSocket client subscribed to "clipboard", "setup" and "encryption", and the setup routes for
// making a space and pairing into it. Compiled once into td_two_devices_fixture (two_daemons.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "td_test/ws_client.hpp"
#include "td_test/xvfb.hpp"
#include "tdlib/p2p/types.hpp"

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
    ApiClient(std::uint16_t port, std::filesystem::path token_file, std::string netns = {})
        : port_(port), token_file_(std::move(token_file)), netns_(std::move(netns)) {}

    td_test::http::Reply call(const std::string& method, const std::string& path, std::string body = {});
    nlohmann::json get_json(const std::string& path);
    // The "data" of an answer in the envelope of the history routes.
    nlohmann::json get_data(const std::string& path);
    // A session of its own, under a pid of its own: the one of a WebSocket client, which counts
    // against the rate limit apart from this client's requests.
    std::string open_session();
    std::uint16_t port() const { return port_; }
    const std::string& netns() const { return netns_; }

private:
    static constexpr int kCallsPerSession = 80;
    std::uint16_t port_;
    std::filesystem::path token_file_;
    std::string netns_;
    std::string session_;
    int calls_ = 0;
    std::chrono::steady_clock::time_point renew_at_{};
    int next_pid_ = 42000;
};

// One event as the daemon wrote it: its keys in the order they came.
using Event = nlohmann::ordered_json;

// A WebSocket client of one daemon's local API, subscribed as the shell is. It keeps every event
// it receives, in order.
class EventStream {
public:
    explicit EventStream(ApiClient& api);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    std::vector<Event> all();
    std::vector<Event> of_type(const std::string& type);
    using Matcher = std::function<bool(const Event&)>;
    // Waits for the first event of `type` whose payload `matches`.
    std::optional<Event> wait_for(const std::string& type, Matcher matches = [](const Event&) { return true; },
                                  std::chrono::milliseconds limit = 30s);
    // Like wait_for, but gives when that event was read off the connection.
    std::optional<std::chrono::steady_clock::time_point> wait_for_arrival(const std::string& type, Matcher matches,
                                                                         std::chrono::milliseconds limit = 30s);

private:
    std::optional<std::size_t> wait_locked(std::unique_lock<std::mutex>& lock, const std::string& type, const Matcher& matches,
                                           std::chrono::milliseconds limit);
    void read_loop();
    std::unique_ptr<td_test::ws::Client> ws_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::chrono::steady_clock::time_point> arrived_;  // of each event, in the same order
    bool closed_ = false;
};

// One device: a profile, a display and, while started, its daemon, run gui-managed.
class DeviceUnderTest {
public:
    explicit DeviceUnderTest(std::string name);
    ~DeviceUnderTest();
    DeviceUnderTest(const DeviceUnderTest&) = delete;
    DeviceUnderTest& operator=(const DeviceUnderTest&) = delete;

    // Settings to take before the first start.
    std::string netns;                 // empty: the test's own network namespace
    std::string bind_addr = "127.0.0.1";
    std::map<std::string, std::optional<std::string>> extra_env;
    std::string program;  // the daemon to run; empty: the one built here
    // Set up (a space made or joined): a start then tells the daemon its shell is ready, as the
    // shell does.
    bool set_up = false;

    const std::string& name() const { return name_; }
    const std::string& display();
    std::string profile() const;
    const td_test::TempDir& home() const { return home_; }
    std::filesystem::path data_root() const;
    std::filesystem::path file_cache() const { return data_root() / "file-cache"; }
    std::string device_id() const;

    // The daemon's environment: the private profile with this device's display and endpoint settings.
    std::map<std::string, std::optional<std::string>> environment();

    // Starts the daemon gui-managed and connects its API client and WebSocket client.
    void start();
    // POST /lifecycle/ready, as the shell once it is up; waits until the clipboard watcher listens.
    void ready();
    // Copies `data` on this device's display with xclip (again only when xclip itself fails) and
    // waits until the daemon has stored a new entry. The entry count afterwards, or -1 (and the
    // test failed) if none was stored.
    long copy(const std::string& data, const std::string& target = "");
    // Waits until this device's clipboard gives `bytes` as `target`.
    bool clipboard_becomes(const std::string& bytes, const std::string& target = "", std::chrono::milliseconds limit = 30s);
    long entry_count() const;
    // SIGTERM and a clean exit.
    void stop();
    // Sends `signal` and waits for the process to end: after SIGTERM in an orderly exit, wherever
    // the signal found it (held at a test stop point too).
    void halt(int signal);
    // SIGKILL: stopped wherever it was.
    void kill();
    bool running() const { return child_ != nullptr; }
    td_test::Child& process() { return *child_; }

    // The local API of the running daemon, and its WebSocket client.
    ApiClient& api() { return *api_; }
    EventStream& events() { return *events_; }

    std::string sql(const std::string& query) const;
    std::vector<nlohmann::json> logs(const std::string& message) const { return log_events(home_, message); }
    // Waits for the `n`-th log line with `message`; the lines so far.
    std::vector<nlohmann::json> wait_for_log(const std::string& message, std::size_t n = 1,
                                             std::chrono::milliseconds limit = 30s) const;

    // Where the running daemon's endpoint listens, from its last published address snapshot.
    std::optional<tdlib::p2p::DialAddress> dial_address() const;

private:
    td_test::Xvfb& x();
    void end(int signal);
    void print_log_summary() const;

    std::string name_;
    td_test::TempDir home_;
    std::unique_ptr<td_test::Xvfb> x_;
    std::unique_ptr<td_test::Child> child_;
    std::optional<ApiClient> api_;
    std::unique_ptr<EventStream> events_;
    // The peer port claimed for this device at its first start.
    std::uint16_t peer_port_ = 0;
};

// What a pairing through the local API gave.
struct Redeemed {
    unsigned status = 0;          // of POST /v2/setup/redeem
    nlohmann::json answer;        // its body
    double issue_to_redeem_ms = 0;  // from asking the sponsor for an invitation to the redeem's answer
};

// Skips the calling test when a tool the two devices need is missing.
#define TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS()                                                                  \
    do {                                                                                                    \
        TD_SKIP_WITHOUT_XVFB();                                                                             \
        if (!::td_test::have_tool("xclip") || !::td_test::have_tool("sqlite3"))                             \
            GTEST_SKIP() << "xclip or sqlite3 is not installed";                                            \
    } while (0)

// Runs `f` here, or, given a network namespace, on a thread that entered it: a socket belongs to
// the namespace it was made in, so what `f` opens there can be used from any thread afterwards, and
// threads `f` starts live in that namespace too.
void in_netns(const std::string& netns, const std::function<void()>& f);

// Carries connections from inside a network namespace to this process's loopback (two_daemons.cpp).
class LoopbackBridge;

class TwoDevices {
public:
    static constexpr const char* kPassphrase = "two devices passphrase";

    TwoDevices();
    ~TwoDevices();
    TwoDevices(const TwoDevices&) = delete;
    TwoDevices& operator=(const TwoDevices&) = delete;

    DeviceUnderTest a{"A"};
    DeviceUnderTest b{"B"};
    td_test::RendezvousStandIn& rendezvous();
    const td_test::TempDir& dir() const { return dir_; }

    // Points the devices started from now on at another rendezvous service (the program)
    // instead of the stand-in.
    void use_service(std::string url, std::filesystem::path ca_file) {
        service_ = Service{std::move(url), std::move(ca_file)};
    }

    // Starts `d` with the rendezvous stand-in as its service, or the one given to use_service
    // (the stand-in is reached through a bridge when `d` lives in a namespace of its own).
    void start(DeviceUnderTest& d);

    // A new space on `d`, named after the device, and its shell ready.
    void initialize_space(DeviceUnderTest& d, const std::string& passphrase = kPassphrase);

    // A fresh invitation of `sponsor`: its code, or empty (and the test failed).
    std::string issue_invitation(DeviceUnderTest& sponsor);

    // The joiner, named after its device in its settings and ready, redeems a fresh invitation of
    // the sponsor with `passphrase`. The joiner counts as set up when the redeem answered 200.
    Redeemed pair_through_api(DeviceUnderTest& sponsor, DeviceUnderTest& joiner, const std::string& passphrase = kPassphrase);

    // Both daemons running, A with a space ("A") and B ("B") paired into it through the local
    // APIs; what B's redeem answered, or nothing when the road failed (the test failed then).
    std::optional<Redeemed> pair_and_start();

private:
    struct Service {
        std::string url;
        std::filesystem::path ca_file;
    };
    td_test::TempDir dir_;
    std::unique_ptr<td_test::RendezvousStandIn> rendezvous_;
    std::optional<Service> service_;
    std::map<std::string, std::unique_ptr<LoopbackBridge>> bridged_;
};

}  // namespace td_e2e
