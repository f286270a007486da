// A switch or a first redeem stopped at each of its stop points (the daemon held there by the
// test-only hook, then killed or terminated), or left by a sponsor that goes away, and the real
// daemon's next start with its purges and recoveries: the device ends in one space, every entry
// opens (an image stored as a blob file since the last start included), it syncs with the space it
// ended in, and it can switch or redeem again.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "td_test/images.hpp"
#include "two_daemons.hpp"

namespace two_devices_interrupted_join_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::DeviceUnderTest;
using td_e2e::poll_until;
using td_e2e::TwoDevices;

constexpr const char* kStopAt = "TD_TEST_STOP_AT";

// Whether `d` logged that it holds at `point`.
bool held_at(const DeviceUnderTest& d, const std::string& point) {
    const auto lines = d.wait_for_log("test stop point reached", 1, 60s);
    return !lines.empty() && lines.back().value("point", "") == point;
}

// A POST to a daemon on a thread of its own: the daemon may be stopped before it answers.
class PendingCall {
public:
    PendingCall(DeviceUnderTest& d, std::string path, nlohmann::json body)
        : thread_([this, port = d.api().port(), token = d.data_root() / ".daemon-token", path = std::move(path),
                   body = body.dump()] {
              td_e2e::ApiClient client(port, token);
              try {
                  auto r = client.call("POST", path, body);
                  status_ = r.result_int();
                  body_ = r.body();
              } catch (const std::exception&) {
                  // The daemon went away before it answered.
              }
          }) {}
    ~PendingCall() { wait(); }
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    unsigned status() {
        wait();
        return status_;
    }
    const std::string& body() {
        wait();
        return body_;
    }

private:
    unsigned status_ = 0;
    std::string body_;
    std::thread thread_;
};

std::string setup_state(DeviceUnderTest& d, const char* member) {
    return d.api().get_json("/v2/setup/state")[member].dump();
}

// What the staged join leaves behind when nothing was settled: its slot and a secret-store
// temporary.
void expect_nothing_staged(const DeviceUnderTest& d) {
    EXPECT_FALSE(std::filesystem::exists(d.data_root() / "vault" / "keyslot.next.json"));
    for (const auto& e : std::filesystem::directory_iterator(d.data_root() / "keyring"))
        EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
}

// A device's history: a text and an image, both read back through the local API.
struct History {
    std::string text = "copied on B before the switch";
    std::string png;
    std::string text_id, image_id;

    void make(DeviceUnderTest& b) {
        const auto image = td_test::noise_png(240, 160);  // over 16 KiB: stored as a blob file
        png.assign(image.begin(), image.end());
        ASSERT_EQ(b.copy(text), 1);
        ASSERT_EQ(b.copy(png, "image/png"), 2);
        ASSERT_TRUE(poll_until([&] {
            return b.sql("SELECT count(*) FROM clipboard_snapshot_representation WHERE payload_state IN ('Staged', "
                         "'Processing')") == "0";
        }, 60s));
        for (const auto& e : b.api().get_data("/clipboard/entries")) {
            (e.value("preview", "") == text ? text_id : image_id) = e.value("id", "");
        }
        ASSERT_FALSE(text_id.empty() || image_id.empty());
        int blob_files = 0;
        for (const auto& f : std::filesystem::directory_iterator(b.data_root() / "vault" / "blobs"))
            blob_files += f.path().filename().string().front() != '.';
        ASSERT_GE(blob_files, 1) << "the image is not stored as a blob file";
    }

    // Every entry opens, the image from its blob file, once the start's recovery is done.
    void expect_readable(DeviceUnderTest& b) const {
        ASSERT_TRUE(poll_until([&] {
            return b.api().call("GET", "/v2/setup/migration-progress").body() == R"({"phase":null,"backupRecordCount":0})" &&
                   b.api().call("GET", "/clipboard/entries/" + text_id).result_int() == 200;
        }, 60s)) << "the session was not resumed or the switch not settled";
        EXPECT_EQ(b.api().get_data("/clipboard/entries/" + text_id)["content"], text);
        const auto resource = b.api().get_data("/clipboard/entries/" + image_id + "/resource");
        ASSERT_TRUE(resource["url"].is_string()) << resource.dump();
        auto image = b.api().call("GET", resource["url"]);
        EXPECT_EQ(image.result_int(), 200u) << image.body();
        EXPECT_TRUE(image.body() == png) << "the image does not read back";
    }
};

