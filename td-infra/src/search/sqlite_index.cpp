/*
 * Keeps each profile's search documents and postings in SQLite and can replace them as a whole
 * while live changes go on. Live calls write the index tables in one transaction and, when a
 * rebuild is installed for their profile, copy the change into its staging tables. The rebuild
 * creates those tables, installs its state, collects the entries, stages them in batches and swaps
 * them in within one transaction. The shared tracker ties the two sides together: it tells the
 * rebuild which entries a live call has already handled, and its mark makes the rebuild give up
 * and keep the live rows.
 */
#include "td_infra/search/sqlite_index.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/search_sql.hpp"
#include "td_core/associated_data.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "search/sqlite_index_support.hpp"

namespace td_infra::search::sqlite_index {

namespace sql = tdlib::sqlite;
using namespace detail;
namespace search_sql = td_infra::db::search_sql;
using td_core::RebuildProgress;
using td_core::RebuildStage;
using td_core::SearchIndexError;
using td_core::SearchIndexMeta;

namespace {

// Used by the checks of the tracker's mark: before a batch, inside its transaction and in the
// finalize.
constexpr std::string_view kAbandoned = "rebuild abandoned: a live change could not be mirrored";

// Runs fn(connection) as one blocking job; the job owns everything it uses.
template <class F, class R = std::invoke_result_t<F&, sql::Connection&>>
boost::asio::awaitable<R> with_connection(const td_infra::db::DbPool& pool, F fn) {
    // The job holds its own copy of the pool handle and of `fn`, as it runs on another thread than
    // the coroutine. R has to be a result type that an internal error converts to, because a
    // missing connection is reported through it.
    auto job = [pool, fn = std::move(fn)]() mutable -> R {
        auto conn = pool.get();
        if (!conn) return internal("pool error: " + conn.error().to_string());
        return fn(**conn);
    };
    // Two layers of result: the outer one says whether the job ran at all, the inner one is what
    // `fn` returned. Both failures reach the caller as one internal error.
    auto done = co_await tdlib::async::run_blocking(std::move(job));
    if (!done) co_return internal("spawn_blocking error: " + done.error().to_string());
    co_return std::move(*done);
}

// Prepares a statement rendered for a staging table; `what` prefixes a statement failure.
Out<sql::CachedStatement> prepare_staging(sql::Connection& conn, const search_sql::Rendered& text, std::string_view what) {
    // Rendering fails when the table name is not accepted, and then no SQL reaches the connection.
    // That error already has its own text, so it goes out without `what`.
    if (!text) return internal(text.error());
    auto s = conn.prepare_cached(*text);
    if (!s) return internal(std::string(what) + s.error().message);
    return std::move(*s);
}

// The order of the values has to match the placeholders of both replace_document and
// stage_document, which are bound through this one function. The profile comes from the argument,
// not from the row's own profile_id.
sql::Result<void> bind_document(sql::Statement& s, const DocumentRow& r, const std::string& profile_id) {
    return s.bind_all(profile_id, r.entry_id, r.event_id, r.active_time_ms, r.captured_at_ms, r.file_type,
                      r.file_extensions, r.mime_type, r.indexed_at_ms, r.index_version, r.text_preview);
}

// `p` may be a posting of a live call or of a rebuild; the tag, mask and frequency are read from
// it and the entry id is passed separately. The tag is bound as a blob, the two numbers widened to
// 64 bits.
sql::Result<void> bind_posting(sql::Statement& s, const auto& p, const std::string& entry_id,
                               const std::string& profile_id) {
    return s.bind_all(profile_id, std::span<const std::uint8_t>(p.term_tag), entry_id,
                      std::int64_t{p.field_mask}, std::int64_t{p.term_freq});
}

// Runs one statement to its end; a failure becomes `prefix` + SQLite's message.
Out<void> run(sql::Connection& conn, std::string_view text, std::string_view prefix, const auto&... args) {
    // Callers that add their own context pass an empty prefix and wrap the detail, so the message
    // is not prefixed twice: "upsert_active_entry failed: " followed by SQLite's text.
    auto s = conn.prepare_cached(text);
    if (!s) return internal(std::string(prefix) + s.error().message);
    if (auto b = (*s)->bind_all(args...); !b) return internal(std::string(prefix) + b.error().message);
    if (auto e = (*s)->execute(); !e) return internal(std::string(prefix) + e.error().message);
    return {};
}

Out<void> run_staging(sql::Connection& conn, const search_sql::Rendered& text, std::string_view prefix,
                      const auto&... args) {
    if (!text) return internal(text.error());
    return run(conn, *text, prefix, args...);
}

// While a rebuild runs, the staging copy of a live change commits with it, in a savepoint after the
// live statements, so that the finalize sees both or neither. A copy that fails is rolled back alone
// and marks the rebuild, which then keeps the live rows; the live change still commits.
template <class Write>
void mirror_in_savepoint(sql::Connection& conn, RebuildTracker& tracker, std::string_view failure_prefix,
                         std::string_view warning, Write write) {
    // Starts out as success and is overwritten by the first step that fails: opening the
    // savepoint, the write itself, or the release at the end.
    Out<void> mirrored;
    {
        // The inner block sets the lifetime of the savepoint. A failed write leaves it without a
        // commit, so the staged part is undone when `sp` goes out of scope, before the outer
        // transaction carries on to its own commit.
        auto sp = sql::Savepoint::begin(conn, "search_mirror");
        if (!sp) {
            mirrored = internal(std::string(failure_prefix) + sp.error().message);
        } else if (mirrored = write(); mirrored) {
            if (auto done = sp->commit(); !done) mirrored = internal(std::string(failure_prefix) + done.error().message);
        }
    }
    if (!mirrored) {
        // The error is not returned to the live call. The mark is what keeps the rebuild from
        // swapping in staging tables that lack this change.
        tracker.mark();
        TD_WARN(kIndexTarget, warning, {"error", mirrored.error().to_string()});
    }
}

// Index rows are derived from the history and a rebuild restores them: their commits need not
// wait for the disk. In WAL mode a commit under "NORMAL" is written but not synced; a crash of the
// process loses nothing, a power cut may lose the last index commits (never corrupt the file), and
// the next fully synced commit on the database makes them durable too. The connection's own
// setting is put back afterwards: it is a pooled connection of the whole database.
class RelaxedSync {
public:
    // Has to be constructed before the transaction begins and destroyed after it ends, because
    // SQLite refuses to change this setting inside a transaction. Callers get that by declaring it
    // above the transaction, as locals are destroyed in reverse order. When the current level
    // cannot be read, the object does nothing and the commit runs at the connection's own level.
    explicit RelaxedSync(sql::Connection& conn) : conn_(conn) {
        auto s = conn_.prepare_cached("PRAGMA synchronous");
        if (!s || !(*s)->step().value_or(false)) return;
        auto level = (*s)->get_i64(0);
        (void)(*s)->reset();
        // SQLite numbers the levels 0 OFF, 1 NORMAL, 2 FULL and 3 EXTRA. A connection at 0 or 1
        // already syncs no more than NORMAL does, and setting it to NORMAL could even make it
        // stricter.
        if (!level || *level <= 1) return;
        if (conn_.execute_batch("PRAGMA synchronous = NORMAL")) previous_ = *level;
    }
    ~RelaxedSync() {
        if (previous_) (void)conn_.execute_batch(fmt::format("PRAGMA synchronous = {}", *previous_));
    }
    // A copy would restore the level a second time, possibly in the middle of another scope's
    // relaxed section.
    RelaxedSync(const RelaxedSync&) = delete;
    RelaxedSync& operator=(const RelaxedSync&) = delete;

private:
    sql::Connection& conn_;
    std::optional<std::int64_t> previous_;
};

// Two lowercase digits per byte, high half first: "a1" becomes "6131". The unsigned loop variable
// matters, since a negative char would index outside the digit table.
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0f];
    }
    return out;
}

}  // namespace

