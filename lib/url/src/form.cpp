/*
 * Turns form-encoded text into a list of name and value pairs. The shared walker cuts the input at
 * "&", decodes both halves of a piece and hands them to a callback, whose false return ends the
 * walk. The lossy decoder repairs bad UTF-8, while the strict one gives up at the first bad name
 * or value.
 */
#include "tdlib/url/form.hpp"

#include <algorithm>

#include "tdlib/text/utf8.hpp"
#include "tdlib/url/url.hpp"

namespace tdlib::url {

namespace {

std::string decode_component(std::string_view s) {
    std::string plus_as_space(s);
    // Must run before percent decoding, so that an escaped plus survives: "a%2Bb+c" gives "a+b c".
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return percent_decode(plus_as_space);
}

// Calls fn(name bytes, value bytes) for each pair.
template <class Fn>
void for_each_pair(std::string_view input, Fn&& fn) {
    while (true) {
        auto amp = input.find('&');
        auto piece = input.substr(0, amp);
        // Empty pieces are skipped: "a=1&&b" gives ("a", "1") and ("b", "").
        if (!piece.empty()) {
            auto eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            // Only the first "=" splits, so "a=b=c" has the value "b=c".
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            if (!fn(decode_component(name), decode_component(value))) return;
        }
        if (amp == std::string_view::npos) return;
        input.remove_prefix(amp + 1);
    }
}

}  // namespace

FormPairs decode_form(std::string_view input) {
    FormPairs out;
    for_each_pair(input, [&](std::string name, std::string value) {
        out.emplace_back(text::decode_utf8_lossy(name), text::decode_utf8_lossy(value));
        return true;
    });
    return out;
}

std::expected<FormPairs, FormError> decode_form_strict(std::string_view input) {
    FormPairs out;
    std::optional<FormError> error;
    for_each_pair(input, [&](std::string name, std::string value) {
        for (const auto* part : {&name, &value}) {
            if (auto valid = text::validate_utf8(*part); !valid) {
                error = FormError{"invalid utf-8 in form data: " + valid.error().to_string()};
                return false;
            }
        }
        out.emplace_back(std::move(name), std::move(value));
        return true;
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
}

}  // namespace tdlib::url
