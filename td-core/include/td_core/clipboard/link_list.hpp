#pragma once
#include <string_view>

namespace td_core::clipboard {

// A uri-list that names links, not files: at least one entry, and every entry a URL of a scheme
// other than "file". Such a list is kept and written back as the text it is.
bool is_link_list(std::string_view uri_list_text);

// The format of a uri-list kept as the text it was copied as (it named no local file: links,
// paths or file URLs of other hosts), as opposed to "files", the local files a copy named.
inline constexpr std::string_view kUriListFormat = "text/uri-list";

// A uri-list representation that goes back as the list it is rather than as files to check: one
// kept as copied (format "text/uri-list"), or any list of links.
bool is_verbatim_uri_list(std::string_view format_id, std::string_view uri_list_text);

}  // namespace td_core::clipboard
