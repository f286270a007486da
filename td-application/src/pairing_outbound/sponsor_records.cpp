/*
 * Writes the sponsor of a completed handshake into the member, trusted peer and address stores,
 * and can undo that if the join does not finish. store() first notes a new sponsor as pending,
 * then adds the rows. Afterwards keep() clears the note and leaves the rows, while take_back()
 * removes the rows and then the note. take_back_unless_joined() chooses between the two from the
 * setup status. Without a pending port the rows are still written, but the other three do nothing.
 */
#include "td_application/pairing_outbound/sponsor_records.hpp"

#include "tdlib/log/log.hpp"

namespace td_application::pairing_outbound {

namespace {
constexpr const char* kTarget = "td_application::pairing_outbound::sponsor_records";
}

// admit_ and trust_ are built from the members because the parameters have been moved from by
// then. Members are initialised in declaration order, so members_ and trusted_peers_ must stay
// declared ahead of them.
SponsorRecords::SponsorRecords(std::shared_ptr<td_core::ports::MemberRepositoryPort> members,
                               std::shared_ptr<td_core::ports::TrustedPeerRepositoryPort> trusted_peers,
                               std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                               std::shared_ptr<td_core::PendingSponsorPort> pending)
    : members_(std::move(members)),
      trusted_peers_(std::move(trusted_peers)),
      peer_addresses_(std::move(peer_addresses)),
      pending_(std::move(pending)),
      admit_(members_),
      trust_(trusted_peers_) {}

boost::asio::awaitable<std::expected<void, std::string>> SponsorRecords::store(const JoinerHandshakeOutcome& outcome,
                                                                               const tdlib::time::UtcDateTime& now) {
    using Out = std::expected<void, std::string>;
    const td_core::DeviceId sponsor(outcome.sponsor_device_id);
    // A sponsor that is already a member is not noted as pending, so undoing this join cannot
    // delete a row that was there before it.
    if (pending_) {
        auto known = co_await members_->get(sponsor);
        if (!known) co_return Out(std::unexpected("member lookup: " + known.error().to_string()));
        if (!*known) {
            std::optional<td_core::PendingSponsor> pending = td_core::PendingSponsor{sponsor, outcome.space_id};

            // The note must be stored before any row. If the process stops in between, a note
            // without rows remains; in the opposite order, rows could remain that no later
            // take_back() would find.
            if (auto named = co_await pending_->set(std::move(pending)); !named)
                co_return Out(std::unexpected("pending sponsor: " + named.error()));
        }
    }
    // A failure in either of the next two steps returns without undoing anything here. For a newly
    // noted sponsor the note is still set, so take_back() can find what was written.
    auto member = sponsor_member(outcome, now);
    auto admitted = co_await admit_.execute(std::move(member));
    if (!admitted) co_return Out(std::unexpected("admit_member: " + admitted.error().to_string()));
    auto trust = sponsor_trust(outcome, now);
    auto trusted = co_await trust_.execute(std::move(trust));
    if (!trusted) co_return Out(std::unexpected("trust_peer: " + trusted.error().to_string()));
    if (outcome.transport_address_blob.empty()) {
        TD_DEBUG(kTarget, "the sponsor sent no transport address; presence finds it later",
                 {"sponsor_device_id", outcome.sponsor_device_id});
    } else if (peer_addresses_) {
        // The address is a convenience: failing to store it is logged, and store() still succeeds.
        const td_core::PeerAddressRecord address{sponsor, outcome.transport_address_blob, now};
        if (auto stored = co_await peer_addresses_->upsert(address); !stored)
            TD_WARN(kTarget, "storing the sponsor's address failed; presence finds it later",
                    {"sponsor_device_id", outcome.sponsor_device_id}, {"error", stored.error().to_string()});
    }
    co_return Out{};
}

boost::asio::awaitable<void> SponsorRecords::keep() {
    if (!pending_) co_return;
    if (auto cleared = co_await pending_->set(std::nullopt); !cleared)
        TD_WARN(kTarget, "clearing the pending sponsor failed; the next start clears it (the setup then names the joined space)", {"error", cleared.error()});
}

// Undoes the noted join without looking at the setup status. With no note there is nothing to
// remove.
boost::asio::awaitable<void> SponsorRecords::take_back() {
    if (!pending_) co_return;
    auto named = co_await pending_->get();
    if (!named) {
        TD_WARN(kTarget, "reading the pending sponsor failed", {"error", named.error()});
        co_return;
    }
    if (*named) co_await remove_rows((*named)->device);
}

// Keeps the rows only if setup is completed and names the same space as the note. With a note for
// space A, a completed setup in A keeps the sponsor; a setup in B, or one not completed, removes
// it.
boost::asio::awaitable<void> SponsorRecords::take_back_unless_joined(const td_core::SetupStatus& status) {
    if (!pending_) co_return;
    auto named = co_await pending_->get();
    if (!named) {
        TD_WARN(kTarget, "reading the pending sponsor failed", {"error", named.error()});
        co_return;
    }
    if (!*named) co_return;
    // The device's completed setup names the space this sponsor confirmed the join into: the join
    // was confirmed and finished, and only the clearing of its name failed.
    if (status.has_completed && status.space_id && (*named)->space_id == status.space_id) {
        TD_INFO(kTarget, "the join into the sponsor's space was finished; its sponsor stays listed",
                {"sponsor_device_id", (*named)->device.str()});
        co_await keep();
        co_return;
    }
    co_await remove_rows((*named)->device);
}

boost::asio::awaitable<void> SponsorRecords::remove_rows(const td_core::DeviceId& sponsor) {
    // The name goes only once every row is gone, so a failure here is retried at the next start.
    if (auto gone = co_await members_->remove(sponsor); !gone) {
        TD_WARN(kTarget, "removing the unconfirmed sponsor's member row failed", {"error", gone.error().to_string()});
        co_return;
    }
    if (auto gone = co_await trusted_peers_->remove(sponsor); !gone) {
        TD_WARN(kTarget, "removing the unconfirmed sponsor's trusted peer row failed", {"error", gone.error().to_string()});
        co_return;
    }
    if (peer_addresses_) {
        if (auto gone = co_await peer_addresses_->remove(sponsor); !gone) {
            TD_WARN(kTarget, "removing the unconfirmed sponsor's address failed", {"error", gone.error().to_string()});
            co_return;
        }
    }
    TD_INFO(kTarget, "the join was not confirmed; its sponsor is no longer listed", {"sponsor_device_id", sponsor.str()});
    // Used here just to clear the note, as the rows are already gone.
    co_await keep();
}

}  // namespace td_application::pairing_outbound
