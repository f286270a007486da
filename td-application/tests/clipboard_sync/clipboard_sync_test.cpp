// Sending one entry to every paired device, the inbound ingest loop and the facade's notice
// subscriptions, over fakes of their ports.
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "td_application/facade/clipboard_sync/facade.hpp"
#include "sync_fakes.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/runtime.hpp"
#include "td_core/space_switch_pause.hpp"

namespace clipboard_sync_clipboard_sync_test {

namespace {

using namespace td_test::sync_fakes;

namespace de = td_application::usecases::clipboard_sync::dispatch_entry;
namespace ii = td_application::usecases::clipboard_sync::ingest_inbound;
using td_application::facade::clipboard_sync::ClipboardSyncFacade;
using boost::asio::awaitable;
using td_core::DeviceId;
using td_core::ports::ClipboardWireHeader;
using td_core::ports::DispatchOutcome;
using Bytes = std::vector<std::uint8_t>;
using DispatchKind = td_core::ClipboardDispatchError::Kind;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The digest part is 64 equal characters, so a test can search a log field for that run to tell
// whether the raw hash leaked. It is not computed from any payload: sender and receiver here just
// carry it along.
const std::string kHash = "blake3v1:" + std::string(64, 'c');

// Members are built top to bottom, so the use case comes last, after the fakes it takes. The fakes
// are shared pointers: a test keeps changing flags, scripts and names after construction and the
// use case sees it. Destruction runs the other way, so the runtime outlives everything above it.
struct Fixture {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<Cipher> cipher = std::make_shared<Cipher>();
    std::shared_ptr<Addresses> addresses = std::make_shared<Addresses>();
    std::shared_ptr<Dispatch> dispatch = std::make_shared<Dispatch>();
    std::shared_ptr<Identity> identity = std::make_shared<Identity>();
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    // A clock that stands still makes the timestamp in the wire header an exact value to compare
    // with.
    std::shared_ptr<tdlib::async::ManualClock> clock = std::make_shared<tdlib::async::ManualClock>(1'700'000'000'123);
    de::DispatchEntryUseCase usecase{{addresses, cipher, dispatch, std::make_shared<Self>(), identity, settings, clock}};

    // Blocks the test thread until the whole report is in, so counters and recorded headers can be
    // read right after it. The literal 3 comes back as the last field of each sent header.
    std::expected<de::DispatchReport, td_application::DispatchEntryError> run(std::string payload = "entry") {
        return rt.block_on(usecase.execute(kHash, bytes(payload), 3));
    }
};

// Reduces events to "message device" lines, or the bare message when the event has no device_id.
// They are sorted because the sends may finish in any order, so callers must write their expected
// list in sorted order too.
std::vector<std::string> lines_of(const std::vector<td_test::CapturedEvent>& events, const std::string& target) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.target == target) out.push_back(e.message + (e.field("device_id").empty() ? "" : " " + e.field("device_id")));
    std::sort(out.begin(), out.end());
    return out;
}

