// The query path of the search index: terms to tags, candidates from the postings, filters on the
// document rows, ranking and one page.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <cstdlib>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "db/search_sql.hpp"
#include "search/search_terms.hpp"
#include "td_core/associated_data.hpp"
#include "td_core/security/key_records_json.hpp"
#include "td_infra/search/sqlite_index.hpp"
#include "td_infra/search/tokenizer.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "search/sqlite_index_support.hpp"
#include "tdlib/text/unicode.hpp"
#include "tdlib/time/time.hpp"

namespace td_infra::search::sqlite_index {

namespace sql = tdlib::sqlite;
using namespace detail;
namespace search_sql = td_infra::db::search_sql;
using td_core::SearchIndexError;
using td_core::SearchPage;
using td_core::SearchTimeRange;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// What a search keeps of every row that passes the filters; the rest is read for the page only.
struct Hit {
    std::int64_t rowid = 0;
    std::int64_t active_time_ms = 0;
    std::int64_t captured_at_ms = 0;
    std::uint32_t matched = 0;
    std::uint32_t read = 0;  // position in read order, the last tie-breaker
};

// The columns read of every row considered: rowid, the two times, then the entry id (term
// search), the stored kind (kind filter) and the stored extension list (extension filter).
struct KeyColumns {
    bool entry_id = false;
    bool file_type = false;
    bool file_extensions = false;
};

std::string key_select(const KeyColumns& c) {
    std::string cols = "rowid, active_time_ms, captured_at_ms";
    if (c.entry_id) cols += ", entry_id";
    if (c.file_type) cols += ", file_type";
    if (c.file_extensions) cols += ", file_extensions";
    return "SELECT " + cols + " FROM search_document WHERE profile_id = ?";
}

// An entry holding at least one query term, with the number of terms it holds.
struct Candidate {
    std::string entry_id;
    std::uint32_t matched = 0;
};

// Runs `text` with the profile id and then the values of one batch bound, calling `on_row` per row.
// A text with more slots than values gets the last value again in the rest: a list repeating a
// value selects the same rows.
template <class Value, class OnRow>
sql::Result<void> for_each_row(sql::Connection& conn, const std::string& text, const std::string& profile_id,
                               std::span<const Value> values, OnRow&& on_row, std::size_t slots = 0) {
    auto s = conn.prepare_cached(text);
    if (!s) return std::unexpected(s.error());
    if (auto b = (*s)->bind(1, profile_id); !b) return b;
    int index = 1;
    for (std::size_t i = 0; i < std::max(slots, values.size()); ++i) {
        const Value& v = values[std::min(i, values.size() - 1)];
        sql::Result<void> b;
        if constexpr (std::is_same_v<Value, td_core::SearchTermTag>) {
            b = (*s)->bind(++index, std::span<const std::uint8_t>(v));
        } else if constexpr (std::is_same_v<Value, Candidate>) {
            b = (*s)->bind(++index, v.entry_id);
        } else {
            b = (*s)->bind(++index, v);
        }
        if (!b) return b;
    }
    for (;;) {
        auto row = (*s)->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        if (auto r = on_row(**s); !r) return r;
    }
}

// Lists bound in batches of a few fixed sizes (powers of two up to 512, and below the connection's
// variable limit, less one for the profile id). A statement text per list length would be compiled
// anew for nearly every search and kept in the statement cache, with one bound slot per value.
template <class Value, class MakeText, class OnRow>
sql::Result<void> for_each_batch(sql::Connection& conn, const std::string& profile_id, std::span<const Value> values,
                                 MakeText make_text, OnRow&& on_row) {
    constexpr std::size_t kLargestBatch = 512;
    const std::size_t batch = std::min(kLargestBatch, static_cast<std::size_t>(std::max(1, conn.max_variables() - 1)));
    for (std::size_t at = 0; at < values.size(); at += batch) {
        const auto part = values.subspan(at, std::min(batch, values.size() - at));
        const std::size_t slots = std::min(batch, std::bit_ceil(part.size()));
        if (auto r = for_each_row(conn, make_text(slots), profile_id, part, on_row, slots); !r) return r;
    }
    return {};
}

std::optional<std::vector<std::string>> parse_string_array(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& e : j) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

bool extension_matches(std::string_view stored, const std::vector<std::string>& wanted) {
    const auto list = parse_string_array(stored);
    if (!list) return false;
    for (const auto& e : *list) {
        const std::string lowered = tdlib::text::to_lower_full(e);
        if (std::find(wanted.begin(), wanted.end(), lowered) != wanted.end()) return true;
    }
    return false;
}

// The entry ids a search part covers: from `from` on, up to `to` (excluded) when there is one.
struct EntryRange {
    std::string from;
    std::optional<std::string> to;
    bool past(std::string_view id) const { return to && id >= *to; }
};

// The entries holding any of the terms, in entry id order, each with the number of terms it
// holds: one cursor per term over its postings (each in entry id order), merged.
sql::Result<void> merge_postings(sql::Connection& conn, const std::string& profile_id,
                                 const std::vector<td_core::SearchTermTag>& tags, const EntryRange& range,
                                 std::vector<Candidate>& out) {
    std::vector<sql::CachedStatement> cursors;
    std::vector<std::string_view> heads(tags.size());
    cursors.reserve(tags.size());
    // A min-heap of the cursors that have a row, on their current entry id.
    const auto later = [&heads](std::size_t a, std::size_t b) { return heads[a] > heads[b]; };
    std::vector<std::size_t> heap;
    heap.reserve(tags.size());
    const auto advance = [&](std::size_t i) -> sql::Result<bool> {
        auto row = cursors[i]->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return false;
        auto id = cursors[i]->get_text_view(0);
        if (!id) return std::unexpected(id.error());
        if (range.past(*id)) return false;
        heads[i] = *id;
        heap.push_back(i);
        std::push_heap(heap.begin(), heap.end(), later);
        return true;
    };
    for (std::size_t i = 0; i < tags.size(); ++i) {
        auto s = conn.prepare_cached(search_sql::select_postings_of_term_from);
        if (!s) return std::unexpected(s.error());
        if (auto b = (*s)->bind_all(profile_id, std::span<const std::uint8_t>(tags[i]), range.from); !b) {
            return std::unexpected(b.error());
        }
        cursors.push_back(std::move(*s));
        if (auto live = advance(i); !live) return std::unexpected(live.error());
    }
    std::string current;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        std::size_t i = heap.back();
        heap.pop_back();
        current.assign(heads[i]);  // the view ends with the cursor's next step
        std::uint32_t matched = 1;
        for (;;) {
            if (auto live = advance(i); !live) return std::unexpected(live.error());
            if (heap.empty() || heads[heap.front()] != current) break;
            std::pop_heap(heap.begin(), heap.end(), later);
            i = heap.back();
            heap.pop_back();
            ++matched;
        }
        out.push_back(Candidate{current, matched});
    }
    return {};
}

