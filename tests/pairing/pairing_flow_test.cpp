// Whole pairings between two devices, each in its own profile, over loopback and the rendezvous
// stand-in: the sponsor's orchestrator and handshake against the joiner's handshake and redeem.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "pairing/pairing_devices.hpp"
#include "td_test/eventually.hpp"
#include "td_test/proc_status.hpp"
#include "tdlib/p2p/relay.hpp"
#include "tdlib/async/cancel_after.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/loopback_prefix.hpp"
#include "td_test/rendezvous_stand_in.hpp"
#include "td_test/temp_dir.hpp"
#include "td_infra/pairing/wire.hpp"

namespace pairing_pairing_flow_test {

namespace {

using namespace td_pairing_test;
using namespace std::chrono_literals;
namespace msg = td_core::pairing::message;
using td_core::pairing::PairingMessage;
using td_core::pairing::RejectReason;
using Notice = inbound::PairingCompletionNotice;
using RedeemCommand = td_application::usecases::pairing::redeem_invitation::RedeemPairingInvitationCommand;

constexpr const char* kSpace = "2f0c9a52-3d4e-4b8a-9f61-0d1e2a3b4c5d";
constexpr const char* kPassphrase = "correct horse battery staple";

struct PairingFlow : ::testing::Test {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    td_test::TempDir dir;
    td_test::RendezvousStandIn rendezvous{dir.path()};
    std::unique_ptr<PairingDevice> sponsor;
    std::unique_ptr<PairingDevice> joiner;

    void SetUp() override { rendezvous.serve_as_service(); }

    // A sponsor with a space (unless `with_space` is false) and a fresh joiner.
    // The devices, the sponsor registered with a relay of its own on loopback (returned).
    std::shared_ptr<tdlib::p2p::RelayServer> make_devices_behind_relay() {
        auto relay = tdlib::p2p::RelayServer::start(rt.executor(), {.listen_ip = "127.0.0.1", .port = 0}).value();
        DeviceOptions sponsor_options;
        sponsor_options.relay_urls = {"relay://127.0.0.1:" + std::to_string(relay->port())};
        make_devices(sponsor_options);
        EXPECT_TRUE(td_test::eventually([&] { return !sponsor->node.endpoint->dial_address().relay_urls.empty(); }, 10s));
        return relay;
    }

    void make_devices(DeviceOptions sponsor_options = {}, DeviceOptions joiner_options = {}, bool with_space = true) {
        if (sponsor_options.device_id.empty()) sponsor_options.device_id = "dev-sponsor";
        if (joiner_options.device_id.empty()) joiner_options.device_id = "dev-joiner";
        sponsor_options.device_name = "Desk";
        joiner_options.device_name = "Laptop";
        sponsor = std::make_unique<PairingDevice>(rt, dir / "sponsor", rendezvous.base_url(), rendezvous.ca_file(),
                                                  sponsor_options);
        joiner = std::make_unique<PairingDevice>(rt, dir / "joiner", rendezvous.base_url(), rendezvous.ca_file(),
                                                 joiner_options);
        if (with_space) sponsor->create_space(rt, kSpace, kPassphrase);
    }

    // Between rows of a table: the devices go, and their profiles with them.
    void drop_devices() {
        sponsor.reset();
        joiner.reset();
        std::filesystem::remove_all(dir / "sponsor");
        std::filesystem::remove_all(dir / "joiner");
    }

    std::string issue() { return rt.block_on(sponsor->facade->issue_pairing_invitation()).value().code; }

    std::expected<td_application::usecases::pairing::redeem_invitation::RedeemPairingInvitationResult,
                  td_core::JoinerHandshakeError>
    redeem(const std::string& code, const std::string& passphrase = kPassphrase) {
        return rt.block_on(joiner->facade->redeem_pairing_invitation(RedeemCommand{code, passphrase}));
    }
    // The joiner redeems `code`; told to wait for guessers' failures on a network or relay it
    // shares with them, it tries once more when told. Also how long it took in all.
    std::pair<std::expected<td_application::usecases::pairing::redeem_invitation::RedeemPairingInvitationResult,
                            td_core::JoinerHandshakeError>,
              std::chrono::steady_clock::duration>
    redeem_waiting_as_told(const std::string& code) {
        const auto t0 = std::chrono::steady_clock::now();
        auto result = redeem(code);
        const std::string prefix = "too many failed invitation codes from this network or relay; try again in ";
        if (!result) {
            const auto text = result.error().to_string();
            if (const auto at = text.find(prefix); at != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::seconds(std::stoi(text.substr(at + prefix.size()))) + 500ms);
                result = redeem(code);
            }
        }
        return {std::move(result), std::chrono::steady_clock::now() - t0};
    }
    std::string redeem_error(const std::string& code, const std::string& passphrase = kPassphrase) {
        auto r = redeem(code, passphrase);
        return r ? std::string("ok") : r.error().to_string();
    }

    std::size_t parked() { return rt.block_on(sponsor->handles->sponsor->parked_count()); }
    std::size_t member_count(PairingDevice& d) { return rt.block_on(d.members->list()).value().size(); }
    std::size_t trusted_count(PairingDevice& d) { return rt.block_on(d.trusted->list()).value().size(); }
    std::size_t address_count(PairingDevice& d) { return rt.block_on(d.addresses->list()).value().size(); }
    std::size_t requests_to(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : rendezvous.requests()) n += r.target == path;
        return n;
    }
    bool sessions_gone() {
        return td_test::eventually(
            [&] { return sponsor->transport().session_count() == 0 && joiner->transport().session_count() == 0; }, 10s);
    }
    // The next completion notice, waiting a bounded time for the sponsor's task to publish it.
    std::optional<Notice> next_notice(tdlib::async::broadcast::Receiver<Notice>& rx) {
        std::optional<Notice> got;
        td_test::eventually(
            [&] {
                auto r = rx.try_recv();
                if (r) got = std::move(*r);
                return got.has_value();
            },
            10s);
        return got;
    }

    // The joiner's Request, its claims true to its connection unless changed.
    msg::Request request_of(PairingDevice& d, const std::string& code) {
        auto blob = rt.block_on(d.transport().local_address_blob());
        return msg::Request{code, d.device_id(), "Laptop", rt.block_on(d.identity->ensure()).value(), {},
                            blob.value_or(td_core::pairing::Bytes{})};
    }
    std::string dial(const std::string& code) { return rt.block_on(joiner->transport().dial_by_invitation(code)).value(); }
    void send(const std::string& session, PairingMessage m) {
        ASSERT_TRUE(rt.block_on(joiner->transport().send(session, std::move(m))).has_value());
    }
    std::optional<PairingMessage> receive(const std::string& session) {
        return rt.block_on(joiner->transport().recv_next(session)).value();
    }
    // The next event of a sponsor played by hand, or a test failure after 10 s.
    td_core::pairing::PairingEvent next_event(td_core::pairing::PairingEventReceiver& rx) {
        tdlib::async::CancellationToken token;
        auto timer = rt.spawn(tdlib::async::cancel_after(10s, token));
        auto got = rt.block_on(rx.recv(token));
        timer.abort();
        if (!got) throw std::runtime_error("no pairing event within 10 s");
        return std::move(*got);
    }
};

