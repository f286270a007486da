// A device leaving the space it shares: unpaired by the other device, or switching into a space of
// a third device, both through the local APIs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "td_test/images.hpp"
#include "two_daemons.hpp"

namespace two_devices_leave_space_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;

constexpr const char* kApplied = "inbound clipboard applied; broadcasting WS event";
constexpr const char* kDispatched = "outbound: dispatch_capture completed";

// Once A has unpaired B, A sends B nothing, and A's receiver turns away what B still sends it.
TEST(LeaveSpace, AfterAUnpairsBNeitherDeviceTakesTheOthersCopies) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    const auto b_at = t.b.dial_address();
    ASSERT_TRUE(b_at);

    const std::string before = "copied on A while B is paired";
    ASSERT_EQ(t.a.copy(before), 1);
    ASSERT_TRUE(t.b.clipboard_becomes(before));
    ASSERT_EQ(t.b.wait_for_log(kApplied).size(), 1u);

    const nlohmann::json unpair = {{"peerId", t.b.device_id()}};
    auto unpaired = t.a.api().call("POST", "/pairing/unpair", unpair.dump());
    EXPECT_EQ(unpaired.result_int(), 204u) << unpaired.body();
    EXPECT_EQ(unpaired.body(), "");
    EXPECT_EQ(t.a.api().get_json("/paired-devices"), nlohmann::json::array());

    // A's next copy goes to nobody: its send reports no peer, and B's clipboard and history keep
    // the earlier copy.
    const std::string after = "copied on A after unpairing B";
    ASSERT_EQ(t.a.copy(after), 2);
    const auto sent = t.a.wait_for_log(kDispatched, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["accepted"], 0);
    EXPECT_EQ(sent[1]["offline"], 0);
    EXPECT_FALSE(t.b.clipboard_becomes(after, "", 3s));
    EXPECT_EQ(td_test::xclip_paste(t.b.display()), before);
    EXPECT_EQ(t.b.logs(kApplied).size(), 1u);
    const auto on_b = t.b.api().get_data("/clipboard/entries");
    ASSERT_EQ(on_b.size(), 1u) << on_b.dump();
    EXPECT_EQ(on_b[0]["preview"], before);

    // B still counts A as a member and sends it its own copy; A does not know B's key any more.
    const std::string from_b = "copied on B after A unpaired it";
    ASSERT_EQ(t.b.copy(from_b), 2);
    const auto refused = t.a.wait_for_log("clipboard receiver: connection from a peer that is not a space member; closing it");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0].value("remote", ""), b_at->id.to_hex());
    const auto b_sent = t.b.wait_for_log(kDispatched);
    ASSERT_EQ(b_sent.size(), 1u);
    EXPECT_EQ(b_sent[0]["accepted"], 0);
    EXPECT_TRUE(t.a.logs(kApplied).empty());
    EXPECT_EQ(t.a.entry_count(), 2);
    EXPECT_EQ(td_test::xclip_paste(t.a.display()), after);
}

// B, paired with A and holding history, moves into D's space: its stored items are re-encrypted
// under D's space key and still read back, and what A goes on sending it is dropped with a warning.
TEST(LeaveSpace, BSwitchesIntoAnotherSpaceAndItsHistoryStillReads) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    // Every frame B drops gets a line, the ones it is not warned about at debug.
    t.b.extra_env["TD_LOG"] = "info,td_application::usecases::clipboard_sync::ingest_inbound=debug";
    ASSERT_TRUE(t.pair_and_start());
    DeviceUnderTest d("D");
    t.start(d);
    ASSERT_NO_FATAL_FAILURE(t.initialize_space(d, "passphrase of D's space"));

    // One entry from A, one of B's own.
    const std::string from_a = "copied on A before the switch";
    ASSERT_EQ(t.a.copy(from_a), 1);
    ASSERT_TRUE(t.b.clipboard_becomes(from_a));
    ASSERT_EQ(t.b.wait_for_log(kApplied).size(), 1u);
    const std::string own = "copied on B before the switch";
    ASSERT_EQ(t.b.copy(own), 2);
    std::map<std::string, std::string> texts;  // entry id -> text
    for (const auto& e : t.b.api().get_data("/clipboard/entries")) texts[e.value("id", "")] = e.value("preview", "");
    ASSERT_EQ(texts.size(), 2u);

    const std::string inline_reps = "SELECT count(*) FROM clipboard_snapshot_representation WHERE inline_data IS NOT NULL";
    const std::string stored = "SELECT group_concat(hex(inline_data)) FROM (SELECT inline_data FROM clipboard_snapshot_representation"
                               " WHERE inline_data IS NOT NULL ORDER BY id)";
    const long entries_with_inline = std::stol(t.b.sql(
        "SELECT count(DISTINCT e.entry_id) FROM clipboard_entry e JOIN clipboard_snapshot_representation r"
        " ON r.event_id = e.event_id WHERE r.inline_data IS NOT NULL"));
    ASSERT_EQ(entries_with_inline, 2);
    const long reps_before = std::stol(t.b.sql(inline_reps));
    const auto sealed_before = t.b.sql(stored);

    const auto code = t.issue_invitation(d);
    ASSERT_FALSE(code.empty());
    const nlohmann::json body = {{"code", code}, {"newPassphrase", "passphrase of D's space"}};
    auto switched = t.b.api().call("POST", "/v2/setup/switch-space", body.dump());
    ASSERT_EQ(switched.result_int(), 200u) << switched.body();
    const auto answer = nlohmann::json::parse(switched.body(), nullptr, false);
    EXPECT_EQ(answer["sponsorDeviceId"], d.device_id());
    EXPECT_EQ(answer["selfDeviceId"], t.b.device_id());
    ASSERT_TRUE(answer["migratedRecords"].is_number_unsigned()) << answer.dump();
    // Every inline payload counts (other sealed items, such as titles, may count too).
    EXPECT_GE(answer["migratedRecords"].get<long>(), reps_before);

    EXPECT_EQ(t.b.api().call("GET", "/v2/setup/migration-progress").body(), R"({"phase":null,"backupRecordCount":0})");
    EXPECT_EQ(t.b.sql("SELECT count(*) FROM clipboard_migration_backup"), "0");
    EXPECT_EQ(std::stol(t.b.sql(inline_reps)), reps_before);
    EXPECT_NE(t.b.sql(stored), sealed_before) << "the inline data was not rewritten";
    for (const auto& [id, text] : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(t.b.api().get_data("/clipboard/entries/" + id)["content"], text);
    }

    // A still lists B and sends it every copy, which B, now under D's key, cannot open: B says so
    // once, naming A and why. The acknowledgement is given before the copy is opened, so A's
    // report counts B as having accepted each one.
    const long on_a = t.a.entry_count(), on_b = t.b.entry_count();
    constexpr int kAfter = 3;
    for (int i = 1; i <= kAfter; ++i) ASSERT_EQ(t.a.copy(fmt::format("copied on A after B switched, {}", i)), on_a + i);
    const auto sent = t.a.wait_for_log(kDispatched, 1 + kAfter);
    ASSERT_EQ(sent.size(), 1u + kAfter);
    EXPECT_EQ(sent.back()["accepted"], 1);
    const auto dropped = t.b.wait_for_log("ingest: decrypt failed; dropping frame", kAfter);
    ASSERT_EQ(dropped.size(), static_cast<std::size_t>(kAfter));
    std::vector<std::string> warned;
    for (const auto& line : dropped) {
        EXPECT_EQ(line.value("peer", ""), t.a.device_id());
        if (line.value("level", "") == "WARN") warned.push_back(line.value("peer_name", "") + ": " + line.value("reason", ""));
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("another space"), std::string::npos) << warned[0];
    EXPECT_EQ(t.b.entry_count(), on_b);
}

