/*
 * Tests the blob transfer adapter at three levels: the byte layout of tickets, one node's
 * publishing, tagging and collection, and fetches between two nodes over loopback. The typical
 * path is publish, issue a ticket, fetch it on the other node, then check the stored blobs, the
 * tags and the captured log lines. Log capture is shared, so tests drain it with take() just
 * before the action they inspect. The fetcher must be built before the provider, because
 * membership is set up by node index. Faults are injected by wrapping the provider's connection
 * and its streams, which leaves the fetching code untouched.
 */
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/peer_nodes.hpp"
#include "td_infra/network/blobs.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/blobs/p2p.hpp"
#include "tdlib/blobs/protocol.hpp"
#include "tdlib/blobs/store.hpp"
#include "tdlib/p2p/router.hpp"

namespace network_blobs_test {

namespace {

namespace net = td_infra::network;
namespace nb = td_infra::network::blobs;
namespace pn = td_infra::network::peer_node;
using boost::asio::awaitable;
using td_core::BlobDigest;
using td_core::BlobTransferError;
using td_core::Bytes;
using td_core::EntryId;
using td_core::ports::BlobFetchTicket;
using ErrorKind = BlobTransferError::Kind;
using Clock = std::chrono::steady_clock;

// Fills n bytes from a linear congruential generator, so the same size and seed give the same
// content on each run, while different seeds give blobs with different hashes. Tests rely on this
// to keep their blobs apart in a store that addresses content by hash.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte of the state, since the low bits of such a generator repeat after
        // very short periods.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bytes hold no terminating zero, so size() is the length that goes into the ticket.
Bytes ascii(std::string_view s) { return {s.begin(), s.end()}; }

Bytes read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is closed when it goes out of scope, so the data has been handed to the file before
// the caller publishes it.
void write_all(const std::filesystem::path& p, const Bytes& data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Computes the digest straight from the bytes, independently of the adapter, so it can be compared
// with what publish and fetch report.
BlobDigest digest_of(const Bytes& data) { return BlobDigest{tdlib::blobs::hash_of(data).bytes}; }

// Derives a real public key from a seed made of one repeated byte. Ticket decoding rejects a
// provider key that is not a point on the curve, so an arbitrary 32-byte fill would not do here.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
    std::array<std::uint8_t, 32> s{};
    s.fill(seed);
    return tdlib::p2p::public_key_of(s).bytes;
}

// Matches the whole message text exactly and keeps the captured order, so the tests can index into
// the result as a sequence.
std::vector<td_test::CapturedEvent> with_message(const std::vector<td_test::CapturedEvent>& events, std::string_view message) {
    std::vector<td_test::CapturedEvent> out;
    for (const auto& e : events)
        if (e.message == message) out.push_back(e);
    return out;
}

// ---- the ticket ------------------------------------------------------------------------------

nb::TicketFields sample_fields() {
    nb::TicketFields f;
    f.provider.bytes = key_of(7);
    f.relay = net::RelayUrl::parse("https://relay.example.test/").value();
    f.direct = {net::SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9),
                net::SocketAddress::v4({10, 0, 0, 2}, 80), net::SocketAddress::v4({10, 0, 0, 1}, 443)};
    for (std::uint8_t i = 0; i < 32; ++i) f.hash.bytes[i] = i;
    return f;
}

TEST(BlobTicket, EncodesItsFieldsInOrderWithSortedAddressesAndDecodesBack) {
    const auto f = sample_fields();
    const Bytes key(f.provider.bytes.begin(), f.provider.bytes.end());
    const Bytes hash(f.hash.bytes.begin(), f.hash.bytes.end());
    const Bytes url = ascii("https://relay.example.test/");
    // The layout is spelled out by hand: variant 0, the key, option tag 1 with the URL length, the
    // address count, each address as family, octets and port, the format, and the hash. Integers
    // are varints: port 443 is 3 * 128 + 59, so it becomes 0xBB (59 with the continuation bit)
    // followed by 0x03, while port 80 fits in one byte.
    const Bytes expected = cat({{0}, key, {1, static_cast<std::uint8_t>(url.size())}, url,
                                {3, 0, 10, 0, 0, 1, 0xBB, 0x03, 0, 10, 0, 0, 2, 80},
                                {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9},
                                {0}, hash});
    const auto ticket = nb::encode_ticket(f);
    // The exact bytes are compared as well as the round trip, because an encoder and decoder that
    // changed together would still agree with each other but not with tickets already handed out.
    EXPECT_EQ(ticket.bytes, expected);
    EXPECT_EQ(nb::decode_ticket(ticket.bytes), f);

    // Addresses out of order and repeated are read as a set; format 1 is accepted; what follows
    // the hash is ignored.
    const Bytes messy = cat({{0}, key, {0}, {3, 0, 10, 0, 0, 2, 80, 0, 10, 0, 0, 1, 0xBB, 0x03, 0, 10, 0, 0, 2, 80},
                             {1}, hash, {0xDE, 0xAD}});
    auto decoded = nb::decode_ticket(messy);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->format, nb::TicketFormat::HashSeq);
    EXPECT_FALSE(decoded->relay.has_value());
    EXPECT_EQ(decoded->direct, (std::set<net::SocketAddress>{net::SocketAddress::v4({10, 0, 0, 1}, 443),
                                                             net::SocketAddress::v4({10, 0, 0, 2}, 80)}));
    EXPECT_EQ(decoded->hash, f.hash);
    // Encoding the decoded ticket gives the canonical form: the three listed addresses become two,
    // sorted, and the trailing 0xDE 0xAD is gone.
    EXPECT_EQ(nb::encode_ticket(*decoded).bytes,
              cat({{0}, key, {0}, {2, 0, 10, 0, 0, 1, 0xBB, 0x03, 0, 10, 0, 0, 2, 80}, {1}, hash}));
}