// ---- rebuild tracker and state ----------------------------------------------------------------

void RebuildTracker::record_written(const std::string& entry_id) {
    // Called from inside the live transaction, after its first write. The id stays recorded even
    // when that transaction fails later, which is why the callers mark the tracker on a failed
    // commit.
    std::lock_guard lk(written_mu_);
    written_.insert(entry_id);
}

void RebuildTracker::record_removed(const std::string& entry_id) {
    std::lock_guard lk(removed_mu_);
    removed_.insert(entry_id);
}

// The two locks are taken one after the other and not held together, so there is no lock order to
// keep. A written or removed entry counts the same here: in both cases the collected copy may be
// older than what the live call left in staging.
bool RebuildTracker::touched(const std::string& entry_id) const {
    {
        std::lock_guard lk(written_mu_);
        if (written_.contains(entry_id)) return true;
    }
    std::lock_guard lk(removed_mu_);
    return removed_.contains(entry_id);
}

bool RebuildTracker::removal_recorded() const {
    std::lock_guard lk(removed_mu_);
    return !removed_.empty();
}

RebuildState RebuildState::for_profile(const std::string& profile_id) {
    // Hex turns an id of any bytes into characters that fit a table name. The cut at 40 digits
    // covers the first 20 bytes of the id; a shorter id gives a shorter suffix, "ab1" for instance
    // "616231".
    const std::string suffix = hex(profile_id).substr(0, 40);
    // The tracker is behind a shared pointer, so copies of the state held by live jobs and by the
    // rebuild record into the same sets and see the same mark.
    return RebuildState{profile_id, "tmp_search_document_rebuild_" + suffix, "tmp_search_posting_rebuild_" + suffix,
                        std::string(td_core::kSearchIndexVersion), std::make_shared<RebuildTracker>()};
}

// ---- rows ---------------------------------------------------------------------------------------

std::expected<DocumentRow, SearchIndexError> from_domain(const td_core::SearchDocument& d, const std::string& profile_id) {
    DocumentRow r;
    // The extensions are stored as the text of a JSON array, such as ["jpg","png"]. dump() throws
    // on a string that is not valid UTF-8, and the exception is turned into an error here, so that
    // one bad entry does not unwind through the database job.
    try {
        r.file_extensions = nlohmann::json(d.file_extensions).dump();
    } catch (const nlohmann::json::exception& e) {
        return internal(std::string("from_domain failed: ") + e.what());
    }
    r.profile_id = profile_id;
    r.entry_id = d.entry_id.str();
    r.event_id = d.event_id.str();
    r.active_time_ms = d.active_time_ms;
    r.captured_at_ms = d.captured_at_ms;
    r.file_type = std::string(td_core::stored_name(d.file_type));
    r.mime_type = d.mime_type;
    r.indexed_at_ms = d.indexed_at_ms;
    r.index_version = d.index_version;
    r.text_preview = d.text_preview;
    return r;
}

