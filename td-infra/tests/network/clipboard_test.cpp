// The clipboard message protocol: the frame codec on bytes, and both ends between real endpoints
// on loopback, each side also against a raw counterpart of the test's own.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/db_test_support.hpp"
#include "support/peer_nodes.hpp"
#include "support/run.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/network/clipboard_adapter.hpp"
#include "td_infra/network/clipboard_wire.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace network_clipboard_test {

namespace {

namespace ca = td_infra::network::clipboard_adapter;
namespace cw = td_infra::network::clipboard_wire;
namespace sc = td_infra::network::staggered_connect;
using boost::asio::awaitable;
using td_core::DeviceId;
using td_core::ports::ClipboardWireHeader;
using td_core::ports::DispatchOutcome;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;
using DispatchKind = td_core::ClipboardDispatchError::Kind;

// A valid header that tests alter one field at a time. It encodes to 95 bytes: 1 for the version,
// 1+73 for the hash, 6 for the negative time, 1+5 for "dev-a", 1+6 for "Laptop" and 1 for the
// payload version. The time is below zero so that the signed encoding is exercised.
ClipboardWireHeader header(std::string device_id = "dev-a") {
    return ClipboardWireHeader{1, "blake3v1:" + std::string(64, 'a'), -1700000000123, std::move(device_id), "Laptop", 3};
}

// Both length fields of a frame are big-endian, so 4097 becomes 00 00 10 01.
Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// magic, header length, header, payload length, payload, from their parts.
Bytes frame_of(const Bytes& header_bytes, std::uint32_t payload_len, const Bytes& payload, std::uint32_t header_len) {
    // The braces make a vector holding the one magic byte; parentheses would read the value as a
    // count of zero bytes. Neither length is checked against the bytes that follow, which lets a
    // test declare a length that does not match its data.
    Bytes out{cw::FRAME_MAGIC};
    auto hl = be32(header_len);
    out.insert(out.end(), hl.begin(), hl.end());
    out.insert(out.end(), header_bytes.begin(), header_bytes.end());
    auto pl = be32(payload_len);
    out.insert(out.end(), pl.begin(), pl.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
// The consistent form, with both lengths taken from the data. In the longer overload the payload
// length comes before the payload and the header length comes last, which is easy to swap as both
// are plain integers.
Bytes frame_of(const Bytes& header_bytes, const Bytes& payload) {
    return frame_of(header_bytes, static_cast<std::uint32_t>(payload.size()), payload,
                    static_cast<std::uint32_t>(header_bytes.size()));
}

// Runs the same `read_frame` the network side uses, but over memory. The bytes are a by-value
// parameter of the coroutine, so its frame owns them for as long as the source reads.
std::expected<cw::WireFrame, cw::ClipboardWireError> read_bytes(const Bytes& bytes) {
    return td_infra_test::run([](Bytes b) -> awaitable<std::expected<cw::WireFrame, cw::ClipboardWireError>> {
        cw::MemoryFrameSource source(b);
        co_return co_await cw::read_frame(source);
    }(bytes));
}

TEST(ClipboardWire, HeaderBytesAndFrameRoundTrip) {
    // Short texts keep the whole encoding small enough to spell out by hand: 11 bytes, with each
    // text taking one length byte.
    const auto h = ClipboardWireHeader{1, "h", -2, "id", "nm", 3};
    // u8, texts with a varint length, zigzag i64 (-2 -> 3), u8.
    EXPECT_EQ(cw::encode_header(h), (Bytes{1, 1, 'h', 3, 2, 'i', 'd', 2, 'n', 'm', 3}));

    // The encoder is first compared with a frame put together by hand, then its output is decoded.
    // A mistake shared by encoder and decoder would pass the round trip alone, but not the
    // comparison.
    const Bytes payload{9, 8, 7};
    const auto frame = cw::encode_frame(header(), payload).value();
    EXPECT_EQ(frame, frame_of(cw::encode_header(header()), payload));
    auto read = read_bytes(frame);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->header, header());
    EXPECT_EQ(read->payload, payload);

    // Bytes after the sixth field are ignored; a payload version other than 3 passes unchanged.
    auto other = header();
    other.payload_version = 7;
    auto padded = cw::encode_header(other);
    // Filled to exactly the maximum of 4096 bytes, so the same read also shows that the header
    // limit is inclusive.
    padded.resize(cw::MAX_HEADER_SIZE, 0xEE);
    auto full = read_bytes(frame_of(padded, {}));
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(full->header, other);
    EXPECT_TRUE(full->payload.empty());
}

TEST(ClipboardWire, MalformedFramesFailWithTheirText) {
    const Bytes good = cw::encode_header(header());
    auto v2 = header();
    v2.version = 2;
    // Five bytes hold the version, the hash length of 73 and only "bla", so decoding runs out
    // inside the first text although the frame's own lengths are consistent.
    Bytes truncated(good.begin(), good.begin() + 5);
    Bytes payload(10, 1);
    auto mid_payload = frame_of(good, payload);
    // The frame still declares 10 payload bytes but carries 6.
    mid_payload.resize(mid_payload.size() - 4);
    auto bad_magic = frame_of(good, payload);
    bad_magic[0] = 0;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string text;
    };
    // The oversized lengths must be refused before the data is read: "payload over the cap"
    // declares 2097153 bytes and sends none, so reading first would give an early eof instead. In
    // "header cut short" the extra header byte is taken from the four zero bytes of the payload
    // length. Three are left where four are needed, and the input ends there.
    const Case cases[] = {
        {"empty", {}, "stream io: early eof"},
        {"bad magic", bad_magic, "bad magic byte: got 0x00 (expected 0xc1)"},
        {"header 4097", frame_of(Bytes(4097, 0), 0, {}, 4097), "header size 4097 exceeds maximum 4096"},
        {"header cut short", frame_of(good, 0, {}, static_cast<std::uint32_t>(good.size() + 1)), "stream io: early eof"},
        {"header fields missing", frame_of(truncated, {}), "compact header decode failed: unexpected end of buffer"},
        {"version 2", frame_of(cw::encode_header(v2), payload), "unsupported clipboard wire version 2 (this build understands 1)"},
        {"payload over the cap", frame_of(good, cw::MAX_PAYLOAD_SIZE + 1, {}, static_cast<std::uint32_t>(good.size())),
         "payload size 2097153 exceeds maximum 2097152"},
        {"ends in the payload", mid_payload, "stream io: early eof"},
    };
    for (const auto& c : cases) {
        auto r = read_bytes(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }

    EXPECT_EQ(cw::ack_from_byte(0x03).error(), "unknown clipboard ack byte: 0x03");
    auto oversized = header();
    // A 5000-byte name needs a two-byte length, so the 7 bytes of "Laptop" become 5002 and the
    // header grows from 95 to 95 - 7 + 5002 = 5090 bytes. The encoder refuses this itself instead
    // of sending a frame the reader would reject.
    oversized.origin_device_name.assign(5000, 'n');
    EXPECT_EQ(cw::encode_frame(oversized, {}).error().to_string(), "internal: self-built header 5090 bytes exceeds 4096");
}

// ---- both ends on loopback ----

using td_infra_test::Addresses;

using td_infra_test::address_of;

// Endpoints used together in a test are given different seeds: 0x0a and 0x0b for the two sides,
// 0x0c for a peer that goes away, and 0x40 upwards for strangers.
std::shared_ptr<tdlib::p2p::Endpoint> endpoint(tdlib::async::Runtime& rt, std::uint8_t seed) {
    return td_infra_test::loopback_endpoint(rt.executor(), seed);
}

// A receiver of the test's own: reads the frame, then answers with `reply` (none: closes the
// stream without a byte; `stall`: keeps it open and never answers).
struct RawReceiver final : tdlib::p2p::ProtocolHandler {
    std::optional<std::uint8_t> reply;
    bool stall = false;
    // Atomic because `accept` runs on the runtime's threads while the test thread reads the count.
    std::atomic<int> frames{0};
    std::string debug_name() const override { return "RawReceiver"; }
    awaitable<void> accept(tdlib::p2p::Connection conn) override {
        auto streams = co_await conn.accept_bi();
        if (!streams) co_return;
        auto& [send, recv] = *streams;
        // Only a frame that decodes is counted, and the count is raised before any answer goes
        // out. A sender that has its answer can therefore rely on the count being up to date.
        if (co_await cw::read_frame(recv)) ++frames;
        if (stall) {
            // Waiting here keeps both streams alive in this coroutine. Returning would destroy
            // them, and the sender might then see the stream end instead of silence.
            co_await conn.closed();
            co_return;
        }
        if (reply) {
            const std::array<std::uint8_t, 1> b{*reply};
            (void)co_await send.write_all(b);
        }
        (void)send.finish();
        // Holds the connection until it ends, so that leaving this coroutine cannot cut off an
        // answer still on its way.
        co_await conn.closed();
    }
};

struct Sides {
    // Declared first because the endpoints' initializers use it, and so destroyed last, after
    // everything that runs on it.
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<tdlib::p2p::Endpoint> a = endpoint(rt, 0x0a);
    std::shared_ptr<tdlib::p2p::Endpoint> b = endpoint(rt, 0x0b);
    std::shared_ptr<Addresses> addresses = std::make_shared<Addresses>();
    std::shared_ptr<ca::ClipboardDispatchAdapter> sender;
    std::shared_ptr<tdlib::p2p::Router> router;

    // Builds a complete sender on `a` and a router on `b` that serves the given receiver. `dev-b`
    // is the only device with a stored address at the start; tests add others. The schedule is
    // short so that attempts to reach an absent peer end quickly.
    explicit Sides(std::shared_ptr<tdlib::p2p::ProtocolHandler> receiver, Ms ack_deadline = ca::kAckDeadline) {
        sender = std::make_shared<ca::ClipboardDispatchAdapter>(
            sc::endpoint_dialer(a), addresses,
            ca::ClipboardDispatchConfig{.schedule = {{Ms(0), Ms(20), Ms(40)}, Ms(500)}, .ack_deadline = ack_deadline});
        addresses->put("dev-b", address_of(*b));
        router = tdlib::p2p::RouterBuilder(b).accept(std::string(ca::kClipboardAlpn), std::move(receiver)).spawn(rt.executor());
    }
    ~Sides() {
        // The router is shut down first, while the runtime can still run its coroutines. The
        // handler may point into objects of the test, so those must be declared before `Sides` and
        // outlive this destructor.
        rt.block_on(router->shutdown());
        a->close();
    }
    // Blocks until the dispatch has its result, so on success the receiver's answer has already
    // been read. The header is the default one; a test that needs another calls the adapter
    // directly.
    std::expected<DispatchOutcome, td_core::ClipboardDispatchError> send(Bytes payload, std::string to = "dev-b") {
        return rt.block_on(sender->dispatch(DeviceId(to), header(), td_core::ports::share_bytes(std::move(payload))));
    }
};

TEST(ClipboardSender, MapsEveryAnswerOfTheReceiver) {
    // A case with an `outcome` expects success and leaves `error` empty; one without expects a
    // failure whose text starts with `error`.
    struct Case {
        std::optional<std::uint8_t> reply;
        bool stall;
        std::optional<DispatchOutcome> outcome;
        std::string error;  // prefix of the error text
    };
    const Case cases[] = {
        {0x01, false, DispatchOutcome::Accepted, ""},
        {0x02, false, DispatchOutcome::DuplicateIgnored, ""},
        {0xFF, false, std::nullopt, "peer rejected: peer returned Rejected ack"},
        {0x03, false, std::nullopt, "peer rejected: peer returned unknown ack byte: unknown clipboard ack byte: 0x03"},
        {std::nullopt, false, std::nullopt, "stream io: ack read: early eof"},
        // A receiver that takes the frame and never answers ends at the acknowledgement deadline.
        {std::nullopt, true, std::nullopt, "stream io: ack read: timed out after 300ms"},
    };
    for (const auto& c : cases) {
        auto raw = std::make_shared<RawReceiver>();
        raw->reply = c.reply;
        raw->stall = c.stall;
        // Each case gets fresh endpoints. The 300 ms deadline appears in the stalled case's
        // expected text, so the two must change together.
        Sides s(raw, Ms(300));
        auto r = s.send(Bytes(1000, 7));
        // One frame in every case, including the failed ones: the sender does not send the entry
        // again after a rejection, a missing answer or a timeout.
        EXPECT_EQ(raw->frames.load(), 1);
        if (c.outcome) {
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            EXPECT_EQ(*r, *c.outcome);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
        }
    }
}

TEST(ClipboardSender, RefusesOversizedPayloadsAndTreatsUnreachablePeersAsOffline) {
    auto& cap = td_test::log_capture();
    auto raw = std::make_shared<RawReceiver>();
    raw->reply = 0x01;
    Sides s(raw);

    // The cap is checked before any lookup; exactly the cap goes out.
    auto over = s.send(Bytes(cw::MAX_PAYLOAD_SIZE + 1, 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(),
              "local policy rejected payload before dispatch: ciphertext 2097153 bytes exceeds wire MAX_PAYLOAD_SIZE 2097152");
    // No lookup was counted, which proves that the size check comes first.
    EXPECT_EQ(s.addresses->gets.load(), 0);
    EXPECT_EQ(s.send(Bytes(cw::MAX_PAYLOAD_SIZE, 1)).value(), DispatchOutcome::Accepted);

    // Empties the log so that only lines from the sends below are compared.
    cap.take();
    // This device has no stored address at all. That is an ordinary offline result and logs
    // nothing, which is why the four failing sends here leave three lines.
    EXPECT_EQ(s.send({}, "dev-unknown").error().kind, DispatchKind::Offline);
    s.addresses->put_raw("dev-garbled", {1, 2, 3});
    EXPECT_EQ(s.send({}, "dev-garbled").error().kind, DispatchKind::Offline);
    auto gone = endpoint(s.rt, 0x0c);
    // The address is taken while the endpoint is open, so it is well formed and decodes; only the
    // dial can fail.
    s.addresses->put("dev-gone", address_of(*gone));
    gone->close();
    EXPECT_EQ(s.send({}, "dev-gone").error().kind, DispatchKind::Offline);
    // `dev-b` is reachable and its address is stored, so the failing lookup alone makes this send
    // end as offline.
    s.addresses->fail = true;
    auto failed = s.send({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "target device offline or unreachable");

    // The expected dial line ends in a space because that entry yields no text for the `device`
    // field.
    std::vector<std::string> lines;
    for (const auto& e : cap.take())
        if (e.target == "td_infra::network::clipboard_adapter")
            lines.push_back(e.message + " " + e.field("device"));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "clipboard dispatch: stored peer address blob did not decode; treating peer as offline dev-garbled",
                         "clipboard dispatch: dial failed, treating as Offline ",
                         "clipboard dispatch: peer_addr_repo.get failed; treating peer as offline dev-b",
                     }));
}

// ---- the receiver ----

struct Receiver {
    td_infra_test::PeerNodeSetup setup;
    // Read by the handler on the runtime's threads and changed by the test thread. The handler's
    // lambda reaches it through `this`, so a `Receiver` must stay where it was built and outlive
    // the router; tests declare it before `Sides` for that reason.
    std::atomic<bool> ready{true};
    // Must come before `subscription`, whose initializer uses it. The handler gets the same
    // channel, which is how a frame it publishes reaches the subscribers.
    ca::InboundFrameSender frames = ca::inbound_frame_channel();
    std::shared_ptr<ca::ClipboardInboundSubscription> subscription = std::make_shared<ca::ClipboardInboundSubscription>(frames);
    std::shared_ptr<ca::ClipboardReceiverHandler> handler;