// Each case breaks one field and keeps the rest well formed, so a failure points at the check for
// that field. They go through ticket_hash, which must give the same error text whichever field is
// broken; the truncation loop below calls decode_ticket directly.
TEST(BlobTicket, EveryMalformedTicketIsAnInvalidTicket) {
    const Bytes key = [] {
        auto k = key_of(7);
        return Bytes(k.begin(), k.end());
    }();
    const Bytes hash(32, 0xAB);
    Bytes off_curve(32, 0);
    off_curve[0] = 2;  // y = 2 has no x on the curve
    // Some values worth knowing: the overlong varint takes six bytes where a 32-bit value needs at
    // most five; 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue; and 0xFF 0xFF
    // 0x03 is a count of 65535 with a single address behind it, so the decoder must run out of
    // input and report it.
    const std::pair<std::string, Bytes> cases[] = {
        {"empty", {}},
        {"variant 1", cat({{1}, key, {0, 0, 0}, hash})},
        {"variant as an overlong varint", cat({{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, key, {0, 0, 0}, hash})},
        {"point off the curve", cat({{0}, off_curve, {0, 0, 0}, hash})},
        {"format 2", cat({{0}, key, {0, 0, 2}, hash})},
        {"relay option tag 2", cat({{0}, key, {2, 0, 0}, hash})},
        {"relay not UTF-8", cat({{0}, key, {1, 2, 0xC3, 0x28}, {0, 0}, hash})},
        {"relay not a URL", cat({{0}, key, {1, 9}, ascii("not a url"), {0, 0}, hash})},
        {"address family 2", cat({{0}, key, {0, 1, 2, 1, 2, 3, 4, 80, 0}, hash})},
        {"address count beyond the input", cat({{0}, key, {0, 0xFF, 0xFF, 0x03, 0, 1, 2, 3, 4, 80, 0}, hash})},
    };
    // The adapter reads tickets without its store or endpoint.
    const nb::BlobTransferAdapter adapter(nullptr, nullptr, nullptr);
    for (const auto& [name, bytes] : cases) {
        auto r = adapter.ticket_hash(BlobFetchTicket{bytes});
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().to_string(), "ticket could not be interpreted") << name;
    }
    const auto valid = nb::encode_ticket(sample_fields()).bytes;
    // Every proper prefix, from zero bytes to one byte short of the full ticket, must be refused.
    // This covers a cut inside each field as well as between fields.
    for (std::size_t n = 0; n < valid.size(); ++n)
        EXPECT_FALSE(nb::decode_ticket(std::span(valid).first(n)).has_value()) << "cut to " << n << " bytes";
    EXPECT_EQ(adapter.ticket_hash(BlobFetchTicket{valid}).value(), sample_fields().hash);
}

// ---- one node: publishing, tags, presence, tickets -------------------------------------------

class OneNode : public ::testing::Test {
protected:
    // Builds the store and endpoint by hand, without membership or a peer, since these tests make
    // no connection. Collections are started explicitly through store->gc(), so the removed counts
    // can be checked exactly.
    OneNode() {
        store = tdlib::blobs::Store::open(dir / "store", tdlib::blobs::StoreOptions{.gc_interval = std::chrono::milliseconds(0)})
                    .value();
        tdlib::p2p::EndpointConfig c;
        c.secret_seed.fill(0x31);
        c.bind_ip = "127.0.0.1";
        endpoint = tdlib::p2p::Endpoint::bind(rt.executor(), c).value();
        adapter = std::make_shared<nb::BlobTransferAdapter>(store, endpoint, nullptr);
    }
    // The endpoint is closed while the runtime still exists: rt is the first member declared and
    // therefore the last destroyed.
    ~OneNode() override { endpoint->close(); }

    // Compares whole names, so asking for the tag of e1 does not find that of e10 or the longer
    // per-blob tag that begins with e1's name.
    std::optional<tdlib::blobs::HashAndFormat> tag_named(const std::string& name) {
        const auto tags = rt.block_on(store->list_tags()).value();
        for (const auto& t : tags)
            if (t.name == name) return t.value;
        return std::nullopt;
    }

    // Declaration order matters here. Members are destroyed in reverse, so the adapter, endpoint
    // and store references go before the directory holding the store's files, and the runtime goes
    // last.
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    td_test::TempDir dir;
    std::shared_ptr<tdlib::blobs::Store> store;
    std::shared_ptr<tdlib::p2p::Endpoint> endpoint;
    std::shared_ptr<nb::BlobTransferAdapter> adapter;
};