// ---- steps on one connection --------------------------------------------------------------------

namespace steps {

// Run first by the calls that read or update the meta row, so that an UPDATE finds a row to change
// and load_meta finds one to read. Calling it again is cheap: an existing row ends it after the
// select. The select sits in its own block so that its use ends before the insert starts.
Out<void> ensure_meta_row(sql::Connection& conn, const std::string& profile_id) {
    {
        auto s = conn.prepare_cached(search_sql::select_index_meta);
        if (!s) return internal("meta row query failed: " + s.error().message);
        if (auto b = (*s)->bind_all(profile_id, std::int64_t{1}); !b) return internal("meta row query failed: " + b.error().message);
        auto row = (*s)->step();
        if (!row) return internal("meta row query failed: " + row.error().message);
        if (*row) return {};
    }
    if (auto seeded = run(conn, search_sql::insert_index_meta, "meta row seed failed: ", profile_id,
                          td_core::kSearchIndexVersion, std::int64_t{0});
        !seeded) {
        return seeded;
    }
    // changes() counts the rows of the statement just run, so the line is logged when a row was
    // really added.
    if (conn.changes() == 1) TD_DEBUG(kIndexTarget, "search_index_meta row seeded", {"profile_id", profile_id});
    return {};
}

Out<SearchIndexMeta> load_meta(sql::Connection& conn, const std::string& profile_id) {
    const auto fail = [](const std::string& m) { return internal("load_meta query failed: " + m); };
    auto s = conn.prepare_cached(search_sql::select_index_meta);
    if (!s) return fail(s.error().message);
    if (auto b = (*s)->bind_all(profile_id, std::int64_t{1}); !b) return fail(b.error().message);
    auto row = (*s)->step();
    if (!row) return fail(row.error().message);
    // Callers run ensure_meta_row on the same connection first, so a missing row is an error here
    // and not an empty index.
    if (!*row) return fail("Query returned no rows");
    SearchIndexMeta meta;
    auto version = (*s)->get_text(1);
    auto blocked = (*s)->get_bool(2);
    auto started = (*s)->get_opt_i64(3);
    auto completed = (*s)->get_opt_i64(4);
    auto caught_up = (*s)->get_opt_i64(5);
    // All five columns are checked before the struct is filled, so a wrong type in one of them
    // cannot yield a half-read result.
    if (!version) return fail(version.error().message);
    if (!blocked) return fail(blocked.error().message);
    if (!started) return fail(started.error().message);
    if (!completed) return fail(completed.error().message);
    if (!caught_up) return fail(caught_up.error().message);
    meta.index_version = std::move(*version);
    meta.search_blocked = *blocked;
    meta.last_rebuild_started_at_ms = *started;
    meta.last_rebuild_completed_at_ms = *completed;
    meta.caught_up_position = *caught_up;
    return meta;
}

namespace {
template <class Posting>
Out<void> stage_entry(sql::Connection& conn, const RebuildState& state, const DocumentRow& document,
                      const std::vector<Posting>& postings) {
    // Postings have one row per term, so an entry staged before may have terms that its new
    // version lacks. Deleting them first keeps the old terms from being swapped in with the new
    // ones.
    if (auto d = run_staging(conn, search_sql::delete_staged_postings(state.posting_table), "delete temp postings failed: ",
                             state.profile_id, document.entry_id);
        !d) {
        return d;
    }
    {
        constexpr std::string_view what = "insert temp doc failed: ";
        auto s = prepare_staging(conn, search_sql::stage_document(state.doc_table), what);
        if (!s) return std::unexpected(s.error());
        if (auto b = bind_document(**s, document, state.profile_id); !b) return internal(std::string(what) + b.error().message);
        if (auto e = (*s)->execute(); !e) return internal(std::string(what) + e.error().message);
    }
    // An entry without terms still has its document row staged, so it stays in the index after the
    // swap.
    if (postings.empty()) return {};
    constexpr std::string_view what = "insert temp posting failed: ";
    auto s = prepare_staging(conn, search_sql::stage_posting(state.posting_table), what);
    if (!s) return std::unexpected(s.error());
    for (const auto& p : postings) {
        if (auto b = bind_posting(**s, p, document.entry_id, state.profile_id); !b) return internal(std::string(what) + b.error().message);
        if (auto e = (*s)->execute(); !e) return internal(std::string(what) + e.error().message);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before the next posting.
        if (auto r = (*s)->reset(); !r) return internal(std::string(what) + r.error().message);
    }
    return {};
}

}  // namespace

// For live calls, which mirror the postings they were given. The overload below takes the postings
// of a collected entry; both go through stage_entry, so the two sources write staging rows in the
// same way.
Out<void> write_temp_entry(sql::Connection& conn, const RebuildState& state, const DocumentRow& document,
                           const std::vector<td_core::SearchPosting>& postings) {
    return stage_entry(conn, state, document, postings);
}

Out<void> write_temp_entry(sql::Connection& conn, const RebuildState& state, const DocumentRow& document,
                           const std::vector<td_core::RebuildPosting>& postings) {
    return stage_entry(conn, state, document, postings);
}

}  // namespace steps

// ---- the adapter ----------------------------------------------------------------------------------

