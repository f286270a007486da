// Test support: pairs two stopped profiles in one process, as two daemons would pair. Each side is
// assembled by the daemon's own composition root (stores, secret store, peer node on the profile's
// stable port); the sponsor issues an invitation through the rendezvous service and the joiner
// redeems it with the passphrase, over the two nodes. Prints one JSON line with the outcome.
//
//   td-test-pair --sponsor-profile A --joiner-profile B --passphrase P [--joiner-device-name N]
//                [--sponsor-env NAME=VALUE]... [--joiner-env NAME=VALUE]...
//
// Each side runs with this program's environment, TD_PROFILE set to its profile and its own
// NAME=VALUE assignments on top (a bare NAME unsets it): that is how two profiles with their own
// HOME, XDG directories, bind address or rendezvous settings are paired. The sponsor's profile
// must hold a space (td-test-init-space); the joiner's must not. Neither daemon may be running.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "td_application/facade/space_setup/facade.hpp"
#include "td_application/usecases/setup/switch_space.hpp"
#include "td_bootstrap/assembly.hpp"
#include "td_bootstrap/space_setup.hpp"
#include "tdlib/async/cancel_after.hpp"
#include "tdlib/async/runtime.hpp"

namespace {

namespace app = td_application;
using Notice = app::pairing_inbound::PairingCompletionNotice;

int usage() {
    std::fprintf(stderr,
                 "usage: td-test-pair --sponsor-profile A --joiner-profile B --passphrase P [--joiner-device-name N]\n"
                 "                    [--sponsor-env NAME=VALUE]... [--joiner-env NAME=VALUE]...\n");
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "td-test-pair: %s\n", message.c_str());
    return 1;
}

struct Side {
    std::string profile;
    std::map<std::string, std::optional<std::string>> env;
};

// One profile as the daemon assembles it, without its clipboard (pairing needs none).
struct Device {
    std::shared_ptr<td_bootstrap::assembly::AssembledDependencies> deps;
    std::shared_ptr<td_bootstrap::space_setup::SpaceSetupAssembly> space;
    std::shared_ptr<app::facade::space_setup::facade::SpaceSetupFacade> facade;
};

// The composition root reads its settings from the environment while it runs; nothing else in this
// process reads it meanwhile, and each side is assembled whole before the next one's variables are set.
void apply_environment(const Side& side) {
    for (const auto& [name, value] : side.env) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ::setenv("TD_PROFILE", side.profile.c_str(), 1);
    ::setenv("TD_DISABLE_SYSTEM_CLIPBOARD", "1", 1);
}

std::expected<Device, std::string> assemble(tdlib::async::Runtime& runtime, const Side& side,
                                            const std::map<std::string, std::optional<std::string>>& original) {
    // Back to this program's own environment, then the side's.
    for (const auto& [name, value] : original) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    apply_environment(side);
    auto built = td_bootstrap::assembly::assemble_dependencies(td_bootstrap::assembly::BootstrapConfig{});
    if (!built) return std::unexpected(side.profile + ": " + built.error().to_string());
    Device d;
    d.deps = std::make_shared<td_bootstrap::assembly::AssembledDependencies>(std::move(*built));
    auto space = runtime.block_on(td_bootstrap::space_setup::build_space_setup_assembly(*d.deps));
    if (!space) return std::unexpected(side.profile + ": " + space.error().to_string());
    d.space = std::make_shared<td_bootstrap::space_setup::SpaceSetupAssembly>(std::move(*space));
    d.facade = std::make_shared<app::facade::space_setup::facade::SpaceSetupFacade>(
        d.deps->setup_status, d.deps->space_access, nullptr,
        std::make_shared<app::usecases::setup::switch_space::SwitchSpaceUseCase>(
            app::usecases::setup::switch_space::SwitchSpacePorts{.setup_status = d.deps->setup_status,
                                                                 .migration_state = d.deps->migration_state}),
        nullptr,
        d.space->pairing->issue_invitation, d.space->pairing->handles.redeem);
    return d;
}

