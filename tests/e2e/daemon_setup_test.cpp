// The real daemon's "/v2/setup" routes on private profiles, its invitations going to the rendezvous
// stand-in (trusted through its CA file) and its spans to a loopback collector.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon_options.hpp"
#include "td_infra/migration_state.hpp"
#include "td_test/child_process.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_receiver.hpp"
#include "td_test/net.hpp"
#include "td_test/rendezvous_stand_in.hpp"
#include "td_test/temp_dir.hpp"

namespace e2e_daemon_setup_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using td_e2e::daemon_opts;
using Json = nlohmann::ordered_json;

// Secrets the tests send; none may reach the daemon's log.
constexpr const char* kSponsorPassphrase = "pw-sponsor-5Kq2";
// Differs from the sponsor's passphrase, so it also serves as the confirmation that does not
// match.
constexpr const char* kJoinerPassphrase = "pw-joiner-8Wd4";
// Tests pick these by index: 0 to 2 are handed out by the issuing script, 3 to 5 are redeemed and
// fail in different ways, and 0 also goes into the switch requests. A new code belongs at the end,
// or the indices shift.
constexpr const char* kCodes[] = {"INV-7FQ2-XK41", "INV-3MZ8-PL07", "INV-9TT5-RW22", "INV-UNKN-0001", "INV-GONE-0002",
                                  "INV-BUSY-0003"};

struct Daemon {
    td_test::TempDir home;
    td_test::RendezvousStandIn& rendezvous;
    td_test::HttpReceiver collector{200};
    td_test::ChildOptions opts = daemon_opts(home);
    // Empty before the first start() and after each stop(). Every start() builds a new process
    // from opts as they are at that moment.
    std::optional<td_test::Child> child;
    fs::path root = home / "data" / td_test::app_dir_name(home);
    std::uint16_t port = td_test::profile_api_port(td_test::private_profile(home));
    std::string session;

    // The short span delay, in milliseconds, brings spans to the collector soon after a request,
    // which keeps wait_for_spans() brief. The debug level makes the search for secrets cover more
    // of what the daemon could write.
    explicit Daemon(td_test::RendezvousStandIn& r) : rendezvous(r) {
        opts.env["TD_RENDEZVOUS_URL"] = rendezvous.base_url();
        opts.env["TD_RENDEZVOUS_CA_FILE"] = rendezvous.ca_file().string();
        opts.env["TD_LOG"] = "debug";
        opts.env["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.url();
        opts.env["OTEL_BSP_SCHEDULE_DELAY"] = "50";
    }

    // Starts the daemon and waits until its start-up recovery has looked at the profile.
    void start() {
        child.emplace(opts);
        ASSERT_TRUE(child->wait_for_out("tandrel-daemon running", 60s)) << child->err_so_far();
        ASSERT_TRUE(child->wait_for_out("background unlock: ", 20s)) << child->out_so_far();
        session = td_e2e::open_session(port, home);
    }
    // Keeps home, port and opts, so a following start() finds the same data and opens a new
    // session with the new process.
    void stop() {
        child->signal(SIGTERM);
        auto r = child->wait(20s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        child.reset();
    }
    // Requests without a body, such as issue, cancel and reset, carry no Content-Type; the others
    // are sent as JSON.
    td_test::http::Reply call(const std::string& method, const std::string& path, std::string body = {}) {
        td_test::http::Client c(port);
        if (body.empty()) return c.send(method, path, {}, {{"Authorization", "Session " + session}});
        return c.send(method, path, std::move(body),
                      {{"Authorization", "Session " + session}, {"Content-Type", "application/json"}});
    }
    // Gives the raw text, so comparisons also cover key order and explicit nulls.
    std::string state() { return call("GET", "/v2/setup/state").body(); }

    // How many spans of this name the daemon exported (the name as the span record encodes it).
    std::size_t spans_named(const std::string& name) {
        // A protobuf string field is a tag byte, a length and the characters. For
        // "initialize_space" the length byte is 16, which keeps a longer name with the same
        // beginning from matching. One length byte is enough for names under 128 characters.
        std::string needle{'\x2a', static_cast<char>(name.size())};
        needle += name;
        std::size_t n = 0;
        for (const auto& r : collector.requests()) {
            if (r.target.find("/v1/traces") == std::string::npos) continue;
            // One export can batch several spans, so each occurrence in the body counts, not each
            // request.
            for (auto at = r.body.find(needle); at != std::string::npos; at = r.body.find(needle, at + 1)) ++n;
        }
        return n;
    }
    // Waits (bounded) until `n` spans of this name were exported; the count then.
    std::size_t wait_for_spans(const std::string& name, std::size_t n) {
        // At most 200 pauses of 50 ms, about ten seconds. The count is taken afresh afterwards and
        // may exceed n, so a caller comparing for equality also notices surplus spans seen by
        // then.
        for (int i = 0; i < 200 && spans_named(name) < n; ++i) std::this_thread::sleep_for(50ms);
        return spans_named(name);
    }
    // Searches for every secret constant, whichever of them the test sent. The log must not be
    // empty, or the search would pass without having looked at anything. Callers stop the daemon
    // first, so that the log is complete.
    void expect_no_secrets() {
        const std::string logs = td_e2e::daemon_logs(home);
        ASSERT_FALSE(logs.empty());
        for (const char* secret : {kSponsorPassphrase, kJoinerPassphrase}) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        for (const char* code : kCodes) EXPECT_EQ(logs.find(code), std::string::npos) << code;
    }
};

// ordered_json keeps code before message, which makes the text comparable with a raw response
// body.
std::string error_body(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}}.dump();
}

