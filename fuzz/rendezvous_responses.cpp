// The rendezvous service's answer bodies: the create and resolve readers and the error slug.
// Every input must read cleanly or fail cleanly; a create answer that reads must read the same
// when written back as an object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "td_infra/rendezvous/client.hpp"

namespace rv = td_infra::rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto created = rv::read_create_pairing_response(body)) {
        // The code came out of valid JSON, so it is valid UTF-8; escape it the simple way.
        std::string code;
        for (unsigned char c : created->code) {
            if (c == '"' || c == '\\' || c < 0x20) code += fmt::format("\\u{:04x}", c);
            else code += static_cast<char>(c);
        }
        const auto again =
            rv::read_create_pairing_response(fmt::format(R"({{"code":"{}","expiresAtMs":{}}})", code, created->expires_at_ms));
        if (!again || again->code != created->code || again->expires_at_ms != created->expires_at_ms) __builtin_trap();
    }
    (void)rv::read_resolve_pairing_response(body);
    // An empty slug needs an empty code, and only "" spells one (in the object or the array form).
    if (rv::error_slug(body).empty() && body.find("\"\"") == std::string_view::npos) __builtin_trap();
    return 0;
}
