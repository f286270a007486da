#pragma once
// The endpoint settings the environment may give:
//   TD_RELAY_URLS     relay URLs ("relay://host[:port]", comma or space separated) to register
//                     with and be reached through; unset or empty: none
//   TD_LAN_DISCOVERY  "1", "true", "on" or "yes" (any case): local-network discovery on;
//                     "0", "false", "off", "no" or unset: off

#include <expected>
#include <functional>
#include <string>

#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p {

using EnvLookup = std::function<const char*(const char*)>;

// Applies what is set; an invalid value fails with a text naming the variable, and changes nothing.
std::expected<void, std::string> apply_environment(EndpointConfig& config, const EnvLookup& getenv = {});

}  // namespace tdlib::p2p
