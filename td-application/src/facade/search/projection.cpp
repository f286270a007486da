/*
 * Turns the representations of a clipboard entry into the one document that search indexes.
 * build_searchable_content gathers text, HTML and URI list lines, then derives the file extensions
 * and the file type from what it gathered, so those two steps must come after the lists are
 * filled. Representations with no inline data, an unsupported type or invalid UTF-8 add no
 * content, and an entry left with nothing searchable yields no document.
 */
#include "td_application/facade/search/projection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tdlib/text/unicode.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/url.hpp"

namespace td_application::facade::search::projection {
namespace {

using td_core::SearchFileType;
namespace text = tdlib::text;

constexpr std::size_t kPreviewChars = 200;

// Both type checks expect a lowercased type. Parameters are accepted after a semicolon, so
// "text/plain;charset=utf-8" matches and "text/plainx" does not.
bool is_plain_text_type(std::string_view m) { return m == "text/plain" || m.starts_with("text/plain;"); }
bool is_uri_list_type(std::string_view m) { return m == "text/uri-list" || m == "file/uri-list"; }

// The final component of a local path, ignoring a trailing "/" and "." components; none for "/"
// or a path ending in "..".
std::optional<std::string_view> path_file_name(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Clamping to the size makes the last piece end the loop, since start then becomes size +
        // 1. For "/a/b/./" the pieces are empty, "a", "b", "." and empty, which leaves "b".
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view piece = path.substr(start, slash - start);
        if (!piece.empty() && piece != ".") last = piece;
        start = slash + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

struct UriListLines {
    std::vector<std::string> urls;
    std::vector<std::string> file_paths;
    std::vector<std::string> file_names;
    std::vector<std::string> words;  // lines that are neither URLs nor paths (links without a scheme)
    std::vector<std::string> comments;  // the words of a list that names nothing else
};

// A path such as "/" has no final name, so file_names can be shorter than file_paths and the two
// must not be paired by index.
void add_path(std::string_view path, UriListLines& out) {
    // Percent-decoding a file URL can produce bytes that are not UTF-8, hence the lossy decoding
    // even though the list itself was validated.
    out.file_paths.push_back(text::decode_utf8_lossy(path));
    if (auto name = path_file_name(path)) out.file_names.push_back(text::decode_utf8_lossy(*name));
}

void read_uri_list(std::string_view list, UriListLines& out) {
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t nl = std::min(list.find('\n', start), list.size());
        const std::string_view line = text::trim(list.substr(start, nl - start));
        start = nl + 1;
        if (line.empty()) continue;
        if (line.front() == '#') {
            if (auto words = text::trim(line.substr(1)); !words.empty()) out.comments.emplace_back(words);
            continue;
        }
        if (!line.starts_with("file://")) {
            if (line.front() == '/') {
                add_path(line, out);
            } else if (tdlib::url::Url::parse(line)) {
                out.urls.emplace_back(line);
            } else {
                out.words.emplace_back(line);
            }
            continue;
        }
        auto url = tdlib::url::Url::parse(line);
        if (!url) continue;  // a file line that does not parse is dropped
        auto path = tdlib::url::file_url_to_path(*url);
        if (path) {
            add_path(*path, out);
        } else if (path.error().kind == tdlib::url::FileUrlError::Kind::RemoteHost) {
            // A file of another host: its host and path as a link's, its name as a file's.
            out.urls.emplace_back(line);
            const std::string remote_path = tdlib::url::percent_decode(url->pathname());
            if (auto name = path_file_name(remote_path)) out.file_names.push_back(text::decode_utf8_lossy(*name));
        }
    }
}

}  // namespace

// Splits at either kind of slash, so "C:\docs\a.txt" gives "a.txt"; a trailing separator gives an
// empty name. The stored view points into the caller's string, which must outlive the vector.
void push_file_name(std::vector<std::string_view>& names, std::string_view path) {
    const std::size_t sep = path.find_last_of("/\\");
    names.push_back(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// Returns the distinct lowercased extensions in sorted order. A file usually appears in both
// inputs, once as a path and once as a name, and the duplicate check folds these together:
// "/x/Report.PDF" and "Report.PDF" give a single "pdf".
std::vector<std::string> build_search_projection(std::span<const std::string> file_paths,
                                                 std::span<const std::string> file_names) {
    std::vector<std::string_view> parts;
    parts.reserve(file_paths.size() + file_names.size());
    for (const auto& p : file_paths) push_file_name(parts, p);
    for (const auto& n : file_names) push_file_name(parts, n);

    std::vector<std::string> out;
    for (std::string_view part : parts) {
        const std::size_t dot = part.rfind('.');
        // Names with no dot, only a leading dot or a trailing dot have no extension, as with
        // "README", ".bashrc" and "draft."; "a.tar.gz" counts as "gz".
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == part.size()) continue;
        std::string ext = text::to_lower_full(part.substr(dot + 1));
        if (std::find(out.begin(), out.end(), ext) == out.end()) out.push_back(std::move(ext));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The MIME type decides first, so plain text that holds a web address stays Text. Lines are
// consulted only for URI lists and for types not recognised here.
SearchFileType classify_search_file_type(std::string_view mime_type, std::span<const std::string> lines,
                                         bool has_file_paths) {
    const std::string m = text::to_lower_full(mime_type);
    if (m.starts_with("image/")) return SearchFileType::Image;
    if (m == "text/html") return SearchFileType::Html;
    if (is_plain_text_type(m)) return SearchFileType::Text;
    if (is_uri_list_type(m)) {
        // Local paths are not among the lines passed by build_searchable_content, so they are
        // signalled by the flag; the loop below catches files on another host, which are kept as
        // URLs.
        if (has_file_paths) return SearchFileType::File;
        for (const auto& line : lines)
            if (text::trim(line).starts_with("file://")) return SearchFileType::File;
        return SearchFileType::Link;
    }
    // The first line with a known scheme decides, so the order of the lines matters when links and
    // files are mixed.
    for (const auto& line : lines) {
        const std::string_view l = text::trim(line);
        if (l.starts_with("http://") || l.starts_with("https://")) return SearchFileType::Link;
        if (l.starts_with("file://")) return SearchFileType::File;
    }
    return SearchFileType::Other;
}

std::optional<td_core::SearchableContent> build_searchable_content(
    const td_core::clipboard::ClipboardEntry& entry, const td_core::RepresentationId& preview_rep_id,
    std::span<const td_core::clipboard::SnapshotRepresentation> representations) {
    std::vector<RepresentationContent> contents;
    contents.reserve(representations.size());
    for (const auto& rep : representations) {
        std::optional<std::span<const std::uint8_t>> data;
        if (rep.inline_data()) data = *rep.inline_data();
        // Spans are passed instead of copies, so the representations must stay alive during the
        // call below. One without inline data is still passed on, because its MIME type may be
        // needed for the preview.
        contents.push_back({rep.id(), rep.mime_type(), data});
    }
    return build_searchable_content(entry, preview_rep_id, contents);
}

std::optional<td_core::SearchableContent> build_searchable_content(
    const td_core::clipboard::ClipboardEntry& entry, const td_core::RepresentationId& preview_rep_id,
    std::span<const RepresentationContent> representations) {
    td_core::SearchableContent c;
    UriListLines lines;
    std::optional<std::string> preview;

    for (const auto& rep : representations) {
        const std::string m = rep.mime_type ? text::to_lower_full(*rep.mime_type) : std::string();
        const bool plain = is_plain_text_type(m), html = m == "text/html", uri_list = is_uri_list_type(m);
        if (!plain && !html && !uri_list) continue;
        const auto& data = rep.inline_data;
        if (!data) continue;
        const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
        if (!text::is_valid_utf8(bytes)) continue;
        if (uri_list) {
            read_uri_list(bytes, lines);
            continue;
        }
        // An empty representation must not replace text found earlier, nor set c.text and so block
        // the fallback to the list's words.
        if (bytes.empty()) continue;
        if (html) {
            c.html = std::string(bytes);
            continue;
        }
        // When several plain text representations exist the last non-empty one wins, and the same
        // holds for HTML. The limit counts characters, so a multibyte sequence is not cut in half.
        c.text = std::string(text::take_chars(bytes, td_core::kSearchIndexedChars));
        if (rep.id == preview_rep_id) preview = std::string(text::take_chars(bytes, kPreviewChars));
    }

    // A list's lines that no other field takes are searched as text when the entry has none; a
    // list of comments alone is found by them.
    if (lines.words.empty() && lines.urls.empty() && lines.file_paths.empty() && lines.file_names.empty())
        lines.words = std::move(lines.comments);
    if (!c.text && !lines.words.empty()) c.text = std::string(text::take_chars(fmt::format("{}", fmt::join(lines.words, "\n")), td_core::kSearchIndexedChars));
    c.urls = std::move(lines.urls);
    c.file_paths = std::move(lines.file_paths);
    c.file_names = std::move(lines.file_names);
    // Checked after the fallback above, so an entry consisting only of words or comments is still
    // indexed.
    if (!c.text && !c.html && c.urls.empty() && c.file_paths.empty() && c.file_names.empty()) return std::nullopt;

    c.entry_id = entry.entry_id;
    c.event_id = entry.event_id;
    // The preview comes from the text only when the preview representation is itself plain text;
    // otherwise the entry's title stands in.
    c.text_preview = preview ? std::move(preview) : entry.title;
    const auto preview_rep = std::find_if(representations.begin(), representations.end(),
                                          [&](const auto& r) { return r.id == preview_rep_id; });
    c.mime_type = preview_rep != representations.end() && preview_rep->mime_type ? *preview_rep->mime_type
                                                                                 : "application/octet-stream";
    c.file_extensions = build_search_projection(c.file_paths, c.file_names);
    c.file_type = classify_search_file_type(c.mime_type, c.urls, !c.file_paths.empty());
    c.active_time_ms = entry.active_time_ms;
    c.captured_at_ms = entry.created_at_ms;
    return c;
}

}  // namespace td_application::facade::search::projection