SqliteSearchIndex::SqliteSearchIndex(td_infra::db::DbPool pool, std::shared_ptr<td_core::CurrentProfilePort> current_profile,
                                     std::shared_ptr<td_core::SearchKeyPort> search_key,
                                     std::shared_ptr<td_core::BlobCipherPort> cipher,
                                     td_infra::search::pipeline::WallClockMs now_ms)
    : pool_(std::move(pool)), current_profile_(std::move(current_profile)), search_key_(std::move(search_key)),
      cipher_(std::move(cipher)), now_ms_(std::move(now_ms)) {}

// Returns a copy made under the lock, so the caller can use it in a later job even if the rebuild
// ends meanwhile. A rebuild of another profile does not count: its staging tables must not receive
// this profile's changes.
std::optional<RebuildState> SqliteSearchIndex::rebuild_state_for(const std::string& profile_id) const {
    std::lock_guard lk(rebuild_state_->mu);
    if (rebuild_state_->state && rebuild_state_->state->profile_id == profile_id) return rebuild_state_->state;
    return std::nullopt;
}

// A state switches mirroring on for later live calls, nullopt switches it off. Jobs that already
// hold a copy are not affected by either.
void SqliteSearchIndex::install(std::optional<RebuildState> state) {
    std::lock_guard lk(rebuild_state_->mu);
    rebuild_state_->state = std::move(state);
}

// Previews hold the start of the copied text: stored only sealed, or not at all.
boost::asio::awaitable<std::optional<std::string>> SqliteSearchIndex::seal_preview(const td_core::SearchDocument& document) {
    if (!document.text_preview) co_return std::nullopt;
    // The entry id goes into the associated data, so a sealed preview moved to another entry's row
    // no longer opens.
    const std::string aad = td_core::search_preview_aad(document.entry_id);
    auto sealed = co_await cipher_->encrypt(td_core::scope_label_space(), tdlib::crypto::as_bytes(*document.text_preview),
                                            tdlib::crypto::as_bytes(aad));
    // A failed seal costs the entry its preview and nothing else; its terms are still indexed and
    // can be found.
    if (!sealed) {
        TD_DEBUG(kIndexTarget, "text preview left out: it could not be sealed", {"entry_id", document.entry_id.str()},
                 {"error", sealed.error().to_string()});
        co_return std::nullopt;
    }
    // These are cipher bytes in a string, not text, and may hold zero bytes.
    co_return std::string(sealed->begin(), sealed->end());
}

td_core::SearchTask<SearchIndexMeta> SqliteSearchIndex::get_index_meta() {
    auto span = TD_DEBUG_SPAN(kIndexTarget, "search_index.get_index_meta");
    auto entered = span.enter();
    auto profile = co_await current_profile_->current_profile();
    if (!profile) co_return internal("failed to get current profile: " + profile.error().to_string());
    // Jobs are named (HACKING.md).
    auto job = [profile = *profile](sql::Connection& c) -> Out<SearchIndexMeta> {
        // Seeding and reading run in one job on one connection, so a profile seen for the first
        // time gets its default meta row back and not an error.
        if (auto ok = steps::ensure_meta_row(c, profile); !ok) return std::unexpected(ok.error());
        return steps::load_meta(c, profile);
    };
    co_return co_await with_connection(pool_, std::move(job));
}

// Positions are clipboard_entry row ids: they follow the order entries were stored, and the
// cursor's trigger keeps a freed one from being given out behind the cursor.
td_core::SearchTask<td_core::CatchUpPage> SqliteSearchIndex::entries_after(std::int64_t position, std::uint32_t limit) {
    auto span = TD_DEBUG_SPAN(kIndexTarget, "search_index.entries_after", {"position", position});
    auto entered = span.enter();
    auto profile = co_await current_profile_->current_profile();
    if (!profile) co_return internal("failed to get current profile: " + profile.error().to_string());
    auto job = [profile = *profile, position, limit](sql::Connection& c) -> Out<td_core::CatchUpPage> {
        const auto fail = [](const std::string& m) { return internal("entries_after query failed: " + m); };
        auto s = c.prepare_cached(search_sql::entries_after_rowid);
        if (!s) return fail(s.error().message);
        if (auto b = (*s)->bind_all(profile, position, std::int64_t{limit}); !b) return fail(b.error().message);
        td_core::CatchUpPage page;
        // With no rows the page hands back the position it was asked for, so a caller that stores
        // it neither jumps ahead nor falls back.
        page.last_position = position;
        std::uint32_t rows = 0;
        for (;;) {
            auto row = (*s)->step();
            if (!row) return fail(row.error().message);
            if (!*row) break;
            auto rowid = (*s)->get_i64(0);
            auto entry_id = (*s)->get_text(1);
            auto held = (*s)->get_bool(2);
            if (!rowid) return fail(rowid.error().message);
            if (!entry_id) return fail(entry_id.error().message);
            if (!held) return fail(held.error().message);
            ++rows;
            // The position moves past entries the index already holds, too. Otherwise a page full
            // of held entries would list nothing and leave the caller at the same place.
            page.last_position = *rowid;
            if (!*held) page.missing.emplace_back(*rowid, td_core::EntryId(std::move(*entry_id)));
        }
        // A full page is taken to mean that more may follow. With a limit of 50 and exactly 50
        // rows left, `more` is true and the next call returns an empty page with `more` false;
        // with 49 rows the walk ends at once.
        page.more = rows == limit;
        return page;
    };
    co_return co_await with_connection(pool_, std::move(job));
}

