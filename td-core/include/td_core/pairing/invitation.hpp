#pragma once
// The sponsor's side of the pairing rendezvous service: issuing an invitation code for this
// device and marking it used once a joiner has redeemed it.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "tdlib/time/time.hpp"

namespace td_core::pairing {

struct IssuedInvitation {
    std::string code;
    tdlib::time::UtcDateTime expires_at;
    friend bool operator==(const IssuedInvitation&, const IssuedInvitation&) = default;
};

// "pairing invitation service unavailable", followed by `why` when there is one.
std::string unavailable_text(std::string_view why);

struct InvitationIssueError {
    // Refused: the device itself invites no one now (it is leaving its space).
    enum class Kind { NetworkNotStarted, Unavailable, Internal, Refused };
    Kind kind;
    std::string detail;  // Internal: what failed; Unavailable: why, when the service said; Refused: why

    // "network is not started", "pairing invitation service unavailable" (with why, if known), the
    // internal text, or the refusal with why.
    std::string to_string() const;
    friend bool operator==(const InvitationIssueError&, const InvitationIssueError&) = default;
};

struct InvitationConsumeError {
    enum class Kind { NotFound, Expired, Unavailable, Internal };
    Kind kind;
    std::string detail;  // Internal: what failed; Unavailable: why, when the service said

    std::string to_string() const;
    friend bool operator==(const InvitationConsumeError&, const InvitationConsumeError&) = default;
};

class InvitationRendezvousPort {
public:
    virtual ~InvitationRendezvousPort() = default;
    virtual boost::asio::awaitable<std::expected<IssuedInvitation, InvitationIssueError>> issue_invitation() = 0;
    virtual boost::asio::awaitable<std::expected<void, InvitationConsumeError>> consume_invitation(
        std::string code) = 0;
};

// An invitation code is the bearer secret that, with a guessed passphrase, releases the space's
// wrapped master key; logs carry this tag instead: a truncated HMAC under a key drawn once per
// process, so the lines of one pairing still match each other.
std::string invitation_code_log_tag(std::string_view code);

// "2026-12-14 16:21:33.250 UTC"; the milliseconds only when they are not zero.
std::string log_date_time(const tdlib::time::UtcDateTime& at);

}  // namespace td_core::pairing
