#include "td_platform/clipboard/watcher.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "td_core/clipboard/log_tag.hpp"
#include "td_platform/clipboard/local_clipboard.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "td_test/temp_dir.hpp"
#include "x11_fixture.hpp"

namespace clipboard_watcher_test {

namespace {

using namespace td_platform::clipboard;
using td_core::clipboard::ClipboardRepresentation;
using td_core::RepresentationId;
using Clock = std::chrono::steady_clock;

ClipboardSnapshot snapshot_of(std::string format, std::string mime, std::string data) {
    ClipboardSnapshot s;
    s.representations.emplace_back(RepresentationId("r"), std::move(format), td_core::Bytes(data.begin(), data.end()),
                                    std::move(mime));
    return s;
}
ClipboardSnapshot text(std::string t) { return snapshot_of("text", "text/plain", std::move(t)); }
ClipboardSnapshot files(std::string t) { return snapshot_of("files", "text/uri-list", std::move(t)); }
ClipboardSnapshot image(std::string t) { return snapshot_of("image", "image/png", std::move(t)); }
ClipboardSnapshot raw(std::string t) {
    ClipboardSnapshot s;
    s.representations.emplace_back(RepresentationId("r"), "STRING", td_core::Bytes(t.begin(), t.end()));
    return s;
}

// Hands out prepared snapshots, one per read.
class ScriptedClipboard : public SystemClipboardPort {
public:
    std::deque<ClipboardSnapshot> next;
    std::atomic<int> reads{0};
    // The daemon's wall clock, and how far a read moves it on: a read dates what it read when it ends.
    std::int64_t wall_ms = 1'700'000'000'000;
    std::int64_t read_ms = 0;
    std::expected<ClipboardSnapshot, td_core::clipboard::SystemClipboardError> read_snapshot() override {
        ++reads;
        if (next.empty()) return std::unexpected(td_core::clipboard::SystemClipboardError{"nothing scripted"});
        auto s = std::move(next.front());
        next.pop_front();
        wall_ms += read_ms;
        s.ts_ms = wall_ms;
        return s;
    }
    std::expected<td_core::clipboard::ClipboardOwner, td_core::clipboard::SystemClipboardError> write_snapshot(
        const ClipboardSnapshot&) override {
        return td_core::clipboard::ClipboardOwner{};
    }
    std::optional<std::uint32_t> writer_window() const override { return kDaemonWindow; }
    static constexpr std::uint32_t kDaemonWindow = 5;
};

using Receiver = tdlib::async::mpsc::Receiver<ClipboardSnapshot>;

// Waits for the next snapshot on the channel (the tests have no event loop of their own). A wait
// for what must come returns as soon as it comes, so it is long enough for a loaded machine.
std::optional<ClipboardSnapshot> wait_recv(Receiver& rx, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (auto s = rx.try_recv()) return std::move(*s);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

struct HandlerRig {
    std::shared_ptr<ScriptedClipboard> clipboard = std::make_shared<ScriptedClipboard>();
    std::optional<Receiver> rx;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::optional<ClipboardChangeHandler> handler;
    std::uint32_t server_time = 100;

    explicit HandlerRig(std::size_t capacity = 64) {
        auto [tx, r] = tdlib::async::mpsc::channel<ClipboardSnapshot>(capacity);
        rx.emplace(std::move(r));
        handler.emplace(clipboard, std::move(tx), [this] { return now; }, [this] { return clipboard->wall_ms; });
    }

    // Feeds one change at `at_ms`, of another client or (`daemon`) of the daemon's own window;
    // true when it was sent. With `take`, the snapshot is taken off the channel again, as the
    // worker would, and must carry the change's owner.
    bool change(ClipboardSnapshot s, int at_ms = 0, bool take = true, bool daemon = false) {
        now = Clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(at_ms);
        clipboard->next.push_back(std::move(s));
        const std::uint32_t window = daemon ? ScriptedClipboard::kDaemonWindow : 9;
        handler->on_clipboard_change(window, ++server_time);
        if (!take) return true;
        auto sent = rx->try_recv();
        if (sent) {
            EXPECT_EQ(sent->owner, (td_core::clipboard::ClipboardOwner{window, server_time, daemon}));
        }
        return sent.has_value();
    }
};

// Rich text with its plain text, as a program offers a formatted copy.
ClipboardSnapshot retaken_b() {
    ClipboardSnapshot s = snapshot_of("html", "text/html", "<b>B</b>");
    s.representations.emplace_back(RepresentationId("t"), "text", td_core::Bytes{'B'}, "text/plain");
    return s;
}

// A file list as the daemon's write of it reads back: the list and its paths as text.
ClipboardSnapshot written_list() {
    ClipboardSnapshot s = files("file:///tmp/a");
    const std::string paths = "/tmp/a";
    s.representations.emplace_back(RepresentationId("t"), "text", td_core::Bytes(paths.begin(), paths.end()), "text/plain");
    return s;
}

// Rich text whose plain text its owner listed but had not given yet when it was read.
ClipboardSnapshot lazy_b() {
    ClipboardSnapshot s = snapshot_of("html", "text/html", "<b>B</b>");
    s.unread_formats = {"text"};
    return s;
}

// The same as a program that read every target offers it, the text again under a raw target.
ClipboardSnapshot completed_b() {
    ClipboardSnapshot s = retaken_b();
    s.representations.emplace_back(RepresentationId("u"), "UTF8_STRING", td_core::Bytes{'B'});
    return s;
}

TEST(ClipboardChangeHandler, DropsRepeatsOfWhatTheClipboardHeldTheDaemonsWritesIncluded) {
    struct Step {
        ClipboardSnapshot s;
        bool sent;
        bool daemon = false;
        bool start = false;  // what the clipboard holds as watching starts
        bool not_taken = false;  // not a change: the worker could not take this content
    };
    // The same text as a program offers it again: under other and more targets, in another order.
    ClipboardSnapshot retaken = raw("B");
    retaken.representations.emplace_back(RepresentationId("t"), "text", td_core::Bytes{'B'}, "text/plain");
    retaken.representations.emplace_back(RepresentationId("u"), "UTF8_STRING", td_core::Bytes{'B'});
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"A A", {{text("A"), true}, {text("A"), false}}},
        {"A B A", {{text("A"), true}, {text("B"), true}, {text("A"), true}}},
        {"text, image, same text", {{text("A"), true}, {image("I"), true}, {text("A"), true}}},
        {"no key keeps the previous one", {{text("A"), true}, {raw("x"), true}, {raw("x"), true}, {text("A"), false}}},
        // The daemon's writes are offered even as repeats (their records are claimed by them), and
        // what they wrote is what the clipboard holds: a program taking it over repeats it.
        {"A, daemon A, daemon A, A", {{text("A"), true}, {text("A"), true, true}, {text("A"), true, true}, {text("A"), false}}},
        {"A, daemon B, A", {{text("A"), true}, {text("B"), true, true}, {text("A"), true}}},
        {"daemon A, A, A", {{text("A"), true, true}, {text("A"), false}, {text("A"), false}}},
        {"daemon B taken over under other targets, then A", {{text("A"), true}, {text("B"), true, true}, {retaken, false}, {text("A"), true}}},
        // A program keeping fewer targets than the content had, without the one its key is made
        // of: nothing in it is new.
        {"html and text, then its html alone", {{retaken_b(), true}, {snapshot_of("html", "text/html", "<b>B</b>"), false}}},
        {"daemon's list, then its paths alone", {{written_list(), true, true}, {text("/tmp/a"), false}}},
        {"html and text, other text, then the first html", {{retaken_b(), true}, {text("C"), true}, {snapshot_of("html", "text/html", "<b>B</b>"), true}}},
        // Watching starts (the daemon restarted) with content on the clipboard: a program taking
        // it over again repeats it.
        {"A at the start, A, B", {{text("A"), false, false, true}, {text("A"), false}, {text("B"), true}}},
        {"html and text at the start, its html alone", {{retaken_b(), false, false, true}, {snapshot_of("html", "text/html", "<b>B</b>"), false}}},
        // Content the worker could not take (captures closed or held back, a failed capture) is
        // not what the clipboard held: the same copy made again is a copy.
        {"A not taken, A", {{text("A"), true}, {text("A"), false, false, false, true}, {text("A"), true}}},
        {"A, B not taken, B", {{text("A"), true}, {text("B"), true}, {text("B"), false, false, false, true}, {text("B"), true}}},
        {"A taken over, then not taken, A",
         {{retaken_b(), true}, {text("B"), false}, {retaken_b(), false, false, false, true}, {text("B"), true}}},
        // Read while its owner had not given its text yet, then taken over by a program that got
        // it: the same content completed. The text is held from then on; other content is a copy.
        {"html without its text, then html and text, its text alone, another text",
         {{lazy_b(), true}, {completed_b(), false}, {text("B"), false}, {text("C"), true}}},
        {"html without its text, then other html and text",
         {{lazy_b(), true}, {[] { auto s = snapshot_of("html", "text/html", "<b>C</b>");
                                  s.representations.emplace_back(RepresentationId("t"), "text", td_core::Bytes{'C'}, "text/plain");
                                  return s; }(), true}}},
        {"html without its text, then a text alone", {{lazy_b(), true}, {text("B"), true}}},
        {"html without its text, then html and a file list", {{lazy_b(), true}, {[] { auto s = lazy_b();
                                                                                      s.unread_formats.clear();
                                                                                      s.representations.push_back(files("file:///tmp/a").representations[0]);
                                                                                      return s; }(), true}}},
        {"html and text in full, then html and another text",
         {{retaken_b(), true}, {[] { auto s = snapshot_of("html", "text/html", "<b>B</b>");
                                     s.representations.emplace_back(RepresentationId("t"), "text", td_core::Bytes{'C'}, "text/plain");
                                     return s; }(), true}}},
        // Word of an earlier change comes late: the content held since stands.
        {"A, B, A not taken, B", {{text("A"), true}, {text("B"), true}, {text("A"), false, false, false, true}, {text("B"), false}}},
    };
    for (auto& c : cases) {
        HandlerRig rig;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i].not_taken) {
                rig.handler->not_taken(c.steps[i].s);
                continue;
            }
            if (c.steps[i].start) {
                rig.clipboard->next.push_back(std::move(c.steps[i].s));
                rig.handler->hold_current();
                EXPECT_FALSE(rig.rx->try_recv()) << c.name << ": nothing is offered at the start";
                continue;
            }
            EXPECT_EQ(rig.change(std::move(c.steps[i].s), static_cast<int>(i) * 1000, true, c.steps[i].daemon),
                      c.steps[i].sent)
                << c.name << " step " << i;
        }
    }
}

