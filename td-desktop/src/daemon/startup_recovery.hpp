#pragma once
// "background unlock": after a restart, resumes the encryption session when auto-unlock applies,
// resumes an interrupted space switch, probes the paired peers, and without a graphical shell in
// charge opens the capture gate and fires the ready signal.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td_core/daemon_signals.hpp"
#include "td_core/settings/settings_port.hpp"
#include "td_desktop/daemon/ports.hpp"
#include "td_desktop/daemon/run_mode.hpp"

namespace td_desktop::daemon {

struct StartupRecoveryInputs {
    std::shared_ptr<td_core::SettingsPort> settings;  // absent: the defaults
    std::shared_ptr<EncryptionRecoveryPort> encryption;  // absent: nothing to resume
    std::shared_ptr<SpaceSetupPort> space_setup;         // absent: the profile has no space
    std::shared_ptr<td_core::ReadySignal> ready_signal;
    std::shared_ptr<td_core::CaptureGate> capture_gate;
    DaemonRunMode mode = DaemonRunMode::Standalone;
};

// Holds captures when a confirmed space switch is recorded (or when the record cannot be read),
// before anything can resume the session under the key the device is leaving. The start awaits
// it before the local API serves, so no unlock or ready call comes first.
boost::asio::awaitable<void> hold_recorded_switch(const StartupRecoveryInputs& inputs);

// The rest of the recovery, after that hold. Every failure is logged; nothing is returned.
boost::asio::awaitable<void> recover_after_hold(StartupRecoveryInputs inputs);

// Both, in order.
boost::asio::awaitable<void> run_startup_recovery(StartupRecoveryInputs inputs);

}  // namespace td_desktop::daemon
