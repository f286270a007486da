#pragma once
// application/x-www-form-urlencoded decoding of query strings and form bodies.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tdlib::url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// As browsers decode: pairs split at "&" (empty pieces skipped), name and value at the first "=",
// "+" is a space, percent escapes decoded (a malformed escape stays literally), and bytes that are
// not UTF-8 become U+FFFD. Pairs keep their order; repeated names are all kept.
FormPairs decode_form(std::string_view input);

struct FormError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    friend bool operator==(const FormError&, const FormError&) = default;
};

// Like decode_form, but a name or value that does not decode to valid UTF-8 refuses the whole
// input instead of being altered.
std::expected<FormPairs, FormError> decode_form_strict(std::string_view input);

}  // namespace tdlib::url
