/*
 * Turns setup requests into typed records, domain failures into ApiError values and results into
 * JSON answers. On the way in, a body becomes one of three request records; on the way out, a
 * handler answers one of the response records or the ApiError chosen by the mapper for that
 * operation. An invitation code links the two sides: issuing returns one, and redeeming or
 * switching spaces sends one. Progress and leftover switch state are read through separate
 * requests.
 */
#pragma once
// The "/v2/setup" routes: first-time setup, invitations, redeeming, reset, switching spaces and
// the switch's progress. Each handler reads its body (if any) before it looks for the space setup
// facade, calls one facade operation and answers its record bare, without "data" or "ts".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_application/errors.hpp"
#include "td_core/errors.hpp"
#include "td_core/pairing/invitation.hpp"
#include "td_webserver/api/response.hpp"
#include "td_webserver/api/state.hpp"
#include "tdlib/http/http.hpp"
#include "tdlib/json/record.hpp"

namespace td_webserver::api::v2::setup {

// ---- request bodies -------------------------------------------------------------------------

struct InitializeSpaceRequest {
    // The record only carries both entries. Two different strings decode without an error, so
    // equality is not something a decoded value guarantees.
    std::string passphrase;
    std::string passphrase_confirm;
    // Optional, so "no name given" stays distinct from an empty name.
    std::optional<std::string> device_name;
};
inline auto json_record(tdlib::json::Tag<InitializeSpaceRequest>) {
    using tdlib::json::field;
    using R = InitializeSpaceRequest;
    // accept_array() is set on the three request records here and on none of the answers, since it
    // concerns what is accepted when reading. Keep it when adding a field to a request.
    return tdlib::json::record<R>("InitializeSpaceRequest", field("passphrase", &R::passphrase),
                                  field("passphraseConfirm", &R::passphrase_confirm), field("deviceName", &R::device_name))
        .accept_array();
}

// Used by a device joining with a code that was issued elsewhere; both members are plain strings,
// so an empty one is representable and has to be dealt with after decoding.
struct RedeemRequest {
    std::string code;
    std::string passphrase;
};
inline auto json_record(tdlib::json::Tag<RedeemRequest>) {
    using tdlib::json::field;
    using R = RedeemRequest;
    return tdlib::json::record<R>("RedeemRequest", field("code", &R::code), field("passphrase", &R::passphrase))
        .accept_array();
}

// Carries the same pair as RedeemRequest, but the passphrase travels under "newPassphrase". The
// two bodies are therefore not interchangeable, and a client must build each for its own route.
struct SwitchSpaceRequest {
    std::string code;
    std::string new_passphrase;
};
inline auto json_record(tdlib::json::Tag<SwitchSpaceRequest>) {
    using tdlib::json::field;
    using R = SwitchSpaceRequest;
    // Renaming the key to match RedeemRequest would break existing clients of the switch route,
    // whereas renaming the C++ member would not.
    return tdlib::json::record<R>("SwitchSpaceRequest", field("code", &R::code),
                                  field("newPassphrase", &R::new_passphrase))
        .accept_array();
}

// ---- answers --------------------------------------------------------------------------------

struct CurrentInvitation {
    // Same two members as IssueInvitationResponse, kept as a separate type because this one is
    // nested inside SetupStateResponse. A change to how invitations are presented usually has to
    // be made in both.
    std::string code;
    std::int64_t expires_at_ms = 0;
};
inline auto json_record(tdlib::json::Tag<CurrentInvitation>) {
    using tdlib::json::field;
    using R = CurrentInvitation;
    return tdlib::json::record<R>("CurrentInvitation", field("code", &R::code), field("expiresAtMs", &R::expires_at_ms));
}

// Combines lasting and momentary facts in one answer. The members are independent:
// `interrupted_switch` reports something that already happened, while `held_switch` describes a
// condition that still applies, so a client has to look at each by itself.
struct SetupStateResponse {
    bool has_completed = false;
    // Holds at most one invitation, so the answer has no way to list several; an empty optional
    // means there is none to show.
    std::optional<CurrentInvitation> current_invitation;
    std::optional<std::string> device_name;
    // A switch that a stop or a vanished sponsor left unfinished, since the daemon started:
    // "finished" (the sponsor's confirmation was recorded) or "abandoned" (back in the old space).
    std::optional<std::string> interrupted_switch;
    // Why captures and entries from paired devices are held until a restart finishes a confirmed
    // switch; null when nothing is held.
    std::optional<std::string> held_switch;
};
inline auto json_record(tdlib::json::Tag<SetupStateResponse>) {
    using tdlib::json::field;
    using R = SetupStateResponse;
    // "currentInvitation" is a nested object written through CurrentInvitation's own json_record,
    // so its keys are changed there and not here.
    return tdlib::json::record<R>("SetupStateResponse", field("hasCompleted", &R::has_completed),
                                  field("currentInvitation", &R::current_invitation),
                                  field("deviceName", &R::device_name),
                                  field("interruptedSwitch", &R::interrupted_switch),
                                  field("heldSwitch", &R::held_switch));
}

// Only one device takes part in creating a space, so the fingerprint needs no "self" or "sponsor"
// prefix as it does in RedeemResponse.
struct InitializeSpaceResponse {
    std::string space_id;
    std::string self_device_id;
    std::string fingerprint;
};
inline auto json_record(tdlib::json::Tag<InitializeSpaceResponse>) {
    using tdlib::json::field;
    using R = InitializeSpaceResponse;
    return tdlib::json::record<R>("InitializeSpaceResponse", field("spaceId", &R::space_id),
                                  field("selfDeviceId", &R::self_device_id), field("fingerprint", &R::fingerprint));
}

struct IssueInvitationResponse {
    std::string code;
    // Milliseconds, matching "expiresAtMs" in CurrentInvitation. The 0 is only the value before
    // filling, not a marker for an invitation that never expires.
    std::int64_t expires_at_ms = 0;
};
inline auto json_record(tdlib::json::Tag<IssueInvitationResponse>) {
    using tdlib::json::field;
    using R = IssueInvitationResponse;
    return tdlib::json::record<R>("IssueInvitationResponse", field("code", &R::code),
                                  field("expiresAtMs", &R::expires_at_ms));
}

// Describes both ends of the pairing. Sponsor and self values have the same string type, so
// swapping them compiles without complaint; take care with the order when filling or reordering
// members.
struct RedeemResponse {
    std::string sponsor_device_id;
    std::string sponsor_identity_fingerprint;
    std::string space_id;
    std::string self_device_id;
    std::string self_identity_fingerprint;
};
inline auto json_record(tdlib::json::Tag<RedeemResponse>) {
    using tdlib::json::field;
    using R = RedeemResponse;
    return tdlib::json::record<R>("RedeemResponse", field("sponsorDeviceId", &R::sponsor_device_id),
                                  field("sponsorIdentityFingerprint", &R::sponsor_identity_fingerprint),
                                  field("spaceId", &R::space_id), field("selfDeviceId", &R::self_device_id),
                                  field("selfIdentityFingerprint", &R::self_identity_fingerprint));
}

// Repeats the five members of RedeemResponse under the same keys and adds the outcome of the
// migration. They are flat rather than nested, so a key changed in one record must be changed in
// the other to keep them alike.
struct SwitchSpaceResponse {
    std::string sponsor_device_id;
    std::string sponsor_identity_fingerprint;
    std::string space_id;
    std::string self_device_id;
    std::string self_identity_fingerprint;
    std::uint64_t migrated_records = 0;
    // These names come with a successful answer: a skipped file does not by itself turn the switch
    // into an ApiError. An empty list means nothing was skipped, so a client should check it even
    // after success.
    std::vector<std::string> skipped_blob_files;  // left as they were: the old key did not open them
};
inline auto json_record(tdlib::json::Tag<SwitchSpaceResponse>) {
    using tdlib::json::field;
    using R = SwitchSpaceResponse;
    return tdlib::json::record<R>("SwitchSpaceResponse", field("sponsorDeviceId", &R::sponsor_device_id),
                                  field("sponsorIdentityFingerprint", &R::sponsor_identity_fingerprint),
                                  field("spaceId", &R::space_id), field("selfDeviceId", &R::self_device_id),
                                  field("selfIdentityFingerprint", &R::self_identity_fingerprint),
                                  field("migratedRecords", &R::migrated_records),
                                  field("skippedBlobFiles", &R::skipped_blob_files));
}

// An absent phase is the fourth case beside the three names, and the count alone cannot replace
// it: 0 is also the value before anything is filled in.
struct MigrationProgressResponse {
    std::optional<std::string> phase;  // "prepared", "handshake_done" or "swapped"
    std::uint64_t backup_record_count = 0;
};
inline auto json_record(tdlib::json::Tag<MigrationProgressResponse>) {
    using tdlib::json::field;
    using R = MigrationProgressResponse;
    return tdlib::json::record<R>("MigrationProgressResponse", field("phase", &R::phase),
                                  field("backupRecordCount", &R::backup_record_count));
}

// ---- failures, by kind ----------------------------------------------------------------------

ApiError map_initialize_error(const td_application::InitializeSpaceError& error);
// Each mapper accepts the error type of a single operation, which keeps a failure from being
// translated by the wrong table. The result holds status, code and message, and
// ApiError::response() makes the HTTP answer from it.
ApiError map_issue_error(const td_core::pairing::InvitationIssueError& error);
ApiError map_redeem_error(const td_core::JoinerHandshakeError& error);
// Switching has an error type of its own instead of JoinerHandshakeError, although it also starts
// from an invitation code; a new failure kind in one does not reach the other's mapper.
ApiError map_switch_error(const td_application::SwitchSpaceError& error);

// ---- handlers -------------------------------------------------------------------------------

boost::asio::awaitable<tdlib::http::Response> initialize(DaemonApiState state, tdlib::http::Request& req);
// Without a Request parameter the handler cannot read a body, so whatever a client sends along has
// no influence. The same holds for the other handlers that take only the state.
boost::asio::awaitable<tdlib::http::Response> issue_invitation(DaemonApiState state);
// `req` is a reference kept across suspensions while the body is read, so the request must outlive
// the coroutine. The state beside it is owned by the frame and has no such condition.
boost::asio::awaitable<tdlib::http::Response> redeem(DaemonApiState state, tdlib::http::Request& req);
// Nothing in the call names what to cancel, so the daemon's own state decides.
boost::asio::awaitable<tdlib::http::Response> cancel(DaemonApiState state);
boost::asio::awaitable<tdlib::http::Response> reset(DaemonApiState state);
boost::asio::awaitable<tdlib::http::Response> get_state(DaemonApiState state);
boost::asio::awaitable<tdlib::http::Response> switch_space(DaemonApiState state, tdlib::http::Request& req);
// switch_space gives a single answer at its end, so intermediate phases can only be learned
// through this separate request.
boost::asio::awaitable<tdlib::http::Response> get_migration_progress(DaemonApiState state);

// The eight routes in their order (without the API's layers).
tdlib::http::Router router(DaemonApiState state);

}  // namespace td_webserver::api::v2::setup
