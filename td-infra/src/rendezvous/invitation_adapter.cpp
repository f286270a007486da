/*
 * Issues and consumes pairing invitations through the rendezvous service. Issuing takes the
 * device's current dial address and its settings, registers them with the service and returns the
 * code and expiry it answers with; consuming hands a code over and reports whether it was
 * accepted. Failures of the service pass through two translation functions, so callers see pairing
 * error kinds: Unavailable for an outage or a refusal, NotFound for a code that cannot be used,
 * Internal for the rest. The checks on address and device name run before the service is called,
 * so a device that is not ready registers nothing.
 */
#include "td_infra/rendezvous/invitation_adapter.hpp"

#include <utility>

#include <fmt/format.h>

#include "tdlib/log/log.hpp"
#include "tdlib/p2p/endpoint.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_infra::rendezvous {
namespace {

TD_LOG_MODULE("td_infra::rendezvous::invitation_adapter");

using td_core::pairing::InvitationConsumeError;
using td_core::pairing::InvitationIssueError;
using IK = InvitationIssueError::Kind;
using CK = InvitationConsumeError::Kind;
using RK = RendezvousError::Kind;

// The result converts to the return type of issue_invitation, so a failed step there can co_return
// it directly, with the text as the detail of an Internal error.
std::unexpected<InvitationIssueError> issue_internal(std::string text) {
    return std::unexpected(InvitationIssueError{IK::Internal, std::move(text)});
}

InvitationIssueError from_create_error(const RendezvousError& e) {
    switch (e.kind) {
        case RK::TransportFailed: return {IK::Unavailable, e.detail};
        case RK::ServiceUnavailable: return {IK::Unavailable, {}};
        case RK::Refused: return {IK::Unavailable, e.to_string()};
        // A create does not name an existing entry, so these three answers do not fit the request
        // and are reported as Internal, not as an outage.
        case RK::NotFound:
        case RK::Gone:
        case RK::Conflict: return {IK::Internal, fmt::format("rendezvous create: unexpected {}", e.to_string())};
        case RK::UnexpectedStatus:
            return {IK::Internal, fmt::format("rendezvous rejected create ({}, slug={})", e.status, e.slug)};
        case RK::ResponseParse: return {IK::Internal, fmt::format("rendezvous response parse: {}", e.detail)};
    }
    // The switch has no default, so a compiler can warn when a new kind is left out; this line
    // takes a value that matches no case.
    return {IK::Internal, e.to_string()};
}

InvitationConsumeError from_consume_error(const RendezvousError& e) {
    switch (e.kind) {
        // The service says Gone for an expired entry; the handshake treats it like an unknown code.
        case RK::NotFound:
        case RK::Conflict:
        // The detail stays empty, so the caller cannot tell the three answers apart.
        case RK::Gone: return {CK::NotFound, {}};
        case RK::TransportFailed: return {CK::Unavailable, e.detail};
        case RK::ServiceUnavailable: return {CK::Unavailable, {}};
        case RK::Refused: return {CK::Unavailable, e.to_string()};
        case RK::UnexpectedStatus:
            return {CK::Internal, fmt::format("rendezvous rejected consume ({}, slug={})", e.status, e.slug)};
        case RK::ResponseParse: return {CK::Internal, fmt::format("rendezvous response parse: {}", e.detail)};
    }
    return {CK::Internal, e.to_string()};
}

}  // namespace

RendezvousInvitationAdapter::CurrentDialAddress RendezvousInvitationAdapter::current_address_of(
    std::shared_ptr<const tdlib::p2p::Endpoint> endpoint) {
    // The lambda shares ownership of the endpoint and asks it again on each call, so an invitation
    // carries the addresses known when it is issued, not those at construction.
    return [endpoint = std::move(endpoint)] { return network::to_peer_dial_address(endpoint->dial_address()); };
}

RendezvousInvitationAdapter::RendezvousInvitationAdapter(CurrentDialAddress endpoint,
                                                         std::shared_ptr<td_core::ports::DeviceIdPort> device_id,
                                                         std::shared_ptr<td_core::SettingsPort> settings,
                                                         std::shared_ptr<const RendezvousClient> rendezvous)
    : endpoint_(std::move(endpoint)),
      device_id_(std::move(device_id)),
      settings_(std::move(settings)),
      rendezvous_(std::move(rendezvous)) {}

boost::asio::awaitable<std::expected<td_core::pairing::IssuedInvitation, InvitationIssueError>>
RendezvousInvitationAdapter::issue_invitation() {
    auto span = TD_INFO_SPAN(td_log_module_target, "issue_invitation");
    auto in_span = span.enter();

    // Every address the endpoint reports goes into the ticket; with none a joiner has nothing to dial.
    const network::PeerDialAddress address = endpoint_();
    if (address.addrs.empty()) co_return std::unexpected(InvitationIssueError{IK::NetworkNotStarted, {}});
    auto ticket = network::to_json(address);
    if (!ticket) co_return issue_internal(fmt::format("endpoint addr serialize: {}", ticket.error().to_string()));

    auto settings = co_await settings_->load();
    if (!settings) co_return issue_internal(fmt::format("settings load failed: {}", settings.error().to_string()));
    const auto& name = settings->general.device_name;
    // An unset name and a name of blanks alone both stop here, before anything is sent.
    if (!name || tdlib::text::trim(*name).empty())
        co_return issue_internal("device_name missing from settings; user must set it before pairing");

    CreatePairingRequest request{
        .sponsor_device_id = device_id_->device_id().str(),
        .sponsor_device_name = *name,  // as stored: the check above trims, the request does not
        .sponsor_endpoint_id = address.id.to_hex(),
        .sponsor_ticket = std::move(*ticket),
        .ttl_secs = std::nullopt,
    };
    auto created = co_await rendezvous_->create_pairing(std::move(request));
    if (!created) co_return std::unexpected(from_create_error(created.error()));

    // The service sends a plain number of milliseconds. The pairing already exists there when the
    // conversion fails, but the caller gets an error and no code.
    const auto expires_at = tdlib::time::UtcDateTime::from_unix_millis(created->expires_at_ms);
    if (!expires_at)
        co_return issue_internal(fmt::format("rendezvous returned invalid expires_at_ms: {}", created->expires_at_ms));
    TDM_DEBUG("rendezvous invitation issued", {"expires_at", td_core::pairing::log_date_time(*expires_at)});
    co_return td_core::pairing::IssuedInvitation{std::move(created->code), *expires_at};
}

boost::asio::awaitable<std::expected<void, InvitationConsumeError>> RendezvousInvitationAdapter::consume_invitation(
    std::string code) {
    // The log tag is computed while `code` still holds its text; the call below moves the string
    // away.
    auto span = TD_INFO_SPAN(td_log_module_target, "consume_invitation",
                             {"code", td_core::pairing::invitation_code_log_tag(code)});
    auto in_span = span.enter();
    auto consumed = co_await rendezvous_->consume_pairing(std::move(code));
    // The pairing error replaces the service's own, so the handshake does not depend on rendezvous
    // types.
    if (!consumed) co_return std::unexpected(from_consume_error(consumed.error()));
    TDM_DEBUG("rendezvous invitation consumed");
    co_return std::expected<void, InvitationConsumeError>{};
}

}  // namespace td_infra::rendezvous