TEST_F(PairingFlow, IssueThenRedeemPairsBothDevices) {
    make_devices();
    TD_LOG_CAPTURE_OR_SKIP(cap);
    auto notices = sponsor->handles->completions.subscribe();
    const std::string code = issue();
    cap->take();
    cap->take_spans();

    auto result = redeem(code);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto sponsor_fp = rt.block_on(sponsor->identity->ensure()).value();
    const auto joiner_fp = rt.block_on(joiner->identity->ensure()).value();
    EXPECT_EQ(*result, (td_application::usecases::pairing::redeem_invitation::RedeemPairingInvitationResult{
                           "dev-sponsor", sponsor_fp.as_str(), kSpace, "dev-joiner", joiner_fp.as_str()}));

    // Each side holds the other as member, trusted peer and known address.
    auto on_sponsor = rt.block_on(sponsor->members->get(td_core::DeviceId("dev-joiner"))).value();
    ASSERT_TRUE(on_sponsor);
    EXPECT_EQ(on_sponsor->device_name, "Laptop");
    EXPECT_EQ(on_sponsor->identity_fingerprint, joiner_fp);
    EXPECT_EQ(on_sponsor->sync_preferences, td_core::MemberSyncPreferences{});
    auto on_joiner = rt.block_on(joiner->members->get(td_core::DeviceId("dev-sponsor"))).value();
    ASSERT_TRUE(on_joiner);
    EXPECT_EQ(on_joiner->device_name, "Desk");
    EXPECT_EQ(on_joiner->identity_fingerprint, sponsor_fp);
    auto trusted_by_sponsor = rt.block_on(sponsor->trusted->get(td_core::DeviceId("dev-joiner"))).value();
    ASSERT_TRUE(trusted_by_sponsor);
    EXPECT_EQ(trusted_by_sponsor->local_device_id.str(), "dev-sponsor");
    auto trusted_by_joiner = rt.block_on(joiner->trusted->get(td_core::DeviceId("dev-sponsor"))).value();
    ASSERT_TRUE(trusted_by_joiner);
    EXPECT_EQ(trusted_by_joiner->peer_fingerprint, sponsor_fp);
    EXPECT_EQ(trusted_by_joiner->trusted_at, on_joiner->joined_at);
    auto joiner_address = rt.block_on(sponsor->addresses->get(td_core::DeviceId("dev-joiner"))).value();
    ASSERT_TRUE(joiner_address);
    EXPECT_EQ(joiner->transport().endpoint_id_of_address(joiner_address->addr_blob).value(),
              joiner->node.endpoint->id().bytes);
    auto sponsor_address = rt.block_on(joiner->addresses->get(td_core::DeviceId("dev-sponsor"))).value();
    ASSERT_TRUE(sponsor_address);
    EXPECT_EQ(sponsor->transport().endpoint_id_of_address(sponsor_address->addr_blob).value(),
              sponsor->node.endpoint->id().bytes);
    EXPECT_EQ(joiner->setup_status->get_status_now().value(),
              (td_core::SetupStatus{.has_completed = true, .space_id = std::string(kSpace)}));
    // The joiner now holds the space's key.
    EXPECT_EQ(*rt.block_on(joiner->space_access->current_master_key()).value(),
              *rt.block_on(sponsor->space_access->current_master_key()).value());

    EXPECT_EQ(next_notice(notices), (Notice{Notice::JoinerAdmitted{"dev-joiner", "Laptop", joiner_fp.as_str()}}));
    EXPECT_EQ(requests_to("/v1/pairings/consume"), 1u);
    EXPECT_TRUE(sessions_gone());
    EXPECT_EQ(parked(), 0u);
    EXPECT_EQ(rt.block_on(sponsor->holder->size()), 0u);
    EXPECT_TRUE(cap->find("F1 ensure_reachable_all completed"));

    // The code is a bearer secret: no event or span field carries it.
    for (const auto& event : cap->take())
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(code), std::string::npos) << event.message;
    for (const auto& span : cap->take_spans())
        for (const auto& [name, value] : span.fields) EXPECT_EQ(value.find(code), std::string::npos) << span.name;
}

