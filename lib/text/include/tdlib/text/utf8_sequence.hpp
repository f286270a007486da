#pragma once
// The length of one UTF-8 sequence, for readers that walk a text byte by byte.

#include <cstddef>
#include <string_view>

namespace tdlib::text {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at byte `at` of `bytes` (`at`
// below its size); 0 when the bytes there are ill-formed or cut short by the end. A U+FFFD
// written in the text is well-formed like any other character.
std::size_t utf8_sequence_len(std::string_view bytes, std::size_t at);

}  // namespace tdlib::text
