// The storage routes in process over real HTTP, on a real profile layout through the real CacheFs.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "td_infra/fs/cache_fs.hpp"
#include "td_test/http_client.hpp"
#include "td_test/http_served.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "td_webserver/api/storage.hpp"

namespace api_storage_test {

namespace {

using namespace td_webserver::api;
using td_test::http::Client;
using td_test::http::Served;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using td_application::facade::storage::StorageFacade;
using td_application::facade::storage::StoragePaths;

// The real file system, with one path whose removal or measurement fails.
class FaultyCacheFs final : public td_core::ports::CacheFsPort {
public:
    // Does the work for every path that is not marked below, so sizes, links and deletions are
    // those of actual files.
    td_infra::fs::cache_fs::CacheFs real;
    // Covers directories and files alike. The tests set these marks while the server is running,
    // through the pointer they share with the facade. Left unset, a mark is an empty path and
    // matches nothing in the profile.
    fs::path fail_removal_of;
    // Paths are compared whole, so marking a directory fails the call for that directory itself
    // and not calls for something inside it.
    fs::path fail_size_of;
    fs::path fail_list_of;

    boost::asio::awaitable<bool> exists(const fs::path& p) override { co_return co_await real.exists(p); }
    td_core::ports::Task<std::vector<td_core::ports::CacheFsEntry>> list_dir(const fs::path& p) override {
        if (p == fail_list_of) co_return std::unexpected(tdlib::error::Error::msg("Failed to read directory: broken"));
        co_return co_await real.list_dir(p);
    }
    td_core::ports::Task<void> remove_dir_all(const fs::path& p) override {
        // Returns before the disk is touched, so a refused directory keeps its entire contents.
        if (p == fail_removal_of) co_return std::unexpected(tdlib::error::Error::msg("Failed to remove directory: refused"));
        co_return co_await real.remove_dir_all(p);
    }
    td_core::ports::Task<void> remove_file(const fs::path& p) override {
        if (p == fail_removal_of) co_return std::unexpected(tdlib::error::Error::msg("Failed to remove file: refused"));
        co_return co_await real.remove_file(p);
    }
    td_core::ports::Task<std::uint64_t> dir_size(const fs::path& p) override {
        if (p == fail_size_of) co_return std::unexpected(tdlib::error::Error::msg("Failed to read directory: broken"));
        co_return co_await real.dir_size(p);
    }
};

// Creates missing parents first, so a test can name a deep path straight away. The file is exactly
// n bytes long, which lets the tests add up sizes by hand.
void write(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    td_test::write_file(p, std::string(n, 'x'));
}

// Members are initialised in this order and each builds on earlier ones: directory, paths, file
// system, state, server. Moving one up would use a member that does not exist yet.
struct Storage : ::testing::Test {
    td_test::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path cache = dir.path() / "cache";
    fs::path outside = dir.path() / "outside";
    // Only names places; nothing is created here. The spool lies inside the cache, so it counts
    // towards the cache size although clearing has to spare it.
    StoragePaths paths{data / "tandrel.db", data / "vault", cache, data / "logs", cache / "spool"};
    std::shared_ptr<FaultyCacheFs> cache_fs = std::make_shared<FaultyCacheFs>();
    // Built in a lambda that runs at once, because the storage facade has to be attached to the
    // app before the state is created from it.
    DaemonApiState state = [this] {
        auto app = std::make_shared<td_application::facade::app_facade::AppFacade>(nullptr);
        app->set_storage(std::make_shared<StorageFacade>(paths, cache_fs));
        return DaemonApiState::create("token", app, td_webserver::security::SecurityState::create().value());
    }();
    Served served{storage::router(state).into_handler()};

