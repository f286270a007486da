#include "td_application/usecases/pairing/redeem_invitation.hpp"

#include <utility>

#include "td_core/pairing/invitation.hpp"
#include "td_core/test_stop_point.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::usecases::pairing::redeem_invitation {
namespace {

constexpr const char* kTarget = "td_application::usecases::pairing::redeem_invitation";

JoinerPairingError internal(std::string text) { return {JoinerPairingError::Kind::Internal, std::move(text)}; }
JoinerPairingError already_set_up(std::string why) { return {JoinerPairingError::Kind::AlreadySetUp, std::move(why)}; }

constexpr int kAttempts = 3;

}  // namespace

RedeemPairingInvitationUseCase::RedeemPairingInvitationUseCase(
    std::shared_ptr<pairing_outbound::JoinerHandshakePort> handshake,
    std::shared_ptr<pairing_outbound::SponsorRecords> sponsor_records, std::shared_ptr<td_core::SetupStatusPort> setup_status,
    std::shared_ptr<const tdlib::async::ClockPort> clock, std::shared_ptr<td_core::SpaceAccessPort> space_access)
    : handshake_(std::move(handshake)),
      sponsor_records_(std::move(sponsor_records)),
      setup_status_(std::move(setup_status)),
      clock_(std::move(clock)),
      space_access_(std::move(space_access)) {}

boost::asio::awaitable<std::optional<JoinerPairingError>> RedeemPairingInvitationUseCase::refuse_if_set_up() {
    auto status = co_await setup_status_->get_status();
    if (!status) co_return internal("setup_status.get_status: " + status.error().to_string());
    if (status->has_completed) co_return already_set_up("this device already belongs to a space; switch spaces to join another one");
    // The sponsor's confirmation of a join is recorded and the join not finished: another
    // handshake would stage its key material over the confirmed one, and drop it when it failed.
    if (status->space_id)
        co_return already_set_up("this device cannot join a space now: " + unfinished_join());
    if (!space_access_) co_return std::nullopt;
    auto holds = co_await space_access_->holds_key_slot();
    if (!holds) co_return internal("space_access.holds_key_slot: " + holds.error().to_string());
    // Set up once and then reset: switching needs a completed setup, so the way out is to
    // initialize again with that space's passphrase (then switch from there).
    if (*holds)
        co_return already_set_up(
            "this device still holds the key of the space it was set up with; initialize with that space's passphrase to "
            "use it again, then switch spaces to join another one");
    co_return std::nullopt;
}