// Content as a program offers it, each representation (format, MIME type or none for a raw target,
// bytes) in the order given.
ClipboardSnapshot offered(std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> reps) {
    ClipboardSnapshot s;
    for (auto& [format, mime, data] : reps) {
        s.representations.emplace_back(RepresentationId(format), format, td_core::Bytes(data.begin(), data.end()), mime);
    }
    return s;
}

// A change is a repeat only when every kind of content it offers (files, plain text, each rich
// text format, image) is what the clipboard held: the same plain text under other rich text or
// beside another image is the user's copy.
TEST(ClipboardChangeHandler, AChangeRepeatsWhatTheClipboardHeldOnlyKindByKind) {
    const std::optional<std::string> none;
    const auto bold = offered({{"text", "text/plain", "s"}, {"html", "text/html", "<b>s</b>"}});
    const auto img_one = offered({{"html", "text/html", "<img src=u>"}, {"image", "image/png", "P1"}});
    // The daemon's write of an entry: it offers the HTML alone, the entry had its image too.
    ClipboardSnapshot written_img = offered({{"html", "text/html", "<img src=u>"}, {"text/html", none, "<img src=u>"}});
    written_img.written_content = td_core::clipboard::content_by_kind(img_one.representations);
    ClipboardSnapshot written_html = offered({{"html", "text/html", "<b>s</b>"}});
    written_html.written_content = td_core::clipboard::content_by_kind(written_html.representations);
    struct Case {
        const char* name;
        ClipboardSnapshot held;
        bool daemon;
        ClipboardSnapshot change;
        bool copy;
    } cases[] = {
        {"same text, other html", bold, false, offered({{"text", "text/plain", "s"}, {"html", "text/html", "<i>s</i>"}}), true},
        {"the held html's source as plain text", bold, false, offered({{"text", "text/plain", "<b>s</b>"}}), true},
        {"same html, other image", img_one, false, offered({{"html", "text/html", "<img src=u>"}, {"image", "image/png", "P2"}}), true},
        {"same html, other image, over the daemon's write", written_img, true,
         offered({{"html", "text/html", "<img src=u>"}, {"image", "image/png", "P2"}}), true},
        {"plain text, then html added", offered({{"text", "text/plain", "s"}}), false, bold, true},
        {"html alone, then a text alone", offered({{"html", "text/html", "<b>s</b>"}}), false, offered({{"text", "text/plain", "s"}}), true},
        // A clipboard manager giving rich text its plain text.
        {"html alone, then its text added", offered({{"html", "text/html", "<b>s</b>"}}), false,
         offered({{"html", "text/html", "<b>s</b>"}, {"UTF8_STRING", none, "s"}, {"text", "text/plain", "s"}}), false},
        {"the daemon's html, then its text added", written_html, true,
         offered({{"html", "text/html", "<b>s</b>"}, {"text", "text/plain", "s"}}), false},
        // The same content under fewer, reordered or other targets, the text in other encodings.
        {"fewer kinds", bold, false, offered({{"html", "text/html", "<b>s</b>"}}), false},
        {"reordered", bold, false, offered({{"html", "text/html", "<b>s</b>"}, {"text", "text/plain", "s"}}), false},
        {"the text under other targets and encodings", offered({{"text", "text/plain", "s\xc3\xa9"}, {"UTF8_STRING", none, "s\xc3\xa9"}}), false,
         offered({{"STRING", none, "s\xe9"}, {"COMPOUND_TEXT", none, "s\xe9"}, {"text", "text/plain", "s\xc3\xa9"},
                  {"text/plain;charset=utf-8", none, "s\xc3\xa9"}}),
         false},
        // TEXT is plain text by its name; a manager may fill it with the Latin-1 bytes.
        {"the text again, also as Latin-1 under TEXT", offered({{"text", "text/plain", "s\xc3\xa9"}, {"UTF8_STRING", none, "s\xc3\xa9"}}), false,
         offered({{"UTF8_STRING", none, "s\xc3\xa9"}, {"TEXT", none, "s\xe9"}, {"text", "text/plain", "s\xc3\xa9"}}), false},
        {"other text, the held text's Latin-1 under TEXT", offered({{"text", "text/plain", "s\xc3\xa9"}}), false,
         offered({{"TEXT", none, "s\xe9"}, {"text", "text/plain", "t"}}), true},
        {"the image under other targets", img_one, false,
         offered({{"image/bmp", none, "BM"}, {"image", "image/png", "P1"}, {"html", "text/html", "<img src=u>"}}), false},
    };
    for (auto& c : cases) {
        HandlerRig rig;
        EXPECT_TRUE(rig.change(c.held, 0, true, c.daemon)) << c.name;
        EXPECT_EQ(rig.change(c.change, 1000), c.copy) << c.name;
    }
}

