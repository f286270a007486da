/*
 * Pins the exact wording of the core error types, so a changed phrase or a lost detail shows up as
 * a failing row. Most tests hold a table that pairs an error, built from its kind and carried
 * text, with the expected to_string() result. Rows with {} as the text belong to kinds whose
 * phrase is fixed. The last two tests cover the fingerprint and key length errors and the debug()
 * forms.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "td_core/errors.hpp"
#include "td_core/identity_fingerprint.hpp"

namespace tests_error_texts_test {

using namespace td_core;

TEST(ErrorTexts, MembershipError) {
    using K = MembershipError::Kind;
    // The inner braces build the error and the outer ones the pair. The second field is a member
    // id in the first two rows and a failure message in the last.
    const std::pair<MembershipError, std::string_view> cases[] = {
        {{K::AlreadyAdmitted, "abc"}, "member `abc` has already been admitted"},
        {{K::NotFound, "abc"}, "member `abc` not found"},
        {{K::Repository, "boom"}, "membership repository failure: boom"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports each wrong row.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, TrustedPeerRepositoryError) {
    using K = TrustedPeerRepositoryError::Kind;
    // The id stands between backticks, while the repository's message follows a colon.
    const std::pair<TrustedPeerRepositoryError, std::string_view> cases[] = {
        {{K::AlreadyTrusted, "abc"}, "peer `abc` is already trusted"},
        {{K::NotFound, "abc"}, "trusted peer `abc` not found"},
        {{K::Repository, "boom"}, "trusted-peer repository failure: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, PeerAddressRepositoryError) {
    using K = PeerAddressRepositoryError::Kind;
    // The bare "internal: " prefix does not name the repository, so the text alone does not show
    // where the error came from.
    const std::pair<PeerAddressRepositoryError, std::string_view> cases[] = {
        {{K::Internal, "boom"}, "internal: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, BlobMigrationRepositoryError) {
    using K = BlobMigrationRepositoryError::Kind;
    // The Storage phrase is the same as that of MigrationStateError below; only the Internal
    // phrases name their source.
    const std::pair<BlobMigrationRepositoryError, std::string_view> cases[] = {
        {{K::Storage, "boom"}, "storage failure: boom"},
        {{K::Internal, "boom"}, "blob migration repo internal error: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, MigrationStateError) {
    using K = MigrationStateError::Kind;
    // A change to the shared Storage phrase has to be made in both types to keep them alike.
    const std::pair<MigrationStateError, std::string_view> cases[] = {
        {{K::Storage, "boom"}, "storage failure: boom"},
        {{K::Internal, "boom"}, "migration state internal error: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, PresenceError) {
    using K = PresenceError::Kind;
    // The device id appears as DeviceId("abc"), not between backticks as in the membership errors.
    const std::pair<PresenceError, std::string_view> cases[] = {
        {{K::NoKnownAddress, "abc"}, "no known address for device DeviceId(\"abc\")"},
        {{K::Internal, "boom"}, "internal: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, ClipboardDispatchError) {
    using K = ClipboardDispatchError::Kind;
    // Offline is the one kind here without a detail. The two rejections differ in who refused:
    // this device before sending, or the peer.
    const std::pair<ClipboardDispatchError, std::string_view> cases[] = {
        {{K::Offline, {}}, "target device offline or unreachable"},
        {{K::LocalPolicyRejected, "boom"}, "local policy rejected payload before dispatch: boom"},
        {{K::PeerRejected, "boom"}, "peer rejected: boom"},
        {{K::StreamIo, "boom"}, "stream io: boom"},
        {{K::Internal, "boom"}, "internal: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, BlobTransferError) {
    using K = BlobTransferError::Kind;
    // NotFound and InvalidTicket say nothing about which blob or ticket was meant, so a caller
    // that needs it must add it.
    const std::pair<BlobTransferError, std::string_view> cases[] = {
        {{K::NotFound, {}}, "blob not found"},
        {{K::Unavailable, "boom"}, "blob unavailable: boom"},
        {{K::InvalidTicket, {}}, "ticket could not be interpreted"},
        {{K::Internal, "boom"}, "internal: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, PairingSessionError) {
    using K = PairingSessionError::Kind;
    // Unlike the blob error above, NotFound here carries a text and shows it.
    const std::pair<PairingSessionError, std::string_view> cases[] = {
        {{K::NotFound, "boom"}, "pairing session not found: boom"},
        {{K::AlreadyClosed, {}}, "pairing session already closed"},
        {{K::Internal, "boom"}, "internal session error: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, LocalIdentityError) {
    using K = LocalIdentityError::Kind;
    // AlreadyExists needs no detail; Store passes on the message it was given.
    const std::pair<LocalIdentityError, std::string_view> cases[] = {
        {{K::AlreadyExists, {}}, "local identity already exists"},
        {{K::Store, "boom"}, "local identity store error: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, SearchIndexError) {
    using K = SearchIndexError::Kind;
    // Locked, NotReady and Unavailable are states with fixed phrases, while InvalidQuery and
    // Internal need their message to be of use.
    const std::pair<SearchIndexError, std::string_view> cases[] = {
        {{K::InvalidQuery, "boom"}, "invalid query: boom"},
        {{K::Locked, {}}, "encryption session is locked"},
        {{K::NotReady, {}}, "search index not ready"},
        {{K::Unavailable, {}}, "search index unavailable"},
        {{K::Internal, "boom"}, "internal search error: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ErrorTexts, JoinerHandshakeError) {
    using K = JoinerHandshakeError::Kind;
    // AlreadySetUp prints its message with no prefix, so whoever creates that error must supply a
    // text that reads well alone. SponsorInternal and Internal differ only in the prefix that
    // names the side that failed.
    const std::pair<JoinerHandshakeError, std::string_view> cases[] = {
        {{K::InvitationNotFound, {}}, "invitation not found"},
        {{K::InvitationExpired, {}}, "invitation has expired"},
        {{K::SponsorUnreachable, {}}, "sponsor is not reachable"},
        {{K::InvitationServiceUnavailable, {}}, "pairing invitation service unavailable"},
        {{K::WrongPassphrase, {}}, "wrong passphrase"},
        {{K::KeyMaterialCorrupted, {}}, "space key material corrupted"},
        {{K::DeviceNameRequired, {}}, "device name is required but not provided"},
        {{K::UnknownInvitationCode, {}}, "sponsor did not recognise the invitation code"},
        {{K::SponsorRejected, {}}, "sponsor declined the pairing request"},
        {{K::SponsorTimeout, {}}, "sponsor timed out the handshake"},
        {{K::SponsorInternal, "boom"}, "sponsor internal error: boom"},
        {{K::HandshakeTimeout, {}}, "pairing handshake timed out"},
        {{K::ConnectionLost, {}}, "connection lost mid-handshake"},
        {{K::AlreadySetUp, "boom"}, "boom"},
        {{K::Internal, "boom"}, "internal error: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}


TEST(ErrorTexts, IdentityFingerprintAndKeyLength) {
    using K = IdentityFingerprintError::Kind;
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside them would split the macro's arguments.
    EXPECT_EQ((IdentityFingerprintError{K::Mismatch, {}}.to_string()), "fingerprint mismatch");
    EXPECT_EQ((IdentityFingerprintError{K::InvalidFormat, "boom"}.to_string()), "invalid fingerprint format: boom");
    // The expected length comes first and the actual one second; swapping them would still
    // compile.
    EXPECT_EQ((PublicKeyLengthError{32, 31}.to_string()), "Invalid public key length: expected 32, got 31");
}

TEST(ErrorTexts, DebugForms) {
    // A kind without a detail prints its bare name, with no empty parentheses.
    EXPECT_EQ((ClipboardDispatchError{ClipboardDispatchError::Kind::Offline, {}}.debug()), "Offline");
    // Quotes inside the message come out escaped with backslashes; the raw string shows them just
    // as they are printed.
    EXPECT_EQ((BlobTransferError{BlobTransferError::Kind::Unavailable, "no \"peer\""}.debug()),
              R"(Unavailable("no \"peer\""))");
    // The id is wrapped as DeviceId("abc") here, though to_string() shows the same id between
    // backticks.
    EXPECT_EQ((MembershipError{MembershipError::Kind::NotFound, "abc"}.debug()), R"(NotFound(DeviceId("abc")))");
    // The probe error shows the id in its debug form, escapes included.
    EXPECT_EQ((PresenceError{PresenceError::Kind::NoKnownAddress, "a\"b"}.to_string()),
              R"(no known address for device DeviceId("a\"b"))");
}

}  // namespace tests_error_texts_test
