// Publishing buffers and files through the facade, over an in-memory blob store and cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "td_application/facade/blob_transfer/facade.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/blake3/blake3.hpp"

namespace {

namespace pb = td_application::usecases::blob_transfer::publish_blob;
using td_application::facade::blob_transfer::BlobTransferFacade;
using boost::asio::awaitable;
using td_core::BlobDigest;
using td_core::BlobTransferError;
using td_core::Bytes;
using td_core::EntryId;
using td_core::ports::BlobFetchTicket;

struct Hasher final : td_core::ports::PlaintextHasherPort {
    std::expected<td_core::PlaintextHash, tdlib::error::Error> hash(std::span<const std::uint8_t> b) const override {
        return td_core::PlaintextHash{tdlib::blake3::hash(b)};
    }
};

// Digest = BLAKE3 of "blob:" and the content; a file's content is its path text.
struct Store final : td_core::ports::BlobTransferPort {
    std::mutex mu;
    std::map<std::array<std::uint8_t, 32>, Bytes> blobs;
    std::map<std::string, BlobDigest> tags;
    int publishes = 0;
    int calls = 0;
    bool ticket_fails = false;

    BlobDigest store(const Bytes& content, const EntryId& entry) {
        std::lock_guard lk(mu);
        Bytes key = {'b', 'l', 'o', 'b', ':'};
        key.insert(key.end(), content.begin(), content.end());
        BlobDigest d{tdlib::blake3::hash(key)};
        blobs[d.bytes] = content;
        tags[entry.str()] = d;
        ++publishes;
        return d;
    }
    awaitable<std::expected<BlobDigest, BlobTransferError>> publish(std::shared_ptr<const Bytes> bytes, EntryId entry) override {
        ++calls;
        co_return store(*bytes, entry);
    }
    awaitable<std::expected<BlobDigest, BlobTransferError>> publish_path(const std::filesystem::path& path, EntryId entry) override {
        ++calls;
        const auto text = path.string();
        co_return store(Bytes(text.begin(), text.end()), entry);
    }
    awaitable<std::expected<BlobFetchTicket, BlobTransferError>> issue_ticket(const BlobDigest& d) override {
        ++calls;
        if (ticket_fails) co_return std::unexpected(BlobTransferError{BlobTransferError::Kind::Internal, "no address"});
        co_return BlobFetchTicket{Bytes(d.bytes.begin(), d.bytes.end())};
    }
    awaitable<std::expected<std::shared_ptr<const Bytes>, BlobTransferError>> fetch(const BlobFetchTicket&, td_core::ports::BlobFetchProgressSink*) override {
        co_return std::unexpected(BlobTransferError{BlobTransferError::Kind::NotFound, {}});
    }
    awaitable<std::expected<BlobDigest, BlobTransferError>> fetch_to_path(const BlobFetchTicket&, const std::filesystem::path&,
                                                                          td_core::ports::BlobFetchProgressSink*) override {
        co_return std::unexpected(BlobTransferError{BlobTransferError::Kind::NotFound, {}});
    }
    awaitable<std::expected<bool, BlobTransferError>> has(const BlobDigest& d) override {
        ++calls;
        std::lock_guard lk(mu);
        co_return blobs.contains(d.bytes);
    }
    awaitable<std::expected<void, BlobTransferError>> tag(const BlobDigest& d, EntryId entry) override {
        ++calls;
        std::lock_guard lk(mu);
        tags[entry.str()] = d;
        co_return std::expected<void, BlobTransferError>{};
    }
    awaitable<std::expected<void, BlobTransferError>> untag(EntryId) override { co_return std::expected<void, BlobTransferError>{}; }
    std::expected<BlobDigest, BlobTransferError> ticket_hash(const BlobFetchTicket&) const override {
        return std::unexpected(BlobTransferError{BlobTransferError::Kind::InvalidTicket, {}});
    }
};

struct References final : td_core::ports::BlobReferenceRepositoryPort {
    std::map<std::array<std::uint8_t, 32>, BlobDigest> rows;
    int upserts = 0;
    int calls = 0;
    bool broken = false;
    awaitable<std::expected<std::optional<BlobDigest>, std::string>> get_reference(const td_core::PlaintextHash& h) override {
        ++calls;
        if (broken) co_return std::unexpected(std::string("Database error: disk I/O error"));
        auto it = rows.find(h.bytes);
        co_return it == rows.end() ? std::nullopt : std::optional<BlobDigest>(it->second);
    }
    awaitable<std::expected<void, std::string>> upsert_reference(td_core::PlaintextHash h, BlobDigest d) override {
        ++calls;
        ++upserts;
        rows[h.bytes] = d;
        co_return std::expected<void, std::string>{};
    }
    awaitable<std::expected<void, std::string>> delete_reference(const td_core::PlaintextHash&) override {
        co_return std::expected<void, std::string>{};
    }
};

struct Fixture {
    tdlib::async::Runtime rt{{.worker_threads = 1}};
    std::shared_ptr<Store> store = std::make_shared<Store>();
    std::shared_ptr<References> refs = std::make_shared<References>();
    BlobTransferFacade facade{std::make_shared<pb::PublishBlobUseCase>(pb::PublishBlobPorts{std::make_shared<Hasher>(), store, refs})};

