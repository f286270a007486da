#pragma once
// The searchable content of a history entry: what search looks at of its stored
// representations. Pure functions: no storage, clock, key or failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td_core/clipboard/snapshot_representation.hpp"
#include "td_core/ids.hpp"
#include "td_core/records/clipboard_history.hpp"
#include "td_core/search/search_records.hpp"

namespace td_application::facade::search::projection {

// What the projection reads of one representation: its bytes when it holds them inline, viewed
// where they lie.
struct RepresentationContent {
    const td_core::RepresentationId& id;
    const std::optional<std::string>& mime_type;
    std::optional<std::span<const std::uint8_t>> inline_data;
};

// The text, HTML, URLs and local files of an entry's inline representations; none when nothing of
// it is searchable (the title alone never is). The text is kept only as far as search indexes it.
std::optional<td_core::SearchableContent> build_searchable_content(
    const td_core::clipboard::ClipboardEntry& entry, const td_core::RepresentationId& preview_rep_id,
    std::span<const RepresentationContent> representations);
std::optional<td_core::SearchableContent> build_searchable_content(
    const td_core::clipboard::ClipboardEntry& entry, const td_core::RepresentationId& preview_rep_id,
    std::span<const td_core::clipboard::SnapshotRepresentation> representations);

// Whether the projection reads a representation of this MIME type: plain text, HTML or a list of
// links or files.
bool is_searchable_type(const std::optional<std::string>& mime_type);

// The lower-cased file extensions of the paths and names, each once, sorted by bytes.
std::vector<std::string> build_search_projection(std::span<const std::string> file_paths,
                                                 std::span<const std::string> file_names);

td_core::SearchFileType classify_search_file_type(std::string_view mime_type, std::span<const std::string> lines,
                                                  bool has_file_paths);

// Appends the file-name part of `path`: the text after its last "/" or "\" (empty when it ends
// with one), or the whole text when it has neither. The appended view points into `path`.
void push_file_name(std::vector<std::string_view>& names, std::string_view path);

}  // namespace td_application::facade::search::projection
