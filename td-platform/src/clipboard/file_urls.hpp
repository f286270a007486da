#pragma once
// File URL <-> local path as the clipboard uses them, over the URL layer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td_platform::clipboard::detail {

// "file://" and the absolute path with each segment percent-encoded; nothing for a relative path.
std::optional<std::string> path_to_file_url(std::string_view absolute_path);

// The percent-decoded path of a URL that has no host or the host "localhost"; nothing for text
// that is not such a URL. With `file_only`, only the "file" scheme counts.
std::optional<std::string> url_to_local_path(std::string_view url, bool file_only);

// The extension of a path's last component (after its last dot; none for a name that only
// starts with a dot).
std::optional<std::string_view> path_extension(std::string_view path);

// The lines of a text split at "\n", each without a trailing "\r" (a final empty line is not one).
std::vector<std::string_view> split_lines(std::string_view text);

// The lines of text/uri-list data that are local file URLs, as paths.
std::vector<std::string> local_paths_of_uri_list(std::string_view text);

// What a uri-list names: the paths of its local file URLs, and every entry in order (trimmed;
// blanks and comments left out), a local file as its file URL and any other line as it is. A line
// that is neither a local file nor UTF-8 cannot be kept as text: it is left out and counted.
struct NamedInUriList {
    std::vector<std::string> paths;
    std::vector<std::string> lines;
    std::size_t dropped = 0;
};
NamedInUriList files_of_uri_list(std::string_view text);

// The text without its lines that are not UTF-8, each kept line with its own ending; `dropped`
// counts those left out.
std::string without_lines_not_utf8(std::string_view text, std::size_t& dropped);

}  // namespace td_platform::clipboard::detail
