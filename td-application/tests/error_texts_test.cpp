/*
 * Pins, word for word, the text that the application's error types produce, and checks how errors
 * from lower layers are turned into them. Most tests walk a table of errors and expected texts;
 * the tests share no state and can run in any order. The last two also pass lower-level errors
 * through the conversion functions and look at the result. The tables are written by hand, so a
 * new error kind is not covered until it gets a row, and a changed wording has to be changed here
 * as well.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "td_application/errors.hpp"
#include "td_application/facade/encryption/facade.hpp"
#include "td_application/facade/lifecycle/facade.hpp"
#include "td_application/facade/search/facade.hpp"
#include "td_application/usecases/setup/switch_space.hpp"
#include "td_application/usecases/upgrade/detect.hpp"

namespace tests_error_texts_test {

using namespace td_application;

TEST(ApplicationErrorTexts, SettingsFacadeError) {
    using K = SettingsFacadeError::Kind;
    // "boom" is an arbitrary cause; it shows that the detail follows the fixed text after a colon
    // and a space.
    const std::pair<SettingsFacadeError, std::string_view> cases[] = {
        {{K::Load, "boom"}, "failed to load settings: boom"},
        {{K::Save, "boom"}, "failed to save settings: boom"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports each row that differs.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ApplicationErrorTexts, SwitchSpaceError) {
    using K = SwitchSpaceError::Kind;
    // Fifteen kinds have a fixed text and are built with an empty detail. Storage and Internal
    // alone print theirs, so a detail placed in one of the others is not covered by these rows.
    const std::pair<SwitchSpaceError, std::string_view> cases[] = {
        {{K::SetupNotCompleted, {}}, "device has not completed first-time setup yet"},
        {{K::MigrationInFlight, {}}, "a previous switch-space migration is still in flight"},
        {{K::SessionLocked, {}}, "space session is locked; unlock before switching spaces"},
        {{K::InvitationNotFound, {}}, "invitation not found"},
        {{K::InvitationExpired, {}}, "invitation has expired"},
        {{K::SponsorUnreachable, {}}, "sponsor is not reachable"},
        {{K::SponsorRejected, {}}, "sponsor declined the pairing request"},
        {{K::UnknownInvitationCode, {}}, "sponsor did not recognise the invitation code"},
        {{K::SponsorHandshakeTimeout, {}}, "sponsor handshake timed out"},
        {{K::ConnectionLost, {}}, "connection lost mid-handshake"},
        {{K::WrongPassphrase, {}}, "wrong passphrase"},
        {{K::KeyMaterialCorrupted, {}}, "space key material corrupted"},
        {{K::DeviceNameRequired, {}}, "device name is required but not provided"},
        {{K::InvitationServiceUnavailable, {}}, "pairing invitation service unavailable"},
        {{K::BackupDecryptionFailed, {}}, "backup record decryption failed (corrupted ciphertext)"},
        {{K::Storage, "boom"}, "storage failure: boom"},
        {{K::Internal, "boom"}, "internal error: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ApplicationErrorTexts, TrustPeerError) {
    using K = TrustPeerError::Kind;
    // For the first two kinds the detail is a peer id, set in backquotes inside the sentence; for
    // the other two it is a cause and goes at the end.
    const std::pair<TrustPeerError, std::string_view> cases[] = {
        {{K::AlreadyTrusted, "abc"}, "peer `abc` is already trusted"},
        {{K::NotFound, "abc"}, "trusted peer `abc` not found"},
        {{K::IllegalTransition, "boom"}, "illegal trust-state transition: boom"},
        {{K::Repository, "boom"}, "trusted-peer repository failure: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ApplicationErrorTexts, AcknowledgeUpgradeError) {
    using K = AcknowledgeUpgradeError::Kind;
    // MalformedBuildVersion reads the same as the kind of that name in UpgradeFacadeError, checked
    // in the last test, so a change to one wording concerns both. CursorWrite says "write" where
    // the facade's ReadCursor says "read".
    const std::pair<AcknowledgeUpgradeError, std::string_view> cases[] = {
        {{K::MalformedBuildVersion, "boom"}, "current build version is malformed: boom"},
        {{K::CursorWrite, "boom"}, "write app version cursor failed: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ApplicationErrorTexts, EnsureReachableAllError) {
    using K = EnsureReachableAllError::Kind;
    // A table with a single row, in the same form as the others so that another kind needs just
    // one more line.
    const std::pair<EnsureReachableAllError, std::string_view> cases[] = {
        {{K::ListAddresses, "boom"}, "failed to list peer addresses: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}


TEST(ApplicationErrorTexts, NoUsableRepresentation) {
    // The type has no kind and no detail, so a default-built value covers its whole text.
    EXPECT_EQ(NoUsableRepresentation{}.to_string(), "no usable representations in snapshot");
    // debug() gives the type's name, separate from the sentence that to_string() gives.
    EXPECT_EQ(NoUsableRepresentation{}.debug(), "NoUsableRepresentation");
}

TEST(ApplicationErrorTexts, SpaceSetupAndRosterErrors) {
    using IK = InitializeSpaceError::Kind;
    using RK = MemberRosterError::Kind;
    // The rows come from three error types, so each is turned into text at once and the table
    // keeps strings instead of errors. The std::string owns its text, so nothing refers to a
    // temporary once the row is built. Storage and Internal of InitializeSpaceError print their
    // detail bare, unlike SwitchSpaceError, which puts "storage failure: " or "internal error: "
    // in front. ResumeSessionError does the same with its Internal detail, so whoever creates such
    // an error has to supply a complete message.
    const std::pair<std::string, std::string_view> cases[] = {
        {InitializeSpaceError{IK::PassphraseConfirmationMismatch, {}}.to_string(), "passphrase and confirmation do not match"},
        {InitializeSpaceError{IK::DeviceNameRequired, {}}.to_string(), "device name is required"},
        {InitializeSpaceError{IK::SpaceAlreadyInitialized, {}}.to_string(), "space is already initialised"},
        {InitializeSpaceError{IK::SetupAlreadyCompleted, {}}.to_string(), "setup has already been completed on this device"},
        {InitializeSpaceError{IK::Storage, "disk"}.to_string(), "disk"},
        {InitializeSpaceError{IK::Internal, "boom"}.to_string(), "boom"},
        {ResumeSessionError{ResumeSessionError::Kind::Internal, "migration resume failed: x"}.to_string(), "migration resume failed: x"},
        {MemberRosterError{RK::MemberRepository, "m"}.to_string(), "failed to list members: m"},
        {MemberRosterError{RK::LocalIdentity, "i"}.to_string(), "failed to read local identity: i"},
        {MemberRosterError{RK::PeerAddressRepository, "p"}.to_string(), "failed to remove peer address: p"},
        {MemberRosterError{RK::TrustedPeerRepository, "t"}.to_string(), "failed to remove trusted peer: t"},
        {MemberRosterError{RK::NotFound, "dev"}.to_string(), "member `dev` not found"},
        {MemberRosterError{RK::Unavailable, {}}.to_string(), "member roster facade unavailable"},
    };
    // With plain strings in the table, a failure shows the two texts but not which type or kind
    // they came from.
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

TEST(ApplicationErrorTexts, SearchFacadeErrorsAndTheIndexErrorsTheyComeFrom) {
    using FK = SearchFacadeError::Kind;
    using IK = td_core::SearchIndexError::Kind;
    // Three kinds that sound alike have to stay distinct: IndexNotReady, IndexUnavailable and
    // RuntimeUnavailable. Of these, RuntimeUnavailable is the one that prints a detail, naming the
    // part that is not there.
    const std::pair<std::string, std::string_view> texts[] = {
        {SearchFacadeError{FK::InvalidQuery, "q"}.to_string(), "invalid query: q"},
        {SearchFacadeError{FK::BadRequest, "b"}.to_string(), "bad search request: b"},
        {SearchFacadeError{FK::SessionLocked, {}}.to_string(), "search session is locked"},
        {SearchFacadeError{FK::IndexNotReady, {}}.to_string(), "search index is not ready"},
        {SearchFacadeError{FK::IndexUnavailable, {}}.to_string(), "search index is unavailable"},
        {SearchFacadeError{FK::RuntimeUnavailable, "search coordinator unavailable"}.to_string(),
         "search service is unavailable: search coordinator unavailable"},
        {SearchFacadeError{FK::RebuildAlreadyRunning, {}}.to_string(), "search rebuild is already running"},
        {SearchFacadeError{FK::Internal, "i"}.to_string(), "search failed: i"},
    };
    for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
    // The index error's text is carried without its prefix.
    using td_application::facade::search::from_index_error;
    // The search error puts its own prefix in front when printed, so the detail must arrive bare:
    // {InvalidQuery, "too short"} prints as "invalid query: too short", and a detail that already
    // had the prefix would show it twice. The three kinds in the middle carry no detail and change
    // name at most, as Locked becomes SessionLocked.
    const std::pair<td_core::SearchIndexError, SearchFacadeError> mapped[] = {
        {{IK::InvalidQuery, "too short"}, {FK::InvalidQuery, "too short"}},
        {{IK::Locked, {}}, {FK::SessionLocked, {}}},
        {{IK::NotReady, {}}, {FK::IndexNotReady, {}}},
        {{IK::Unavailable, {}}, {FK::IndexUnavailable, {}}},
        {{IK::Internal, "disk I/O error"}, {FK::Internal, "disk I/O error"}},
    };
    // Compares the error values instead of their printed text, and adds the source error's text so
    // that a failing row can be recognised.
    for (const auto& [from, to] : mapped) EXPECT_EQ(from_index_error(from), to) << from.to_string();
}

TEST(ApplicationErrorTexts, FacadeErrorsAndSwitchSpaceConversions) {
    using EK = facade::encryption::EncryptionFacadeError::Kind;
    using UK = usecases::upgrade::UpgradeFacadeError::Kind;
    // These rows cover the storage, lifecycle, encryption and upgrade facades. AlreadyInitialized
    // is the one row whose text has no detail; LifecycleFacadeError has no kind and is built from
    // its detail alone.
    const std::pair<std::string, std::string_view> texts[] = {
        {StorageFacadeError{StorageFacadeError::Kind::Stats, "s"}.to_string(), "failed to compute storage stats: s"},
        {StorageFacadeError{StorageFacadeError::Kind::ClearCache, "c"}.to_string(), "failed to clear cache: c"},
        {facade::lifecycle::LifecycleFacadeError{"l"}.to_string(), "failed to update lifecycle state: l"},
        {facade::encryption::EncryptionFacadeError{EK::SetupStatus, "x"}.to_string(), "failed to load setup status: x"},
        {facade::encryption::EncryptionFacadeError{EK::SpaceAccess, "x"}.to_string(), "space access failed: x"},
        {facade::encryption::EncryptionFacadeError{EK::AlreadyInitialized, {}}.to_string(), "encryption is already initialized"},
        {usecases::upgrade::UpgradeFacadeError{UK::MalformedBuildVersion, "v"}.to_string(), "current build version is malformed: v"},
        {usecases::upgrade::UpgradeFacadeError{UK::ReadCursor, "r"}.to_string(), "read app version cursor failed: r"},
        {usecases::upgrade::UpgradeFacadeError{UK::ReadSetupStatus, "r"}.to_string(), "read setup status failed: r"},
    };
    for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);

    namespace ss = usecases::setup::switch_space;
    // Asked twice to show that the name has no part that changes from call to call, such as a
    // counter or a random value.
    const std::string a = ss::space_scope_name();
    const std::string b = ss::space_scope_name();
    // The literal itself is pinned, so a rename fails here even if both calls still agree.
    EXPECT_EQ(a, "space");
    EXPECT_EQ(a, b);

    using MK = td_core::KeyMigrationError::Kind;
    using CK = td_core::BlobCipherError::Kind;
    // InvalidCiphertext gives the same text from either source, so the user sees one message for a
    // damaged backup record. For AlreadyExists and NotFound the detail is a run id, and the
    // mapping builds a sentence around it: "R" becomes "migration key not found for run_id R",
    // printed behind "internal error: ". For Internal the detail "T" passes through unchanged.
    const std::pair<SwitchSpaceError, std::string_view> converted[] = {
        {ss::map_key_migration_error({MK::InvalidCiphertext, {}}), "backup record decryption failed (corrupted ciphertext)"},
        {ss::map_key_migration_error({MK::Internal, "T"}), "internal error: T"},
        {ss::map_key_migration_error({MK::AlreadyExists, "R"}), "internal error: migration key already exists for run_id R"},
        {ss::map_key_migration_error({MK::NotFound, "R"}), "internal error: migration key not found for run_id R"},
        {ss::map_blob_cipher_error({CK::NotUnlocked, {}}), "space session is locked; unlock before switching spaces"},
        {ss::map_blob_cipher_error({CK::InvalidCiphertext, {}}), "backup record decryption failed (corrupted ciphertext)"},
        {ss::map_blob_cipher_error({CK::Internal, "T"}), "internal error: T"},
    };
    for (const auto& [error, text] : converted) EXPECT_EQ(error.to_string(), text);
    // The loop above compares printed text alone. This compares the error itself: it is of kind
    // Internal and holds just "T", so "internal error: " is added on printing and is not stored in
    // the detail.
    EXPECT_EQ(ss::map_blob_cipher_error({CK::Internal, "T"}), (SwitchSpaceError{SwitchSpaceError::Kind::Internal, "T"}));
}

}  // namespace tests_error_texts_test