// The log file is written behind the request: waits (bounded) until `n` lines with this message
// are there, and gives what is there then.
std::vector<nlohmann::json> logged(const td_test::TempDir& home, const std::string& message, std::size_t n = 1) {
    std::vector<nlohmann::json> lines;
    // The condition reads the log again in each round, so the loop ends with the latest lines.
    // After about ten seconds it gives up and returns what it has, possibly fewer than n; callers
    // check the size.
    for (int i = 0; i < 200 && (lines = td_e2e::log_events(home, message)).size() < n; ++i) std::this_thread::sleep_for(50ms);
    return lines;
}

std::string body_with(const char* passphrase, const char* confirm, const std::string& device_name = {}) {
    Json j{{"passphrase", passphrase}, {"passphraseConfirm", confirm}};
    // An empty name leaves the member out altogether, whereas a name of blanks is sent as it is.
    if (!device_name.empty()) j["deviceName"] = device_name;
    return j.dump();
}

// Every file of a profile with its bytes, but the logs and SQLite's shared-memory index (readers
// write to it).
std::map<std::string, std::string> profile_files(const fs::path& home) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
        const auto path = e.path().string();
        if (!e.is_regular_file() || path.find("/logs/") != std::string::npos || path.ends_with("-shm")) continue;
        // Keyed by the path relative to the profile, so comparing two maps reveals added and
        // removed files as well as changed bytes.
        out[fs::relative(e.path(), home).string()] = td_test::read_file(e.path());
    }
    return out;
}