boost::asio::awaitable<std::expected<RedeemPairingInvitationResult, JoinerPairingError>>
RedeemPairingInvitationUseCase::execute(RedeemPairingInvitationCommand command) {
    auto span = TD_INFO_SPAN(kTarget, "execute", {"code", td_core::pairing::invitation_code_log_tag(command.code)});
    auto in_span = span.enter();
    auto refused = co_await refuse_if_set_up();
    if (refused) co_return std::unexpected(std::move(*refused));

    // The handshake stages the space's key material; it becomes the device's own only once the
    // sponsor's confirmation is recorded. A stop before that leaves the device not set up (the
    // next start drops what was staged), so that redeem works again.
    pairing_outbound::KeyMaterialReplaced no_notice;
    auto outcome = co_await handshake_->handshake(std::move(command.code), std::move(command.passphrase), std::move(no_notice));

    if (!outcome) co_return std::unexpected(co_await give_up(std::move(outcome.error())));

    const auto now = tdlib::time::UtcDateTime::from_unix_millis(clock_->now_ms());
    if (!now) {
        auto failure = internal("clock returned invalid timestamp");
        co_return std::unexpected(co_await give_up(std::move(failure)));
    }
    if (auto stored = co_await sponsor_records_->store(*outcome, *now); !stored) {
        auto failure = internal(stored.error());
        co_return std::unexpected(co_await give_up(std::move(failure)));
    }
    td_core::test_stop_point("redeem.sponsor_recorded");

    // The sponsor's confirmation, recorded (the space named, setup not yet complete): from here
    // on a start finishes the join.
    const td_core::SetupStatus confirmed{.has_completed = false, .space_id = outcome->space_id};
    if (auto set = co_await setup_status_->set_status(confirmed); !set) {
        // Whether the failed write left the confirmation on disk is not known: it is taken back,
        // and a start that still finds it holds no staged key to finish the join with.
        auto failure = internal("setup_status.set_status: " + set.error().to_string());
        auto error = co_await give_up(std::move(failure));
        const td_core::SetupStatus unconfirmed{};
        if (auto reverted = co_await setup_status_->set_status(unconfirmed); !reverted)
            TD_WARN(kTarget, "taking back the confirmation of a failed join failed", {"error", reverted.error().to_string()});
        co_return std::unexpected(std::move(error));
    }
    co_await sponsor_records_->keep();
    td_core::test_stop_point("redeem.confirmed");
    if (auto failed = co_await finish(outcome->space_id)) {
        {
            std::lock_guard lock(mutex_);
            unfinished_ = "the join was confirmed but could not be finished (" + failed->detail +
                          "); restart the daemon, which finishes it";
        }
        co_return std::unexpected(std::move(*failed));
    }

    TD_INFO(kTarget, "joiner pairing complete; local space ready", {"sponsor_device_id", outcome->sponsor_device_id},
            {"space_id", outcome->space_id});
    co_return RedeemPairingInvitationResult{
        .sponsor_device_id = outcome->sponsor_device_id,
        .sponsor_identity_fingerprint = outcome->sponsor_identity_fingerprint.as_str(),
        .space_id = outcome->space_id,
        .self_device_id = outcome->local_device_id,
        .self_identity_fingerprint = outcome->local_identity_fingerprint.as_str(),
    };
}

std::string RedeemPairingInvitationUseCase::unfinished_join() const {
    std::lock_guard lock(mutex_);
    return unfinished_.value_or("a join the sponsor confirmed is not finished yet; the next start of the daemon settles it");
}

boost::asio::awaitable<JoinerPairingError> RedeemPairingInvitationUseCase::give_up(JoinerPairingError error) {
    if (space_access_) {
        bool dropped = false;
        for (int attempt = 1; attempt <= kAttempts && !dropped; ++attempt) {
            auto discarded = co_await space_access_->discard_joined_key();
            dropped = discarded.has_value();
            if (!dropped)
                TD_WARN(kTarget, "dropping the key material of a failed join failed", {"attempt", attempt},
                        {"error", discarded.error().to_string()});
        }
        // Left behind, it goes at the next start: no confirmation of a join is recorded.
    }
    if (sponsor_records_) co_await sponsor_records_->take_back();
    co_return error;
}

boost::asio::awaitable<std::optional<JoinerPairingError>> RedeemPairingInvitationUseCase::finish(const std::string& space_id) {
    std::optional<JoinerPairingError> failed;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        failed.reset();
        if (space_access_) {
            // Nothing staged any more: an earlier attempt committed it.
            auto committed = co_await space_access_->commit_joined_key();
            if (!committed && committed.error().kind != td_core::SpaceAccessError::Kind::NotInitialized)
                failed = internal("commit of the joined key (the next start finishes it): " + committed.error().to_string());
        }
        if (!failed) {
            const td_core::SetupStatus status{.has_completed = true, .space_id = space_id};
            auto set = co_await setup_status_->set_status(status);
            if (set) co_return std::nullopt;
            failed = internal("setup_status.set_status (the next start finishes the join): " + set.error().to_string());
        }
        TD_WARN(kTarget, "finishing a confirmed join failed", {"attempt", attempt}, {"error", failed->to_string()});
    }
    co_return failed;
}

}  // namespace td_application::usecases::pairing::redeem_invitation
