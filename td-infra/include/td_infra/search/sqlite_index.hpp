#pragma once
// The search index in the daemon's SQLite database: one document row per entry, one posting row
// per (term tag, entry), one meta row per profile, and a rebuild that fills two staging tables
// while live writes are mirrored into them, then swaps them in with one transaction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "td_core/search/search_index_port.hpp"
#include "td_core/security/cipher_ports.hpp"
#include "td_core/security/current_profile_port.hpp"
#include "td_core/security/search_key_port.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/search/pipeline.hpp"
#include "tdlib/log/span.hpp"

namespace tdlib::async {
class BlockingPool;
}

namespace td_infra::search::sqlite_index {

// What live writes tell a running rebuild. Shared by the installed state and every copy of it.
class RebuildTracker final : public td_core::RebuildView {
public:
    void record_written(const std::string& entry_id);
    void record_removed(const std::string& entry_id);
    // Written or removed since the state was installed.
    bool touched(const std::string& entry_id) const;
    bool removal_recorded() const override;
    // A live change could not be mirrored: the rebuild must not replace the live rows.
    void mark() noexcept { marked_.store(true); }
    bool marked() const noexcept { return marked_.load(); }

private:
    mutable std::mutex written_mu_;
    std::set<std::string> written_;
    mutable std::mutex removed_mu_;
    std::set<std::string> removed_;
    std::atomic<bool> marked_{false};
};

struct RebuildState {
    std::string profile_id;
    std::string doc_table;
    std::string posting_table;
    std::string index_version;
    std::shared_ptr<RebuildTracker> tracker = std::make_shared<RebuildTracker>();

    // The staging names of the profile: the hex of its UTF-8 bytes, cut to 40 digits.
    static RebuildState for_profile(const std::string& profile_id);
};

// Row form of a document; `text_preview` is whatever is to be stored (sealed by the caller).
struct DocumentRow {
    std::string profile_id;
    std::string entry_id;
    std::string event_id;
    std::int64_t active_time_ms = 0;
    std::int64_t captured_at_ms = 0;
    std::string file_type;
    std::string file_extensions;
    std::string mime_type;
    std::int64_t indexed_at_ms = 0;
    std::string index_version;
    std::optional<std::string> text_preview;
};

// The extension list as compact JSON; fails with "from_domain failed: {}".
std::expected<DocumentRow, td_core::SearchIndexError> from_domain(const td_core::SearchDocument& document,
                                                                  const std::string& profile_id);

// The [from, to] window of a time range at `now_ms`, both bounds inclusive, in UTC days.
std::pair<std::int64_t, std::int64_t> search_window(const td_core::SearchTimeRange& range, std::int64_t now_ms);

class SqliteSearchIndex final : public td_core::SearchIndexPort {
public:
    // `cipher` seals the text previews before they are stored and opens them for results. `now_ms` is
    // the wall clock of the rebuild times and of the query's time windows.
    SqliteSearchIndex(td_infra::db::DbPool pool, std::shared_ptr<td_core::CurrentProfilePort> current_profile,
                      std::shared_ptr<td_core::SearchKeyPort> search_key, std::shared_ptr<td_core::BlobCipherPort> cipher,
                      td_infra::search::pipeline::WallClockMs now_ms = td_infra::search::pipeline::system_wall_clock_ms);

    td_core::SearchTask<void> index_entry(const td_core::SearchDocument& document,
                                          const std::vector<td_core::SearchPosting>& postings) override;
    td_core::SearchTask<void> remove_entry(const td_core::EntryId& entry_id) override;
    td_core::SearchTask<td_core::SearchPage> search(td_core::SearchQuery query) override;
    td_core::SearchTask<void> rebuild(td_core::RebuildCollector collect,
                                      tdlib::async::mpsc::Sender<td_core::RebuildProgress> progress) override;
    td_core::SearchTask<td_core::SearchIndexMeta> get_index_meta() override;
    td_core::SearchTask<td_core::CatchUpPage> entries_after(std::int64_t position, std::uint32_t limit) override;
    td_core::SearchTask<void> set_caught_up(std::int64_t position) override;