// How a switch is stopped: the point a daemon is held at, which daemon, how the switching device
// is stopped then, and what its next start makes of the switch.
struct SwitchStop {
    const char* point;
    bool on_sponsor;   // the sponsor (D) is held; otherwise the switching device (B)
    int signal;        // sent to B; 0: B is not stopped (the sponsor goes away), then restarted
    const char* told;  // "interruptedSwitch" after the restart (JSON); null: B was stopped by request
                       // while held, and the switch may have ended in either space
    bool finished;     // B ends in D's space
};

void PrintTo(const SwitchStop& stop, std::ostream* os) { *os << stop.point; }

// A test name: the stop point with underscores, and what tells the cases at one point apart.
std::string case_name(std::string point, const char* suffix) {
    for (auto& c : point)
        if (c == '.') c = '_';
    return point + suffix;
}

std::string name_of(const ::testing::TestParamInfo<SwitchStop>& info) {
    if (!info.param.on_sponsor) return case_name(info.param.point, info.param.signal == SIGTERM ? "_terminated" : "");
    return case_name(info.param.point, info.param.signal == 0 ? "_sponsor_goes_away" : "_switcher_terminated");
}

class InterruptedSwitch : public ::testing::TestWithParam<SwitchStop> {};

// B holds a space of its own that A joined; B has history (an image stored as a blob file since
// its last start) and switches into D's space.
TEST_P(InterruptedSwitch, TheNextStartEndsInOneSpaceWithEveryEntryReadable) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    const auto& stop = GetParam();
    TwoDevices t;
    auto& a = t.a;
    auto& b = t.b;
    DeviceUnderTest d("D");
    (stop.on_sponsor ? d : b).extra_env[kStopAt] = stop.point;
    t.start(b);
    ASSERT_NO_FATAL_FAILURE(t.initialize_space(b, "passphrase of B's space"));
    t.start(a);
    ASSERT_EQ(t.pair_through_api(b, a, "passphrase of B's space").status, 200u);
    History history;
    ASSERT_NO_FATAL_FAILURE(history.make(b));
    t.start(d);
    ASSERT_NO_FATAL_FAILURE(t.initialize_space(d, "passphrase of D's space"));

    {
        PendingCall switched(b, "/v2/setup/switch-space",
                             {{"code", t.issue_invitation(d)}, {"newPassphrase", "passphrase of D's space"}});
        ASSERT_TRUE(held_at(stop.on_sponsor ? d : b, stop.point));
        if (stop.signal != 0) {
            b.halt(stop.signal);
            // Stopped by request, B went on from the point it was held at, then shut down.
            if (!stop.on_sponsor && stop.signal == SIGTERM)
                EXPECT_FALSE(b.logs("test stop point released by the shutdown").empty());
            if (stop.on_sponsor) d.halt(SIGKILL);
        } else {
            // The sponsor goes away after it admitted B but before it confirmed: B stays where it was.
            d.halt(SIGKILL);
            EXPECT_NE(switched.status(), 200u) << switched.body();
            EXPECT_EQ(setup_state(b, "interruptedSwitch"), R"("abandoned")");
            b.stop();
        }
    }
    b.extra_env.erase(kStopAt);
    d.extra_env.erase(kStopAt);
    if (!d.running()) t.start(d);
    t.start(b);

    ASSERT_NO_FATAL_FAILURE(history.expect_readable(b));
    // D is B's peer exactly when B ended in D's space.
    const auto listed = [&](const DeviceUnderTest& peer) {
        return b.sql("SELECT count(*) FROM space_member WHERE device_id = '" + peer.device_id() + "'") +
               b.sql("SELECT count(*) FROM trusted_peer WHERE peer_device_id = '" + peer.device_id() + "'");
    };
    bool finished = stop.finished;
    if (stop.told != nullptr) {
        poll_until([&] { return setup_state(b, "interruptedSwitch") == stop.told; }, 10s);
        EXPECT_EQ(setup_state(b, "interruptedSwitch"), stop.told);
    } else {
        // Ended by the run itself (nothing to tell), or by the start after it, consistently.
        finished = listed(d) == "11";
        const auto told = setup_state(b, "interruptedSwitch");
        EXPECT_TRUE(told == "null" || told == (finished ? R"("finished")" : R"("abandoned")")) << told;
    }
    for (const auto& f : std::filesystem::directory_iterator(b.data_root() / "vault" / "blobs"))
        EXPECT_FALSE(f.path().string().ends_with(".switch-copy")) << f.path();
    expect_nothing_staged(b);
    EXPECT_EQ(listed(d), finished ? "11" : "00");
    EXPECT_EQ(listed(a), "11");

    // B's copies reach the space it is in: A's when the switch was abandoned, D's when finished.
    auto& peer = finished ? d : a;
    const std::string after = "copied on B after its restart";
    ASSERT_EQ(b.copy(after), 3);
    EXPECT_TRUE(peer.clipboard_becomes(after)) << peer.name() << " did not get B's copy";

    // And B switches again, into the other space.
    auto& sponsor = finished ? a : d;
    const nlohmann::json again = {{"code", t.issue_invitation(sponsor)},
                                  {"newPassphrase", finished ? "passphrase of B's space" : "passphrase of D's space"}};
    auto switched = b.api().call("POST", "/v2/setup/switch-space", again.dump());
    ASSERT_EQ(switched.result_int(), 200u) << switched.body();
    ASSERT_NO_FATAL_FAILURE(history.expect_readable(b));
}