// Copies `from` to `to` file by file, as a backup tool does: the same modes and modification
// times, directories' times set once their contents are in.
void copy_file_by_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::path, fs::path>> dirs{{from, to}};
    fs::create_directories(to);
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const auto target = to / fs::relative(e.path(), from);
        if (e.is_symlink()) {
            fs::copy_symlink(e.path(), target);
        } else if (e.is_directory()) {
            fs::create_directory(target);
            dirs.emplace_back(e.path(), target);
        } else if (e.is_regular_file()) {
            fs::copy_file(e.path(), target);
            fs::permissions(target, fs::status(e.path()).permissions());
            fs::last_write_time(target, fs::last_write_time(e.path()));
        }
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        fs::permissions(it->second, fs::status(it->first).permissions());
        fs::last_write_time(it->second, fs::last_write_time(it->first));
    }
}

// B's profile, stopped, copied file by file with its secret store and put back in place of the
// original, as a restore from a backup does: after the start that follows, it still switches into
// D's space, and its history reads under D's key.
TEST(LeaveSpace, AProfileRestoredFromAFileCopySwitches) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    auto& b = t.b;
    t.start(b);
    ASSERT_NO_FATAL_FAILURE(t.initialize_space(b, "passphrase of B's space"));
    constexpr int kTexts = 150, kImages = 3;
    for (int i = 0; i < kTexts; ++i) ASSERT_EQ(b.copy(fmt::format("entry {} of the restored history", i)), i + 1);
    for (int i = 0; i < kImages; ++i) {
        const auto png = td_test::noise_png(200 + i, 150);  // over 16 KiB: stored as blob files
        ASSERT_EQ(b.copy(std::string(png.begin(), png.end()), "image/png"), kTexts + i + 1);
    }
    const std::string unsettled =
        "SELECT count(*) FROM clipboard_snapshot_representation WHERE payload_state IN ('Staged', 'Processing')";
    ASSERT_TRUE(td_e2e::poll_until([&] { return b.sql(unsettled) == "0"; }, 60s));
    std::map<std::string, std::string> texts;  // entry id -> text
    for (const auto& e : b.api().get_data("/clipboard/entries?limit=500"))
        if (e.value("preview", "").starts_with("entry ")) texts[e.value("id", "")] = e.value("preview", "");
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kTexts));
    b.stop();

    const auto home = b.home().path();
    const auto copy = t.dir() / "copy-of-b";
    copy_file_by_file(home, copy);
    for (const auto& e : std::filesystem::directory_iterator(home)) std::filesystem::remove_all(e.path());
    copy_file_by_file(copy, home);

    t.start(b);
    DeviceUnderTest d("D");
    t.start(d);
    ASSERT_NO_FATAL_FAILURE(t.initialize_space(d, "passphrase of D's space"));
    const nlohmann::json body = {{"code", t.issue_invitation(d)}, {"newPassphrase", "passphrase of D's space"}};
    auto switched = b.api().call("POST", "/v2/setup/switch-space", body.dump());
    ASSERT_EQ(switched.result_int(), 200u) << switched.body();
    const auto answer = nlohmann::json::parse(switched.body(), nullptr, false);
    EXPECT_GE(answer.value("migratedRecords", 0L), kTexts);
    EXPECT_EQ(b.api().call("GET", "/v2/setup/migration-progress").body(), R"({"phase":null,"backupRecordCount":0})");
    for (const auto& [id, text] : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(b.api().get_data("/clipboard/entries/" + id)["content"], text);
    }
}

}  // namespace

}  // namespace two_devices_leave_space_test
