// Copies that must arrive whole on the other device or be reported as not sent: images of every
// size copied with xclip, a copy already in the receiver's history, a large text and the memory it
// leaves behind, and a text too large for one message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "td_core/ids.hpp"
#include "td_test/images.hpp"
#include "td_test/proc_status.hpp"
#include "tdlib/image/image.hpp"
#include "two_daemons.hpp"

namespace two_devices_whole_copies_test {

using namespace std::chrono_literals;

namespace {

using td_e2e::DeviceUnderTest;
using td_e2e::TwoDevices;

nlohmann::json listed_entries(DeviceUnderTest& d) { return d.api().get_data("/clipboard/entries"); }

// The resident set of a running daemon, in KiB, from the kernel's view of it.
long resident_kib(DeviceUnderTest& d) {
    std::ifstream status("/proc/" + std::to_string(d.process().pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// A text that does not compress much: random letters, digits and punctuation.
std::string noise_text(std::size_t size, unsigned seed) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    std::mt19937 gen(seed);
    std::string out(size, ' ');
    for (auto& c : out) c = kAlphabet[gen() % kAlphabet.size()];
    return out;
}

// The n-th outbound report on `d`.
nlohmann::json report(DeviceUnderTest& d, std::size_t n) {
    auto reports = d.wait_for_log("outbound: dispatch_capture completed", n, 120s);
    EXPECT_GE(reports.size(), n);
    return reports.size() >= n ? reports[n - 1] : nlohmann::json();
}

// The pictures an image's bytes hold, as 8-bit RGBA.
tdlib::image::Image pixels_of(const std::string& png) {
    auto decoded = tdlib::image::decode_rgba8(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    EXPECT_TRUE(decoded.has_value()) << png.size() << " bytes do not decode";
    return decoded ? std::move(*decoded) : tdlib::image::Image{};
}

}  // namespace

// An image read from the X clipboard's "image/png" target has no MIME type of its own: it is an
// image by its format and travels as a blob, whatever its size.
TEST(TwoDevicesWhole, ImagesOfEverySizeCopiedOnAArriveOnBWithTheSamePixels) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    struct Size {
        const char* name;
        std::uint32_t side;  // of a noise PNG of about side * side * 3 bytes
    };
    const Size sizes[] = {{"1.5 MiB", 726}, {"2 MiB", 838}, {"3 MiB", 1026}, {"20 MiB", 2650}};
    std::size_t n = 0;
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.name);
        ++n;
        const auto png = td_test::noise_png(size.side, size.side, static_cast<std::uint32_t>(n));
        const std::string bytes(png.begin(), png.end());
        ASSERT_EQ(t.a.copy(bytes, "image/png"), static_cast<long>(n));
        const auto sent = report(t.a, n);
        EXPECT_EQ(sent.value("accepted", -1), 1) << sent.dump();
        EXPECT_EQ(sent.value("errored", -1), 0) << sent.dump();
        EXPECT_GE(sent.value("blob_ref_count", 0), 1) << sent.dump();

        ASSERT_EQ(t.b.wait_for_log("inbound clipboard applied; broadcasting WS event", n, 120s).size(), n);
        EXPECT_EQ(t.b.entry_count(), static_cast<long>(n));
        const auto on_b = td_test::xclip_paste(t.b.display(), "image/png");
        const auto want = pixels_of(bytes);
        const auto got = pixels_of(on_b);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_TRUE(got.pixels == want.pixels) << "B's clipboard holds other pixels (" << on_b.size() << " bytes)";
    }
    EXPECT_TRUE(t.a.logs("outbound: entry too large to send; not sent").empty());
}

// Copy X, Y, X on A: the second X is already in B's history. B pastes X again, lists it as its
// newest entry, once, and its shell hears of it as of any entry from A.
TEST(TwoDevicesWhole, ACopyAlreadyInBsHistoryIsPastedAgainAndBecomesItsNewest) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    ASSERT_TRUE(t.pair_and_start());
    const std::string x = "first words " + td_core::new_random_id();
    const std::string y = "other words " + td_core::new_random_id();
    ASSERT_EQ(t.a.copy(x), 1);
    ASSERT_TRUE(t.b.clipboard_becomes(x));
    ASSERT_EQ(t.a.copy(y), 2);
    ASSERT_TRUE(t.b.clipboard_becomes(y));
    const auto applied = t.b.wait_for_log("inbound clipboard applied; broadcasting WS event", 2);
    ASSERT_EQ(applied.size(), 2u);
    const std::string x_entry = applied[0].value("entry_id", "");