TEST_F(PairingFlow, FailedRedeemsStoreNothing) {
    struct Case {
        const char* name;
        std::function<void(PairingFlow&)> arrange;        // after the devices exist
        std::function<std::string(PairingFlow&)> code;    // the code the joiner types
        const char* passphrase;
        const char* expected;
        std::optional<Notice> notice;
        DeviceOptions sponsor_options{};
        DeviceOptions joiner_options{};
        bool sponsor_has_space = true;
    };
    const auto issued = [](PairingFlow& t) { return t.issue(); };
    const std::vector<Case> cases = {
        {"unknown at the service", {}, [](PairingFlow&) { return std::string("TD-404"); }, kPassphrase,
         "invitation not found", std::nullopt},
        {"unknown to the sponsor", {},
         [](PairingFlow& t) {
             auto code = t.issue();
             (void)t.rt.block_on(t.sponsor->holder->clear());
             return code;
         },
         kPassphrase, "sponsor did not recognise the invitation code", std::nullopt},
        {"used at its expiry instant", {},
         [](PairingFlow& t) {
             auto issued = t.rt.block_on(t.sponsor->facade->issue_pairing_invitation()).value();
             t.sponsor->clock->set_ms(issued.expires_at.unix_millis());
             return issued.code;
         },
         kPassphrase, "sponsor did not recognise the invitation code",
         Notice{Notice::PairingFailed{"invitation expired before joiner request arrived"}}},
        {"wrong passphrase", {}, issued, "not the passphrase", "wrong passphrase", std::nullopt},
        // Another key under the joiner's id (the same key again is admitted as it was).
        {"joiner's id already a member of the sponsor with another key",
         [](PairingFlow& t) {
             const td_core::SpaceMember m{td_core::DeviceId("dev-joiner"), "Old laptop",
                                          t.rt.block_on(t.sponsor->identity->ensure()).value(), {}, {}};
             ASSERT_TRUE(t.rt.block_on(t.sponsor->members->upsert(m)));
         },
         issued, kPassphrase,
         "sponsor internal error: admit_member: member `dev-joiner` has already been admitted",
         Notice{Notice::PairingFailed{"admit_member failed: member `dev-joiner` has already been admitted"}}},
        {"sponsor without a key slot", {}, issued, kPassphrase,
         "sponsor internal error: prepare_join_offer: space not initialized", std::nullopt, {}, {}, false},
        {"joiner already set up",
         [](PairingFlow& t) {
             ASSERT_TRUE(t.joiner->setup_status->set_status_now({.has_completed = true, .space_id = "own"}));
         },
         issued, kPassphrase,
         "this device already belongs to a space; switch spaces to join another one", std::nullopt},
        // A reset clears only the setup status: the key slot and the history it opens stay.
        {"joiner reset after its setup",
         [](PairingFlow& t) {
             t.joiner->create_space(t.rt, "own", "own passphrase");
             ASSERT_TRUE(t.joiner->setup_status->set_status_now({.has_completed = false, .space_id = std::nullopt}));
         },
         issued, kPassphrase,
         "this device still holds the key of the space it was set up with; initialize with that space's passphrase to use it again, then switch spaces to join another one", std::nullopt},
        // A join the sponsor confirmed and the device did not finish: the next start finishes it
        // with the key material it staged, which another handshake would replace.
        {"joiner's confirmed join not finished",
         [](PairingFlow& t) {
             ASSERT_TRUE(t.joiner->setup_status->set_status_now({.has_completed = false, .space_id = "joined"}));
         },
         issued, kPassphrase,
         "this device cannot join a space now: a join the sponsor confirmed is not finished yet; the next start of the "
         "daemon settles it", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_devices(c.sponsor_options, c.joiner_options, c.sponsor_has_space);
        if (c.arrange) c.arrange(*this);
        auto notices = sponsor->handles->completions.subscribe();
        const std::size_t sponsor_members = member_count(*sponsor);
        const std::size_t resolves = requests_to("/v1/pairings/resolve");
        const auto status_before = joiner->setup_status->get_status_now().value();
        const auto joiner_slot = joiner->dir() / "vault/keyslot.json";
        const std::string slot_before = std::filesystem::exists(joiner_slot) ? td_test::read_file(joiner_slot) : "";
        const std::string code = c.code(*this);

        EXPECT_EQ(redeem_error(code, c.passphrase), c.expected);
        if (c.notice) {
            EXPECT_EQ(next_notice(notices), c.notice);
        }
        EXPECT_EQ(member_count(*sponsor), sponsor_members);
        EXPECT_EQ(trusted_count(*sponsor), 0u);
        EXPECT_EQ(address_count(*sponsor), 0u);
        EXPECT_EQ(member_count(*joiner), 0u);
        EXPECT_EQ(trusted_count(*joiner), 0u);
        EXPECT_EQ(address_count(*joiner), 0u);
        EXPECT_EQ(joiner->setup_status->get_status_now().value(), status_before);
        EXPECT_TRUE(sessions_gone());
        EXPECT_TRUE(td_test::eventually([&] { return parked() == 0; }));
        if (std::string(c.name) == "joiner already set up" || std::string(c.name) == "joiner reset after its setup" ||
            std::string(c.name) == "joiner's confirmed join not finished") {
            EXPECT_EQ(requests_to("/v1/pairings/resolve"), resolves) << "refused before any request";
        }
        // A failed redeem leaves the joiner's key slot as it found it, also one that failed after
        // the offered key material was written (the sponsor refused to admit it).
        EXPECT_EQ(std::filesystem::exists(joiner_slot) ? td_test::read_file(joiner_slot) : "", slot_before);
        if (std::string(c.name) == "sponsor without a key slot") {
            EXPECT_FALSE(std::filesystem::exists(sponsor->dir() / "vault/keyslot.json"));
        }
        if (std::string(c.name) == "wrong passphrase") {
            // The joiner failed alone; the sponsor released the session, and the code is used up.
            EXPECT_EQ(requests_to("/v1/pairings/consume"), 1u);
            EXPECT_EQ(redeem_error(code), "invitation has expired");
        }
        drop_devices();
    }
}

// The sponsor's id already a member of the joiner under another key (the same key again is
// taken as it was).
TEST_F(PairingFlow, SponsorAlreadyAMemberOfTheJoinerFailsAfterTheSponsorAdmitted) {
    make_devices();
    const td_core::SpaceMember m{td_core::DeviceId("dev-sponsor"), "Desk", rt.block_on(joiner->identity->ensure()).value(),
                                 {}, {}};
    ASSERT_TRUE(rt.block_on(joiner->members->upsert(m)));
    EXPECT_EQ(redeem_error(issue()), "internal error: admit_member: member `dev-sponsor` has already been admitted");
    EXPECT_EQ(trusted_count(*joiner), 0u);
    EXPECT_EQ(member_count(*sponsor), 1u) << "the sponsor had admitted and confirmed";
}

TEST_F(PairingFlow, AFailingConsumeDoesNotStopTheOffer) {
    make_devices();
    rendezvous.script("/v1/pairings/consume", td_test::StandInReply{503, "{}"});
    auto result = redeem(issue());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(requests_to("/v1/pairings/consume"), 1u);
    EXPECT_EQ(member_count(*sponsor), 1u);
}

TEST_F(PairingFlow, SponsorSideRejections) {
    const auto other_fingerprint = td_core::IdentityFingerprint::parse("ABCD1234EFGH5678").value();
    struct Case {
        const char* name;
        std::function<void(PairingFlow&, msg::Request&)> change;
        std::function<PairingMessage(const msg::KeyslotOffer&)> answer;  // none: the joiner stays silent
        RejectReason expected;
        std::optional<Notice> notice;
    };
    const std::vector<Case> cases = {
        {"fingerprint of another key",
         [&](PairingFlow&, msg::Request& r) { r.identity_fingerprint = other_fingerprint; }, {},
         {RejectReason::Kind::Internal,
          "joiner identity mismatch: claimed identity fingerprint is not the connection's proven key"},
         std::nullopt},
        {"address of another endpoint",
         [](PairingFlow& t, msg::Request& r) { r.transport_address_blob = *t.rt.block_on(t.sponsor->transport().local_address_blob()); },
         {}, {RejectReason::Kind::Internal, "joiner identity mismatch: claimed transport address names another endpoint"},
         std::nullopt},
        {"proof that does not verify", {},
         [](const msg::KeyslotOffer&) { return PairingMessage(msg::ChallengeResponse{td_core::pairing::Bytes(32, 7)}); },
         {RejectReason::Kind::PassphraseMismatch, {}},
         Notice{Notice::PairingFailed{"joiner proof rejected (passphrase mismatch)"}}},
        {"no answer within the limit", {}, {}, {RejectReason::Kind::Timeout, {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool times_out = c.expected.kind == RejectReason::Kind::Timeout;
        DeviceOptions sponsor_options;
        sponsor_options.limits.handshake_ttl = times_out ? 300ms : 60s;
        make_devices(sponsor_options);
        auto notices = sponsor->handles->completions.subscribe();
        const std::string code = issue();
        const auto session = dial(code);
        auto request = request_of(*joiner, code);
        if (c.change) c.change(*this, request);
        send(session, request);
        auto first = receive(session);
        ASSERT_TRUE(first);
        if (auto* offer = std::get_if<msg::KeyslotOffer>(&*first)) {
            EXPECT_EQ(offer->space_id, kSpace);
            EXPECT_EQ(offer->challenge_nonce.size(), 32u);
            if (c.answer) send(session, c.answer(*offer));
            first = receive(session);
            ASSERT_TRUE(first);
        }
        EXPECT_EQ(*first, PairingMessage(msg::Reject{c.expected}));
        EXPECT_EQ(receive(session), std::nullopt) << "the sponsor closed the session";
        (void)rt.block_on(joiner->transport().close(session, "done"));
        if (c.notice) {
            EXPECT_EQ(next_notice(notices), c.notice);
        }
        EXPECT_EQ(member_count(*sponsor), 0u);
        EXPECT_EQ(trusted_count(*sponsor), 0u);
        EXPECT_EQ(address_count(*sponsor), 0u);
        EXPECT_TRUE(sessions_gone());
        EXPECT_EQ(parked(), 0u);
        drop_devices();
    }
}

// A sponsor switching spaces admits no one into the space it is leaving: neither a joiner whose
// request comes while the switch holds it, nor one it made an offer to before the switch began.
// Each is declined; once the switch has ended a new invitation pairs.
TEST_F(PairingFlow, ASponsorSwitchingSpacesDeclinesJoiners) {
    make_devices();
    auto notices = sponsor->handles->completions.subscribe();
    const Notice declined{Notice::PairingFailed{"joiner declined: this device is switching spaces"}};
    const auto nothing_admitted = [&] {
        EXPECT_EQ(member_count(*sponsor), 0u);
        EXPECT_EQ(trusted_count(*sponsor), 0u);
        EXPECT_EQ(member_count(*joiner), 0u);
        EXPECT_FALSE(joiner->setup_status->get_status_now().value().has_completed);
        EXPECT_TRUE(sessions_gone());
        EXPECT_EQ(parked(), 0u);
    };
    const std::string offered_before = issue();
    {
        SCOPED_TRACE("request while the switch holds the sponsor");
        const std::string by_hand = issue(), redeemed = issue();
        td_core::SpaceSwitchPause::Hold switching(sponsor->switch_pause);
        // No key slot is offered: the answer to the request is the refusal.
        const auto session = dial(by_hand);
        send(session, request_of(*joiner, by_hand));
        auto answer = receive(session);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, PairingMessage(msg::Reject{RejectReason{RejectReason::Kind::UserRejected, {}}}));
        (void)rt.block_on(joiner->transport().close(session, "done"));
        EXPECT_EQ(next_notice(notices), declined);
        // What the joiner's user is told.
        EXPECT_EQ(redeem_error(redeemed), "sponsor declined the pairing request");
        EXPECT_EQ(next_notice(notices), declined);
        nothing_admitted();
    }
    {
        SCOPED_TRACE("offer before the switch, proof during it");
        const auto session = dial(offered_before);
        send(session, request_of(*joiner, offered_before));
        auto offer = receive(session);
        ASSERT_TRUE(offer && std::holds_alternative<msg::KeyslotOffer>(*offer));
        td_core::SpaceSwitchPause::Hold switching(sponsor->switch_pause);
        // A proof that verifies: the space's key over the offer, as a joiner with the passphrase builds it.
        const auto& keyslot_offer = std::get<msg::KeyslotOffer>(*offer);
        std::array<std::uint8_t, 32> nonce{};
        std::copy(keyslot_offer.challenge_nonce.begin(), keyslot_offer.challenge_nonce.end(), nonce.begin());
        auto key = rt.block_on(sponsor->space_access->current_master_key()).value().value();
        auto proof = rt.block_on(joiner->proof->build_proof(keyslot_offer.session_id, kSpace, nonce, key));
        send(session, msg::ChallengeResponse{std::move(proof.hmac)});
        auto answer = receive(session);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, PairingMessage(msg::Reject{RejectReason{RejectReason::Kind::UserRejected, {}}}));
        (void)rt.block_on(joiner->transport().close(session, "done"));
        EXPECT_EQ(next_notice(notices), declined);
        nothing_admitted();
    }
    auto result = redeem(issue());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(member_count(*sponsor), 1u);
}

TEST_F(PairingFlow, ASecondRequestMidHandshakeIsIgnored) {
    make_devices();
    TD_LOG_CAPTURE_OR_SKIP(cap);
    const std::string code = issue();
    const auto session = dial(code);
    send(session, request_of(*joiner, code));
    auto offer = receive(session);
    ASSERT_TRUE(offer && std::holds_alternative<msg::KeyslotOffer>(*offer));
    cap->take();
    send(session, request_of(*joiner, code));
    ASSERT_TRUE(td_test::eventually([&] { return cap->find("unexpected mid-handshake message from joiner").has_value(); }));
    EXPECT_EQ(parked(), 1u) << "the handshake still waits for the proof";
    // The joiner leaves: the sponsor releases what it kept.
    (void)rt.block_on(joiner->transport().close(session, "gone"));
    EXPECT_TRUE(td_test::eventually([&] { return parked() == 0; }));
    EXPECT_TRUE(sessions_gone());
}

TEST_F(PairingFlow, AConfirmThatIsNotTheSponsorsKeyFailsTheJoinerAndStoresNothing) {
    using td_core::pairing::PairingEvent;
    DeviceOptions sponsor_options;
    sponsor_options.run_sponsor = false;
    make_devices(sponsor_options);
    auto events = rt.block_on(sponsor->transport().subscribe()).value();
    const std::string code = issue();
    auto redeeming = rt.spawn(joiner->facade->redeem_pairing_invitation(RedeemCommand{code, kPassphrase}));

    // The sponsor, played by hand, offers its real key slot and then confirms as someone else.
    auto incoming = std::get<PairingEvent::Incoming>(next_event(events).value);
    auto offer = rt.block_on(sponsor->space_access->prepare_join_offer(td_core::SpaceId(kSpace), "")).value();
    PairingMessage keyslot = msg::KeyslotOffer{
        kSpace, offer.keyslot_blob, td_core::pairing::Bytes(offer.challenge_nonce.begin(), offer.challenge_nonce.end()),
        incoming.session};
    ASSERT_TRUE(rt.block_on(sponsor->transport().send(incoming.session, keyslot)));
    auto response = std::get<PairingEvent::MessageReceived>(next_event(events).value);
    ASSERT_TRUE(std::holds_alternative<msg::ChallengeResponse>(response.message));
    PairingMessage confirm = msg::Confirm{kSpace, "dev-sponsor", "Desk",
                                          td_core::IdentityFingerprint::parse("ABCD1234EFGH5678").value(), {}};
    ASSERT_TRUE(rt.block_on(sponsor->transport().send(incoming.session, confirm)));

    auto result = rt.block_on(redeeming.join()).value();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "internal error: sponsor identity mismatch: claimed identity fingerprint is not the connection's proven key");
    EXPECT_EQ(member_count(*joiner), 0u);
    EXPECT_EQ(trusted_count(*joiner), 0u);
    EXPECT_EQ(address_count(*joiner), 0u);
    EXPECT_FALSE(joiner->setup_status->get_status_now().value().has_completed);
    EXPECT_EQ(joiner->transport().session_count(), 0u);
    (void)rt.block_on(sponsor->transport().close(incoming.session, "done"));
}

// A host of its own making: raw pairing connections from keys it makes up.
struct Stranger {
    std::shared_ptr<tdlib::p2p::Endpoint> endpoint;
    td_core::IdentityFingerprint fingerprint;

    Stranger(tdlib::async::Runtime& rt, PairingDevice& sponsor, std::uint8_t seed)
        : endpoint(bind(rt, seed)), fingerprint(sponsor.fingerprints->derive_fingerprint(endpoint->id().bytes).value()) {}
    static std::shared_ptr<tdlib::p2p::Endpoint> bind(tdlib::async::Runtime& rt, std::uint8_t seed) {
        tdlib::p2p::EndpointConfig c;
        c.secret_seed.fill(seed);
        c.bind_ip = "127.0.0.1";
        return tdlib::p2p::Endpoint::bind(rt.executor(), c).value();
    }
    ~Stranger() { endpoint->close(); }

    struct Session {
        tdlib::p2p::Connection conn;
        tdlib::p2p::SendStream send;
        tdlib::p2p::RecvStream recv;
    };
    // A connection to `sponsor` with `frames` written on its stream.
    Session open(tdlib::async::Runtime& rt, PairingDevice& sponsor, const std::vector<PairingMessage>& frames) {
        return open(rt, sponsor.node.endpoint->dial_address(), frames);
    }
    Session open(tdlib::async::Runtime& rt, const tdlib::p2p::DialAddress& to, const std::vector<PairingMessage>& frames) {
        return try_open(rt, to, frames).value();
    }
    // The same, or why the connection failed.
    std::expected<Session, std::string> try_open(tdlib::async::Runtime& rt, const tdlib::p2p::DialAddress& to,
                                                 const std::vector<PairingMessage>& frames) {
        auto conn = rt.block_on(endpoint->connect(to, std::string(td_infra::pairing::kPairingAlpn)));
        if (!conn) return std::unexpected(conn.error().to_string());
        // A connection refused on arrival may be closed before its stream opens.
        auto bi = rt.block_on(conn->open_bi());
        if (!bi) return Session{std::move(*conn), {}, {}};
        td_core::pairing::Bytes bytes;
        for (const auto& m : frames) {
            auto frame = td_infra::pairing::encode_frame(m);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        (void)rt.block_on(bi->first.write_all(bytes));
        return Session{std::move(*conn), std::move(bi->first), std::move(bi->second)};
    }
    msg::Request request(const std::string& code) const { return {code, "dev-stranger", "Stranger", fingerprint, {}, {}}; }
};

// A TCP hop on loopback whose outgoing side is bound to `source`: a peer dialling it reaches the
// sponsor from that address, as from another host (its TLS runs end to end through the hop). In
// front of a relay it may play one that predates telling an endpoint where the dials it answers
// come from: the "connected" frame's payload is dropped on the way back.
class SourceHop {
public:
    enum class Relay { AsItIs, NamingNoDialler };
    SourceHop(tdlib::async::Runtime& rt, const std::string& source, const tdlib::p2p::DialAddress& target,
              Relay relay = Relay::AsItIs)
        : acceptor_(std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))),
          target_(target) {
        const auto to = target.direct.at(0);
        const auto to_ip = to.family == tdlib::p2p::SocketAddr::Family::V6
                               ? boost::asio::ip::address(boost::asio::ip::address_v6(to.ip))
                               : boost::asio::ip::address(boost::asio::ip::address_v4({to.ip[0], to.ip[1], to.ip[2], to.ip[3]}));
        task_ = rt.spawn(serve(acceptor_, boost::asio::ip::make_address(source), tcp::endpoint(to_ip, to.port), hops_, relay));
    }
    ~SourceHop() {
        task_.abort();
        std::lock_guard lk(hops_->mu);
        for (const auto& h : hops_->tasks) h.abort();
    }
    // The sponsor's id, reached through this hop.
    tdlib::p2p::DialAddress dial_address() const {
        auto d = target_;
        d.direct = {tdlib::p2p::SocketAddr::v4({127, 0, 0, 1}, acceptor_->local_endpoint().port())};
        d.relay_urls.clear();
        return d;
    }

private:
    using tcp = boost::asio::ip::tcp;
    struct Hops {
        std::mutex mu;
        std::vector<tdlib::async::AbortHandle> tasks;
    };
    static boost::asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
        std::vector<std::uint8_t> buf(16 * 1024);
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) {
                boost::system::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            auto [wec, wn] = co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), n),
                                                               boost::asio::as_tuple(boost::asio::use_awaitable));
            if (wec) co_return;
        }
    }
    // The relay's first frame on a link: its type byte and 16-bit length; "connected" (8) goes on
    // without its payload. Then the rest as it comes.
    static boost::asio::awaitable<void> naming_no_dialler(tcp::socket& from, tcp::socket& to) {
        constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        std::array<std::uint8_t, 3> head{};
        auto [hec, hn] = co_await boost::asio::async_read(from, boost::asio::buffer(head), tuple);
        if (hec) co_return;
        if (head[0] == 8) {
            std::vector<std::uint8_t> payload((std::size_t{head[1]} << 8) | head[2]);
            auto [pec, pn] = co_await boost::asio::async_read(from, boost::asio::buffer(payload), tuple);
            if (pec) co_return;
            head[1] = head[2] = 0;
        }
        auto [wec, wn] = co_await boost::asio::async_write(to, boost::asio::buffer(head), tuple);
        if (wec) co_return;
        co_await pump(from, to);
    }
    static boost::asio::awaitable<void> hop(tcp::socket in, boost::asio::ip::address source, tcp::endpoint to, Relay relay) {
        using namespace boost::asio::experimental::awaitable_operators;
        constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        tcp::socket out(in.get_executor());
        out.open(source.is_v6() ? tcp::v6() : tcp::v4());
        out.bind({source, 0});
        auto [ec] = co_await out.async_connect(to, tuple);
        if (ec) co_return;
        auto forth = pump(in, out);
        auto back = relay == Relay::NamingNoDialler ? naming_no_dialler(out, in) : pump(out, in);
        co_await (std::move(forth) && std::move(back));

    }
    static boost::asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, boost::asio::ip::address source,
                                              tcp::endpoint to, std::shared_ptr<Hops> hops, Relay relay) {
        for (;;) {
            auto [ec, sock] = co_await acceptor->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            auto h = tdlib::async::spawn(co_await boost::asio::this_coro::executor, hop(std::move(sock), source, to, relay));
            std::lock_guard lk(hops->mu);
            hops->tasks.push_back(h.abort_handle());
        }
    }

    std::shared_ptr<tcp::acceptor> acceptor_;
    tdlib::p2p::DialAddress target_;
    std::shared_ptr<Hops> hops_ = std::make_shared<Hops>();
    tdlib::async::JoinHandle<void> task_;
};

