#pragma once
// Errors of the application's use cases and facades. Display texts reach logs and API responses
// verbatim; `detail` holds what the text's placeholder shows.

#include <optional>
#include <string>

#include "td_core/settings/migration_phase.hpp"

namespace td_application {

// The settings facade, when loading or saving settings fails.
struct SettingsFacadeError {
    enum class Kind { Load, Save };
    Kind kind;
    std::string detail;  // Load, Save: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const SettingsFacadeError&, const SettingsFacadeError&) = default;
};

// Moving this device into another space.
struct SwitchSpaceError {
    enum class Kind { SetupNotCompleted, MigrationInFlight, SessionLocked, InvitationNotFound, InvitationExpired, SponsorUnreachable, SponsorRejected, UnknownInvitationCode, SponsorHandshakeTimeout, ConnectionLost, WrongPassphrase, KeyMaterialCorrupted, DeviceNameRequired, InvitationServiceUnavailable, BackupDecryptionFailed, Storage, Internal };
    Kind kind;
    std::string detail;  // Storage, Internal: the message; BackupDecryptionFailed: ": " and the item, if known
    std::optional<td_core::MigrationPhase> phase;  // MigrationInFlight: the phase found recorded
    // MigrationInFlight: a run under way ends the switch by itself (no finish that failed holds it
    // until a restart), so the caller need only wait.
    bool ends_by_itself = false;

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const SwitchSpaceError&, const SwitchSpaceError&) = default;
};

// Recording a paired device as trusted.
struct TrustPeerError {
    enum class Kind { AlreadyTrusted, NotFound, IllegalTransition, Repository };
    Kind kind;
    std::string detail;  // AlreadyTrusted, NotFound: the device id; IllegalTransition, Repository: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const TrustPeerError&, const TrustPeerError&) = default;
};

// Acknowledging an upgrade by writing the app-version cursor.
struct AcknowledgeUpgradeError {
    enum class Kind { MalformedBuildVersion, CursorWrite };
    Kind kind;
    std::string detail;  // MalformedBuildVersion, CursorWrite: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const AcknowledgeUpgradeError&, const AcknowledgeUpgradeError&) = default;
};

// Checking the reachability of all paired peers.
struct EnsureReachableAllError {
    enum class Kind { ListAddresses };
    Kind kind;
    std::string detail;  // ListAddresses: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const EnsureReachableAllError&, const EnsureReachableAllError&) = default;
};


// Sending one clipboard entry to every paired device; all three happen before any device is contacted.
struct DispatchEntryError {
    enum class Kind { EncryptionNotUnlocked, TransferCipher, PeerAddressLookup };
    Kind kind;
    std::string detail;  // TransferCipher, PeerAddressLookup: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const DispatchEntryError&, const DispatchEntryError&) = default;
};

// Publishing a buffer or a file as a blob the paired devices can fetch.
struct PublishBlobError {
    enum class Kind { EmptyPlaintext, Hash, BlobTransfer, BlobReference };
    Kind kind;
    std::string detail;  // every kind but EmptyPlaintext: the port's message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const PublishBlobError&, const PublishBlobError&) = default;
};

// Fetching one blob from the device that provides it.
struct FetchBlobError {
    enum class Kind { Hash, BlobTransfer, BlobReference };
    Kind kind;
    std::string detail;  // the port's message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const FetchBlobError&, const FetchBlobError&) = default;
};

// The blob transfer facade: its publish side and its fetch side.
struct BlobTransferFacadeError {
    enum class Kind { Publish, Fetch };
    Kind kind;
    std::string detail;  // the use case's message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const BlobTransferFacadeError&, const BlobTransferFacadeError&) = default;
};

// Creating the space on this device's first run.
struct InitializeSpaceError {
    enum class Kind { PassphraseConfirmationMismatch, DeviceNameRequired, SpaceAlreadyInitialized, SetupAlreadyCompleted, Storage, Internal };
    Kind kind;
    std::string detail;  // Storage, Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const InitializeSpaceError&, const InitializeSpaceError&) = default;
};

// Resuming the encryption session from the secret store at start.
struct ResumeSessionError {
    enum class Kind { KeyringMiss, CorruptedKeyMaterial, Internal };
    Kind kind;
    std::string detail;  // Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const ResumeSessionError&, const ResumeSessionError&) = default;
};

// The member roster.
struct MemberRosterError {
    enum class Kind { MemberRepository, LocalIdentity, PeerAddressRepository, TrustedPeerRepository, NotFound, Unavailable };
    Kind kind;
    std::string detail;  // NotFound: the device id; Unavailable: nothing; others: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const MemberRosterError&, const MemberRosterError&) = default;
};

// The storage facade: usage figures and the cache clean-up.
struct StorageFacadeError {
    enum class Kind { Stats, ClearCache };
    Kind kind;
    std::string detail;  // the cause's text

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const StorageFacadeError&, const StorageFacadeError&) = default;
};

// The search facade and the search routes.
struct SearchFacadeError {
    enum class Kind { InvalidQuery, BadRequest, SessionLocked, IndexNotReady, IndexUnavailable, RuntimeUnavailable, RebuildAlreadyRunning, Internal };
    Kind kind;
    std::string detail;  // InvalidQuery, BadRequest, RuntimeUnavailable, Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const SearchFacadeError&, const SearchFacadeError&) = default;
};

// The capture pipeline found nothing in a snapshot that can be stored.
struct NoUsableRepresentation {
    std::string to_string() const { return "no usable representations in snapshot"; }
    std::string debug() const { return "NoUsableRepresentation"; }
    friend bool operator==(const NoUsableRepresentation&, const NoUsableRepresentation&) = default;
};

}  // namespace td_application