td_core::SearchTask<void> SqliteSearchIndex::set_caught_up(std::int64_t position) {
    auto profile = co_await current_profile_->current_profile();
    if (!profile) co_return internal("failed to get current profile: " + profile.error().to_string());
    auto job = [profile = *profile, position](sql::Connection& c) -> Out<void> {
        // The statement below updates the row of this profile; without a row it would change
        // nothing and still succeed.
        if (auto ok = steps::ensure_meta_row(c, profile); !ok) return ok;
        return run(c, search_sql::set_caught_up_entry_rowid, "set_caught_up failed: ", position, profile);
    };
    co_return co_await with_connection(pool_, std::move(job));
}

td_core::SearchTask<void> SqliteSearchIndex::index_entry(const td_core::SearchDocument& document,
                                                         const std::vector<td_core::SearchPosting>& postings) {
    auto span = TD_DEBUG_SPAN(kIndexTarget, "search_index.index_entry", {"entry_id", document.entry_id.str()},
                              {"posting_count", postings.size()});
    auto entered = span.enter();
    auto profile = co_await current_profile_->current_profile();
    if (!profile) co_return internal("failed to get current profile: " + profile.error().to_string());
    // Works on a copy because the caller's document holds the preview in the clear. From here on
    // only `stored` goes into the job, with the sealed preview or none.
    td_core::SearchDocument stored = document;
    stored.text_preview = co_await seal_preview(document);
    // Read after the awaits above, so a rebuild that was installed while the preview was being
    // sealed is still noticed. The job gets this copy and does not look again.
    auto snapshot = rebuild_state_for(*profile);
    auto job = [profile = *profile, stored = std::move(stored), postings, snapshot](sql::Connection& c) -> Out<void> {
        if (auto ok = steps::ensure_meta_row(c, profile); !ok) return ok;
        const auto fail = [](const std::string& m) { return internal("upsert_active_entry failed: " + m); };
        // Declared before the transaction so that it outlives it: the level is changed before
        // BEGIN and put back after the commit or rollback.
        RelaxedSync relaxed(c);
        auto tx = sql::Transaction::begin(c);
        if (!tx) return fail(tx.error().message);
        const std::string entry_id = stored.entry_id.str();
        // Removes the terms of an earlier version of the entry, since the new one may have fewer.
        // As the first write of the transaction it also takes SQLite's write lock, which the
        // records made further down rely on.
        if (auto d = run(c, search_sql::delete_postings_for_entry, "", profile, entry_id); !d) return fail(d.error().detail);
        auto row = from_domain(stored, profile);
        if (!row) return fail(row.error().detail);
        {
            auto s = c.prepare_cached(search_sql::replace_document);
            if (!s) return fail(s.error().message);
            if (auto b = bind_document(**s, *row, profile); !b) return fail(b.error().message);
            if (auto e = (*s)->execute(); !e) return fail(e.error().message);
        }
        // A failing posting returns before the commit, and the transaction rolls back the whole
        // entry. No savepoint around the postings: it would journal the original of every page
        // they touch (one per posting) into a temporary file on each call.
        if (!postings.empty()) {
            auto s = c.prepare_cached(search_sql::insert_posting);
            if (!s) return fail(s.error().message);
            for (const auto& p : postings) {
                if (auto b = bind_posting(**s, p, p.entry_id.str(), profile); !b) return fail(b.error().message);
                if (auto e = (*s)->execute(); !e) return fail(e.error().message);
                if (auto r = (*s)->reset(); !r) return fail(r.error().message);
            }
        }
        // The record is made while this transaction holds the write lock, and a rebuild batch
        // checks the records under that same lock. Either the batch committed earlier and the
        // mirror replaces its rows, or it runs later, sees the record and leaves the entry alone.
        if (snapshot) {
            snapshot->tracker->record_written(entry_id);
            mirror_in_savepoint(c, *snapshot->tracker, "insert temp doc failed: ",
                                "failed to mirror index_entry into rebuild temp tables (best-effort)",
                                [&] { return steps::write_temp_entry(c, *snapshot, *row, postings); });
        }
        if (auto done = tx->commit(); !done) {
            // A failed commit also loses the staging copy, but the tracker still lists the entry
            // as handled, so the rebuild would skip it. The mark stops the rebuild instead.
            if (snapshot) snapshot->tracker->mark();
            return fail(done.error().message);
        }
        return {};
    };
    co_return co_await with_connection(pool_, std::move(job));
}

