// A switch or a first redeem stopped at each of its stop points (the daemon held there by the
// test-only hook, then killed or terminated), or left by a sponsor that goes away, and the real
// daemon's next start with its purges and recoveries: the device ends in one space, every entry
// opens (an image stored as a blob file since the last start included), it syncs with the space it
// ended in, and it can switch or redeem again.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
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

std::string hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// The file of a secret-store entry whose name begins with `name` (the file store names each by
// the hex of its name), as a glob.
std::string secret_file_glob(std::string_view name) { return "*/keyring/" + hex(name) + "*.bin"; }

// What runs that are over leave behind: their migration keys in the secret store and the
// temporaries of blob-file copies. A start's recovery removes them beside the application, so
// after a start they are waited for (on a loaded machine that can take a while).
void expect_no_run_leftovers(const DeviceUnderTest& d) {
    const auto leftover = [&]() -> std::string {
        for (const auto& e : std::filesystem::directory_iterator(d.data_root() / "keyring"))
            if (e.path().filename().string().starts_with(hex("migration_key:"))) return "a migration key: " + e.path().string();
        for (const auto& f : std::filesystem::directory_iterator(d.data_root() / "vault" / "blobs")) {
            const auto name = f.path().string();
            if (name.ends_with(".switch-copy") || name.ends_with(".switch-copy.tmp")) return "a blob file's copy: " + name;
        }
        return "";
    };
    poll_until([&] { return leftover().empty(); }, 60s);
    EXPECT_EQ(leftover(), "") << "left behind by a run that is over";
}

// What a copy's write cut short leaves beside a blob file.
void plant_copy_temporary(const DeviceUnderTest& d) {
    for (const auto& f : std::filesystem::directory_iterator(d.data_root() / "vault" / "blobs")) {
        const auto name = f.path().filename().string();
        if (name.front() == '.' || name.find('.') != std::string::npos) continue;
        std::ofstream(f.path().string() + ".switch-copy.tmp") << "half a copy";
        return;
    }
    ADD_FAILURE() << "no blob file to plant a copy's temporary beside";
}

// A device's history: a text and an image, both read back through the local API.
struct History {
    std::string text = "copied on B before the switch";
    std::uint32_t seed = 99;
    std::string png;
    std::string text_id, image_id;

    // Copies the text and the image on `b`, which then holds `before` entries and these two.
    void make(DeviceUnderTest& b, long before = 0) {
        const auto image = td_test::noise_png(240, 160, seed);  // over 16 KiB: stored as a blob file
        png.assign(image.begin(), image.end());
        ASSERT_EQ(b.copy(text), before + 1);
        ASSERT_EQ(b.copy(png, "image/png"), before + 2);
        ASSERT_TRUE(poll_until([&] {
            return b.sql("SELECT count(*) FROM clipboard_snapshot_representation WHERE payload_state IN ('Staged', "
                         "'Processing')") == "0";
        }, 60s));
        // Newest first: the first image listed is this one.
        for (const auto& e : b.api().get_data("/clipboard/entries")) {
            if (e.value("preview", "") == text) {
                text_id = e.value("id", "");
            } else if (image_id.empty() && e.value("contentType", "").starts_with("image/")) {
                image_id = e.value("id", "");
            }
        }
        ASSERT_FALSE(text_id.empty() || image_id.empty());
        int blob_files = 0;
        for (const auto& f : std::filesystem::directory_iterator(b.data_root() / "vault" / "blobs"))
            blob_files += f.path().filename().string().front() != '.';
        ASSERT_GE(blob_files, 1) << "the image is not stored as a blob file";
    }

