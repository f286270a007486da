/*
 * Tests how blobs are stored and found again: the rows of the blob table, the writer that keeps
 * one blob per content hash, and the references from a plaintext hash to a digest. All tests share
 * one fixture with a migrated database, a manual clock and a real file store wrapped to count its
 * puts; the writer works on the same store, repository and clock that the tests inspect.
 * Coroutines run to their end through block_on, or on an io_context where two must overlap. Some
 * tests insert rows with plain SQL to see how stored values are read back.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "db_test_support.hpp"
#include "td_infra/blob/blob_writer.hpp"
#include "td_infra/blob/filesystem_store.hpp"
#include "td_infra/db/repositories/blob_reference_repo.hpp"
#include "td_infra/db/repositories/blob_repo.hpp"
#include "tdlib/text/encoding.hpp"

namespace db_blob_test {

using namespace td_infra::db;
using namespace td_infra::db::testing;
using namespace td_infra::db::repositories;
using td_core::clipboard::ContentHash;

namespace {

// The real file store, counting its writes; with `meet` set, each put waits until that many puts
// are in flight, so that concurrent writers all get past their first lookup.
class CountingStore final : public td_core::BlobStorePort {
public:
    explicit CountingStore(std::filesystem::path root) : inner_(std::move(root)) {}

    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, tdlib::error::Error>> get(
        const td_core::BlobId& id) override {
        co_return co_await inner_.get(id);
    }
    boost::asio::awaitable<std::expected<td_core::StoredBlob, tdlib::error::Error>> put(
        const td_core::BlobId& id, td_core::SharedBytes bytes) override {
        // Counting comes before waiting, so that waiting puts can see one another. With meet at 2
        // the first put raises the count to 1 and waits, the second raises it to 2, and both go
        // on. With meet at 0 the loop is never entered; if fewer puts arrive than meet asks for,
        // it does not end.
        ++puts;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (puts.load() < meet) {
            // The timer suspends the coroutine and does not block the thread, so a second writer
            // on the same single-threaded io_context gets its turn.
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // A null handle is written as empty content.
        auto r = inner_.put_now(id, bytes ? *bytes : td_core::Bytes{});
        // This changes only the size reported to the caller, not the stored file, so a test can
        // tell which number ends up in the row.
        if (r && reported_size) r->stored_size = *reported_size;
        co_return r;
    }

    std::atomic<int> puts{0};
    int meet = 0;
    std::optional<std::uint64_t> reported_size;

private:
    td_infra::blob::filesystem_store::FilesystemBlobStore inner_;
};

// Size 10, time 1234 and no compressed size are fixed. Tests compare whole blobs, so these values
// must survive the round trip as well.
td_core::Blob blob(std::string id, const ContentHash& hash, td_core::StorageBackend storage) {
    return td_core::Blob{td_core::BlobId(id), std::move(storage), 10, hash, 1234, std::nullopt};
}

// Members are built in the order they are declared, so blobs, clock and store must stay above the
// writer that takes them, and clock above refs.
class BlobRepos : public MigratedDb {
protected:
    std::shared_ptr<SqliteBlobRepository> blobs = std::make_shared<SqliteBlobRepository>(*pool);
    std::shared_ptr<tdlib::async::ManualClock> clock = std::make_shared<tdlib::async::ManualClock>(1'700'000'000'999);
    SqliteBlobReferenceRepository refs{*pool, clock};
    std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>(dir / "blobs");
    td_infra::blob::blob_writer::BlobWriter writer{store, blobs, clock};
};

}  // namespace

TEST_F(BlobRepos, InsertAndQueryRoundTripBothBackends) {
    const auto h1 = ContentHash::of(std::string_view("one"));
    const auto h2 = ContentHash::of(std::string_view("two"));
    auto enc = blob("b2", h2, td_core::EncryptedFs{"/blobs/b2", "xchacha20poly1305"});
    // Set on one of the two blobs only, so the round trip covers a compressed size that is present
    // and one that is absent.
    enc.compressed_size = 7;
    ASSERT_TRUE(block_on(blobs->insert_blob(blob("b1", h1, td_core::LocalFs{"/blobs/b1"}))));
    ASSERT_TRUE(block_on(blobs->insert_blob(enc)));
    EXPECT_EQ(block_on(blobs->query_blob_by_hash(h1)).value(), blob("b1", h1, td_core::LocalFs{"/blobs/b1"}));
    EXPECT_EQ(block_on(blobs->query_blob_by_hash(h2)).value(), enc);
    EXPECT_EQ(block_on(blobs->query_blob_by_hash(ContentHash::of(std::string_view("x")))).value(), std::nullopt);

    // A content hash belongs to at most one blob. The second insert is refused by the unique
    // constraint, and the first row stays as it was.
    auto again = block_on(blobs->insert_blob(blob("b3", h1, td_core::LocalFs{"/other"})));
    EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: blob.content_hash");
    EXPECT_EQ(block_on(blobs->query_blob_by_hash(h1)).value()->blob_id.str(), "b1");

    // h2 is already taken by b2, so an insert that reached the table would report the UNIQUE
    // constraint. The message about UTF-8 shows that the path is checked earlier.
    EXPECT_EQ(block_on(blobs->insert_blob(blob("b4", h2, td_core::LocalFs{"/bad\xff"}))).error().message(),
              "blob storage path must be valid UTF-8");
}

TEST_F(BlobRepos, RowMappingOfStoredBackends) {
    auto conn = pool->get().value();
    struct Case {
        const char* backend;
        const char* algo;  // nullptr: NULL
        const char* error;  // empty: reads as LocalFs
    };
    // An algorithm on a local_fs row is ignored, an encrypted_fs row cannot be read without one,
    // and backend names are matched with regard to case.
    const Case cases[] = {
        {"local_fs", "ignored", ""},
        {"encrypted_fs", nullptr, "encryption_algo is missing"},
        {"LOCAL_FS", nullptr, "unknown storage backend: LOCAL_FS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        // Hashing the backend name gives each case its own content hash, which the unique
        // constraint requires and the lookup below uses.
        const auto hash = ContentHash::of(std::string_view(c.backend));
        auto ins = conn->prepare("INSERT INTO blob (blob_id, storage_path, storage_backend, size_bytes, content_hash, "
                                 "encryption_algo, created_at_ms) VALUES (?, '/p', ?, 1, ?, ?, 1)").value();
        ASSERT_TRUE(ins.bind_all(std::string(c.backend), c.backend, hash.to_string(),
                                 c.algo ? std::optional<std::string>(c.algo) : std::nullopt).has_value());
        ASSERT_TRUE(ins.execute().has_value());
        auto r = block_on(blobs->query_blob_by_hash(hash));
        if (*c.error == '\0') {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->value().storage, td_core::StorageBackend(td_core::LocalFs{"/p"}));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST_F(BlobRepos, WriterStoresOnceAndReusesTheStoredRow) {
    const std::string payload = "payload bytes";
    const auto shared = td_core::share_bytes(td_core::Bytes(payload.begin(), payload.end()));
    const auto hash = ContentHash::of(std::string_view(payload));
    // 99 differs from the payload's 13 bytes, so the row shows where each size comes from:
    // size_bytes from the payload, compressed_size from the store's answer.
    store->reported_size = 99;
    auto first = block_on(writer.write_if_absent(hash, shared)).value();
    EXPECT_EQ(first.str().size(), 36u);
    EXPECT_EQ(store->puts.load(), 1);
    // The second call finds the row by its hash and returns its id; the put count staying at 1
    // shows that the store was not asked again.
    auto second = block_on(writer.write_if_absent(hash, shared)).value();
    EXPECT_EQ(second, first);
    EXPECT_EQ(store->puts.load(), 1);

    auto row = block_on(blobs->query_blob_by_hash(hash)).value().value();
    EXPECT_TRUE(std::holds_alternative<td_core::LocalFs>(row.storage));
    EXPECT_EQ(row.size_bytes, static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(row.compressed_size, 99);
    EXPECT_EQ(row.created_at_ms, 1'700'000'000'999);
    auto conn = pool->get().value();
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM blob WHERE encryption_algo IS NULL AND storage_backend = 'local_fs'"), 1);

    // Without the override the store's own answer comes through, and the row then has no
    // compressed size. Content passed as {} gives a row of size 0.
    store->reported_size.reset();
    const auto empty_hash = ContentHash::of(std::string_view(""));
    ASSERT_TRUE(block_on(writer.write_if_absent(empty_hash, {})));
    auto empty = block_on(blobs->query_blob_by_hash(empty_hash)).value().value();
    EXPECT_EQ(empty.size_bytes, 0);
    EXPECT_EQ(empty.compressed_size, std::nullopt);
}

TEST_F(BlobRepos, OverlappingWritersOfOneContentGetTheSameId) {
    const std::string payload = "same content";
    const auto shared = td_core::share_bytes(td_core::Bytes(payload.begin(), payload.end()));
    const auto hash = ContentHash::of(std::string_view(payload));
    // Neither put returns until both have started, so both writers have already looked up the hash
    // and found no row. Both then try to insert, the unique content hash lets one row in, and the
    // loser has to return the winner's id, not an error.
    store->meet = 2;
    boost::asio::io_context ctx;
    // Both start out empty, so a writer that never completes fails the assertion below.
    std::optional<std::expected<td_core::BlobId, tdlib::error::Error>> a, b;
    boost::asio::co_spawn(ctx, writer.write_if_absent(hash, shared), [&](std::exception_ptr, auto r) { a = std::move(r); });
    boost::asio::co_spawn(ctx, writer.write_if_absent(hash, shared), [&](std::exception_ptr, auto r) { b = std::move(r); });
    ctx.run();
    ASSERT_TRUE(a && a->has_value() && b && b->has_value());
    EXPECT_EQ(**a, **b);
    // Two puts prove that the writers really overlapped; one after the other, the second would
    // have reused the row.
    EXPECT_EQ(store->puts.load(), 2);
    auto conn = pool->get().value();
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM blob"), 1);
}

TEST_F(BlobRepos, ReferencesAreLastWriteWinsWithTheClocksTime) {
    td_core::PlaintextHash key;
    key.bytes.fill(0xab);
    td_core::BlobDigest d1, d2;
    d1.bytes.fill(1);
    d2.bytes.fill(2);
    EXPECT_EQ(block_on(refs.get_reference(key)).value(), std::nullopt);
    ASSERT_TRUE(block_on(refs.upsert_reference(key, d1)));
    // The clock moves between the two upserts, so the stored time shows which of them wrote it.
    // The extra 500 ms are dropped, not rounded up: the row holds 1800000000.
    clock->set_ms(1'800'000'000'500);
    ASSERT_TRUE(block_on(refs.upsert_reference(key, d2)));
    EXPECT_EQ(block_on(refs.get_reference(key)).value(), d2);
    auto conn = pool->get().value();
    // Lower-case hex of the key; the time of the second call in whole seconds.
    std::string key_hex;
    for (int i = 0; i < 32; ++i) key_hex += "ab";
    EXPECT_EQ(text(*conn, "SELECT plaintext_hash || ' ' || created_at FROM blob_reference"), key_hex + " 1800000000");
    ASSERT_TRUE(block_on(refs.delete_reference(key)));
    // Deleting a reference that is already gone succeeds.
    ASSERT_TRUE(block_on(refs.delete_reference(key)));
    EXPECT_EQ(block_on(refs.get_reference(key)).value(), std::nullopt);
}

TEST_F(BlobRepos, StoredDigestsThatDoNotDecode) {
    auto conn = pool->get().value();
    struct Case {
        std::string digest;
        const char* error;
    };
    // 62 digits are valid hex but make only 31 bytes. The "z" case has the full 64 characters, so
    // only the character is wrong, and 63 digits cannot be paired. Upper-case digits are accepted:
    // 64 times F reads as 32 bytes of 0xff.
    const Case cases[] = {
        {std::string(62, 'f'), "expected 32 bytes, got 31"},
        {"z" + std::string(63, '0'), "invalid hex value: Invalid character 'z' at position 0"},
        {std::string(63, '0'), "invalid hex value: Odd number of digits"},
        {std::string(64, 'F'), ""},
    };
    td_core::PlaintextHash key;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        // The cases share one key, and OR REPLACE lets each take the place of the row before it.
        // The values are positional, so they depend on the column order: key, digest, time.
        auto s = conn->prepare("INSERT OR REPLACE INTO blob_reference VALUES (?, ?, 1)").value();
        ASSERT_TRUE(s.bind_all(tdlib::text::hex_encode(key.bytes), c.digest).has_value());
        ASSERT_TRUE(s.execute().has_value());
        auto r = block_on(refs.get_reference(key));
        if (*c.error == '\0') {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->value().bytes[31], 0xff);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace db_blob_test