// Six stored devices give five sends, since "self" is skipped. "d-boom" has no scripted answer:
// its send ends in the "panicked or cancelled" line, which names no device, and still counts as
// errored. With "d-reject" that makes errored 2, and 1 + 1 + 1 + 2 accounts for all five.
TEST(DispatchEntry, CountsEachDevicesAnswerFromOneEncryptionAndOneHeader) {
    auto& cap = td_test::log_capture();
    Fixture f;
    f.settings->name = "Desk";
    f.addresses->devices = {"d-accept", "self", "d-dup", "d-off", "d-reject", "d-boom"};
    f.dispatch->script.emplace("d-accept", DispatchOutcome::Accepted);
    f.dispatch->script.emplace("d-dup", DispatchOutcome::DuplicateIgnored);
    f.dispatch->script.emplace("d-off", std::unexpected(td_core::ClipboardDispatchError{DispatchKind::Offline, {}}));
    f.dispatch->script.emplace("d-reject", std::unexpected(td_core::ClipboardDispatchError{
                                               DispatchKind::PeerRejected, "peer returned Rejected ack"}));
    // Empties the capture, so the events taken after the run come from this dispatch and not from
    // earlier tests or the setup.
    cap.take();
    auto report = f.run();
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    EXPECT_EQ(*report, (de::DispatchReport{.accepted = 1, .duplicate_ignored = 1, .offline = 1, .errored = 2}));

    // Never to itself; one ciphertext shared by every send, one header for all.
    EXPECT_EQ(f.cipher->encrypts.load(), 1);
    // An assertion that stops the test, because the loop below indexes both recorded lists up to
    // 4.
    ASSERT_EQ(f.dispatch->headers.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        // The entries are pointers (dereferenced further down), so this compares which buffer was
        // sent, not its content; equal copies would fail.
        EXPECT_EQ(f.dispatch->payloads[i], f.dispatch->payloads[0]);
        EXPECT_EQ(f.dispatch->headers[i], (ClipboardWireHeader{1, kHash, 1'700'000'000'123, "self", "Desk", 3}));
    }
    EXPECT_EQ(*f.dispatch->payloads[0], bytes("sealed:entry"));

    const auto events = cap.take();
    // The arrow lines sort after "dispatch failed" and "dispatch task" because std::string
    // compares bytes as unsigned and the arrow's UTF-8 bytes lie above ASCII.
    EXPECT_EQ(lines_of(events, "td_application::usecases::clipboard_sync::dispatch_entry"),
              (std::vector<std::string>{"dispatch failed d-reject", "dispatch task panicked or cancelled",
                                        "dispatch \u2192 Accepted d-accept", "dispatch \u2192 DuplicateIgnored d-dup",
                                        "dispatch \u2192 Offline d-off"}));
    for (const auto& e : events) {
        if (e.message == "dispatch failed") {
            // The text is the error kind's own prefix followed by the detail scripted for
            // "d-reject".
            EXPECT_EQ(e.field("error"), "peer rejected: peer returned Rejected ack");
        }
    }
}

// Each step switches off the previous fault before switching on the next, so every run has a
// single cause of failure. The steps follow the order of the work: the cipher first, then the peer
// list.
TEST(DispatchEntry, FailsBeforeAnyDeviceOnlyForTheCipherAndThePeerList) {
    Fixture f;
    f.addresses->devices = {"d1"};
    f.cipher->locked = true;
    auto locked = f.run();
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().to_string(), "encryption session not unlocked");
    // The peer list was not even read, which pins the order: sealing comes before listing.
    EXPECT_EQ(f.addresses->lists.load(), 0);

    f.cipher->locked = false;
    f.cipher->broken = true;
    EXPECT_EQ(f.run().error().to_string(), "transfer cipher failure: transfer payload encryption failed");

    f.cipher->broken = false;
    f.addresses->fail = true;
    EXPECT_EQ(f.run().error().to_string(), "peer address repository: peer_addr_repo.list: internal: disk gone");
    EXPECT_TRUE(f.dispatch->headers.empty());

    // Only this device stored: encrypted and named anyway, nobody contacted.
    auto& cap = td_test::log_capture();
    f.addresses->fail = false;
    f.addresses->devices = {"self"};
    // The runs above share these counters, so the checks below compare differences and not
    // absolute values.
    const int encrypts = f.cipher->encrypts.load();
    const int loads = f.settings->loads.load();
    cap.take();
    // A default report means all counts are zero and no oversize is noted: having nobody to send
    // to is a success, not an error.
    EXPECT_EQ(f.run().value(), de::DispatchReport{});
    EXPECT_TRUE(cap.find("dispatch: no paired peers; skipping fan-out").has_value());
    EXPECT_EQ(f.cipher->encrypts.load(), encrypts + 1);
    EXPECT_EQ(f.settings->loads.load(), loads + 1);
    EXPECT_TRUE(f.dispatch->headers.empty());
}

