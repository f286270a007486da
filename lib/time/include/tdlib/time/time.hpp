#pragma once
// UTC instants of the years 1 to 9999: Unix seconds and milliseconds, civil date and time, and
// RFC 3339 text.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tdlib::time {

struct CivilDateTime {
    int year = 1970;  // 1..9999
    int month = 1;    // 1..12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;

    bool operator==(const CivilDateTime&) const = default;
};

struct Rfc3339Error {
    std::string reason;
    // "invalid RFC 3339 date-time: <reason>"
    std::string to_string() const;
    bool operator==(const Rfc3339Error&) const = default;
};

class UtcDateTime {
public:
    static constexpr std::int64_t kMinUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
    static constexpr std::int64_t kMaxUnixSeconds = 253402300799;  // 9999-12-31T23:59:59Z

    constexpr UtcDateTime() = default;  // the Unix epoch

    // None outside the years 1 to 9999 (or with nanos of a second or more).
    static std::optional<UtcDateTime> from_unix_seconds(std::int64_t seconds, std::uint32_t nanos = 0);
    static std::optional<UtcDateTime> from_unix_millis(std::int64_t millis);
    // None for a date or time that does not exist (30 February, hour 24, ...).
    static std::optional<UtcDateTime> from_civil(const CivilDateTime& civil);
    static UtcDateTime now();

    // A date and time with a UTC offset ("Z" or ±hh:mm), converted to UTC. A fraction of any
    // length is kept to the nanosecond; a leap second reads as the last instant of its minute.
    static std::expected<UtcDateTime, Rfc3339Error> parse_rfc3339(std::string_view text);
    // "YYYY-MM-DDTHH:MM:SSZ", with a fraction of 3, 6 or 9 digits only when it is not zero.
    std::string to_rfc3339() const;

    // Whole seconds, rounded towards the earlier second (also before 1970).
    std::int64_t unix_seconds() const { return seconds_; }
    std::uint32_t nanosecond() const { return nanos_; }
    std::int64_t unix_millis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }
    CivilDateTime civil() const;

    auto operator<=>(const UtcDateTime&) const = default;

private:
    constexpr UtcDateTime(std::int64_t s, std::uint32_t ns) : seconds_(s), nanos_(ns) {}
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;  // 0..999'999'999
};

}  // namespace tdlib::time