TEST_F(OneNode, PublishNamesEachEntryByItsTagAndUntagRemovesExactlyThatTag) {
    auto& cap = td_test::log_capture();
    const auto x = std::make_shared<const Bytes>(pattern(5000, 1));
    const auto y = std::make_shared<const Bytes>(pattern(7000, 2));
    // Events and spans are drained separately; both must be emptied, or published[0] and spans[0]
    // below could come from earlier activity.
    cap.take();
    cap.take_spans();
    const auto dx = rt.block_on(adapter->publish(x, EntryId("e1"))).value();
    EXPECT_EQ(dx, digest_of(*x));
    auto published = with_message(cap.take(), "blob publish: add_bytes completed");
    ASSERT_FALSE(published.empty());
    ASSERT_TRUE(published[0].span);
    EXPECT_EQ(published[0].span->name, "publish");
    const auto spans = cap.take_spans();
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans[0].level, tdlib::log::Level::Info);
    EXPECT_EQ(spans[0].target, "td_infra::network::blobs");
    EXPECT_EQ(spans[0].field("bytes"), "5000");
    EXPECT_EQ(published[0].field("bytes"), "5000");
    EXPECT_EQ(published[0].field("blob_hash"), tdlib::blobs::Hash{dx.bytes}.to_hex().substr(0, 10));
    EXPECT_EQ(published[0].field("tag"), "td-clipboard-entry:e1");
    // The same bytes under a second entry give the same digest but get tags of their own. The id
    // e10 is chosen because it begins with e1, which the untag checks below depend on.
    EXPECT_EQ(rt.block_on(adapter->publish(x, EntryId("e10"))).value(), dx);
    EXPECT_EQ(tag_named("td-clipboard-entry:e1")->hash.bytes, dx.bytes);
    EXPECT_EQ(tag_named("td-clipboard-entry:e10")->hash.bytes, dx.bytes);

    // Another publish under the same entry moves its tag; each blob keeps a tag of its own.
    const auto dy = rt.block_on(adapter->publish(y, EntryId("e1"))).value();
    EXPECT_EQ(tag_named("td-clipboard-entry:e1")->hash.bytes, dy.bytes);
    // After the second publish, e1 has three tags: the entry tag, now pointing at y, and one tag
    // per blob with the hash in its name, for x and y. The per-blob tags are what keep x alive
    // once the entry tag has moved.
    for (const auto& d : {dx, dy})
        EXPECT_EQ(tag_named("td-clipboard-entry:e1/" + tdlib::blobs::Hash{d.bytes}.to_hex())->hash.bytes, d.bytes);

    // A file is copied in; the caller's file stays.
    const Bytes z = pattern(3 * 1024 * 1024 + 17, 3);
    write_all(dir / "z.bin", z);
    EXPECT_EQ(rt.block_on(adapter->publish_path(dir / "z.bin", EntryId("e3"))).value(), digest_of(z));
    EXPECT_EQ(read_all(dir / "z.bin"), z);
    // This take also empties the capture, so the first pass of the loop below sees only its own
    // untag line.
    EXPECT_FALSE(with_message(cap.take(), "blob publish: add_path completed (streaming)").empty());

    // The number is how many tags go. An unknown entry removes none and still succeeds. The entry
    // e1 removes three, its entry tag and the two per-blob tags, and removing it again finds
    // nothing left.
    const std::pair<std::string, std::string> untags[] = {{"never-tagged", "0"}, {"e1", "3"}, {"e1", "0"}};
    for (const auto& [id, removed] : untags) {
        ASSERT_TRUE(rt.block_on(adapter->untag(EntryId(id))).has_value());
        auto lines = with_message(cap.take(), "blob tag removed");
        ASSERT_EQ(lines.size(), 1u) << id;
        EXPECT_EQ(lines[0].field("removed"), removed) << id;
    }
    EXPECT_FALSE(tag_named("td-clipboard-entry:e1").has_value());
    // Would fail if untag matched by bare prefix, because "td-clipboard-entry:e1" is also the
    // start of e10's tag names.
    EXPECT_TRUE(tag_named("td-clipboard-entry:e10").has_value());
    EXPECT_TRUE(tag_named(nb::entry_blob_tag_name(EntryId("e10"), dx)).has_value());

    // `tag` points an entry at a held blob.
    ASSERT_TRUE(rt.block_on(adapter->tag(dy, EntryId("e7"))).has_value());
    EXPECT_EQ(tag_named("td-clipboard-entry:e7")->hash.bytes, dy.bytes);
}

// Every blob of an entry (files, or files and an image) outlives collections until the entry is
// untagged; then the next collection takes them all and nothing of an entry whose id merely
// begins with the same text. A store written by an earlier version holds the entry tag alone.
TEST_F(OneNode, EveryBlobOfAnEntrySurvivesCollectionsUntilTheEntryIsUntagged) {
    const Bytes x = pattern(5000, 21), y = pattern(7000, 22), z = pattern(6000, 23), old = pattern(4000, 24);
    write_all(dir / "y.bin", y);
    const auto dx = rt.block_on(adapter->publish(std::make_shared<const Bytes>(x), EntryId("e1"))).value();
    ASSERT_TRUE(rt.block_on(adapter->publish_path(dir / "y.bin", EntryId("e1"))).has_value());
    // One blob, z, is held by three entries whose ids extend e1. The characters after it are
    // picked around the '/' that separates an entry from its hash: '-' and '.' sort just before it
    // and '0' just after, so a range or prefix that is slightly too wide would remove one of these
    // tags.
    for (const char* entry : {"e10", "e1-x", "e1.x"})
        ASSERT_TRUE(rt.block_on(adapter->publish(std::make_shared<const Bytes>(z), EntryId(entry))).has_value()) << entry;
    // Goes to the store directly to get an entry tag without the per-blob tag that the adapter
    // would add. Untag has to release this form as well.
    ASSERT_TRUE(rt.block_on(store->add_bytes(std::make_shared<const Bytes>(old), "td-clipboard-entry:e2")).has_value());
    // Tagged again by a later fetch under the same entry.
    ASSERT_TRUE(rt.block_on(adapter->tag(dx, EntryId("e1"))).has_value());

    // The entry tag of e1 points at x again after the tag call, so y survives here through its
    // per-blob tag alone.
    EXPECT_EQ(rt.block_on(store->gc()).value().blobs_removed, 0u);
    for (const auto* data : {&x, &y, &z, &old}) EXPECT_TRUE(rt.block_on(adapter->has(digest_of(*data))).value());

    ASSERT_TRUE(rt.block_on(adapter->untag(EntryId("e1"))).has_value());
    ASSERT_TRUE(rt.block_on(adapter->untag(EntryId("e2"))).has_value());
    // The three are x and y from e1 and old from e2. The blob z stays because three other entries
    // still name it.
    EXPECT_EQ(rt.block_on(store->gc()).value().blobs_removed, 3u);
    for (const auto* data : {&x, &y, &old}) EXPECT_FALSE(rt.block_on(adapter->has(digest_of(*data))).value());
    EXPECT_TRUE(rt.block_on(adapter->has(digest_of(z))).value());
    std::vector<std::string> left;
    const auto tags = rt.block_on(store->list_tags()).value();
    for (const auto& t : tags) left.push_back(t.name);
    const std::string zhex = tdlib::blobs::hash_of(z).to_hex();
    // Names come back in byte order, with '-' before '.' before '0', and each entry tag sorts
    // before its own longer per-blob tag. Two tags for each of three entries make the six expected
    // here.
    EXPECT_EQ(left, (std::vector<std::string>{"td-clipboard-entry:e1-x", "td-clipboard-entry:e1-x/" + zhex,
                                              "td-clipboard-entry:e1.x", "td-clipboard-entry:e1.x/" + zhex,
                                              "td-clipboard-entry:e10", "td-clipboard-entry:e10/" + zhex}));
}

