// Issue → redeem end to end on loopback between two devices in their own profiles, with the
// rendezvous stand-in: the joiner's redeem covers resolve, connect, the four messages, the key
// derivation and both sides' records. Arg 0: cheap key-derivation parameters; arg 1: the space's
// real ones. Device set-up (profile, database, node) is not timed.
#include <benchmark/benchmark.h>

#include "pairing/pairing_devices.hpp"
#include "td_infra/security/key_material.hpp"
#include "td_test/rendezvous_stand_in.hpp"
#include "td_test/temp_dir.hpp"

namespace {

using namespace td_pairing_test;

void BM_IssueThenRedeem(benchmark::State& state) {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    td_test::TempDir dir;
    td_test::RendezvousStandIn rendezvous{dir.path()};
    rendezvous.serve_as_service();
    DeviceOptions sponsor_options{.device_id = "sponsor", .device_name = "Desk"};
    if (state.range(0) == 1) sponsor_options.kdf = td_infra::security::key_material::kDefaultKdfParams;
    PairingDevice sponsor(rt, dir / "sponsor", rendezvous.base_url(), rendezvous.ca_file(), sponsor_options);
    sponsor.create_space(rt, "bench-space", "passphrase");

    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "joiner-" + std::to_string(n++);
        auto joiner = std::make_unique<PairingDevice>(rt, dir / name, rendezvous.base_url(), rendezvous.ca_file(),
                                                      DeviceOptions{.device_id = name, .device_name = "Laptop"});
        state.ResumeTiming();

        const auto code = rt.block_on(sponsor.facade->issue_pairing_invitation()).value().code;
        auto redeemed = rt.block_on(joiner->facade->redeem_pairing_invitation({code, "passphrase"}));
        if (!redeemed) {
            state.SkipWithError(redeemed.error().to_string().c_str());
            break;
        }

        state.PauseTiming();
        joiner.reset();
        std::filesystem::remove_all(dir / name);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IssueThenRedeem)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