// Wall-clock time, because invitation expiries are given as milliseconds since the epoch.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Takes one profile through its whole life. Each step relies on the state left by the one before,
// and the span counts near the end include all earlier calls, so an added request changes them.
TEST(DaemonSetup, InitialiseIssueCancelRestartAndReset) {
    td_test::TempDir dir;
    td_test::RendezvousStandIn rendezvous(dir.path());
    // Two invitations, the second expiring first; then the service is down.
    const std::int64_t base = now_ms() + 3'600'000;
    // Both lie more than an hour ahead, so neither expires during the test. The second ends
    // 299,877 ms before the first, which tells "expires first" apart from "issued first".
    const std::vector<std::pair<std::string, std::int64_t>> issued = {{kCodes[0], base + 600'000}, {kCodes[1], base + 300'123}};
    // The counter is shared so that copies of the handler count together, and atomic so that it
    // does not matter which thread runs them.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    rendezvous.script("/v1/pairings", [issued, next, base](const td_test::StandInRequest&) {
        // Requests 0 and 1 get the prepared invitations, request 2 the outage, and later ones the
        // third code.
        const std::size_t i = (*next)++;
        if (i == 2) return td_test::StandInReply{503, R"({"error":{"code":"unavailable"}})"};
        // The conditional yields a temporary pair, which the const reference keeps alive until the
        // lambda returns.
        const auto& [code, expires] = i < 2 ? issued[i] : std::pair<std::string, std::int64_t>{kCodes[2], base};
        return td_test::StandInReply{201, Json{{"code", code}, {"expiresAtMs", expires}}.dump()};
    });
    Daemon d(rendezvous);
    d.start();

    EXPECT_EQ(d.state(), R"({"hasCompleted":false,"currentInvitation":null,"deviceName":null,"interruptedSwitch":null,"heldSwitch":null})");
    // A missing confirmation fails while the body is being decoded and answers plain text with
    // 422. The two bodies after it decode properly and are refused with 400 and a JSON error.
    auto unconfirmed = d.call("POST", "/v2/setup/initialize", Json{{"passphrase", kSponsorPassphrase}}.dump());
    EXPECT_EQ(unconfirmed.result_int(), 422u);
    EXPECT_TRUE(unconfirmed["Content-Type"].starts_with("text/plain"));
    auto differ = d.call("POST", "/v2/setup/initialize", body_with(kSponsorPassphrase, kJoinerPassphrase));
    EXPECT_EQ(differ.result_int(), 400u);
    EXPECT_EQ(differ.body(), error_body("bad_request", "passphrase and confirmation do not match"));
    auto blank = d.call("POST", "/v2/setup/initialize", body_with(kSponsorPassphrase, kSponsorPassphrase, " \t "));
    EXPECT_EQ(blank.result_int(), 400u);
    EXPECT_EQ(blank.body(), error_body("bad_request", "device name is required"));

    // The blanks around the name are dropped before it is saved, as the settings file shows below.
    auto created = d.call("POST", "/v2/setup/initialize", body_with(kSponsorPassphrase, kSponsorPassphrase, " Laptop "));
    ASSERT_EQ(created.result_int(), 200u) << created.body();
    EXPECT_EQ(created["Content-Type"], "application/json");
    auto ids = Json::parse(created.body());
    std::vector<std::string> keys;
    // Collects the keys in the order they were sent, so the comparison pins that order and rules
    // out further members.
    for (const auto& [k, v] : ids.items()) {
        keys.push_back(k);
        EXPECT_TRUE(v.is_string()) << k;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"spaceId", "selfDeviceId", "fingerprint"}));
    EXPECT_EQ(Json::parse(td_test::read_file(d.root / "settings.json"))["general"]["device_name"], "Laptop");
    // The passphrases differ here too, yet the answer is 409 and not 400: the completed setup
    // takes precedence over the mismatch.
    auto again = d.call("POST", "/v2/setup/initialize", body_with(kSponsorPassphrase, kJoinerPassphrase));
    EXPECT_EQ(again.result_int(), 409u);
    EXPECT_EQ(again.body(), error_body("conflict", "setup has already been completed on this device"));
    EXPECT_EQ(d.state(), R"({"hasCompleted":true,"currentInvitation":null,"deviceName":"Laptop","interruptedSwitch":null,"heldSwitch":null})");

    // Both issues are held; the state shows the one that expires first, as its issue answered it.
    for (const auto& [code, expires] : issued) {
        auto r = d.call("POST", "/v2/setup/issue-invitation");
        ASSERT_EQ(r.result_int(), 200u) << r.body();
        EXPECT_EQ(r.body(), Json({{"code", code}, {"expiresAtMs", expires}}).dump());
    }
    // issued[1] is expected because its expiry is the earlier one, although it was issued last.
    const std::string two_held = Json{{"hasCompleted", true},
                                      {"currentInvitation", {{"code", issued[1].first}, {"expiresAtMs", issued[1].second}}},
                                      {"deviceName", "Laptop"},
                                      {"interruptedSwitch", nullptr},
                                      {"heldSwitch", nullptr}}
                                     .dump();
    EXPECT_EQ(d.state(), two_held);
    // This is the third request to the service, the scripted outage. It must leave the two held
    // invitations as they are.
    auto down = d.call("POST", "/v2/setup/issue-invitation");
    EXPECT_EQ(down.result_int(), 503u);
    EXPECT_EQ(down.body(), error_body("runtime_unavailable", "pairing invitation service unavailable"));
    EXPECT_EQ(d.state(), two_held);

    // One cancel drops both held invitations, which the logged count of 2 confirms; the second
    // cancel then has nothing left.
    auto cancelled = d.call("POST", "/v2/setup/cancel");
    EXPECT_EQ(cancelled.result_int(), 204u);
    EXPECT_TRUE(cancelled.body().empty());
    auto nothing = d.call("POST", "/v2/setup/cancel");
    EXPECT_EQ(nothing.result_int(), 409u);
    EXPECT_EQ(nothing.body(), error_body("conflict", "no in-flight invitation to cancel"));
    auto cancel_lines = logged(d.home, "cancelled in-flight pairing invitations");
    ASSERT_EQ(cancel_lines.size(), 1u);
    EXPECT_EQ(cancel_lines[0]["count"], 2);

    // The holder lives in memory only.
    ASSERT_EQ(d.call("POST", "/v2/setup/issue-invitation").result_int(), 200u);
    EXPECT_EQ(d.wait_for_spans("initialize_space", 4), 4u) << "three refusals and one success; the 422 never got there";
    // Two held invitations, the outage and the one issued just above. Counting before the stop
    // covers the first process alone.
    EXPECT_EQ(d.wait_for_spans("issue_pairing_invitation", 4), 4u);
    d.stop();
    d.start();
    // The completed setup and the device name survive the restart; the invitation held before the
    // stop does not.
    EXPECT_EQ(d.state(), R"({"hasCompleted":true,"currentInvitation":null,"deviceName":"Laptop","interruptedSwitch":null,"heldSwitch":null})");
    EXPECT_EQ(d.call("POST", "/v2/setup/cancel").result_int(), 409u);

    // Reset with one held invitation.
    ASSERT_EQ(d.call("POST", "/v2/setup/issue-invitation").result_int(), 200u);
    // The reset drops the held invitation itself and reports it in its own log line, with no
    // cancel needed beforehand.
    auto reset = d.call("POST", "/v2/setup/reset");
    EXPECT_EQ(reset.result_int(), 204u);
    EXPECT_TRUE(reset.body().empty());
    auto reset_lines = logged(d.home, "reset cleared setup status and pending invitations");
    ASSERT_EQ(reset_lines.size(), 1u);
    EXPECT_EQ(reset_lines[0]["cancelled_invitations"], 1);
    // The device name stays after a reset; only hasCompleted goes back to false.
    EXPECT_EQ(d.state(), R"({"hasCompleted":false,"currentInvitation":null,"deviceName":"Laptop","interruptedSwitch":null,"heldSwitch":null})");
    EXPECT_EQ(d.call("GET", "/v2/setup/migration-progress").body(), R"({"phase":null,"backupRecordCount":0})");
    d.stop();
    // Still the single line from the first cancel: the refused cancels and the reset do not log
    // this message. The daemon has stopped, so the log is read without waiting.
    EXPECT_EQ(td_e2e::log_events(d.home, "cancelled in-flight pairing invitations").size(), 1u);
    d.expect_no_secrets();
}