// What a receiver would refuse after acknowledging it (a payload it will not open, a message over
// the frame cap) is sent to nobody and counts every device as failed, never as accepted.
TEST(DispatchEntry, APayloadBeyondTheReceiversLimitsGoesToNoDeviceAndCountsEachAsFailed) {
    Fixture f;
    f.addresses->devices = {"d1", "self", "d2"};
    f.dispatch->script.emplace("d1", DispatchOutcome::Accepted);
    f.dispatch->script.emplace("d2", DispatchOutcome::Accepted);
    // A second use case over the same fakes, with limits small enough to hit. The plain payload is
    // checked against 20 before sealing, the sealed one against 16 afterwards. The fixture's run()
    // would use the other use case, so the loop below calls execute itself.
    de::DispatchEntryUseCase limited({f.addresses, f.cipher, f.dispatch, std::make_shared<Self>(), f.identity, f.settings, f.clock},
                                     {.max_payload_bytes = 20, .max_sealed_bytes = 16});
    struct Case {
        std::string payload;
        int encrypts;  // sealing it first, or not at all
        de::DispatchReport report;
    };
    // The fake cipher puts "sealed:" (7 bytes) in front, and both limits are inclusive. 9 + 7 = 16
    // still goes out; 10 + 7 = 17 does not. 20 bytes pass the plain check and fail as 27 sealed;
    // 21 fail the plain check, so nothing is encrypted. Oversized holds the measured size, the
    // limit it broke, and whether that was the sealed size. errored is 2 and not 3 because "self"
    // is not a target.
    const Case cases[] = {
        {"entry", 1, {.accepted = 2}},  // sealed: 12 bytes
        {std::string(9, 'p'), 1, {.accepted = 2}},  // sealed: exactly 16
        {std::string(10, 'p'), 1, {.errored = 2, .oversized = de::Oversized{17, 16, true}}},
        {std::string(20, 'p'), 1, {.errored = 2, .oversized = de::Oversized{27, 16, true}}},
        {std::string(21, 'p'), 0, {.errored = 2, .oversized = de::Oversized{21, 20, false}}},
    };
    for (const auto& c : cases) {
        // The fakes live through all cases, so encryptions and sends are measured as growth from
        // here.
        const int encrypts = f.cipher->encrypts.load();
        const auto sends = f.dispatch->headers.size();
        auto report = f.rt.block_on(limited.execute(kHash, bytes(c.payload), 3));
        ASSERT_TRUE(report.has_value()) << report.error().to_string();
        EXPECT_EQ(*report, c.report) << c.payload.size() << " bytes";
        EXPECT_EQ(f.cipher->encrypts.load() - encrypts, c.encrypts) << c.payload.size() << " bytes";
        // Either both other devices are contacted or neither is; the limit is decided once for the
        // entry, not per device.
        EXPECT_EQ(f.dispatch->headers.size() - sends, c.report.oversized ? 0u : 2u) << c.payload.size() << " bytes";
    }
}