    // With no `members` given, the in-memory list of `setup` is used, which tests fill through
    // `admit` and can make fail.
    explicit Receiver(std::shared_ptr<td_core::ports::MemberRepositoryPort> members = nullptr,
                      ca::ClipboardReceiverConfig config = {}) {
        handler = std::make_shared<ca::ClipboardReceiverHandler>(
            setup.fingerprints, members ? members : setup.members, frames, [this] { return ready.load(); }, config);
    }
};

// Writes `bytes` on a fresh clipboard connection from `from` and reads the answer byte.
std::optional<std::uint8_t> raw_send(tdlib::async::Runtime& rt, tdlib::p2p::Endpoint& from, const tdlib::p2p::Endpoint& to,
                                     Bytes bytes) {
    // Goes round the dispatch adapter, which would build a valid frame itself, so that malformed
    // bytes can be sent. An empty result means that no connection, no stream or no answer byte
    // came about; a rejection is a byte, 0xFF, and so stays distinct from these.
    return rt.block_on([](tdlib::p2p::Endpoint& ep, tdlib::p2p::DialAddress addr, Bytes b) -> awaitable<std::optional<std::uint8_t>> {
        std::string alpn(ca::kClipboardAlpn);
        auto conn = co_await ep.connect(addr, std::move(alpn));
        if (!conn) co_return std::nullopt;
        auto streams = co_await conn->open_bi();
        if (!streams) co_return std::nullopt;
        auto& [send, recv] = *streams;
        (void)co_await send.write_all(b);
        (void)send.finish();
        std::array<std::uint8_t, 1> ack{};
        auto got = co_await recv.read_exact(ack);
        // Closed before the result is looked at, so the connection ends whether or not a byte
        // arrived.
        conn->close(0, {});
        if (!got) co_return std::nullopt;
        co_return ack[0];
    }(from, to.dial_address(), std::move(bytes)));
}

TEST(ClipboardReceiver, PublishesAMembersFrameUnderItsDeviceIdWhateverTheHeaderClaims) {
    // The member row as the repository keeps it, written with and without dashes.
    for (const bool dashed : {false, true}) {
        // Declared before the pool, so the directory is removed only after the database objects
        // using it are gone. Each round starts with an empty database.
        td_test::TempDir dir;
        auto pool = td_infra::db::init_db_pool((dir / "tandrel.db").string(), td_infra::db::testing::fast_options()).value();
        auto members = std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(pool);
        Receiver rx(members);
        Sides s(rx.handler);
        // Derived from the sender's endpoint id by the same object the handler is given, so the
        // row matches what the receiver can work out from the connection.
        const auto fp = rx.setup.fingerprints->derive_fingerprint(s.a->id().bytes).value();
        {
            // The inner scope hands the connection back to the pool before the receiver has to
            // read the member list. The preferences are passed as an argument to the formatter, so
            // the braces in that JSON need no escaping.
            auto conn = pool.get().value();
            td_infra::db::testing::exec(
                *conn, fmt::format("INSERT INTO space_member (device_id, device_name, identity_fingerprint, joined_at, "
                                   "sync_preferences) VALUES ('member-a', 'A', '{}', 0, '{}')",
                                   dashed ? fp.as_str() : fp.ungrouped(),
                                   R"({"send_enabled":true,"receive_enabled":true,"send_content_types":{"text":true,"image":true,"link":true,"file":true,"code_snippet":true,"rich_text":true},"receive_content_types":{"text":true,"image":true,"link":true,"file":true,"code_snippet":true,"rich_text":true}})"));
        }
        // Subscribed before sending, since a frame that arrives with no subscriber is dropped and
        // still answered as accepted.
        auto sub = rx.subscription->subscribe();
        Bytes payload(cw::MAX_PAYLOAD_SIZE, 0x5a);
        // One byte differs from the rest, so a payload that was shifted or had lost its start
        // would not compare equal.
        payload[0] = 1;
        EXPECT_EQ(s.rt.block_on(s.sender->dispatch(DeviceId("dev-b"), header("forged-device"),
                                                   td_core::ports::share_bytes(payload)))
                      .value(),
                  DispatchOutcome::Accepted)
            << dashed;
        // Taken without waiting: the receiver has to publish the frame before it answers, and the
        // dispatch above returned only after that answer.
        auto frame = sub.try_recv();
        ASSERT_TRUE(frame.has_value()) << dashed;
        EXPECT_EQ(frame->peer_device_id, DeviceId("member-a"));
        EXPECT_EQ(frame->header, header("forged-device"));
        EXPECT_EQ(*frame->payload, payload);
    }
}

TEST(ClipboardReceiver, RejectsStrangersBadFramesAndFramesItCannotTakeNow) {
    auto& cap = td_test::log_capture();
    Receiver rx;
    Sides s(rx.handler);
    rx.setup.admit(s.a->id().bytes);
    auto sub = rx.subscription->subscribe();
    const Bytes good = cw::encode_header(header());
    auto v2 = header();
    v2.version = 2;
    auto padded = good;
    padded.resize(cw::MAX_HEADER_SIZE, 0);
    auto mid_payload = frame_of(good, Bytes(100, 1));
    // Declares 100 payload bytes and carries 90, after which the stream is finished.
    mid_payload.resize(mid_payload.size() - 10);
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint8_t ack;
    };
    const Case cases[] = {
        {"header of 4096", frame_of(padded, Bytes(3, 1)), 0x01},
        {"header of 4097", frame_of(Bytes(4097, 0), 0, {}, 4097), 0xFF},
        {"version 2", frame_of(cw::encode_header(v2), {}), 0xFF},
        {"ends in the payload", mid_payload, 0xFF},
        {"bad magic", Bytes{0xC2, 0, 0, 0, 0}, 0xFF},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the log line found below cannot be left over from an
        // earlier one.
        cap.take();
        EXPECT_EQ(raw_send(s.rt, *s.a, *s.b, c.bytes), c.ack) << c.name;
        // Also takes the frame off the queue, so that the accepted case does not count as
        // published for the next one.
        const bool published = sub.try_recv().has_value();
        EXPECT_EQ(published, c.ack == 0x01) << c.name;
        if (c.ack == 0xFF) {
            // Polled because the line is written on a runtime thread and need not be there yet
            // when the answer byte arrives.
            ASSERT_TRUE(td_test::eventually(
                [&] { return cap.find("clipboard receiver: frame decode failed; sending Rejected ack").has_value(); }))
                << c.name;
        }
    }

