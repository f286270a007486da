// Publishing buffers and files through the facade, over an in-memory blob store and cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "blob_fakes.hpp"
#include "td_application/facade/blob_transfer/facade.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace blob_transfer_publish_blob_test {

namespace {

using namespace td_test::blob_fakes;

using td_application::facade::blob_transfer::BlobTransferFacade;
struct Fixture {
    tdlib::async::Runtime rt{{.worker_threads = 1}};
    std::shared_ptr<Store> store = std::make_shared<Store>();
    std::shared_ptr<References> refs = std::make_shared<References>();
    // The facade gets the publish part alone. The pointers above it must be declared first, since
    // this initialiser reads them and members are initialised in order of declaration.
    BlobTransferFacade facade{{.publish = publish_usecase(store, refs)}};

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
    // Store's ticket is the digest's bytes, so equal content gives equal tickets whichever entry
    // asked.
    EXPECT_EQ(second->ticket, first->ticket);
    // The second call found the row for the plaintext hash and a blob still held, so it added a
    // tag and skipped the store.
    EXPECT_EQ(f.store->publishes, 1);
    EXPECT_EQ(f.refs->upserts, 1);  // a reuse writes no row
    EXPECT_EQ(f.store->tags.at("entry-2"), f.store->tags.at("entry-1"));
    auto reused = cap.find("publish_blob: reused existing digest");
    ASSERT_TRUE(reused.has_value());
    EXPECT_EQ(reused->field("entry_id"), "entry-2");
    EXPECT_EQ(reused->target, "td_application::usecases::blob_transfer::publish_blob");

    // The blob has left the store since: stored again, the row replaced.
    f.store->blobs.clear();
    // The row from the first publish still names the digest, but the store no longer holds it, so
    // a row by itself must not count as reusable.
    auto third = f.bytes("entry-3", "png bytes");
    ASSERT_TRUE(third) << third.error().to_string();
    EXPECT_FALSE(third->reused_existing);
    EXPECT_EQ(f.store->publishes, 2);
    EXPECT_EQ(f.refs->upserts, 2);
    EXPECT_TRUE(f.store->blobs.contains(f.store->tags.at("entry-3").bytes));

    // Without an entry id, the blob is tagged under a new random one.
    ASSERT_TRUE(f.bytes(std::nullopt, "other bytes"));
    // Three named entries and the random one; tagging under a new id does not displace the others.
    EXPECT_EQ(f.store->tags.size(), 4u);
    for (const auto& [entry, _] : f.store->tags) EXPECT_TRUE(entry.starts_with("entry-") || entry.size() == 36) << entry;
}

// The buffer is shared with the capture and the cache: publishing hands back every reference it
// took, or a later owner frees it while another still reads it.
TEST(PublishBlob, PublishingLeavesTheCallersBufferWithItsOwnReferenceOnly) {
    Fixture f;
    const auto b = std::make_shared<const Bytes>(Bytes(4096, 0x5a));
    for (const char* entry : {"entry-1", "entry-2"}) {  // stored, then reused
        // Two entries take the two paths through publishing: the first hands the buffer to
        // Store::publish, which holds a reference in its coroutine frame, and the second finds the
        // blob and tags it. A count above 1 after block_on would mean that a finished call still
        // keeps the buffer.
        auto published = f.rt.block_on(f.facade.publish_bytes(EntryId(entry), b));
        ASSERT_TRUE(published) << published.error().to_string();
        EXPECT_EQ(b.use_count(), 1) << entry;
    }
}

TEST(PublishBlob, FilesAreImportedEveryTimeAndKeyedByTheirDigest) {
    auto& cap = td_test::log_capture();
    cap.take();
    Fixture f;
    auto a = f.path("entry-1", "/home/u/a.pdf");
    auto b = f.path("entry-2", "/home/u/a.pdf");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->reused_existing || b->reused_existing);
    // There is no reuse for files: the same path is stored and its row written twice. Equal path
    // text means equal content in Store, so both writes meet in one row.
    EXPECT_EQ(f.store->publishes, 2);
    EXPECT_EQ(f.refs->upserts, 2);
    ASSERT_EQ(f.refs->rows.size(), 1u);
    // The key is the blob's own digest, not a plaintext hash; for buffers the two differ.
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
        // Refused before the store or the reference cache is asked, so neither has counted a call.
        EXPECT_EQ(f.store->calls + f.refs->calls, 0);
    }
    {
        Fixture f;
        // A failed lookup ends the publish instead of passing for an unknown hash, which would
        // store the blob again.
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
        // Rebuilt here so that the expected text follows BlobTransferError's own wording; the
        // layers above put their prefixes in front.
        const BlobTransferError cause{BlobTransferError::Kind::Internal, "no address"};
        EXPECT_EQ(r.error().to_string(), "publish blob failed: blob transfer failed: " + cause.to_string());
        EXPECT_EQ(f.store->blobs.size(), 1u);
        EXPECT_TRUE(f.store->tags.contains("e"));
    }
}

}  // namespace

}  // namespace blob_transfer_publish_blob_test