// The loop checks and then appends, so stage 0 sees no trace of the blob and stage 1 sees 50 of
// its 100 KiB. Both must look the same from outside: not held, and no ticket, since a ticket for a
// partial blob would promise data this node cannot serve in full.
TEST_F(OneNode, OnlyACompleteBlobIsHeldAndTicketed) {
    const Bytes data = pattern(100 * 1024, 4);
    const auto hash = tdlib::blobs::hash_of(data);
    const BlobDigest digest{hash.bytes};

    // Missing, then half downloaded.
    for (int stage = 0; stage < 2; ++stage) {
        EXPECT_FALSE(rt.block_on(adapter->has(digest)).value()) << stage;
        auto ticket = rt.block_on(adapter->issue_ticket(digest));
        ASSERT_FALSE(ticket.has_value()) << stage;
        EXPECT_EQ(ticket.error(), (BlobTransferError{ErrorKind::NotFound, {}})) << stage;
        // The lambda is a temporary that lives until the end of the full expression, which is
        // after block_on returns, so the references it captures stay valid across the suspensions.
        rt.block_on([&]() -> awaitable<void> {
            auto partial = co_await store->begin_download(hash, data.size());
            auto half = std::make_shared<const Bytes>(data.begin(), data.begin() + 50 * 1024);
            EXPECT_TRUE((co_await (*partial)->append(half)).has_value());
        }());
    }

    // Publishing the full data over the leftover partial download must give a complete blob that
    // can be ticketed.
    const auto published = rt.block_on(adapter->publish(std::make_shared<const Bytes>(data), EntryId("e1"))).value();
    EXPECT_TRUE(rt.block_on(adapter->has(published)).value());
    const auto ticket = rt.block_on(adapter->issue_ticket(published)).value();
    EXPECT_EQ(adapter->ticket_hash(ticket).value(), digest);
    const auto fields = nb::decode_ticket(ticket.bytes).value();
    EXPECT_EQ(fields.provider.bytes, endpoint->id().bytes);
    EXPECT_FALSE(fields.relay.has_value());
    EXPECT_EQ(fields.format, nb::TicketFormat::Raw);
    EXPECT_EQ(fields.direct, (std::set<net::SocketAddress>{net::SocketAddress::v4({127, 0, 0, 1}, endpoint->bound_port().port)}));
}

// ---- two nodes on loopback -------------------------------------------------------------------

struct RecordingSink final : td_core::ports::BlobFetchProgressSink {
    struct Call {
        std::uint64_t bytes;
        std::optional<std::uint64_t> total;
        Clock::time_point at;
    };
    std::vector<Call> calls;
    awaitable<void> on_progress(std::uint64_t bytes, std::optional<std::uint64_t> total) override {
        calls.push_back({bytes, total, Clock::now()});
        co_return;
    }
};

// What the provider does to the streams it serves, in order: fail the first ones, stall the
// next ones after some bytes, serve the rest.
struct Faults {
    std::atomic<int> fail{0};
    std::atomic<int> stall{0};
    std::size_t stall_after = 256 * 1024;
};

// Wraps a provider's stream and disturbs only what it writes. In Fail mode the first write returns
// an error; in Stall mode a limited number of bytes goes out and then nothing more; in Serve mode
// everything is forwarded.
class FaultyStream final : public tdlib::blobs::ByteStream {
public:
    enum class Mode { Serve, Fail, Stall };
    FaultyStream(std::unique_ptr<tdlib::blobs::ByteStream> inner, Mode mode, std::size_t stall_after, tdlib::p2p::Connection conn)
        : inner_(std::move(inner)), mode_(mode), room_(stall_after), conn_(std::move(conn)) {}

    awaitable<tdlib::blobs::IoResult<void>> write_all(std::span<const std::uint8_t> data) override {
        if (mode_ == Mode::Fail) co_return std::unexpected(std::string("injected failure"));
        // Reached by the write that would exceed the remaining room. With 10 KiB of room left and
        // a 16 KiB write, the first 10 KiB are sent and the rest is held back. A write that fits
        // exactly still goes through and leaves room_ at zero, so the following non-empty write
        // stalls.
        if (mode_ == Mode::Stall && data.size() > room_) {
            auto head = inner_->write_all(data.first(room_));
            (void)co_await std::move(head);
            room_ = 0;
            // Silent, with the connection alive, until the fetching side goes away.
            (void)co_await conn_.closed();
            co_return std::unexpected(std::string("closed"));
        }
        // Cannot wrap below zero: the branch above has already taken every stalled write larger
        // than room_.
        if (mode_ == Mode::Stall) room_ -= data.size();
        auto w = inner_->write_all(data);
        co_return co_await std::move(w);
    }
    tdlib::blobs::IoResult<void> finish() override { return inner_->finish(); }
    // Reads pass through in each mode, so the provider still receives the request and the fault
    // shows up in its answer.
    awaitable<tdlib::blobs::IoResult<std::optional<std::size_t>>> read(std::span<std::uint8_t> into) override {
        auto r = inner_->read(into);
        co_return co_await std::move(r);
    }

private:
    std::unique_ptr<tdlib::blobs::ByteStream> inner_;
    Mode mode_;
    std::size_t room_;
    tdlib::p2p::Connection conn_;
};