INSTANTIATE_TEST_SUITE_P(
    EachStopPoint, InterruptedSwitch,
    ::testing::Values(
        // Before the sponsor's confirmation is recorded: abandoned, back in B's own space.
        SwitchStop{"switch.blob_backed_up", false, SIGKILL, R"("abandoned")", false},
        SwitchStop{"switch.prepared", false, SIGKILL, R"("abandoned")", false},
        SwitchStop{"join.next_kek_stored", false, SIGKILL, R"("abandoned")", false},
        SwitchStop{"join.next_slot_stored", false, SIGKILL, R"("abandoned")", false},
        SwitchStop{"sponsor.before_confirm", true, SIGTERM, R"("abandoned")", false},
        SwitchStop{"sponsor.before_confirm", true, 0, "null", false},
        SwitchStop{"switch.sponsor_recorded", false, SIGKILL, R"("abandoned")", false},
        // After it: finished, in D's space.
        SwitchStop{"switch.handshake_done", false, SIGKILL, R"("finished")", true},
        SwitchStop{"join.slot_replaced", false, SIGKILL, R"("finished")", true},
        SwitchStop{"join.kek_replaced", false, SIGKILL, R"("finished")", true},
        SwitchStop{"join.next_slot_removed", false, SIGKILL, R"("finished")", true},
        SwitchStop{"switch.blob_swapped", false, SIGKILL, R"("finished")", true},
        SwitchStop{"switch.swapped", false, SIGKILL, R"("finished")", true},
        SwitchStop{"switch.status_set", false, SIGKILL, R"("finished")", true},
        SwitchStop{"switch.backups_discarded", false, SIGKILL, R"("finished")", true},
        // The user quits while the switching device is between two of its writes.
        SwitchStop{"switch.blob_backed_up", false, SIGTERM, nullptr, false},
        SwitchStop{"switch.prepared", false, SIGTERM, nullptr, false},
        SwitchStop{"join.next_kek_stored", false, SIGTERM, nullptr, false},
        SwitchStop{"join.next_slot_stored", false, SIGTERM, nullptr, false},
        SwitchStop{"switch.sponsor_recorded", false, SIGTERM, nullptr, false},
        SwitchStop{"switch.handshake_done", false, SIGTERM, nullptr, false},
        SwitchStop{"join.slot_replaced", false, SIGTERM, nullptr, false},
        SwitchStop{"join.kek_replaced", false, SIGTERM, nullptr, false},
        SwitchStop{"join.next_slot_removed", false, SIGTERM, nullptr, false},
        SwitchStop{"switch.blob_swapped", false, SIGTERM, nullptr, false},
        SwitchStop{"switch.swapped", false, SIGTERM, nullptr, false},
        SwitchStop{"switch.status_set", false, SIGTERM, nullptr, false},
        SwitchStop{"switch.backups_discarded", false, SIGTERM, nullptr, false}),
    name_of);

// Where a first redeem ends once the device is started again: in the sponsor's space, not set up
// (free to redeem again), or either of the two (a stop request lets the held step go on, and the
// orderly shutdown ends the redeem wherever it then is).
enum class Ends { free, joined, either };

// How a first redeem is stopped, and where the next start finds the device.
struct RedeemStop {
    const char* point;
    bool on_sponsor;  // the sponsor (A) is held after admitting B, before it confirms
    int signal;       // sent to B
    Ends ends;
};

void PrintTo(const RedeemStop& stop, std::ostream* os) { *os << stop.point; }