// The sponsor's next frame on a raw session, or nothing when the stream ended.
std::optional<PairingMessage> read_frame(tdlib::async::Runtime& rt, tdlib::p2p::RecvStream& recv) {
    std::array<std::uint8_t, td_infra::pairing::kFrameHeaderBytes> header{};
    if (!rt.block_on(recv.read_exact(header))) return std::nullopt;
    td_core::pairing::Bytes body(td_infra::pairing::frame_body_length(header));
    if (!rt.block_on(recv.read_exact(body))) return std::nullopt;
    return td_infra::pairing::decode_body(body).value();
}

bool closed_by_sponsor(const tdlib::p2p::Connection& conn) {
    return td_test::eventually([&] { return conn.close_reason().has_value(); }, 10s);
}

// One try of a guesser under key `key`: its codes on one connection to `to`, and the sponsor's
// answer, after which the sponsor closes the connection and gives its place back; why the
// connection failed when there was none.
// The sponsor reached only through its relay, the relay reached through `hop` (from its address).
tdlib::p2p::DialAddress through_relay(PairingDevice& sponsor, const SourceHop& hop) {
    auto to = sponsor.node.endpoint->dial_address();
    to.direct.clear();
    to.relay_urls = {fmt::format("relay://127.0.0.1:{}", hop.dial_address().direct.at(0).port)};
    return to;
}

