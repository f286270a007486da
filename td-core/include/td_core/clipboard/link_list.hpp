#pragma once
#include <string_view>

namespace td_core::clipboard {

// A uri-list that names links, not files: at least one entry, and every entry a URL of a scheme
// other than "file". Such a list is kept and written back as the text it is.
bool is_link_list(std::string_view uri_list_text);

}  // namespace td_core::clipboard