// A failing settings or identity port never fails the dispatch: run() must succeed in every case,
// and the name falls through to the next source. The fingerprint is shown in groups of four, so
// "ABCD1234EFGH5678" becomes "ABCD-1234-EFGH-5678".
TEST(DispatchEntry, DeviceNameFallsBackToTheFingerprintThenUnknownDevice) {
    const auto fp = td_core::IdentityFingerprint::parse("ABCD1234EFGH5678").value();
    struct Case {
        std::optional<std::string> setting;
        bool settings_fail;
        std::optional<td_core::IdentityFingerprint> fingerprint;
        bool identity_fail;
        std::string name;
    };
    const Case cases[] = {
        {"Desk", false, fp, false, "Desk"},
        {"", false, fp, false, "ABCD-1234-EFGH-5678"},
        {std::nullopt, true, fp, false, "ABCD-1234-EFGH-5678"},
        {std::nullopt, true, std::nullopt, false, "unknown-device"},
        {std::nullopt, false, std::nullopt, true, "unknown-device"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case keeps one case's flags and sent headers out of the next, so
        // headers[0] is this case's own.
        Fixture f;
        f.addresses->devices = {"d1"};
        f.dispatch->script.emplace("d1", DispatchOutcome::Accepted);
        f.settings->name = c.setting;
        f.settings->fail = c.settings_fail;
        f.identity->fingerprint = c.fingerprint;
        f.identity->fail = c.identity_fail;
        ASSERT_TRUE(f.run().has_value());
        ASSERT_EQ(f.dispatch->headers.size(), 1u);
        EXPECT_EQ(f.dispatch->headers[0].origin_device_name, c.name) << c.name;
    }
}

// ---- ingest ----

struct Frames final : td_core::ports::ClipboardInboundSubscriptionPort {
    // Optional so that a test can reset it: dropping the sender is what closes the channel and
    // ends the ingest loop. The receiver made along with the channel dies with the temporary pair,
    // so receiver_count() counts real subscribers alone. The capacity of 64 is what the lag test's
    // arithmetic rests on.
    std::optional<tdlib::async::broadcast::Sender<td_core::ports::InboundClipboardFrame>> tx =
        tdlib::async::broadcast::channel<td_core::ports::InboundClipboardFrame>(64).first;
    // Needs a live sender, so it must not be called once a test has reset tx.
    td_core::ports::InboundFrameReceiver subscribe() override { return tx->subscribe(); }
    // The frame's peer and the device id in its header differ on purpose: the header says
    // "claimed", while the tests expect notices to name the peer. The header's device name, "n",
    // turns up as peer_name in the warnings.
    void send(std::string peer, std::string payload) {
        (void)tx->send({DeviceId(peer), ClipboardWireHeader{1, kHash, 0, "claimed", "n", 3},
                        td_core::ports::share_bytes(bytes(payload))});
    }
};

// The order of the members matters: the use case takes the fakes, and the loop needs both the use
// case and the runtime. The runtime, declared first, is destroyed last.
struct Ingest {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<Frames> frames = std::make_shared<Frames>();
    std::shared_ptr<Cipher> cipher = std::make_shared<Cipher>();
    std::shared_ptr<ii::IngestInboundUseCase> usecase = ii::IngestInboundUseCase::create(frames, cipher);
    tdlib::async::JoinHandle<void> loop = ii::IngestInboundUseCase::start(usecase, rt.executor());

    Ingest() {
        // Subscribed when `start` returns, before the loop first runs: no frame published from
        // then on is missed.
        EXPECT_EQ(frames->tx->receiver_count(), 1u);
    }
};

// The bad frame goes first. That the first notice comes from "peer-2" shows both that the bad
// frame gave no notice and that the loop went on after it. Its warning is logged by then too, so
// the events can be taken without waiting.
TEST(IngestInbound, DecryptsFramesIntoNoticesAndDropsWhatDoesNotDecrypt) {
    auto& cap = td_test::log_capture();
    Ingest in;
    // Both subscribe before anything is sent; a notice published earlier would not reach them.
    auto first = in.usecase->subscribe();
    auto second = in.usecase->subscribe();
    cap.take();
    in.frames->send("peer-1", "garbage");
    in.frames->send("peer-2", "sealed:hello");
    auto a = in.rt.block_on(first.recv());
    auto b = in.rt.block_on(second.recv());
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->from_device, "peer-2");
    EXPECT_EQ(a->content_hash, kHash);
    EXPECT_EQ(*a->plaintext, bytes("hello"));
    // Every subscriber gets the same bytes, not a copy.
    EXPECT_EQ(a->plaintext, b->plaintext);
    std::vector<td_test::CapturedEvent> warned;
    for (const auto& e : cap.take())
        if (e.message == "ingest: decrypt failed; dropping frame") warned.push_back(e);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("peer"), "peer-1");
    EXPECT_EQ(warned[0].field("error"), "invalid transfer payload format");
    // The content hash appears only as a keyed tag.
    EXPECT_TRUE(warned[0].field("content_hash").starts_with("blake3v1:")) << warned[0].field("content_hash");
    EXPECT_EQ(warned[0].field("content_hash").find(std::string(64, 'c')), std::string::npos);
}

