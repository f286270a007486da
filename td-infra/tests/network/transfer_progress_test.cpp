// The transfer-progress protocol: the frame on bytes, and the reporter and the handler between
// real endpoints on loopback, the handler also against raw streams of the test's own.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/peer_nodes.hpp"
#include "td_infra/network/transfer_progress_adapter.hpp"
#include "td_infra/network/transfer_progress_wire.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace network_transfer_progress_test {

namespace {

namespace tp = td_infra::network::transfer_progress_adapter;
namespace tw = td_infra::network::transfer_progress_wire;
namespace sc = td_infra::network::staggered_connect;
using boost::asio::awaitable;
using td_core::DeviceId;
using td_core::ports::TransferProgressStatus;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

// Written in the hyphenated lower-case form that decoded ids are printed in, so it can be compared
// with them directly.
constexpr const char* kId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Patches a valid frame, since the encoder takes a status from the enum and offers no way to
// choose the magic. The status sits at 33, after 1 byte of magic, 16 of id and two counts of 8
// bytes each.
tw::Frame frame_bytes(std::uint8_t magic, std::uint8_t status) {
    auto f = tw::encode_frame({tdlib::text::Uuid::parse(kId).value(), 5, 9, TransferProgressStatus::InProgress});
    f[0] = magic;
    f[33] = status;
    return f;
}

TEST(TransferProgressWire, FrameLayoutAndDecodeErrors) {
    const auto failed = tw::encode_frame({tdlib::text::Uuid::parse(kId).value(), 0x0102, std::nullopt, TransferProgressStatus::Failed});
    // The counts are big-endian: 0x0102 becomes six zero bytes, then 01 02. The id's bytes keep
    // the order of its text, and an absent total is eight zero bytes.
    const tw::Frame expected{0xC2, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0,
                             0, 0, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_EQ(failed, expected);
    // A total of 0 is the same frame as none, and reads back as none.
    EXPECT_EQ(tw::encode_frame({tdlib::text::Uuid::parse(kId).value(), 0x0102, 0, TransferProgressStatus::Failed}), expected);
    auto decoded = tw::decode_frame(expected);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->transfer_id.to_string(), kId);
    EXPECT_EQ(decoded->bytes_transferred, 0x0102u);
    EXPECT_EQ(decoded->total_bytes, std::nullopt);
    EXPECT_EQ(decoded->status, TransferProgressStatus::Failed);
    // Both counts need more than 32 bits, so a value narrowed on the way in or out would not
    // compare equal.
    auto big = tw::encode_frame({tdlib::text::Uuid::parse(kId).value(), ~0ull, 1ull << 40, TransferProgressStatus::Completed});
    EXPECT_EQ(tw::decode_frame(big)->total_bytes, 1ull << 40);
    EXPECT_EQ(tw::decode_frame(big)->bytes_transferred, ~0ull);

    // Status 3 is Failed, so 4 is the first value past it, and 0 is refused as well. The second
    // row is wrong in both bytes, which shows which error wins.
    const std::pair<tw::Frame, std::string> bad[] = {
        {frame_bytes(0xC1, 1), "bad magic: got 0xc1 (expected 0xc2)"},
        {frame_bytes(0xC1, 9), "bad magic: got 0xc1 (expected 0xc2)"},  // the magic is checked first
        {frame_bytes(0xC2, 0), "unknown status byte: 0x00"},
        {frame_bytes(0xC2, 4), "unknown status byte: 0x04"},
    };
    for (const auto& [bytes, text] : bad) {
        auto r = tw::decode_frame(bytes);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), text);
    }
}

// ---- both ends on loopback ----

using td_infra_test::address_of;

std::shared_ptr<tdlib::p2p::Endpoint> endpoint(tdlib::async::Runtime& rt, std::uint8_t seed) {
    return td_infra_test::loopback_endpoint(rt.executor(), seed);
}

// The endpoint as the reporter dials it, keeping every connection it made so the test can close them.
struct CountingDialer final : sc::Dialer {
    std::shared_ptr<sc::Dialer> inner;
    // `made` grows on the runtime's threads and is walked from the test's thread in close_all().
    std::mutex mu;
    std::vector<tdlib::p2p::Connection> made;
    explicit CountingDialer(std::shared_ptr<tdlib::p2p::Endpoint> ep) : inner(sc::endpoint_dialer(std::move(ep))) {}
    awaitable<std::expected<tdlib::p2p::Connection, std::string>> connect(tdlib::p2p::DialAddress address, std::string alpn) override {
        // The dial is awaited before the lock is taken, so the mutex is not held while the
        // coroutine is suspended.
        auto conn = co_await inner->connect(std::move(address), std::move(alpn));
        if (conn) {
            std::lock_guard lk(mu);
            // Stores another handle to the same connection the reporter gets, so closing it here
            // closes the one the reporter has cached.
            made.push_back(*conn);
        }
        co_return conn;
    }
    std::optional<std::vector<tdlib::p2p::PathInfo>> paths(const tdlib::p2p::EndpointId& peer) const override { return inner->paths(peer); }
    void close_all() {
        std::lock_guard lk(mu);
        for (const auto& c : made) c.close(0, {});
    }
};

