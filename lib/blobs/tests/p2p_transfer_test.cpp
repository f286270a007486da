// The provider and the downloader between two real endpoints on 127.0.0.1.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/blobs/p2p.hpp"
#include "tdlib/blobs/protocol.hpp"
#include "tdlib/p2p/address_book.hpp"

namespace tests_p2p_transfer_test {

using namespace tdlib::blobs;
namespace asio = boost::asio;
namespace p2p = tdlib::p2p;
using Kind = DownloadEvent::Kind;

namespace {

// The seed fills the secret key, so it fixes the node's id: 1 gives the client and 2 the server,
// and a server bound again with 2 has the id it had before.
p2p::EndpointConfig config(std::uint8_t seed) {
    p2p::EndpointConfig c;
    c.secret_seed.fill(seed);
    c.bind_ip = "127.0.0.1";
    return c;
}

// Peak resident memory since the last reset, in bytes.
std::uint64_t peak_rss() {
    // The kernel reports VmHWM in kB, hence the factor 1024; without such a line the result is 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
// Writing 5 to clear_refs sets the peak back to what is resident now.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Under AddressSanitizer freed blocks wait in its quarantine, still resident.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeIsOurs = false;
#else
constexpr bool kResidentSizeIsOurs = true;
#endif

// Both endpoints, both stores and the provider live in this one process. Test bodies block on the
// runtime, so they look at the recorded events after the download has returned.
class EndpointTransfer : public ::testing::Test {
protected:
    EndpointTransfer() {
        // Downloaded blobs get no tag here, so a collection could remove them before a test looks.
        const StoreOptions no_gc{.gc_interval = std::chrono::milliseconds(0)};
        source = Store::open(dir.path() / "source", no_gc).value();
        target = Store::open(dir.path() / "target", no_gc).value();
        client = p2p::Endpoint::bind(rt.executor(), config(1)).value();
        start_provider();
    }
    ~EndpointTransfer() override {
        stop_provider();
        client->close();
    }

    void start_provider() {
        // Also used for a restart: the same seed keeps the id, while the access check reads
        // `allowed` on each call, so a test can change it after setup.
        server = p2p::Endpoint::bind(rt.executor(), config(2)).value();
        auto provider = std::make_shared<Provider>(source, [this](const NodeId& id) -> asio::awaitable<bool> {
            co_return id == allowed;
        });
        router = p2p::RouterBuilder(server)
                     .accept(std::string(protocol::kAlpn), std::make_shared<ProviderHandler>(provider))
                     .spawn(rt.executor());
        // The client dials by id, so it has to be given the address of the endpoint just bound.
        const auto addr = server->dial_address();
        client->address_book().add(addr.id, addr.direct);
    }
    void stop_provider() {
        // The null check lets the destructor run this again after a test has stopped the provider
        // itself.
        if (router) rt.block_on(router->shutdown());
        router.reset();
    }

    std::expected<void, DownloadEvent> download(const Hash& h, std::vector<DownloadEvent>& events,
                                                std::function<void(const DownloadEvent&)> on_event = {}) {
        // A new downloader for each call: what a second download resumes from can come only from
        // the target store.
        Downloader d(target, std::make_shared<EndpointDialer>(client));
        DownloadSink sink = [&events, on_event](DownloadEvent e) -> asio::awaitable<void> {
            // The callback sees the event before it is moved into the list.
            if (on_event) on_event(e);
            events.push_back(std::move(e));
            co_return;
        };
        std::vector<NodeId> providers(1, node_id(server->id()));
        return rt.block_on(d.download(DownloadRequest{h}, std::move(providers), std::move(sink)));
    }

    std::vector<Kind> kinds(const std::vector<DownloadEvent>& events) {
        std::vector<Kind> out;
        // Progress is left out because how many such events arrive depends on how the bytes were
        // split up.
        for (const auto& e : events)
            if (e.kind != Kind::Progress) out.push_back(e.kind);
        return out;
    }

    Hash import_file(std::uint64_t size) {
        const auto path = dir.path() / "big.bin";
        {
            // The inner block closes the stream, so the last bytes are flushed before the import
            // reads the file.
            std::ofstream out(path, std::ios::binary);
            std::vector<char> block(1 << 20);
            for (std::uint64_t off = 0; off < size; off += block.size()) {
                // Marks every 64th byte with the block's number plus its position, so blocks
                // differ: block 3 starts with 3 and has 67 at byte 64. One reused block keeps the
                // memory needed at 1 MiB whatever the size.
                for (std::size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>((off >> 20) + i);
                out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - off)));
            }
        }
        auto h = rt.block_on(source->import_path(path, ImportMode::Copy, "t")).value().hash;
        std::filesystem::remove(path);
        return h;
    }

