#pragma once
// Plain text of an HTML fragment and the stem and extension of a file name, as search indexes
// them.

#include <string>
#include <string_view>
#include <utility>

namespace td_infra::search::text_extractor {

// Tags dropped by a plain "<" … ">" walk (no comment, script or quoting rules), then character
// references decoded (HTML 4's named ones and "&apos;", decimal and hexadecimal ones; "&nbsp;" as a
// space), then white space collapsed to single spaces.
std::string html_to_text(std::string_view html);

// Stem and extension around the last "." when that dot is not the first character; otherwise the
// whole name and an empty extension. The extension keeps its case.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name);

}  // namespace td_infra::search::text_extractor