// The entries holding every term, in entry id order. Leapfrog: each term's cursor moves to the
// first entry at or after the largest head seen. A cursor still behind after a few steps seeks
// there instead, so a rare term beside a common one costs about one seek per rare posting, not a
// walk through all of the common term's postings; dense terms are simply stepped.
sql::Result<void> intersect_postings(sql::Connection& conn, const std::string& profile_id,
                                     const std::vector<td_core::SearchTermTag>& tags, const EntryRange& range,
                                     std::vector<Candidate>& out) {
    constexpr int kStepsBeforeSeek = 8;  // a seek costs about as much as ten steps
    struct Cursor {
        sql::CachedStatement s;
        const td_core::SearchTermTag* tag;
        std::string head;
    };
    const auto next = [&range](Cursor& c) -> sql::Result<bool> {
        auto row = c.s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return false;
        auto id = c.s->get_text_view(0);
        if (!id) return std::unexpected(id.error());
        if (range.past(*id)) return false;
        c.head.assign(*id);
        return true;
    };
    const auto seek = [&](Cursor& c, const std::string& target) -> sql::Result<bool> {
        if (auto r = c.s->reset(); !r) return std::unexpected(r.error());
        if (auto b = c.s->bind_all(profile_id, std::span<const std::uint8_t>(*c.tag), target); !b) return std::unexpected(b.error());
        return next(c);
    };
    const auto reach = [&](Cursor& c, const std::string& target) -> sql::Result<bool> {
        for (int i = 0; i < kStepsBeforeSeek && c.head < target; ++i) {
            auto live = next(c);
            if (!live || !*live) return live;
        }
        return c.head < target ? seek(c, target) : sql::Result<bool>(true);
    };

    std::vector<Cursor> cursors;
    cursors.reserve(tags.size());
    std::string target;
    for (const auto& tag : tags) {
        auto s = conn.prepare_cached(search_sql::select_postings_of_term_from);
        if (!s) return std::unexpected(s.error());
        cursors.push_back(Cursor{std::move(*s), &tag, {}});
        auto live = seek(cursors.back(), range.from);
        if (!live) return std::unexpected(live.error());
        if (!*live) return {};
        target = std::max(target, cursors.back().head);
    }
    const auto matched = static_cast<std::uint32_t>(tags.size());
    std::size_t agreed = 0;  // cursors in a row found on `target`
    for (std::size_t i = 0;; i = (i + 1) % cursors.size()) {
        Cursor& c = cursors[i];
        auto live = reach(c, target);
        if (!live) return std::unexpected(live.error());
        if (!*live) return {};
        if (c.head != target) {
            target = c.head;
            agreed = 1;
            continue;
        }
        if (++agreed < cursors.size()) continue;
        out.push_back(Candidate{target, matched});
        live = next(c);
        if (!live) return std::unexpected(live.error());
        if (!*live) return {};
        target = c.head;
        agreed = 1;
    }
}

