/*
 * Quotes text for debug output by escaping quotes, backslashes and control characters, and makes
 * random version 4 UUIDs for use as ids.
 */
#include "td_core/ids.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "tdlib/text/uuid.hpp"

namespace td_core {

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        // As unsigned, bytes from 0x80 up are not below 0x20, so UTF-8 sequences pass through
        // unchanged.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string new_random_id() { return tdlib::text::Uuid::new_v4().to_string(); }

}  // namespace td_core
