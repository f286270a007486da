#pragma once
// UTF-8 checks and conversions, Unicode white space and ASCII case helpers. "Characters" here
// are Unicode scalar values.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tdlib::text {

// Where a text stops being valid UTF-8.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Length of the bad sequence; none when the text ends inside a sequence that could still
    // have been completed.
    std::optional<std::size_t> error_len;

    std::string to_string() const;
    bool operator==(const Utf8Error&) const = default;
};

// The text itself when it is valid UTF-8 (no surrogates, no overlong forms, nothing above
// U+10FFFF).
std::expected<std::string_view, Utf8Error> validate_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The bytes decoded as UTF-8 with every maximal ill-formed subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Number of characters of a valid UTF-8 text.
std::size_t count_chars(std::string_view utf8);
// The first `max_chars` characters of a valid UTF-8 text (all of it when it is shorter).
std::string_view take_chars(std::string_view utf8, std::size_t max_chars);

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_whitespace(char32_t c);
// Whether a valid UTF-8 text holds any white space character.
bool contains_whitespace(std::string_view utf8);
// A valid UTF-8 text without Unicode white space at its ends.
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

char ascii_lower(char c);
std::string to_ascii_lower(std::string_view s);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);

// One character of a text: its value (U+FFFD for an ill-formed sequence), where it starts and
// how many bytes it takes.
struct CharAt {
    char32_t c = 0;
    std::size_t offset = 0;
    std::size_t len = 0;
    bool operator==(const CharAt&) const = default;
};

// Forward walk over the characters of a text: `for (CharAt ch : Utf8Chars(text))`.
class Utf8Chars {
public:
    explicit Utf8Chars(std::string_view utf8) : text_(utf8) {}

    class iterator {
    public:
        using value_type = CharAt;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(std::string_view text, std::size_t at) : text_(text) { load(at); }
        const CharAt& operator*() const { return cur_; }
        const CharAt* operator->() const { return &cur_; }
        iterator& operator++() {
            load(cur_.offset + cur_.len);
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const { return cur_.offset == o.cur_.offset; }

    private:
        void load(std::size_t at);
        std::string_view text_;
        CharAt cur_;
    };

    iterator begin() const { return {text_, 0}; }
    iterator end() const { return {text_, text_.size()}; }

private:
    std::string_view text_;
};

// The character that starts at byte `at` of the text (`at` below its size).
CharAt char_at(std::string_view utf8, std::size_t at);

}  // namespace tdlib::text