// Reads the key columns of the candidates' documents (an entry without one is simply absent) and
// hands each row with its matched count to `on_row`. A large set is read by one pass over the
// profile's documents in entry id order, merged with the candidates; a small one by lookups.
// A lookup costs about five rows of the pass, so the pass is taken from a fifth of the documents
// on (and, on a small index where both are quick, from 4096 candidates). `documents` is
// about the number of documents in the range.
template <class OnRow>
sql::Result<void> read_candidates(sql::Connection& conn, const std::string& profile_id, const KeyColumns& cols,
                                  const std::vector<Candidate>& candidates, const EntryRange& range,
                                  std::int64_t documents, OnRow&& on_row) {
    constexpr std::size_t kScanFrom = 4096;
    constexpr std::size_t kLookupCost = 5;
    const auto by_id = [](const Candidate& c, std::string_view id) { return c.entry_id < id; };
    if (candidates.size() >= kScanFrom && candidates.size() * kLookupCost >= static_cast<std::size_t>(documents)) {
        auto at = candidates.begin();
        std::vector<std::string> bounds{range.from};
        std::string text = key_select(cols) + " AND entry_id >= ?";
        if (range.to) {
            text += " AND entry_id < ?";
            bounds.push_back(*range.to);
        }
        return for_each_row<std::string>(
            conn, text + " ORDER BY entry_id", profile_id, bounds, [&](const sql::Statement& s) -> sql::Result<void> {
                auto id = s.get_text_view(3);
                if (!id) return std::unexpected(id.error());
                at = std::lower_bound(at, candidates.end(), *id, by_id);
                if (at == candidates.end() || at->entry_id != *id) return {};
                return on_row(s, at->matched);
            });
    }
    const std::string base = key_select(cols);
    // Rows come back in the list's order as a rule: the candidate after the last one is tried first.
    auto after = candidates.begin();
    return for_each_batch<Candidate>(
        conn, profile_id, candidates, [&base](std::size_t n) { return base + " AND " + sql::in_condition("entry_id", n); },
        [&](const sql::Statement& s) -> sql::Result<void> {
            auto id = s.get_text_view(3);
            if (!id) return std::unexpected(id.error());
            auto it = after != candidates.end() && after->entry_id == *id
                          ? after
                          : std::lower_bound(candidates.begin(), candidates.end(), *id, by_id);
            if (it == candidates.end() || it->entry_id != *id) return {};
            after = it + 1;
            return on_row(s, it->matched);
        });
}

// A filter-only search without an extension filter keeps no row in memory: the database counts
// the hits and reads the page in rank order, the rowid (the read order) breaking ties. Returns
// the total; the page's rows go to `page`.
sql::Result<std::uint64_t> ranked_page(sql::Connection& conn, const std::string& profile_id,
                                       const std::optional<std::pair<std::int64_t, std::int64_t>>& window,
                                       const std::vector<std::string>& kinds, std::uint32_t offset, std::uint32_t limit,
                                       std::vector<Hit>& page) {
    std::string where = " FROM search_document WHERE profile_id = ?";
    if (window) where += " AND active_time_ms BETWEEN ? AND ?";
    if (!kinds.empty()) where += " AND " + sql::in_condition("file_type", kinds.size());
    const auto bind_where = [&](sql::Statement& s) -> sql::Result<int> {
        int index = 0;
        if (auto b = s.bind(++index, profile_id); !b) return std::unexpected(b.error());
        if (window) {
            if (auto b = s.bind(++index, window->first); !b) return std::unexpected(b.error());
            if (auto b = s.bind(++index, window->second); !b) return std::unexpected(b.error());
        }
        for (const auto& k : kinds) {
            if (auto b = s.bind(++index, k); !b) return std::unexpected(b.error());
        }
        return index;
    };
    // Without a filter every document of the profile is a hit. A bare COUNT(*) counts the cells of
    // the smallest index page by page without reading a row, several times faster than stepping
    // through the profile's range; the rows of other profiles are counted by range and taken off.
    const bool everything = !window && kinds.empty();
    auto count = conn.prepare_cached(everything ? std::string(search_sql::count_profile_documents) : "SELECT COUNT(*)" + where);
    if (!count) return std::unexpected(count.error());
    if (everything) {
        if (auto b = (*count)->bind(1, profile_id); !b) return std::unexpected(b.error());
    } else if (auto b = bind_where(**count); !b) {
        return std::unexpected(b.error());
    }
    auto counted = (*count)->step();
    if (!counted) return std::unexpected(counted.error());
    auto total = (*count)->get_i64(0);
    if (!total) return std::unexpected(total.error());

    auto rows = conn.prepare_cached("SELECT rowid, active_time_ms, captured_at_ms" + where +
                                    " ORDER BY active_time_ms DESC, captured_at_ms DESC, rowid LIMIT ? OFFSET ?");
    if (!rows) return std::unexpected(rows.error());
    auto bound = bind_where(**rows);
    if (!bound) return std::unexpected(bound.error());
    if (auto b = (*rows)->bind(*bound + 1, std::int64_t{limit}); !b) return std::unexpected(b.error());
    if (auto b = (*rows)->bind(*bound + 2, std::int64_t{offset}); !b) return std::unexpected(b.error());
    for (;;) {
        auto row = (*rows)->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto rowid = (*rows)->get_i64(0);
        auto active = (*rows)->get_i64(1);
        auto captured = (*rows)->get_i64(2);
        if (!rowid) return std::unexpected(rowid.error());
        if (!active) return std::unexpected(active.error());
        if (!captured) return std::unexpected(captured.error());
        page.push_back(Hit{*rowid, *active, *captured, 0, static_cast<std::uint32_t>(page.size())});
    }
    return static_cast<std::uint64_t>(*total);
}

