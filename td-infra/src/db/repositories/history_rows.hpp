#pragma once
// Row reading shared by the single-row history repositories and the whole-page and many-entry
// reader, so that both read and map a row the same way and fail with the same texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repo_support.hpp"
#include "td_core/records/clipboard_history.hpp"
#include "td_core/records/file_transfer.hpp"

namespace td_infra::db::repositories::rows {

using detail::Outcome;

// ---- entries ----
extern const char* const kEntryColumns;
// The history order: the statement list_entries runs, with limit and offset as its parameters.
const std::string& list_entries_sql();
Outcome<td_core::clipboard::ClipboardEntry> map_entry(const tdlib::sqlite::Statement& s);

// ---- representations ----
extern const char* const kRepColumns;  // id and event_id first

struct RepresentationRow {
    std::string id;
    std::string event_id;
    std::string format_id;
    std::optional<std::string> mime_type;
    std::int64_t size_bytes = 0;
    std::optional<tdlib::sqlite::Bytes> inline_data;
    std::optional<std::string> blob_id;
    std::string payload_state;
    std::optional<std::string> last_error;
};

Outcome<RepresentationRow> read_rep_row(const tdlib::sqlite::Statement& s);
Outcome<td_core::clipboard::SnapshotRepresentation> into_representation(RepresentationRow row);
// How representation and thumbnail reads report a statement failure.
std::string database_error(const std::string& message);

// ---- selections ----
extern const char* const kSelectionColumns;  // entry_id first
Outcome<std::vector<std::string>> read_selection_columns(const tdlib::sqlite::Statement& s);
Outcome<td_core::clipboard::ClipboardSelection> selection_from_columns(std::vector<std::string> columns);
// The error event of a failed selection query.
void log_selection_query_failure(const std::string& entry_id, const std::string& error);

// ---- thumbnails ----
extern const char* const kThumbnailColumns;  // representation_id first
Outcome<td_core::clipboard::RepresentationThumbnail> read_thumbnail(const tdlib::sqlite::Statement& s);

// ---- file transfers ----
extern const char* const kTransferColumns;  // entry_id second
Outcome<td_core::FileTransfer> map_transfer(const tdlib::sqlite::Statement& s);
// The aggregate over one entry's rows in insertion order; none without rows.
std::optional<td_core::EntryTransferStatus> entry_transfer_status(const std::string& entry_id,
                                                                  const std::vector<td_core::FileTransfer>& rows);

}  // namespace td_infra::db::repositories::rows