    auto bytes(std::optional<std::string> entry, std::string_view content) {
        auto b = std::make_shared<const Bytes>(content.begin(), content.end());
        return rt.block_on(facade.publish_bytes(entry ? std::optional<EntryId>(EntryId(*entry)) : std::nullopt, b));
    }
    auto path(std::string entry, std::filesystem::path p) { return rt.block_on(facade.publish_path(EntryId(entry), p)); }
};

TEST(PublishBlob, SameBytesAreStoredOnceAndTaggedForEachEntry) {
    auto& cap = td_test::log_capture();
    cap.take();
    Fixture f;
    auto first = f.bytes("entry-1", "png bytes");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_FALSE(first->reused_existing);
    auto added = cap.find("publish_blob: new blob added");
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->field("entry_id"), "entry-1");
    EXPECT_EQ(added->field("bytes"), "9");

    auto second = f.bytes("entry-2", "png bytes");
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(second->reused_existing);
    EXPECT_EQ(second->ticket, first->ticket);
    EXPECT_EQ(f.store->publishes, 1);
    EXPECT_EQ(f.refs->upserts, 1);  // a reuse writes no row
    EXPECT_EQ(f.store->tags.at("entry-2"), f.store->tags.at("entry-1"));
    auto reused = cap.find("publish_blob: reused existing digest");
    ASSERT_TRUE(reused.has_value());
    EXPECT_EQ(reused->field("entry_id"), "entry-2");
    EXPECT_EQ(reused->target, "td_application::usecases::blob_transfer::publish_blob");

    // The blob has left the store since: stored again, the row replaced.
    f.store->blobs.clear();
    auto third = f.bytes("entry-3", "png bytes");
    ASSERT_TRUE(third) << third.error().to_string();
    EXPECT_FALSE(third->reused_existing);
    EXPECT_EQ(f.store->publishes, 2);
    EXPECT_EQ(f.refs->upserts, 2);
    EXPECT_TRUE(f.store->blobs.contains(f.store->tags.at("entry-3").bytes));

    // Without an entry id, the blob is tagged under a new random one.
    ASSERT_TRUE(f.bytes(std::nullopt, "other bytes"));
    EXPECT_EQ(f.store->tags.size(), 4u);
    for (const auto& [entry, _] : f.store->tags) EXPECT_TRUE(entry.starts_with("entry-") || entry.size() == 36) << entry;
}

TEST(PublishBlob, FilesAreImportedEveryTimeAndKeyedByTheirDigest) {
    auto& cap = td_test::log_capture();
    cap.take();
    Fixture f;
    auto a = f.path("entry-1", "/home/u/a.pdf");
    auto b = f.path("entry-2", "/home/u/a.pdf");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->reused_existing || b->reused_existing);
    EXPECT_EQ(f.store->publishes, 2);
    EXPECT_EQ(f.refs->upserts, 2);
    ASSERT_EQ(f.refs->rows.size(), 1u);
    EXPECT_EQ(f.refs->rows.begin()->first, f.refs->rows.begin()->second.bytes);
    const auto events = cap.take();
    EXPECT_EQ(std::ranges::count_if(events, [](const auto& e) { return e.message == "publish_blob: streamed from path"; }), 2);
}

TEST(PublishBlob, FailuresCarryTheirVariantAndPortText) {
    {
        Fixture f;
        auto empty = f.bytes("e", "");
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().to_string(), "publish blob failed: blob plaintext is empty");
        EXPECT_EQ(f.store->calls + f.refs->calls, 0);
    }
    {
        Fixture f;
        f.refs->broken = true;
        EXPECT_EQ(f.bytes("e", "x").error().to_string(),
                  "publish blob failed: blob reference failed: repository error: Database error: disk I/O error");
    }
    {
        // A ticket failing after the blob was stored: the blob stays, tagged.
        Fixture f;
        f.store->ticket_fails = true;
        auto r = f.bytes("e", "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, td_application::BlobTransferFacadeError::Kind::Publish);
        const BlobTransferError cause{BlobTransferError::Kind::Internal, "no address"};
        EXPECT_EQ(r.error().to_string(), "publish blob failed: blob transfer failed: " + cause.to_string());
        EXPECT_EQ(f.store->blobs.size(), 1u);
        EXPECT_TRUE(f.store->tags.contains("e"));
    }
}

}  // namespace