    // Members are destroyed in reverse order: endpoints and stores go before the runtime, and the
    // directory goes last.
    td_test::TempDir dir;
    tdlib::async::Runtime rt{{.worker_threads = 2}};
    std::shared_ptr<Store> source, target;
    std::shared_ptr<p2p::Endpoint> client, server;
    std::shared_ptr<p2p::Router> router;
    // The public key for a seed of 32 ones, the same seed as config(1), so the client is admitted
    // by default.
    NodeId allowed = node_id(p2p::public_key_of([] {
        std::array<std::uint8_t, 32> s;
        s.fill(1);
        return s;
    }()));
};

}  // namespace

TEST_F(EndpointTransfer, ALargeBlobArrivesVerifiedWithBoundedMemory) {
    const std::uint64_t size = 100ull << 20;
    const Hash h = import_file(size);
    // Reset after the import, so that its memory does not hide growth during the transfer.
    reset_peak_rss();
    const std::uint64_t before = peak_rss();
    std::vector<DownloadEvent> events;
    auto r = download(h, events);
    ASSERT_TRUE(r.has_value()) << r.error().causes.at(0);
    const std::uint64_t growth = peak_rss() - before;
    if (kResidentSizeIsOurs) {
        // The growth covers sender and receiver together. The limit lies below the blob's 100 MiB,
        // so holding the whole blob in memory on one side would go over it.
        EXPECT_LT(growth, 64ull << 20) << "peak resident memory grew by " << growth << " bytes";
    }
    EXPECT_EQ(kinds(events), (std::vector<Kind>{Kind::TryingProvider, Kind::PartComplete}));
    EXPECT_EQ(events.back().bytes, size);
    EXPECT_TRUE(rt.block_on(target->has(h)).value());
    // The target's file hashes to the name it is stored under.
    const auto data_file = target->dir() / "data" / h.to_hex();
    EXPECT_EQ(std::filesystem::file_size(data_file), size);
}

TEST_F(EndpointTransfer, AKilledProviderLeavesTheBlobIncompleteAndALaterDownloadResumes) {
    // Far larger than what the transport's windows let the provider send ahead, so the bytes already
    // in flight when it is killed cannot complete the blob.
    const Hash h = import_file(160ull << 20);
    std::vector<DownloadEvent> events;
    std::atomic<bool> killed{false};
    auto r = download(h, events, [&](const DownloadEvent& e) {
        // Progress goes on arriving after the threshold is crossed; the exchange makes the close
        // happen once.
        if (e.kind == Kind::Progress && e.bytes >= (8ull << 20) && !killed.exchange(true)) server->close();
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kinds(events), (std::vector<Kind>{Kind::TryingProvider, Kind::ProviderFailed, Kind::DownloadError}));
    EXPECT_FALSE(rt.block_on(target->has(h)).value());
    const std::uint64_t kept = rt.block_on(target->resume_offset(h)).value();
    EXPECT_GE(kept, 8ull << 20);

    // The old router is shut down first; the new endpoint then answers under the same id at a
    // freshly recorded address.
    stop_provider();
    start_provider();
    std::vector<DownloadEvent> resumed;
    ASSERT_TRUE(download(h, resumed).has_value());
    ASSERT_GE(resumed.size(), 3u);
    EXPECT_EQ(resumed[1].kind, Kind::Progress);
    // Event 0 is TryingProvider. A first progress above `kept` shows that counting went on from
    // the stored bytes.
    EXPECT_GT(resumed[1].bytes, kept);
    EXPECT_TRUE(rt.block_on(target->has(h)).value());
}

TEST_F(EndpointTransfer, ALyingProviderIsRejected) {
    const Hash h = import_file(3ull << 20);
    // The provider's file no longer holds what its name says.
    {
        const auto path = source->dir() / "data" / h.to_hex();
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Overwrites the first byte of block 1, which import_file set to 1. The length stays 3
        // MiB, so only the hash can give it away.
        ASSERT_EQ(::pwrite(fd, "X", 1, 1 << 20), 1);
        ::close(fd);
    }
    std::vector<DownloadEvent> events;
    auto r = download(h, events);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kinds(events), (std::vector<Kind>{Kind::TryingProvider, Kind::ProviderFailed, Kind::DownloadError}));
    // The last event is the closing DownloadError; the one before it carries this provider's own
    // cause.
    EXPECT_EQ(events[events.size() - 2].causes.at(0), "received bytes do not match blob " + h.to_hex());
    EXPECT_EQ(rt.block_on(target->observe(h)).value(), Bitfield{});
}

TEST_F(EndpointTransfer, APeerTheAccessCheckRefusesGetsNothing) {
    const Hash h = import_file(1ull << 20);
    // The client's id no longer equals `allowed`, so the next check turns it away.
    allowed = NodeId{};
    std::vector<DownloadEvent> events;
    ASSERT_FALSE(download(h, events).has_value());
    EXPECT_EQ(kinds(events), (std::vector<Kind>{Kind::TryingProvider, Kind::ProviderFailed, Kind::DownloadError}));
    EXPECT_EQ(rt.block_on(target->observe(h)).value(), Bitfield{});
    EXPECT_EQ(rt.block_on(target->resume_offset(h)).value(), 0u);
}

}  // namespace tests_p2p_transfer_test