// The working lists of the blocking part, kept between searches: fresh memory costs a page fault
// per page on first touch, which on a large search outweighs the search. A search borrows a set
// and gives it back; only as many sets are kept as searches ran at once, at most a few.
struct Scratch {
    std::vector<Hit> hits;
    std::vector<Hit> page;
    std::vector<Candidate> candidates;
};

class ScratchLease {
public:
    ScratchLease() {
        std::lock_guard lk(mu_);
        if (free_.empty()) {
            scratch_ = std::make_unique<Scratch>();
        } else {
            scratch_ = std::move(free_.back());
            free_.pop_back();
        }
    }
    ~ScratchLease() {
        // Lists that a very large search grew are let go rather than kept for ever. A search in
        // parts holds a set per part.
        constexpr std::size_t kKeptBytes = 6 << 20;
        constexpr std::size_t kKeptSets = 4;
        if (scratch_->hits.capacity() * sizeof(Hit) + scratch_->candidates.capacity() * sizeof(Candidate) > kKeptBytes) return;
        scratch_->hits.clear();
        scratch_->page.clear();
        scratch_->candidates.clear();
        std::lock_guard lk(mu_);
        if (free_.size() < kKeptSets) free_.push_back(std::move(scratch_));
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() { return *scratch_; }

private:
    static inline std::mutex mu_;
    static inline std::vector<std::unique_ptr<Scratch>> free_;
    std::unique_ptr<Scratch> scratch_;
};

// What the blocking part needs, owned by the job.
struct QueryPlan {
    std::string profile_id;
    std::vector<td_core::SearchTermTag> tags;
    bool filter_only = true;
    td_core::SearchOperator op = td_core::SearchOperator::And;
    std::optional<SearchTimeRange> time_range;
    std::vector<std::string> content_types;  // stored names
    std::vector<std::string> extensions;     // lower-cased
    std::uint32_t limit = 0;
    std::uint32_t offset = 0;
    std::int64_t documents_per_part = SqliteSearchIndex::kDocumentsPerPart;
    std::shared_ptr<SqliteSearchIndex::PartCuts> part_cuts;
    std::shared_ptr<tdlib::async::BlockingPool> part_pool;
};

// The filters on a row read with `key_select(cols)`, in their specified order; a row that passes
// goes to `into` with its read position.
struct RowFilter {
    KeyColumns cols;
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
    std::vector<std::string> content_types;  // stored names
    std::vector<std::string> extensions;     // lower-cased

    sql::Result<void> consider(const sql::Statement& s, std::uint32_t matched, std::vector<Hit>& into) const {
        auto rowid = s.get_i64(0);
        auto active = s.get_i64(1);
        auto captured = s.get_i64(2);
        if (!rowid) return std::unexpected(rowid.error());
        if (!active) return std::unexpected(active.error());
        if (!captured) return std::unexpected(captured.error());
        if (window && (*active < window->first || *active > window->second)) return {};
        int col = cols.entry_id ? 4 : 3;
        if (cols.file_type) {
            auto kind = s.get_text_view(col++);
            if (!kind) return std::unexpected(kind.error());
            if (std::find(content_types.begin(), content_types.end(), *kind) == content_types.end()) return {};
        }
        if (cols.file_extensions) {
            auto exts = s.get_text_view(col++);
            if (!exts) return std::unexpected(exts.error());
            if (!extension_matches(*exts, extensions)) return {};
        }
        into.push_back(Hit{*rowid, *active, *captured, matched, static_cast<std::uint32_t>(into.size())});
        return {};
    }
};

// A term search over a large index runs in parts of the entry id space, each on a connection of
// its own and a thread of the blocking pool, so the postings and documents of the parts are read
// side by side. Parts
// follow each other in entry id order, and so do their rows: joined in that order they are the
// rows of one pass over the whole space, in the same order. (One pass alone reads a few hundred
// thousand posting rows for three common terms at 100k entries, several tens of milliseconds.)
constexpr std::size_t kMaxParts = 8;
constexpr std::size_t kLeaveIdle = 2;
constexpr std::size_t kSamplesPerPart = 32;

// The entry ids at which parts begin (after the first): the quantiles of a sample of documents at
// evenly spaced rowids. Fewer (down to none) when the sample is small or repeats itself.
sql::Result<std::vector<std::string>> part_cuts(sql::Connection& conn, const std::string& profile_id,
                                                std::int64_t max_rowid, std::size_t parts) {
    const std::size_t n = parts * kSamplesPerPart;
    std::vector<std::int64_t> rowids;
    rowids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        rowids.push_back(1 + static_cast<std::int64_t>(i) * max_rowid / static_cast<std::int64_t>(n));
    }
    std::vector<std::string> sample;
    // "+profile_id": the rowids are looked up, not the profile's whole range scanned.
    auto read = for_each_batch<std::int64_t>(
        conn, profile_id, rowids,
        [](std::size_t k) { return "SELECT entry_id FROM search_document WHERE +profile_id = ? AND " + sql::in_condition("rowid", k); },
        [&sample](const sql::Statement& s) -> sql::Result<void> {
            auto id = s.get_text(0);
            if (!id) return std::unexpected(id.error());
            sample.push_back(std::move(*id));
            return {};
        });
    if (!read) return std::unexpected(read.error());
    std::sort(sample.begin(), sample.end());
    std::vector<std::string> cuts;
    for (std::size_t p = 1; p < parts && !sample.empty(); ++p) {
        std::string& cut = sample[p * sample.size() / parts];
        if (cut > (cuts.empty() ? std::string() : cuts.back())) cuts.push_back(std::move(cut));
    }
    return cuts;
}