// Of seven frames that do not open, three are warned about. "peer-1" and "peer-3" are each warned
// on their first; the repeats stay quiet. "sealed:opens" clears the mark for "peer-1", so its next
// failure warns again and the one after that does not. "peer-3" never has a frame open, so it
// stays at one.
TEST(IngestInbound, FramesThatDoNotOpenAreWarnedOncePerPeerUntilOneOpens) {
    auto& cap = td_test::log_capture();
    Ingest in;
    auto notices = in.usecase->subscribe();
    cap.take();
    for (const auto& [peer, payload] : std::vector<std::pair<std::string, std::string>>{
             {"peer-1", "garbage"}, {"peer-1", "garbage"}, {"peer-3", "garbage"}, {"peer-1", "garbage"},
             {"peer-3", "garbage"}, {"peer-1", "sealed:opens"}, {"peer-1", "garbage"}, {"peer-1", "garbage"}}) {
        in.frames->send(peer, payload);
    }
    in.frames->send("peer-2", "sealed:last");
    // Frames are taken in order: the last one's notice comes after every warning.
    for (const char* from : {"peer-1", "peer-2"}) {
        auto n = in.rt.block_on(notices.recv());
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(n->from_device, from);
    }
    std::vector<std::string> warned;
    for (const auto& e : cap.take()) {
        // Checks the level as well as the text, so the same message logged at a level other than
        // Warn would not count.
        if (e.message != "ingest: decrypt failed; dropping frame" || e.level != tdlib::log::Level::Warn) continue;
        warned.push_back(e.field("peer") + " " + e.field("peer_name"));
        EXPECT_NE(e.field("reason").find("another space"), std::string::npos) << e.field("reason");
    }
    EXPECT_EQ(warned, (std::vector<std::string>{"peer-1 n", "peer-3 n", "peer-1 n"}));
}

TEST(IngestInbound, ReportsLagDropsUnheardNoticesAndEndsWhenFramesClose) {
    auto& cap = td_test::log_capture();
    Ingest in;
    cap.take();
    // Nobody listens yet: the notice is lost, a later subscriber does not see it.
    in.frames->send("peer-1", "sealed:early");
    // Waits for the drop to be logged before subscribing; subscribing sooner could still catch the
    // notice and make the next check depend on timing.
    ASSERT_TRUE(td_test::eventually([&] { return cap.find("ingest: no notice subscribers; frame dropped").has_value(); }));
    auto late = in.usecase->subscribe();
    EXPECT_FALSE(late.try_recv().has_value());

    // A decryption that stands still lets the frame channel overrun: 70 frames behind one that
    // is being decrypted, with room for 64, lose 6.
    in.cipher->hold = true;
    const int before = in.cipher->decrypts.load();
    in.frames->send("peer-1", "sealed:x");
    // The first frame must have left the channel before the flood starts. Were it still queued, 71
    // frames would compete for 64 places and the loss would be 7, not 6.
    ASSERT_TRUE(td_test::eventually([&] { return in.cipher->decrypts.load() == before + 1; }));
    for (int i = 0; i < 70; ++i) in.frames->send("peer-1", "sealed:x");
    in.cipher->hold = false;
    ASSERT_TRUE(td_test::eventually([&] { return cap.find("ingest receiver lagged; dropped frames").has_value(); }));
    EXPECT_EQ(cap.find("ingest receiver lagged; dropped frames")->field("missed"), "6");

    cap.take();
    // Drops the only sender; the loop then finds the channel closed and returns, which lets the
    // join below finish.
    in.frames->tx.reset();
    EXPECT_TRUE(in.rt.block_on(in.loop.join()).has_value());
    EXPECT_TRUE(cap.find("ingest receiver closed; exiting loop").has_value());
}

// Opens only what is sealed under the key it holds now: "<key>:<text>".
struct KeyedCipher final : td_core::TransferCipherPort {
    // Guards the key, which the test thread changes while the ingest loop may be decrypting on a
    // worker thread.
    std::mutex mu;
    std::string key = "old";
    void hold_key(std::string k) {
        std::lock_guard lock(mu);
        key = std::move(k);
    }
    // The port demands it, but the tests using this cipher only open frames, so it always fails.
    awaitable<std::expected<Bytes, td_core::TransferCipherError>> encrypt(std::span<const std::uint8_t>) override {
        co_return std::unexpected(td_core::TransferCipherError{td_core::TransferCipherError::Kind::EncryptionFailed, {}});
    }
    // The span does not own its bytes; the caller has to keep them alive until the coroutine has
    // finished.
    awaitable<std::expected<Bytes, td_core::TransferCipherError>> decrypt(std::span<const std::uint8_t> sealed) override {
        std::string prefix;
        {
            // Copies the key out and lets go of the lock before the text is looked at, so one call
            // works with one key from start to end.
            std::lock_guard lock(mu);
            prefix = key + ":";
        }
        const std::string text(sealed.begin(), sealed.end());
        // With the key "old", "old:before" opens as "before", while "new:..." fails like a payload
        // from another space.
        if (!text.starts_with(prefix))
            co_return std::unexpected(td_core::TransferCipherError{td_core::TransferCipherError::Kind::DecryptionFailed, {}});
        co_return bytes(text.substr(prefix.size()));
    }
};