    // Every entry opens, the image from its blob file, once the start's recovery is done. A run
    // whose removal of the backups keeps failing stays recorded as swapped until they are gone.
    void expect_readable(DeviceUnderTest& b, bool backups_removed = true) const {
        ASSERT_TRUE(poll_until([&] {
            const auto progress = b.api().call("GET", "/v2/setup/migration-progress").body();
            return (backups_removed ? progress == R"({"phase":null,"backupRecordCount":0})"
                                    : progress.starts_with(R"({"phase":"swapped",)")) &&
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

// Starts the devices as they are configured: B holds a space of its own that A joined, with
// `history` made on B; D holds a space of its own.
void start_two_spaces(TwoDevices& t, DeviceUnderTest& d, History& history) {
    t.start(t.b);
    ASSERT_NO_FATAL_FAILURE(t.initialize_space(t.b, "passphrase of B's space"));
    t.start(t.a);
    ASSERT_EQ(t.pair_through_api(t.b, t.a, "passphrase of B's space").status, 200u);
    ASSERT_NO_FATAL_FAILURE(history.make(t.b));
    t.start(d);
    ASSERT_NO_FATAL_FAILURE(t.initialize_space(d, "passphrase of D's space"));
}

// Whether `d` and `peer` are members of one space: "11" when `d` lists `peer` as a space member and
// as a trusted peer, "00" when neither.
std::string listed_in(DeviceUnderTest& d, const DeviceUnderTest& peer) {
    return d.sql("SELECT count(*) FROM space_member WHERE device_id = '" + peer.device_id() + "'") +
           d.sql("SELECT count(*) FROM trusted_peer WHERE peer_device_id = '" + peer.device_id() + "'");
}

// B switches again, into the space it is not in: A's when it is in D's, D's otherwise.
void switch_back(TwoDevices& t, DeviceUnderTest& d, bool in_d) {
    auto& sponsor = in_d ? t.a : d;
    const nlohmann::json again = {{"code", t.issue_invitation(sponsor)},
                                  {"newPassphrase", in_d ? "passphrase of B's space" : "passphrase of D's space"}};
    auto switched = t.b.api().call("POST", "/v2/setup/switch-space", again.dump());
    ASSERT_EQ(switched.result_int(), 200u) << switched.body();
}

// A's space set up and B started, named, not set up.
void start_sponsor_and_newcomer(TwoDevices& t) {
    t.start(t.a);
    ASSERT_NO_FATAL_FAILURE(t.initialize_space(t.a));
    t.start(t.b);
    const nlohmann::json settings = {{"general", {{"deviceName", t.b.name()}}}};
    ASSERT_EQ(t.b.api().call("PUT", "/settings", settings.dump()).result_int(), 200u);
    ASSERT_NO_FATAL_FAILURE(t.b.ready());
}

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
    History history;
    ASSERT_NO_FATAL_FAILURE(start_two_spaces(t, d, history));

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
    plant_copy_temporary(b);
    t.start(b);

    ASSERT_NO_FATAL_FAILURE(history.expect_readable(b));
    expect_no_run_leftovers(b);
    // D is B's peer exactly when B ended in D's space.
    bool finished = stop.finished;
    if (stop.told != nullptr) {
        // The start's recovery runs beside the application: on a loaded machine it may take a minute.
        poll_until([&] { return setup_state(b, "interruptedSwitch") == stop.told; }, 60s);
        EXPECT_EQ(setup_state(b, "interruptedSwitch"), stop.told);
    } else {
        // Ended by the run itself (nothing to tell), or by the start after it, consistently.
        finished = listed_in(b, d) == "11";
        const auto told = setup_state(b, "interruptedSwitch");
        EXPECT_TRUE(told == "null" || told == (finished ? R"("finished")" : R"("abandoned")")) << told;
    }
    for (const auto& f : std::filesystem::directory_iterator(b.data_root() / "vault" / "blobs"))
        EXPECT_FALSE(f.path().string().ends_with(".switch-copy")) << f.path();
    expect_nothing_staged(b);
    EXPECT_EQ(listed_in(b, d), finished ? "11" : "00");
    EXPECT_EQ(listed_in(b, a), "11");

    // B's copies reach the space it is in: A's when the switch was abandoned, D's when finished.
    auto& peer = finished ? d : a;
    const std::string after = "copied on B after its restart";
    ASSERT_EQ(b.copy(after), 3);
    EXPECT_TRUE(peer.clipboard_becomes(after)) << peer.name() << " did not get B's copy";

    // And B switches again, into the other space.
    ASSERT_NO_FATAL_FAILURE(switch_back(t, d, finished));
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
    ASSERT_NO_FATAL_FAILURE(start_sponsor_and_newcomer(t));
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

namespace failed_writes {

// One write made to fail once, by the preloaded library of the tests: the kind of call ("rename",
// "unlink", "sql", or "read" for a file that cannot be read), a glob of its target (a path, or a
// statement's text), and which matching call fails once the test arms it.
struct FailedWrite {
    const char* name;
    const char* op;
    std::string match;
    int nth = 1;
};

void PrintTo(const FailedWrite& w, std::ostream* os) { *os << w.name; }

std::string failed_write_name(const ::testing::TestParamInfo<FailedWrite>& info) { return info.param.name; }

// Arms the failure in `d`'s daemon (started with it preloaded) when `arm` is called.
class FailOnce {
public:
    FailOnce(DeviceUnderTest& d, const FailedWrite& w, bool always = false) : dir_(d.home().path()) {
        d.extra_env["LD_PRELOAD"] = TD_FAIL_ONCE_LIB;
        // A sanitizer build checks that its runtime comes first; the library only wraps calls.
        const char* asan = std::getenv("ASAN_OPTIONS");
        d.extra_env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        d.extra_env["TD_TEST_FAIL_OP"] = w.op;
        d.extra_env["TD_TEST_FAIL_MATCH"] = w.match;
        d.extra_env["TD_TEST_FAIL_NTH"] = std::to_string(w.nth);
        if (always) d.extra_env["TD_TEST_FAIL_TIMES"] = "always";
        d.extra_env["TD_TEST_FAIL_ARM"] = (dir_ / "fail-armed").string();
        d.extra_env["TD_TEST_FAIL_FIRED"] = (dir_ / "fail-fired").string();
    }
    void arm() const { std::ofstream(dir_ / "fail-armed") << "armed"; }
    bool fired() const { return std::filesystem::exists(dir_ / "fail-fired"); }
    static void remove(DeviceUnderTest& d) {
        for (const char* name : {"LD_PRELOAD", "TD_TEST_FAIL_OP", "TD_TEST_FAIL_MATCH", "TD_TEST_FAIL_NTH",
                                 "TD_TEST_FAIL_TIMES", "TD_TEST_FAIL_ARM", "TD_TEST_FAIL_FIRED"})
            d.extra_env.erase(name);
    }

private:
    std::filesystem::path dir_;
};

// B asks to switch into D's space with the failure armed.
auto switch_into_d_failing(TwoDevices& t, DeviceUnderTest& d, const FailOnce& failing) {
    failing.arm();
    const nlohmann::json body = {{"code", t.issue_invitation(d)}, {"newPassphrase", "passphrase of D's space"}};
    return t.b.api().call("POST", "/v2/setup/switch-space", body.dump());
}

// A blob file itself (a UUID), not its copy or a temporary.
const std::string kBlobFile = "*/vault/blobs/*-*-*-*-*[0-9a-f]";

class FailedSwitchWrite : public ::testing::TestWithParam<FailedWrite> {};

// B holds a space of its own that A joined, with history (an image a blob file); B switches into
// D's space and one of its writes fails once. The switch ends, in D's space once D confirmed it;
// every copy made before and after opens, now and after a restart, and B switches back.
TEST_P(FailedSwitchWrite, TheSwitchEndsInOneSpaceAndLosesNothing) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    const auto& write = GetParam();
    TwoDevices t;
    auto& a = t.a;
    auto& b = t.b;
    DeviceUnderTest d("D");
    const FailOnce failing(b, write);
    History before;
    ASSERT_NO_FATAL_FAILURE(start_two_spaces(t, d, before));

    const auto switched = switch_into_d_failing(t, d, failing);
    ASSERT_TRUE(failing.fired()) << "the write did not fail";
    // D confirmed the switch exactly when it recorded B as its member.
    const bool finished = d.sql("SELECT count(*) FROM space_member WHERE device_id = '" + b.device_id() + "'") == "1" &&
                          listed_in(b, d) == "11";
    EXPECT_EQ(switched.result_int() == 200u, finished) << switched.body();

    // Copies made once the switch answered open, now and after a restart.
    History after{"copied on B after the failed write", 7};
    ASSERT_NO_FATAL_FAILURE(after.make(b, 2));
    ASSERT_NO_FATAL_FAILURE(before.expect_readable(b));
    ASSERT_NO_FATAL_FAILURE(after.expect_readable(b));
    b.stop();
    FailOnce::remove(b);
    t.start(b);
    ASSERT_NO_FATAL_FAILURE(before.expect_readable(b));
    ASSERT_NO_FATAL_FAILURE(after.expect_readable(b));
    expect_nothing_staged(b);
    expect_no_run_leftovers(b);
    // In exactly one space: D's when the switch ended there, B's own (with A) otherwise.
    EXPECT_EQ(listed_in(b, d), finished ? "11" : "00");
    EXPECT_EQ(listed_in(b, a), "11");

    ASSERT_NO_FATAL_FAILURE(switch_back(t, d, finished));
    ASSERT_NO_FATAL_FAILURE(before.expect_readable(b));
    ASSERT_NO_FATAL_FAILURE(after.expect_readable(b));
}

// The writes of a switch after the sponsor's confirmation is recorded: a live run makes them, and
// so does the start that finishes a run stopped there. The phase file's writes count from the
// run's first (Prepared, then the confirmation).
const FailedWrite kAfterConfirmation[] = {
    // The key committed (its slot, its key, then the second names removed) ...
    {"key_slot", "rename", "*/vault/keyslot.json"},
    {"key", "rename", secret_file_glob("kek:")},
    {"staged_slot_removed", "unlink", "*/vault/keyslot.next.json"},
    {"staged_key_removed", "unlink", secret_file_glob("kek-next:")},
    // ... the data re-sealed under it and the phase recorded ...
    {"inline_row", "sql", "UPDATE clipboard_snapshot_representation SET inline_data*"},
    {"blob_file", "rename", kBlobFile},
    {"swapped", "rename", "*/vault/.migration_state", 3},
    // ... and the backups dropped.
    {"setup_status", "rename", "*/vault/.setup_status"},
    {"backup_rows", "sql", "DELETE FROM clipboard_migration_backup*"},
    {"blob_copy", "unlink", "*.switch-copy"},
    {"migration_key", "unlink", secret_file_glob("migration_key:")},
    {"cleared", "rename", "*/vault/.migration_state", 4},
};
constexpr int kPhaseWritesBeforeConfirmed = 2;

std::vector<FailedWrite> live_switch_writes() {
    std::vector<FailedWrite> out{
        // Before the confirmation is recorded: B stays in its own space.
        {"sponsor_recorded", "rename", "*/vault/.join_sponsor"},
        {"confirmation", "rename", "*/vault/.migration_state", 2},
    };
    out.insert(out.end(), std::begin(kAfterConfirmation), std::end(kAfterConfirmation));
    return out;
}

INSTANTIATE_TEST_SUITE_P(EachWrite, FailedSwitchWrite, ::testing::ValuesIn(live_switch_writes()), failed_write_name);

// The writes after the confirmation as the start that finishes the switch makes them: the phase
// file's count starts there.
struct ResumeWrite {
    FailedWrite write;
    bool always;  // fails on every try, not once
};

void PrintTo(const ResumeWrite& w, std::ostream* os) { *os << w.write.name << (w.always ? " always" : " once"); }

std::vector<ResumeWrite> resume_writes() {
    std::vector<ResumeWrite> out;
    for (const bool always : {false, true}) {
        for (auto w : kAfterConfirmation) {
            if (w.match.ends_with("/.migration_state")) w.nth -= kPhaseWritesBeforeConfirmed;
            out.push_back({w, always});
        }
    }
    return out;
}

std::string resume_write_name(const ::testing::TestParamInfo<ResumeWrite>& info) {
    return std::string(info.param.write.name) + (info.param.always ? "_always" : "_once");
}

// Whether every entry the database holds opens: the listing shows only those that do.
void expect_every_entry_opens(DeviceUnderTest& b) {
    const auto listed = b.api().get_data("/clipboard/entries");
    EXPECT_EQ(std::to_string(listed.size()), b.sql("SELECT count(*) FROM clipboard_entry")) << "an entry no key opens";
}

// B, its switch into D's space finished: nothing of the run is left or held, every entry opens, it
// is a member of D's space beside A, and its next copy (its `entries`th) reaches D.
void expect_finished_in_d(TwoDevices& t, DeviceUnderTest& d, long entries) {
    auto& b = t.b;
    expect_every_entry_opens(b);
    EXPECT_EQ(setup_state(b, "heldSwitch"), "null");
    expect_nothing_staged(b);
    expect_no_run_leftovers(b);
    EXPECT_EQ(listed_in(b, d), "11");
    EXPECT_EQ(listed_in(b, t.a), "11");
    const std::string later = "copied on B once the switch finished";
    ASSERT_EQ(b.copy(later), entries);
    EXPECT_TRUE(d.clipboard_becomes(later)) << "D did not get B's copy";
}

constexpr const char* kCaptureHeld = "Clipboard capture paused while this device switches spaces, skipping clipboard change";

// What holds a confirmed switch, as the device's answers say it.
struct Hold {
    const char* held = "could not be finished";                 // what a second switch and a redeem are told
    const char* reset_told = "restart the daemon to finish it";  // why a reset is refused
    bool unlocks = true;                                         // whether the session can be unlocked meanwhile
};

// What a user may do while a confirmed switch is held: nothing of it abandons the switch or stores
// a copy under a key the next start drops.
void try_what_a_user_may(TwoDevices& t, DeviceUnderTest& b, DeviceUnderTest& d, const Hold& hold = {}) {
    const char* held = hold.held;
    const auto reset = b.api().call("POST", "/v2/setup/reset");
    EXPECT_EQ(reset.result_int(), 409u) << reset.body();
    EXPECT_NE(reset.body().find(hold.reset_told), std::string::npos) << reset.body();
    const nlohmann::json again = {{"code", t.issue_invitation(d)}, {"newPassphrase", "passphrase of D's space"}};
    const auto switched = b.api().call("POST", "/v2/setup/switch-space", again.dump());
    EXPECT_EQ(switched.result_int(), 409u) << switched.body();
    EXPECT_NE(switched.body().find(held), std::string::npos) << switched.body();
    const nlohmann::json own = {{"passphrase", "passphrase of B's space"},
                                {"passphraseConfirm", "passphrase of B's space"},
                                {"deviceName", b.name()}};
    EXPECT_EQ(b.api().call("POST", "/v2/setup/initialize", own.dump()).result_int(), 409u);
    const nlohmann::json redeem = {{"code", t.issue_invitation(d)}, {"passphrase", "passphrase of D's space"}};
    const auto redeemed = b.api().call("POST", "/v2/setup/redeem", redeem.dump());
    EXPECT_EQ(redeemed.result_int(), 409u) << redeemed.body();
    EXPECT_NE(redeemed.body().find(held), std::string::npos) << redeemed.body();
    // A device it invited would join the space it is leaving.
    const auto invited = b.api().call("POST", "/v2/setup/issue-invitation");
    EXPECT_EQ(invited.result_int(), 409u) << invited.body();
    EXPECT_NE(invited.body().find(held), std::string::npos) << invited.body();
    // Locked, the session would drop the only key that may open the history until the switch is
    // finished (the stored key material may be the joined space's already).
    const auto listed = b.api().get_data("/clipboard/entries").size();
    const auto lock = b.api().call("POST", "/encryption/lock");
    EXPECT_EQ(lock.result_int(), 409u) << lock.body();
    EXPECT_EQ(b.api().call("POST", "/encryption/unlock").result_int() / 100, hold.unlocks ? 2u : 5u);
    EXPECT_EQ(b.api().get_data("/clipboard/entries").size(), listed) << "lock and unlock changed what is listed";
    // A copy is held back, not stored under either key.
    const long before = b.entry_count();
    td_test::xclip_copy(b.display(), "copied on B while the switch is held");
    EXPECT_FALSE(b.wait_for_log(kCaptureHeld, 1, 30s).empty()) << "the copy was not held back";
    const auto state = b.api().get_json("/v2/setup/state");
    EXPECT_TRUE(state["heldSwitch"].is_string()) << state.dump();
    EXPECT_EQ(b.entry_count(), before);
}

class FailedResumeWrite : public ::testing::TestWithParam<ResumeWrite> {};

// B holds a space of its own that A joined, with `before` made on B; D holds a space of its own.
// B switches into D's space and is killed once D's confirmation is recorded.
void stop_once_confirmed(TwoDevices& t, DeviceUnderTest& d, History& before) {
    auto& b = t.b;
    b.extra_env[kStopAt] = "switch.handshake_done";
    ASSERT_NO_FATAL_FAILURE(start_two_spaces(t, d, before));
    {
        PendingCall switched(b, "/v2/setup/switch-space",
                             {{"code", t.issue_invitation(d)}, {"newPassphrase", "passphrase of D's space"}});
        ASSERT_TRUE(held_at(b, "switch.handshake_done"));
        b.halt(SIGKILL);
    }
    b.extra_env.erase(kStopAt);
}

// B's next start, with `failing` armed; its watcher says when it holds a copy back.
void start_failing(TwoDevices& t, const FailOnce& failing) {
    auto& b = t.b;
    failing.arm();
    b.extra_env["TD_LOG"] = "info,td_desktop::daemon::workers::clipboard_watcher=debug";
    t.start(b);
    b.extra_env.erase("TD_LOG");
}

// B, switching from its own space (with A) into D's, stops once D's confirmation is recorded; at
// its next start one write of the finish fails, once or on every try. Once, the start finishes the
// switch; always, it holds captures and entries from peers, says why, and refuses what would
// abandon the switch, and the start after finishes it. Nothing copied before or after is lost.
TEST_P(FailedResumeWrite, TheStartFinishesTheSwitchOrHoldsUntilOneDoes) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    const auto& [write, always] = GetParam();
    TwoDevices t;
    auto& b = t.b;
    DeviceUnderTest d("D");
    History before;
    ASSERT_NO_FATAL_FAILURE(stop_once_confirmed(t, d, before));

    const FailOnce failing(b, write, always);
    ASSERT_NO_FATAL_FAILURE(start_failing(t, failing));
    // Held while the finish runs; held for the run once it has failed.
    const auto held_for_the_run = [&] {
        const auto held = b.api().get_json("/v2/setup/state")["heldSwitch"];
        return held.is_string() && held.get<std::string>().find("could not be finished") != std::string::npos;
    };
    ASSERT_TRUE(poll_until([&] { return setup_state(b, "interruptedSwitch") == R"("finished")" || held_for_the_run(); }, 60s))
        << b.api().get_json("/v2/setup/state").dump();
    ASSERT_TRUE(failing.fired()) << "the write did not fail";
    const bool held = held_for_the_run();
    // The backups' removal failing on every try leaves the switch finished, and recorded.
    const bool backups_left = always && (write.match.find("clipboard_migration_backup") != std::string::npos ||
                                         write.match.ends_with(".switch-copy"));
    // Once is tried again; a write that always fails and that the switch cannot do without holds it.
    if (!always) {
        EXPECT_FALSE(held);
    }
    History after{"copied on B after the failed write", 7};
    if (held) {
        // Until the next start the history may be sealed under a key the session no longer holds;
        // nothing new is stored meanwhile.
        EXPECT_EQ(setup_state(b, "interruptedSwitch"), "null");
        ASSERT_NO_FATAL_FAILURE(try_what_a_user_may(t, b, d));
    } else {
        ASSERT_NO_FATAL_FAILURE(before.expect_readable(b, !backups_left));
        ASSERT_NO_FATAL_FAILURE(after.make(b, 2));
        ASSERT_NO_FATAL_FAILURE(after.expect_readable(b, !backups_left));
        expect_every_entry_opens(b);
        if (backups_left) {
            // A reset now would leave them for good: it tries their removal again, and is refused.
            const auto reset = b.api().call("POST", "/v2/setup/reset");
            EXPECT_EQ(reset.result_int(), 409u) << reset.body();
            EXPECT_NE(reset.body().find("the backups of the finished switch"), std::string::npos) << reset.body();
        }
    }

    b.stop();
    FailOnce::remove(b);
    t.start(b);
    ASSERT_NO_FATAL_FAILURE(before.expect_readable(b));
    // The start that finishes a run left recorded says so: it was never abandoned.
    if (held || backups_left) EXPECT_EQ(setup_state(b, "interruptedSwitch"), R"("finished")");
    if (held) {
        ASSERT_NO_FATAL_FAILURE(after.make(b, 2));
    }
    ASSERT_NO_FATAL_FAILURE(after.expect_readable(b));
    ASSERT_NO_FATAL_FAILURE(expect_finished_in_d(t, d, 5));

    // B switches back into A's space.
    ASSERT_NO_FATAL_FAILURE(switch_back(t, d, true));
    ASSERT_NO_FATAL_FAILURE(before.expect_readable(b));
    ASSERT_NO_FATAL_FAILURE(after.expect_readable(b));
}

INSTANTIATE_TEST_SUITE_P(EachWrite, FailedResumeWrite, ::testing::ValuesIn(resume_writes()), resume_write_name);

// A live switch whose key cannot be committed on any try holds for the run, as a failed start-up
// finish does: what a user may do meanwhile abandons nothing and stores nothing, and the next
// start finishes the switch with every entry readable.
TEST(HeldLiveSwitch, WhatAUserMayDoAbandonsNothingAndTheNextStartFinishesIt) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    auto& b = t.b;
    DeviceUnderTest d("D");
    const FailOnce failing(b, {"key_slot", "rename", "*/vault/keyslot.json"}, true);
    // The watcher says when it holds a copy back.
    b.extra_env["TD_LOG"] = "info,td_desktop::daemon::workers::clipboard_watcher=debug";
    History before;
    ASSERT_NO_FATAL_FAILURE(start_two_spaces(t, d, before));

    const auto switched = switch_into_d_failing(t, d, failing);
    ASSERT_TRUE(failing.fired()) << "the write did not fail";
    EXPECT_NE(switched.result_int(), 200u);
    EXPECT_NE(switched.body().find("could not be finished"), std::string::npos) << switched.body();
    ASSERT_NO_FATAL_FAILURE(try_what_a_user_may(t, b, d));

    b.stop();
    FailOnce::remove(b);
    b.extra_env.erase("TD_LOG");
    t.start(b);
    ASSERT_NO_FATAL_FAILURE(before.expect_readable(b));
    EXPECT_EQ(setup_state(b, "interruptedSwitch"), R"("finished")");
    ASSERT_NO_FATAL_FAILURE(expect_finished_in_d(t, d, 3));
}

// A read of the start that would finish a confirmed switch, failing on every try, and what the
// start's hold then says.
struct ResumeRead {
    FailedWrite read;
    Hold hold;
};

void PrintTo(const ResumeRead& r, std::ostream* os) { *os << r.read.name; }

std::string resume_read_name(const ::testing::TestParamInfo<ResumeRead>& info) { return info.param.read.name; }

class FailedSessionResume : public ::testing::TestWithParam<ResumeRead> {};

// B, switching from its own space (with A) into D's, stops once D's confirmation is recorded; at
// its next start the stored key, or the switch's record, cannot be read, so the session resume
// that would finish the switch fails. The start holds captures and entries from peers, says why,
// and what a user may do meanwhile abandons nothing; the start after finishes the switch with
// every entry readable.
TEST_P(FailedSessionResume, TheStartHoldsUntilALaterStartFinishesTheSwitch) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    const auto& [read, hold] = GetParam();
    TwoDevices t;
    auto& b = t.b;
    DeviceUnderTest d("D");
    History before;
    ASSERT_NO_FATAL_FAILURE(stop_once_confirmed(t, d, before));

    const FailOnce failing(b, read, true);
    ASSERT_NO_FATAL_FAILURE(start_failing(t, failing));
    ASSERT_FALSE(b.wait_for_log("background unlock: try_resume_session failed", 1, 60s).empty())
        << "the session resume did not fail";
    ASSERT_TRUE(failing.fired()) << "the read did not fail";
    const auto state = b.api().get_json("/v2/setup/state");
    ASSERT_TRUE(state["heldSwitch"].is_string()) << state.dump();
    EXPECT_NE(state["heldSwitch"].get<std::string>().find(hold.held), std::string::npos) << state.dump();
    EXPECT_EQ(state["interruptedSwitch"], nullptr) << state.dump();
    ASSERT_NO_FATAL_FAILURE(try_what_a_user_may(t, b, d, hold));

    b.stop();
    FailOnce::remove(b);
    t.start(b);
    ASSERT_NO_FATAL_FAILURE(before.expect_readable(b));
    EXPECT_EQ(setup_state(b, "interruptedSwitch"), R"("finished")");
    ASSERT_NO_FATAL_FAILURE(expect_finished_in_d(t, d, 3));
}

INSTANTIATE_TEST_SUITE_P(EachRead, FailedSessionResume,
                         ::testing::Values(ResumeRead{{"stored_key", "read", secret_file_glob("kek:")},
                                                      {"recorded and not finished yet", "restart the daemon to finish it", false}},
                                           // A reset says so too: it reads the record first.
                                           ResumeRead{{"switch_record", "read", "*/vault/.migration_state"},
                                                      {"could not be read", "the space switch record cannot be read", true}}),
                         resume_read_name);

// How a first redeem's failed write ends: joined, or free to redeem again.
class FailedRedeemWrite : public ::testing::TestWithParam<FailedWrite> {};

// B, not set up, redeems A's invitation and one of its writes fails once. B ends joined or not set
// up, never holding what the failed join staged: set up on its own then, its copies open after a
// restart and it switches into A's space; joined, its copies open and it syncs with A.
TEST_P(FailedRedeemWrite, TheDeviceEndsInOneSpaceOrNoneAndLosesNothing) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    const auto& write = GetParam();
    TwoDevices t;
    auto& a = t.a;
    auto& b = t.b;
    const FailOnce failing(b, write);
    ASSERT_NO_FATAL_FAILURE(start_sponsor_and_newcomer(t));

    failing.arm();
    const nlohmann::json body = {{"code", t.issue_invitation(a)}, {"passphrase", TwoDevices::kPassphrase}};
    const auto redeemed = b.api().call("POST", "/v2/setup/redeem", body.dump());
    ASSERT_TRUE(failing.fired()) << "the write did not fail";
    const bool joined = redeemed.result_int() == 200u;
    EXPECT_EQ(setup_state(b, "hasCompleted"), joined ? "true" : "false") << redeemed.body();
    expect_nothing_staged(b);
    if (joined) {
        b.set_up = true;
    } else {
        // Set up on its own, as a user whose join failed may do.
        EXPECT_EQ(listed_in(b, a), "00") << "a sponsor that never confirmed is listed";
        ASSERT_NO_FATAL_FAILURE(t.initialize_space(b, "passphrase of B's own space"));
    }
    History copies{"copied on B after the failed write"};
    ASSERT_NO_FATAL_FAILURE(copies.make(b));
    b.stop();
    FailOnce::remove(b);
    t.start(b);
    ASSERT_NO_FATAL_FAILURE(copies.expect_readable(b));
    expect_nothing_staged(b);
    EXPECT_EQ(listed_in(b, a), joined ? "11" : "00");

    if (joined) {
        const std::string copied = "copied on A after B's restart";
        ASSERT_NE(a.copy(copied), -1);
        EXPECT_TRUE(b.clipboard_becomes(copied)) << "B does not sync with its sponsor";
        return;
    }
    const nlohmann::json again = {{"code", t.issue_invitation(a)}, {"newPassphrase", TwoDevices::kPassphrase}};
    auto switched = b.api().call("POST", "/v2/setup/switch-space", again.dump());
    ASSERT_EQ(switched.result_int(), 200u) << switched.body();
    ASSERT_NO_FATAL_FAILURE(copies.expect_readable(b));
}

// B, not set up, redeems A's invitation; once A confirmed the join, B's key slot cannot be written on
// any try. The redeem fails, and a second one is refused with the reason rather than staging other
// key material over the confirmed one (its failure would drop it); B's next start finishes the join.
TEST(HeldJoin, ASecondRedeemIsRefusedAndTheNextStartFinishesTheJoin) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    auto& a = t.a;
    auto& b = t.b;
    const FailOnce failing(b, {"key_slot", "rename", "*/vault/keyslot.json"}, true);
    ASSERT_NO_FATAL_FAILURE(start_sponsor_and_newcomer(t));