    // Not ready (locked, or nobody listening for the decrypted entries): the sender learns the
    // entry was not taken; nothing is published.
    rx.ready = false;
    // Sent by a member with a valid frame, so readiness is the only thing left that can cause the
    // rejection.
    auto refused = s.send(Bytes(10, 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "peer rejected: peer returned Rejected ack");
    EXPECT_FALSE(sub.try_recv().has_value());

    // Ready with nobody subscribed to the frames: still answered as accepted.
    rx.ready = true;
    { auto drop = std::move(sub); }
    // The subscription was moved into an object that the braces above have already destroyed, so
    // nobody is subscribed from here on.
    cap.take();
    EXPECT_EQ(s.send(Bytes(10, 1)).value(), DispatchOutcome::Accepted);
    EXPECT_TRUE(td_test::eventually(
        [&] { return cap.find("clipboard receiver: no subscribers attached; inbound frame dropped").has_value(); }));
}

// How a connection from `from` ends when it writes `bytes` on a stream (none: opens no stream) and
// waits for the receiver, up to `limit`; nothing when the receiver did not end it by then.
std::optional<tdlib::p2p::CloseReason> ended_by_receiver(tdlib::async::Runtime& rt, tdlib::p2p::Endpoint& from,
                                                         const tdlib::p2p::Endpoint& to, std::optional<Bytes> bytes,
                                                         Ms limit) {
    // Connects, optionally writes, then waits for whichever comes first, the receiver's close or
    // the limit. A failed connect also gives an empty result, so callers that require a value
    // cover both.
    return rt.block_on([](tdlib::p2p::Endpoint& ep, tdlib::p2p::DialAddress addr, std::optional<Bytes> b,
                          Ms limit) -> awaitable<std::optional<tdlib::p2p::CloseReason>> {
        using namespace boost::asio::experimental::awaitable_operators;
        std::string alpn(ca::kClipboardAlpn);
        auto conn = co_await ep.connect(addr, std::move(alpn));
        if (!conn) co_return std::nullopt;
        // Keeps the streams alive past the block that opens them; destroyed there, they could end
        // the stream and give the receiver a reason to stop waiting.
        std::optional<std::pair<tdlib::p2p::SendStream, tdlib::p2p::RecvStream>> held;
        if (b) {
            auto streams = co_await conn->open_bi();
            // The receiver may close before the stream is open. That is already the ending being
            // asked about, so its reason is returned.
            if (!streams) co_return conn->close_reason();
            // Never finished: the receiver must not wait for the rest.
            (void)co_await streams->first.write_all(*b);
            held.emplace(std::move(*streams));
        }
        // The limit runs from here, after the connect and the write. Neither wait starts until the
        // race below awaits them.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        auto closed = conn->closed();
        auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // The first to complete wins and the other is cancelled: index 0 is the close, index 1 the
        // timer. `as_tuple` makes a cancelled timer deliver its error code as a value instead of
        // throwing.
        auto raced = co_await (std::move(closed) || std::move(expiry));

        conn->close(0, {});
        if (raced.index() == 1) co_return std::nullopt;
        co_return std::get<0>(raced);
    }(from, to.dial_address(), std::move(bytes), limit));
}

// Members only: a stranger is closed before the receiver waits for its stream or frame (at the
// receiver's default 30 s frame deadline), whatever it opens; a member is still served, and the
// strangers get one warning per burst, with a count.
TEST(ClipboardReceiver, ClosesStrangersAtOnceAndStillServesMembers) {
    auto& cap = td_test::log_capture();
    Receiver rx;
    Sides s(rx.handler);
    rx.setup.admit(s.a->id().bytes);
    cap.take();
    // Nothing, 1 MiB that does not begin with the magic byte, and a valid frame. With 24 strangers
    // each kind is used 8 times.
    const std::optional<Bytes> opens[] = {std::nullopt, Bytes(1 << 20, 0x42), frame_of(cw::encode_header(header()), Bytes(10, 1))};
    for (std::uint8_t k = 0; k < 24; ++k) {
        SCOPED_TRACE(k);
        auto stranger = endpoint(s.rt, static_cast<std::uint8_t>(0x40 + k));
        // Five seconds is far below the 30 s frame deadline, so a receiver that waited for a frame
        // first would fail here.
        auto reason = ended_by_receiver(s.rt, *stranger, *s.b, opens[k % 3], std::chrono::seconds(5));
        ASSERT_TRUE(reason.has_value()) << "still open after 5 s";
        EXPECT_EQ(*reason, (tdlib::p2p::CloseReason{tdlib::p2p::CloseReason::Kind::ApplicationClosed,
                                                    ca::ClipboardReceiverHandler::kNotMemberCode,
                                                    std::string(ca::ClipboardReceiverHandler::kNotMemberReason)}));
        stranger->close();
    }
    // 24 strangers leave a single warning. Its count is 0 because nobody was refused before the
    // first, and the other 23 fall within the same interval.
    std::vector<std::string> warned;
    for (const auto& e : cap.take())
        if (e.level == tdlib::log::Level::Warn && e.target == "td_infra::network::clipboard_adapter")
            warned.push_back(e.message + " " + e.field("refused_since_last_warning"));
    EXPECT_EQ(warned, std::vector<std::string>{"clipboard receiver: connection from a peer that is not a space member; closing it 0"});

    auto sub = rx.subscription->subscribe();
    EXPECT_EQ(s.send(Bytes(10, 1)).value(), DispatchOutcome::Accepted);
    EXPECT_TRUE(sub.try_recv().has_value());

    // A member list that cannot be read refuses everyone the same way, and the sender counts the
    // copy as rejected.
    rx.setup.members->fail = true;
    // The sender is still the admitted member, so only the failing list can refuse it. The adapter
    // turns the receiver's close into a rejection with its own text, as no answer byte is sent.
    auto refused = s.send(Bytes(10, 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "peer rejected: peer does not count this device as a space member");
    EXPECT_TRUE(cap.find("clipboard receiver: member_repo.list failed; treating peer as unknown and closing").has_value());
    rx.setup.members->fail = false;
}

// The next warning of a burst carries how many were passed over since the last.
TEST(ClipboardReceiver, TheNextWarningCountsTheStrangersPassedOver) {
    auto& cap = td_test::log_capture();
    Receiver rx(nullptr, ca::ClipboardReceiverConfig{.warning_interval = Ms(300)});
    Sides s(rx.handler);
    cap.take();
    // Each call empties the log and returns only what was added since the last, so no warning is
    // collected twice.
    auto warnings = [&] {
        std::vector<std::string> out;
        for (const auto& e : cap.take())
            if (e.message == "clipboard receiver: connection from a peer that is not a space member; closing it")
                out.push_back(e.field("refused_since_last_warning"));
        return out;
    };
    // Strangers until the interval has passed and the next one is warned about.
    std::vector<std::string> warned;
    std::size_t connected = 0;
    // The bound ends the test if no second warning comes. It also keeps the seeds within a byte:
    // the highest is 0x40 + 149 = 213.
    for (std::uint8_t k = 0; warned.size() < 2 && k < 150; ++k) {
        auto stranger = endpoint(s.rt, static_cast<std::uint8_t>(0x40 + k));
        ASSERT_TRUE(ended_by_receiver(s.rt, *stranger, *s.b, std::nullopt, std::chrono::seconds(5)).has_value());
        ++connected;
        stranger->close();
        for (auto& w : warnings()) warned.push_back(std::move(w));
    }
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0], "0");
    // The first stranger and the last are the two warned about, and those between were passed
    // over: with 40 connected, 38. The sum works only if a stranger's warning is logged before its
    // close is seen, as the loop would otherwise let in one more.
    EXPECT_EQ(warned[1], std::to_string(connected - 2));
    // At least one stranger has to be passed over; with exactly two, a count stuck at 0 would pass
    // the check above.
    EXPECT_GT(connected, 2u);
}

