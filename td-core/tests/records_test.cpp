/*
 * Checks the rules and fixed texts of small value types: which payload combinations a clipboard
 * representation accepts, how statuses, ids and fingerprints are parsed and printed, and the exact
 * bytes of associated data. Tables pair inputs with either an expected value or an expected error
 * text, and a loop builds the object and follows the matching branch. The tests are independent
 * and keep their data local.
 */
#include <gtest/gtest.h>

#include "td_core/associated_data.hpp"
#include "td_core/clipboard/snapshot_representation.hpp"
#include "td_core/file_transfer_status.hpp"
#include "td_core/identity_fingerprint.hpp"

namespace tests_records_test {

using namespace td_core;
using namespace td_core::clipboard;

// Construction goes through a factory that returns either the representation or an error, so an
// inconsistent mix of state, payload and error text is refused before an object exists.
TEST(SnapshotRepresentation, ChecksTable) {
    using K = PayloadState::Kind;
    // Three bytes, while the loop declares a size of 99: the factory takes the size as given and
    // does not compare it with the inline data.
    const Bytes data{1, 2, 3};
    struct Case {
        const char* name;
        // The two flags stand for the optional arguments; the loop turns true into a fixed value
        // and false into an empty optional.
        bool inline_data;
        bool blob_id;
        PayloadState state;
        std::optional<std::string> last_error;
        std::string error;  // empty: valid
    };
    // Inline and blob-ready states need their own payload, and having both is refused even for a
    // staged entry, whose state demands neither. An error text may accompany the lost state, but
    // the failed state requires one equal to its own text, compared with case: "disk full" against
    // "Disk full" is a mismatch.
    const Case cases[] = {
        {"inline with data", true, false, K::Inline, std::nullopt, ""},
        {"inline without data", false, false, K::Inline, std::nullopt, "payload_state Inline requires inline_data"},
        {"inline with blob too", true, true, K::Inline, std::nullopt, "inline_data and blob_id should not both be set"},
        {"both set while staged", true, true, K::Staged, std::nullopt, "inline_data and blob_id should not both be set"},
        {"blob ready", false, true, K::BlobReady, std::nullopt, ""},
        {"blob ready without id", false, false, K::BlobReady, std::nullopt, "payload_state BlobReady requires blob_id"},
        {"staged bare", false, false, K::Staged, std::nullopt, ""},
        {"processing bare", false, false, K::Processing, std::nullopt, ""},
        {"lost bare", false, false, K::Lost, std::nullopt, ""},
        {"lost with error", false, false, K::Lost, "gone", ""},
        {"failed matching", false, false, PayloadState::failed("disk full"), "disk full", ""},
        {"failed without error", false, false, PayloadState::failed("disk full"), std::nullopt,
         "payload_state Failed requires last_error"},
        {"failed differing in case", false, false, PayloadState::failed("disk full"), "Disk full",
         "payload_state Failed last_error does not match last_error field"},
    };
    for (const auto& c : cases) {
        auto r = SnapshotRepresentation::create(RepresentationId("r1"), "text", "text/plain", 99,
                                                c.inline_data ? std::optional<Bytes>(data) : std::nullopt,
                                                c.blob_id ? std::optional<BlobId>(BlobId("b1")) : std::nullopt,
                                                c.state, c.last_error);
        if (c.error.empty()) {
            // Stopping here keeps the accessors below from reading an empty result. The error in
            // the message is evaluated only when the check fails, so it is not touched for a valid
            // row.
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
            EXPECT_EQ(r->payload_state(), c.state) << c.name;
            EXPECT_EQ(r->last_error(), c.last_error) << c.name;
            EXPECT_EQ(r->size_bytes(), 99) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
    }
}

TEST(PayloadState, NamesAndDebugForm) {
    EXPECT_EQ(PayloadState(PayloadState::Kind::BlobReady).debug(), "BlobReady");
    // The expected text is a raw literal, so its backslashes are real characters: the quotes and
    // the newline must come out escaped, keeping the debug form on one line.
    EXPECT_EQ(PayloadState::failed("said \"no\"\n").debug(), R"(Failed { last_error: "said \"no\"\n" })");
    EXPECT_EQ(PayloadState::failed("x").name(), "Failed");
    // Two failed states with different texts are unequal, so comparing states takes in more than
    // the kind.
    EXPECT_NE(PayloadState::failed("x"), PayloadState::failed("y"));
}

TEST(FileTransferStatus, ParsesOnlyExactTexts) {
    // Printing and parsing must undo each other for these statuses.
    for (auto s : {FileTransferStatus::Pending, FileTransferStatus::Transferring, FileTransferStatus::Completed,
                   FileTransferStatus::Failed}) {
        EXPECT_EQ(FileTransferStatus::parse(FileTransferStatus(s).as_str()), FileTransferStatus(s));
    }
    // A round trip would still pass if printing and parsing changed together, so one text is
    // pinned literally.
    EXPECT_EQ(FileTransferStatus(FileTransferStatus::Transferring).as_str(), "transferring");
    // No trimming, case folding or default: a capital letter, an empty text and a leading space
    // are refused just like an unknown word.
    for (auto bad : {"Pending", "", " pending", "done"}) EXPECT_FALSE(FileTransferStatus::parse(bad)) << bad;
}

TEST(AssociatedData, ExactBytes) {
    // Associated data must be identical at encryption and decryption, so a change to a prefix,
    // version tag or separator would keep existing ciphertext from authenticating. The inline and
    // blob prefixes carry separate version tags.
    EXPECT_EQ(representation_inline_aad(EventId("e1"), RepresentationId("r1")), "td:inline:v1|e1|r1");
    EXPECT_EQ(blob_aad(BlobId("b-9")), "td:blob:v2|b-9");
    EXPECT_EQ(scope_label_space(), "space");
    std::array<std::uint8_t, 16> id{};
    // Bytes 0xa0 to 0xaf are all different, so a shifted or reversed copy of the id would show.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
    auto one = chunked_transfer::chunk_aad(id, 1);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), one.begin()));
    // The chunk index follows the 16 id bytes in little-endian order: index 1 gives 1, 0, 0, 0.
    EXPECT_EQ((std::array<std::uint8_t, 4>{one[16], one[17], one[18], one[19]}), (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
    // Four different bytes expose a swap that index 1 could not, such as one between the upper
    // three: 0x01020304 must be stored as 4, 3, 2, 1.
    auto big = chunked_transfer::chunk_aad(id, 0x01020304);
    EXPECT_EQ((std::array<std::uint8_t, 4>{big[16], big[17], big[18], big[19]}), (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
}

TEST(IdentityFingerprint, ParseTable) {
    struct Case {
        std::string_view input;
        // The hyphenated form in groups of four that a valid input is shown as.
        std::string grouped;  // empty: fails with `error`
        std::string error;
    };
    // Length is tested before content, which is why the grouped form is refused for its 19
    // characters and not for its hyphens; printed output therefore cannot be parsed back directly.
    // The last row counts bytes: 14 letters and digits plus a two-byte UTF-8 character make 16, so
    // it passes the length test and fails on content.
    const Case cases[] = {
        {"ABCD1234efgh5678", "ABCD-1234-efgh-5678", ""},
        {"ABCD1234efgh567", "", "invalid fingerprint format: expected 16 characters, got 15"},
        {"ABCD-1234-efgh-5678", "", "invalid fingerprint format: expected 16 characters, got 19"},
        {"", "", "invalid fingerprint format: expected 16 characters, got 0"},
        {"ABCD1234efgh56_8", "", "invalid fingerprint format: non-alphanumeric characters found"},
        {"ABCD1234efgh56\xC3\xA9", "", "invalid fingerprint format: non-alphanumeric characters found"},
    };
    for (const auto& c : cases) {
        auto r = IdentityFingerprint::parse(c.input);
        if (!c.grouped.empty()) {
            ASSERT_TRUE(r.has_value()) << c.input;
            EXPECT_EQ(r->as_str(), c.grouped);
            // Removing the grouping restores the input with its case intact.
            EXPECT_EQ(r->ungrouped(), c.input);
        } else {
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error().kind, IdentityFingerprintError::Kind::InvalidFormat);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    // A mismatch has a fixed text, so its second member can stay empty.
    EXPECT_EQ((IdentityFingerprintError{IdentityFingerprintError::Kind::Mismatch, {}}.to_string()),
              "fingerprint mismatch");
}

// Either side may be grouped or not, since hyphens are dropped from the comparison.
TEST(IdentityFingerprint, MatchesIgnoresSeparatorsButNotCase) {
    EXPECT_TRUE(IdentityFingerprint::matches("ABCD-1234-efgh-5678", "ABCD1234efgh5678"));
    EXPECT_TRUE(IdentityFingerprint::matches("ABCD1234efgh5678", "ABCD1234efgh5678"));
    EXPECT_FALSE(IdentityFingerprint::matches("ABCD-1234-efgh-5678", "abcd-1234-efgh-5678"));
    EXPECT_FALSE(IdentityFingerprint::matches("ABCD-1234", "ABCD-1235"));
}

TEST(Ids, DebugFormQuotesAndEscapes) {
    EXPECT_EQ(DeviceId("abc").debug(), R"(DeviceId("abc"))");
    EXPECT_EQ(debug_quoted("a\"b\\c\td\x01"), R"("a\"b\\c\td\u{1}")");
    // Formatting prints the bare id, without the type name and quotes of the debug form.
    EXPECT_EQ(fmt::format("{}", EntryId("e-1")), "e-1");
}

// Naming both sides keeps the test valid if the two enums list their values in different orders; a
// plain numeric cast would then fail.
TEST(ClipboardWriteIntent, ConvertsToOriginByName) {
    EXPECT_EQ(to_change_origin(ClipboardWriteIntent::LocalRestore), ClipboardChangeOrigin::LocalRestore);
    EXPECT_EQ(to_change_origin(ClipboardWriteIntent::RemotePush), ClipboardChangeOrigin::RemotePush);
    EXPECT_EQ(to_change_origin(ClipboardWriteIntent::LocalCapture), ClipboardChangeOrigin::LocalCapture);
    EXPECT_EQ(to_string(ClipboardWriteIntent::RemotePush), "RemotePush");
    EXPECT_EQ(to_string(ClipboardChangeOrigin::LocalCapture), "LocalCapture");
}

}  // namespace tests_records_test