// Reporter on `a`, handler on `b`; `a` is a member of b's space. Attempts start a second apart: a
// dial to a live peer on a loaded machine can outlast a shorter stagger, and the attempt after it
// would look the address up again.
struct Sides {
    // Declared first so that it is destroyed last: the endpoints and the router run on its
    // executor.
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    td_infra_test::PeerNodeSetup setup;
    std::shared_ptr<tdlib::p2p::Endpoint> a = endpoint(rt, 0x0a);
    std::shared_ptr<tdlib::p2p::Endpoint> b = endpoint(rt, 0x0b);
    std::shared_ptr<td_infra_test::Addresses> addresses = std::make_shared<td_infra_test::Addresses>();
    std::shared_ptr<CountingDialer> dialer = std::make_shared<CountingDialer>(a);
    std::shared_ptr<tp::TransferProgressAdapter> reporter =
        std::make_shared<tp::TransferProgressAdapter>(dialer, addresses, sc::StaggeredSchedule{{Ms(0), Ms(1000), Ms(2000)}, Ms(3000)});
    // The handler gets the sending end in the constructor, and the tests read what it delivers
    // from the receiving end.
    std::pair<tp::ProgressSender, tp::ProgressReceiver> channel = tp::progress_channel();
    std::shared_ptr<tdlib::p2p::Router> router;

    Sides() {
        // Done before the router starts, so the handler knows `a` from its first connection.
        // "dev-b" is only the name under which the reporter finds the address; the handler names
        // the sender from its key.
        setup.admit(a->id().bytes);
        addresses->put("dev-b", address_of(*b));
        auto handler = std::make_shared<tp::TransferProgressHandler>(setup.fingerprints, setup.members, channel.first);
        router = tdlib::p2p::RouterBuilder(b).accept(std::string(tp::kTransferProgressAlpn), std::move(handler)).spawn(rt.executor());
    }
    ~Sides() {
        // Needs the runtime, which is still alive because the destructor's body runs before the
        // members go.
        rt.block_on(router->shutdown());
        a->close();
    }
    // Blocks until the reporter is done but returns nothing, so a test learns of a failure from
    // the log or from a frame that does not arrive.
    void report(std::string id, std::uint64_t bytes, std::optional<std::uint64_t> total, TransferProgressStatus status,
                std::string to = "dev-b") {
        rt.block_on(reporter->report(DeviceId(to), std::move(id), bytes, total, status));
    }
    // A frame is delivered on the runtime's threads, possibly after report() has returned, so the
    // channel is polled. If nothing arrives in time the result is empty, and comparing it with an
    // expected frame fails.
    std::optional<tp::TransferProgress> next() {
        std::optional<tp::TransferProgress> got;
        td_test::eventually([&] {
            auto r = channel.second.try_recv();
            if (r) got = std::move(*r);
            return got.has_value();
        });
        return got;
    }
    // The row admitted by the constructor, and so the device id the handler is expected to put on
    // frames from `a`.
    const DeviceId& member() const { return setup.members->rows.front().device_id; }
};

