/*
 * Brings the daemon back to a working state after a restart, as a chain of steps that log their
 * failures and carry on. The hold on a recorded space switch must come first, because the later
 * steps can resume the encryption session. Only the result of that resume is carried forward: it
 * decides whether captures may open at the end.
 */
#include "daemon/startup_recovery.hpp"

#include <optional>
#include <utility>

#include "td_desktop/daemon/app.hpp"
#include "tdlib/log/log.hpp"

namespace td_desktop::daemon {
namespace {
constexpr const char* kTarget = "td_desktop::daemon::startup_recovery";
}  // namespace

boost::asio::awaitable<void> hold_recorded_switch(const StartupRecoveryInputs& in) {
    if (in.space_setup) co_await in.space_setup->hold_recorded_switch();
}

// Keeps the inputs in its own frame, so the reference the hold takes stays valid until they are
// moved on.
boost::asio::awaitable<void> run_startup_recovery(StartupRecoveryInputs in) {
    co_await hold_recorded_switch(in);
    co_await recover_after_hold(std::move(in));
}

boost::asio::awaitable<void> recover_after_hold(StartupRecoveryInputs in) {
    bool auto_unlock = true;
    // Standalone skips the settings altogether and unlocks; the other modes follow the user's
    // auto-unlock setting.
    if (in.mode != DaemonRunMode::Standalone) {
        // Settings that cannot be loaded count as the defaults, silently.
        auto_unlock = td_core::Settings{}.security.auto_unlock_enabled;
        if (in.settings) {
            auto settings = co_await in.settings->load();
            if (settings) auto_unlock = settings->security.auto_unlock_enabled;
        }
    }

    bool session_resumed = false;
    if (in.encryption) {
        auto span = TD_INFO_SPAN(kTarget, "daemon.startup.recover_encryption_session");
        std::optional<tdlib::log::Span::Entered> entered(span.enter());
        auto r = co_await recover_encryption_session(*in.encryption, auto_unlock);
        // Leaves the span before the result is handled, so the lines below are logged outside it.
        entered.reset();
        if (r) {
            session_resumed = *r;
        } else {
            TD_WARN(kTarget, "background unlock: recover_encryption_session failed", {"error", r.error()});
        }
    }

    if (!in.space_setup) {
        TD_INFO(kTarget, "background unlock: no space on this profile — skipping resume/probe");
    } else {
        // Runs whether or not the encryption session was resumed; peers are probed only when a
        // space is reported.
        auto has_space = co_await in.space_setup->try_resume_session();
        if (!has_space) {
            TD_WARN(kTarget, "background unlock: try_resume_session failed", {"error", has_space.error()});
        } else if (!*has_space) {
            TD_INFO(kTarget, "background unlock: no space on this profile — skipping resume/probe");
        } else {
            auto probe = co_await in.space_setup->ensure_reachable_all();
            if (!probe) TD_WARN(kTarget, "background unlock: presence probe failed", {"error", probe.error()});
        }
    }

    // Hybrid with a resumed session opens the gate and signals ready; GuiManaged does neither, and
    // nor does a failed or declined resume.
    if (in.mode != DaemonRunMode::GuiManaged && session_resumed) {
        if (in.capture_gate) in.capture_gate->open();
        if (in.ready_signal) in.ready_signal->notify();
        TD_INFO(kTarget, "background unlock: persistent mode auto-triggered deferred services");
    }
}

}  // namespace td_desktop::daemon