// The sponsor's own record of the outcome: it has admitted the joiner once this arrives.
std::optional<Notice> next_notice(tdlib::async::Runtime& runtime, tdlib::async::broadcast::Receiver<Notice>& rx,
                                  std::chrono::milliseconds limit) {
    tdlib::async::CancellationToken token;
    auto timer = runtime.spawn(tdlib::async::cancel_after(limit, token));
    auto got = runtime.block_on(rx.recv(token));
    timer.abort();
    if (!got) return std::nullopt;
    return std::move(*got);
}

}  // namespace

int main(int argc, char** argv) {
    Side sponsor, joiner;
    std::optional<std::string> passphrase, joiner_name;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--sponsor-profile") {
            sponsor.profile = value;
        } else if (arg == "--joiner-profile") {
            joiner.profile = value;
        } else if (arg == "--passphrase") {
            passphrase = value;
        } else if (arg == "--joiner-device-name") {
            joiner_name = value;
        } else if (arg == "--sponsor-env" || arg == "--joiner-env") {
            auto& env = (arg == "--sponsor-env" ? sponsor : joiner).env;
            const auto eq = value.find('=');
            if (eq == 0) return usage();
            if (eq == std::string::npos) {
                env[value] = std::nullopt;
            } else {
                env[value.substr(0, eq)] = value.substr(eq + 1);
            }
        } else {
            return usage();
        }
    }
    if (sponsor.profile.empty() || joiner.profile.empty() || !passphrase) return usage();

    // What each side's assignments replace, to restore before the other side's.
    std::map<std::string, std::optional<std::string>> original;
    for (const Side* s : {&sponsor, &joiner}) {
        for (const auto& [name, value] : s->env) {
            const char* v = std::getenv(name.c_str());
            original[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }

    tdlib::async::Runtime runtime({.worker_threads = 2});
    auto a = assemble(runtime, sponsor, original);
    if (!a) return fail(a.error());
    auto b = assemble(runtime, joiner, original);
    if (!b) return fail(b.error());

    // The sponsor offers its space's key slot from an unlocked session, as its daemon would.
    auto resumed = runtime.block_on(a->facade->try_resume_session());
    if (!resumed) return fail("sponsor: " + resumed.error().to_string());
    if (!*resumed) return fail("sponsor: the profile has no space to share (or its key is not in its secret store)");

    if (joiner_name) {
        auto settings = runtime.block_on(b->deps->settings->load());
        if (!settings) return fail("joiner: settings: " + settings.error().to_string());
        settings->general.device_name = *joiner_name;
        if (auto saved = runtime.block_on(b->deps->settings->save(*settings)); !saved)
            return fail("joiner: settings: " + saved.error().to_string());
    }

    auto notices = a->space->pairing->handles.completions.subscribe();
    const auto started = std::chrono::steady_clock::now();
    auto issued = runtime.block_on(a->facade->issue_pairing_invitation());
    if (!issued) return fail("issue invitation: " + issued.error().to_string());
    app::usecases::pairing::redeem_invitation::RedeemPairingInvitationCommand command{issued->code, *passphrase};
    auto redeemed = runtime.block_on(b->facade->redeem_pairing_invitation(std::move(command)));
    if (!redeemed) return fail("redeem invitation: " + redeemed.error().to_string());
    const auto notice = next_notice(runtime, notices, std::chrono::seconds(30));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!notice) return fail("the sponsor reported no outcome");
    if (const auto* failed = std::get_if<Notice::PairingFailed>(&notice->value))
        return fail("sponsor: " + failed->reason);

    // The nodes let their ports go before the daemons take them again.
    for (auto* d : {&*a, &*b}) {
        runtime.block_on(td_infra::network::peer_node::shutdown(*d->space->node));
        if (d->deps->pool) d->deps->pool->close();
    }

    nlohmann::ordered_json out{
        {"sponsorDeviceId", redeemed->sponsor_device_id},
        {"joinerDeviceId", redeemed->self_device_id},
        {"spaceId", redeemed->space_id},
        {"sponsorFingerprint", redeemed->sponsor_identity_fingerprint},
        {"joinerFingerprint", redeemed->self_identity_fingerprint},
        {"pairingMs", std::chrono::duration<double, std::milli>(elapsed).count()},
    };
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    return 0;
}
