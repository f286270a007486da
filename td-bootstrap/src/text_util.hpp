#pragma once
// Small text checks for environment values.
#include <optional>
#include <string>
#include <string_view>

namespace td_bootstrap::text {

bool is_valid_utf8(std::string_view s);
// Removes Unicode White_Space at both ends (the input must be valid UTF-8).
std::string_view trim(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace td_bootstrap::text

namespace td_bootstrap::uuid {

// Accepts the usual text forms: hyphenated, 32 hex digits, braced, "urn:uuid:" prefixed; any case.
bool is_uuid(std::string_view s);
// A new random (version 4) UUID in lowercase hyphenated form.
std::string new_v4();

}  // namespace td_bootstrap::uuid