TEST(TransferProgress, ReportsTravelOverOneCachedConnectionAStreamEach) {
    auto& cap = td_test::log_capture();
    Sides s;
    // The simple form goes out; the hyphenated lower-case form arrives.
    s.report("0F1E2D3C4B5A69788796A5B4C3D2E1F0", 10, std::nullopt, TransferProgressStatus::InProgress);
    s.report(kId, 20, 0, TransferProgressStatus::Failed);
    // The form in braces is accepted too. It arrives as plain kId, like the other two.
    s.report(std::string("{") + kId + "}", 30, 40, TransferProgressStatus::Completed);
    const tp::TransferProgress expected[] = {
        {s.member(), kId, 10, std::nullopt, TransferProgressStatus::InProgress},
        {s.member(), kId, 20, std::nullopt, TransferProgressStatus::Failed},
        {s.member(), kId, 30, 40, TransferProgressStatus::Completed},
    };
    // Takes one frame at a time, so the order of arrival is checked along with the contents.
    for (const auto& e : expected) EXPECT_EQ(s.next(), e);
    // One dial (each looks the address up once) served all three.
    EXPECT_EQ(s.addresses->gets.load(), 1);

    // Not a UUID: one warning, nothing dialled or sent.
    cap.take();
    // The lookup count stays at 1 afterwards, which shows that the id is checked before the
    // address is looked up.
    s.report("abc", 1, 2, TransferProgressStatus::InProgress, "dev-unknown");
    auto skipped = cap.find("progress reporter: transfer_id is not a uuid; skipping");
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->field("transfer_id"), "abc");
    EXPECT_EQ(s.addresses->gets.load(), 1);

    // The cached connection closes: the next report dials again.
    s.dialer->close_all();
    // This report itself must arrive, not just the one after it: the closed connection may not
    // cost a frame. The count of 2 shows one new lookup.
    s.report(kId, 50, 60, TransferProgressStatus::InProgress);
    EXPECT_EQ(s.next(), (tp::TransferProgress{s.member(), kId, 50, 60, TransferProgressStatus::InProgress}));
    EXPECT_EQ(s.addresses->gets.load(), 2);
}

// Three unreachable targets give four warnings, because the garbled address is reported once when
// decoding fails and again when the send fails.
TEST(TransferProgress, ReporterFailuresAreLoggedOnly) {
    auto& cap = td_test::log_capture();
    Sides s;
    s.addresses->put_raw("dev-garbled", {1, 2, 3});
    auto gone = endpoint(s.rt, 0x0c);
    // The address is taken while the endpoint is still open and then outlives it, so it decodes
    // properly but nobody answers there.
    s.addresses->put("dev-gone", address_of(*gone));
    gone->close();
    cap.take();
    for (const char* to : {"dev-unknown", "dev-garbled", "dev-gone"}) s.report(kId, 1, 2, TransferProgressStatus::InProgress, to);
    std::vector<td_test::CapturedEvent> warnings;
    for (auto& e : cap.take()) {
        // Other modules may warn about the failed dials as well, so only the adapter's own lines
        // are counted.
        if (e.target == "td_infra::network::transfer_progress_adapter" && e.level == tdlib::log::Level::Warn) warnings.push_back(e);
    }
    ASSERT_EQ(warnings.size(), 4u);
    const std::pair<std::string, std::string> sent[] = {
        {"dev-unknown", "offline (no peer addr or unreachable)"},
        {"dev-garbled", "offline (no peer addr or unreachable)"},
        {"dev-gone", "dial failed: attempt 1: "},
    };
    EXPECT_EQ(warnings[1].message, "progress reporter: peer_addr_repo blob decode failed");
    EXPECT_FALSE(warnings[1].field("error").empty());
    // Index 1 is the decode warning checked above; the other three are the send failures, in the
    // order the targets were tried.
    const td_test::CapturedEvent* failed[] = {&warnings[0], &warnings[2], &warnings[3]};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(failed[i]->message, "progress reporter: send failed");
        EXPECT_EQ(failed[i]->field("target"), sent[i].first);
        // Only the start is compared, since the text after "attempt 1: " depends on how the dial
        // failed.
        EXPECT_TRUE(failed[i]->field("error").starts_with(sent[i].second)) << failed[i]->field("error");
    }
}

// Opens one connection from `from` and sends each of `streams` as a stream of its own; the
// connection is handed back open.
std::optional<tdlib::p2p::Connection> raw_streams(tdlib::async::Runtime& rt, tdlib::p2p::Endpoint& from,
                                                  const tdlib::p2p::Endpoint& to, std::vector<Bytes> streams) {
    // The lambda captures nothing and takes everything as parameters, which live in the
    // coroutine's frame. The endpoint is passed by reference, which holds because block_on waits
    // for the end.
    return rt.block_on(
        [](tdlib::p2p::Endpoint& ep, tdlib::p2p::DialAddress addr, std::vector<Bytes> all) -> awaitable<std::optional<tdlib::p2p::Connection>> {
            std::string alpn(tp::kTransferProgressAlpn);
            auto conn = co_await ep.connect(addr, std::move(alpn));
            if (!conn) co_return std::nullopt;
            for (const auto& bytes : all) {
                // The receiver may close the connection while streams are still being sent.
                // Sending then stops, but the connection is still handed back so the caller can
                // wait on it.
                auto send = co_await conn->open_uni();
                if (!send) break;
                (void)co_await send->write_all(bytes);
                (void)send->finish();
            }
            co_return *conn;
        }(from, to.dial_address(), std::move(streams)));
}

