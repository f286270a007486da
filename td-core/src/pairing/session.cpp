/*
 * Names pairing messages and words the errors of pairing sessions and of dialling by invitation.
 * Kinds that drop their detail have fixed text.
 */
#include "td_core/pairing/session.hpp"

#include "td_core/pairing/invitation.hpp"

namespace td_core::pairing {

std::string_view kind_name(const PairingMessage& message) {
    // Indexed by the variant's active alternative, so the order must follow the alternatives of
    // PairingMessage, and the message must hold a value.
    static constexpr std::string_view kNames[] = {"Request", "KeyslotOffer", "ChallengeResponse", "Confirm", "Reject"};
    return kNames[message.index()];
}

std::string PairingSessionError::to_string() const {
    switch (kind) {
        case Kind::NotFound: return "pairing session not found: " + detail;
        case Kind::AlreadyClosed: return "pairing session already closed";
        case Kind::Internal: return "internal session error: " + detail;
    }
    return detail;
}

std::string DialByInvitationError::to_string() const {
    switch (kind) {
        case Kind::InvitationNotFound: return "invitation not found";
        case Kind::InvitationExpired: return "invitation has expired";
        case Kind::SponsorUnreachable: return "sponsor is not reachable";
        // Uses the same helper as the invitation errors, so an unavailable service reads alike in
        // all of them.
        case Kind::RendezvousUnavailable: return unavailable_text(detail);
        case Kind::Internal: return detail;
    }
    return detail;
}

}  // namespace td_core::pairing