// The cuts of the last search in parts if they still serve, else new ones.
sql::Result<std::vector<std::string>> cached_cuts(SqliteSearchIndex::PartCuts& cached, sql::Connection& conn,
                                                  const std::string& profile_id, std::int64_t max_rowid, std::size_t parts) {
    {
        std::lock_guard lk(cached.mu);
        if (cached.profile_id == profile_id && cached.parts == parts && std::abs(cached.max_rowid - max_rowid) <= max_rowid / 8) {
            return cached.cuts;
        }
    }
    auto cuts = part_cuts(conn, profile_id, max_rowid, parts);
    if (!cuts) return cuts;
    std::lock_guard lk(cached.mu);
    cached.profile_id = profile_id;
    cached.parts = parts;
    cached.max_rowid = max_rowid;
    cached.cuts = *cuts;
    return cuts;
}

// What one part of a term search reads with: its own copies, for parts run on other threads.
struct TermSearch {
    std::string profile_id;
    std::vector<td_core::SearchTermTag> tags;
    td_core::SearchOperator op = td_core::SearchOperator::And;
    RowFilter filter;
    std::int64_t documents = 0;  // about, in a part
};

// The candidates of one part and their documents that pass the filters, into `sc.hits` in read
// order. Returns the number of candidates.
Out<std::size_t> search_part(const TermSearch& t, sql::Connection& conn, const EntryRange& range, Scratch& sc) {
    auto& candidates = sc.candidates;
    auto found = t.op == td_core::SearchOperator::And ? intersect_postings(conn, t.profile_id, t.tags, range, candidates)
                                                      : merge_postings(conn, t.profile_id, t.tags, range, candidates);
    if (!found) return internal("posting query failed: " + found.error().message);
    if (candidates.empty()) return 0;
    auto read = read_candidates(conn, t.profile_id, t.filter.cols, candidates, range, t.documents,
                                [&](const sql::Statement& s, std::uint32_t matched) { return t.filter.consider(s, matched, sc.hits); });
    if (!read) return internal("load_candidate_documents failed: " + read.error().message);
    return candidates.size();
}

// The parts after the first, each run by a job on the blocking pool in a read transaction of its
// own. The jobs share this record, so it outlives whoever started them.
struct OtherParts {
    explicit OtherParts(TermSearch t, std::size_t n)
        : search(std::move(t)), leases(n), results(n, Out<std::size_t>(0)), resolved(n, false), left(n) {}

    void run(std::size_t i) {
        Out<std::size_t> r(0);
        try {
            sql::Connection& c = *connections[i];
            auto tx = sql::Transaction::begin(c);
            if (!tx) {
                r = internal("posting query failed: " + tx.error().message);
            } else {
                r = search_part(search, c, ranges[i], *leases[i]);
                (void)tx->commit();
            }
        } catch (const std::exception& e) {
            r = internal(std::string("posting query failed: ") + e.what());
        } catch (...) {
            r = internal("posting query failed: unknown error");
        }
        resolve(i, std::move(r));
    }
    // The first result of a part counts; a part the pool dropped unrun is resolved as cancelled.
    void resolve(std::size_t i, Out<std::size_t> r) {
        std::lock_guard lk(mu);
        if (resolved[i]) return;
        resolved[i] = true;
        results[i] = std::move(r);
        if (--left == 0) done.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu);
        done.wait(lk, [this] { return left == 0; });
    }

    TermSearch search;
    std::vector<EntryRange> ranges;
    std::vector<td_infra::db::PooledConnection> connections;
    std::vector<ScratchLease> leases;
    std::vector<Out<std::size_t>> results;
    std::vector<bool> resolved;
    std::mutex mu;
    std::condition_variable done;
    std::size_t left;
};

