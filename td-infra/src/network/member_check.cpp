/*
 * Decides whether a remote endpoint is a member by deriving a fingerprint from its key and
 * comparing it with those in the member repository. The lookup reports a matching member, no
 * match, or which step failed. The callback built on top of it reduces that to yes or no, and a
 * failure counts as no. The repository is asked again on each check.
 */
#include "td_infra/network/member_check.hpp"

#include "td_core/identity_fingerprint.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::network {
namespace {

constexpr const char* kTarget = "td_infra::network::member_check";

// Arguments by value: the frame must not refer to the calling lambda, which may be gone.
boost::asio::awaitable<bool> is_member(std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                                       std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints,
                                       tdlib::p2p::EndpointId remote) {
    auto found = co_await find_space_member(std::move(members), std::move(fingerprints), remote);
    if (!found) {
        // A fingerprint failure is refused without a log line; this warning is for trouble with
        // the member list.
        if (found.error().kind == MemberLookupFailure::Kind::MemberList)
            TD_WARN(kTarget, "member lookup failed; refusing the peer", {"error", found.error().error});
        co_return false;
    }
    co_return found->has_value();
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<td_core::SpaceMember>, MemberLookupFailure>> find_space_member(
    std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
    std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints, tdlib::p2p::EndpointId remote) {
    using Out = std::expected<std::optional<td_core::SpaceMember>, MemberLookupFailure>;
    // Derived before the list is fetched, so a key without a fingerprint costs no repository read.
    auto fp = fingerprints->derive_fingerprint(remote.bytes);
    if (!fp) co_return Out(std::unexpected(MemberLookupFailure{MemberLookupFailure::Kind::Fingerprint, fp.error()}));
    auto list = co_await members->list();
    if (!list)
        co_return Out(std::unexpected(MemberLookupFailure{MemberLookupFailure::Kind::MemberList, list.error().to_string()}));
    // The first match wins. The loop variable is not const so that the member can be moved out of
    // the list, which is dropped afterwards.
    for (auto& m : *list)
        if (td_core::IdentityFingerprint::matches(m.identity_fingerprint.as_str(), fp->as_str())) co_return std::move(m);
    co_return std::nullopt;
}

MemberCheck space_member_check(std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                               std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints) {
    return [members = std::move(members), fingerprints = std::move(fingerprints)](const tdlib::p2p::EndpointId& remote) {
        return is_member(members, fingerprints, remote);
    };
}

}  // namespace td_infra::network