TEST(DaemonSetup, RedeemFailuresAndTheSetUpRefusal) {
    td_test::TempDir dir;
    td_test::RendezvousStandIn rendezvous(dir.path());
    // The code alone selects the service's failure: index 4 is gone, index 5 meets an outage, and
    // the rest are not found.
    rendezvous.script("/v1/pairings/resolve", [](const td_test::StandInRequest& r) {
        const auto code = Json::parse(r.body).value("code", "");
        if (code == kCodes[4]) return td_test::StandInReply{410, R"({"error":{"code":"gone"}})"};
        if (code == kCodes[5]) return td_test::StandInReply{503, R"({"error":{"code":"unavailable"}})"};
        return td_test::StandInReply{404, R"({"error":{"code":"not_found"}})"};
    });
    Daemon d(rendezvous);
    d.start();

    // Sends the joiner's passphrase with the code; members of extra are added to the body or
    // replace what is there.
    const auto redeem = [&](const char* code, Json extra = Json::object()) {
        Json body{{"code", code}, {"passphrase", kJoinerPassphrase}};
        for (const auto& [k, v] : extra.items()) body[k] = v;
        return d.call("POST", "/v2/setup/redeem", body.dump());
    };
    // Without a passphrase the body cannot be decoded, so the request ends before the service is
    // asked.
    auto no_passphrase = d.call("POST", "/v2/setup/redeem", Json{{"code", kCodes[3]}}.dump());
    EXPECT_EQ(no_passphrase.result_int(), 422u);
    EXPECT_TRUE(no_passphrase.body().starts_with("Failed to deserialize the JSON body into the target type: ")) << no_passphrase.body();
    EXPECT_TRUE(rendezvous.requests().empty());

    // The service's 410 reaches the client as 404, like an unknown code, and only the message
    // tells the two apart.
    const std::vector<std::tuple<const char*, unsigned, std::string>> rows = {
        {kCodes[3], 404, error_body("not_found", "invitation not found")},
        {kCodes[4], 404, error_body("not_found", "invitation has expired")},
        {kCodes[5], 503, error_body("runtime_unavailable", "pairing invitation service unavailable")},
    };
    for (const auto& [code, status, body] : rows) {
        // The additional members, one of them an array, must not cause a refusal or alter the
        // outcome.
        auto r = redeem(code, Json{{"extra", {1, 2}}, {"deviceName", "ignored"}});
        EXPECT_EQ(r.result_int(), status) << code;
        EXPECT_EQ(r.body(), body) << code;
    }
    // One service request for each row, which also shows that the 503 was not retried.
    EXPECT_EQ(rendezvous.requests().size(), rows.size());
    EXPECT_EQ(d.state(), R"({"hasCompleted":false,"currentInvitation":null,"deviceName":null,"interruptedSwitch":null,"heldSwitch":null})");

    // Once set up, a redeem is refused before anything reaches the service.
    ASSERT_EQ(d.call("POST", "/v2/setup/initialize", body_with(kJoinerPassphrase, kJoinerPassphrase, "Desk")).result_int(), 200u);
    // The service would answer this code with 404, so a 409 together with the unchanged request
    // count shows that the device's own state decided.
    auto set_up = redeem(kCodes[3]);
    EXPECT_EQ(set_up.result_int(), 409u);
    EXPECT_EQ(set_up.body(), error_body("conflict", "this device already belongs to a space; switch spaces to join another one"));
    EXPECT_EQ(rendezvous.requests().size(), rows.size());

    // A reset clears only the setup status: the device keeps its key slot and history, and a
    // redeem would replace its key; it is refused, pointed to the route that leads out, and changes
    // no file.
    ASSERT_EQ(d.call("POST", "/v2/setup/reset").result_int(), 204u);
    // Taken after the reset, so the files the reset wrote are part of the baseline and only the
    // redeem is measured.
    const auto before = profile_files(d.home.path());
    auto after_reset = redeem(kCodes[3]);
    EXPECT_EQ(after_reset.result_int(), 409u);
    EXPECT_EQ(after_reset.body(), error_body("conflict", "this device still holds the key of the space it was set up with; initialize with that space's passphrase to use it again, then switch spaces to join another one"));
    EXPECT_EQ(rendezvous.requests().size(), rows.size());
    EXPECT_EQ(profile_files(d.home.path()), before);

    // Three rows, the redeem on the set-up device and the one after the reset.
    EXPECT_EQ(d.wait_for_spans("redeem_pairing_invitation", 5), 5u) << "the refused body never reached the facade";
    d.stop();
    d.expect_no_secrets();
}

