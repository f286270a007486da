#pragma once
// What may stand in an HTTP header field, for every part of the program that reads or sends one:
// the server's answers, and the requests of its clients.

#include <string_view>

namespace tdlib::text {

// A field name: a token of letters, digits and !#$%&'*+-.^_`|~, not empty.
bool is_http_field_name(std::string_view name) noexcept;

// A field value that may be sent as it is: visible ASCII, blanks and tabs only. No CR or LF (which
// would split the header), no NUL or other control, nothing above 0x7E.
bool is_http_field_value(std::string_view value) noexcept;

}  // namespace tdlib::text