// The candidates of a term search and their documents that pass the filters, into `scratch.hits`
// in read order. Returns the number of candidates.
Out<std::size_t> term_hits(const td_infra::db::DbPool& pool, sql::Connection& conn, const QueryPlan& q,
                           const RowFilter& filter, Scratch& scratch) {
    // An AND with a term that has no posting finds nothing, and reads no document to learn it.
    if (q.op == td_core::SearchOperator::And) {
        for (const auto& tag : q.tags) {
            auto s = conn.prepare_cached(search_sql::any_posting_of_term);
            if (!s) return internal("posting query failed: " + s.error().message);
            if (auto b = (*s)->bind_all(q.profile_id, std::span<const std::uint8_t>(tag)); !b) {
                return internal("posting query failed: " + b.error().message);
            }
            auto row = (*s)->step();
            if (!row) return internal("posting query failed: " + row.error().message);
            if (!*row) return 0;
        }
    }
    std::int64_t max_rowid = 0;
    {
        auto s = conn.prepare_cached("SELECT max(rowid) FROM search_document");
        if (!s) return internal("posting query failed: " + s.error().message);
        auto row = (*s)->step();
        if (!row) return internal("posting query failed: " + row.error().message);
        if (*row) max_rowid = (*s)->get_opt_i64(0).value_or(std::nullopt).value_or(0);
    }
    // Connections for more parts only as far as the pool has them idle now, leaving two idle for
    // whatever comes next: a search never waits for them, nor keeps the pool from others.
    std::vector<td_infra::db::PooledConnection> extra;
    const auto wanted =
        static_cast<std::size_t>(std::clamp<std::int64_t>(max_rowid / std::max<std::int64_t>(q.documents_per_part, 1), 1, kMaxParts));
    while (extra.size() + 1 < wanted) {
        auto c = pool.try_get(kLeaveIdle);
        if (!c) break;
        extra.push_back(std::move(*c));
    }
    std::vector<EntryRange> ranges(1);
    if (!extra.empty()) {
        auto cuts = cached_cuts(*q.part_cuts, conn, q.profile_id, max_rowid, extra.size() + 1);
        if (!cuts) return internal("posting query failed: " + cuts.error().message);
        for (auto& cut : *cuts) {
            ranges.back().to = cut;
            ranges.push_back(EntryRange{std::move(cut), std::nullopt});
        }
        while (extra.size() > ranges.size() - 1) extra.pop_back();
    }
    TermSearch search{q.profile_id, q.tags, q.op, filter, max_rowid / static_cast<std::int64_t>(ranges.size())};
    if (extra.empty()) return search_part(search, conn, ranges[0], scratch);

    // Part 0 here, on the search's own connection and snapshot, while the others run.
    auto others = std::make_shared<OtherParts>(search, extra.size());
    others->ranges.assign(std::make_move_iterator(ranges.begin() + 1), std::make_move_iterator(ranges.end()));
    others->connections = std::move(extra);
    auto& blocking = q.part_pool ? *q.part_pool : tdlib::async::current_blocking_pool();
    for (std::size_t i = 0; i < others->results.size(); ++i) {
        // A pool that shuts down drops its queued jobs, and refuses new ones: the job's last copy
        // then resolves the part as cancelled, so the wait below ends.
        auto unrun = std::shared_ptr<void>(nullptr, [others, i](void*) {
            others->resolve(i, internal("spawn_blocking error: " +
                                        tdlib::async::BlockingError{tdlib::async::BlockingError::Kind::ShutDown, {}}.to_string()));
        });
        (void)blocking.submit([others, i, unrun = std::move(unrun)] { others->run(i); });
    }
    auto first = search_part(search, conn, ranges[0], scratch);
    if (!first) return first;
    others->wait();
    std::size_t candidates = *first;
    for (std::size_t i = 0; i < others->results.size(); ++i) {
        if (!others->results[i]) return others->results[i];
        candidates += *others->results[i];
        const auto offset = static_cast<std::uint32_t>(scratch.hits.size());
        for (Hit h : (*others->leases[i]).hits) {
            h.read += offset;
            scratch.hits.push_back(h);
        }
    }
    return candidates;
}

