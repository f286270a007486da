#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace td_test {
// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();
// The daemon's local API port for TD_PROFILE `profile` (a name other than "a", "b" and "dev").
std::uint16_t profile_api_port(std::string_view profile);
bool loopback_port_free(std::uint16_t port);
// A profile name whose API port is free at the moment and that no other test process on this
// machine is handed while this one runs.
std::string free_profile_name();
// A TCP port on 127.0.0.1, above the ephemeral range where there is room, that is free at the
// moment and that no other test process on this machine is handed while this one runs: one a
// restarted daemon finds free again.
std::uint16_t claim_free_port();
}
