/*
 * Reads and deletes the clipboard_selection row of a single entry in SQLite. A read goes in two
 * steps: six text columns are fetched in a fixed order, then turned into a ClipboardSelection,
 * splitting the comma list of secondary ids on the way. A failed fetch is logged and returned, a
 * failed conversion is only returned, and a missing row is an empty optional rather than an error.
 * Both public methods copy their inputs into a job and await it through run_job.
 */
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"

#include <fmt/format.h>

#include "db/repo_support.hpp"
#include "db/repositories/history_rows.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/ascii_trim.hpp"

namespace td_infra::db::repositories {

namespace sql = tdlib::sqlite;
using namespace td_infra::db::detail;
using td_core::clipboard::ClipboardSelection;

namespace {

constexpr std::string_view kSelectionTarget = "td_infra::db::repositories::clipboard_selection_repo";

// Blank text gives an empty list, but once there is any text, each comma-separated piece must be
// non-empty after trimming. So "a, b" gives a and b, while "a,,b" and "a," both fail at position
// 1, counted from zero.
Outcome<std::vector<td_core::RepresentationId>> parse_secondary_rep_ids(const std::string& text,
                                                                        const std::string& entry_id) {
    std::vector<td_core::RepresentationId> out;
    const auto trim = tdlib::text::trim_ascii_whitespace;
    if (trim(text).empty()) return out;
    std::string_view rest = text;
    for (std::size_t position = 0;; ++position) {
        const auto comma = rest.find(',');
        // When no comma is left, find returns npos and substr takes the whole rest, so the last
        // piece needs no case of its own.
        const auto piece = trim(rest.substr(0, comma));
        if (piece.empty()) {
            return std::unexpected(fmt::format("Empty token at position {} in secondary_rep_ids for entry {}",
                                               position, entry_id));
        }
        out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

namespace rows {

// The order is a contract: selection_from_columns picks values by index, and
// read_selection_columns reads exactly six of them.
const char* const kSelectionColumns =
    "entry_id, primary_rep_id, secondary_rep_ids, preview_rep_id, paste_rep_id, policy_version";

Outcome<std::vector<std::string>> read_selection_columns(const sql::Statement& s) {
    std::vector<std::string> cols;
    for (int i = 0; i < 6; ++i) {
        TD_DB_TRY(auto v, s.get_text(i));
        cols.push_back(std::move(v));
    }
    return cols;
}

// The list parse and the version check must stay ahead of the moves, since both put c[0] in their
// error text. Any policy_version other than "v1" rejects the whole row.
Outcome<ClipboardSelection> selection_from_columns(std::vector<std::string> c) {
    ClipboardSelection sel;
    TD_DB_TRY(sel.secondary_rep_ids, parse_secondary_rep_ids(c[2], c[0]));
    if (c[5] != "v1") return std::unexpected(fmt::format("Invalid policy_version '{}' for entry {}", c[5], c[0]));
    sel.entry_id = td_core::EntryId(std::move(c[0]));
    sel.primary_rep_id = td_core::RepresentationId(std::move(c[1]));
    sel.preview_rep_id = td_core::RepresentationId(std::move(c[3]));
    sel.paste_rep_id = td_core::RepresentationId(std::move(c[4]));
    return sel;
}

void log_selection_query_failure(const std::string& entry_id, const std::string& error) {
    TD_ERROR(kSelectionTarget,
             fmt::format("Failed to query clipboard_selection for entry_id '{}': {}", entry_id, error).c_str());
}

}  // namespace rows

namespace {

Outcome<std::optional<ClipboardSelection>> get_selection_job(const DbPool& pool, const std::string& entry_id) {
    // Row texts are read inside the query step; mapping them is the later step, not logged.
    auto query = [&]() -> Outcome<std::optional<std::vector<std::string>>> {
        TD_DB_TRY(auto conn, pool.get());
        TD_DB_TRY(auto s, conn->prepare(fmt::format("SELECT {} FROM clipboard_selection WHERE entry_id = ? LIMIT ?",
                                                    rows::kSelectionColumns)));
        TD_DB_CHECK(s.bind_all(entry_id, std::int64_t{1}));
        TD_DB_TRY(bool row, s.step());
        if (!row) return std::nullopt;
        TD_DB_TRY(auto cols, rows::read_selection_columns(s));
        return std::optional<std::vector<std::string>>(std::move(cols));
    };
    auto cols = query();
    if (!cols) {
        rows::log_selection_query_failure(entry_id, cols.error());
        return std::unexpected(std::move(cols.error()));
    }
    // Two layers are unwrapped here: the outer Outcome has already been checked for an error, and
    // the inner optional is empty when no row matched.
    if (!*cols) return std::nullopt;
    TD_DB_TRY(auto sel, rows::selection_from_columns(std::move(**cols)));
    return std::optional<ClipboardSelection>(std::move(sel));
}

}  // namespace

Task<std::optional<ClipboardSelection>> SqliteClipboardSelectionRepository::get_selection(
    const td_core::EntryId& entry_id) {
    auto job = [pool = pool_, id = entry_id.str()] { return get_selection_job(pool, id); };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

Task<void> SqliteClipboardSelectionRepository::delete_selection(const td_core::EntryId& entry_id) {
    auto job = [pool = pool_, id = entry_id.str()]() -> Outcome<void> {
        // The result of execute_one is dropped, so deleting an entry that has no selection row
        // also succeeds.
        TD_DB_CHECK(execute_one(pool, "DELETE FROM clipboard_selection WHERE entry_id = ?", id));
        return {};
    };
    co_return co_await run_job<tdlib::error::Error>(std::move(job));
}

}  // namespace td_infra::db::repositories