TEST(ClipboardReceiver, ClosesAConnectionThatBringsNoCompleteFrameInTime) {
    auto& cap = td_test::log_capture();
    Receiver rx(nullptr, ca::ClipboardReceiverConfig{.frame_deadline = Ms(200)});
    Sides s(rx.handler);
    rx.setup.admit(s.a->id().bytes);
    cap.take();
    // A member that stops inside its frame, and one that never opens a stream: both are closed by
    // the receiver although keep-alives would hold the connections open.
    for (const bool opens_stream : {true, false}) {
        auto reason = s.rt.block_on([](tdlib::p2p::Endpoint& ep, tdlib::p2p::DialAddress addr,
                                       bool open) -> awaitable<std::optional<tdlib::p2p::CloseReason>> {
            std::string alpn(ca::kClipboardAlpn);
            auto conn = co_await ep.connect(addr, std::move(alpn));
            if (!conn) co_return std::nullopt;
            // Holds the unfinished stream open during the wait, so the receiver sees a frame that
            // stalls and not one that ends early.
            std::optional<std::pair<tdlib::p2p::SendStream, tdlib::p2p::RecvStream>> held;
            if (open) {
                auto streams = co_await conn->open_bi();
                if (!streams) co_return std::nullopt;
                // The magic byte and two of the four header length bytes, so the receiver is left
                // waiting inside the length.
                const Bytes partial{cw::FRAME_MAGIC, 0, 0};
                (void)co_await streams->first.write_all(partial);
                held.emplace(std::move(*streams));
            }
            // There is no timer on this side: the wait ends only when the connection does.
            co_return co_await conn->closed();
        }(*s.a, s.b->dial_address(), opens_stream));
        ASSERT_TRUE(reason.has_value()) << opens_stream;
        // This kind shows a deliberate close by the receiver; a connection that merely timed out
        // would report another.
        EXPECT_EQ(reason->kind, tdlib::p2p::CloseReason::Kind::ApplicationClosed) << reason->to_string();
    }
    EXPECT_TRUE(cap.find("clipboard receiver: no complete frame within the deadline; closing the connection").has_value());
}

}  // namespace

}  // namespace network_clipboard_test
