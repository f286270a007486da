// The byte facade's checks of a request against the stored rows, and its failure texts.
#include "td_application/facade/resource/facade.hpp"

#include <gtest/gtest.h>

#include "../../usecases/history_fakes.hpp"

namespace resource_resource_facade_test {

namespace {

using namespace td_application_test;
using td_application::facade::resource::ResourceError;
using td_application::facade::resource::ResourceFacade;

// Lookups answer from fixed rows, whatever they are asked for.
struct FixedRows final : ports::ThumbnailRepositoryPort {
    // Null until the test fills it in, which the facade must report as a missing resource and not
    // as a failure.
    std::optional<RepresentationThumbnail> thumbnail;
    Task<std::optional<RepresentationThumbnail>> get_thumbnail(const RepresentationId&) override { co_return thumbnail; }
    Task<void> insert_thumbnail(const RepresentationThumbnail&) override { co_return unused(); }
};
struct ByBlob final : ports::ClipboardRepresentationRepository {
    // Holds one of three answers: a row, no row, or an error. The default is a lookup that
    // succeeded and found nothing.
    std::expected<std::optional<SnapshotRepresentation>, Error> row = std::optional<SnapshotRepresentation>{};
    // The requested id is ignored, so the stored row can differ from what was asked for, which a
    // real lookup by id would hardly produce.
    Task<std::optional<SnapshotRepresentation>> get_representation_by_blob_id(const BlobId&) override { co_return row; }
    Task<std::optional<SnapshotRepresentation>> get_representation(const EventId&, const RepresentationId&) override {
        co_return unused();
    }
    Task<std::optional<SnapshotRepresentation>> get_representation_by_id(const RepresentationId&) override {
        co_return unused();
    }
    Task<void> update_blob_id(const RepresentationId&, const BlobId&) override { co_return unused(); }
    Task<bool> update_blob_id_if_none(const RepresentationId&, const BlobId&) override { co_return unused(); }
    Task<ProcessingUpdateOutcome> update_processing_result(const RepresentationId&, const std::vector<PayloadState>&,
                                                          const std::optional<BlobId>&, const PayloadState&,
                                                          const std::optional<std::string>&) override {
        co_return unused();
    }
    Task<std::vector<SnapshotRepresentation>> get_representations_for_event(const EventId&) override { co_return unused(); }
    Task<void> update_mime_type(const RepresentationId&, const std::string&) override { co_return unused(); }
    Task<std::vector<RepresentationId>> list_staged_ids() override { co_return unused(); }
};
struct Blobs final : td_core::BlobReaderPort {
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> get(const BlobId& id) override {
        // b1 holds the representation's bytes and t1 the thumbnail's. Other ids fail, so a row can
        // point at a blob that cannot be read, as b2 does below.
        if (id.str() == "b1" || id.str() == "t1") co_return std::vector<std::uint8_t>{1, 2};
        co_return std::unexpected(Error::msg("Failed to open blob file"));
    }
};

TEST(ResourceFacade, RequestMustMatchTheStoredRow) {
    auto reps = std::make_shared<ByBlob>();
    auto thumbs = std::make_shared<FixedRows>();
    // The test keeps its own pointers to both repositories, so rows assigned further down reach
    // the facade already built.
    ResourceFacade facade(reps, thumbs, std::make_shared<Blobs>());
    // Folds a result into one string, so an unexpected success shows up as "ok" in a failed
    // comparison.
    auto text = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };

    EXPECT_EQ(text(run(facade.blob("b1"))), "resource not found");
    reps->row = rep("r1", "image/png", std::nullopt, PayloadState::Kind::BlobReady, "b1");
    auto served = run(facade.blob("b1"));
    ASSERT_TRUE(served);
    const auto bytes = served->bytes.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(served->mime_type, "image/png");
    // The fake returns the b1 row for B1 as well, so the refusal has to come from the facade's own
    // comparison, which is case-sensitive.
    EXPECT_EQ(text(run(facade.blob("B1"))), "resource mismatch: representation blob id does not match request");
    // This row matches the request, so the check passes and the blob read is the step that fails.
    // Its text follows the facade's prefix.
    reps->row = rep("r1", std::nullopt, std::nullopt, PayloadState::Kind::BlobReady, "b2");
    EXPECT_EQ(text(run(facade.blob("b2"))), "failed to resolve resource: Failed to open blob file");
    // A failed row lookup gets the same prefix as a failed blob read, and stays distinct from
    // "resource not found".
    reps->row = std::unexpected(Error::msg("database is locked"));
    EXPECT_EQ(text(run(facade.blob("b1"))), "failed to resolve resource: database is locked");

    // The representation lookup still answers with the error set above, yet the thumbnail cases
    // get their own answers, so they do not depend on it.
    EXPECT_EQ(text(run(facade.thumbnail("r1"))), "resource not found");
    thumbs->thumbnail = RepresentationThumbnail{RepresentationId("r1"), BlobId("t1"), "image/webp", 4, 4, 9, {}};
    auto thumb = run(facade.thumbnail("r1"));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->mime_type, "image/webp");
    // The fake hands back the r1 row for r2, so the facade must compare the ids itself.
    EXPECT_EQ(text(run(facade.thumbnail("r2"))), "resource mismatch: thumbnail representation id does not match request");
}

}  // namespace

}  // namespace resource_resource_facade_test