    td_test::http::Reply clear(const std::string& body) {
        return Client(served.port).send("POST", "/storage/clear-cache", body, {{"Content-Type", "application/json"}});
    }
    // Checks the envelope, which must hold exactly data and ts, and returns data alone because the
    // timestamp differs on each run. The ordered JSON type keeps the keys as they were sent, so
    // comparing the text also checks their order.
    static std::string data_of(const td_test::http::Reply& r) {
        const auto doc = Json::parse(r.body());
        EXPECT_EQ(doc.size(), 2u) << r.body();
        EXPECT_TRUE(doc.at("ts").is_number_integer()) << r.body();
        return doc.at("data").dump();
    }
    // Takes everything from Warn upwards, whatever its target, so an extra warning from elsewhere
    // fails the comparison too. It empties the capture, so look up single lines before calling it.
    static std::vector<std::string> error_lines(td_test::LogCapture* log) {
        std::vector<std::string> out;
        for (const auto& e : log->take())
            if (e.level >= tdlib::log::Level::Warn) out.push_back(e.target + " | " + e.message + " | " + e.field("error"));
        return out;
    }
    // A cache holding files, a nested tree, a link to a directory outside the profile and the
    // spool with a staged file; gives the bytes outside the spool.
    std::uint64_t fill_cache() {
        write(cache / "a.bin", 100);
        write(cache / "tree" / "b.bin", 200);
        write(cache / "tree" / "deeper" / "c.bin", 300);
        write(cache / "spool" / "staged.bin", 4000);
        // Far larger than everything else together, so following the link would show at once in
        // any total.
        write(outside / "big.bin", 50000);
        fs::create_directory_symlink(outside, cache / "link");
        // 100 + 200 + 300 = 600, plus the link itself, whose size is the length of the path it
        // stores. The 4000 bytes in the spool and the 50000 behind the link are left out.
        return 600 + fs::read_symlink(cache / "link").string().size();
    }
};

TEST_F(Storage, StatsMeasureTheFourPlaces) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    // Nothing exists yet: all zero.
    EXPECT_EQ(data_of(Client(served.port).send("GET", "/storage/stats")),
              R"({"cacheBytes":0,"databaseBytes":0,"logsBytes":0,"totalBytes":0,"vaultBytes":0})");

    write(data / "tandrel.db", 4096);
    // The vault is measured with all its subdirectories: 321 + 1000 = 1321.
    write(data / "vault" / "keyslot.json", 321);
    write(data / "vault" / "blobs" / "ab" / "blob", 1000);
    write(data / "logs" / "daemon.log", 77);
    // The statistics include the spool, which fill_cache leaves out of its result, so its 4000
    // bytes are added back.
    const std::uint64_t cache_bytes = fill_cache() + 4000;
    // The first request has logged as well; without this the lookup below could find its line with
    // a total of 0.
    log->take();
    auto r = Client(served.port).send("GET", "/storage/stats");
    ASSERT_EQ(r.result_int(), 200u);
    // 4096 + 1321 + 4600 + 77 = 10094, plus the length of the link.
    const std::uint64_t total = 4096 + 1321 + cache_bytes + 77;
    EXPECT_EQ(data_of(r), R"({"cacheBytes":)" + std::to_string(cache_bytes) + R"(,"databaseBytes":4096,"logsBytes":77,"totalBytes":)" +
                              std::to_string(total) + R"(,"vaultBytes":1321})");
    auto line = log->find("storage facade: stats computed");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->target, "td_application::facade::storage");
    EXPECT_EQ(line->field("total_bytes"), std::to_string(total));
    EXPECT_EQ(line->span ? line->span->name : "", "stats");

    // One measurement fails: 500 with no error text, logged by facade, handler and shared answer.
    cache_fs->fail_size_of = data / "vault";
    log->take();
    auto failed = Client(served.port).send("GET", "/storage/stats");
    EXPECT_EQ(failed.result_int(), 500u);
    EXPECT_EQ(failed.body(), R"({"error":"internal_error"})");
    // One failure gives three lines. The facade logs the bare cause, the other two the cause with
    // its context in front, and the client gets none of it.
    EXPECT_EQ(error_lines(log),
              (std::vector<std::string>{
                  "td_application::facade::storage | storage facade: failed to compute storage stats | Failed to read directory: broken",
                  "td_webserver::api::storage | Failed to compute storage stats | failed to compute storage stats: Failed to read directory: broken",
                  "td_webserver::api::routes | daemon API request failed | failed to compute storage stats: Failed to read directory: broken"}));
}

