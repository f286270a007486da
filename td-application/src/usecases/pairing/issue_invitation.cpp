/*
 * Obtains a pairing code from the rendezvous, records it as a pending invitation in the holder and
 * returns the code with its expiry. The steps run strictly in that order, and a failure at the
 * rendezvous or the clock ends the call before anything is put in the holder.
 */
#include "td_application/usecases/pairing/issue_invitation.hpp"

#include <utility>

#include "tdlib/log/log.hpp"

namespace td_application::usecases::pairing::issue_invitation {
namespace {

constexpr const char* kTarget = "td_application::usecases::pairing::issue_invitation";

using td_core::pairing::invitation_code_log_tag;
using td_core::pairing::InvitationIssueError;

}  // namespace

IssueInvitationUseCase::IssueInvitationUseCase(std::shared_ptr<td_core::pairing::InvitationRendezvousPort> rendezvous,
                                               std::shared_ptr<td_core::ports::DeviceIdPort> device_id,
                                               std::shared_ptr<const tdlib::async::ClockPort> clock,
                                               std::shared_ptr<pairing_invitation::PairingInvitationHolder> holder)
    : rendezvous_(std::move(rendezvous)),
      device_id_(std::move(device_id)),
      clock_(std::move(clock)),
      holder_(std::move(holder)) {}

boost::asio::awaitable<std::expected<IssuePairingInvitationResult, InvitationIssueError>>
IssueInvitationUseCase::execute() {
    auto issued = co_await rendezvous_->issue_invitation();
    if (!issued) co_return std::unexpected(std::move(issued.error()));
    // The code itself never reaches a log line: only its per-process tag.
    const std::string code_tag = invitation_code_log_tag(issued->code);
    TD_DEBUG(kTarget, "invitation issued by rendezvous", {"code", code_tag},
             {"expires_at", td_core::pairing::log_date_time(issued->expires_at)});

    const std::int64_t now_ms = clock_->now_ms();
    // The conversion yields nothing for a time it cannot represent. By then the rendezvous has
    // already issued the code, but the caller gets an error and no invitation is parked.
    const auto issued_at = tdlib::time::UtcDateTime::from_unix_millis(now_ms);
    if (!issued_at) {
        TD_WARN(kTarget, "clock returned a timestamp outside the date-time range", {"ms", now_ms});
        co_return std::unexpected(InvitationIssueError{InvitationIssueError::Kind::Internal,
                                                       "clock returned invalid timestamp"});
    }

    // The code is copied here because the result below still needs it. The expiry is the one the
    // rendezvous gave; only issued_at comes from clock_.
    pairing_invitation::PairingInvitation invitation{
        .code = issued->code,
        .sponsor_device_id = device_id_->device_id(),
        .status = pairing_invitation::PairingInvitationStatus::Pending,
        .expires_at = issued->expires_at,
        .issued_at = *issued_at,
    };
    // Awaited before the result is returned, so the invitation is parked by the time the caller
    // learns the code.
    co_await holder_->insert(std::move(invitation));
    TD_INFO(kTarget, "pairing invitation parked in holder", {"code", code_tag});
    co_return IssuePairingInvitationResult{std::move(issued->code), issued->expires_at};
}

}  // namespace td_application::usecases::pairing::issue_invitation
