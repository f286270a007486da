#pragma once
// The statements of the search index on search_document, search_posting, search_index_meta and
// the two staging tables of a rebuild. Every statement binds the profile id. The staging table
// names are the only text ever spliced into SQL, and only after the identifier check.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace td_infra::db::search_sql {

// Binds profile_id, 1.
inline constexpr std::string_view select_index_meta =
    "SELECT profile_id, index_version, search_blocked, last_rebuild_started_at_ms, last_rebuild_completed_at_ms, "
    "caught_up_entry_rowid FROM search_index_meta WHERE profile_id = ? LIMIT ?";
// Binds profile_id, the index version, 0. A row that already exists is left as it is, so two first
// operations on a new profile both succeed.
inline constexpr std::string_view insert_index_meta =
    "INSERT INTO search_index_meta (profile_id, index_version, search_blocked) VALUES (?, ?, ?) "
    "ON CONFLICT (profile_id) DO NOTHING";
// Binds 1, the start time, profile_id.
inline constexpr std::string_view mark_rebuild_started =
    "UPDATE search_index_meta SET search_blocked = ?, last_rebuild_started_at_ms = ? WHERE profile_id = ?";
// Binds the version, 0, the completion time, profile_id.
inline constexpr std::string_view mark_rebuild_completed =
    "UPDATE search_index_meta SET index_version = ?, search_blocked = ?, last_rebuild_completed_at_ms = ? "
    "WHERE profile_id = ?";
// Binds the row id, profile_id. Never past the history's last row (see the cursor's trigger).
inline constexpr std::string_view set_caught_up_entry_rowid =
    "UPDATE search_index_meta SET caught_up_entry_rowid = min(?, (SELECT ifnull(max(rowid), 0) FROM clipboard_entry)) "
    "WHERE profile_id = ?";
// The history's last row id, 0 when it is empty.
inline constexpr std::string_view last_entry_rowid = "SELECT ifnull(max(rowid), 0) FROM clipboard_entry";
// Binds profile_id, a row id, a limit: the entries stored after that row, in row order, each with
// whether the profile's index holds a document for it.
inline constexpr std::string_view entries_after_rowid =
    "SELECT e.rowid, e.entry_id, EXISTS (SELECT 1 FROM search_document d WHERE d.profile_id = ?1 AND d.entry_id = e.entry_id) "
    "FROM clipboard_entry e WHERE e.rowid > ?2 ORDER BY e.rowid LIMIT ?3";
// Binds 1, profile_id.
inline constexpr std::string_view set_search_blocked = "UPDATE search_index_meta SET search_blocked = ? WHERE profile_id = ?";

// The eleven document columns, in the order of every column and select list.
inline constexpr std::string_view document_columns =
    "profile_id, entry_id, event_id, active_time_ms, captured_at_ms, file_type, file_extensions, mime_type, "
    "indexed_at_ms, index_version, text_preview";

// Binds the eleven document values (text_preview NULL when absent).
inline constexpr std::string_view replace_document =
    "REPLACE INTO search_document (profile_id, entry_id, event_id, active_time_ms, captured_at_ms, file_type, "
    "file_extensions, mime_type, indexed_at_ms, index_version, text_preview) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Binds profile_id.
inline constexpr std::string_view select_documents =
    "SELECT profile_id, entry_id, event_id, active_time_ms, captured_at_ms, file_type, file_extensions, mime_type, "
    "indexed_at_ms, index_version, text_preview FROM search_document WHERE profile_id = ?";
// Binds profile_id, then each of the `n` entry ids; an empty list selects nothing.
std::string select_documents_by_entries(std::size_t n);
// The columns of a result page, by rowid: binds profile_id, then each of the `n` rowids.
std::string select_page_documents(std::size_t n);
// Binds profile_id, entry_id.
inline constexpr std::string_view delete_document = "DELETE FROM search_document WHERE profile_id = ? AND entry_id = ?";
// Binds profile_id.
inline constexpr std::string_view delete_all_documents = "DELETE FROM search_document WHERE profile_id = ?";

// Binds the five posting values; always one row.
inline constexpr std::string_view insert_posting =
    "INSERT INTO search_posting (profile_id, term_tag, entry_id, field_mask, term_freq) VALUES (?, ?, ?, ?, ?)";
// Binds profile_id: the number of the profile's documents.
inline constexpr std::string_view count_profile_documents =
    "SELECT (SELECT COUNT(*) FROM search_document) - (SELECT COUNT(*) FROM search_document WHERE profile_id < ?1) - "
    "(SELECT COUNT(*) FROM search_document WHERE profile_id > ?1)";
// Binds profile_id, term_tag: the entries holding one term, in entry id order (the primary key's).
inline constexpr std::string_view select_postings_of_term =
    "SELECT entry_id FROM search_posting WHERE profile_id = ? AND term_tag = ? ORDER BY entry_id";
// Binds profile_id, term_tag: a row when the term has any posting.
inline constexpr std::string_view any_posting_of_term =
    "SELECT 1 FROM search_posting WHERE profile_id = ? AND term_tag = ? LIMIT 1";
// Binds profile_id, term_tag, an entry id: the same from that entry id on.
inline constexpr std::string_view select_postings_of_term_from =
    "SELECT entry_id FROM search_posting WHERE profile_id = ? AND term_tag = ? AND entry_id >= ? ORDER BY entry_id";
// Binds profile_id, entry_id.
inline constexpr std::string_view delete_postings_for_entry =
    "DELETE FROM search_posting WHERE profile_id = ? AND entry_id = ?";
// Binds profile_id.
inline constexpr std::string_view delete_all_postings = "DELETE FROM search_posting WHERE profile_id = ?";

// Statements on a staging table; each refuses a table name outside [a-z0-9_]+ with
// "unsafe staging table name: {name}".
using Rendered = std::expected<std::string, std::string>;
Rendered create_document_staging(std::string_view table);
Rendered create_posting_staging(std::string_view table);
// The staged postings by entry, so that replacing one entry's postings does not scan them all.
Rendered index_posting_staging(std::string_view table);
// Binds profile_id, entry_id.
Rendered delete_staged_postings(std::string_view posting_table);
// Binds profile_id, entry_id.
Rendered delete_staged_document(std::string_view document_table);
// Binds the eleven document values.
Rendered stage_document(std::string_view document_table);
// Binds the five posting values.
Rendered stage_posting(std::string_view posting_table);
// Copy the staged rows of one profile (binds profile_id): rows another profile left in a shared
// staging table never reach this profile's index.
Rendered copy_staged_postings(std::string_view posting_table);
Rendered copy_staged_documents(std::string_view document_table);
Rendered drop_staging(std::string_view table);

}  // namespace td_infra::db::search_sql