std::expected<std::optional<PairingMessage>, std::string> guess_once(tdlib::async::Runtime& rt, PairingDevice& sponsor,
                                                                     const tdlib::p2p::DialAddress& to, std::uint8_t key,
                                                                     const std::vector<std::string>& codes) {
    const auto held_before = sponsor.transport().accepted_count();
    Stranger guesser(rt, sponsor, key);
    std::vector<PairingMessage> frames;
    for (const auto& c : codes) frames.push_back(guesser.request(c));
    auto s = guesser.try_open(rt, to, frames);
    if (!s) return std::unexpected(s.error());
    auto answer = read_frame(rt, s->recv);
    EXPECT_EQ(read_frame(rt, s->recv), std::nullopt);
    EXPECT_TRUE(closed_by_sponsor(s->conn));
    EXPECT_TRUE(td_test::eventually([&] { return sponsor.transport().accepted_count() == held_before; }, 10s));
    return answer;
}

std::size_t count_events(td_test::LogCapture& cap, const std::string& message) {
    std::size_t n = 0;
    for (const auto& e : cap.take()) n += e.message == message;
    return n;
}

TEST_F(PairingFlow, RejectedSessionsHeldOpenDoNotKeepAGenuineJoinerOut) {
    make_devices();
    TD_LOG_CAPTURE_OR_SKIP(cap);
    cap->take();
    // Keys enough to fill every session slot four times over, each from an address of its own
    // (the joiner's address is its own too), each opening sessions that are rejected at once and
    // then keep sending; the stranger holds every handle.
    std::vector<std::unique_ptr<SourceHop>> hops;
    std::vector<std::unique_ptr<Stranger>> strangers;
    std::vector<Stranger::Session> held;
    const std::vector<PairingMessage> rejected_then_more(200, msg::ChallengeResponse{td_core::pairing::Bytes(32, 1)});
    for (std::uint8_t k = 0; k < 16; ++k) {
        hops.push_back(std::make_unique<SourceHop>(rt, fmt::format("127.0.5.{}", 2 + k), sponsor->node.endpoint->dial_address()));
        strangers.push_back(std::make_unique<Stranger>(rt, *sponsor, static_cast<std::uint8_t>(0x60 + k)));
        for (int i = 0; i < 4; ++i) held.push_back(strangers.back()->open(rt, hops.back()->dial_address(), rejected_then_more));
    }
    for (auto& s : held) ASSERT_TRUE(closed_by_sponsor(s.conn));
    EXPECT_TRUE(td_test::eventually([&] { return sponsor->transport().accepted_count() == 0; }, 10s));
    // Nothing after the Reject is read, so nothing of it is logged either.
    EXPECT_EQ(count_events(*cap, "unexpected mid-handshake message from joiner"), 0u);

    auto result = redeem(issue());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(member_count(*sponsor), 1u);
}

