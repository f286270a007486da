/*
 * Overlays two settings from environment variables, the relay list and the LAN discovery switch,
 * onto an endpoint configuration. Both are parsed into locals first and stored only after neither
 * failed, so a bad value leaves the configuration untouched. An unset variable keeps the field's
 * present value.
 */
#include "tdlib/p2p/environment.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tdlib/p2p/relay.hpp"

namespace tdlib::p2p {

std::expected<void, std::string> apply_environment(EndpointConfig& config, const EnvLookup& getenv) {
    const auto get = [&](const char* name) -> const char* { return getenv ? getenv(name) : std::getenv(name); };
    std::optional<std::vector<std::string>> relays;
    if (const char* v = get("TD_RELAY_URLS")) {
        auto list = parse_relay_list(v);
        if (!list) return std::unexpected("TD_RELAY_URLS: invalid relay URL \"" + list.error() + "\"");
        relays = std::move(*list);
    }
    std::optional<bool> discovery;
    if (const char* v = get("TD_LAN_DISCOVERY")) {
        std::string s(v);
        // std::tolower is undefined for negative values, so each byte is taken as unsigned char.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        if (s == "1" || s == "true" || s == "on" || s == "yes") {
            discovery = true;
        } else if (s.empty() || s == "0" || s == "false" || s == "off" || s == "no") {
            // Set but empty means off, unlike unset.
            discovery = false;
        } else {
            return std::unexpected("TD_LAN_DISCOVERY: expected 1/true/on/yes or 0/false/off/no, got \"" +
                                   std::string(v) + "\"");
        }
    }
    if (relays) config.relay_urls = std::move(*relays);
    if (discovery) config.discovery = *discovery;
    return {};
}

}  // namespace tdlib::p2p
