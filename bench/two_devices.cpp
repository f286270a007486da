// Two real daemons paired into one space through their local APIs, each with its own profile and X
// display, their peer endpoints on loopback. Prints:
//   - pairing: from asking A for an invitation (POST /v2/setup/issue-invitation) to the answer of
//     B's redeem (POST /v2/setup/redeem), once A has admitted B;
//   - copy on A to B's clipboard: p50/p95 over 100 copies of 1 KiB text and of a 2 MiB PNG, from
//     the moment xclip takes A's selection until B's daemon takes B's (checked with `xclip -o`); for
//     the text also until B's WebSocket client receives the entry's "clipboard.new_content";
//   - a 1 GiB file copied on A (a file list) until B's file cache holds all of it: throughput, and
//     both daemons' resident memory before and at peak.
//   - "short": copy on A to B's clipboard for 50 short texts, p50/p95 and where the time went; with
//     TD_BENCH_DAEMON_BEFORE naming another build of the daemon, that build's pair is measured the
//     same way first, in the same run, for a before/after comparison.
// Arguments: "pairing", "text", "png", "blob", "short" select parts (all by default).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "two_devices/two_daemons.hpp"
#include "td_test/images.hpp"
#include "td_test/proc_status.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void print_latencies(const char* what, const std::vector<double>& ms, int missed) {
    std::printf("%s: n=%zu p50 %.1f ms, p95 %.1f ms, max %.1f ms", what, ms.size(), percentile(ms, 0.5),
                percentile(ms, 0.95), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
    if (missed > 0) std::printf(" (%d copies did not arrive within 30 s)", missed);
    std::printf("\n");
    std::fflush(stdout);
}

void bench_pairing() {
    std::vector<double> pairing;
    for (int i = 0; i < 5; ++i) {
        TwoDevices t;
        auto redeemed = t.pair_and_start();
        if (!redeemed) {
            std::printf("pairing failed\n");
            return;
        }
        pairing.push_back(redeemed->issue_to_redeem_ms);
    }
    std::printf("pairing through the local APIs (issue-invitation on A -> B's redeem answered): p50 %.1f ms, max %.1f ms over %zu\n",
                percentile(pairing, 0.5), *std::max_element(pairing.begin(), pairing.end()), pairing.size());
    std::fflush(stdout);
}

// Unix milliseconds of a log line's UTC "timestamp" (millisecond precision), 0 if it has none.
double log_unix_ms(const nlohmann::json& line) {
    std::tm tm{};
    int ms = 0;
    const std::string ts = line.value("timestamp", "");
    if (std::sscanf(ts.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &ms) != 7)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(::timegm(&tm)) * 1000.0 + ms;
}

// Where each copy's time went: the steps between A's and B's owner changes (Unix ms), marked by
// the INFO lines both daemons write at every level.
void print_steps(TwoDevices& t, const std::vector<std::pair<double, double>>& copies) {
    struct Step {
        const char* name;
        const DeviceUnderTest* device;
        const char* message;
        std::vector<double> at = {};
        std::vector<double> ms = {};
    };
    Step steps[] = {
        {"A notices and reads the copy", &t.a, "Starting clipboard capture with provided snapshot"},
        {"A stores it", &t.a, "Clipboard capture completed"},
        {"A indexes it", &t.a, "outbound: dispatch_capture entering publish phase"},
        {"publish, dial, send, B decrypts and decodes", &t.b, "inbound: decoded V3 envelope"},
        {"B fetches its blobs and stores it", &t.b, "Clipboard capture completed"},
    };
    for (auto& step : steps)
        for (const auto& line : step.device->logs(step.message)) step.at.push_back(log_unix_ms(line));
    std::vector<double> written;
    for (const auto& [copied, arrived] : copies) {
        double last = copied;
        bool complete = true;
        // Log times are cut to the millisecond: a line may read up to 1 ms before the step it follows.
        for (auto& step : steps) {
            const auto it = std::find_if(step.at.begin(), step.at.end(), [&](double x) { return x >= last - 1.0; });
            if (it == step.at.end() || *it > arrived + 1.0) {
                complete = false;
                break;
            }
            step.ms.push_back(std::max(0.0, *it - last));
            last = std::max(last, *it);
        }
        if (complete) written.push_back(std::max(0.0, arrived - last));
    }
    std::printf("  where the time went, p50 / p95 ms (from both daemons' logs):");
    for (const auto& step : steps) std::printf(" %s %.0f / %.0f;", step.name, percentile(step.ms, 0.5), percentile(step.ms, 0.95));
    std::printf(" B writes its clipboard %.0f / %.0f\n", percentile(written, 0.5), percentile(written, 0.95));
}