// Guessers from addresses of their own, one key per try: each address has its codes checked until
// it has failed a few times, and once 10 have failed in all, an address that has failed is not
// checked again; the genuine joiner, from an address that has not failed, still pairs.
TEST_F(PairingFlow, GuessedCodesPastTheLimitsAreRefusedWhileTheRightCodeStillPairs) {
    make_devices();
    // The refusals are read from the log: without the capture the test fails, it does not skip.
    auto* cap = &td_test::log_capture();
    const std::string code = issue();
    cap->take();
    const inbound::FailedCodeLimits limits;
    const RejectReason mismatch{RejectReason::Kind::InvitationMismatch, {}};
    // Refused: told why, and when to try again (within the minute failures count for).
    const auto refused = [](const std::optional<PairingMessage>& m) {
        const auto* reject = m ? std::get_if<msg::Reject>(&*m) : nullptr;
        if (!reject || reject->reason.kind != RejectReason::Kind::Internal) return false;
        const std::string prefix = "too many failed invitation codes from this device or its network; try again in ";
        if (!reject->reason.text.starts_with(prefix) || !reject->reason.text.ends_with(" s")) return false;
        const auto seconds = std::stoi(reject->reason.text.substr(prefix.size()));
        return seconds >= 1 && seconds <= 60;
    };
    const auto sponsor_at = sponsor->node.endpoint->dial_address();
    std::map<std::string, std::unique_ptr<SourceHop>> hops;
    auto via = [&](const std::string& source) {
        auto& hop = hops[source];
        if (!hop) hop = std::make_unique<SourceHop>(rt, source, sponsor_at);
        return hop->dial_address();
    };
    std::uint8_t next_key = 0x80;
    // One code per connection, under a key never seen before: the right one after a wrong one is
    // never looked at.
    auto guess = [&](const std::string& source, std::vector<std::string> codes, std::optional<std::uint8_t> key = {}) {
        return guess_once(rt, *sponsor, via(source), key.value_or(next_key++), codes).value();
    };
    const struct {
        const char* source;
        std::size_t tries;
        std::size_t checked;  // the first tries get their codes checked, the rest are refused
        bool one_key;
    } guessers[] = {
        // One key, one address: its key's limit.
        {"127.0.0.2", limits.per_remote + 2, limits.per_remote, true},
        // A fresh key each try: its address's limit.
        // (Within its rate of new connections.)
        {"127.0.0.3", limits.per_source + 4, limits.per_source, false},
        {"127.0.0.4", limits.per_source + 1, limits.per_source, false},
        // 9 have failed: one more check reaches the total, and this address has failed from then on.
        {"127.0.0.5", 3, limits.total - 3 * limits.per_source, false},
    };
    std::size_t n = 0;
    for (const auto& g : guessers) {
        const std::uint8_t key = next_key++;
        for (std::size_t i = 0; i < g.tries; ++i, ++n) {
            SCOPED_TRACE(fmt::format("{} try {}", g.source, i));
            const auto answer =
                guess(g.source, {fmt::format("GUESS-{:04}", n), code}, g.one_key ? std::optional<std::uint8_t>(key) : std::nullopt);
            if (i < g.checked) EXPECT_EQ(answer, PairingMessage(msg::Reject{mismatch}));
            else EXPECT_TRUE(refused(answer));
        }
    }
    // One warning for each run of refusals.
    EXPECT_EQ(count_events(*cap, "too many failed invitation codes; refusing codes for a while"), 4u);

    // The genuine joiner's address has not failed: its code is checked, and pairs.
    auto result = redeem(code);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(member_count(*sponsor), 1u);

    // The guessers' addresses stay refused, whatever key and code they bring next.
    const std::string next = issue();
    EXPECT_TRUE(refused(guess("127.0.0.3", {next})));
    EXPECT_TRUE(refused(guess("127.0.0.5", {next})));
}

// One host of the local network cycling through the addresses it may take there (its attached
// IPv4 network, or its on-link IPv6 /64), a fresh key and a wrong code each time: its network's
// failures stop at the network's share, far below the ceiling that would shut pairing for
// everyone, and it is told why; a joiner from another host there pairs within a minute.
TEST_F(PairingFlow, OneHostCyclingItsNetworksAddressesStopsAtTheNetworksShare) {
    const inbound::FailedCodeLimits limits;
    const int addresses = static_cast<int>(limits.per_shared) + 1;
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "an on-link IPv6 /64" : "the attached IPv4 network");
        // The /64's last address is the sponsor's (and the joiner's, dialling it from there).
        std::unique_ptr<td_test::LoopbackPrefix> own64;
        DeviceOptions sponsor_options;
        if (v6) {
            own64 = std::make_unique<td_test::LoopbackPrefix>(addresses + 1);
            ASSERT_TRUE(own64->ok()) << "cannot give IPv6 addresses to lo here";
            ASSERT_TRUE(own64->seen_on_link());
            sponsor_options.bind_ip = own64->address(addresses + 1);
        }
        make_devices(sponsor_options);
        const std::string code = issue();
        const auto sponsor_at = sponsor->node.endpoint->dial_address();
        const PairingMessage mismatch(msg::Reject{{RejectReason::Kind::InvitationMismatch, {}}});
        std::size_t checked = 0;
        std::optional<PairingMessage> last;
        for (int i = 0; i < addresses; ++i) {
            SCOPED_TRACE(fmt::format("try {}", i));
            SourceHop hop(rt, v6 ? own64->address(1 + i) : fmt::format("127.0.8.{}", 1 + i), sponsor_at);
            auto answer = guess_once(rt, *sponsor, hop.dial_address(), static_cast<std::uint8_t>(0x80 + i),
                                     {fmt::format("GUESS-{:04}", i)});
            ASSERT_TRUE(answer) << answer.error();
            last = *answer;
            checked += last == mismatch;
        }
        EXPECT_EQ(checked, limits.per_shared);
        const auto* reject = last ? std::get_if<msg::Reject>(&*last) : nullptr;
        ASSERT_NE(reject, nullptr);
        EXPECT_TRUE(reject->reason.text.starts_with("too many failed invitation codes from this network or relay; try again in "))
            << reject->reason.text;

        const auto [result, took] = redeem_waiting_as_told(code);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_LT(took, 60s);
        EXPECT_EQ(member_count(*sponsor), 1u);
        drop_devices();
    }
}

