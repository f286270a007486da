/*
 * Holds the wording of a set of error types as constant tables, one for each type, which the macro
 * lines at the end tie to their types. A row gives the name for debug output, the payload and the
 * message for display, as error_text reads them. A row with a payload has one "{}" in its message,
 * and a row with Payload::None has none.
 */
#include "td_core/errors.hpp"

#include "td_core/error_text.hpp"

namespace td_core {

namespace {

using error_text::Payload;
using error_text::Variant;

// With the detail "d1", NotFound displays as "member `d1` not found". Repository with "disk full"
// has the debug form Repository("disk full").
constexpr Variant kMembershipError[] = {
    {"AlreadyAdmitted", Payload::DeviceId, "member `{}` has already been admitted"},
    {"NotFound", Payload::DeviceId, "member `{}` not found"},
    {"Repository", Payload::Text, "membership repository failure: {}"},
};

// NotFound and Repository also occur in the membership table, so their debug text alone does not
// tell the two error types apart.
constexpr Variant kTrustedPeerRepositoryError[] = {
    {"AlreadyTrusted", Payload::DeviceId, "peer `{}` is already trusted"},
    {"NotFound", Payload::DeviceId, "trusted peer `{}` not found"},
    {"Repository", Payload::Text, "trusted-peer repository failure: {}"},
};

constexpr Variant kPeerAddressRepositoryError[] = {
    {"Internal", Payload::Text, "internal: {}"},
};

// The Storage message is the same as in the migration state table; only the Internal messages name
// their source.
constexpr Variant kBlobMigrationRepositoryError[] = {
    {"Storage", Payload::Text, "storage failure: {}"},
    {"Internal", Payload::Text, "blob migration repo internal error: {}"},
};

constexpr Variant kMigrationStateError[] = {
    {"Storage", Payload::Text, "storage failure: {}"},
    {"Internal", Payload::Text, "migration state internal error: {}"},
};

// DeviceIdDebug puts the debug form of the device id into the message, where Payload::DeviceId
// inserts the plain detail.
constexpr Variant kPresenceError[] = {
    {"NoKnownAddress", Payload::DeviceIdDebug, "no known address for device {}"},
    {"Internal", Payload::Text, "internal: {}"},
};

// Offline has no payload, so a detail passed with it shows up in neither display nor debug.
constexpr Variant kClipboardDispatchError[] = {
    {"Offline", Payload::None, "target device offline or unreachable"},
    {"LocalPolicyRejected", Payload::Text, "local policy rejected payload before dispatch: {}"},
    {"PeerRejected", Payload::Text, "peer rejected: {}"},
    {"StreamIo", Payload::Text, "stream io: {}"},
    {"Internal", Payload::Text, "internal: {}"},
};

constexpr Variant kBlobTransferError[] = {
    {"NotFound", Payload::None, "blob not found"},
    {"Unavailable", Payload::Text, "blob unavailable: {}"},
    {"InvalidTicket", Payload::None, "ticket could not be interpreted"},
    {"Internal", Payload::Text, "internal: {}"},
};

// These messages match those in pairing::PairingSessionError::to_string, a separate type; change
// both together to keep the wording equal.
constexpr Variant kPairingSessionError[] = {
    {"NotFound", Payload::Text, "pairing session not found: {}"},
    {"AlreadyClosed", Payload::None, "pairing session already closed"},
    {"Internal", Payload::Text, "internal session error: {}"},
};

constexpr Variant kLocalIdentityError[] = {
    {"AlreadyExists", Payload::None, "local identity already exists"},
    {"Store", Payload::Text, "local identity store error: {}"},
};

// Locked, NotReady and Unavailable drop their detail, so a cause worth reporting needs one of the
// other rows.
constexpr Variant kSearchIndexError[] = {
    {"InvalidQuery", Payload::Text, "invalid query: {}"},
    {"Locked", Payload::None, "encryption session is locked"},
    {"NotReady", Payload::None, "search index not ready"},
    {"Unavailable", Payload::None, "search index unavailable"},
    {"Internal", Payload::Text, "internal search error: {}"},
};

// AlreadySetUp displays the bare detail, so an empty detail gives an empty message, though debug
// still shows the name. SponsorInternal and Internal keep their details under different prefixes,
// which tells the two sides apart.
constexpr Variant kJoinerHandshakeError[] = {
    {"InvitationNotFound", Payload::None, "invitation not found"},
    {"InvitationExpired", Payload::None, "invitation has expired"},
    {"SponsorUnreachable", Payload::None, "sponsor is not reachable"},
    {"InvitationServiceUnavailable", Payload::None, "pairing invitation service unavailable"},
    {"WrongPassphrase", Payload::None, "wrong passphrase"},
    {"KeyMaterialCorrupted", Payload::None, "space key material corrupted"},
    {"DeviceNameRequired", Payload::None, "device name is required but not provided"},
    {"UnknownInvitationCode", Payload::None, "sponsor did not recognise the invitation code"},
    {"SponsorRejected", Payload::None, "sponsor declined the pairing request"},
    {"SponsorTimeout", Payload::None, "sponsor timed out the handshake"},
    {"SponsorInternal", Payload::Text, "sponsor internal error: {}"},
    {"HandshakeTimeout", Payload::None, "pairing handshake timed out"},
    {"ConnectionLost", Payload::None, "connection lost mid-handshake"},
    {"AlreadySetUp", Payload::Text, "{}"},
    {"Internal", Payload::Text, "internal error: {}"},
};

}  // namespace

// The tables are local to this translation unit, so the pairing of types and tables must stay
// here.
TD_ERROR_TEXTS(MembershipError, kMembershipError)
TD_ERROR_TEXTS(TrustedPeerRepositoryError, kTrustedPeerRepositoryError)
TD_ERROR_TEXTS(PeerAddressRepositoryError, kPeerAddressRepositoryError)
TD_ERROR_TEXTS(BlobMigrationRepositoryError, kBlobMigrationRepositoryError)
TD_ERROR_TEXTS(MigrationStateError, kMigrationStateError)
TD_ERROR_TEXTS(PresenceError, kPresenceError)
TD_ERROR_TEXTS(ClipboardDispatchError, kClipboardDispatchError)
TD_ERROR_TEXTS(BlobTransferError, kBlobTransferError)
TD_ERROR_TEXTS(PairingSessionError, kPairingSessionError)
TD_ERROR_TEXTS(LocalIdentityError, kLocalIdentityError)
TD_ERROR_TEXTS(SearchIndexError, kSearchIndexError)
TD_ERROR_TEXTS(JoinerHandshakeError, kJoinerHandshakeError)

}  // namespace td_core
