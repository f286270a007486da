// Interim sink: plain lines on standard error at INFO and above until the real facility lands.
#include "tdlib/log/log.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace tdlib::log {

bool enabled(Level level, std::string_view) noexcept { return level >= Level::Info; }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    static std::mutex mu;
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message);
    for (const auto& f : fields) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) line += fmt::format(" {}={}", f.name, v);
                else if constexpr (std::is_same_v<T, Display> || std::is_same_v<T, Debug>) line += fmt::format(" {}={}", f.name, v.text);
                else if constexpr (std::is_same_v<T, Bytes>) line += fmt::format(" {}=<{} bytes>", f.name, v.data.size());
                else if constexpr (std::is_same_v<T, i128> || std::is_same_v<T, u128>) line += fmt::format(" {}={}", f.name, static_cast<long long>(v));
                else line += fmt::format(" {}={}", f.name, v);
            },
            f.value);
    }
    line += '\n';
    std::lock_guard lk(mu);
    std::fputs(line.c_str(), stderr);
}

}  // namespace tdlib::log