// An ingest whose frames a switch may hold; the cipher holds the "old" key at first.
struct SwitchingIngest {
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<Frames> frames = std::make_shared<Frames>();
    std::shared_ptr<KeyedCipher> cipher = std::make_shared<KeyedCipher>();
    // Shared by the test and the use case: the test closes it to play the part of a switch, and
    // the ingest loop holds its frames back meanwhile.
    std::shared_ptr<td_core::SpaceSwitchPause> pause = std::make_shared<td_core::SpaceSwitchPause>();
    std::shared_ptr<ii::IngestInboundUseCase> usecase = ii::IngestInboundUseCase::create(frames, cipher, pause);
    tdlib::async::JoinHandle<void> loop = ii::IngestInboundUseCase::start(usecase, rt.executor());
    // Subscribed during construction, before a test can send anything, so no notice is lost.
    // Declared after the use case because it is made from it.
    td_core::ports::InboundNoticeReceiver notices = usecase->subscribe();
};

// Frames arriving while a space switch holds the pause stay sealed until it ends, and are opened
// with the key the device holds then: after a switch the old space's copies are dropped and the
// joined space's open; after an abandoned one, the other way round. Frames arriving before the
// switch and after it are opened at once, in order.
TEST(IngestInbound, FramesArrivingDuringASwitchAreOpenedWithTheKeyItEndsWith) {
    struct Case {
        const char* name;
        const char* key_after;
        std::vector<std::string> opened;  // texts, in order
    };
    const Case cases[] = {
        {"switched", "new", {"before", "from the sponsor", "after"}},
        {"abandoned", "old", {"before", "from the old peer", "after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& cap = td_test::log_capture();
        SwitchingIngest in;
        // std::tie yields references, so these names stand for the members of `in` themselves;
        // resetting frames->tx below acts on the loop's own channel.
        auto [rt, frames, notices] = std::tie(in.rt, in.frames, in.notices);
        cap.take();

        frames->send("old-peer", "old:before");
        // Receiving this notice before the pause closes proves that the frame was opened ahead of
        // the switch and not kept.
        auto first = rt.block_on(notices.recv());
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first->plaintext, bytes("before"));

        // The result holds the pause for as long as it lives. The optional lets the test end the
        // switch at a chosen point with reset().
        auto hold = std::make_optional(rt.block_on(td_core::SpaceSwitchPause::close(in.pause)));
        frames->send("old-peer", "old:from the old peer");
        frames->send("sponsor", "new:from the sponsor");
        int kept = 0;
        // take() removes the events it returns, so the count has to add up across polls and lives
        // outside the lambda. Both frames must be known as kept before the key changes, or one
        // could arrive after the switch and prove nothing.
        ASSERT_TRUE(td_test::eventually([&] {
            for (const auto& e : cap.take())
                kept += e.message == "inbound kept sealed: this device is switching spaces; opened once the switch ends";
            return kept == 2;
        }));
        EXPECT_FALSE(notices.try_recv().has_value()) << "a frame was opened during the switch";
        // The key changes before the pause is released. The other way round, the kept frames could
        // be opened with the old key in the "switched" case.
        in.cipher->hold_key(c.key_after);
        hold.reset();
        const std::string after_prefix = std::string(c.key_after) + ":after";
        // Comparing with a std::string compares the text; two const char pointers would compare
        // addresses.
        frames->send(c.key_after == std::string("new") ? "sponsor" : "old-peer", after_prefix);

        // Seeded with the text already received above, so two more notices are awaited. In
        // "switched" the old peer's frame fails and the sponsor's opens, then "after"; in
        // "abandoned" the old peer's opens and the sponsor's fails, then "after".
        std::vector<std::string> opened{"before"};
        while (opened.size() < c.opened.size()) {
            auto n = rt.block_on(notices.recv());
            ASSERT_TRUE(n.has_value());
            opened.emplace_back(n->plaintext->begin(), n->plaintext->end());
        }
        EXPECT_EQ(opened, c.opened);
        // No waiting needed: frames are handled in order, so the failed one was logged before the
        // notice for "after" came.
        EXPECT_TRUE(cap.find("ingest: decrypt failed; dropping frame").has_value());
        frames->tx.reset();
        EXPECT_TRUE(rt.block_on(in.loop.join()).has_value());
    }
}

// Kept frames are bounded: past the most, the oldest go first.
TEST(IngestInbound, FramesKeptDuringASwitchAreBoundedOldestFirst) {
    auto& cap = td_test::log_capture();
    SwitchingIngest in;
    auto [rt, frames, notices] = std::tie(in.rt, in.frames, in.notices);
    cap.take();
    auto hold = std::make_optional(rt.block_on(td_core::SpaceSwitchPause::close(in.pause)));
    // Two more than may be kept, numbered from 0, so the frames "0" and "1" have to go.
    for (std::size_t i = 0; i < ii::kKeptFrames + 2; ++i) frames->send("peer", fmt::format("old:{}", i));
    int dropped = 0;
    ASSERT_TRUE(td_test::eventually([&] {
        // Adds up across polls, since each take() empties the capture.
        for (const auto& e : cap.take()) dropped += e.message == "inbound dropped: too many entries arrived during a space switch";
        return dropped == 2;
    }));
    // Released only after both drops were seen, so every frame has gone through the bounded store
    // and none arrives after the switch.
    hold.reset();
    // Starts at 2, the oldest survivor, and expects the rest in sending order. The key is still
    // "old", so all of them open.
    for (std::size_t i = 2; i < ii::kKeptFrames + 2; ++i) {
        auto n = rt.block_on(notices.recv());
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n->plaintext, bytes(fmt::format("{}", i)));
    }
    frames->tx.reset();
    EXPECT_TRUE(rt.block_on(in.loop.join()).has_value());
}