    failing.arm();
    const nlohmann::json first = {{"code", t.issue_invitation(a)}, {"passphrase", TwoDevices::kPassphrase}};
    const auto redeemed = b.api().call("POST", "/v2/setup/redeem", first.dump());
    ASSERT_TRUE(failing.fired()) << "the write did not fail";
    EXPECT_NE(redeemed.result_int(), 200u) << redeemed.body();
    const nlohmann::json second = {{"code", t.issue_invitation(a)}, {"passphrase", TwoDevices::kPassphrase}};
    const auto again = b.api().call("POST", "/v2/setup/redeem", second.dump());
    EXPECT_EQ(again.result_int(), 409u) << again.body();
    EXPECT_NE(again.body().find("could not be finished"), std::string::npos) << again.body();

    b.stop();
    FailOnce::remove(b);
    t.start(b);
    EXPECT_EQ(setup_state(b, "hasCompleted"), "true");
    expect_nothing_staged(b);
    b.set_up = true;
    ASSERT_NO_FATAL_FAILURE(b.ready());
    EXPECT_EQ(listed_in(b, a), "11");
    const std::string copied = "copied on A once B's join was finished";
    ASSERT_NE(a.copy(copied), -1);
    EXPECT_TRUE(b.clipboard_becomes(copied)) << "B does not sync with its sponsor";
}

INSTANTIATE_TEST_SUITE_P(
    EachWrite, FailedRedeemWrite,
    ::testing::Values(
        // Before the confirmation is recorded: B is not set up.
        FailedWrite{"staged_key", "rename", secret_file_glob("kek-next:")},
        FailedWrite{"staged_slot", "rename", "*/vault/keyslot.next.json"},
        FailedWrite{"sponsor_recorded", "rename", "*/vault/.join_sponsor"},
        FailedWrite{"confirmation", "rename", "*/vault/.setup_status"},
        // After it: B joins.
        FailedWrite{"key_slot", "rename", "*/vault/keyslot.json"},
        FailedWrite{"key", "rename", secret_file_glob("kek:")},
        FailedWrite{"staged_slot_removed", "unlink", "*/vault/keyslot.next.json"},
        FailedWrite{"completed", "rename", "*/vault/.setup_status", 2}),
    failed_write_name);

}  // namespace failed_writes

}  // namespace

}  // namespace two_devices_interrupted_join_test
