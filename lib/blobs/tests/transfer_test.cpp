/*
 * Drives the downloader against a provider over in-memory connections, where a break, a stall or a
 * lie happens at an exact byte. The fixture's own provider serves from the source store, while
 * some tests spawn a coroutine that answers on the provider's side by hand. In both cases the
 * provider runs as a task beside the download, and closing the client's side at the end lets it
 * stop waiting for streams. Results are judged by three things: the order of recorded events, the
 * causes in the returned error, and what the target store holds afterwards.
 */
#include <gtest/gtest.h>

#include "memory_transport.hpp"
#include "blob_test_data.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/blobs/protocol.hpp"

namespace tests_transfer_test {

using namespace blobs_test;
using Kind = DownloadEvent::Kind;
namespace asio = boost::asio;

namespace {

// Ids made here differ in their first byte only.
NodeId node(std::uint8_t first) {
    NodeId id;
    id.bytes[0] = first;
    return id;
}
const NodeId kClient = node(0xC1);
const NodeId kProvider = node(0x9D);

// The request a misbehaving provider of a test reads off a stream; none when the stream ends first.
asio::awaitable<std::optional<protocol::Request>> read_request(ByteStream& s) {
    // A read may return fewer bytes than asked for, so the loop goes on until the fixed-size
    // request is full.
    std::array<std::uint8_t, protocol::kRequestBytes> req{};
    for (std::size_t got = 0; got < req.size();) {
        auto n = co_await s.read(std::span(req).subspan(got));
        // The first test catches a transport error, the second the end of the stream.
        if (!n || !*n) co_return std::nullopt;
        got += **n;
    }
    co_return protocol::decode_request(req);
}


// The sink keeps a pointer to this object, so it must stay in place and outlive the download it is
// passed to.
struct Recorded {
    std::vector<DownloadEvent> events;
    DownloadSink sink() {
        return [this](DownloadEvent e) -> asio::awaitable<void> {
            events.push_back(std::move(e));
            co_return;
        };
    }
    std::vector<Kind> kinds(bool with_progress = false) const {
        std::vector<Kind> out;
        for (const auto& e : events)
            if (with_progress || e.kind != Kind::Progress) out.push_back(e.kind);
        return out;
    }
};

class Transfer : public ::testing::Test {
protected:
    Transfer() {
        // What the tests store and fetch has no tag, so a periodic collection could take it away
        // in the middle of a test.
        const StoreOptions no_gc{.gc_interval = std::chrono::milliseconds(0)};
        source = Store::open(dir.path() / "source", no_gc).value();
        target = Store::open(dir.path() / "target", no_gc).value();
        // The provider sends in steps of 256 KiB while the fixture's downloader uses 128 KiB, so
        // the two sides do not work in equal pieces.
        provider = std::make_shared<Provider>(
            source, [this](const NodeId& id) -> asio::awaitable<bool> { co_return id == allowed; },
            ProviderOptions{.chunk_bytes = 256 * 1024});
    }

    // Connects the downloader to the provider; the provider serves its side in a task.
    asio::awaitable<std::shared_ptr<MemoryConnection>> connect(std::optional<std::size_t> cut_after = std::nullopt) {
        auto [client_side, provider_side] = connection_pair(kClient, kProvider);
        // Set on the client's side because the client opens the stream: open_stream hands the
        // limit to the provider's end, whose writes then break.
        client_side->peer_cut_after = cut_after;
        auto ex = co_await asio::this_coro::executor;
        (void)tdlib::async::spawn(ex, provider->serve(provider_side));
        // The caller gets its end while the provider's task is still running, so it has to close
        // the connection to end that task.
        co_return client_side;
    }

    asio::awaitable<std::expected<void, DownloadEvent>> download(DownloadRequest req, Recorded& rec,
                                                                 std::optional<std::size_t> cut_after = std::nullopt) {
        auto conn = co_await connect(cut_after);
        // Without a dialer, the connection passed in below is the only way to the provider.
        Downloader d(target, nullptr, DownloaderOptions{.chunk_bytes = 128 * 1024});
        std::vector<std::shared_ptr<PeerConnection>> conns(1, conn);
        auto op = d.download(req, std::vector<NodeId>(1, kProvider), rec.sink(), conns);
        auto r = co_await std::move(op);
        // Drops the sender the provider is waiting on, so its accept_stream yields nothing more.
        conn->close(0, "done");
        co_return r;
    }