// Deletes the entry's postings and document in one transaction and mirrors the deletion when a
// rebuild is running. Unlike index_entry it does not relax the sync level, so its commit runs at
// the connection's own setting.
td_core::SearchTask<void> SqliteSearchIndex::remove_entry(const td_core::EntryId& entry_id) {
    auto span = TD_DEBUG_SPAN(kIndexTarget, "search_index.remove_entry", {"entry_id", entry_id.str()});
    auto entered = span.enter();
    auto profile = co_await current_profile_->current_profile();
    if (!profile) co_return internal("failed to get current profile: " + profile.error().to_string());
    auto snapshot = rebuild_state_for(*profile);
    auto job = [profile = *profile, id = entry_id.str(), snapshot](sql::Connection& c) -> Out<void> {
        if (auto ok = steps::ensure_meta_row(c, profile); !ok) return ok;
        const auto fail = [](const std::string& m) { return internal("delete_active_entry failed: " + m); };
        auto tx = sql::Transaction::begin(c);
        if (!tx) return fail(tx.error().message);
        if (auto d = run(c, search_sql::delete_postings_for_entry, "", profile, id); !d) return fail(d.error().detail);
        if (auto d = run(c, search_sql::delete_document, "", profile, id); !d) return fail(d.error().detail);
        if (snapshot) {
            // The entry may already be in the collected list without being staged yet. Deleting
            // staged rows would then remove nothing, and this record is what keeps a later batch
            // from bringing the entry back.
            snapshot->tracker->record_removed(id);
            mirror_in_savepoint(c, *snapshot->tracker, "delete_temp_entry doc failed: ",
                                "failed to mirror remove_entry into rebuild temp tables (best-effort)", [&] {
                                    auto postings = run_staging(c, search_sql::delete_staged_postings(snapshot->posting_table),
                                                                "delete_temp_entry postings failed: ", snapshot->profile_id, id);
                                    // The first failure ends the mirror; the savepoint around it
                                    // undoes a half-done deletion, and the rebuild is marked.
                                    if (!postings) return postings;
                                    return run_staging(c, search_sql::delete_staged_document(snapshot->doc_table),
                                                       "delete_temp_entry doc failed: ", snapshot->profile_id, id);
                                });
        }
        if (auto done = tx->commit(); !done) {
            if (snapshot) snapshot->tracker->mark();
            return fail(done.error().message);
        }
        return {};
    };
    co_return co_await with_connection(pool_, std::move(job));
}

// ---- rebuild ----------------------------------------------------------------------------------------

td_core::SearchTask<void> SqliteSearchIndex::start_rebuild(std::string profile_id, std::int64_t started_at_ms) {
    auto job = [profile_id, started_at_ms](sql::Connection& c) -> Out<void> {
        if (auto ok = steps::ensure_meta_row(c, profile_id); !ok) return ok;
        // The 1 sets the flag that load_meta reads as search_blocked; the finalize writes 0 in the
        // same transaction that swaps the rows.
        return run(c, search_sql::mark_rebuild_started, "set blocked failed: ", std::int64_t{1}, started_at_ms, profile_id);
    };
    co_return co_await with_connection(pool_, std::move(job));
}

td_core::SearchTask<void> SqliteSearchIndex::create_temp_tables(RebuildState state) {
    // Every text is rendered, and so every name checked, before the first statement runs.
    const search_sql::Rendered texts[] = {search_sql::drop_staging(state.doc_table), search_sql::drop_staging(state.posting_table),
                                          search_sql::create_document_staging(state.doc_table),
                                          search_sql::create_posting_staging(state.posting_table),
                                          search_sql::index_posting_staging(state.posting_table)};
    for (const auto& t : texts) {
        if (!t) co_return internal(t.error());
    }
    std::vector<std::string> statements;
    // The strings are copied out so that the job owns them and can run on the blocking thread
    // without reaching into this frame.
    for (const auto& t : texts) statements.push_back(*t);
    auto job = [statements](sql::Connection& c) -> Out<void> {
        // Rows an earlier rebuild left behind (deleted entries, an older key) must not come back.
        if (auto r = c.execute_batch(statements[0]); !r) return internal("create temp doc table failed: " + r.error().message);
        // Both drops come before the first create, so the indices follow the order of `texts`: 0
        // and 1 drop, 2 creates the document table, 3 and 4 the posting table and its index.
        if (auto r = c.execute_batch(statements[1]); !r) return internal("create temp posting table failed: " + r.error().message);
        if (auto r = c.execute_batch(statements[2]); !r) return internal("create temp doc table failed: " + r.error().message);
        for (std::size_t i = 3; i < statements.size(); ++i) {
            if (auto r = c.execute_batch(statements[i]); !r) return internal("create temp posting table failed: " + r.error().message);
        }
        return {};
    };
    auto created = co_await with_connection(pool_, std::move(job));
    if (created) {
        TD_DEBUG(kIndexTarget, "rebuild temp tables created", {"profile_id", state.profile_id}, {"doc_table", state.doc_table},
                 {"posting_table", state.posting_table});
    }
    co_return created;
}