// Forwards to the library's own wrapper and changes only accept_stream, where each incoming stream
// is given its fault.
class FaultyConnection final : public tdlib::blobs::PeerConnection {
public:
    // inner_ is declared before conn_, so it is initialised first and copies conn before conn is
    // moved from. Swapping the two declarations would hand a moved-from connection to
    // wrap_connection.
    FaultyConnection(tdlib::p2p::Connection conn, std::shared_ptr<Faults> faults)
        : inner_(tdlib::blobs::wrap_connection(conn)), conn_(std::move(conn)), faults_(std::move(faults)) {}
    tdlib::blobs::NodeId remote_id() const override { return inner_->remote_id(); }
    awaitable<tdlib::blobs::IoResult<std::unique_ptr<tdlib::blobs::ByteStream>>> open_stream() override {
        auto s = inner_->open_stream();
        co_return co_await std::move(s);
    }
    awaitable<std::optional<std::unique_ptr<tdlib::blobs::ByteStream>>> accept_stream() override {
        auto accepting = inner_->accept_stream();
        auto s = co_await std::move(accepting);
        // An ended connection is passed on before the counters are touched, so only real streams
        // use up a fault.
        if (!s) co_return std::nullopt;
        auto mode = FaultyStream::Mode::Serve;
        // fetch_sub returns the value before the decrement. With fail = 3, successive streams see
        // 3, 2, 1 and 0: three fail and the fourth goes on to the stall counter. The stall counter
        // is only reached, and only decremented, by streams that were not chosen to fail.
        if (faults_->fail.fetch_sub(1) > 0) mode = FaultyStream::Mode::Fail;
        else if (faults_->stall.fetch_sub(1) > 0) mode = FaultyStream::Mode::Stall;
        // Each stream gets its own copy of the connection handle, which a stalled one needs in
        // order to wait for the close.
        co_return std::make_unique<FaultyStream>(std::move(*s), mode, faults_->stall_after, conn_);
    }
    void close(std::uint64_t code, std::string_view reason) override { inner_->close(code, reason); }

private:
    std::shared_ptr<tdlib::blobs::PeerConnection> inner_;
    tdlib::p2p::Connection conn_;
    std::shared_ptr<Faults> faults_;
};

// Wraps each incoming connection anew but gives them all the same Faults, so the countdown
// continues over retries whether or not a retry arrives on a new connection.
class FaultyProviderHandler final : public tdlib::p2p::ProtocolHandler {
public:
    FaultyProviderHandler(std::shared_ptr<tdlib::blobs::Provider> provider, std::shared_ptr<Faults> faults)
        : provider_(std::move(provider)), faults_(std::move(faults)) {}
    std::string debug_name() const override { return "FaultyProvider"; }
    awaitable<void> accept(tdlib::p2p::Connection conn) override {
        auto serving = provider_->serve(std::make_shared<FaultyConnection>(std::move(conn), faults_));
        co_await std::move(serving);
    }

private:
    std::shared_ptr<tdlib::blobs::Provider> provider_;
    std::shared_ptr<Faults> faults_;
};

// Settings in fetcher_setup.config must be changed before fetcher() is called, since building the
// node takes the configuration. Membership works differently: tests change it after the build and
// expect the node to follow.
class TwoNodes : public ::testing::Test {
protected:
    // The fetching node; the providing one is made by each test.
    TwoNodes() {
        // Three pauses allow three retries, so four attempts in all. One millisecond each keeps
        // tests with failing downloads short; the test of the real pauses restores the defaults.
        fetcher_setup.config.blob_transfer.retry_pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                                           std::chrono::milliseconds(1)};
    }
    // Nodes and the faulty router need the runtime to shut down, so this happens in the destructor
    // body, before any member is destroyed.
    ~TwoNodes() override {
        for (auto& node : nodes) rt.block_on(pn::shutdown(*node));
        if (faulty_router) rt.block_on(faulty_router->shutdown());
    }

    // Keeps the node in nodes for two reasons: the destructor shuts it down, and its position
    // there is how id_of finds it.
    pn::PeerNodePorts build(td_infra_test::PeerNodeSetup& setup) {
        auto built = rt.block_on(pn::build_peer_node(setup.config, setup.deps())).value();
        nodes.push_back(built.node);
        return built.ports;
    }
    // The index is the build order. at() throws if the node has not been built yet.
    tdlib::p2p::EndpointId id_of(std::size_t node) const { return nodes.at(node)->endpoint->id(); }

    pn::PeerNodePorts fetcher() { return build(fetcher_setup); }
    pn::PeerNodePorts provider() { return build(provider_setup); }
    // Each node a member of the other's space.
    void pair() {
        fetcher_setup.admit(id_of(1).bytes);
        provider_setup.admit(id_of(0).bytes);
    }

    // A provider whose transfer protocol breaks as `faults` says; it serves anyone.
    std::shared_ptr<nb::BlobTransferAdapter> faulty_provider() {
        faulty_store = tdlib::blobs::Store::open(faulty_dir / "store").value();
        tdlib::p2p::EndpointConfig c;
        c.secret_seed.fill(0x77);
        c.bind_ip = "127.0.0.1";
        auto endpoint = tdlib::p2p::Endpoint::bind(rt.executor(), c).value();
        auto provider = std::make_shared<tdlib::blobs::Provider>(
            faulty_store, [](const tdlib::blobs::NodeId&) -> awaitable<bool> { co_return true; });
        tdlib::p2p::RouterBuilder builder(endpoint);
        builder.accept(std::string(tdlib::blobs::protocol::kAlpn), std::make_shared<FaultyProviderHandler>(provider, faults));
        faulty_router = builder.spawn(rt.executor());
        // Membership is still needed on the fetcher's side, which refuses to connect to a provider
        // it does not know. This provider is not added to nodes, so id_of and pair() do not apply
        // to it.
        fetcher_setup.admit(endpoint->id().bytes);
        return std::make_shared<nb::BlobTransferAdapter>(faulty_store, endpoint, nullptr);
    }

    // Publishes `data` at the provider and fetches it as the fetcher; the fetch's log lines.
    std::vector<td_test::CapturedEvent> fetch_whole(pn::PeerNodePorts& fetcher, td_core::ports::BlobTransferPort& provider,
                                                    const Bytes& data) {
        // Published before the capture is emptied, so the returned lines belong to the fetch and
        // not to the publishing.
        const auto ticket = publish(provider, data, "whole");
        auto& cap = td_test::log_capture();
        cap.take();
        auto fetched = rt.block_on(fetcher.blob_transfer->fetch(ticket, EntryId("fetched"), td_core::ports::kMaxBlobBytes, nullptr));
        EXPECT_TRUE(fetched.has_value()) << fetched.error().to_string();
        // EXPECT_TRUE does not end the function, so the result is tested again before it is
        // dereferenced.
        if (fetched) {
            EXPECT_EQ(**fetched, data);
        }
        return cap.take();
    }

    BlobFetchTicket publish(td_core::ports::BlobTransferPort& provider, const Bytes& data, const std::string& entry) {
        auto digest = rt.block_on(provider.publish(std::make_shared<const Bytes>(data), EntryId(entry))).value();
        return rt.block_on(provider.issue_ticket(digest)).value();
    }

    tdlib::async::Runtime rt{{.worker_threads = 2}};
    td_infra_test::PeerNodeSetup fetcher_setup, provider_setup;
    std::vector<std::shared_ptr<pn::PeerNode>> nodes;
    td_test::TempDir faulty_dir;
    std::shared_ptr<Faults> faults = std::make_shared<Faults>();
    std::shared_ptr<tdlib::blobs::Store> faulty_store;
    std::shared_ptr<tdlib::p2p::Router> faulty_router;
};