// A reset would leave the confirmed switch to the next start on a device that is no longer set up:
// it is refused, and the phase and the set-up stay as they were.
TEST(DaemonSetup, ResetIsRefusedWhileAConfirmedSwitchIsRecorded) {
    td_test::TempDir dir;
    td_test::RendezvousStandIn rendezvous(dir.path());
    Daemon d(rendezvous);
    d.start();
    ASSERT_EQ(d.call("POST", "/v2/setup/initialize", body_with(kSponsorPassphrase, kSponsorPassphrase, "Laptop")).result_int(), 200u);

    // Written after the start-up resume looked for one, so nothing acts on it.
    td_infra::migration_state::FileMigrationStateStore phase(d.root / "vault" / ".migration_state");
    // The test writes the phase file of a running daemon through the product's own store class.
    // The progress answer below shows that the daemon picks the phase up without a restart.
    ASSERT_TRUE(phase.set_current_now(td_core::MigrationPhase{td_core::MigrationPhase::HandshakeDone{"run-1", "space-2"}}));
    const std::string progress = R"({"phase":"handshake_done","backupRecordCount":0})";
    EXPECT_EQ(d.call("GET", "/v2/setup/migration-progress").body(), progress);
    // Sent before and after the refused reset; the second 409 shows that the reset did not clear
    // the way for a new switch.
    const std::string switch_body = Json{{"code", kCodes[0]}, {"newPassphrase", kJoinerPassphrase}}.dump();
    auto in_flight = d.call("POST", "/v2/setup/switch-space", switch_body);
    EXPECT_EQ(in_flight.result_int(), 409u);
    EXPECT_TRUE(Json::parse(in_flight.body())["message"].get<std::string>().starts_with(
        "a previous switch-space migration is still in flight"))
        << in_flight.body();
    EXPECT_EQ(d.call("POST", "/v2/setup/reset").result_int(), 409u);
    EXPECT_EQ(d.call("GET", "/v2/setup/migration-progress").body(), progress);
    // A refused reset must not have cleared the setup status on its way to the refusal.
    EXPECT_TRUE(Json::parse(d.state())["hasCompleted"].get<bool>()) << d.state();
    EXPECT_EQ(d.call("POST", "/v2/setup/switch-space", switch_body).result_int(), 409u);
    EXPECT_TRUE(rendezvous.requests().empty());
    d.stop();
    d.expect_no_secrets();
}