// Replaces the profile's live rows with the staged ones, clears the blocked flag and moves the
// catch-up cursor, all in one transaction. A failure at any step returns before the commit, so the
// old rows, flag and cursor stay as they were.
td_core::SearchTask<void> SqliteSearchIndex::finalize_rebuild(RebuildState state, std::int64_t completed_at_ms,
                                                             std::optional<std::int64_t> caught_up_rowid) {
    auto copy_postings = search_sql::copy_staged_postings(state.posting_table);
    auto copy_documents = search_sql::copy_staged_documents(state.doc_table);
    if (!copy_postings) co_return internal(copy_postings.error());
    if (!copy_documents) co_return internal(copy_documents.error());
    auto job = [state, completed_at_ms, caught_up_rowid, postings = *copy_postings,
                documents = *copy_documents](sql::Connection& c) -> Out<void> {
        const auto fail = [](const std::string& m) { return internal("finalize_rebuild transaction failed: " + m); };
        // IMMEDIATE: no live write lands between the check of the mark and the swap.
        auto tx = sql::Transaction::begin(c, sql::Behavior::Immediate);
        if (!tx) return fail(tx.error().message);
        // A live change that failed to mirror sets the mark before its own commit or right after
        // that commit failed. Checked here under the write lock, the mark still stops the swap
        // before a live row is deleted.
        if (state.tracker->marked()) return internal(std::string(kAbandoned));
        const std::string& profile = state.profile_id;
        // The old rows have to go before the copy, since entries missing from staging would
        // otherwise survive the rebuild. The deletes are bound to one profile and leave the rows
        // of others alone.
        if (auto r = run(c, search_sql::delete_all_postings, "", profile); !r) return fail(r.error().detail);
        if (auto r = run(c, search_sql::delete_all_documents, "", profile); !r) return fail(r.error().detail);
        if (auto r = run(c, postings, "", profile); !r) return fail(r.error().detail);
        if (auto r = run(c, documents, "", profile); !r) return fail(r.error().detail);
        // The version is written together with the rows built under it, so a reader does not find
        // the new version beside old rows.
        if (auto r = run(c, search_sql::mark_rebuild_completed, "", state.index_version, std::int64_t{0}, completed_at_ms, profile); !r) {
            return fail(r.error().detail);
        }
        // Without a value the stored cursor is left as it is.
        if (caught_up_rowid) {
            if (auto r = run(c, search_sql::set_caught_up_entry_rowid, "", *caught_up_rowid, profile); !r) {
                return fail(r.error().detail);
            }
        }
        if (auto done = tx->commit(); !done) return fail(done.error().message);
        return {};
    };
    co_return co_await with_connection(pool_, std::move(job));
}

boost::asio::awaitable<void> SqliteSearchIndex::drop_temp_tables(RebuildState state) {
    auto drop_doc = search_sql::drop_staging(state.doc_table);
    auto drop_posting = search_sql::drop_staging(state.posting_table);
    // Cleaning up is best effort: the function returns nothing, and failures are at most logged.
    // Tables that stay behind are dropped by create_temp_tables when the next rebuild of this
    // profile starts.
    if (!drop_doc || !drop_posting) co_return;
    auto job = [pool = pool_, state, doc = *drop_doc, posting = *drop_posting] {
        auto conn = pool.get();
        if (!conn) return;
        if (auto r = (*conn)->execute_batch(doc); !r) {
            TD_WARN(kIndexTarget, "failed to drop temp doc table", {"table", state.doc_table}, {"error", r.error().message});
        }
        // Tried even when the first drop failed, so one stubborn table does not keep the other.
        if (auto r = (*conn)->execute_batch(posting); !r) {
            TD_WARN(kIndexTarget, "failed to drop temp posting table", {"table", state.posting_table}, {"error", r.error().message});
        }
    };
    co_await tdlib::async::run_blocking(std::move(job));
}

td_core::SearchTask<void> SqliteSearchIndex::rebuild(td_core::RebuildCollector collect,
                                                     tdlib::async::mpsc::Sender<RebuildProgress> progress) {
    auto span = TD_DEBUG_SPAN(kIndexTarget, "search_index.rebuild");
    auto entered = span.enter();
    // `progress` and `span` are passed by reference; they live in this coroutine's frame, which
    // stays until the inner one has finished.
    co_return co_await rebuild_in_span(std::move(collect), progress, span);
}

