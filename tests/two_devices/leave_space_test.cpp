// A device leaving the space it shares: unpaired by the other device, or switching into a space of
// a third device, both through the local APIs.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "two_daemons.hpp"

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
    const auto refused = t.a.wait_for_log("clipboard receiver: unknown peer fingerprint; sending Rejected ack");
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
// under D's space key and still read back.
TEST(LeaveSpace, BSwitchesIntoAnotherSpaceAndItsHistoryStillReads) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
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
}

}  // namespace
