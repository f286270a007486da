#pragma once
// UUIDs: random (version 4) and time-ordered (version 7) generation, lenient parsing, the
// lowercase hyphenated text form.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tdlib::text {

// The text is none of the accepted UUID forms. (The input is not echoed: it comes from outside.)
struct UuidError {
    std::string to_string() const { return "invalid UUID text"; }
    bool operator==(const UuidError&) const = default;
};

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil UUID
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // 122 bits from the operating system's random source.
    static Uuid new_v4();
    // Unix milliseconds in the top 48 bits, then random bits. Ids made by one process sort in
    // the order they were made, also within one millisecond.
    static Uuid new_v7();

    // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", 32 plain hexadecimal digits, the
    // hyphenated form in braces, and the hyphenated form after "urn:uuid:"; either letter case.
    static std::expected<Uuid, UuidError> parse(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    int version() const { return bytes_[6] >> 4; }
    bool is_nil() const { return *this == Uuid{}; }
    // The millisecond timestamp of a version 7 id.
    std::int64_t v7_unix_millis() const;

    // Lowercase hyphenated form (36 characters).
    std::string to_string() const;
    // 32 lowercase hexadecimal digits.
    std::string to_simple_string() const;

    auto operator<=>(const Uuid&) const = default;

private:
    Bytes bytes_{};
};

}  // namespace tdlib::text