TEST(ClipboardSyncFacade, InboundSubscriptionsForwardNoticesAndCountOnlyHeldReceivers) {
    Ingest in;
    Fixture f;
    auto usecase = std::make_shared<de::DispatchEntryUseCase>(
        de::DispatchEntryPorts{f.addresses, f.cipher, f.dispatch, std::make_shared<Self>(), f.identity, f.settings, f.clock});
    // Runs on the ingest runtime, while the fixture lends only its ports. `in` is declared first
    // and so outlives the facade that uses its executor.
    auto facade = std::make_shared<ClipboardSyncFacade>(usecase, in.usecase, in.rt.executor());
    // False although the ingest loop is running: the loop's own subscription to the frames does
    // not count, only receivers handed out by the facade.
    EXPECT_FALSE(facade->has_inbound_subscriber());
    {
        // Lives until the end of this block. Its destruction alone takes the subscriber away, and
        // the check after the block expects that at once, without polling.
        auto rx = facade->subscribe_inbound();
        EXPECT_TRUE(facade->has_inbound_subscriber());
        in.frames->send("peer-1", "sealed:forwarded");
        auto got = in.rt.block_on(rx.recv());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got->plaintext, bytes("forwarded"));
    }
    EXPECT_FALSE(facade->has_inbound_subscriber());
    f.addresses->devices = {"d1"};
    f.dispatch->script.emplace("d1", DispatchOutcome::Accepted);
    // The outgoing side works through the same facade with no inbound subscriber left.
    EXPECT_EQ(in.rt.block_on(facade->dispatch_entry(kHash, bytes("x"), 3)).value().accepted, 1u);
}

}  // namespace

}  // namespace clipboard_sync_clipboard_sync_test
