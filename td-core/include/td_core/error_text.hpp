#pragma once
// Shared rendering of the error enumerations: each error type is a kind plus the text its display
// needs, and a table of variant name, payload and display template per kind.

#include <cstddef>
#include <string>
#include <string_view>

namespace td_core::error_text {

enum class Payload : unsigned char {
    None,
    Text,
    DeviceId,       // displayed as the plain id text
    DeviceIdDebug,  // displayed in the id's debug form, DeviceId("…")
};

struct Variant {
    std::string_view name;
    Payload payload;
    std::string_view text;  // "{}" stands for the payload
};

std::string display(const Variant& variant, std::string_view detail);
// Name, or name(payload) with text payloads quoted and ids as DeviceId("…").
std::string debug(const Variant& variant, std::string_view detail);

}  // namespace td_core::error_text

// Defines to_string() and debug() of an error type `Type` (members `kind`, `detail`) from a table
// indexed by its kind.
#define TD_ERROR_TEXTS(Type, table)                                                                    \
    std::string Type::to_string() const {                                                              \
        return ::td_core::error_text::display(table[static_cast<std::size_t>(kind)], detail);         \
    }                                                                                                  \
    std::string Type::debug() const {                                                                  \
        return ::td_core::error_text::debug(table[static_cast<std::size_t>(kind)], detail);           \
    }