// A collection right after a fetch returns (the fetch's own protection gone) finds the blob
// tagged for its entry; once the entry lets it go, the next collection takes it.
TEST_F(TwoNodes, AFetchedBlobIsTaggedForItsEntryBeforeACollectionCanTakeIt) {
    auto a = fetcher();
    auto b = provider();
    pair();
    const Bytes image = pattern(300 * 1024, 11);
    const Bytes file = pattern(200 * 1024, 12);
    const auto image_ticket = publish(*b.blob_transfer, image, "image");
    const auto file_ticket = publish(*b.blob_transfer, file, "file");

    auto fetched = rt.block_on(a.blob_transfer->fetch(image_ticket, EntryId("e-image"), td_core::ports::kMaxBlobBytes, nullptr));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().to_string();
    // Collects before the second fetch starts, with nothing else in progress that could keep the
    // image alive.
    ASSERT_TRUE(rt.block_on(a.blob_store->gc()).has_value());
    const auto target = fetcher_setup.dir / "file.out";
    ASSERT_TRUE(rt.block_on(a.blob_transfer->fetch_to_path(file_ticket, EntryId("e-file"), td_core::ports::kMaxBlobBytes, target, nullptr)));
    EXPECT_EQ(rt.block_on(a.blob_store->gc()).value().blobs_removed, 0u);
    const auto tags = rt.block_on(a.blob_store->list_tags()).value();
    // Checks both ways of fetching, into memory and to a path, since each has to tag the blob for
    // its own entry.
    for (const auto& [entry, data] : {std::pair{"e-image", image}, std::pair{"e-file", file}}) {
        EXPECT_TRUE(rt.block_on(a.blob_transfer->has(digest_of(data))).value()) << entry;
        std::optional<tdlib::blobs::Hash> tagged;
        for (const auto& t : tags)
            if (t.name == nb::entry_tag_name(EntryId(entry))) tagged = t.value.hash;
        EXPECT_EQ(tagged, tdlib::blobs::hash_of(data)) << entry;
    }

    ASSERT_TRUE(rt.block_on(a.blob_transfer->untag(EntryId("e-image"))).has_value());
    // Exactly one: the image loses its tags, while the file stays under e-file.
    EXPECT_EQ(rt.block_on(a.blob_store->gc()).value().blobs_removed, 1u);
    EXPECT_FALSE(rt.block_on(a.blob_transfer->has(digest_of(image))).value());
    EXPECT_TRUE(rt.block_on(a.blob_transfer->has(digest_of(file))).value());
}

// Two blobs of one entry: the sender keeps both for the receiver through a collection, the
// receiver keeps both it fetched through one, and each side's untag lets both go.
TEST_F(TwoNodes, EveryBlobOfAnEntryStaysOnBothSidesUntilTheEntryIsUntagged) {
    auto a = fetcher();
    auto b = provider();
    pair();
    const Bytes image = pattern(300 * 1024, 31);
    const Bytes file = pattern(200 * 1024, 32);
    const auto image_ticket = publish(*b.blob_transfer, image, "sent");
    const auto file_ticket = publish(*b.blob_transfer, file, "sent");
    // Both blobs share the entry "sent", whose entry tag can point at only one of them. If the
    // per-blob tags were missing, the sender would lose the image here and its ticket could no
    // longer be served.
    EXPECT_EQ(rt.block_on(b.blob_store->gc()).value().blobs_removed, 0u);

    auto fetched = rt.block_on(a.blob_transfer->fetch(image_ticket, EntryId("received"), td_core::ports::kMaxBlobBytes, nullptr));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().to_string();
    ASSERT_TRUE(rt.block_on(a.blob_transfer->fetch_to_path(file_ticket, EntryId("received"), td_core::ports::kMaxBlobBytes,
                                                            fetcher_setup.dir / "file.out", nullptr)))
        << "file";
    EXPECT_EQ(rt.block_on(a.blob_store->gc()).value().blobs_removed, 0u);

    // Runs the same sequence on each side: both blobs held, untag, a collection that removes two,
    // neither held. Each side uses its own entry id, as the two stores keep separate tags.
    for (auto [ports, entry] : {std::pair{&a, "received"}, std::pair{&b, "sent"}}) {
        for (const auto* data : {&image, &file}) EXPECT_TRUE(rt.block_on(ports->blob_transfer->has(digest_of(*data))).value()) << entry;
        ASSERT_TRUE(rt.block_on(ports->blob_transfer->untag(EntryId(entry))).has_value()) << entry;
        EXPECT_EQ(rt.block_on(ports->blob_store->gc()).value().blobs_removed, 2u) << entry;
        for (const auto* data : {&image, &file}) EXPECT_FALSE(rt.block_on(ports->blob_transfer->has(digest_of(*data))).value()) << entry;
    }
}

