/*
 * Exposes the setup of a space over HTTP: creating one, inviting and joining devices, switching to
 * another space, resetting, and asking for the current state. A handler reads its body if it has
 * one, finds the setup facade in the shared state, moves the input into a command and awaits the
 * facade. Results become response records, and failures of the four larger operations pass through
 * a mapping function that picks the HTTP error. No setup state is kept here, so the order in which
 * steps may be taken is decided behind the facade and shows up as conflict answers.
 */
#include "td_webserver/api/v2/setup.hpp"

#include <memory>
#include <utility>

#include "td_application/facade/space_setup/facade.hpp"
#include "td_core/pairing/session.hpp"
#include "td_webserver/api/body.hpp"

namespace td_webserver::api::v2::setup {
namespace {

using tdlib::http::Request;
using tdlib::http::Response;
using Facade = td_application::facade::space_setup::facade::SpaceSetupFacade;

// Null when the state has no application. The handlers turn null, from here or from the
// application itself, into the not_assembled answer.
std::shared_ptr<Facade> facade_of(const DaemonApiState& state) { return state.app ? state.app->space_setup() : nullptr; }

Response not_assembled() { return ApiError::runtime_unavailable("space setup facade not assembled").response(); }

// Expiry times leave the API as whole milliseconds since the Unix epoch; both the issued
// invitation and the state query use this, so the same moment reads the same in either answer.
std::int64_t unix_ms(const tdlib::time::UtcDateTime& t) { return t.unix_millis(); }

const char* phase_text(td_application::facade::space_setup::facade::MigrationPhaseKind kind) {
    using K = td_application::facade::space_setup::facade::MigrationPhaseKind;
    // There is no default case, which lets a compiler warn when a new phase is added without a
    // text. The return after the switch serves only values outside the listed ones.
    switch (kind) {
        case K::Prepared: return "prepared";
        case K::HandshakeDone: return "handshake_done";
        case K::Swapped: return "swapped";
    }
    return "prepared";
}

}  // namespace

// Refusals the caller can act on become bad-request or conflict answers with fixed texts. Storage
// and internal failures leave the switch and are answered as internal errors that carry the
// detail.
ApiError map_initialize_error(const td_application::InitializeSpaceError& error) {
    using K = td_application::InitializeSpaceError::Kind;
    switch (error.kind) {
        case K::PassphraseConfirmationMismatch: return ApiError::bad_request("passphrase and confirmation do not match");
        case K::DeviceNameRequired: return ApiError::bad_request("device name is required");
        case K::SpaceAlreadyInitialized: return ApiError::conflict("space is already initialised");
        case K::SetupAlreadyCompleted: return ApiError::conflict("setup has already been completed on this device");
        case K::Storage:
        case K::Internal: break;
    }
    return ApiError::internal_error(error.detail);
}

// The pairing service's refusal names its cause and when to retry, when the service gave one.
ApiError invitation_service_unavailable(const std::string& detail) {
    // With the detail "retry in 30 s" the text becomes "pairing invitation service unavailable:
    // retry in 30 s"; with an empty detail the colon is left out too. Issuing, redeeming and
    // switching share this, so a client sees one wording for the same cause.
    std::string text = "pairing invitation service unavailable";
    if (!detail.empty()) text += ": " + detail;
    return ApiError::runtime_unavailable(text);
}

// Runtime-unavailable marks conditions outside the request, such as a network that is not started,
// while a refusal is a conflict and passes on the error's whole text.
ApiError map_issue_error(const td_core::pairing::InvitationIssueError& error) {
    using K = td_core::pairing::InvitationIssueError::Kind;
    switch (error.kind) {
        case K::NetworkNotStarted: return ApiError::runtime_unavailable("network is not started");
        case K::Unavailable: return invitation_service_unavailable(error.detail);
        // Says what holds the device and what ends it.
        case K::Refused: return ApiError::conflict(error.to_string());
        case K::Internal: break;
    }
    return ApiError::internal_error(error.detail);
}

// Maps a failed join. Most kinds have one fixed answer, but two of them, SponsorInternal and
// Internal, also carry refusals that are recognised only by how the detail begins. Those prefixes
// are constants shared with the pairing code, so a changed wording must be changed there and not
// copied here.
ApiError map_redeem_error(const td_core::JoinerHandshakeError& error) {
    using K = td_core::JoinerHandshakeError::Kind;
    switch (error.kind) {
        case K::InvitationNotFound: return ApiError::not_found("invitation not found");
        case K::InvitationExpired: return ApiError::not_found("invitation has expired");
        case K::SponsorUnreachable: return ApiError::runtime_unavailable("sponsor is not reachable");
        case K::InvitationServiceUnavailable: return invitation_service_unavailable(error.detail);
        case K::WrongPassphrase: return ApiError::bad_request("wrong passphrase");
        case K::KeyMaterialCorrupted: return ApiError::internal_error("space key material corrupted");
        case K::DeviceNameRequired: return ApiError::bad_request("device name is required");
        case K::UnknownInvitationCode: return ApiError::conflict("sponsor did not recognise the invitation code");
        case K::SponsorRejected: return ApiError::conflict("sponsor declined the pairing request");
        case K::SponsorTimeout: return ApiError::runtime_unavailable("sponsor timed out the handshake");
        // The prefix is tested first because a refusal for too many failed codes would otherwise
        // be reported as a fault of the sponsor. It gets 429 and a code of its own, so a client
        // can tell it from a real internal error and wait.
        case K::SponsorInternal:
            // The sponsor checks no codes for a while: the joiner is told why and when to retry.
            if (error.detail.starts_with(td_core::pairing::kFailedCodesRefusal))
                return ApiError::with_code(429, "too_many_failed_codes", "sponsor refused the code: " + error.detail);
            return ApiError::internal_error("sponsor internal error: " + error.detail);
        case K::HandshakeTimeout: return ApiError::runtime_unavailable("pairing handshake timed out");
        case K::ConnectionLost: return ApiError::runtime_unavailable("connection lost mid-handshake");
        // The refusal says why and which call leads on.
        case K::AlreadySetUp: return ApiError::conflict(error.detail);
        // A sponsor with no room for another session arrives under the internal kind as well. It
        // is answered 503 with the code sponsor_busy; other details go on to the internal error
        // after the switch.
        case K::Internal:
            // The sponsor holds as many pairing sessions as it takes: why, and when to retry.
            if (error.detail.starts_with(td_core::pairing::kSessionsFullRefusal))
                return ApiError::with_code(503, "sponsor_busy", "sponsor refused the session: " + error.detail);
            break;
    }
    return ApiError::internal_error(error.detail);
}

// Maps a failed switch. Kinds that also occur when redeeming keep the same texts here, apart from
// the handshake timeout. The remaining ones concern the space being left: setup not done, a
// migration still running, a locked session, or data that could not be carried over.
ApiError map_switch_error(const td_application::SwitchSpaceError& error) {
    using K = td_application::SwitchSpaceError::Kind;
    switch (error.kind) {
        case K::SetupNotCompleted:
            return ApiError::conflict(
                "this device has not completed first-time setup yet; use /v2/setup/initialize or /v2/setup/redeem first");
        case K::MigrationInFlight:
            // The detail, when there is one, says what holds the switch and what ends it.
            return ApiError::conflict("a previous switch-space migration is still in flight; " +
                                      (error.detail.empty() ? std::string("restart the daemon to auto-resume") : error.detail));
        case K::SessionLocked: return ApiError::conflict("space session is locked; unlock the current space before switching");
        case K::InvitationNotFound: return ApiError::not_found("invitation not found");
        case K::InvitationExpired: return ApiError::not_found("invitation has expired");
        case K::SponsorUnreachable: return ApiError::runtime_unavailable("sponsor is not reachable");
        case K::SponsorRejected: return ApiError::conflict("sponsor declined the pairing request");
        case K::UnknownInvitationCode: return ApiError::conflict("sponsor did not recognise the invitation code");
        case K::SponsorHandshakeTimeout: return ApiError::runtime_unavailable("handshake timed out");
        case K::ConnectionLost: return ApiError::runtime_unavailable("connection lost mid-handshake");
        case K::WrongPassphrase: return ApiError::bad_request("wrong passphrase");
        case K::KeyMaterialCorrupted: return ApiError::internal_error("space key material corrupted");
        case K::DeviceNameRequired: return ApiError::bad_request("device name is required");
        case K::InvitationServiceUnavailable: return invitation_service_unavailable(error.detail);
        // The detail is appended without a separator because it brings its own leading ": ". An
        // empty detail therefore leaves the sentence complete as it stands.
        case K::BackupDecryptionFailed:
            // The detail names the item the switch could not open (": the title of entry `…`").
            return ApiError::internal_error("backup record decryption failed (corrupted ciphertext)" + error.detail);
        // Unlike the same kind in map_initialize_error, a storage failure is named as such before
        // its detail, which tells it apart from other internal errors.
        case K::Storage: return ApiError::internal_error("storage failure: " + error.detail);
        case K::Internal: break;
    }
    return ApiError::internal_error(error.detail);
}

boost::asio::awaitable<Response> initialize(DaemonApiState state, Request& req) {
    auto body = co_await read_json_body<InitializeSpaceRequest>(req);
    // The body is judged before the facade is looked up, so a malformed request gets its own error
    // even when the runtime is not assembled. The other handlers that take a body keep this order.
    if (!body) co_return body.error().response();
    auto facade = facade_of(state);
    if (!facade) co_return not_assembled();
    // Both the passphrase and its confirmation are handed on; they are not compared here, and a
    // mismatch comes back as an error kind. The strings are moved out, so the body must not be
    // read after this.
    td_application::usecases::setup::initialize_space::InitializeSpaceCommand command{
        std::move(body->passphrase), std::move(body->passphrase_confirm), std::move(body->device_name)};
    auto done = co_await facade->initialize_space(std::move(command));
    if (!done) co_return map_initialize_error(done.error()).response();
    co_return record_response(InitializeSpaceResponse{done->space_id.str(), done->self_device_id.str(), done->fingerprint});
}

boost::asio::awaitable<Response> issue_invitation(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return not_assembled();
    auto issued = co_await facade->issue_pairing_invitation();
    if (!issued) co_return map_issue_error(issued.error()).response();
    // The client gets the code together with its expiry time, so it can show how long the code
    // stays usable without asking again.
    co_return record_response(IssueInvitationResponse{issued->code, unix_ms(issued->expires_at)});
}

boost::asio::awaitable<Response> redeem(DaemonApiState state, Request& req) {
    auto body = co_await read_json_body<RedeemRequest>(req);
    if (!body) co_return body.error().response();
    auto facade = facade_of(state);
    if (!facade) co_return not_assembled();
    // Code and passphrase are moved into the command and given by position, so their order here
    // must follow the command's members.
    td_application::usecases::pairing::redeem_invitation::RedeemPairingInvitationCommand command{
        std::move(body->code), std::move(body->passphrase)};
    auto joined = co_await facade->redeem_pairing_invitation(std::move(command));
    if (!joined) co_return map_redeem_error(joined.error()).response();
    // The values are positional too: sponsor first, then the space, then this device. Swapping two
    // of them could compile and still send a wrong answer. The ids are passed as they come,
    // whereas initialize and switch_space convert theirs with str().
    co_return record_response(RedeemResponse{joined->sponsor_device_id, joined->sponsor_identity_fingerprint,
                                             joined->space_id, joined->self_device_id,
                                             joined->self_identity_fingerprint});
}

boost::asio::awaitable<Response> cancel(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return not_assembled();
    // The facade answers with a plain bool. False means there was no invitation to remove, which
    // is reported as a conflict, so a client can tell it from a cancellation that took effect.
    const bool removed = co_await facade->cancel_invitation();
    if (!removed) co_return ApiError::conflict("no in-flight invitation to cancel").response();
    co_return no_content_response();
}

boost::asio::awaitable<Response> reset(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return not_assembled();
    auto done = co_await facade->reset();
    if (!done) {
        // The refused flag separates a reset that is not allowed at the moment, a conflict the
        // client can resolve, from one that was tried and failed. Both pass on the message.
        if (done.error().refused) co_return ApiError::conflict(done.error().message).response();
        co_return ApiError::internal_error(done.error().message).response();
    }
    co_return no_content_response();
}

boost::asio::awaitable<Response> get_state(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return not_assembled();
    auto view = co_await facade->query_setup_state();
    if (!view) co_return ApiError::internal_error(view.error().message).response();
    // These three are copied as they are. The interrupted switch and the invitation are filled in
    // below only if present, so a client can tell their absence from a value.
    SetupStateResponse out{.has_completed = view->has_completed, .device_name = view->device_name,
                           .held_switch = view->held_switch};
    if (view->interrupted_switch) {
        using td_application::usecases::setup::switch_space::InterruptedSwitch;
        // Finished is the one outcome named; whatever else the facade reports reads "abandoned".
        // An outcome added later would need its own text here.
        out.interrupted_switch = *view->interrupted_switch == InterruptedSwitch::Finished ? "finished" : "abandoned";
    }
    // The invitation's code is included, so a client that was restarted can show it again without
    // issuing a new one.
    if (view->current_invitation)
        out.current_invitation = CurrentInvitation{view->current_invitation->code, unix_ms(view->current_invitation->expires_at)};
    co_return record_response(out);
}

boost::asio::awaitable<Response> switch_space(DaemonApiState state, Request& req) {
    auto body = co_await read_json_body<SwitchSpaceRequest>(req);
    if (!body) co_return body.error().response();
    auto facade = facade_of(state);
    if (!facade) co_return not_assembled();
    td_application::usecases::setup::switch_space::SwitchSpaceCommand command{std::move(body->code),
                                                                             std::move(body->new_passphrase)};
    auto switched = co_await facade->switch_space(std::move(command));
    if (!switched) co_return map_switch_error(switched.error()).response();
    // Besides the identities, the answer tells how many records were migrated and how many blob
    // files were skipped, so a successful switch can still report files left out.
    co_return record_response(SwitchSpaceResponse{switched->sponsor_device_id.str(),
                                                  switched->sponsor_identity_fingerprint, switched->space_id.str(),
                                                  switched->self_device_id.str(), switched->self_identity_fingerprint,
                                                  switched->migrated_records, switched->skipped_blob_files});
}

boost::asio::awaitable<Response> get_migration_progress(DaemonApiState state) {
    auto facade = facade_of(state);
    if (!facade) co_return not_assembled();
    auto progress = co_await facade->query_migration_progress();
    if (!progress) co_return ApiError::internal_error(progress.error().message).response();
    // The record count is reported even when no migration phase exists; the phase is then left
    // unset and not given a made-up name.
    MigrationProgressResponse out{.backup_record_count = progress->backup_record_count};
    if (progress->phase) out.phase = phase_text(*progress->phase);
    co_return record_response(out);
}

tdlib::http::Router router(DaemonApiState state) {
    tdlib::http::Router r;
    // Paths are written in full here. Handlers that take a body receive the request by reference,
    // and it must live until their coroutine ends; the others ignore it. The state is passed by
    // value, so a copy lives in the coroutine's frame.
    r.route("POST", "/v2/setup/initialize", [state](Request& req) { return initialize(state, req); })
        .route("POST", "/v2/setup/issue-invitation", [state](Request&) { return issue_invitation(state); })
        .route("POST", "/v2/setup/redeem", [state](Request& req) { return redeem(state, req); })
        .route("POST", "/v2/setup/cancel", [state](Request&) { return cancel(state); })
        .route("POST", "/v2/setup/reset", [state](Request&) { return reset(state); })
        .route("GET", "/v2/setup/state", [state](Request&) { return get_state(state); })
        .route("POST", "/v2/setup/switch-space", [state](Request& req) { return switch_space(state, req); })
        .route("GET", "/v2/setup/migration-progress", [state](Request&) { return get_migration_progress(state); });
    return r;
}

}  // namespace td_webserver::api::v2::setup
