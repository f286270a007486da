// Blob store figures: import_path throughput against b3sum on the same file, and downloads over
// loopback between two endpoints with their MB/s and the downloader's peak resident memory.
//
//   bench_blob_transfer [GiB ...]    sizes of the downloads (default: 1 5)
//
// The files live under $TMPDIR (or /tmp); a 5 GiB run needs about three times that on disk.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/blobs/p2p.hpp"
#include "tdlib/blobs/protocol.hpp"
#include "tdlib/p2p/address_book.hpp"

using namespace tdlib::blobs;
namespace asio = boost::asio;
namespace p2p = tdlib::p2p;
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
// Decimal megabytes: 1 GiB in one second is 1,074 MB/s.
double mb_per_s(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / 1e6 / secs; }

// The key includes the colon, as in "VmRSS:". stoull skips the blanks after it and stops before
// the unit. A missing key gives 0.
std::uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::stoull(line.substr(std::string(key).size()));
    return 0;
}
// Writing 5 makes the kernel set VmHWM back to the current resident size. The stream closes at the
// end of the statement, so the reset is done when the function returns.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Fills the file with xorshift output from a fixed start, so files of equal size have equal
// content. The last write is cut to the remainder: 5 MiB would be one block of 4 MiB and one write
// of 1 MiB.
void write_file(const fsys::path& p, std::uint64_t size) {
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(4 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t off = 0; off < size; off += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            // This generator never leaves a state of zero, so x has to start from another value.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - off)));
    }
}

// Seconds b3sum takes over the file, or a negative value when it is not installed.
double time_b3sum(const fsys::path& p, bool single_thread) {
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The digest line would otherwise land among the printed figures.
        std::freopen("/dev/null", "w", stdout);
        // execlp returns only when it fails. The child then exits with 127, which the parent sees
        // as a non-zero status and reports as -1.
        if (single_thread) ::execlp("b3sum", "b3sum", "--num-threads", "1", p.c_str(), nullptr);
        else ::execlp("b3sum", "b3sum", p.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    // Includes starting the process, which matters little at the 1 GiB used here.
    return seconds_since(start);
}

// The secret is one byte repeated, so two endpoints need different seeds to get different ids.
// Binding to the loopback address keeps the traffic on this machine.
p2p::EndpointConfig config(std::uint8_t seed) {
    p2p::EndpointConfig c;
    c.secret_seed.fill(seed);
    c.bind_ip = "127.0.0.1";
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint64_t> gib;
    for (int i = 1; i < argc; ++i) gib.push_back(std::stoull(argv[i]));
    // Sizes are whole GiB.
    if (gib.empty()) gib = {1, 5};

    td_test::TempDir dir;
    tdlib::async::Runtime rt({.worker_threads = 4});
    const StoreOptions no_gc{.gc_interval = std::chrono::milliseconds(0)};

    // import_path against b3sum, on a file already in the page cache.
    {
        const std::uint64_t size = 1ull << 30;
        const auto file = dir.path() / "import.bin";
        write_file(file, size);
        auto store = Store::open(dir.path() / "import-store", no_gc).value();
        (void)time_b3sum(file, true);  // warm the cache
        // Negative when b3sum could not run, and the comparison below is then left out.
        const double b3_one = time_b3sum(file, true);
        const double b3_all = time_b3sum(file, false);
        const auto start = Clock::now();
        auto r = rt.block_on(store->import_path(file, ImportMode::Copy, "bench"));
        const double secs = seconds_since(start);
        if (!r) {
            std::fprintf(stderr, "import failed: %s\n", r.error().to_string().c_str());
            return 1;
        }
        std::printf("import_path 1 GiB: %.0f MB/s\n", mb_per_s(size, secs));
        if (b3_one > 0) {
            // The percentage is b3sum's time over the import's: 1.0 s against 1.25 s prints 80 %,
            // and above 100 means the import was faster.
            std::printf("b3sum --num-threads 1: %.0f MB/s (import_path at %.0f %%)\n", mb_per_s(size, b3_one),
                        100.0 * b3_one / secs);
            std::printf("b3sum (all threads): %.0f MB/s (import_path at %.0f %%)\n", mb_per_s(size, b3_all),
                        100.0 * b3_all / secs);
        } else {
            std::printf("b3sum not installed: no comparison\n");
        }
        // Not needed any more, and its 1 GiB is better free before the downloads.
        fsys::remove(file);
    }

    for (std::uint64_t g : gib) {
        const std::uint64_t size = g << 30;
        const auto root = dir.path() / ("run" + std::to_string(g));
        fsys::create_directories(root);
        auto source = Store::open(root / "source", no_gc).value();
        auto target = Store::open(root / "target", no_gc).value();
        Hash hash;
        {
            const auto file = root / "blob.bin";
            write_file(file, size);
            // The import copies the bytes into the source store, so the plain file can be deleted
            // before the download starts. The hash is what the download asks for.
            hash = rt.block_on(source->import_path(file, ImportMode::Copy, "bench")).value().hash;
            fsys::remove(file);
        }
        // Both ends run in this process and on one runtime, so the resident figures take in the
        // provider's memory too.
        auto server = p2p::Endpoint::bind(rt.executor(), config(2)).value();
        auto client = p2p::Endpoint::bind(rt.executor(), config(1)).value();
        const NodeId client_id = node_id(client->id());
        // The callback decides who may fetch and says yes to the client's id alone, which is why
        // the client is bound before the provider is made.
        auto provider = std::make_shared<Provider>(
            source, [client_id](const NodeId& id) -> asio::awaitable<bool> { co_return id == client_id; });
        // Connections that name the blob protocol in their ALPN go to the provider.
        auto router = p2p::RouterBuilder(server)
                          .accept(std::string(protocol::kAlpn), std::make_shared<ProviderHandler>(provider))
                          .spawn(rt.executor());
        // The download names its provider by id only, so the client must know the address for that
        // id before it dials.
        client->address_book().add(server->id(), server->dial_address().direct);

        Downloader downloader(target, std::make_shared<EndpointDialer>(client));
        // Done after the import, whose buffers could otherwise set the peak, and before the
        // starting figure is read.
        reset_peak_rss();
        const std::uint64_t rss_before = status_kib("VmRSS:");
        const auto start = Clock::now();
        std::vector<NodeId> providers(1, node_id(server->id()));
        auto r = rt.block_on(downloader.download(DownloadRequest{hash}, std::move(providers), DownloadSink{}));
        const double secs = seconds_since(start);
        if (!r) {
            std::fprintf(stderr, "download failed: %s\n", r.error().causes.empty() ? "" : r.error().causes[0].c_str());
            return 1;
        }
        const std::uint64_t peak = status_kib("VmHWM:");
        std::printf("download %llu GiB over loopback: %.0f MB/s, resident %llu MiB before, peak %llu MiB\n",
                    static_cast<unsigned long long>(g), mb_per_s(size, secs),
                    static_cast<unsigned long long>(rss_before / 1024), static_cast<unsigned long long>(peak / 1024));
        // The serving side is stopped first and runs to its end here, before the client closes and
        // the stores are let go.
        rt.block_on(router->shutdown());
        client->close();
        source.reset();
        target.reset();
        // Each size removes its own tree, so the blobs of one run do not take up disk space during
        // the next.
        fsys::remove_all(root);
    }
    return 0;
}
