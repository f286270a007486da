#pragma once
// The search benchmarks' fixtures: n entries built once through the index's own writer (a
// rebuild) into $TMPDIR/td-bench-<index version>-<n>.db and reused by later runs. Texts of 50-1000
// characters come from a word list drawn with a skewed frequency; some entries are links, some
// file lists. The index's clock is fixed at kNow.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "td_infra/db/pool.hpp"
#include "td_infra/search/pipeline.hpp"
#include "td_infra/search/sqlite_index.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/session.hpp"
#include "td_test/run.hpp"

namespace td_bench::search_fixture {

namespace fs = std::filesystem;
using td_core::SearchQuery;

constexpr std::int64_t kNow = 1773532800000 + 12 * 3'600'000;  // 2026-03-15 12:00 UTC
constexpr std::int64_t kDay = 86'400'000;

// Fixture building only: commits skip the fsync, which otherwise costs one per entry written.
class UnsyncedPragmas final : public td_infra::db::ConnectionCustomizer {
public:
    std::string_view name() const override { return "UnsyncedPragmas"; }
    tdlib::sqlite::Result<void> on_acquire(tdlib::sqlite::Connection& conn) const override {
        if (auto r = td_infra::db::SqlitePragmaCustomizer{}.on_acquire(conn); !r) return r;
        return conn.execute_batch("PRAGMA synchronous = OFF");
    }
};

// The search key of the fixtures: the derivation needs a whole space; its output is what matters.
class FixedSearchKey final : public td_core::SearchKeyPort {
public:
    boost::asio::awaitable<std::expected<std::array<std::uint8_t, 32>, td_core::SearchIndexError>> derive_search_key() override {
        std::array<std::uint8_t, 32> key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 5);
        co_return key;
    }
};

inline std::vector<std::string> word_list() {
    const char* syllables[] = {"ka", "lo", "mer", "tis", "van", "qu", "dre", "sol", "nix", "por", "ble", "ta", "ri", "on"};
    std::vector<std::string> words;
    for (std::size_t a = 0; a < 14; ++a) {
        for (std::size_t b = 0; b < 14; ++b) {
            for (std::size_t c = 0; c < 14; ++c) words.push_back(std::string(syllables[a]) + syllables[b] + syllables[c]);
        }
    }
    return words;  // 2744 words; word i is drawn with a frequency falling with i
}

struct Fixture {
    std::optional<td_infra::db::DbPool> pool;
    td_infra::security::session::EncryptionSession session;
    std::shared_ptr<td_infra::search::sqlite_index::SqliteSearchIndex> index;
};

inline td_core::SearchableContent content_of(std::size_t i, std::mt19937_64& rng, const std::vector<std::string>& words) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto word = [&] { return words[static_cast<std::size_t>(std::pow(u(rng), 3.0) * static_cast<double>(words.size()))]; };
    td_core::SearchableContent c;
    c.entry_id = td_core::EntryId("entry-" + std::to_string(i));
    c.event_id = td_core::EventId("event-" + std::to_string(i));
    c.active_time_ms = kNow - static_cast<std::int64_t>(u(rng) * 60.0 * static_cast<double>(kDay));
    c.captured_at_ms = c.active_time_ms;
    const std::size_t length = 50 + static_cast<std::size_t>(u(rng) * 950.0);
    std::string text;
    while (text.size() < length) text += word() + " ";
    text.resize(length);
    if (i % 10 == 0) {
        c.file_type = td_core::SearchFileType::Link;
        c.mime_type = "text/uri-list";
        c.urls = {"https://" + word() + ".example.org/" + word() + "/" + word()};
    } else if (i % 10 == 1) {
        const char* exts[] = {"pdf", "png", "txt", "tar.gz", "docx"};
        c.file_type = td_core::SearchFileType::File;
        c.mime_type = "text/uri-list";
        for (int f = 0; f < 3; ++f) {
            const std::string ext = exts[(i / 10 + static_cast<std::size_t>(f)) % 5];
            c.file_paths.push_back("/home/user/" + word() + "/" + word() + "." + ext);
            c.file_names.push_back(word() + "." + ext);
            c.file_extensions.push_back(ext);
        }
    } else {
        c.file_type = td_core::SearchFileType::Text;
        c.mime_type = "text/plain";
        c.text = text;
        c.text_preview = text.substr(0, 200);
    }
    return c;
}

// `run_pieces` below 2 builds the index without the runs of compound words' pieces, as the
// previous version did, for comparisons in the same run.
inline Fixture& fixture(std::size_t n, std::size_t run_pieces = td_infra::search::tokenizer::kRunPieces) {
    static std::map<std::pair<std::size_t, std::size_t>, Fixture> built;
    auto& f = built[{n, run_pieces}];
    if (f.index) return f;
    std::array<std::uint8_t, 32> master{};
    master.fill(9);
    f.session.set_master_key(td_core::MasterKey(master));
    // Named by the index version: a file of an older one is refused by searches.
    const std::string variant = run_pieces == td_infra::search::tokenizer::kRunPieces ? "" : "-runs" + std::to_string(run_pieces);
    const fs::path path = fs::temp_directory_path() /
                          ("td-bench-" + std::string(td_core::kSearchIndexVersion) + "-" + std::to_string(n) + variant + ".db");
    auto key = std::make_shared<FixedSearchKey>();
    const auto open = [&](td_infra::db::InitOptions options) {
        f.pool.emplace(td_infra::db::init_db_pool(path.string(), std::move(options)).value());
        f.index = std::make_shared<td_infra::search::sqlite_index::SqliteSearchIndex>(
            *f.pool, std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>(), key,
            std::make_shared<td_infra::security::blob_cipher_adapter::BlobCipherAdapter>(f.session), [] { return kNow; });
    };
    if (fs::exists(path)) {
        open({});
        return f;
    }
    td_infra::db::InitOptions unsynced;
    unsynced.pool.customizer = std::make_shared<UnsyncedPragmas>();
    open(std::move(unsynced));
    auto collect = [n, key, run_pieces](std::shared_ptr<const td_core::RebuildView>)
        -> boost::asio::awaitable<std::expected<td_core::RebuildList, td_core::SearchIndexError>> {
        const auto words = word_list();
        const auto k = (co_await key->derive_search_key()).value();
        const td_infra::search::pipeline::SearchPipeline pipeline([] { return kNow; }, run_pieces);
        std::mt19937_64 rng(42);
        std::vector<td_core::SearchEntry> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(pipeline.build_entry(content_of(i, rng, words), k).value());
        co_return td_core::to_rebuild_list(std::move(out));
    };
    auto [tx, rx] = tdlib::async::mpsc::channel<td_core::RebuildProgress>(1);
    { auto drop = std::move(rx); }
    auto rebuilt = td_test::run(f.index->rebuild(collect, std::move(tx)));
    if (!rebuilt) throw std::runtime_error(rebuilt.error().to_string());
    // Searches run on the daemon's own connection settings.
    f.index.reset();
    f.pool.reset();
    open({});
    return f;
}

// The bytes of the fixture's database in use (pages not free), per entry.
inline double bytes_per_entry(Fixture& f, std::size_t n) {
    auto conn = f.pool->get();
    if (!conn) return 0;
    auto s = (*conn)->prepare(
        "SELECT (p.page_count - l.freelist_count) * z.page_size FROM pragma_page_count p, pragma_freelist_count l, pragma_page_size z");
    if (!s || !s->step().value_or(false)) return 0;
    return static_cast<double>(s->get_i64(0).value_or(0)) / static_cast<double>(n);
}

}  // namespace td_bench::search_fixture