TEST_F(TwoNodes, ALargeFileArrivesWholeWithSpacedProgressAndALocalHitStaysOffline) {
    auto& cap = td_test::log_capture();
    auto a = fetcher();
    auto b = provider();
    pair();
    const Bytes data = pattern(50 * 1024 * 1024, 5);
    // Goes through publish_path and fetch_to_path, so the 50 MiB travel from file to file.
    write_all(provider_setup.dir / "big.bin", data);
    const auto digest = rt.block_on(b.blob_transfer->publish_path(provider_setup.dir / "big.bin", EntryId("big"))).value();
    const auto ticket = rt.block_on(b.blob_transfer->issue_ticket(digest)).value();

    cap.take();
    RecordingSink sink;
    const auto target = fetcher_setup.dir / "big.out";
    // The digest returned by the fetch must equal the published one, and the file is then compared
    // byte for byte.
    EXPECT_EQ(rt.block_on(a.blob_transfer->fetch_to_path(ticket, EntryId("fetched"), td_core::ports::kMaxBlobBytes, target, &sink)).value(), digest);
    EXPECT_EQ(read_all(target), data);
    auto events = cap.take();

    ASSERT_FALSE(sink.calls.empty());
    for (std::size_t i = 0; i < sink.calls.size(); ++i) {
        // The sink is not told a total at any point, so callers cannot work out a percentage from
        // these calls.
        EXPECT_FALSE(sink.calls[i].total.has_value());
        EXPECT_LE(sink.calls[i].bytes, data.size());
        if (i == 0) continue;
        const auto& prev = sink.calls[i - 1];
        const auto& cur = sink.calls[i];
        // Strictly greater, so a repeated value fails. Together with the next check it means a
        // call brings new bytes and comes either kSinkMinBytes further on or at least 200 ms after
        // the one before.
        EXPECT_GT(cur.bytes, prev.bytes) << i;
        EXPECT_TRUE(cur.bytes >= prev.bytes + nb::kSinkMinBytes || cur.at - prev.at >= std::chrono::milliseconds(200))
            << "call " << i << ": " << cur.bytes - prev.bytes << " bytes after "
            << std::chrono::duration_cast<std::chrono::microseconds>(cur.at - prev.at).count() << " us";
    }
    const auto checkpoints = with_message(events, "blob fetch: progress checkpoint");
    ASSERT_FALSE(checkpoints.empty());
    std::uint64_t last = 0;
    for (const auto& c : checkpoints) {
        const auto bytes = std::stoull(c.field("bytes"));
        // Starting from zero, each logged checkpoint must lie at least kCheckpointBytes beyond the
        // previous one, which bounds the number of lines by the size of the blob.
        EXPECT_GE(bytes, last + nb::kCheckpointBytes);
        last = bytes;
    }
    const auto complete = with_message(events, "blob fetch: download complete");
    ASSERT_EQ(complete.size(), 1u);
    ASSERT_TRUE(complete[0].span);
    EXPECT_EQ(complete[0].span->name, "fetch_to_path");
    EXPECT_EQ(complete[0].field("hash"), tdlib::blobs::Hash{digest.bytes}.short_hex());
    EXPECT_EQ(complete[0].field("bytes"), std::to_string(data.size()));
    EXPECT_EQ(complete[0].field("tried_providers"), "1");
    EXPECT_FALSE(with_message(events, "blob fetch_to_path: export completed (TryReference)").empty());

    // Held now: no connection, no progress.
    RecordingSink again;
    // Uses the same ticket with a new target path: the file must still be written out, this time
    // from the fetcher's own store.
    EXPECT_EQ(rt.block_on(a.blob_transfer->fetch_to_path(ticket, EntryId("fetched"), td_core::ports::kMaxBlobBytes, fetcher_setup.dir / "again.out", &again)).value(), digest);
    EXPECT_EQ(std::filesystem::file_size(fetcher_setup.dir / "again.out"), data.size());
    EXPECT_TRUE(again.calls.empty());
    events = cap.take();
    EXPECT_EQ(with_message(events, "blob fetch: local hit, skipping network").size(), 1u);
    EXPECT_TRUE(with_message(events, "blob fetch: endpoint.connect ready, launching download").empty());
}

TEST_F(TwoNodes, AnUnreachableProviderFailsAtOnceWithoutRetrying) {
    auto& cap = td_test::log_capture();
    auto a = fetcher();
    // A provider that was there and is gone.
    tdlib::p2p::EndpointConfig c;
    c.secret_seed.fill(0x42);
    c.bind_ip = "127.0.0.1";
    auto gone = tdlib::p2p::Endpoint::bind(rt.executor(), c).value();
    // Makes the vanished provider a member; otherwise the fetch would stop at the membership check
    // and not reach the connection attempt.
    fetcher_setup.admit(gone->id().bytes);
    nb::TicketFields fields;
    fields.provider.bytes = gone->id().bytes;
    // The port is read before the endpoint closes, so the ticket names a real loopback port with
    // nothing listening behind it any more.
    fields.direct = {net::SocketAddress::v4({127, 0, 0, 1}, gone->bound_port().port)};
    fields.hash = digest_of(pattern(10));
    gone->close();

    cap.take();
    RecordingSink sink;
    auto r = rt.block_on(a.blob_transfer->fetch(nb::encode_ticket(fields), EntryId("fetched"), td_core::ports::kMaxBlobBytes, &sink));
    ASSERT_FALSE(r.has_value());
    // The kind is the same one a failed download reports, yet there must be no retry line: a
    // failed connect ends the fetch, while a failed download is tried again.
    EXPECT_EQ(r.error().kind, ErrorKind::Unavailable);
    const auto events = cap.take();
    const auto failed = with_message(events, "blob fetch: endpoint.connect failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, tdlib::log::Level::Warn);
    EXPECT_EQ(failed[0].field("hash"), tdlib::blobs::Hash{fields.hash.bytes}.short_hex());
    EXPECT_EQ("blob unavailable: " + failed[0].field("error"), r.error().to_string());
    EXPECT_TRUE(with_message(events, "blob fetch: retrying after Unavailable").empty());
    EXPECT_TRUE(sink.calls.empty());
}

TEST_F(TwoNodes, FailedDownloadsAreRetriedAfterGrowingPausesUpToFourAttempts) {
    auto& cap = td_test::log_capture();
    // Must come before fetcher(), or the node would be built with the fixture's one-millisecond
    // pauses.
    fetcher_setup.config.blob_transfer = {};  // the real pauses
    auto a = fetcher();
    auto b = faulty_provider();
    // One stream is served per attempt, so attempts one to three fail and the fourth succeeds.
    faults->fail = 3;
    const auto events = fetch_whole(a, *b, pattern(600 * 1024, 6));
    const auto retries = with_message(events, "blob fetch: retrying after Unavailable");
    ASSERT_EQ(retries.size(), 3u);
    const std::string backoffs[] = {"200", "800", "2000"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(retries[i].level, tdlib::log::Level::Warn);
        EXPECT_EQ(retries[i].field("attempt"), std::to_string(i + 1));
        EXPECT_EQ(retries[i].field("max_attempts"), "4");
        EXPECT_EQ(retries[i].field("backoff_ms"), backoffs[i]);
        EXPECT_EQ(retries[i].field("cause"), "Download error");
    }
    EXPECT_EQ(with_message(events, "blob fetch: DownloadError signalled (split-strategy aggregate failure)").size(), 3u);
    EXPECT_EQ(with_message(events, "blob fetch: download complete").size(), 1u);

    // Four failures: the last one is the answer, after the three pauses.
    const auto other = publish(*b, pattern(1000, 7), "failed");
    // Assigned afresh because the four streams of the first fetch have taken the counter from 3
    // down to -1.
    faults->fail = 4;
    const auto start = Clock::now();
    auto failed = rt.block_on(a.blob_transfer->fetch(other, EntryId("fetched"), td_core::ports::kMaxBlobBytes, nullptr));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "blob unavailable: Download error");
    // 200 + 800 + 2000 ms make 3000 ms, and no pause follows the fourth failure. Only a lower
    // bound is checked, so a slow machine cannot break it.
    EXPECT_GE(took, std::chrono::milliseconds(3000));
    EXPECT_EQ(with_message(cap.take(), "blob fetch: retrying after Unavailable").size(), 3u);
    const auto other_digest = a.blob_transfer->ticket_hash(other).value();
    EXPECT_FALSE(rt.block_on(a.blob_transfer->has(other_digest)).value());
}