TEST(ClipboardChangeHandler, OnlyTheSameFilesAnnouncedAgainWithin500msAreDropped) {
    struct Step {
        ClipboardSnapshot s;
        int at;
        bool sent;
        bool not_taken = false;  // not a change: the worker could not take this list
    };
    const auto f1 = [] { return files("file:///f1"); };
    const auto with_image = [](ClipboardSnapshot s, std::string_view image) {
        s.representations.emplace_back(RepresentationId("i"), "image", td_core::Bytes(image.begin(), image.end()), "image/png");
        return s;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        // Another list is another copy, however soon it comes.
        {"two lists 200 ms apart", {{f1(), 0, true}, {files("file:///f2"), 200, true}}},
        {"two lists 1 ms apart", {{f1(), 0, true}, {files("file:///f2"), 1, true}}},
        // The first list again after another change: the same copy announced once more.
        {"the same files 200 ms later", {{f1(), 0, true}, {text("t"), 100, true}, {f1(), 200, false}}},
        {"the same files 600 ms later", {{f1(), 0, true}, {text("t"), 100, true}, {f1(), 600, true}}},
        {"499 ms is inside, 500 outside", {{f1(), 0, true}, {text("t"), 100, true}, {f1(), 499, false}, {f1(), 500, true}}},
        {"a dropped copy does not move the window",
         {{f1(), 0, true}, {text("t"), 100, true}, {f1(), 200, false}, {f1(), 500, true}}},
        // Content is compared kind by kind: the same files beside another image are another copy.
        {"the same files beside another image 200 ms later",
         {{with_image(f1(), "P1"), 0, true}, {text("t"), 100, true}, {with_image(f1(), "P2"), 200, true}}},
        {"the same files beside the same image 200 ms later",
         {{with_image(f1(), "P1"), 0, true}, {text("t"), 100, true}, {with_image(f1(), "P1"), 200, false}}},
        {"another list between restarts the window",
         {{f1(), 0, true}, {files("file:///f2"), 100, true}, {f1(), 200, true}}},
        // A list the worker could not take was never a copy to announce again.
        {"a list not taken starts no window",
         {{f1(), 0, true}, {f1(), 50, false, true}, {text("t"), 100, true}, {f1(), 200, true}}},
    };
    for (auto& c : cases) {
        HandlerRig rig;
        for (auto& step : c.steps) {
            if (step.not_taken) {
                rig.handler->not_taken(step.s);
                continue;
            }
            EXPECT_EQ(rig.change(std::move(step.s), step.at), step.sent) << c.name << " at " << step.at;
        }
    }
    HandlerRig rig;
    EXPECT_TRUE(rig.change(files("file:///f"), 0));
    EXPECT_TRUE(rig.change(text("after files"), 10));  // only file lists are timed
    // Lists of links name no file: neither timed nor starting the window.
    const auto links = [](std::string t) { return snapshot_of("text/uri-list", "text/uri-list", std::move(t)); };
    EXPECT_TRUE(rig.change(links("https://a.example/1"), 20));
    EXPECT_TRUE(rig.change(links("https://a.example/2"), 30));
    EXPECT_TRUE(rig.change(links("/srv/share/a.txt\nfile://fileserver/b.txt"), 35));  // kept as copied: no file of ours
    EXPECT_FALSE(rig.change(files("file:///f"), 40));  // still within the window of the first list
    // A file list the daemon writes is no burst: the user's copy of the files before it, right
    // after it, is sent.
    EXPECT_TRUE(rig.change(files("file:///h"), 600));
    EXPECT_TRUE(rig.change(files("file:///i"), 610, true, true));
    EXPECT_TRUE(rig.change(files("file:///h"), 620));
}

// A copy is dated by when its change was seen, however long its read takes: a copy made on another
// device meanwhile is later. A change read again after a pause is seen when it is read again.
TEST(ClipboardChangeHandler, AChangeIsDatedByWhenItWasSeenNotByTheEndOfItsRead) {
    HandlerRig rig;
    rig.clipboard->read_ms = 5000;
    const std::int64_t seen = rig.clipboard->wall_ms;
    rig.clipboard->next.push_back(text("slow"));
    rig.handler->on_clipboard_change(9, ++rig.server_time);
    auto sent = rig.rx->try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->ts_ms, seen);

    // Not taken (captures held back), then read again once the pause ends, a minute on.
    rig.handler->not_taken(*sent);
    rig.clipboard->wall_ms += 60'000;
    const std::int64_t again = rig.clipboard->wall_ms;
    rig.clipboard->next.push_back(text("slow"));
    rig.handler->read_again();
    rig.handler->on_wake();
    sent = rig.rx->try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->ts_ms, again);

    // The daemon's own write is dated the same way.
    const std::int64_t own = rig.clipboard->wall_ms;
    rig.clipboard->next.push_back(text("written"));
    rig.handler->on_clipboard_change(ScriptedClipboard::kDaemonWindow, ++rig.server_time);
    sent = rig.rx->try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->ts_ms, own);
}