// Copies each of `items` on A and times its arrival on B's clipboard: from the moment xclip took
// A's selection to the moment B's daemon took B's, both stamped as the owner changes arrive (a
// poll of B with xclip would add up to one xclip run); `xclip -o` on B then checks the bytes. With
// `to_event`, also the arrival of its "clipboard.new_content" on B's WebSocket client: the first one
// for an entry B had not announced before the copy (a remote entry's preview does not show its text).
void bench_copies(TwoDevices& t, const char* what, const std::vector<std::string>& items, const std::string& target,
                  bool to_event = false) {
    std::vector<double> ms, event_ms;
    std::vector<std::pair<double, double>> copies;  // Unix ms of A's and B's owner change
    int missed = 0, events_missed = 0;
    const std::size_t earlier = t.a.logs("outbound: dispatch_capture completed").size();
    td_test::ClipboardOwnerWatch on_a(t.a.display());
    td_test::ClipboardOwnerWatch on_b(t.b.display());
    const auto unix_ms = [offset = std::chrono::system_clock::now().time_since_epoch() - Clock::now().time_since_epoch()](
                             Clock::time_point when) {
        return std::chrono::duration<double, std::milli>(when.time_since_epoch() + offset).count();
    };
    for (const auto& item : items) {
        on_a.clear();
        on_b.clear();
        std::set<std::string> announced;
        if (to_event)
            for (const auto& e : t.b.events().of_type("clipboard.new_content")) announced.insert(e["payload"].value("entryId", ""));
        td_test::xclip_copy(t.a.display(), item, target);
        const auto copied = on_a.next(5s).value_or(Clock::now());
        const auto end = Clock::now() + 30s;
        bool arrived = false;
        while (!arrived) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            const auto changed = left.count() > 0 ? on_b.next(left) : std::nullopt;
            if (!changed) break;
            if (td_test::xclip_paste(t.b.display(), target) == item) {
                ms.push_back(std::chrono::duration<double, std::milli>(*changed - copied).count());
                copies.emplace_back(unix_ms(copied), unix_ms(*changed));
                arrived = true;
            }
        }
        if (!arrived) ++missed;
        if (!to_event) continue;
        const auto is_item = [&](const td_e2e::Event& p) { return !announced.contains(p.value("entryId", "")); };
        const auto heard = t.b.events().wait_for_arrival("clipboard.new_content", is_item, 30s);
        if (heard) {
            event_ms.push_back(std::chrono::duration<double, std::milli>(*heard - copied).count());
        } else {
            ++events_missed;
        }
    }
    print_latencies(what, ms, missed);
    if (to_event) print_latencies("  ... -> clipboard.new_content on B's WebSocket", event_ms, events_missed);
    print_steps(t, copies);
    // A's own account of each send (publishing blobs, then the send until B's answer), from its log.
    std::vector<double> total, dispatch;
    const auto lines = t.a.logs("outbound: dispatch_capture completed");
    for (std::size_t i = earlier; i < lines.size(); ++i) {
        const auto& line = lines[i];
        total.push_back(line.value("total_ms", 0.0));
        dispatch.push_back(line.value("dispatch_ms", 0.0));
    }
    std::printf("  A's send per copy (publish + send until B answered): p50 %.1f ms, p95 %.1f ms; send alone p50 %.1f ms, p95 %.1f ms\n",
                percentile(total, 0.5), percentile(total, 0.95), percentile(dispatch, 0.5), percentile(dispatch, 0.95));
    std::fflush(stdout);
}

// Copies `warm_up` until it reaches B: both watchers listen and the first connection is made.
bool warm_up(TwoDevices& t) {
    const std::string text = "warm-up " + std::to_string(::getpid());
    for (int attempt = 0; attempt < 10; ++attempt) {
        td_test::xclip_copy(t.a.display(), text);
        if (td_e2e::poll_until([&] { return td_test::xclip_paste(t.b.display()) == text; }, 5s, 20ms)) return true;
    }
    std::printf("a copy on A never reached B's clipboard: is inbound sync running on B?\n");
    return false;
}

// 50 short texts copied on A, one after another, each timed to B's clipboard; for each daemon
// program given (empty: the one built here), in turn.
void bench_short_texts() {
    std::vector<std::pair<std::string, std::string>> programs;
    if (const char* before = std::getenv("TD_BENCH_DAEMON_BEFORE")) programs.emplace_back("before", before);
    programs.emplace_back(programs.empty() ? "this build" : "after", "");
    for (const auto& [label, program] : programs) {
        TwoDevices t;
        t.a.program = t.b.program = program;
        if (!t.pair_and_start() || !warm_up(t)) return;
        std::vector<std::string> items;
        for (int i = 0; i < 50; ++i) items.push_back("short text " + std::to_string(i) + " " + label);
        const std::string what = "copy on A -> B's clipboard, 50 short texts (" + label + ")";
        bench_copies(t, what.c_str(), items, "");
    }
}