    ASSERT_EQ(t.a.copy(x), 3);
    EXPECT_TRUE(t.b.clipboard_becomes(x)) << td_test::xclip_paste(t.b.display());
    EXPECT_EQ(report(t.a, 3).value("accepted", -1), 1);
    auto announced = t.b.events().wait_for("clipboard.new_content", [&](const td_e2e::Event& p) {
        return p.value("entryId", "") == x_entry && p.value("origin", "") == "remote";
    });
    ASSERT_TRUE(announced);
    EXPECT_EQ(t.b.events().of_type("clipboard.new_content").size(), 3u);

    const auto listed = listed_entries(t.b);
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], x_entry);
    EXPECT_EQ(listed[0]["preview"], x);
    EXPECT_EQ(listed[1]["preview"], y);
    EXPECT_EQ(t.b.entry_count(), 2);
}

// A 32 MiB text arrives, and once B has moved on to the next entry its memory is back where it
// was: no queue on the way in keeps the payload for lagging readers. A text that no message can
// carry is not sent: A warns once and counts B as failed.
TEST(TwoDevicesWhole, ALargeTextArrivesAndLeavesNoMemoryBehindOneTooLargeIsReportedNotSent) {
    TD_SKIP_WITHOUT_TWO_DEVICE_TOOLS();
    TwoDevices t;
    t.b.extra_env["TD_LOG"] = "info,td_desktop::daemon::workers::inbound_clipboard_sync=debug";  // its indexing lines
    ASSERT_TRUE(t.pair_and_start());
    // Warmed up by one entry of each kind the measured road takes.
    const std::string warm = "warm up " + td_core::new_random_id();
    ASSERT_EQ(t.a.copy(warm), 1);
    ASSERT_TRUE(t.b.clipboard_becomes(warm));
    ASSERT_EQ(t.b.wait_for_log("search: indexed captured entry", 1).size(), 1u);
    const long before = resident_kib(t.b);
    ASSERT_GT(before, 0);

    // Repeated lines: sealed, it fits one message easily.
    std::string block;
    for (int i = 0; block.size() < (64u << 10); ++i) block += "line " + std::to_string(i) + " of a long text copied on A\n";
    std::string big;
    big.reserve(32u << 20);
    while (big.size() < (32u << 20)) big += block;
    big.resize(32u << 20);
    ASSERT_EQ(t.a.copy(big), 2);
    EXPECT_EQ(report(t.a, 2).value("accepted", -1), 1);
    ASSERT_EQ(t.b.wait_for_log("inbound clipboard applied; broadcasting WS event", 2, 120s).size(), 2u);
    int paste_exit = 0;
    const auto pasted = td_test::xclip_paste(t.b.display(), "", &paste_exit);
    EXPECT_TRUE(pasted == big) << "B's clipboard does not hold the large text: the paste ended with " << paste_exit
                               << " after " << pasted.size() << " bytes";

    // The next entry takes its place on B's clipboard; nothing else holds it in memory.
    const std::string next = "after the large one " + td_core::new_random_id();
    ASSERT_EQ(t.a.copy(next), 3);
    ASSERT_TRUE(t.b.clipboard_becomes(next));
    ASSERT_EQ(t.b.wait_for_log("search: indexed captured entry", 3, 120s).size(), 3u);
    if (td_test::kResidentSizeIsOurs) {
        long after = resident_kib(t.b);
        td_e2e::poll_until([&] { return (after = resident_kib(t.b)) - before < 8 * 1024; }, 30s, 200ms);
        EXPECT_LT(after - before, 8 * 1024) << "B holds " << (after - before) / 1024 << " MiB more than before the copy";
    }

    // Random text does not compress below the message cap once sealed: never sent, never accepted.
    ASSERT_EQ(t.a.copy(noise_text(4u << 20, 4)), 4);
    const auto refused = report(t.a, 4);
    EXPECT_EQ(refused.value("accepted", -1), 0) << refused.dump();
    EXPECT_EQ(refused.value("errored", -1), 1) << refused.dump();
    const auto warned = t.a.wait_for_log("outbound: entry too large to send; not sent");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].value("entry_id", ""), refused.value("entry_id", "?"));
    EXPECT_GT(warned[0].value("size_bytes", 0ull), 2'097'152ull);
    EXPECT_EQ(t.b.entry_count(), 3);
}

}  // namespace two_devices_whole_copies_test