// A change is dated by the server time it was made at, on the daemon's clock as measured against
// the server's: a daemon that gets to it late (busy, or reading an earlier change) does not make
// the copy later. Never later than when it was seen; without a measure or a server time, by then.
TEST(ClipboardChangeHandler, AChangeIsDatedByTheServerTimeItWasMadeAt) {
    struct Case {
        const char* name;
        std::uint32_t measured_at;              // the server's time when its clock was measured
        std::int64_t measure_ms;                // how long the measure's answer took
        std::optional<std::int32_t> made;       // server ms from the measure to the change
        std::int64_t seen_after;                // daemon ms from the measure to the change seen
        std::int64_t dated;                     // daemon ms from the measure to the date
    } cases[] = {
        {"seen 3 s late", 100'000, 0, 1000, 4000, 1000},
        {"seen 40 s late, the answer to the measure 10 ms late", 100'000, 10, 20'000, 60'000, 20'005},
        {"across the wrap of the server's clock", 0xFFFF'FF00u, 0, 1000, 4000, 1000},
        {"made before the measure", 100'000, 0, -2000, 500, -2000},
        {"after it was seen by the measure", 100'000, 0, 3000, 1000, 1000},
        {"told without a server time", 100'000, 0, std::nullopt, 4000, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandlerRig rig;
        const std::int64_t asked = rig.clipboard->wall_ms;
        rig.handler->measure_server_clock([&]() -> std::optional<std::uint32_t> {
            rig.clipboard->wall_ms += c.measure_ms;
            return c.measured_at;
        });
        rig.clipboard->wall_ms = asked + c.seen_after;
        rig.clipboard->next.push_back(text("copy"));
        std::optional<std::uint32_t> told;
        if (c.made) told = c.measured_at + static_cast<std::uint32_t>(*c.made);
        rig.handler->on_clipboard_change(9, 1, told);
        auto sent = rig.rx->try_recv();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->ts_ms - asked, c.dated);
    }
    // No measure: when it was seen.
    HandlerRig rig;
    rig.clipboard->next.push_back(text("copy"));
    const std::int64_t seen = rig.clipboard->wall_ms;
    rig.handler->on_clipboard_change(9, 1, 12345);
    auto sent = rig.rx->try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->ts_ms, seen);
}

TEST(ClipboardChangeHandler, FullOrClosedChannelDropsWithoutRemembering) {
    HandlerRig rig(1);
    rig.change(text("one"), 0, false);
    const std::string log = td_test::logged_while([&] { rig.change(text("two"), 1000, false); });  // full: dropped
    EXPECT_NE(log.find("Failed to notify clipboard change"), std::string::npos) << log;
    auto first = rig.rx->try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->representations[0].bytes(), (td_core::Bytes{'o', 'n', 'e'}));
    EXPECT_FALSE(rig.rx->try_recv());
    EXPECT_TRUE(rig.change(text("two"), 2000));  // not taken as a repeat
    rig.rx.reset();  // the worker is gone
    rig.change(text("three"), 3000, false);
    EXPECT_EQ(rig.handler->last_dedupe_key(), td_core::clipboard::representation_identity_key(text("two").representations));
    // A failed read changes nothing either.
    rig.handler->on_clipboard_change(9, 1);
    EXPECT_EQ(rig.clipboard->reads, 5);
}

TEST(ClipboardChangeHandler, ARunOfFailedReadsIsWarnedOnceWithTheCountPassedOver) {
    HandlerRig rig;
    int warnings = 0;
    const auto count = [&] {
        const std::string log = td_test::logged_while([&] {
            for (int i = 0; i < 1000; ++i) rig.handler->on_clipboard_change(9, ++rig.server_time);  // nothing scripted
        });
        warnings = 0;
        for (std::size_t at = log.find("WARN Failed to read clipboard snapshot"); at != std::string::npos;
             at = log.find("WARN Failed to read clipboard snapshot", at + 1))
            ++warnings;
        return log;
    };
    EXPECT_NE(count().find("passed_over=0"), std::string::npos);
    EXPECT_EQ(warnings, 1);
    // A minute on, the next failure is warned again with what was passed over meanwhile.
    rig.now += std::chrono::minutes(1);
    EXPECT_NE(count().find("passed_over=999"), std::string::npos);
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(rig.clipboard->reads, 2000);
}

// Counts the reads of the clipboard it stands in front of; while held, a read waits for the
// release, as a slow read would.
class CountingClipboard : public SystemClipboardPort {
public:
    explicit CountingClipboard(std::shared_ptr<SystemClipboardPort> inner) : inner_(std::move(inner)) {}
    std::atomic<int> reads{0};
    std::atomic<int> waiting{0};
    // Reads of what the clipboard holds (a watcher starting) that have returned.
    std::atomic<int> snapshots_read{0};
    std::expected<ClipboardSnapshot, td_core::clipboard::SystemClipboardError> read_snapshot() override {
        wait_release();
        ++reads;
        auto got = inner_->read_snapshot();
        ++snapshots_read;
        return got;
    }
    std::expected<ClipboardSnapshot, td_core::clipboard::SystemClipboardError> read_change(std::uint32_t owner_window) override {
        wait_release();
        ++reads;
        return inner_->read_change(owner_window);
    }
    void hold() {
        std::lock_guard lk(mu_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            held_ = false;
        }
        released_.notify_all();
    }
    std::expected<td_core::clipboard::ClipboardOwner, td_core::clipboard::SystemClipboardError> write_snapshot(
        const ClipboardSnapshot& s) override {
        return inner_->write_snapshot(s);
    }
    std::optional<std::uint32_t> writer_window() const override { return inner_->writer_window(); }

private:
    void wait_release() {
        std::unique_lock lk(mu_);
        ++waiting;
        released_.wait(lk, [&] { return !held_; });
        --waiting;
    }
    std::shared_ptr<SystemClipboardPort> inner_;
    std::mutex mu_;
    std::condition_variable released_;
    bool held_ = false;
};

// A program that takes the clipboard `times` times as fast as it can and exits, answering nothing.
void take_the_clipboard_and_exit(const std::string& display, int times) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Two windows taking turns, as a program that copies again and again.
    xcb_window_t wins[2];
    for (auto& win : wins) {
        win = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          screen->root_visual, 0, nullptr);
    }
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    ASSERT_NE(atom, nullptr);
    for (int i = 0; i < times; ++i) xcb_set_selection_owner(c, wins[i % 2], atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    // Every change made before the program goes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// A program that empties the clipboard (no owner) as soon as anything is written to a property of
// `window`: armed on the daemon's window, it empties the clipboard while the daemon is reading its
// own selection (the answer to its first request lands there), as a clipboard manager that reads a
// change and clears the clipboard before taking the content back does at the wrong moment.
class Emptier {
public:
    Emptier(const std::string& display, std::uint32_t window) : c_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to the X display");
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 9, "CLIPBOARD"), nullptr);
        if (atom == nullptr) throw std::runtime_error("cannot intern CLIPBOARD");
        clipboard_ = atom->atom;
        std::free(atom);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
        sync();
        thread_ = std::thread([this, window] {
            while (!stop_) {
                pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
                ::poll(&p, 1, 50);
                while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                    const bool on_window = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                                           reinterpret_cast<xcb_property_notify_event_t*>(ev)->window == window;
                    std::free(ev);
                    if (on_window && !fired_) empty_now();
                }
            }
        });
    }
    ~Emptier() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(c_);
    }
    // Empties the clipboard now, if it has not yet.
    void empty_now() {
        if (fired_.exchange(true)) return;
        xcb_set_selection_owner(c_, XCB_NONE, clipboard_, XCB_CURRENT_TIME);
        sync();
    }
    bool fired() const { return fired_; }