Out<SearchPage> run_query(const td_infra::db::DbPool& pool, sql::Connection& conn, const QueryPlan& q,
                          const td_infra::search::pipeline::WallClockMs& now_ms) {
    if (auto ok = steps::ensure_meta_row(conn, q.profile_id); !ok) return std::unexpected(ok.error());
    auto meta = steps::load_meta(conn, q.profile_id);
    if (!meta) return std::unexpected(meta.error());
    if (meta->search_blocked) return std::unexpected(SearchIndexError{SearchIndexError::Kind::NotReady, {}});
    if (meta->index_version != td_core::kSearchIndexVersion) {
        TD_WARN(kIndexTarget, "index version mismatch \xE2\x80\x94 blocking search", {"profile_id", q.profile_id},
                {"stored_version", meta->index_version}, {"current_version", std::string(td_core::kSearchIndexVersion)});
        auto s = conn.prepare_cached(search_sql::set_search_blocked);
        if (!s) return internal("mark_blocked failed: " + s.error().message);
        if (auto b = (*s)->bind_all(std::int64_t{1}, q.profile_id); !b) return internal("mark_blocked failed: " + b.error().message);
        if (auto e = (*s)->execute(); !e) return internal("mark_blocked failed: " + e.error().message);
        return std::unexpected(SearchIndexError{SearchIndexError::Kind::NotReady, {}});
    }

    // One snapshot for the reads; the meta steps above may write and stay outside it.
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return internal((q.filter_only ? "load_all_documents failed: " : "posting query failed: ") + tx.error().message);

    const KeyColumns cols{!q.filter_only, !q.content_types.empty(), !q.extensions.empty()};
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
    if (q.time_range) window = search_window(*q.time_range, now_ms());

    ScratchLease lease;
    Scratch& scratch = *lease;
    // Rows are filtered as they are read; the tests run in their specified order.
    std::vector<Hit>& hits = scratch.hits;
    const RowFilter filter{cols, window, q.content_types, q.extensions};

    std::size_t candidate_count = 0;
    std::uint64_t total = 0;
    std::vector<Hit>& page_hits = scratch.page;
    if (q.filter_only && q.extensions.empty()) {
        TD_DEBUG(kIndexTarget, "filter-only search \xE2\x80\x94 loading all documents");
        auto ranked = ranked_page(conn, q.profile_id, window, q.content_types, q.offset, q.limit, page_hits);
        if (!ranked) return internal("load_all_documents failed: " + ranked.error().message);
        total = *ranked;
    } else {
        if (q.filter_only) {
            TD_DEBUG(kIndexTarget, "filter-only search \xE2\x80\x94 loading all documents");
            // The window is also given to the database, so that only its range is read.
            std::vector<std::int64_t> bounds;
            std::string text = key_select(cols);
            if (window) {
                text += " AND active_time_ms BETWEEN ? AND ?";
                bounds = {window->first, window->second};
            }
            auto read = for_each_row<std::int64_t>(conn, text, q.profile_id, bounds,
                                                   [&](const sql::Statement& s) { return filter.consider(s, 0, hits); });
            if (!read) return internal("load_all_documents failed: " + read.error().message);
        } else {
            auto found = term_hits(pool, conn, q, filter, scratch);
            if (!found) return std::unexpected(found.error());
            candidate_count = *found;
            if (candidate_count == 0) {
                TD_DEBUG(kIndexTarget, "search produced no candidate hits");
                return SearchPage{};
            }
        }
        // The read position breaks ties, so a partial sort of the first pages equals a stable sort.
        const auto before = [](const Hit& a, const Hit& b) {
            if (a.active_time_ms != b.active_time_ms) return a.active_time_ms > b.active_time_ms;
            if (a.matched != b.matched) return a.matched > b.matched;
            if (a.captured_at_ms != b.captured_at_ms) return a.captured_at_ms > b.captured_at_ms;
            return a.read < b.read;
        };
        total = hits.size();
        const std::uint64_t begin = std::min<std::uint64_t>(q.offset, total);
        const std::uint64_t end = std::min<std::uint64_t>(begin + q.limit, total);
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(end), hits.end(), before);
        page_hits.assign(hits.begin() + static_cast<std::ptrdiff_t>(begin), hits.begin() + static_cast<std::ptrdiff_t>(end));
    }

    SearchPage page;
    page.total = static_cast<std::uint32_t>(total);
    page.has_more = std::min<std::uint64_t>(q.offset, total) + page_hits.size() < total;
    if (!page_hits.empty()) {
        // The rest of the columns, for the rows of the page only.
        std::vector<std::int64_t> rowids;
        for (const Hit& h : page_hits) rowids.push_back(h.rowid);
        struct Full {
            std::string entry_id, file_type, file_extensions, mime_type;
            std::optional<std::string> text_preview;
        };
        std::unordered_map<std::int64_t, Full> full;
        auto read = for_each_batch<std::int64_t>(
            conn, q.profile_id, rowids, search_sql::select_page_documents, [&](const sql::Statement& s) -> sql::Result<void> {
                auto rowid = s.get_i64(0);
                auto entry_id = s.get_text(1);
                auto file_type = s.get_text(2);
                auto exts = s.get_text(3);
                auto mime = s.get_text(4);
                auto preview = s.get_opt_text(5);
                if (!rowid) return std::unexpected(rowid.error());
                if (!entry_id) return std::unexpected(entry_id.error());
                if (!file_type) return std::unexpected(file_type.error());
                if (!exts) return std::unexpected(exts.error());
                if (!mime) return std::unexpected(mime.error());
                if (!preview) return std::unexpected(preview.error());
                full.emplace(*rowid, Full{std::move(*entry_id), std::move(*file_type), std::move(*exts), std::move(*mime),
                                          std::move(*preview)});
                return {};
            });
        if (!read) {
            return internal((q.filter_only ? "load_all_documents failed: " : "load_candidate_documents failed: ") +
                            read.error().message);
        }
        for (const Hit& r : page_hits) {
            auto it = full.find(r.rowid);
            if (it == full.end()) continue;
            auto kind = td_core::search_file_type_from_stored_name(it->second.file_type);
            auto exts = parse_string_array(it->second.file_extensions);
            if (!kind || !exts) continue;
            page.results.push_back(td_core::SearchResult{td_core::EntryId(it->second.entry_id), *kind, r.active_time_ms,
                                                         std::move(it->second.text_preview), std::move(it->second.mime_type),
                                                         std::move(*exts)});
        }
    }
    (void)tx->commit();
    TD_DEBUG(kIndexTarget, "search completed", {"candidates", candidate_count}, {"total", total},
             {"returned", page.results.size()}, {"has_more", page.has_more});
    return page;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> search_window(const SearchTimeRange& range, std::int64_t now_ms) {
    const std::int64_t seconds = now_ms / 1000;
    const std::int64_t day_start = (seconds - seconds % 86'400) * 1000;
    using K = SearchTimeRange::Kind;
    switch (range.kind) {
        case K::Today: return {day_start, now_ms};
        case K::Yesterday: return {day_start - kDayMs, day_start - 1};
        case K::Last24h: return {now_ms - kDayMs, now_ms};
        case K::Last7d: return {day_start - 7 * kDayMs, now_ms};
        case K::Last30d: return {day_start - 30 * kDayMs, now_ms};
        case K::ThisWeek: return {day_start - ((day_start / kDayMs + 4) % 7) * kDayMs, now_ms};
        case K::ThisMonth: {
            auto civil = tdlib::time::UtcDateTime::from_unix_millis(now_ms);
            if (!civil) return {day_start, now_ms};
            const auto c = civil->civil();
            auto first = tdlib::time::UtcDateTime::from_civil({c.year, c.month, 1, 0, 0, 0, 0});
            return {first ? first->unix_millis() : day_start, now_ms};
        }
        case K::Custom: return {range.from_ms, range.to_ms};
    }
    return {day_start, now_ms};
}

td_core::SearchTask<SearchPage> SqliteSearchIndex::search(td_core::SearchQuery query) {
    auto span = TD_DEBUG_SPAN(kIndexTarget, "search_index.search", {"operator", std::string(td_core::debug_name(query.operator_))},
                              {"limit", std::uint64_t{query.limit}}, {"offset", std::uint64_t{query.offset}});
    auto entered = span.enter();
    auto profile = co_await current_profile_->current_profile();
    if (!profile) co_return internal("failed to get current profile: " + profile.error().to_string());

    QueryPlan plan;
    plan.profile_id = *profile;
    plan.filter_only = tdlib::text::split_whitespace(query.text).empty();
    std::vector<std::string> terms = tokenizer::query_terms(query.text, query.operator_ == td_core::SearchOperator::Or);
    if (!plan.filter_only) {
        if (terms.empty()) {
            co_return std::unexpected(SearchIndexError{SearchIndexError::Kind::InvalidQuery, "query produced no searchable terms"});
        }
        auto key = co_await search_key_->derive_search_key();
        if (!key) co_return std::unexpected(key.error());
        auto tags = search_terms::term_tags(terms, *key);
        if (!tags) co_return internal("term_tag computation failed: " + tags.error().to_string());
        plan.tags = std::move(*tags);
    }
    plan.op = query.operator_;
    plan.time_range = query.time_range;
    for (auto t : query.content_types) plan.content_types.emplace_back(td_core::stored_name(t));
    for (const auto& e : query.extensions) plan.extensions.push_back(tdlib::text::to_lower_full(e));
    plan.limit = query.limit;
    plan.offset = query.offset;
    plan.documents_per_part = documents_per_part_;
    plan.part_cuts = part_cuts_;
    plan.part_pool = part_pool_;

    auto job = [pool = pool_, plan = std::move(plan), now_ms = now_ms_]() -> Out<SearchPage> {
        auto conn = pool.get();
        if (!conn) return internal("pool error: " + conn.error().to_string());
        return run_query(pool, **conn, plan, now_ms);
    };
    auto done = co_await tdlib::async::run_blocking(std::move(job));
    if (!done) co_return internal("spawn_blocking error: " + done.error().to_string());
    if (!*done) co_return std::unexpected(done->error());
    SearchPage page = std::move(**done);

    // Previews are stored sealed; one that does not open (a locked session, another space's key)
    // is returned absent, never as its sealed form.
    for (auto& r : page.results) {
        if (!r.text_preview) continue;
        if (!td_core::encrypted_blob_from_json(*r.text_preview)) continue;  // written before sealing
        const std::string aad = td_core::search_preview_aad(r.entry_id);
        auto plain = co_await cipher_->decrypt(td_core::scope_label_space(), tdlib::crypto::as_bytes(*r.text_preview),
                                               tdlib::crypto::as_bytes(aad));
        if (plain) {
            r.text_preview = std::string(plain->begin(), plain->end());
        } else {
            r.text_preview.reset();
        }
    }
    co_return page;
}

}  // namespace td_infra::search::sqlite_index