    // Steps of a rebuild; each runs as one blocking job on a connection of its own.
    td_core::SearchTask<void> start_rebuild(std::string profile_id, std::int64_t started_at_ms);
    // Drops whatever an earlier rebuild left under the same names, then creates both tables.
    td_core::SearchTask<void> create_temp_tables(RebuildState state);
    // `caught_up_rowid`: the history's last row when the rebuild began to read it.
    td_core::SearchTask<void> finalize_rebuild(RebuildState state, std::int64_t completed_at_ms,
                                               std::optional<std::int64_t> caught_up_rowid = std::nullopt);
    boost::asio::awaitable<void> drop_temp_tables(RebuildState state);

    // The installed rebuild state, for the profile given (copy taken under the lock).
    std::optional<RebuildState> rebuild_state_for(const std::string& profile_id) const;

    // A term search over at least twice this many documents runs in parts, one per this many
    // documents (at most eight), side by side on connections and threads of their own. Tests
    // lower it to search small indexes in parts.
    static constexpr std::int64_t kDocumentsPerPart = 8192;
    void set_documents_per_part(std::int64_t n) { documents_per_part_ = n; }
    // The blocking pool of the parts after the first; by default the pool of the search's own job.
    void set_part_pool(std::shared_ptr<tdlib::async::BlockingPool> pool) { part_pool_ = std::move(pool); }

private:
    struct StateSlot {
        mutable std::mutex mu;
        std::optional<RebuildState> state;
    };
    void install(std::optional<RebuildState> state);
    boost::asio::awaitable<std::optional<std::string>> seal_preview(const td_core::SearchDocument& document);
    td_core::SearchTask<void> rebuild_in_span(td_core::RebuildCollector collect,
                                              tdlib::async::mpsc::Sender<td_core::RebuildProgress>& progress,
                                              const tdlib::log::Span& span);

    td_infra::db::DbPool pool_;
    std::shared_ptr<td_core::CurrentProfilePort> current_profile_;
    std::shared_ptr<td_core::SearchKeyPort> search_key_;
    std::shared_ptr<td_core::BlobCipherPort> cipher_;
    td_infra::search::pipeline::WallClockMs now_ms_;
    std::shared_ptr<StateSlot> rebuild_state_ = std::make_shared<StateSlot>();
    std::int64_t documents_per_part_ = kDocumentsPerPart;
    std::shared_ptr<tdlib::async::BlockingPool> part_pool_;

public:
    // Where the last search in parts cut the entry ids: reused while the index keeps about its
    // size, since cuts only balance the parts (any cuts give the same rows).
    struct PartCuts {
        std::mutex mu;
        std::string profile_id;
        std::size_t parts = 0;
        std::int64_t max_rowid = 0;
        std::vector<std::string> cuts;
    };

private:
    std::shared_ptr<PartCuts> part_cuts_ = std::make_shared<PartCuts>();
};

// Steps on one connection, shared by the operations.
namespace steps {
std::expected<void, td_core::SearchIndexError> ensure_meta_row(tdlib::sqlite::Connection& conn,
                                                               const std::string& profile_id);
std::expected<td_core::SearchIndexMeta, td_core::SearchIndexError> load_meta(tdlib::sqlite::Connection& conn,
                                                                             const std::string& profile_id);
// One entry into the staging tables; the caller decides the transaction.
std::expected<void, td_core::SearchIndexError> write_temp_entry(tdlib::sqlite::Connection& conn,
                                                                const RebuildState& state, const DocumentRow& document,
                                                                const std::vector<td_core::SearchPosting>& postings);
std::expected<void, td_core::SearchIndexError> write_temp_entry(tdlib::sqlite::Connection& conn,
                                                                const RebuildState& state, const DocumentRow& document,
                                                                const std::vector<td_core::RebuildPosting>& postings);
}  // namespace steps

}  // namespace td_infra::search::sqlite_index