std::string redeem_name(const ::testing::TestParamInfo<RedeemStop>& info) {
    return case_name(info.param.point, info.param.signal == SIGTERM ? "_terminated" : "_killed");
}

class InterruptedRedeem : public ::testing::TestWithParam<RedeemStop> {};

TEST_P(InterruptedRedeem, TheNextStartJoinsOrLeavesTheDeviceFreeToRedeemAgain) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    const auto& stop = GetParam();
    TwoDevices t;
    auto& a = t.a;
    auto& b = t.b;
    (stop.on_sponsor ? a : b).extra_env[kStopAt] = stop.point;
    t.start(a);
    ASSERT_NO_FATAL_FAILURE(t.initialize_space(a));
    t.start(b);
    const nlohmann::json settings = {{"general", {{"deviceName", b.name()}}}};
    ASSERT_EQ(b.api().call("PUT", "/settings", settings.dump()).result_int(), 200u);
    ASSERT_NO_FATAL_FAILURE(b.ready());
    {
        PendingCall redeemed(b, "/v2/setup/redeem", {{"code", t.issue_invitation(a)}, {"passphrase", TwoDevices::kPassphrase}});
        ASSERT_TRUE(held_at(stop.on_sponsor ? a : b, stop.point));
        b.halt(stop.signal);
    }
    // Stopped by request, the device went on from the point it was held at, then shut down.
    if (!stop.on_sponsor && stop.signal == SIGTERM) EXPECT_FALSE(b.logs("test stop point released by the shutdown").empty());
    if (stop.on_sponsor) {
        a.halt(SIGKILL);
        a.extra_env.erase(kStopAt);
        t.start(a);
    }
    b.extra_env.erase(kStopAt);
    t.start(b);
    expect_nothing_staged(b);

    const std::string completed = setup_state(b, "hasCompleted");
    if (stop.ends != Ends::either) EXPECT_EQ(completed, stop.ends == Ends::joined ? "true" : "false");
    if (completed == "true") {
        b.set_up = true;
        ASSERT_NO_FATAL_FAILURE(b.ready());
    } else {
        // Not set up, its history (none yet) intact: a new redeem goes through, the sponsor taking
        // back the device it may have admitted already.
        EXPECT_EQ(completed, "false");
        EXPECT_EQ(b.sql("SELECT count(*) FROM space_member WHERE device_id = '" + a.device_id() + "'"), "0")
            << "a sponsor that never confirmed is listed";
        const auto again = t.pair_through_api(a, b);
        ASSERT_EQ(again.status, 200u) << again.answer.dump();
    }
    const std::string copied = "copied on A after B's restart";
    ASSERT_EQ(a.copy(copied), 1);
    EXPECT_TRUE(b.clipboard_becomes(copied)) << "B does not sync with its sponsor";
}

INSTANTIATE_TEST_SUITE_P(EachStopPoint, InterruptedRedeem,
                         ::testing::Values(RedeemStop{"join.next_kek_stored", false, SIGKILL, Ends::free},
                                           RedeemStop{"join.next_slot_stored", false, SIGKILL, Ends::free},
                                           RedeemStop{"sponsor.before_confirm", true, SIGKILL, Ends::free},
                                           RedeemStop{"sponsor.before_confirm", true, SIGTERM, Ends::free},
                                           RedeemStop{"redeem.sponsor_recorded", false, SIGKILL, Ends::free},
                                           RedeemStop{"redeem.confirmed", false, SIGKILL, Ends::joined},
                                           RedeemStop{"join.slot_replaced", false, SIGKILL, Ends::joined},
                                           RedeemStop{"join.kek_replaced", false, SIGKILL, Ends::joined},
                                           RedeemStop{"join.next_slot_removed", false, SIGKILL, Ends::joined},
                                           // The user quits while the device is between two of its writes.
                                           RedeemStop{"join.next_kek_stored", false, SIGTERM, Ends::either},
                                           RedeemStop{"join.next_slot_stored", false, SIGTERM, Ends::either},
                                           RedeemStop{"redeem.sponsor_recorded", false, SIGTERM, Ends::either},
                                           RedeemStop{"redeem.confirmed", false, SIGTERM, Ends::either},
                                           RedeemStop{"join.slot_replaced", false, SIGTERM, Ends::either},
                                           RedeemStop{"join.kek_replaced", false, SIGTERM, Ends::either},
                                           RedeemStop{"join.next_slot_removed", false, SIGTERM, Ends::either}),
                         redeem_name);

}  // namespace

}  // namespace two_devices_interrupted_join_test