private:
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_;
    xcb_atom_t clipboard_ = XCB_NONE;
    std::atomic<bool> stop_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

class WatcherX11 : public ::testing::Test {
protected:
    void SetUp() override {
        TD_SKIP_WITHOUT_XVFB();
        xvfb_ = std::make_unique<td_test::Xvfb>();
        clipboard_ = x11_test::open_clipboard(*xvfb_);
        counted_ = std::make_shared<CountingClipboard>(clipboard_);
        ASSERT_TRUE(start_watching_once_read());
    }
    void TearDown() override {
        if (counted_) counted_->release();
        stop_watching();
    }
    // A watcher thread with a handler of its own, as the daemon starts one.
    void start_watching() {
        auto [tx, rx] = tdlib::async::mpsc::channel<ClipboardSnapshot>(64);
        rx_.emplace(std::move(rx));
        handler_ = std::make_unique<ClipboardChangeHandler>(counted_, std::move(tx));
        auto [handle, receiver] = make_watcher_stop();
        stop_.emplace(std::move(handle));
        thread_ = std::thread([this, r = std::move(receiver)]() mutable {
            result_ = run_clipboard_watcher(*handler_, std::move(r), {xvfb_->display().c_str()});
        });
    }
    // Starts watching and returns once the watcher has read what the clipboard holds: a copy made
    // after it is a change the watcher is told of.
    bool start_watching_once_read() {
        const int before = counted_->snapshots_read;
        start_watching();
        for (int i = 0; i < 1000 && counted_->snapshots_read == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return counted_->snapshots_read != before;
    }
    void stop_watching() {
        stop_.reset();
        if (thread_.joinable()) thread_.join();
    }
    // Watches again through a clipboard opened with these options.
    void reopen(LocalClipboardOptions options) {
        counted_->release();
        stop_watching();
        auto opened = LocalClipboard::create(options);
        ASSERT_TRUE(opened) << opened.error();
        clipboard_ = *opened;
        counted_ = std::make_shared<CountingClipboard>(clipboard_);
        ASSERT_TRUE(start_watching_once_read());
    }
    std::string next_text() {
        auto s = wait_recv(*rx_);
        if (!s || s->representations.empty()) return "<none>";
        const auto& b = s->representations.front().bytes();
        return std::string(b.begin(), b.end());
    }

    std::unique_ptr<td_test::Xvfb> xvfb_;
    std::shared_ptr<LocalClipboard> clipboard_;
    std::shared_ptr<CountingClipboard> counted_;
    std::optional<Receiver> rx_;
    std::unique_ptr<ClipboardChangeHandler> handler_;
    std::optional<WatcherStopHandle> stop_;
    std::thread thread_;
    std::expected<void, std::string> result_;
};

TEST_F(WatcherX11, CopiesBecomeSnapshotsAndRepeatsAreDropped) {
    for (const char* t : {"A", "B", "A"}) {
        td_test::xclip_copy(xvfb_->display(), t);
        EXPECT_EQ(next_text(), t);
    }
    td_test::xclip_copy(xvfb_->display(), "A");
    EXPECT_FALSE(wait_recv(*rx_, std::chrono::milliseconds(1500)));
    // Our own write is a change like any other, named by the window and time it took the
    // clipboard with.
    ClipboardSnapshot mine;
    mine.representations.emplace_back(RepresentationId("m"), "text", td_core::Bytes{'m'}, "text/plain");
    auto written = clipboard_->write_snapshot(mine);
    ASSERT_TRUE(written);
    auto seen = wait_recv(*rx_);
    ASSERT_TRUE(seen && seen->owner);
    // The write names besides what it replaced (xclip's "A"), which the change does not; the change
    // names when the server made it, which the write does not.
    auto ownership = *written;
    ownership.replaced.reset();
    EXPECT_NE(seen->owner->made_at, 0u);
    ownership.made_at = seen->owner->made_at;
    EXPECT_EQ(*seen->owner, ownership);
    EXPECT_EQ(written->window, clipboard_->writer_window());
    // xclip taking the same text over repeats what the clipboard held; another text is xclip's copy.
    td_test::xclip_copy(xvfb_->display(), "m");
    EXPECT_FALSE(wait_recv(*rx_, std::chrono::milliseconds(1500)));
    td_test::xclip_copy(xvfb_->display(), "n");
    seen = wait_recv(*rx_);
    ASSERT_TRUE(seen && seen->owner);
    EXPECT_FALSE(seen->owner->daemon);
    EXPECT_NE(seen->owner->window, written->window);
}

TEST_F(WatcherX11, AWatcherStartedAgainKnowsWhatTheClipboardHolds) {
    td_test::xclip_copy(xvfb_->display(), "A");
    ASSERT_EQ(next_text(), "A");
    // Watching stops and starts again with a new handler, as after a restart; the next copy comes
    // once it has read what the clipboard holds.
    stop_watching();
    ASSERT_TRUE(start_watching_once_read());
    td_test::xclip_copy(xvfb_->display(), "A");
    EXPECT_FALSE(wait_recv(*rx_, std::chrono::milliseconds(1500)));
    td_test::xclip_copy(xvfb_->display(), "B");
    EXPECT_EQ(next_text(), "B");
}

// An owner slow to answer a target: the copy carries the time it was made, not the time its read
// ended, both as a change the watcher reads and as what the clipboard holds when asked.
TEST_F(WatcherX11, ACopyReadFromASlowOwnerIsDatedByWhenItWasMade) {
    using x11_test::OddOwner;
    const auto now_ms = [] { return wall_now_ms(); };
    const auto slow_text = [](const std::string& target, int) {
        return target == "UTF8_STRING" ? OddOwner::Answer::Slow : OddOwner::Answer::Serve;
    };
    td_test::xclip_copy(xvfb_->display(), "watching");
    ASSERT_EQ(next_text(), "watching");
    const std::int64_t made = now_ms();
    OddOwner owner(xvfb_->display(), {{"UTF8_STRING", x11_test::bytes("slow")}}, slow_text);
    owner.answer_pause = std::chrono::milliseconds(1500);
    auto seen = wait_recv(*rx_);
    const std::int64_t read = now_ms();
    ASSERT_TRUE(seen);
    ASSERT_FALSE(seen->representations.empty());
    ASSERT_GE(read - made, 1500);
    EXPECT_GE(seen->ts_ms, made);
    EXPECT_LE(seen->ts_ms, read - 1000) << "dated " << seen->ts_ms - made << " ms after the copy";

    const std::int64_t asked = now_ms();
    auto held = clipboard_->read_snapshot();
    const std::int64_t answered = now_ms();
    ASSERT_TRUE(held);
    ASSERT_GE(answered - asked, 1500);
    EXPECT_GE(held->ts_ms, asked);
    EXPECT_LE(held->ts_ms, answered - 1000);

    // Another copy made while the watcher reads a slow owner's: dated by when it was made too.
    OddOwner slower(xvfb_->display(), {{"UTF8_STRING", x11_test::bytes("slow again")}}, slow_text);
    slower.answer_pause = std::chrono::milliseconds(1500);
    ASSERT_TRUE(td_test::eventually([&] { return slower.requests("UTF8_STRING") > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t next_made = now_ms();
    td_test::xclip_copy(xvfb_->display(), "copied meanwhile");
    auto first = wait_recv(*rx_);
    auto next = wait_recv(*rx_);
    const std::int64_t next_read = now_ms();
    ASSERT_TRUE(first && next);
    // The slow owner, though replaced while it was read, answered: its copy is its own.
    ASSERT_FALSE(first->representations.empty());
    EXPECT_EQ(x11_test::text(first->representations.front().bytes()), "slow again");
    ASSERT_FALSE(next->representations.empty());
    EXPECT_EQ(x11_test::text(next->representations.front().bytes()), "copied meanwhile");
    ASSERT_GE(next_read - next_made, 1000);
    EXPECT_GE(next->ts_ms, next_made - 50);
    EXPECT_LE(next->ts_ms, next_read - 800) << "dated " << next->ts_ms - next_made << " ms after the copy";
}

// An owner that never answers (silent, or gone: its client closed) holds up no later copy: the read
// of its change ends as soon as it has gone, or, silent, a while after another program took the
// clipboard from it. The later copy is read as itself, its own change's, not under the silent one's.
TEST_F(WatcherX11, ACopyAfterOneWhoseOwnerNeverAnswersIsReadAsItself) {
    using x11_test::OddOwner;
    using std::chrono::seconds;
    enum class Silent { Stays, QuitsBefore, QuitsAfter };
    const struct {
        const char* name;
        Silent silent;
        std::chrono::milliseconds replaced_wait;
    } cases[] = {
        {"the silent owner stays", Silent::Stays, seconds(2)},
        {"the silent owner quits before the next copy", Silent::QuitsBefore, seconds(20)},
        {"the silent owner quits once the next copy replaced it", Silent::QuitsAfter, seconds(20)},
    };
    const std::string& display = xvfb_->display();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An answer is waited for long enough that a read held up by the silent owner would not
        // be over before the next copy is looked for.
        reopen({.display = display.c_str(), .answer_timeout = seconds(20), .replaced_answer_timeout = c.replaced_wait});
        std::optional<OddOwner> silent;
        silent.emplace(display, std::vector<std::pair<std::string, x11_test::Bytes>>{{"UTF8_STRING", x11_test::bytes("never given")}},
                       [](const std::string&, int) { return OddOwner::Answer::Ignore; });
        ASSERT_TRUE(td_test::eventually([&] { return silent->requests("TARGETS") > 0; }));
        if (c.silent == Silent::QuitsBefore) silent.reset();
        OddOwner next(display, {{"UTF8_STRING", x11_test::bytes(c.name)}}, [](const std::string&, int) { return OddOwner::Answer::Serve; });
        if (c.silent == Silent::QuitsAfter) silent.reset();
        auto seen = wait_recv(*rx_, seconds(10));
        ASSERT_TRUE(seen) << "the next copy was held up";
        ASSERT_FALSE(seen->representations.empty());
        EXPECT_EQ(x11_test::text(seen->representations.front().bytes()), c.name);
        ASSERT_TRUE(seen->owner);
        EXPECT_EQ(seen->owner->window, next.window());
        silent.reset();
    }
}

// What the worker could not take is a copy when made again, and is read again when the worker asks
// (a space switch that held captures back has ended), through the watcher's own loop.
TEST_F(WatcherX11, ContentNotTakenIsACopyAgainAndIsReadAgainOnRequest) {
    td_test::xclip_copy(xvfb_->display(), "A");
    auto a = wait_recv(*rx_);
    ASSERT_TRUE(a);
    handler_->not_taken(*a);
    td_test::xclip_copy(xvfb_->display(), "A");
    EXPECT_EQ(next_text(), "A");

    handler_->not_taken(*a);
    handler_->read_again();
    EXPECT_EQ(next_text(), "A");
    // Offered once: held again, so neither another read nor the same copy is offered.
    handler_->read_again();
    td_test::xclip_copy(xvfb_->display(), "A");
    EXPECT_FALSE(wait_recv(*rx_, std::chrono::milliseconds(1500)));

    // The daemon's own write left the clipboard last: its content is the history's, nothing to read.
    ClipboardSnapshot mine;
    mine.representations.emplace_back(RepresentationId("m"), "text", td_core::Bytes{'m'}, "text/plain");
    ASSERT_TRUE(clipboard_->write_snapshot(mine));
    auto own = wait_recv(*rx_);
    ASSERT_TRUE(own && own->owner && own->owner->daemon);
    const int reads = counted_->reads;
    handler_->read_again();
    EXPECT_FALSE(wait_recv(*rx_, std::chrono::milliseconds(1000)));
    EXPECT_EQ(counted_->reads, reads);
}

TEST_F(WatcherX11, ABurstOfChangesByAnOwnerThatExitsIsReadAndWarnedAFewTimes) {
    td_test::xclip_copy(xvfb_->display(), "before");
    ASSERT_EQ(next_text(), "before");
    const int reads_before = counted_->reads;
    std::string log = td_test::logged_while([&] {
        // The reads wait until the whole burst is told and its owner has gone: every notification
        // is queued before the watcher reads the first, however fast it would have been.
        counted_->hold();
        take_the_clipboard_and_exit(xvfb_->display(), 5000);
        counted_->release();
        // Changes are handled in order: once this copy is seen, the burst has been.
        td_test::xclip_copy(xvfb_->display(), "after");
        EXPECT_EQ(next_text(), "after");
    });
    EXPECT_LE(counted_->reads - reads_before, 5);
    std::size_t warnings = 0;
    for (std::size_t at = log.find("WARN "); at != std::string::npos; at = log.find("WARN ", at + 1)) ++warnings;
    EXPECT_LE(warnings, 3u) << log;
}

// A write that replaces the user's copy (a clipboard manager's take-over of it) before the watcher
// has got to it reads the copy first; the watcher reports it, however late it wakes, before the
// write's own change.
TEST_F(WatcherX11, ACopyAWriteReplacedBeforeTheWatcherGotToItIsReported) {
    using x11_test::OddOwner;
    const auto serve = [](const std::string&, int) { return OddOwner::Answer::Serve; };
    const std::string& display = xvfb_->display();
    // Watching once a change is reported: one made before the watcher listens is held, not reported.
    std::optional<OddOwner> first;
    bool watching = false;
    for (int i = 0; i < 20 && !watching; ++i) {
        first.emplace(display, std::vector<std::pair<std::string, x11_test::Bytes>>{{"UTF8_STRING", x11_test::bytes(fmt::format("first {}", i))}},
                      serve);
        watching = wait_recv(*rx_, std::chrono::milliseconds(500)).has_value();
    }
    ASSERT_TRUE(watching);
    counted_->hold();
    OddOwner before(display, {{"UTF8_STRING", x11_test::bytes("before")}}, serve);
    ASSERT_TRUE(td_test::eventually([&] { return counted_->waiting == 1; }));
    OddOwner user(display, {{"UTF8_STRING", x11_test::bytes("the user's copy")}}, serve);
    OddOwner manager(display, {{"text/plain;charset=utf-8", x11_test::bytes("the user's copy")},
                               {"UTF8_STRING", x11_test::bytes("the user's copy")}}, serve);
    ASSERT_TRUE(clipboard_->write_snapshot(text("restored")));
    // The three changes reach the watcher's connection while it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    counted_->release();
    std::vector<std::string> seen;
    while (seen.size() < 8 && (seen.empty() || seen.back() != "restored")) seen.push_back(next_text());
    EXPECT_EQ(seen.back(), "restored") << ::testing::PrintToString(seen);
    EXPECT_NE(std::ranges::find(seen, "the user's copy"), seen.end()) << ::testing::PrintToString(seen);
}

// A copy made while the start's read waits on a slow owner: the read may get the copy's content
// from its new owner, which makes it no content the clipboard held before; it is reported.
TEST_F(WatcherX11, ACopyMadeWhileTheStartReadWaitsOnASlowOwnerIsReported) {
    using x11_test::OddOwner;
    const std::string& display = xvfb_->display();
    stop_watching();
    OddOwner slow(display, {{"UTF8_STRING", x11_test::bytes("held at the start")}},
                  [](const std::string&, int) { return OddOwner::Answer::Slow; });
    slow.answer_pause = std::chrono::milliseconds(400);
    start_watching();
    ASSERT_TRUE(td_test::eventually([&] { return slow.requests("TARGETS") > 0; }));
    OddOwner user(display, {{"UTF8_STRING", x11_test::bytes("copied during the start")}},
                  [](const std::string&, int) { return OddOwner::Answer::Serve; });
    EXPECT_EQ(next_text(), "copied during the start");
    EXPECT_FALSE(wait_recv(*rx_, std::chrono::milliseconds(1000)));
}

// A clipboard manager that takes what it holds again while the start's read waits on it (as one
// keeping its content takes it every few milliseconds), or empties the clipboard and takes it back:
// the read got what the clipboard held before, and the manager's takes repeat it. Another content
// is a copy.
TEST_F(WatcherX11, AProgramTakingItsContentAgainDuringTheStartReadRepeatsIt) {
    using x11_test::OddOwner;
    const std::string& display = xvfb_->display();
    const struct {
        const char* name;
        bool emptied_first;
    } cases[] = {{"taken again", false}, {"emptied, then taken again", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop_watching();
        OddOwner manager(display, {{"UTF8_STRING", x11_test::bytes(std::string("kept: ") + c.name)}},
                         [](const std::string&, int) { return OddOwner::Answer::Slow; });
        manager.answer_pause = std::chrono::milliseconds(300);
        Emptier emptier(display, manager.window());
        start_watching();
        ASSERT_TRUE(td_test::eventually([&] { return manager.requests("TARGETS") > 0; }));
        if (c.emptied_first) emptier.empty_now();
        manager.take_again();
        EXPECT_FALSE(wait_recv(*rx_, std::chrono::milliseconds(1500)));
        manager.take_again();
        EXPECT_FALSE(wait_recv(*rx_, std::chrono::milliseconds(1000)));
        td_test::xclip_copy(display, c.name);
        EXPECT_EQ(next_text(), c.name);
    }
}

// A clipboard manager that empties the clipboard while the daemon reads its own write, and takes
// the same content back a moment later: the write's change holds what the write wrote, so the
// manager's take repeats it. An empty clipboard is no content: a new copy after it is a copy. The
// emptying has to land before the daemon's last request of the read: a file list, offered under
// several targets, gives it time; a few rounds.
TEST_F(WatcherX11, AWriteEmptiedWhileItIsReadHoldsWhatItWroteAndItsTakeBackRepeatsIt) {
    using x11_test::OddOwner;
    const auto serve = [](const std::string&, int) { return OddOwner::Answer::Serve; };
    td_test::TempDir dir;
    td_test::xclip_copy(xvfb_->display(), "before");
    ASSERT_EQ(next_text(), "before");
    std::optional<OddOwner> manager;
    std::optional<OddOwner> user;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string path = fmt::format("{}/file{}.txt", dir.path().string(), round);
        { std::ofstream(path) << "x"; }
        const std::string uri = "file://" + path;
        // The watcher's read of the write's change waits until the emptier is armed.
        counted_->hold();
        ASSERT_TRUE(clipboard_->write_snapshot(files(uri + "\n")));
        ASSERT_TRUE(td_test::eventually([&] { return counted_->waiting == 1; }));
        Emptier emptier(xvfb_->display(), *clipboard_->writer_window());
        counted_->release();
        auto own = wait_recv(*rx_);
        ASSERT_TRUE(own && own->owner);
        EXPECT_TRUE(own->owner->daemon);
        EXPECT_TRUE(std::ranges::any_of(own->representations, [](const auto& r) { return r.is_file_list(); }));
        // The manager offers the list as the daemon did. The write is not read back, so nothing may
        // have emptied the clipboard yet: the manager does it now.
        std::vector<std::pair<std::string, x11_test::Bytes>> offered;
        for (const char* t : {"text/plain", "text/plain;charset=utf-8", "STRING", "TEXT", "UTF8_STRING"}) offered.emplace_back(t, x11_test::bytes(path));
        offered.emplace_back("text/uri-list", x11_test::bytes(uri));
        for (const char* t : {"x-special/gnome-copied-files", "x-special/nautilus-clipboard"}) offered.emplace_back(t, x11_test::bytes("copy\n" + uri));
        emptier.empty_now();
        manager.emplace(xvfb_->display(), offered, serve);
        // The next change offered is the user's copy: the manager's take was a repeat.
        const std::string copy = fmt::format("a new copy {}", round);
        user.emplace(xvfb_->display(), std::vector<std::pair<std::string, x11_test::Bytes>>{{"UTF8_STRING", x11_test::bytes(copy)}},
                     serve);
        ASSERT_EQ(next_text(), copy);
    }
}

// Two writes back to back (an entry from another device, then a restore), a clipboard manager
// taking each over, while the watcher is behind: each write's change holds what that write
// offered, though the clipboard holds the later one's by the time the first is read, so the
// manager's takes are repeats, whichever write comes first. The user's next copy is one.
TEST_F(WatcherX11, EachOfTwoWritesReadLateHoldsItsOwnContentAndAManagersTakesRepeatThem) {
    using x11_test::OddOwner;
    const auto serve = [](const std::string&, int) { return OddOwner::Answer::Serve; };
    td_test::xclip_copy(xvfb_->display(), "before");
    ASSERT_EQ(next_text(), "before");
    const auto managed = [](const std::string& t) {
        return std::vector<std::pair<std::string, x11_test::Bytes>>{{"text/plain;charset=utf-8", x11_test::bytes(t)},
                                                                   {"UTF8_STRING", x11_test::bytes(t)}};
    };
    std::optional<OddOwner> first_taken;
    std::optional<OddOwner> second_taken;
    for (const auto& [first, second] : {std::pair<std::string, std::string>{"from the other device", "restored"},
                                        std::pair<std::string, std::string>{"restored again", "from the other device again"}}) {
        SCOPED_TRACE(first);
        counted_->hold();
        ASSERT_TRUE(clipboard_->write_snapshot(text(first)));
        ASSERT_TRUE(td_test::eventually([&] { return counted_->waiting == 1; }));
        first_taken.emplace(xvfb_->display(), managed(first), serve);
        ASSERT_TRUE(clipboard_->write_snapshot(text(second)));
        second_taken.emplace(xvfb_->display(), managed(second), serve);
        // Every change reaches the watcher's connection while it waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        counted_->release();
        const std::string copy = "the user's copy after " + second;
        td_test::xclip_copy(xvfb_->display(), copy);
        std::vector<std::string> seen;
        while (seen.size() < 8 && (seen.empty() || seen.back() != copy)) {
            auto s = wait_recv(*rx_);
            if (!s || s->representations.empty()) break;
            const bool daemon = s->owner && s->owner->daemon;
            seen.push_back((daemon ? "written: " : "") + x11_test::text(s->representations.front().bytes()));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"written: " + first, "written: " + second, copy}));
    }
}

// An owner that lists its plain text but does not give it yet (its data not ready): the copy is
// what could be read. A clipboard manager that takes it over a moment later, with the text, holds
// the same copy completed: no copy. The user's next copy is one.
TEST_F(WatcherX11, AnOwnersTextNotReadyWhenReadAndAManagersTakeOverWithItAreOneCopy) {
    using x11_test::OddOwner;
    td_test::xclip_copy(xvfb_->display(), "before");
    ASSERT_EQ(next_text(), "before");
    OddOwner lazy(xvfb_->display(), {{"UTF8_STRING", x11_test::bytes("lazy")}, {"text/html", x11_test::bytes("<p>lazy</p>")}},
                  [](const std::string& target, int) {
                      return target == "UTF8_STRING" ? OddOwner::Answer::Refuse : OddOwner::Answer::Serve;
                  });
    auto copy = wait_recv(*rx_);
    ASSERT_TRUE(copy);
    ASSERT_FALSE(copy->representations.empty());
    EXPECT_EQ(x11_test::text(copy->representations.front().bytes()), "<p>lazy</p>");
    OddOwner manager(xvfb_->display(), {{"text/html", x11_test::bytes("<p>lazy</p>")}, {"UTF8_STRING", x11_test::bytes("lazy")}},
                     [](const std::string&, int) { return OddOwner::Answer::Serve; });
    ASSERT_TRUE(td_test::eventually([&] { return manager.requests("UTF8_STRING") > 0; }));
    td_test::xclip_copy(xvfb_->display(), "next");
    EXPECT_EQ(next_text(), "next");
}

// The daemon writes one representation of rich text (its html); a clipboard manager taking it over
// gives it its plain text as well, the entry's own text: the same copy, not the user's.
TEST_F(WatcherX11, AManagerGivingTheDaemonsRichTextWriteItsOwnPlainTextRepeatsIt) {
    using x11_test::OddOwner;
    td_test::xclip_copy(xvfb_->display(), "before");
    ASSERT_EQ(next_text(), "before");
    ClipboardSnapshot entry;
    entry.representations.emplace_back(RepresentationId("h"), "html", x11_test::bytes("<b>rich</b>"), "text/html");
    entry.representations.emplace_back(RepresentationId("t"), "text", x11_test::bytes("rich"), "text/plain");
    ASSERT_TRUE(clipboard_->write_snapshot(entry));
    auto own = wait_recv(*rx_);
    ASSERT_TRUE(own && own->owner && own->owner->daemon);
    OddOwner manager(xvfb_->display(), {{"text/html", x11_test::bytes("<b>rich</b>")}, {"UTF8_STRING", x11_test::bytes("rich")}},
                     [](const std::string&, int) { return OddOwner::Answer::Serve; });
    ASSERT_TRUE(td_test::eventually([&] { return manager.requests("UTF8_STRING") > 0; }));
    EXPECT_FALSE(wait_recv(*rx_, std::chrono::milliseconds(1500)));
    td_test::xclip_copy(xvfb_->display(), "next");
    EXPECT_EQ(next_text(), "next");
}

TEST_F(WatcherX11, IdleWatcherStopsPromptly) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    stop_.reset();
    thread_.join();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(result_) << result_.error();
}

TEST(Watcher, FailsWithoutADisplay) {
    auto clipboard = std::make_shared<ScriptedClipboard>();
    auto [tx, rx] = tdlib::async::mpsc::channel<ClipboardSnapshot>(64);
    ClipboardChangeHandler handler(clipboard, std::move(tx));
    auto [handle, receiver] = make_watcher_stop();
    auto r = run_clipboard_watcher(handler, std::move(receiver), {":999"});
    ASSERT_FALSE(r);
    EXPECT_EQ(clipboard->reads, 0);
}

}  // namespace

}  // namespace clipboard_watcher_test