// Strangers holding every pairing session they can, at the default limits, each adversary in its
// own way and all with a fresh key per connection: while they do, a joiner with the right code pairs.
TEST_F(PairingFlow, AJoinerPairsWhileStrangersHoldEverySessionTheyCan) {
    const td_infra::pairing::AcceptedSessionLimits defaults;
    const inbound::FailedCodeLimits failed_codes;
    // The joiner's own on-link /64, made for the row that needs it: 8 addresses for strangers, the
    // 9th for the sponsor (and the joiner, dialling it, comes from there too).
    std::unique_ptr<td_test::LoopbackPrefix> own64;
    auto relay = tdlib::p2p::RelayServer::start(rt.executor(), {.listen_ip = "127.0.0.1", .port = 0}).value();
    const std::string relay_url = "relay://127.0.0.1:" + std::to_string(relay->port());
    enum class Sends { Nothing, Trickle, HalfARequest };
    const struct {
        const char* name;
        Sends sends;
        bool through_relay;
        std::size_t addresses;
        std::size_t each;
        std::size_t held;  // what the sponsor holds of them at once
        bool own64 = false;
        std::size_t wrong_codes = 0;  // each address fails this many codes before it holds its sessions
    } rows[] = {
        {"silent, 16 addresses at their full share", Sends::Nothing, false, 16, defaults.per_source, defaults.total},
        {"a first frame trickled one byte every 0.5 s", Sends::Trickle, false, 16, defaults.per_source, defaults.total},
        {"half a request, then silence", Sends::HalfARequest, false, 16, defaults.per_source, defaults.total},
        // The relay's address is everyone's who dials through it: it is no one's share here.
        {"silent, through the sponsor's relay", Sends::Nothing, true, 16, 4, defaults.total},
        // Each is its own source, as the joiner is: they spend neither its share nor its codes.
        {"8 addresses of the joiner's own on-link /64, each failing codes, then silent", Sends::Nothing, false, 8,
         defaults.per_source, 8 * defaults.per_source, true, failed_codes.per_source},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.own64 && !own64) {
            own64 = std::make_unique<td_test::LoopbackPrefix>(9);
            ASSERT_TRUE(own64->ok()) << "cannot give IPv6 addresses to lo here";
            ASSERT_TRUE(own64->seen_on_link());
        }
        DeviceOptions sponsor_options;
        if (row.through_relay) sponsor_options.relay_urls = {relay_url};
        if (row.own64) sponsor_options.bind_ip = own64->address(9);
        make_devices(sponsor_options);
        if (row.through_relay) {
            ASSERT_TRUE(td_test::eventually([&] { return !sponsor->node.endpoint->dial_address().relay_urls.empty(); }, 10s));
        }
        const std::string code = issue();
        const auto mib_before = td_test::status_mib(::getpid(), "VmRSS");

        // Every stranger's address is a hop of its own: to the sponsor, or to the relay.
        tdlib::p2p::DialAddress relay_at{};
        relay_at.direct = {tdlib::p2p::SocketAddr::v4({127, 0, 0, 1}, relay->port())};
        std::vector<std::unique_ptr<SourceHop>> hops;
        std::vector<std::unique_ptr<Stranger>> strangers;
        std::vector<Stranger::Session> held;
        std::vector<tdlib::async::JoinHandle<void>> tricklers;
        std::uint8_t seed = 0x20;
        std::vector<tdlib::p2p::DialAddress> tos;
        for (std::size_t a = 0; a < row.addresses; ++a) {
            const auto source = row.own64 ? own64->address(static_cast<int>(a) + 1) : fmt::format("127.0.4.{}", 2 + a);
            hops.push_back(std::make_unique<SourceHop>(rt, source, row.through_relay ? relay_at : sponsor->node.endpoint->dial_address()));
            tos.push_back(row.through_relay ? through_relay(*sponsor, *hops.back()) : hops.back()->dial_address());
        }
        // Each failing what it may: past the total of failures, an address that failed is refused.
        std::size_t failed = 0;
        for (std::size_t a = 0; a < row.addresses; ++a)
            for (std::size_t i = 0; i < row.wrong_codes; ++i) {
                auto answer = guess_once(rt, *sponsor, tos[a], seed++, {fmt::format("GUESS-{:04}", seed)});
                ASSERT_TRUE(answer) << answer.error();
                ASSERT_TRUE(*answer && std::holds_alternative<msg::Reject>(**answer));
                failed += std::get<msg::Reject>(**answer).reason.kind == RejectReason::Kind::InvitationMismatch;
            }
        if (row.wrong_codes > 0) {
            EXPECT_GE(failed, failed_codes.total);
        }
        for (std::size_t a = 0; a < row.addresses; ++a) {
            const auto& to = tos[a];
            for (std::size_t i = 0; i < row.each; ++i) {
                strangers.push_back(std::make_unique<Stranger>(rt, *sponsor, seed++));
                const auto frame = td_infra::pairing::encode_frame(strangers.back()->request("GUESS-0000"));
                auto conn = rt.block_on(strangers.back()->endpoint->connect(to, std::string(td_infra::pairing::kPairingAlpn)));
                ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
                auto bi = rt.block_on(conn->open_bi());
                if (!bi) continue;
                if (row.sends == Sends::HalfARequest)
                    (void)rt.block_on(bi->first.write_all(std::span(frame).first(frame.size() / 2)));
                held.push_back({std::move(*conn), std::move(bi->first), std::move(bi->second)});
                // The trickle owns the sending half: it goes with the task.
                if (row.sends == Sends::Trickle)
                    tricklers.push_back(rt.spawn([](tdlib::p2p::SendStream s, td_core::pairing::Bytes bytes) -> boost::asio::awaitable<void> {
                        for (auto b : bytes) {
                            if (!co_await s.write_all(std::span(&b, 1))) co_return;
                            co_await tdlib::async::sleep(500ms);
                        }
                    }(std::move(held.back().send), frame)));
            }
        }
        // The strangers hold every place there is.
        EXPECT_TRUE(td_test::eventually([&] { return sponsor->transport().accepted_count() == row.held; }, 10s))
            << sponsor->transport().accepted_count();

        auto result = redeem(code);
        EXPECT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(member_count(*sponsor), 1u);
        if (td_test::kResidentSizeIsOurs) {
            EXPECT_LT(td_test::status_mib(::getpid(), "VmRSS") - mib_before, 64.0);
        }
        for (auto& t : tricklers) t.abort();
        held.clear();
        strangers.clear();
        hops.clear();
        drop_devices();
    }
}

// A guesser dialling the sponsor through the relay the joiner uses, under a fresh key for each
// code. The relay tells the sponsor the guesser's address: once that has failed its share, its
// codes are refused unchecked, and it is told why and when, while the relay still puts its dials
// through; the joiner, through the same relay from another address, pairs.
TEST_F(PairingFlow, AGuesserThroughTheJoinersRelayIsRefusedByItsAddressWhileTheJoinerPairs) {
    const inbound::FailedCodeLimits failed_codes;
    auto relay = make_devices_behind_relay();
    const std::string code = issue();

    // The guesser reaches the relay from an address of its own.
    tdlib::p2p::DialAddress relay_at{};
    relay_at.direct = {tdlib::p2p::SocketAddr::v4({127, 0, 0, 1}, relay->port())};
    SourceHop guesser_at(rt, "127.0.6.2", relay_at);
    const auto to = through_relay(*sponsor, guesser_at);

    const std::string prefix = "too many failed invitation codes from this device or its network; try again in ";
    std::size_t checked = 0, refused = 0;
    // Twice its share, within the relay's burst of new dials.
    for (unsigned i = 0; i < 2 * failed_codes.per_source; ++i) {
        SCOPED_TRACE(fmt::format("try {}", i));
        auto answer = guess_once(rt, *sponsor, to, static_cast<std::uint8_t>(0x40 + i), {fmt::format("GUESS-{:04}", i)});
        ASSERT_TRUE(answer) << answer.error();
        const auto* reject = answer->has_value() ? std::get_if<msg::Reject>(&**answer) : nullptr;
        ASSERT_NE(reject, nullptr);
        if (reject->reason.kind == RejectReason::Kind::InvitationMismatch) {
            ++checked;
            continue;
        }
        ++refused;
        ASSERT_TRUE(reject->reason.text.starts_with(prefix)) << reject->reason.text;
        const auto seconds = std::stoi(reject->reason.text.substr(prefix.size()));
        EXPECT_GE(seconds, 1);
        EXPECT_LE(seconds, std::chrono::duration_cast<std::chrono::seconds>(failed_codes.window).count());
    }
    EXPECT_EQ(checked, failed_codes.per_source);
    EXPECT_EQ(refused, failed_codes.per_source);

    auto result = redeem(code);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(member_count(*sponsor), 1u);
}