    td_test::TempDir dir;
    std::shared_ptr<Store> source, target;
    std::shared_ptr<Provider> provider;
    NodeId allowed = kClient;
};

}  // namespace

TEST_F(Transfer, DownloadsAVerifiedBlobWithOrderedEvents) {
    // The five extra bytes leave a last chunk that is not full.
    const Bytes data = pattern(3 * 1024 * 1024 + 5);
    const Hash h = td_test::run(source->add_bytes(std::make_shared<const Bytes>(data))).value().hash;
    Recorded rec;
    ASSERT_TRUE(td_test::run(download({h}, rec)));
    EXPECT_EQ(rec.kinds(), (std::vector<Kind>{Kind::TryingProvider, Kind::PartComplete}));
    // Progress is cumulative, rises, and ends at the size; it comes between trying and complete.
    std::uint64_t last = 0;
    // Skips the first and the last event, which are TryingProvider and PartComplete; what lies
    // between must be progress.
    for (std::size_t i = 1; i + 1 < rec.events.size(); ++i) {
        ASSERT_EQ(rec.events[i].kind, Kind::Progress);
        // Strictly greater, so two events with the same count would fail too.
        EXPECT_GT(rec.events[i].bytes, last);
        last = rec.events[i].bytes;
    }
    EXPECT_EQ(last, data.size());
    EXPECT_EQ(rec.events.back().bytes, data.size());
    EXPECT_EQ(rec.events.front().provider, kProvider);
    EXPECT_EQ(td_test::run(target->read_all(h)).value(), data);

    // Present already: nothing to do, no events.
    Recorded again;
    // Uses a new connection and a new downloader, so it is the target store that knows the blob is
    // there.
    ASSERT_TRUE(td_test::run(download({h}, again)));
    EXPECT_TRUE(again.events.empty());
}

TEST_F(Transfer, ACutTransferStaysIncompleteAndResumes) {
    const Bytes data = pattern(2 * 1024 * 1024);
    const Hash h = td_test::run(source->add_bytes(std::make_shared<const Bytes>(data))).value().hash;
    Recorded cut;
    // The cut counts what the provider writes, header included. Adding the header's size leaves
    // exactly 700 KiB of content.
    const std::size_t cut_at = protocol::kFoundHeaderBytes + 700 * 1024;
    auto r = td_test::run(download({h}, cut, cut_at));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::DownloadError);
    EXPECT_EQ(cut.kinds(), (std::vector<Kind>{Kind::TryingProvider, Kind::ProviderFailed, Kind::DownloadError}));
    EXPECT_FALSE(td_test::run(target->has(h)).value());
    const std::uint64_t kept = td_test::run(target->resume_offset(h)).value();
    // 700 KiB is five chunks of 128 KiB and 60 KiB more, so the unfinished chunk is kept as well.
    EXPECT_EQ(kept, 700u * 1024);

    Recorded resumed;
    // The new connection has no cut, so the rest can arrive.
    ASSERT_TRUE(td_test::run(download({h}, resumed)));
    ASSERT_GE(resumed.events.size(), 3u);
    EXPECT_EQ(resumed.events[1].kind, Kind::Progress);
    EXPECT_GT(resumed.events[1].bytes, kept);  // the first progress already counts what was kept
    EXPECT_EQ(td_test::run(target->read_all(h)).value(), data);
}

