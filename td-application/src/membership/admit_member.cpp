#include "td_application/membership/admit_member.hpp"

namespace td_application::membership {

boost::asio::awaitable<std::expected<td_core::SpaceMember, td_core::MembershipError>> AdmitMemberUseCase::execute(
    td_core::SpaceMember member) {
    auto existing = co_await members_->get(member.device_id);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (*existing) {
        // The same device with the same key again (its join was stopped before it heard the
        // confirmation, so it asks anew): admitted as it was. Another key under its id is not.
        if (!td_core::IdentityFingerprint::matches((*existing)->identity_fingerprint.as_str(),
                                                    member.identity_fingerprint.as_str()))
            co_return std::unexpected(
                td_core::MembershipError{td_core::MembershipError::Kind::AlreadyAdmitted, member.device_id.str()});
        member.joined_at = (*existing)->joined_at;
        member.sync_preferences = (*existing)->sync_preferences;
    }
    auto written = co_await members_->upsert(member);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return member;
}

}  // namespace td_application::membership
