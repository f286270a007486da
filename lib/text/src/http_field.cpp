/*
 * Checks byte by byte whether a string can stand as an HTTP field name or value.
 */
#include "tdlib/text/http_field.hpp"

namespace tdlib::text {

bool is_http_field_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Accepts an empty value, unlike an empty name. CR, LF, NUL and bytes from 0x80 up are refused.
bool is_http_field_value(std::string_view value) noexcept {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace tdlib::text
