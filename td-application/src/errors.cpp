/*
 * Gives the application layer's error types their wording. For each type a constant table pairs a
 * variant name with the kind of payload it carries and a message, and the macro lines at the end
 * bind each table to its type. A `Payload::None` row has a message without a placeholder, while a
 * `Text` or `DeviceId` row has exactly one `{}` for the payload. Code elsewhere, such as the blob
 * transfer facade, gets these texts through `to_string()` and may nest one inside another, so a
 * change of wording here also shows in outer messages.
 */
#include "td_application/errors.hpp"

#include "td_core/error_text.hpp"

namespace td_application {

namespace {

using td_core::error_text::Payload;
using td_core::error_text::Variant;

// Load and Save differ only in the prefix; the cause of the failure comes wholly from the payload.
constexpr Variant kSettingsFacadeError[] = {
    {"Load", Payload::Text, "failed to load settings: {}"},
    {"Save", Payload::Text, "failed to save settings: {}"},
};

// Most rows name a fixed condition and carry nothing; only the last three take a payload. In
// `BackupDecryptionFailed` the placeholder follows the bracket with no separator, so the payload
// has to bring its own: ": bad tag" gives "(corrupted ciphertext): bad tag", and an empty payload
// leaves the sentence whole.
constexpr Variant kSwitchSpaceError[] = {
    {"SetupNotCompleted", Payload::None, "device has not completed first-time setup yet"},
    {"MigrationInFlight", Payload::None, "a previous switch-space migration is still in flight"},
    {"SessionLocked", Payload::None, "space session is locked; unlock before switching spaces"},
    {"InvitationNotFound", Payload::None, "invitation not found"},
    {"InvitationExpired", Payload::None, "invitation has expired"},
    {"SponsorUnreachable", Payload::None, "sponsor is not reachable"},
    {"SponsorRejected", Payload::None, "sponsor declined the pairing request"},
    {"UnknownInvitationCode", Payload::None, "sponsor did not recognise the invitation code"},
    {"SponsorHandshakeTimeout", Payload::None, "sponsor handshake timed out"},
    {"ConnectionLost", Payload::None, "connection lost mid-handshake"},
    {"WrongPassphrase", Payload::None, "wrong passphrase"},
    {"KeyMaterialCorrupted", Payload::None, "space key material corrupted"},
    {"DeviceNameRequired", Payload::None, "device name is required but not provided"},
    {"InvitationServiceUnavailable", Payload::None, "pairing invitation service unavailable"},
    {"BackupDecryptionFailed", Payload::Text, "backup record decryption failed (corrupted ciphertext){}"},
    {"Storage", Payload::Text, "storage failure: {}"},
    {"Internal", Payload::Text, "internal error: {}"},
};

// The first two rows carry the device id and set it in backquotes; the other two carry free text
// after a colon.
constexpr Variant kTrustPeerError[] = {
    {"AlreadyTrusted", Payload::DeviceId, "peer `{}` is already trusted"},
    {"NotFound", Payload::DeviceId, "trusted peer `{}` not found"},
    {"IllegalTransition", Payload::Text, "illegal trust-state transition: {}"},
    {"Repository", Payload::Text, "trusted-peer repository failure: {}"},
};

constexpr Variant kAcknowledgeUpgradeError[] = {
    {"MalformedBuildVersion", Payload::Text, "current build version is malformed: {}"},
    {"CursorWrite", Payload::Text, "write app version cursor failed: {}"},
};

constexpr Variant kEnsureReachableAllError[] = {
    {"ListAddresses", Payload::Text, "failed to list peer addresses: {}"},
};

constexpr Variant kDispatchEntryError[] = {
    {"EncryptionNotUnlocked", Payload::None, "encryption session not unlocked"},
    {"TransferCipher", Payload::Text, "transfer cipher failure: {}"},
    {"PeerAddressLookup", Payload::Text, "peer address repository: {}"},
};

// `EmptyPlaintext` exists for publishing alone. The remaining rows match the fetch table word for
// word, so the outer facade prefix is what tells a failed publish from a failed fetch.
constexpr Variant kPublishBlobError[] = {
    {"EmptyPlaintext", Payload::None, "blob plaintext is empty"},
    {"Hash", Payload::Text, "hash failed: {}"},
    {"BlobTransfer", Payload::Text, "blob transfer failed: {}"},
    {"BlobReference", Payload::Text, "blob reference failed: {}"},
};

constexpr Variant kFetchBlobError[] = {
    {"Hash", Payload::Text, "hash failed: {}"},
    {"BlobTransfer", Payload::Text, "blob transfer failed: {}"},
    {"BlobReference", Payload::Text, "blob reference failed: {}"},
};

// Wraps the text of an inner error. A hash failure with payload "io" while publishing first reads
// "hash failed: io" and then, once wrapped, "publish blob failed: hash failed: io".
constexpr Variant kBlobTransferFacadeError[] = {
    {"Publish", Payload::Text, "publish blob failed: {}"},
    {"Fetch", Payload::Text, "fetch blob failed: {}"},
};

// Storage and Internal are a bare `{}`: the payload is the whole message, so whoever fills it must
// write a sentence that stands alone. The switch-space table, by contrast, puts a prefix before
// the same two names.
constexpr Variant kInitializeSpaceError[] = {
    {"PassphraseConfirmationMismatch", Payload::None, "passphrase and confirmation do not match"},
    {"DeviceNameRequired", Payload::None, "device name is required"},
    {"SpaceAlreadyInitialized", Payload::None, "space is already initialised"},
    {"SetupAlreadyCompleted", Payload::None, "setup has already been completed on this device"},
    {"Storage", Payload::Text, "{}"},
    {"Internal", Payload::Text, "{}"},
};

constexpr Variant kResumeSessionError[] = {
    {"KeyringMiss", Payload::None, "no key could be taken from the secret store"},
    {"CorruptedKeyMaterial", Payload::None, "space key material corrupted or unsupported"},
    {"Internal", Payload::Text, "{}"},
};

// The prefixes name the step that failed, not just the repository: a peer address error speaks of
// removal, a member repository error of listing. `Unavailable` carries nothing and is what
// `AppFacade::list_members` returns without a roster.
constexpr Variant kMemberRosterError[] = {
    {"MemberRepository", Payload::Text, "failed to list members: {}"},
    {"LocalIdentity", Payload::Text, "failed to read local identity: {}"},
    {"PeerAddressRepository", Payload::Text, "failed to remove peer address: {}"},
    {"TrustedPeerRepository", Payload::Text, "failed to remove trusted peer: {}"},
    {"NotFound", Payload::DeviceId, "member `{}` not found"},
    {"Unavailable", Payload::None, "member roster facade unavailable"},
};

constexpr Variant kStorageFacadeError[] = {
    {"Stats", Payload::Text, "failed to compute storage stats: {}"},
    {"ClearCache", Payload::Text, "failed to clear cache: {}"},
};

constexpr Variant kSearchFacadeError[] = {
    {"InvalidQuery", Payload::Text, "invalid query: {}"},
    {"BadRequest", Payload::Text, "bad search request: {}"},
    {"SessionLocked", Payload::None, "search session is locked"},
    {"IndexNotReady", Payload::None, "search index is not ready"},
    {"IndexUnavailable", Payload::None, "search index is unavailable"},
    {"RuntimeUnavailable", Payload::Text, "search service is unavailable: {}"},
    {"RebuildAlreadyRunning", Payload::None, "search rebuild is already running"},
    {"Internal", Payload::Text, "search failed: {}"},
};

}  // namespace

// Each type must be paired with its own table, since several tables share variant names with
// different texts: `Internal` reads "search failed: {}" for search but only "{}" for resuming a
// session.
TD_ERROR_TEXTS(SettingsFacadeError, kSettingsFacadeError)
TD_ERROR_TEXTS(SwitchSpaceError, kSwitchSpaceError)
TD_ERROR_TEXTS(TrustPeerError, kTrustPeerError)
TD_ERROR_TEXTS(AcknowledgeUpgradeError, kAcknowledgeUpgradeError)
TD_ERROR_TEXTS(EnsureReachableAllError, kEnsureReachableAllError)
TD_ERROR_TEXTS(DispatchEntryError, kDispatchEntryError)
TD_ERROR_TEXTS(PublishBlobError, kPublishBlobError)
TD_ERROR_TEXTS(FetchBlobError, kFetchBlobError)
TD_ERROR_TEXTS(BlobTransferFacadeError, kBlobTransferFacadeError)
TD_ERROR_TEXTS(InitializeSpaceError, kInitializeSpaceError)
TD_ERROR_TEXTS(ResumeSessionError, kResumeSessionError)
TD_ERROR_TEXTS(MemberRosterError, kMemberRosterError)
TD_ERROR_TEXTS(StorageFacadeError, kStorageFacadeError)
TD_ERROR_TEXTS(SearchFacadeError, kSearchFacadeError)

}  // namespace td_application
