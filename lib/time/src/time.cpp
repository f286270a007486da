/*
 * Converts between Unix time, civil UTC dates and RFC 3339 text. An instant is held as whole
 * seconds rounded down plus a non-negative nanosecond part, so times before 1970 need floor
 * division instead of the truncation of `/`. Parsing gathers the fields into a CivilDateTime,
 * turns them into a day count, subtracts the offset and leaves the range check to
 * from_unix_seconds. Formatting runs the other way, through civil().
 */
#include "tdlib/time/time.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "tdlib/time/rfc3339.hpp"

namespace tdlib::time {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1..12, since it indexes the table.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // January and February count towards the previous year, so the leap day comes last and the
    // month lengths follow one formula. For 1970-01-01 this gives year 1969, era 4, yoe 369, doy
    // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same years starting in March. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, hence 1 January; the last line adds the year back for
// January and February, making 1970.
void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Rounds down where `/` truncates towards zero: -1 / 1000 is 0 with a remainder and unlike signs,
// so the result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    // A sign or space fails like any other non-digit. After a failure `out` may hold a partial
    // value.
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

std::unexpected<Rfc3339Error> fail(const char* reason) { return std::unexpected(Rfc3339Error{reason}); }

}  // namespace

std::string Rfc3339Error::to_string() const { return "invalid RFC 3339 date-time: " + reason; }

std::optional<UtcDateTime> UtcDateTime::from_unix_seconds(std::int64_t seconds, std::uint32_t nanos) {
    if (seconds < kMinUnixSeconds || seconds > kMaxUnixSeconds || nanos >= 1'000'000'000) return std::nullopt;
    return UtcDateTime(seconds, nanos);
}

std::optional<UtcDateTime> UtcDateTime::from_unix_millis(std::int64_t millis) {
    // -1500 gives second -2 and remainder 500: the fraction counts forward from the earlier
    // second.
    const std::int64_t s = floor_div(millis, 1000);
    const std::int64_t rem = ((millis % 1000) + 1000) % 1000;  // s * 1000 can overflow at the extremes
    return from_unix_seconds(s, static_cast<std::uint32_t>(rem * 1'000'000));
}

std::optional<UtcDateTime> UtcDateTime::from_civil(const CivilDateTime& c) {
    // Year and month are tested before days_in_month uses them. Second 60 is refused here, unlike
    // in parse_rfc3339.
    if (c.year < 1 || c.year > 9999 || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > days_in_month(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 ||
        c.second < 0 || c.second > 59 || c.nanosecond >= 1'000'000'000) {
        return std::nullopt;
    }
    const std::int64_t s =
        days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
    return UtcDateTime(s, c.nanosecond);
}

UtcDateTime UtcDateTime::now() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::int64_t s = floor_div(ns, 1'000'000'000);
    // The range check can be left out: a 64-bit nanosecond count reaches only about 292 years
    // either side of 1970.
    return UtcDateTime(s, static_cast<std::uint32_t>(ns - s * 1'000'000'000));
}

CivilDateTime UtcDateTime::civil() const {
    CivilDateTime c;
    const std::int64_t days = floor_div(seconds_, kSecondsPerDay);
    const std::int64_t rest = seconds_ - days * kSecondsPerDay;
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest / 60 % 60);
    c.second = static_cast<int>(rest % 60);
    c.nanosecond = nanos_;
    return c;
}

std::expected<UtcDateTime, Rfc3339Error> UtcDateTime::parse_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.f+](Z|±HH:MM)
    CivilDateTime c;
    // The length test must stay ahead of the first index into `s`; 19 characters cover the fixed
    // positions up to the seconds.
    if (!digits(s, 0, 4, c.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, c.month) || s[7] != '-' ||
        !digits(s, 8, 2, c.day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, c.hour) || s[13] != ':' ||
        !digits(s, 14, 2, c.minute) || s[16] != ':' || !digits(s, 17, 2, c.second)) {
        return fail("expected YYYY-MM-DDTHH:MM:SS");
    }
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        const std::size_t start = ++pos;
        std::uint32_t ns = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are below a nanosecond and dropped.
            if (pos - start < 9) ns = ns * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++pos;
        }
        if (pos == start) return fail("empty fraction");
        // Scales a short fraction to nanoseconds: ".5" gives 5, and eight factors of ten make it
        // 500'000'000. With nine or more digits the loop does not run.
        for (std::size_t k = pos - start; k < 9; ++k) ns *= 10;
        c.nanosecond = ns;
    }
    int offset_minutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh = 0, om = 0;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
            return fail("malformed UTC offset");
        }
        if (oh > 23 || om > 59) return fail("UTC offset out of range");
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return fail("missing UTC offset");
    }
    if (pos != s.size()) return fail("trailing characters");

    // Month comes before day because days_in_month indexes by it. The fields come from `digits`
    // and cannot be negative, so the time needs upper bounds only.
    if (c.month < 1 || c.month > 12) return fail("month out of range");
    if (c.day < 1 || c.day > days_in_month(c.year, c.month)) return fail("day out of range");
    if (c.hour > 23 || c.minute > 59 || c.second > 60) return fail("time out of range");
    if (c.second == 60) {
        c.second = 59;
        c.nanosecond = 999'999'999;
    }
    // The local date may lie in year 0 or 10000 as long as the UTC instant does not.
    const std::int64_t local = days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 +
                               c.minute * 60 + c.second;
    // A positive offset means local time is ahead of UTC, hence the subtraction: 10:00 with -05:30
    // is -330 minutes and becomes 15:30.
    auto utc = from_unix_seconds(local - std::int64_t{offset_minutes} * 60, c.nanosecond);
    if (!utc) return fail("date-time out of range");
    return *utc;
}

namespace {

// Date and time to the second, without fraction or zone.
std::string date_time_text(const CivilDateTime& c) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace

std::string UtcDateTime::to_rfc3339() const {
    std::string out = date_time_text(civil());
    if (nanos_ != 0) {
        // Takes the shortest form that loses nothing: 120'300'000 is not a whole number of
        // milliseconds but is 120'300 microseconds, giving ".120300".
        if (nanos_ % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos_ / 1'000'000);
        } else if (nanos_ % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos_ / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos_);
        }
    }
    out += 'Z';
    return out;
}

std::string format_rfc3339_millis(std::chrono::system_clock::time_point t) {
    // `floor` rounds down before 1970 too, where duration_cast would truncate towards zero. The
    // clamp that follows keeps the value within what from_unix_millis accepts, so the optional
    // dereferenced below holds a value.
    const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::int64_t in_range = std::clamp<std::int64_t>(ms, UtcDateTime::kMinUnixSeconds * 1000,
                                                           UtcDateTime::kMaxUnixSeconds * 1000 + 999);
    const CivilDateTime c = UtcDateTime::from_unix_millis(in_range)->civil();
    return fmt::format("{}.{:03}Z", date_time_text(c), c.nanosecond / 1'000'000);
}

}  // namespace tdlib::time
