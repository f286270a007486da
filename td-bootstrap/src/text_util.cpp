/*
 * Reads environment variables as text or as a bounded number of milliseconds. The second goes
 * through the first, so a value that is not UTF-8 counts as unset and gives the fallback without a
 * warning.
 */
#include "text_util.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_bootstrap::text {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !tdlib::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::chrono::milliseconds env_millis(const char* name, std::chrono::milliseconds fallback) {
    auto v = env_text(name);
    if (!v) return fallback;
    const auto t = tdlib::text::trim(*v);
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    // " 1500 " gives 1500. "1500ms" stops before the end, "0" and "86400001" are out of range, and
    // a number too large for 64 bits sets `ec`.
    if (ec != std::errc{} || end != t.data() + t.size() || ms == 0 || ms > 86'400'000) {
        TD_WARN("td_bootstrap::init", "environment variable is not a positive number of milliseconds (at most a day); ignored",
                {"name", std::string(name)});
        return fallback;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace td_bootstrap::text