// Five addresses guessing through the sponsor's relay, a fresh key and a wrong code each time. A
// relay that tells the sponsor where each dial comes from has each address counted as if it had
// come directly: each is refused once 10 have failed in all, told why and when, and a joiner from
// another address through the same relay pairs at once. Through a relay that does not say, the
// sponsor sees the relay's address for all of them: their failures stop at the relay's share, far
// below the ceiling that would shut pairing for everyone, and a joiner there pairs once the time
// it is told has passed.
TEST_F(PairingFlow, FiveAddressesGuessingThroughARelayCountAsTheRelaySaysTheyCame) {
    const inbound::FailedCodeLimits limits;
    const struct {
        const char* name;
        SourceHop::Relay relay;
        std::size_t checked;
        const char* refusal;
        std::chrono::milliseconds refused_for;  // at most
        bool joiner_waits;
    } rows[] = {
        {"a relay naming each dialler", SourceHop::Relay::AsItIs, limits.total,
         "too many failed invitation codes from this device or its network; try again in ", limits.window, false},
        {"a relay naming none", SourceHop::Relay::NamingNoDialler, limits.per_shared,
         "too many failed invitation codes from this network or relay; try again in ", limits.shared_window, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto relay = tdlib::p2p::RelayServer::start(rt.executor(), {.listen_ip = "127.0.0.1", .port = 0}).value();
        tdlib::p2p::DialAddress relay_at{};
        relay_at.direct = {tdlib::p2p::SocketAddr::v4({127, 0, 0, 1}, relay->port())};
        // The sponsor's registration, and the links it answers dials on, go through the hop.
        SourceHop sponsors_way(rt, "127.0.0.1", relay_at, row.relay);
        DeviceOptions sponsor_options;
        sponsor_options.relay_urls = {fmt::format("relay://127.0.0.1:{}", sponsors_way.dial_address().direct.at(0).port)};
        make_devices(sponsor_options);
        ASSERT_TRUE(td_test::eventually([&] { return !sponsor->node.endpoint->dial_address().relay_urls.empty(); }, 10s));
        const std::string code = issue();

        std::vector<std::unique_ptr<SourceHop>> hops;
        std::vector<tdlib::p2p::DialAddress> through;
        for (int k = 1; k <= 5; ++k) {
            hops.push_back(std::make_unique<SourceHop>(rt, fmt::format("127.0.9.{}", k), relay_at));
            through.push_back(through_relay(*sponsor, *hops.back()));
        }
        const PairingMessage mismatch(msg::Reject{{RejectReason::Kind::InvitationMismatch, {}}});
        std::size_t checked = 0;
        std::map<std::size_t, std::string> refused;  // by address, its first refusal
        // Round the addresses, each within the relay's rate of new dials (a dial the relay refuses
        // is tried again a little later), until each has been refused.
        for (unsigned i = 0, key = 0x20; refused.size() < through.size() && key <= 0xff; ++i) {
            SCOPED_TRACE(fmt::format("try {}", i));
            const auto at = i % through.size();
            auto answer = guess_once(rt, *sponsor, through[at], static_cast<std::uint8_t>(key++), {fmt::format("GUESS-{:04}", i)});
            if (!answer) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            if (*answer == mismatch) {
                ++checked;
                continue;
            }
            const auto* reject = answer->has_value() ? std::get_if<msg::Reject>(&**answer) : nullptr;
            ASSERT_NE(reject, nullptr);
            refused.emplace(at, reject->reason.text);
        }
        ASSERT_EQ(refused.size(), through.size()) << checked << " codes checked";
        EXPECT_EQ(checked, row.checked);
        // Each told why, and when to try again.
        for (const auto& [at, text] : refused) {
            SCOPED_TRACE(fmt::format("address {}", at + 1));
            ASSERT_TRUE(text.starts_with(row.refusal) && text.ends_with(" s")) << text;
            const auto seconds = std::stoi(text.substr(std::string_view(row.refusal).size()));
            EXPECT_GE(seconds, 1);
            EXPECT_LE(seconds, std::chrono::duration_cast<std::chrono::seconds>(row.refused_for).count());
        }

        if (row.joiner_waits) {
            const auto [result, took] = redeem_waiting_as_told(code);
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_LT(took, 60s);
        } else {
            auto result = redeem(code);
            ASSERT_TRUE(result) << result.error().to_string();
        }
        EXPECT_EQ(member_count(*sponsor), 1u);
        hops.clear();
        drop_devices();
    }
}

// A joiner coming through the sponsor's relay from an address that has guessed through it is
// refused as a direct one would be: told why and when to try again, as its redeem's answer.
TEST_F(PairingFlow, AJoinerThroughARelayFromAnAddressThatGuessedIsToldWhyAndWhen) {
    const inbound::FailedCodeLimits limits;
    auto relay = make_devices_behind_relay();
    const std::string code = issue();
    tdlib::p2p::DialAddress relay_at{};
    relay_at.direct = {tdlib::p2p::SocketAddr::v4({127, 0, 0, 1}, relay->port())};
    // The joiner's own address.
    SourceHop guesser_at(rt, "127.0.0.1", relay_at);
    const PairingMessage mismatch(msg::Reject{{RejectReason::Kind::InvitationMismatch, {}}});
    for (std::size_t i = 0; i < limits.per_source; ++i) {
        const auto answer = guess_once(rt, *sponsor, through_relay(*sponsor, guesser_at), static_cast<std::uint8_t>(0x40 + i),
                                       {fmt::format("GUESS-{:04}", i)});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, mismatch);
    }

    const auto result = redeem(code);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, td_core::JoinerHandshakeError::Kind::SponsorInternal);
    const std::string prefix = "too many failed invitation codes from this device or its network; try again in ";
    ASSERT_TRUE(result.error().detail.starts_with(prefix)) << result.error().detail;
    const auto seconds = std::stoi(result.error().detail.substr(prefix.size()));
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, std::chrono::duration_cast<std::chrono::seconds>(limits.window).count());
    EXPECT_EQ(member_count(*sponsor), 0u);
}

// A session whose code was found valid is no stranger's: strangers who take every place after it,
// and more, make room among themselves, and the session is served on.
TEST_F(PairingFlow, ASessionWithAValidCodeKeepsItsPlaceWhenStrangersFillEveryOther) {
    const td_infra::pairing::AcceptedSessionLimits defaults;
    make_devices();
    const std::string code = issue();
    Stranger joiner_by_hand(rt, *sponsor, 0x11);
    auto mine = joiner_by_hand.open(rt, *sponsor, {joiner_by_hand.request(code)});
    const auto offer = read_frame(rt, mine.recv);
    ASSERT_TRUE(offer && std::holds_alternative<msg::KeyslotOffer>(*offer));

    // One more stranger than there are places left, each address within its share.
    std::vector<std::unique_ptr<SourceHop>> hops;
    std::vector<std::unique_ptr<Stranger>> strangers;
    std::vector<Stranger::Session> held;
    for (std::size_t k = 0; k < defaults.total / defaults.per_source; ++k) {
        hops.push_back(std::make_unique<SourceHop>(rt, fmt::format("127.0.7.{}", 2 + k), sponsor->node.endpoint->dial_address()));
        for (std::size_t i = 0; i < defaults.per_source; ++i) {
            strangers.push_back(std::make_unique<Stranger>(rt, *sponsor, static_cast<std::uint8_t>(0x80 + strangers.size())));
            held.push_back(strangers.back()->open(rt, hops.back()->dial_address(), {}));
        }
    }
    // The last made room: one place was taken over.
    ASSERT_TRUE(td_test::eventually(
        [&] { return std::any_of(held.begin(), held.end(), [](const auto& s) { return s.conn.close_reason().has_value(); }); },
        10s));
    EXPECT_FALSE(mine.conn.close_reason().has_value());
    // Still served: its answer is checked.
    ASSERT_TRUE(rt.block_on(mine.send.write_all(td_infra::pairing::encode_frame(msg::ChallengeResponse{td_core::pairing::Bytes(32, 7)}))));
    EXPECT_EQ(read_frame(rt, mine.recv), PairingMessage(msg::Reject{{RejectReason::Kind::PassphraseMismatch, {}}}));
}

TEST_F(PairingFlow, ASilentSponsorTimesTheJoinerOut) {
    DeviceOptions sponsor_options;
    sponsor_options.run_sponsor = false;
    DeviceOptions joiner_options;
    joiner_options.limits.joiner_recv_ttl = 300ms;
    make_devices(sponsor_options, joiner_options);
    // Someone takes the events, and never answers.
    auto events = rt.block_on(sponsor->transport().subscribe()).value();
    EXPECT_EQ(redeem_error(issue()), "pairing handshake timed out");
    EXPECT_EQ(joiner->transport().session_count(), 0u);
    EXPECT_EQ(member_count(*joiner), 0u);
}

}  // namespace

}  // namespace pairing_pairing_flow_test