TEST_F(Transfer, ALyingProviderIsRejectedAndNothingIsKept) {
    const Bytes data = pattern(300 * 1024);
    const Hash h = hash_of(data);
    Bytes lie = data;
    // Changes one byte and keeps the length, so the lie shows only when the hash is compared.
    lie[1234] ^= 0xFF;
    // The lambda is called on the spot and run waits for it within the same statement, so its
    // captured references stay valid.
    auto r = td_test::run([&]() -> asio::awaitable<std::expected<void, DownloadEvent>> {
        auto [client_side, liar_side] = connection_pair(kClient, kProvider);
        // Answers every request with the right size and the wrong bytes.
        auto liar = [](std::shared_ptr<MemoryConnection> conn, Bytes body) -> asio::awaitable<void> {
            while (auto s = co_await conn->accept_stream()) {
                auto req = co_await read_request(**s);
                if (!req) co_return;
                // The header gives the size of the whole blob, but the content starts at the
                // offset the client asked for.
                const auto offset = req->offset;
                std::size_t len = 0;
                auto h = protocol::encode_response_header({protocol::Status::Found, body.size()}, len);
                (void)co_await (*s)->write_all(std::span(h).first(len));
                (void)co_await (*s)->write_all(std::span(body).subspan(offset));
                (void)(*s)->finish();
            }
        };
        // The spawned task may outlive this coroutine, so the liar captures nothing: its
        // connection and bytes are parameters, kept in its own frame.
        auto ex = co_await asio::this_coro::executor;
        (void)tdlib::async::spawn(ex, liar(liar_side, lie));
        Recorded rec;
        Downloader d(target, nullptr);
        std::vector<std::shared_ptr<PeerConnection>> conns(1, client_side);
        auto op = d.download(DownloadRequest{h}, std::vector<NodeId>(1, kProvider), rec.sink(), conns);
        auto out = co_await std::move(op);
        EXPECT_EQ(rec.kinds(), (std::vector<Kind>{Kind::TryingProvider, Kind::ProviderFailed, Kind::DownloadError}));
        // Lets the liar's accept_stream return nothing, which ends its loop.
        client_side->close(0, "");
        co_return out;
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().causes.at(0), "received bytes do not match blob " + h.to_hex());
    EXPECT_EQ(td_test::run(target->observe(h)).value(), Bitfield{});
    // The wrong bytes must not serve as the start of a later download, or that one would fail as
    // well.
    EXPECT_EQ(td_test::run(target->resume_offset(h)), 0u);
}

TEST_F(Transfer, ARefusedPeerGetsNothing) {
    const Hash h = td_test::run(source->add_bytes(std::make_shared<const Bytes>(pattern(1000)))).value().hash;
    // The provider's check compares with this member on each request, so the client is now a
    // stranger.
    allowed = NodeId{};
    Recorded rec;
    auto r = td_test::run(download({h}, rec));
    ASSERT_FALSE(r.has_value());
    // TryingProvider still comes first: the connection stands, and the refusal arrives as the
    // answer to the request.
    EXPECT_EQ(rec.kinds(), (std::vector<Kind>{Kind::TryingProvider, Kind::ProviderFailed, Kind::DownloadError}));
    EXPECT_EQ(td_test::run(target->observe(h)).value(), Bitfield{});
}

TEST_F(Transfer, MissingBlobsAndUnreachableProvidersFailPerProvider) {
    struct NoRoute final : Dialer {
        asio::awaitable<IoResult<std::shared_ptr<PeerConnection>>> connect(const NodeId&) override {
            co_return std::unexpected(std::string("no route"));
        }
    };
    // A hash whose content was not added to the source store.
    const Hash missing = hash_of(Bytes{1, 2, 3});
    Recorded rec;
    auto r = td_test::run([&]() -> asio::awaitable<std::expected<void, DownloadEvent>> {
        auto conn = co_await connect();
        const NodeId other = node(7);
        Downloader d(target, std::make_shared<NoRoute>());
        // Holds a connection to the first provider only, so the second one has to go through the
        // dialer, which fails.
        std::vector<std::shared_ptr<PeerConnection>> conns(1, conn);
        std::vector<NodeId> providers;
        providers.push_back(kProvider);
        providers.push_back(other);
        auto op = d.download(DownloadRequest{missing}, providers, rec.sink(), conns);
        auto out = co_await std::move(op);
        conn->close(0, "");
        co_return out;
    }());
    ASSERT_FALSE(r.has_value());
    // One failure does not end the download: the next provider is tried, and the closing error
    // comes after the last.
    EXPECT_EQ(rec.kinds(), (std::vector<Kind>{Kind::TryingProvider, Kind::ProviderFailed, Kind::TryingProvider,
                                              Kind::ProviderFailed, Kind::DownloadError}));
    EXPECT_EQ(rec.events[1].causes, std::vector<std::string>{"the provider does not have the blob"});
    EXPECT_EQ(rec.events[3].causes, std::vector<std::string>{"connecting failed: no route"});
    // The final error gathers the causes of the failed providers in the order they were tried.
    EXPECT_EQ(r.error().causes, (std::vector<std::string>{"the provider does not have the blob", "connecting failed: no route"}));
}

TEST_F(Transfer, AHashSequenceBringsEveryBlobItLists) {
    // The empty blob in the middle checks that a listed blob without content neither stops the
    // sequence nor is skipped.
    const Bytes a = pattern(5000, 2), b = pattern(0), c = pattern(200 * 1024, 3);
    Bytes seq;
    for (const auto* part : {&a, &b, &c}) {
        const Hash h = td_test::run(source->add_bytes(std::make_shared<const Bytes>(*part))).value().hash;
        // A hash sequence is plain 32-byte hashes one after another, here 96 bytes.
        seq.insert(seq.end(), h.bytes.begin(), h.bytes.end());
    }
    const Hash root = td_test::run(source->add_bytes(std::make_shared<const Bytes>(seq))).value().hash;
    Recorded rec;
    ASSERT_TRUE(td_test::run(download({root, BlobFormat::HashSeq}, rec)));
    for (const auto* part : {&a, &b, &c}) EXPECT_EQ(td_test::run(target->read_all(hash_of(*part))).value(), *part);
    EXPECT_EQ(rec.events.back().kind, Kind::PartComplete);
    // The total includes the list itself: 96 + 5000 + 0 + 204800 = 209896 bytes.
    EXPECT_EQ(rec.events.back().bytes, seq.size() + a.size() + b.size() + c.size());

    // A raw blob that is no hash sequence is refused as one.
    const Hash odd = td_test::run(source->add_bytes(std::make_shared<const Bytes>(pattern(33)))).value().hash;
    Recorded bad;
    // 33 is not a multiple of the 32 bytes of a hash. The blob itself exists and can be fetched;
    // the requested format is what makes it fail.
    auto r = td_test::run(download({odd, BlobFormat::HashSeq}, bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Error);
    EXPECT_EQ(r.error().causes.at(1), "a blob of 33 bytes is not a hash sequence");
}

TEST_F(Transfer, AProviderThatStallsEndsTheDownloadWithAnErrorAndKeepsWhatCame) {
    const Bytes data = pattern(400 * 1024);
    const Hash h = hash_of(data);
    Recorded rec;
    auto r = td_test::run([&]() -> asio::awaitable<std::expected<void, DownloadEvent>> {
        auto [client_side, staller_side] = connection_pair(kClient, kProvider);
        // Answers the first request with the header and 100 KiB, then sends nothing more while
        // keeping the stream open.
        auto staller = [](std::shared_ptr<MemoryConnection> conn, Bytes body) -> asio::awaitable<void> {
            // The stream stays in this frame while the staller waits below, so the client sees no
            // end and only its timeout can stop the read.
            auto s = co_await conn->accept_stream();
            if (!s || !co_await read_request(**s)) co_return;
            std::size_t len = 0;
            auto head = protocol::encode_response_header({protocol::Status::Found, body.size()}, len);
            (void)co_await (*s)->write_all(std::span(head).first(len));
            (void)co_await (*s)->write_all(std::span(body).first(100 * 1024));
            (void)co_await conn->accept_stream();  // until the downloader closes the connection
        };
        auto ex = co_await asio::this_coro::executor;
        (void)tdlib::async::spawn(ex, staller(staller_side, data));
        // The 100 KiB sent are one chunk of 64 KiB and 36 KiB of the next, so the stall comes in
        // the middle of a chunk. The short timeout keeps the test quick.
        Downloader d(target, nullptr, DownloaderOptions{.chunk_bytes = 64 * 1024, .stall_timeout = std::chrono::milliseconds(150)});
        std::vector<std::shared_ptr<PeerConnection>> conns(1, client_side);
        auto op = d.download(DownloadRequest{h}, std::vector<NodeId>(1, kProvider), rec.sink(), conns);
        auto out = co_await std::move(op);
        // Wakes the staller from its second accept_stream.
        client_side->close(0, "");
        co_return out;
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Error);
    EXPECT_EQ(r.error().causes, (std::vector<std::string>{"the provider stalled", "no data arrived for 150 ms"}));
    // A stall closes with Error and without ProviderFailed or DownloadError, unlike a lost
    // connection.
    EXPECT_EQ(rec.kinds(), (std::vector<Kind>{Kind::TryingProvider, Kind::Error}));
    // What came before the stall stays for a resume.
    EXPECT_EQ(td_test::run(target->resume_offset(h)).value(), 100u * 1024);
}

// A provider announces more than the caller expects (the size the sender named, or the default
// limit) and then sends all it can: the download refuses the size before writing a byte.
TEST_F(Transfer, AnAnnouncedSizeAboveTheLimitIsRefusedBeforeAnythingIsWritten) {
    // The first case allows 204800 bytes and is told 204801, so the limit is tested at its edge.
    const Bytes data = pattern(200 * 1024);
    const Hash h = hash_of(data);
    struct Case {
        const char* name;
        std::optional<std::uint64_t> limit;  // none: the default
        std::uint64_t announced;
    };
    const std::vector<Case> cases = {
        {"one byte above the expected size", data.size(), data.size() + 1},
        {"above the default limit", std::nullopt, kDefaultMaxBlobBytes + 1},
        {"far above the default limit", std::nullopt, std::uint64_t{1} << 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded rec;
        // Lives outside the coroutines, because the provider's task counts through a reference and
        // the test reads the result after the run.
        std::uint64_t sent = 0;
        auto r = td_test::run([&]() -> asio::awaitable<std::expected<void, DownloadEvent>> {
            auto [client_side, hostile_side] = connection_pair(kClient, kProvider);
            auto hostile = [](std::shared_ptr<MemoryConnection> conn, std::uint64_t announced, Bytes body,
                              std::uint64_t& sent) -> asio::awaitable<void> {
                while (auto s = co_await conn->accept_stream()) {
                    if (!co_await read_request(**s)) co_return;
                    std::size_t len = 0;
                    auto head = protocol::encode_response_header({protocol::Status::Found, announced}, len);
                    (void)co_await (*s)->write_all(std::span(head).first(len));
                    // As much as the downloader will take, up to 64 MiB.
                    for (int i = 0; i < 320; ++i) {
                        // Fails once the downloader has dropped its end; until then a full channel
                        // makes it wait.
                        if (!co_await (*s)->write_all(body)) break;
                        // Counts bodies that were sent whole; a body broken off in the middle adds
                        // nothing.
                        sent += body.size();
                    }
                }
            };
            auto ex = co_await asio::this_coro::executor;
            (void)tdlib::async::spawn(ex, hostile(hostile_side, c.announced, data, sent));
            Downloader d(target, nullptr, DownloaderOptions{.chunk_bytes = 64 * 1024});
            DownloadRequest request{h};
            // Set only when the case names a limit, so the other cases run with the request's own
            // default.
            if (c.limit) request.max_bytes = *c.limit;
            std::vector<std::shared_ptr<PeerConnection>> conns(1, client_side);
            auto op = d.download(request, std::vector<NodeId>(1, kProvider), rec.sink(), conns);
            auto out = co_await std::move(op);
            client_side->close(0, "");
            co_return out;
        }());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::DownloadError);
        const std::uint64_t limit = c.limit.value_or(kDefaultMaxBlobBytes);
        EXPECT_EQ(r.error().causes.at(0),
                  "the provider announced " + std::to_string(c.announced) + " bytes, more than the " +
                      std::to_string(limit) + " expected");
        // No progress, nothing stored, nothing kept to resume from.
        EXPECT_EQ(rec.kinds(true), (std::vector<Kind>{Kind::TryingProvider, Kind::ProviderFailed, Kind::DownloadError}));
        EXPECT_EQ(td_test::run(target->observe(h)).value(), Bitfield{});
        EXPECT_EQ(td_test::run(target->resume_offset(h)), 0u);
        // The stream was dropped unread: the provider got no further than what the transport buffers.
        EXPECT_LT(sent, 16u * data.size());
    }

    // The same provider honest about the size: the expected size is no obstacle.
    const Hash real = td_test::run(source->add_bytes(std::make_shared<const Bytes>(data))).value().hash;
    Recorded ok;
    DownloadRequest exact{real};
    // Limit and size are equal, so the limit itself is still allowed.
    exact.max_bytes = data.size();
    ASSERT_TRUE(td_test::run(download(exact, ok)));
    EXPECT_EQ(td_test::run(target->read_all(real)).value(), data);
}

}  // namespace tests_transfer_test