// Four bad streams go first and one good one last on the same connection, so the good frame
// arrives only if none of the bad ones ended it.
TEST(TransferProgress, BadStreamsAreSkippedAndTheConnectionServesTheNext) {
    auto& cap = td_test::log_capture();
    Sides s;
    cap.take();
    const auto as_bytes = [](const tw::Frame& f) { return Bytes(f.begin(), f.end()); };
    Bytes short_stream = as_bytes(frame_bytes(0xC2, 1));
    // Cuts the 34-byte frame after 20 bytes, the number the expected error names.
    short_stream.resize(20);
    Bytes trailing = as_bytes(frame_bytes(0xC2, 2));
    // Adds 16 bytes of 0xEE to the 34 of a valid frame.
    trailing.resize(50, 0xEE);  // what follows the frame is not read
    auto conn = raw_streams(s.rt, *s.a, *s.b,
                            {as_bytes(frame_bytes(0xC1, 1)), as_bytes(frame_bytes(0xC2, 0)), as_bytes(frame_bytes(0xC2, 4)),
                             short_stream, trailing});
    ASSERT_TRUE(conn);
    // Status byte 2 reads as Completed, with the 5 and 9 from frame_bytes. Waiting for this last
    // frame first gives the errors of the earlier streams time to be logged.
    EXPECT_EQ(s.next(), (tp::TransferProgress{s.member(), kId, 5, 9, TransferProgressStatus::Completed}));
    std::vector<std::string> errors;
    for (const auto& e : cap.take()) {
        if (e.message != "transfer progress: frame decode failed") continue;
        EXPECT_EQ(e.field("from_device"), s.member().str());
        errors.push_back(e.field("error"));
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"bad magic: got 0xc1 (expected 0xc2)", "unknown status byte: 0x00",
                                                "unknown status byte: 0x04",
                                                "stream io: early eof: stream finished after 20 bytes"}));
    // raw_streams left the connection open, so it is closed here before the endpoints are torn
    // down.
    conn->close(0, {});
}

TEST(TransferProgress, AStrangerIsDroppedUnreadAndAnUnheardFrameIsDropped) {
    auto& cap = td_test::log_capture();
    Sides s;
    auto stranger = endpoint(s.rt, 0x0d);
    cap.take();
    auto conn = raw_streams(s.rt, *stranger, *s.b, {Bytes(tw::FRAME_SIZE, 0xC2)});
    if (conn) s.rt.block_on(conn->closed());  // the handler closes it
    ASSERT_TRUE(td_test::eventually([&] { return cap.find("transfer progress: unknown peer fingerprint; dropping").has_value(); }));
    // More strangers, each with a key of its own: the burst was warned about once.
    for (std::uint8_t k = 0; k < 16; ++k) {
        // Seeds 0x40 to 0x4f stay clear of 0x0a to 0x0d used above, so each of these is an
        // identity the handler has not met.
        auto another = endpoint(s.rt, static_cast<std::uint8_t>(0x40 + k));
        auto c = raw_streams(s.rt, *another, *s.b, {Bytes(tw::FRAME_SIZE, 0xC2)});
        // Waiting for the close means each stranger has been turned away before the next one dials
        // and before the log is read.
        if (c) s.rt.block_on(c->closed());
        another->close();
    }
    std::vector<std::string> warnings;
    for (const auto& e : cap.take())
        if (e.level == tdlib::log::Level::Warn && e.target == "td_infra::network::transfer_progress_adapter")
            warnings.push_back(e.message + " " + e.field("remote") + " " + e.field("refused_since_last_warning"));
    // Seventeen strangers leave a single warning. It names the first of them and counts 0 refusals
    // since an earlier warning.
    EXPECT_EQ(warnings,
              std::vector<std::string>{"transfer progress: unknown peer fingerprint; dropping " + stranger->id().to_hex() + " 0"});
    EXPECT_FALSE(s.channel.second.try_recv().has_value());
    stranger->close();

    // Nobody listening: the frame is dropped with a debug line.
    { auto gone = std::move(s.channel.second); }
    // The receiver was moved into a local and destroyed at the closing brace, while the handler
    // still holds its sender. The report itself travels as usual, and next() must not be called
    // after this point.
    s.report(kId, 1, 2, TransferProgressStatus::InProgress);
    EXPECT_TRUE(td_test::eventually([&] { return cap.find("transfer progress: no subscribers; frame dropped").has_value(); }));
}

}  // namespace

}  // namespace network_transfer_progress_test
