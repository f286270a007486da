#pragma once
// Structured logging: events with a level, a target (the module path), a message and named,
// typed fields. Each output's filter is consulted before anything is formatted.
//
//   TD_INFO("td_infra::db::pool", "database opened", {"path", path}, {"connections", 10});
//
// Or name the module once per file and let the target follow from the enclosing namespace:
//
//   namespace td_infra::db { TD_LOG_MODULE("td_infra::db::pool"); ... TDM_INFO("database opened", {"path", path}); }
//
// Spans (span.hpp) give events a context that follows a coroutine across threads.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tdlib::log {

__extension__ using i128 = __int128;
__extension__ using u128 = unsigned __int128;

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Bytes {
    std::vector<std::uint8_t> data;
};
// A value rendered with its display form ("%value").
struct Display {
    std::string text;
};
// A value rendered with its debug form ("?value").
struct Debug {
    std::string text;
};
// An error value, written as its display text.
struct ErrorValue {
    std::string text;
};

using Value = std::variant<std::string, std::int64_t, std::uint64_t, i128, u128, bool, double,
                           Bytes, Display, Debug, ErrorValue>;

struct Field {
    std::string_view name;
    Value value;

    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    Field(std::string_view n, double v) : name(n), value(v) {}
    Field(std::string_view n, float v) : name(n), value(static_cast<double>(v)) {}
    Field(std::string_view n, int v) : name(n), value(static_cast<std::int64_t>(v)) {}
    Field(std::string_view n, long v) : name(n), value(static_cast<std::int64_t>(v)) {}
    Field(std::string_view n, long long v) : name(n), value(static_cast<std::int64_t>(v)) {}
    Field(std::string_view n, unsigned v) : name(n), value(static_cast<std::uint64_t>(v)) {}
    Field(std::string_view n, unsigned long v) : name(n), value(static_cast<std::uint64_t>(v)) {}
    Field(std::string_view n, unsigned long long v) : name(n), value(static_cast<std::uint64_t>(v)) {}
    Field(std::string_view n, i128 v) : name(n), value(v) {}
    Field(std::string_view n, u128 v) : name(n), value(v) {}
    Field(std::string_view n, Bytes v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, Display v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, Debug v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, ErrorValue v) : name(n), value(std::move(v)) {}
};

// True when an event of `level` for `target` would be recorded by any output.
bool enabled(Level level, std::string_view target) noexcept;

// Records one event. Prefer the TD_* macros, which test `enabled` first.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// The same, with the source position shown by the console.
void emit_at(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
             const char* file, std::uint32_t line);

}  // namespace tdlib::log

// Names the log target of everything in the enclosing namespace (its module path).
#define TD_LOG_MODULE(path) [[maybe_unused]] constexpr std::string_view td_log_module_target = path

#define TD_LOG_EVENT(level, target, message, ...)                                                  \
    do {                                                                                            \
        if (::tdlib::log::enabled((level), (target))) {                                             \
            ::tdlib::log::emit_at((level), (target), (message), {__VA_ARGS__}, __FILE__, __LINE__); \
        }                                                                                           \
    } while (0)

#define TD_TRACE(target, message, ...) TD_LOG_EVENT(::tdlib::log::Level::Trace, target, message, ##__VA_ARGS__)
#define TD_DEBUG(target, message, ...) TD_LOG_EVENT(::tdlib::log::Level::Debug, target, message, ##__VA_ARGS__)
#define TD_INFO(target, message, ...) TD_LOG_EVENT(::tdlib::log::Level::Info, target, message, ##__VA_ARGS__)
#define TD_WARN(target, message, ...) TD_LOG_EVENT(::tdlib::log::Level::Warn, target, message, ##__VA_ARGS__)
#define TD_ERROR(target, message, ...) TD_LOG_EVENT(::tdlib::log::Level::Error, target, message, ##__VA_ARGS__)

// Target taken from TD_LOG_MODULE of the enclosing namespace.
#define TDM_TRACE(message, ...) TD_TRACE(td_log_module_target, message, ##__VA_ARGS__)
#define TDM_DEBUG(message, ...) TD_DEBUG(td_log_module_target, message, ##__VA_ARGS__)
#define TDM_INFO(message, ...) TD_INFO(td_log_module_target, message, ##__VA_ARGS__)
#define TDM_WARN(message, ...) TD_WARN(td_log_module_target, message, ##__VA_ARGS__)
#define TDM_ERROR(message, ...) TD_ERROR(td_log_module_target, message, ##__VA_ARGS__)

#include "tdlib/log/span.hpp"
