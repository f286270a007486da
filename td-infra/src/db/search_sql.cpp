/*
 * Builds the search index statements whose text depends on a list length or a staging table name.
 * A rebuild creates the staging tables, fills them, copies one profile's rows into the live tables
 * and drops them. Staging statements go through render, which refuses an unsafe table name before
 * any SQL is formed, so callers must check each result before using it.
 */
#include "db/search_sql.hpp"

#include <fmt/format.h>

#include "tdlib/sqlite/sqlite.hpp"

namespace td_infra::db::search_sql {
namespace {

// `pattern` has the table as {0} and the document column list as {1}.
Rendered render(std::string_view table, std::string_view pattern) {
    // The name becomes part of the SQL text, where no placeholder can stand for it, so it must be
    // checked before formatting. Patterns that leave out {1} simply ignore the column list, and a
    // literal brace in a pattern would have to be doubled.
    if (!tdlib::sqlite::is_safe_identifier(table)) return std::unexpected("unsafe staging table name: " + std::string(table));
    return fmt::format(fmt::runtime(pattern), table, document_columns);
}

}  // namespace

std::string select_documents_by_entries(std::size_t n) {
    // Appending with AND works only because select_documents ends in its WHERE condition; an ORDER
    // BY or LIMIT added there would break this statement.
    return std::string(select_documents) + " AND " + tdlib::sqlite::in_condition("entry_id", n);
}

// Rows may arrive in a different order from the bound rowids, so the rowid comes first in each row
// to let the caller match them up.
std::string select_page_documents(std::size_t n) {
    // The unary plus keeps the planner on the rowids: offered an index on profile_id, it walked
    // every document of the profile and fetched each row to test its rowid.
    return "SELECT rowid, entry_id, file_type, file_extensions, mime_type, text_preview FROM search_document WHERE "
           "+profile_id = ? AND " +
           tdlib::sqlite::in_condition("rowid", n);
}


// An existing table is kept with its rows and its column layout, so a changed layout takes effect
// only once the old table is dropped.
Rendered create_document_staging(std::string_view table) {
    return render(table,
                  "CREATE TABLE IF NOT EXISTS {0} (profile_id TEXT NOT NULL, entry_id TEXT NOT NULL, event_id TEXT NOT "
                  "NULL, active_time_ms INTEGER NOT NULL, captured_at_ms INTEGER NOT NULL, file_type TEXT NOT NULL, "
                  "file_extensions TEXT NOT NULL DEFAULT '[]', mime_type TEXT NOT NULL DEFAULT '', indexed_at_ms "
                  "INTEGER NOT NULL, index_version TEXT NOT NULL, text_preview TEXT, PRIMARY KEY (profile_id, "
                  "entry_id))");
}

Rendered create_posting_staging(std::string_view table) {
    return render(table,
                  "CREATE TABLE IF NOT EXISTS {0} (profile_id TEXT NOT NULL, term_tag BLOB NOT NULL, entry_id TEXT NOT "
                  "NULL, field_mask INTEGER NOT NULL DEFAULT 0, term_freq INTEGER NOT NULL DEFAULT 1 CHECK (term_freq "
                  "> 0), PRIMARY KEY (profile_id, term_tag, entry_id))");
}

Rendered index_posting_staging(std::string_view table) {
    // The index name is derived from the table's, since SQLite index names are unique per
    // database: a table named stage_a gets stage_a_by_entry. The table must already exist.
    return render(table, "CREATE INDEX IF NOT EXISTS {0}_by_entry ON {0} (profile_id, entry_id)");
}

// Needed before staging an entry again, because stage_posting replaces only rows with the same
// term. An entry staged with terms A and B, then with A and C, would otherwise keep B.
Rendered delete_staged_postings(std::string_view posting_table) {
    return render(posting_table, "DELETE FROM {0} WHERE profile_id = ? AND entry_id = ?");
}

Rendered delete_staged_document(std::string_view document_table) {
    return render(document_table, "DELETE FROM {0} WHERE profile_id = ? AND entry_id = ?");
}

Rendered stage_document(std::string_view document_table) {
    // The eleven placeholders follow document_columns, so a column added there needs another one
    // here and a matching column in create_document_staging.
    return render(document_table, "INSERT OR REPLACE INTO {0} ({1}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
}

Rendered stage_posting(std::string_view posting_table) {
    return render(posting_table,
                  "INSERT OR REPLACE INTO {0} (profile_id, term_tag, entry_id, field_mask, term_freq) VALUES (?, ?, ?, "
                  "?, ?)");
}

Rendered copy_staged_postings(std::string_view posting_table) {
    // The target has no column list, so values land by position and this order must match the
    // columns of search_posting. A plain INSERT fails on a key clash with a live row instead of
    // replacing it.
    return render(posting_table,
                  "INSERT INTO search_posting SELECT profile_id, term_tag, entry_id, field_mask, term_freq FROM {0} "
                  "WHERE profile_id = ?");
}

Rendered copy_staged_documents(std::string_view document_table) {
    return render(document_table, "INSERT INTO search_document SELECT {1} FROM {0} WHERE profile_id = ?");
}

// Dropping a table also drops its indexes, and a table that does not exist is no error, so this
// can be run before a rebuild as well as after.
Rendered drop_staging(std::string_view table) { return render(table, "DROP TABLE IF EXISTS {0}"); }

}  // namespace td_infra::db::search_sql
