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
    auto fp = fingerprints->derive_fingerprint(remote.bytes);
    if (!fp) co_return false;
    auto list = co_await members->list();
    if (!list) {
        TD_WARN(kTarget, "member lookup failed; refusing the peer", {"error", list.error().to_string()});
        co_return false;
    }
    for (const auto& m : *list)
        if (td_core::IdentityFingerprint::matches(m.identity_fingerprint.as_str(), fp->as_str())) co_return true;
    co_return false;
}

}  // namespace

MemberCheck space_member_check(std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                               std::shared_ptr<td_core::IdentityFingerprintPort> fingerprints) {
    return [members = std::move(members), fingerprints = std::move(fingerprints)](const tdlib::p2p::EndpointId& remote) {
        return is_member(members, fingerprints, remote);
    };
}

}  // namespace td_infra::network