void bench_text_and_png(bool text, bool png) {
    TwoDevices t;
    if (!t.pair_and_start() || !warm_up(t)) return;
    if (text) {
        std::vector<std::string> items;
        for (int i = 0; i < 100; ++i) {
            std::string s = "copy " + std::to_string(i) + " ";
            while (s.size() < 1024) s += static_cast<char>('a' + (s.size() * 7 + static_cast<std::size_t>(i)) % 26);
            items.push_back(std::move(s));
        }
        bench_copies(t, "copy on A -> B's clipboard, 1 KiB text", items, "", true);
    }
    if (png) {
        std::vector<std::string> items;
        for (std::uint32_t i = 0; i < 100; ++i) {
            const auto bytes = td_test::noise_png(836, 836, 1000 + i);  // about 2 MiB
            items.emplace_back(bytes.begin(), bytes.end());
        }
        bench_copies(t, "copy on A -> B's clipboard, 2 MiB PNG", items, "image/png");
    }
}

// The size of the regular file named `name` under `dir` (0 while there is none). The store's
// export writes a temporary beside it first, which does not count: the file is there once renamed.
std::uintmax_t file_size_named(const std::filesystem::path& dir, const std::string& name) {
    std::uintmax_t best = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == name && it->is_regular_file(ec)) best = std::max(best, it->file_size(ec));
    }
    return best;
}

// A number field of the last log line with `message` (written behind the work it tells of), or -1.
double last_logged(const td_e2e::DeviceUnderTest& d, const std::string& message, const char* field) {
    const auto lines = d.wait_for_log(message, 1, 5s);
    return lines.empty() ? -1.0 : lines.back().value(field, -1.0);
}

void bench_blob() {
    TwoDevices t;
    if (!t.pair_and_start() || !warm_up(t)) return;
    constexpr std::uintmax_t kSize = 1ull << 30;
    const auto file = t.a.home() / "one-gib.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (std::uintmax_t written = 0; written < kSize; written += block.size() * 8) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    // A file at rest, as a user's file is when copied: otherwise the disk would still be writing
    // it back while the daemons store and fetch it.
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
    }
    const double rss_a = td_test::status_mib(t.a.process().pid(), "VmRSS");
    const double rss_b = td_test::status_mib(t.b.process().pid(), "VmRSS");
    double peak_a = rss_a, peak_b = rss_b;
    td_test::xclip_copy(t.a.display(), "file://" + file.string() + "\n", "text/uri-list");
    const auto copied = Clock::now();
    const bool arrived = td_e2e::poll_until(
        [&] {
            peak_a = std::max(peak_a, td_test::status_mib(t.a.process().pid(), "VmRSS"));
            peak_b = std::max(peak_b, td_test::status_mib(t.b.process().pid(), "VmRSS"));
            return file_size_named(t.b.file_cache(), file.filename().string()) >= kSize;
        },
        600s, 20ms);
    const double secs = ms_since(copied) / 1000.0;
    if (!arrived) {
        std::printf("the 1 GiB file did not reach B's file cache within 600 s\n");
    } else {
        std::printf("1 GiB file copied on A -> in B's file cache: %.2f s, %.0f MB/s\n", secs,
                    static_cast<double>(kSize) / 1e6 / secs);
    }
    // Where the time went, from the daemons' own accounts: A storing the file in its blob store, B
    // downloading it into its store, then writing it into the file cache.
    std::printf("  A's import into its blob store %.0f ms; B's download %.0f ms, export into the file cache %.0f ms\n",
                last_logged(t.a, "blob publish: add_path completed (streaming)", "add_path_ms"),
                last_logged(t.b, "blob fetch: download complete", "download_ms"),
                last_logged(t.b, "blob fetch_to_path: export completed (TryReference)", "export_ms"));
    std::printf("  resident memory A: %.0f MiB before, %.0f MiB at most while it ran (VmHWM %.0f MiB)\n", rss_a, peak_a,
                td_test::status_mib(t.a.process().pid(), "VmHWM"));
    std::printf("  resident memory B: %.0f MiB before, %.0f MiB at most while it ran (VmHWM %.0f MiB)\n", rss_b, peak_b,
                td_test::status_mib(t.b.process().pid(), "VmHWM"));
    std::fflush(stdout);
    std::filesystem::remove(file);
    t.a.stop();
    t.b.stop();
    std::error_code ec;
    std::filesystem::remove_all(t.b.file_cache(), ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (!td_test::Xvfb::available() || !td_test::have_tool("xclip") || !td_test::have_tool("sqlite3")) {
        std::printf("Xvfb, xclip or sqlite3 is not installed: nothing measured\n");
        return 0;
    }
    std::set<std::string> parts;
    for (int i = 1; i < argc; ++i) parts.insert(argv[i]);
    const auto wanted = [&](const char* p) { return parts.empty() || parts.contains(p); };
    if (wanted("pairing")) bench_pairing();
    if (wanted("text") || wanted("png")) bench_text_and_png(wanted("text"), wanted("png"));
    if (wanted("blob")) bench_blob();
    if (wanted("short")) bench_short_texts();
    return 0;
}
