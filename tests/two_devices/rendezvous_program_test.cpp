// Two daemons paired through the rendezvous program the project ships (not the in-process
// stand-in), with the certificate it makes (kept in a state directory), the daemons trusting its
// CA file; after a restart of the service the same daemons still pair new devices through it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "td_test/rendezvous_program.hpp"
#include "td_test/temp_dir.hpp"
#include "two_daemons.hpp"

namespace two_devices_rendezvous_program_test {

namespace {

using namespace std::chrono_literals;

TEST(TwoDevices, PairThroughTheRendezvousProgramAndATextCopiedOnAReachesB) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    td_test::TempDir state;
    const auto state_dir = (state.path() / "rendezvous").string();
    td_test::RendezvousProgram service({"--state-dir", state_dir}, {{"TD_LOG", "td_rendezvous=debug"}});
    ASSERT_FALSE(service.ca_file().empty()) << service.process().out_so_far();
    td_e2e::TwoDevices t;
    t.use_service(service.url(), service.ca_file());
    auto redeemed = t.pair_and_start();
    ASSERT_TRUE(redeemed);

    // Each lists the other.
    const auto a_members = t.a.api().get_json("/paired-devices");
    const auto b_members = t.b.api().get_json("/paired-devices");
    ASSERT_EQ(a_members.size(), 1u) << a_members.dump();
    ASSERT_EQ(b_members.size(), 1u) << b_members.dump();
    EXPECT_EQ(a_members[0]["deviceName"], "B");
    EXPECT_EQ(b_members[0]["deviceName"], "A");

    const std::string text = "through the rendezvous program " + std::to_string(::getpid());
    ASSERT_EQ(t.a.copy(text), 1);
    EXPECT_TRUE(t.b.clipboard_becomes(text));

    // The code went the whole way at the service: issued, resolved by B, consumed by A.
    const auto stopped = service.stop();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    for (const char* step : {"invitation created", "invitation resolved", "invitation consumed"})
        EXPECT_NE(stopped.err.find(step), std::string::npos) << step << " in " << stopped.err;

    // The service again, on its port with its state directory: A, untouched, issues through it,
    // and a new device C, trusting the same CA file, redeems that invitation.
    td_test::RendezvousProgram again({"--listen", "127.0.0.1:" + std::to_string(service.port()), "--state-dir", state_dir});
    ASSERT_EQ(again.url(), service.url());
    td_e2e::DeviceUnderTest c("C");
    t.start(c);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto joined = t.pair_through_api(t.a, c);
    ASSERT_EQ(joined.status, 200u) << joined.answer.dump();
    EXPECT_EQ(t.a.api().get_json("/paired-devices").size(), 2u);
}

}  // namespace

}  // namespace two_devices_rendezvous_program_test
