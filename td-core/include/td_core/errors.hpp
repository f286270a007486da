#pragma once
// Errors of the ports declared in the domain core. Display texts reach logs and API responses
// verbatim; `detail` holds what the text's placeholder shows.

#include <string>

namespace td_core {

// Admitting members and the member repository.
struct MembershipError {
    enum class Kind { AlreadyAdmitted, NotFound, Repository };
    Kind kind;
    std::string detail;  // AlreadyAdmitted, NotFound: the device id; Repository: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const MembershipError&, const MembershipError&) = default;
};

// The trusted-peer repository.
struct TrustedPeerRepositoryError {
    enum class Kind { AlreadyTrusted, NotFound, Repository };
    Kind kind;
    std::string detail;  // AlreadyTrusted, NotFound: the device id; Repository: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const TrustedPeerRepositoryError&, const TrustedPeerRepositoryError&) = default;
};

// The peer-address repository.
struct PeerAddressRepositoryError {
    enum class Kind { Internal };
    Kind kind;
    std::string detail;  // Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const PeerAddressRepositoryError&, const PeerAddressRepositoryError&) = default;
};

// The repository of migration backup records.
struct BlobMigrationRepositoryError {
    enum class Kind { Storage, Internal };
    Kind kind;
    std::string detail;  // Storage, Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const BlobMigrationRepositoryError&, const BlobMigrationRepositoryError&) = default;
};

// The store of the switch-space migration phase.
struct MigrationStateError {
    enum class Kind { Storage, Internal };
    Kind kind;
    std::string detail;  // Storage, Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const MigrationStateError&, const MigrationStateError&) = default;
};

// A reachability probe of one peer.
struct PresenceError {
    enum class Kind { NoKnownAddress, Internal };
    Kind kind;
    std::string detail;  // NoKnownAddress: the device id; Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const PresenceError&, const PresenceError&) = default;
};

// Sending one clipboard message to one peer.
struct ClipboardDispatchError {
    enum class Kind { Offline, LocalPolicyRejected, PeerRejected, StreamIo, Internal };
    Kind kind;
    std::string detail;  // LocalPolicyRejected, PeerRejected, StreamIo, Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const ClipboardDispatchError&, const ClipboardDispatchError&) = default;
};

// Publishing, ticketing and fetching blobs.
struct BlobTransferError {
    enum class Kind { NotFound, Unavailable, InvalidTicket, Internal };
    Kind kind;
    std::string detail;  // Unavailable, Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const BlobTransferError&, const BlobTransferError&) = default;
};

// The pairing session transport.
struct PairingSessionError {
    enum class Kind { NotFound, AlreadyClosed, Internal };
    Kind kind;
    std::string detail;  // NotFound, Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const PairingSessionError&, const PairingSessionError&) = default;
};

// The store of this device's endpoint identity.
struct LocalIdentityError {
    enum class Kind { AlreadyExists, Store };
    Kind kind;
    std::string detail;  // Store: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const LocalIdentityError&, const LocalIdentityError&) = default;
};

// The search index.
struct SearchIndexError {
    enum class Kind { InvalidQuery, Locked, NotReady, Unavailable, Internal };
    Kind kind;
    std::string detail;  // InvalidQuery, Internal: the message

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const SearchIndexError&, const SearchIndexError&) = default;
};

// The joiner side of the pairing handshake.
struct JoinerHandshakeError {
    enum class Kind { InvitationNotFound, InvitationExpired, SponsorUnreachable, InvitationServiceUnavailable, WrongPassphrase, KeyMaterialCorrupted, DeviceNameRequired, UnknownInvitationCode, SponsorRejected, SponsorTimeout, SponsorInternal, HandshakeTimeout, ConnectionLost, AlreadySetUp, Internal };
    Kind kind;
    // SponsorInternal, Internal: the message; AlreadySetUp: why this device may not join, and the
    // way that leads on
    std::string detail;

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const JoinerHandshakeError&, const JoinerHandshakeError&) = default;
};

}  // namespace td_core
