/*
 * Renders errors from table rows: display puts the detail into the row's message, and debug writes
 * it in brackets after the row's name. The row's payload decides whether the detail appears and in
 * what form.
 */
#include "td_core/error_text.hpp"

#include "td_core/ids.hpp"

namespace td_core::error_text {

namespace {

std::string rendered_payload(const Variant& v, std::string_view detail) {
    if (v.payload == Payload::DeviceIdDebug) return DeviceId(detail).debug();
    return std::string(detail);
}

}  // namespace

std::string display(const Variant& v, std::string_view detail) {
    std::string out(v.text);
    if (v.payload == Payload::None) return out;
    auto at = out.find("{}");
    // Only the first "{}" is replaced, so braces inside the detail stay untouched.
    if (at != std::string::npos) out.replace(at, 2, rendered_payload(v, detail));
    return out;
}

std::string debug(const Variant& v, std::string_view detail) {
    std::string out(v.name);
    switch (v.payload) {
        case Payload::None: return out;
        case Payload::Text: return out + "(" + debug_quoted(detail) + ")";
        case Payload::DeviceId:
        case Payload::DeviceIdDebug: return out + "(" + DeviceId(detail).debug() + ")";
    }
    return out;
}

}  // namespace td_core::error_text