TEST_F(TwoNodes, AStalledProviderFailsTheAttemptAfterTheStallTime) {
    // Long enough that the genuine retry never stalls this long on a loaded machine.
    fetcher_setup.config.blob_transfer.stall_timeout = std::chrono::milliseconds(1000);
    auto a = fetcher();
    auto b = faulty_provider();
    // The first stream stops after 256 KiB, the default of stall_after, and the second is served
    // normally. The blob has to be larger than that, here 1 MiB, or the stall would not be
    // reached.
    faults->stall = 1;
    const auto events = fetch_whole(a, *b, pattern(1024 * 1024, 8));
    const auto stalled = with_message(events, "blob fetch: downloader Error event (error is the innermost cause)");
    ASSERT_EQ(stalled.size(), 1u);
    // The text contains the configured limit, so it changes with stall_timeout above.
    EXPECT_EQ(stalled[0].field("error"), "no data arrived for 1000 ms");
    EXPECT_GE(std::stoull(stalled[0].field("elapsed_ms")), 1000u);
    const auto retries = with_message(events, "blob fetch: retrying after Unavailable");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].field("cause"), "no data arrived for 1000 ms");
}

TEST_F(TwoNodes, AHashSequenceTicketBringsEveryBlobItLists) {
    auto a = fetcher();
    auto b = provider();
    pair();
    const Bytes x = pattern(3000, 9), y = pattern(200 * 1024, 10);
    Bytes seq;
    for (const auto* part : {&x, &y}) {
        const auto d = rt.block_on(b.blob_transfer->publish(std::make_shared<const Bytes>(*part), EntryId("part"))).value();
        // Builds the sequence as the plain 32-byte digests one after another, 64 bytes for two
        // blobs, which is then published like any other blob.
        seq.insert(seq.end(), d.bytes.begin(), d.bytes.end());
    }
    auto fields = nb::decode_ticket(publish(*b.blob_transfer, seq, "seq").bytes).value();
    // publish and issue_ticket give a Raw ticket, so the format is switched by hand. With the Raw
    // format the ticket would ask for the 64 bytes alone.
    fields.format = nb::TicketFormat::HashSeq;

    // The fetch returns the sequence itself; the blobs it lists arrive in the store and are
    // checked there.
    EXPECT_EQ(*rt.block_on(a.blob_transfer->fetch(nb::encode_ticket(fields), EntryId("fetched"), td_core::ports::kMaxBlobBytes, nullptr)).value(), seq);
    EXPECT_TRUE(rt.block_on(a.blob_transfer->has(digest_of(x))).value());
    EXPECT_TRUE(rt.block_on(a.blob_transfer->has(digest_of(y))).value());
}

TEST_F(TwoNodes, BlobsMoveOnlyBetweenSpaceMembers) {
    auto& cap = td_test::log_capture();
    auto a = fetcher();
    auto b = provider();
    const Bytes data = pattern(4096, 11);
    const auto ticket = publish(*b.blob_transfer, data, "private");

    // The fetcher knows the provider as a member, the provider does not know the fetcher.
    fetcher_setup.admit(id_of(1).bytes);
    // The provider's members then contain a key that is not the fetcher's, so the refusal comes
    // from the provider although the fetcher is willing to connect.
    provider_setup.admit(key_of(0x55));
    RecordingSink sink;
    auto refused = rt.block_on(a.blob_transfer->fetch(ticket, EntryId("fetched"), td_core::ports::kMaxBlobBytes, &sink));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Unavailable);
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_FALSE(rt.block_on(a.blob_transfer->has(digest_of(data))).value());

    // A ticket naming a device that is no member is not followed at all.
    fetcher_setup.members->rows.clear();
    provider_setup.admit(id_of(0).bytes);
    cap.take();
    auto unfollowed = rt.block_on(a.blob_transfer->fetch(ticket, EntryId("fetched"), td_core::ports::kMaxBlobBytes, &sink));
    ASSERT_FALSE(unfollowed.has_value());
    EXPECT_EQ(unfollowed.error().to_string(), "blob unavailable: provider is not a space member");
    const auto events = cap.take();
    // The refusal is logged and no connection follows, which shows that the check is made before
    // contact and does not depend on the provider's answer.
    EXPECT_EQ(with_message(events, "blob fetch: provider is not a space member; not connecting").size(), 1u);
    EXPECT_TRUE(with_message(events, "blob fetch: endpoint.connect ready, launching download").empty());
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_FALSE(rt.block_on(a.blob_transfer->has(digest_of(data))).value());
}

}  // namespace

}  // namespace network_blobs_test
