// A full rebuild of the search index through the search coordinator, on a real database file (the
// daemon's pool, WAL) holding a sealed history of short texts: reading and building every entry,
// the write phase and the swap. Reports the wall time (and the part spent collecting) and the peak
// resident memory of the process during the rebuild.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "history_fill.hpp"
#include "td_application/facade/search/coordinator.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"
#include "td_infra/search/pipeline.hpp"
#include "td_infra/search/sqlite_index.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/crypto/crypto.hpp"

namespace {

namespace coord = td_application::facade::search::coordinator;
namespace repos = td_infra::db::repositories;
namespace security = td_infra::security;

// The key derivation needs a whole space with Argon2; only its output matters here.
class FixedKey final : public td_core::SearchKeyPort {
public:
    // The index and the coordinator share one instance of this, so what is tagged while building
    // entries and what the index derives for itself rest on the same 32 bytes.
    boost::asio::awaitable<std::expected<std::array<std::uint8_t, 32>, td_core::SearchIndexError>> derive_search_key() override {
        std::array<std::uint8_t, 32> key{};
        key.fill(9);
        co_return key;
    }
};

// A clipboard-sized text: a dozen words, some shared by many entries, some by few.
std::string entry_text(std::int64_t i) {
    // For i = 1234 the varying words are 1234, item234 and owner70, with 1234 again in the link.
    // Over 100000 entries an item word occurs in 100 of them and an owner word in about 1031.
    return fmt::format("meeting notes {} project alpha budget review item{} owner{} deadline friday https://example.org/doc/{}",
                       i, i % 1000, i % 97, i);
}

// Peak resident set (VmHWM) in MiB; `reset` starts a new peak at the current size.
double peak_rss_mib(bool reset = false) {
    // The temporary stream closes at the end of this statement, so the reset reaches the kernel
    // before the status file is read.
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the six characters of the label; stod passes over the blanks and stops at the
        // unit, so "VmHWM: 204800 kB" gives 200. Without such a line the result is 0.
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Seals n entries into a fresh database, then times one rebuild from the request to the first
// status that is no longer "rebuilding". This thread only follows the coordinator's events, and
// the counters are set after the loop.
void BM_SearchRebuild(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    td_test::TempDir dir;
    auto pool = td_infra::db::init_db_pool((dir.path() / "bench.db").string()).value();
    security::session::EncryptionSession session;
    // Set before the history is filled, because the sealing below goes through this session's
    // cipher.
    session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{7}));
    auto cipher = std::make_shared<security::blob_cipher_adapter::BlobCipherAdapter>(session);
    // The callback receives the associated data first, while encrypt_now takes the plaintext
    // first. The same cipher object goes to the decrypting repositories below, which have to open
    // what is sealed here.
    td_bench::fill_history(pool, n, entry_text, [&](std::string_view aad, std::string_view plain) {
        auto sealed = cipher->encrypt_now(tdlib::crypto::as_bytes(plain), tdlib::crypto::as_bytes(aad)).value();
        return std::string(sealed.begin(), sealed.end());
    });
    auto key = std::make_shared<FixedKey>();
    auto index = std::make_shared<td_infra::search::sqlite_index::SqliteSearchIndex>(
        pool, std::make_shared<security::default_current_profile::DefaultCurrentProfile>(), key, cipher);
    auto coordinator = coord::SearchCoordinator::create({
        std::string(td_core::kSearchIndexVersion), index, key, std::make_shared<td_infra::search::pipeline::SearchPipeline>(),
        std::make_shared<security::encrypting_entry_repository::EncryptingEntryRepository>(
            std::make_shared<repos::SqliteClipboardEntryRepository>(pool), cipher),
        {std::make_shared<security::decrypting_representation_repo::DecryptingRepresentationRepository>(
             std::make_shared<repos::SqliteRepresentationRepository>(pool), cipher),
         std::make_shared<repos::SqliteClipboardSelectionRepository>(pool), nullptr, nullptr},
    });
    // Subscribed before the rebuild is requested, so that an early event is not missed: the wait
    // below ends only on a status event.
    auto events = coordinator->subscribe();
    // Declared after the pool, index and coordinator, so it is destroyed before them.
    tdlib::async::Runtime rt;

    using Clock = std::chrono::steady_clock;
    double collect_s = 0, total_s = 0, peak = 0;
    std::string final_status;
    for (auto _ : state) {
        // Drops the peak left by filling the history, and does so before the clock starts.
        peak_rss_mib(true);
        const auto t0 = Clock::now();
        if (!rt.block_on(coordinator->request_rebuild())) {
            state.SkipWithError("rebuild refused");
            return;
        }
        bool done = false;
        while (!done) {
            // Does not block: with no event waiting the thread sleeps 1 ms, which bounds how
            // finely both times are measured.
            auto next = events.try_recv();
            if (!next) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (const auto* p = std::get_if<coord::SearchCoordinatorEvent::RebuildProgress>(&next->value)) {
                // Collecting is counted from the request up to the "started" stage; other stages
                // are ignored.
                if (p->stage == "started") collect_s = std::chrono::duration<double>(Clock::now() - t0).count();
            } else {
                // Any event other than progress is taken as a status change; std::get would throw
                // on a third kind.
                const auto& s = std::get<coord::SearchCoordinatorEvent::StatusChanged>(next->value);
                if (s.status != "rebuilding") {
                    final_status = s.status;
                    done = true;
                }
            }
        }
        total_s = std::chrono::duration<double>(Clock::now() - t0).count();
        peak = peak_rss_mib();
    }
    // The wait also ends when a rebuild fails, so the last status decides whether the run counts.
    if (final_status != "ready") state.SkipWithError(("rebuild ended " + final_status).c_str());
    auto conn = pool.get().value();
    auto documents = conn->prepare("SELECT count(*) FROM search_document").value();
    state.counters["entries"] = static_cast<double>(n);
    // Counted in the database itself, so entries left out of the index show as fewer documents
    // than entries.
    state.counters["documents"] = documents.step().value() ? static_cast<double>(documents.get_i64(0).value()) : 0.0;
    state.counters["collect_s"] = collect_s;
    state.counters["total_s"] = total_s;
    state.counters["peak_rss_mib"] = peak;
}
// Real time, because this thread mostly sleeps and its CPU time would say little. The counters
// keep the last iteration's values, which suits a single iteration.
BENCHMARK(BM_SearchRebuild)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