TEST_F(Storage, ClearKeepsTheSpoolAndNeverFollowsLinks) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    // No cache directory at all.
    auto none = clear(R"({"confirmed":true})");
    // A cache that does not exist counts as already empty, not as a failure.
    ASSERT_EQ(none.result_int(), 200u);
    EXPECT_EQ(data_of(none), R"({"freedBytes":0})");

    // What lies outside the spool is exactly what a full clear has to report as freed.
    const std::uint64_t removable = fill_cache();

    // Refusals: the nested confirmation error, or the body reader's plain text; nothing deleted.
    auto unconfirmed = clear(R"({"confirmed":false})");
    // An explicit false is read properly and then refused with 400, while a missing field already
    // fails in the body reader with 422.
    EXPECT_EQ(unconfirmed.result_int(), 400u);
    const auto doc = Json::parse(unconfirmed.body());
    EXPECT_EQ(doc.at("error").dump(), R"({"code":"confirmation_required","message":"confirmed field must be set to true"})");
    EXPECT_TRUE(doc.at("ts").is_number_integer());
    EXPECT_EQ(doc.size(), 2u);
    auto missing = clear("{}");
    EXPECT_EQ(missing.result_int(), 422u);
    EXPECT_TRUE(missing.body().starts_with("Failed to deserialize the JSON body into the target type: ")) << missing.body();
    EXPECT_TRUE(fs::exists(cache / "a.bin"));

    log->take();
    // The array form is read by position, so [true] confirms just like the object does.
    auto cleared = clear("[true]");
    ASSERT_EQ(cleared.result_int(), 200u) << cleared.body();
    EXPECT_EQ(data_of(cleared), R"({"freedBytes":)" + std::to_string(removable) + "}");
    std::vector<fs::path> left;
    // The iterator lists links but does not enter them, so a link left behind would appear here.
    // With one entry on each level, the order of the list is fixed.
    for (const auto& e : fs::recursive_directory_iterator(cache)) left.push_back(e.path());
    EXPECT_EQ(left, (std::vector<fs::path>{cache / "spool", cache / "spool" / "staged.bin"}));
    // The link is gone but its target is complete: the link was removed as an entry of its own.
    EXPECT_EQ(fs::file_size(outside / "big.bin"), 50000u);
    auto done = log->find("Cache cleared via HTTP API");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->field("freed_bytes"), std::to_string(removable));
    auto facade_line = log->find("storage facade: cache cleared");
    ASSERT_TRUE(facade_line.has_value());
    EXPECT_EQ(facade_line->span ? facade_line->span->name : "", "clear_cache");
}

// Runs through one removal that fails and then two failures of the whole request, on the same
// cache and with marks that add up.
TEST_F(Storage, ClearFailures) {
    TD_LOG_CAPTURE_OR_SKIP(log);
    fill_cache();
    // One entry that cannot be removed: the others still go, and the answer counts them.
    cache_fs->fail_removal_of = cache / "tree";
    log->take();
    auto partial = clear(R"({"confirmed":true})");
    ASSERT_EQ(partial.result_int(), 200u);
    EXPECT_TRUE(fs::exists(cache / "tree" / "deeper" / "c.bin"));
    EXPECT_FALSE(fs::exists(cache / "a.bin"));
    // Freed are a.bin with 100 bytes and the link. The 500 bytes of the refused tree must not be
    // counted, nor the spool.
    const std::uint64_t link_bytes = outside.string().size();  // the link itself
    EXPECT_EQ(data_of(partial), R"({"freedBytes":)" + std::to_string(100 + link_bytes) + "}");
    auto warn = log->find("storage facade: failed to remove cache subdirectory");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->level, tdlib::log::Level::Warn);
    EXPECT_EQ(warn->field("path"), (cache / "tree").string());
    EXPECT_EQ(warn->field("error"), "Failed to remove directory: refused");

    // The cache cannot be listed, or measured: 500 without the text, logged by the handler and the
    // shared answer.
    for (const std::string cause : {"failed to read cache dir: Failed to read directory: broken", "Failed to read directory: broken"}) {
        // The mark on listing stays set in the second round. The cause there still lacks "failed
        // to read cache dir", because the cache is measured before it is listed and that step now
        // fails first.
        if (cause.starts_with("failed to read")) cache_fs->fail_list_of = cache;
        else cache_fs->fail_size_of = cache;
        log->take();
        auto failed = clear(R"({"confirmed":true})");
        EXPECT_EQ(failed.result_int(), 500u);
        EXPECT_EQ(failed.body(), R"({"error":"internal_error"})");
        // Two lines, not three as with the statistics: here the facade adds none of its own.
        EXPECT_EQ(error_lines(log), (std::vector<std::string>{
                                        "td_webserver::api::storage | Failed to clear cache | failed to clear cache: " + cause,
                                        "td_webserver::api::routes | daemon API request failed | failed to clear cache: " + cause}));
        EXPECT_TRUE(fs::exists(cache / "tree"));
    }
}

}  // namespace

}  // namespace api_storage_test