namespace {

// Names of the profile's file secret store entries (file names are the hex of the names).
std::vector<std::string> secret_names(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(root / "keyring")) {
        const std::string hex = f.path().stem().string();
        std::string name;
        // Turns each pair of hex digits into one character: "6b656b3a" gives "kek:". stem() has
        // already removed the extension, and a file name that is not hex makes stoi throw.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        out.push_back(name);
    }
    return out;
}

}  // namespace

// Sets a profile up, edits it while no daemon runs, and starts it again without the key it would
// need to unlock.
TEST(DaemonSetup, SwitchRefusedWhileTheSessionIsLocked) {
    td_test::TempDir dir;
    td_test::RendezvousStandIn rendezvous(dir.path());
    Daemon d(rendezvous);
    d.start();
    ASSERT_EQ(d.call("POST", "/v2/setup/initialize", body_with(kSponsorPassphrase, kSponsorPassphrase, "Laptop")).result_int(), 200u);
    // The database and the keyring are changed from outside below, so the daemon must have let go
    // of both.
    d.stop();

    // One representation with inline data, and no key-encryption key to resume the session with.
    td_test::ChildOptions o;
    // The three bytes of inline data agree with the size_bytes of 3. No lock timeout is needed, as
    // the daemon is down.
    o.argv = {"/usr/bin/sqlite3", (d.root / "tandrel.db").string(),
              "INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, mime_type, size_bytes, inline_data) "
              "VALUES ('rep-1', 'ev-1', 'text/plain', 'text/plain', 3, X'010203')"};
    auto inserted = td_test::run_child(o, 30s);
    ASSERT_EQ(inserted.exit_code, 0) << inserted.err;
    std::size_t keks = 0;
    // The names are collected before the loop starts, so deleting does not disturb a directory
    // scan. Each one is encoded back to hex to find its file, and ASSERT stops the test if no such
    // file was removed.
    for (const auto& name : secret_names(d.root)) {
        if (!name.starts_with("kek:")) continue;
        const std::vector<std::uint8_t> bytes(name.begin(), name.end());
        ASSERT_TRUE(fs::remove(d.root / "keyring" / (td_e2e::to_hex(bytes) + ".bin")));
        ++keks;
    }
    // Without this check a renamed key prefix would leave the session able to unlock, and the test
    // would no longer exercise the locked case.
    ASSERT_EQ(keks, 1u);
    d.start();

    auto locked = d.call("POST", "/v2/setup/switch-space",
                         Json{{"code", kCodes[0]}, {"newPassphrase", kJoinerPassphrase}}.dump());
    EXPECT_EQ(locked.result_int(), 409u);
    EXPECT_EQ(locked.body(), error_body("conflict", "space session is locked; unlock the current space before switching"));
    // The run's migration key is kept; nothing reached the rendezvous service.
    std::size_t migration_keys = 0;
    // Read while the daemon is still running, right after the refusal, so it shows what the
    // refused run left behind.
    for (const auto& name : secret_names(d.root)) migration_keys += name.starts_with("migration_key:") ? 1 : 0;
    EXPECT_EQ(migration_keys, 1u);
    EXPECT_TRUE(rendezvous.requests().empty());
    // The refusal recorded no phase, so this run does not count as a migration in flight.
    EXPECT_EQ(d.call("GET", "/v2/setup/migration-progress").body(), R"({"phase":null,"backupRecordCount":0})");
    d.stop();
    d.expect_no_secrets();
}

