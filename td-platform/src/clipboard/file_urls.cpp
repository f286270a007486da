#include "clipboard/file_urls.hpp"

#include "tdlib/text/utf8.hpp"
#include "tdlib/url/url.hpp"

namespace td_platform::clipboard::detail {

std::optional<std::string> path_to_file_url(std::string_view path) {
    auto url = tdlib::url::path_to_file_url(path);
    if (!url) return std::nullopt;
    return std::move(*url);
}

std::optional<std::string> url_to_local_path(std::string_view text, bool file_only) {
    if (file_only) {
        auto path = tdlib::url::file_url_to_path(text);
        if (!path) return std::nullopt;
        return std::move(*path);
    }
    auto url = tdlib::url::Url::parse(text);
    if (!url) return std::nullopt;
    const auto host = url->host();
    if (host && *host != "localhost") return std::nullopt;
    return tdlib::url::percent_decode(url->pathname());
}

// The views point into `text`, which must outlive them. Inner blank lines are kept: "a\r\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

std::optional<std::string_view> path_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // The dot is sought in the last component only, so "/a.d/file" has no extension; "name." has
    // an empty one, which is not nullopt.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::vector<std::string> local_paths_of_uri_list(std::string_view text) {
    std::vector<std::string> paths;
    for (std::string_view line : split_lines(text)) {
        // Lines are not trimmed here, so one with a leading space is skipped, though
        // files_of_uri_list would take it.
        if (!line.starts_with("file://")) continue;
        if (auto p = url_to_local_path(line, true)) paths.push_back(std::move(*p));
    }
    return paths;
}

NamedInUriList files_of_uri_list(std::string_view text) {
    NamedInUriList out;
    for (std::string_view line : split_lines(text)) {
        line = tdlib::text::trim(line);
        if (line.empty() || line.starts_with('#')) continue;
        std::optional<std::string> path;
        if (line.starts_with("file://")) path = url_to_local_path(line, true);
        std::optional<std::string> url;
        if (path) url = path_to_file_url(*path);
        if (!url) {
            // Only a line kept as it stands is tested: a local file's URL carries odd bytes
            // percent-encoded.
            if (!tdlib::text::is_valid_utf8(line)) {
                ++out.dropped;
                continue;
            }
            out.lines.emplace_back(line);
            continue;
        }
        out.lines.push_back(std::move(*url));
        out.paths.push_back(std::move(*path));
    }
    return out;
}

std::string without_lines_not_utf8(std::string_view text, std::size_t& dropped) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // The line keeps its "\n", so at least one byte is removed each round and kept text is
        // unchanged byte for byte.
        const std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
        text.remove_prefix(line.size());
        if (tdlib::text::is_valid_utf8(line)) {
            out += line;
        } else {
            // Adds to the caller's count, which is not reset here.
            ++dropped;
        }
    }
    return out;
}

}  // namespace td_platform::clipboard::detail
