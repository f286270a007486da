#include "tdlib/p2p/relay.hpp"

#include <charconv>

namespace tdlib::p2p {

std::optional<RelayAddress> parse_relay_url(std::string_view url) {
    static constexpr std::string_view kScheme = "relay://";
    if (!url.starts_with(kScheme)) return std::nullopt;
    url.remove_prefix(kScheme.size());
    if (url.ends_with('/')) url.remove_suffix(1);
    RelayAddress out;
    std::string_view port;
    if (url.starts_with('[')) {
        const auto close = url.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(url.substr(1, close - 1));
        const auto rest = url.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
        }
        if (out.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
    } else {
        const auto colon = url.find(':');
        out.host = std::string(url.substr(0, colon));
        if (colon != std::string_view::npos) port = url.substr(colon + 1);
        if (out.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos)
            return std::nullopt;
    }
    if (out.host.empty()) return std::nullopt;
    // A bare trailing colon comes in here with an empty port, which from_chars rejects; without a
    // colon the port stays at RelayAddress's default.
    if (!port.empty() || url.ends_with(':')) {
        unsigned p = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        // The end check rejects trailing text, as in 443x; the range check must precede the cast,
        // which would turn 65536 into 0.
        if (ec != std::errc{} || end != port.data() + port.size() || p == 0 || p > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(p);
    }
    return out;
}

std::expected<std::vector<std::string>, std::string> parse_relay_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto start = text.find_first_not_of(", \t\r\n", i);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(", \t\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const auto item = text.substr(start, end - start);
        // One bad item fails the whole list and is itself the error; empty text gives an empty
        // list.
        if (!parse_relay_url(item)) return std::unexpected(std::string(item));
        out.emplace_back(item);
        i = end;
    }
    return out;
}

}  // namespace tdlib::p2p