// Covers the final flush: telemetry still queued when SIGTERM arrives must be sent before the
// process exits.
TEST(DaemonSetup, SpansAndRecordsOfTheLastRequestAreExportedAtTheStop) {
    td_test::TempDir dir;
    td_test::RendezvousStandIn rendezvous(dir.path());
    Daemon d(rendezvous);
    // No timed export comes before the stop: only the stop itself can send them.
    d.opts.env["OTEL_BSP_SCHEDULE_DELAY"] = "3600000";
    // The same one-hour delay for log records, which have a batch processor of their own. Both
    // values must be set before start(), which hands opts to the process.
    d.opts.env["OTEL_BLRP_SCHEDULE_DELAY"] = "3600000";
    d.start();
    auto created = d.call("POST", "/v2/setup/initialize", body_with(kSponsorPassphrase, kSponsorPassphrase, "Laptop"));
    ASSERT_EQ(created.result_int(), 200u) << created.body();
    // Shows that the span was still waiting, so the one counted after the stop was sent by the
    // stop.
    EXPECT_EQ(d.spans_named("initialize_space"), 0u);
    d.stop();
    // No polling here: stop() returns after the process has exited, so its exports have already
    // been made.
    EXPECT_EQ(d.spans_named("initialize_space"), 1u);
    std::size_t log_exports = 0;
    // Only the presence of a log export is checked, since the number of batches is left open.
    for (const auto& r : d.collector.requests()) log_exports += r.target.find("/v1/logs") != std::string::npos;
    EXPECT_GT(log_exports, 0u);
}

}  // namespace e2e_daemon_setup_test