td_core::SearchTask<void> SqliteSearchIndex::rebuild_in_span(td_core::RebuildCollector collect,
                                                             tdlib::async::mpsc::Sender<RebuildProgress>& progress,
                                                             const tdlib::log::Span& span) {
    auto profile = co_await current_profile_->current_profile();
    if (!profile) co_return internal("failed to get current profile: " + profile.error().to_string());
    const RebuildState state = RebuildState::for_profile(*profile);

    // Until the first progress report a failure leaves no trace: no state, no staging tables.
    const auto abort_quietly = [this, &state](SearchIndexError error) -> boost::asio::awaitable<Out<void>> {
        // Uninstalling comes before the drop, so that new live calls stop mirroring before the
        // tables disappear. It also does no harm when the tables could not be created and no state
        // was installed.
        install(std::nullopt);
        co_await drop_temp_tables(state);
        co_return std::unexpected(std::move(error));
    };
    if (auto created = co_await create_temp_tables(state); !created) co_return co_await abort_quietly(created.error());
    // Live writes are mirrored from here on, before the first entry is read.
    install(state);
    // What is stored after this row is walked at the next start, for what the live writes missed.
    auto last_rowid_job = [](sql::Connection& c) -> Out<std::int64_t> {
        auto s = c.prepare_cached(search_sql::last_entry_rowid);
        if (!s) return internal("last entry row query failed: " + s.error().message);
        auto row = (*s)->step();
        if (!row) return internal("last entry row query failed: " + row.error().message);
        auto rowid = (*s)->get_i64(0);
        if (!rowid) return internal("last entry row query failed: " + rowid.error().message);
        return *rowid;
    };
    // Read before the entries are collected: a row stored between the two steps lies behind this
    // position and is looked at again later, whereas a position read afterwards could cover an
    // entry the list lacks.
    auto last_rowid = co_await with_connection(pool_, std::move(last_rowid_job));
    if (!last_rowid) co_return co_await abort_quietly(last_rowid.error());

    // Starts as an error, so the result cannot pass for an empty list unless the collector really
    // returned one. An empty list would lead to a finalize that removes the live rows.
    Out<td_core::RebuildList> collected = internal("failed to list entries: collector did not run");
    try {
        // The collector sees the tracker through its read-only view, so it can ask what live calls
        // have touched while it gathers entries but cannot record anything.
        std::shared_ptr<const td_core::RebuildView> view = state.tracker;
        collected = co_await collect(std::move(view));

    } catch (const std::exception& e) {
        collected = internal(std::string("failed to list entries: ") + e.what());
    }
    if (!collected) co_return co_await abort_quietly(collected.error());
    td_core::RebuildList entries = std::move(*collected);
    const auto total = static_cast<std::uint32_t>(entries.size());
    span.record("entry_count", std::uint64_t{total});

    // Runs after the collector has succeeded, so a failure to list the entries does not set the
    // blocked flag. From the next step on failures are reported through `progress`.
    if (auto started = co_await start_rebuild(*profile, now_ms_()); !started) co_return co_await abort_quietly(started.error());

    const auto send = [&progress](RebuildStage stage, std::uint32_t indexed, std::uint32_t of) -> boost::asio::awaitable<void> {
        // A receiver that is gone does not stop the rebuild.
        RebuildProgress step{stage, indexed, of};
        co_await progress.send(std::move(step));
    };
    std::uint32_t indexed = 0;
    // The counterpart of abort_quietly once Started is due: it does the same cleanup in the same
    // order and then sends Failed with the count reached so far.
    const auto fail = [&](SearchIndexError error) -> boost::asio::awaitable<Out<void>> {
        install(std::nullopt);
        co_await drop_temp_tables(state);
        co_await send(RebuildStage::Failed, indexed, total);
        co_return std::unexpected(std::move(error));
    };
    co_await send(RebuildStage::Started, 0, total);

    // The entries go to staging in transactions of one progress step each: a commit per entry
    // made the write phase of a large history take hours. Each transaction checks the live calls'
    // records and writes under the same lock.
    constexpr std::size_t kWriteBatch = 100;
    for (std::size_t start = 0; start < entries.size(); start += kWriteBatch) {
        // Checked here as well as inside the job, so that a rebuild that cannot succeed does not
        // seal a hundred previews first.
        if (state.tracker->marked()) {
            auto abandoned = internal(std::string(kAbandoned)).error();
            co_return co_await fail(std::move(abandoned));
        }
        const std::size_t end = std::min(entries.size(), start + kWriteBatch);
        td_core::RebuildList batch;
        batch.reserve(end - start);
        // Sealing is asynchronous and the job is not, so it is done here, before the write lock is
        // taken. Live calls do not have to wait for it.
        for (std::size_t i = start; i < end; ++i) {
            batch.push_back(std::move(entries[i]));
            batch.back().document.text_preview = co_await seal_preview(batch.back().document);
        }
        // Entries of the batch handled before a failure, for the failure's report.
        auto handled = std::make_shared<std::size_t>(0);
        auto job = [state, profile = *profile, batch = std::move(batch), handled](sql::Connection& c) -> Out<void> {
            // Staged rows are thrown away unless the finalize, which is synced, swaps them in.
            RelaxedSync relaxed(c);
            // Taking the write lock at once means a live call cannot commit between the look at
            // its record and the staging of the collected copy, which would put an older version
            // over a newer one.
            auto tx = sql::Transaction::begin(c, sql::Behavior::Immediate);
            if (!tx) return internal("insert temp doc failed: " + tx.error().message);
            for (const auto& entry : batch) {
                if (state.tracker->marked()) return internal(std::string(kAbandoned));
                auto row = from_domain(entry.document, profile);
                if (!row) return std::unexpected(row.error());
                // A live call already put the entry's current rows (or their absence) into staging.
                if (!state.tracker->touched(row->entry_id)) {
                    if (auto w = steps::write_temp_entry(c, state, *row, entry.postings); !w) return w;
                }
                // Entries skipped because a live call has handled them count too, so the progress
                // can reach the total.
                ++*handled;
            }
            if (auto done = tx->commit(); !done) return internal("insert temp doc failed: " + done.error().message);
            return {};
        };
        auto written = co_await with_connection(pool_, std::move(job));
        if (!written) {
            // A failure with 7 entries handled in the batch that starts at 200 is reported as 207.
            indexed = static_cast<std::uint32_t>(start + *handled);
            co_return co_await fail(written.error());
        }
        indexed = static_cast<std::uint32_t>(end);
        // For 250 entries the batches end at 100, 200 and 250, and each end is reported, the last
        // because it equals the total. With no entries the loop does not run, and Complete follows
        // Started with 0 of 0.
        if (indexed % 100 == 0 || indexed == total) co_await send(RebuildStage::Indexing, indexed, total);
    }
    // The list is no longer needed, and clear() alone would keep its storage allocated during the
    // swap.
    entries.clear();
    entries.shrink_to_fit();

    auto finalized = co_await finalize_rebuild(state, now_ms_(), *last_rowid);
    // Done for success and failure alike, and before the drop. A live job that still holds the old
    // state may find its staging table gone; its mirror then fails and marks a tracker that no
    // rebuild reads any more, while the live change commits.
    install(std::nullopt);
    co_await drop_temp_tables(state);
    if (!finalized) {
        co_await send(RebuildStage::Failed, indexed, total);
        co_return std::unexpected(finalized.error());
    }
    co_await send(RebuildStage::Complete, indexed, total);
    co_return Out<void>{};
}

}  // namespace td_infra::search::sqlite_index
