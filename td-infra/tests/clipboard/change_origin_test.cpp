#include "td_infra/clipboard/change_origin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "clipboard/fakes.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/runtime.hpp"

namespace clipboard_change_origin_test {

namespace {

using namespace std::chrono_literals;
using td_core::clipboard::ClipboardChangeOrigin;
using td_infra::clipboard::change_origin::ChangeOriginTracker;
constexpr auto run = [](auto a) { return td_infra_test::block(std::move(a)); };

constexpr auto Local = ClipboardChangeOrigin::LocalCapture;
constexpr auto Restore = ClipboardChangeOrigin::LocalRestore;
constexpr auto Remote = ClipboardChangeOrigin::RemotePush;

struct Fixture {
    ChangeOriginTracker tracker;
};

using td_core::clipboard::ClipboardOwner;
using td_core::clipboard::ClipboardContent;
constexpr std::uint32_t kOwn = 5, kOther = 9;

// A content from a short spelling: "x" is the plain text x, "html=h image=p1" the HTML h beside
// the image p1. Its key is its first kind's, as the identity key names the first telling kind.
ClipboardContent content(std::string_view spelled) {
    ClipboardContent out;
    while (!spelled.empty()) {
        const auto end = spelled.find(' ');
        std::string_view word = spelled.substr(0, end);
        spelled = end == std::string_view::npos ? std::string_view{} : spelled.substr(end + 1);
        std::string kind = "text";
        if (const auto eq = word.find('='); eq != std::string_view::npos) {
            kind = word.substr(0, eq) == "html" ? "text/html" : std::string(word.substr(0, eq));
            word.remove_prefix(eq + 1);
        }
        const auto hash = td_core::clipboard::ContentHash::of(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(word.data()), word.size()));
        if (out.kinds.empty()) out.key = kind + ":" + hash.to_string();
        out.kinds.push_back({std::move(kind), hash});
    }
    return out;
}
std::optional<ClipboardContent> maybe_content(const std::optional<std::string>& spelled) {
    if (!spelled) return std::nullopt;
    return content(*spelled);
}

// A change is the daemon's own only when its window took the clipboard, and it is the write that
// took it at that time; another client's change is the user's, whatever writes are recorded.
TEST(ChangeOriginTracker, OwnWritesAreClaimedByTheChangeTheyCausedAlone) {
    Fixture f;
    const auto remote = run(f.tracker.begin_own_write(Remote, {}));
    const auto restore = run(f.tracker.begin_own_write(Restore, {}));
    run(f.tracker.end_own_write(remote, 100u, std::nullopt));
    run(f.tracker.end_own_write(restore, 110u, std::nullopt));
    EXPECT_EQ(run(f.tracker.resolve_owner({kOther, 105, false}, content("c1"))), Local);  // between the two writes
    EXPECT_EQ(run(f.tracker.resolve_owner({kOwn, 110, true}, content("c2"))), Restore);
    // The remote write's change never came (it was replaced before it was read): dropped by the
    // later changes, it takes nothing.
    EXPECT_EQ(f.tracker.own_write_count(), 0u);
    EXPECT_EQ(run(f.tracker.resolve_owner({kOther, 120, false}, content("c3"))), Local);

    // A failed write leaves no record.
    const auto failed = run(f.tracker.begin_own_write(Remote, {}));
    run(f.tracker.end_own_write(failed, std::nullopt, std::nullopt));
    EXPECT_EQ(f.tracker.own_write_count(), 0u);

    // Seen before the write returned: the write under way is the one; its end finds it claimed.
    const auto racing = run(f.tracker.begin_own_write(Remote, {}));
    EXPECT_EQ(run(f.tracker.resolve_owner({kOwn, 130, true}, content("c4"))), Remote);
    run(f.tracker.end_own_write(racing, 130u, std::nullopt));
    EXPECT_EQ(f.tracker.own_write_count(), 0u);

    // Server times wrap: a write just before the wrap is older than a change just after it.
    const auto wrapping = run(f.tracker.begin_own_write(Remote, {}));
    run(f.tracker.end_own_write(wrapping, 0xfffffff0u, std::nullopt));
    EXPECT_EQ(run(f.tracker.resolve_owner({kOther, 5, false}, content("c5"))), Local);
    EXPECT_EQ(f.tracker.own_write_count(), 0u);
}

// A program that takes over what the daemon wrote (a clipboard manager, at once or later, as often
// as it likes) is not the user; the user's copy of other content ends that, and a copy of the
// written content after it is the user's again. Nor is a program that puts back what the write
// replaced ("p", held before it) as the next change within a second: a manager keeping its own
// content. Later, that is the user copying it again.
TEST(ChangeOriginTracker, AnotherClientHoldingTheDaemonsLastWriteIsNotTheUser) {
    struct Change {
        ClipboardOwner owner;
        std::string key;
        ClipboardChangeOrigin origin;
    };
    struct Case {
        const char* name;
        ClipboardChangeOrigin written;
        std::vector<Change> then;
        const char* seen = "p";   // the change the write replaces
        const char* wrote = "x";  // what the write put on the clipboard
    } cases[] = {
        {"inbound taken over, again, then other content and it again", Remote,
         {{{kOther, 210, false}, "x", Remote}, {{kOther + 1, 220, false}, "x", Remote},
          {{kOther, 230, false}, "y", Local}, {{kOther, 240, false}, "x", Local}}},
        {"restore taken over", Restore, {{{kOther, 210, false}, "x", Restore}, {{kOther, 220, false}, "z", Local}}},
        {"inbound replaced, put back, then the written content again", Remote,
         {{{kOther, 210, false}, "p", Remote}, {{kOther, 220, false}, "x", Local}}},
        {"restore replaced, put back", Restore, {{{kOther, 210, false}, "p", Restore}}},
        {"put back after each of two writes", Remote,
         {{{kOther, 210, false}, "p", Remote}, {{kOwn, 220, true}, "v", Remote}, {{kOther, 230, false}, "p", Remote}}},
        {"put back after other content: the user's", Remote,
         {{{kOther, 210, false}, "y", Local}, {{kOther, 220, false}, "p", Local}}},
        {"put back after a takeover: the user's", Remote,
         {{{kOther, 210, false}, "x", Remote}, {{kOther + 1, 220, false}, "p", Local}}},
        {"inbound replaced, put back a second later", Remote, {{{kOther, 1200, false}, "p", Remote}}},
        {"inbound replaced, copied again over a second later: the user's", Remote, {{{kOther, 1201, false}, "p", Local}}},
        {"restore replaced, copied again over a second later: the user's", Restore, {{{kOther, 1201, false}, "p", Local}}},
        // Content is compared kind by kind: the same HTML beside another image is other content,
        // the user's copy, whether over what the daemon wrote or over what its write replaced.
        {"inbound HTML and image taken over as its HTML alone", Remote, {{{kOther, 210, false}, "html=h", Remote}}, "p",
         "html=h image=p1"},
        {"inbound HTML and image, then the same HTML with another image", Remote,
         {{{kOther, 210, false}, "html=h image=p2", Local}}, "p", "html=h image=p1"},
        {"replaced HTML and image put back as its HTML alone", Remote, {{{kOther, 210, false}, "html=h", Remote}},
         "html=h image=p1"},
        {"replaced HTML and image, then the same HTML with another image", Remote,
         {{{kOther, 210, false}, "html=h image=p2", Local}}, "html=h image=p1"},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(run(f.tracker.resolve_owner({kOther, 100, false}, content(c.seen))), Local) << c.name;
        run(f.tracker.end_own_write(run(f.tracker.begin_own_write(c.written, {})), 200u, std::nullopt));
        EXPECT_EQ(run(f.tracker.resolve_owner({kOwn, 200, true}, content(c.wrote))), c.written) << c.name;
        for (const auto& ch : c.then) {
            if (ch.owner.daemon) run(f.tracker.end_own_write(run(f.tracker.begin_own_write(ch.origin, {})), ch.owner.since, std::nullopt));
            EXPECT_EQ(run(f.tracker.resolve_owner(ch.owner, content(ch.key))), ch.origin) << c.name << " " << ch.key;
        }
    }
}

// A write takes the clipboard at the time of the change it replaces, which may be long before the
// write: a program putting back what it replaced is timed from when the write's change was made.
TEST(ChangeOriginTracker, APutBackIsTimedFromWhenTheWritesChangeWasMade) {
    struct Case {
        const char* name;
        std::uint32_t put_back_made_at;
        ClipboardChangeOrigin origin;
    } cases[] = {
        {"put back half a second after the write", 5500, Remote},
        {"copied again over a second after the write: the user's", 6100, Local},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(run(f.tracker.resolve_owner({.window = kOther, .since = 100, .made_at = 100}, content("p"))), Local) << c.name;
        // Written four seconds later, over p's change.
        run(f.tracker.end_own_write(run(f.tracker.begin_own_write(Remote, {})), 100u, std::nullopt));
        EXPECT_EQ(run(f.tracker.resolve_owner({.window = kOwn, .since = 100, .daemon = true, .made_at = 5000}, content("x"))), Remote)
            << c.name;
        const ClipboardOwner put_back{.window = kOther, .since = c.put_back_made_at, .made_at = c.put_back_made_at};
        EXPECT_EQ(run(f.tracker.resolve_owner(put_back, content("p"))), c.origin) << c.name;
    }
}

// What a write read from another program as it took the clipboard is what it replaced, as is the
// content of the change seen before it: after a restart no change was seen, and a program that
// took over held content under other targets was passed over as a repeat. A program putting that
// back within the second is no copy. The reading may come after the write's change was seen; a
// take-over of the write before then ends the put-back as it does otherwise.
TEST(ChangeOriginTracker, WhatAWriteReadAsItTookTheClipboardIsWhatItReplaced) {
    struct Case {
        const char* name;
        std::optional<std::string> seen;  // the content of the change seen before the write
        std::optional<std::string> read;  // what the write read from another program
        bool claimed_first;               // its change seen before the write returned
        bool taken_over_first;            // ... and a program took the write over before it returned
        std::string then;                 // another program's change 100 ms after the write's
        ClipboardChangeOrigin origin;
    } cases[] = {
        {"nothing seen (a restart), the write read p", std::nullopt, "p", false, false, "p", Remote},
        {"nothing seen, nothing read", std::nullopt, std::nullopt, false, false, "p", Local},
        {"nothing seen, read p, its change seen before it returned", std::nullopt, "p", true, false, "p", Remote},
        {"q seen, the write read p", "q", "p", false, false, "p", Remote},
        {"q seen, the write read p, q put back", "q", "p", false, false, "q", Remote},
        {"read p, the write taken over before it returned", std::nullopt, "p", true, true, "p", Local},
        {"read HTML and image, the same HTML with another image", std::nullopt, "html=h image=p1", false, false,
         "html=h image=p2", Local},
        {"read HTML and image, its HTML put back", std::nullopt, "html=h image=p1", false, false, "html=h", Remote},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.seen) {
            EXPECT_EQ(run(f.tracker.resolve_owner({kOther, 100, false}, content(*c.seen))), Local) << c.name;
        }
        const auto w = run(f.tracker.begin_own_write(Remote, {}));
        if (!c.claimed_first) run(f.tracker.end_own_write(w, 200u, maybe_content(c.read)));
        EXPECT_EQ(run(f.tracker.resolve_owner({kOwn, 200, true}, content("x"))), Remote) << c.name;
        if (c.taken_over_first) {
            EXPECT_EQ(run(f.tracker.resolve_owner({kOther + 1, 250, false}, content("x"))), Remote) << c.name;
        }
        if (c.claimed_first) run(f.tracker.end_own_write(w, 200u, maybe_content(c.read)));
        EXPECT_EQ(run(f.tracker.resolve_owner({kOther, 300, false}, content(c.then))), c.origin) << c.name;
    }
    // The program's change handled while the write, whose change was seen, has not yet returned
    // with what it read: it waits for that.
    Fixture f;
    const auto w = run(f.tracker.begin_own_write(Remote, {}));
    EXPECT_EQ(run(f.tracker.resolve_owner({kOwn, 200, true}, content("x"))), Remote);
    std::thread ending([&] {
        std::this_thread::sleep_for(50ms);
        run(f.tracker.end_own_write(w, 200u, content("p")));
    });
    EXPECT_EQ(run(f.tracker.resolve_owner({kOther, 300, false}, content("p"))), Remote);
    ending.join();
}

boost::asio::awaitable<void> take_a_while(std::atomic<bool>* done) {
    co_await tdlib::async::sleep(100ms);
    *done = true;
}

// A write waits for its change to be claimed, and what follows the write to have run then, and no
// longer than its limit.
TEST(ChangeOriginTracker, WaitClaimedReturnsOnceTheWritesChangeIsSeen) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    ChangeOriginTracker tracker;
    std::atomic<bool> followed{false};
    const auto w = rt.block_on(tracker.begin_own_write(Restore, [&followed] { return take_a_while(&followed); }));
    rt.block_on(tracker.end_own_write(w, 300u, std::nullopt));
    const auto started = std::chrono::steady_clock::now();
    std::thread claimer([&] {
        std::this_thread::sleep_for(50ms);
        rt.block_on(tracker.resolve_owner({kOwn, 300, true}, content("r")));
    });
    EXPECT_TRUE(rt.block_on(tracker.wait_claimed(w, 10s)));
    EXPECT_TRUE(followed);
    claimer.join();
    EXPECT_EQ(tracker.own_write_count(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const auto unseen = rt.block_on(tracker.begin_own_write(Restore, {}));
    EXPECT_TRUE(rt.block_on(tracker.wait_claimed(unseen, 20ms)));  // gives up, nothing else seen
    EXPECT_EQ(tracker.own_write_count(), 1u);
}

// Once a write's change is claimed, it is what the clipboard holds until a change of other
// content is seen: the writer is told whether a copy came after it.
TEST(ChangeOriginTracker, WaitClaimedTellsWhetherALaterChangeReplacedTheWrite) {
    tdlib::async::Runtime rt({.worker_threads = 1});
    struct Case {
        const char* name;
        std::vector<std::pair<ClipboardOwner, std::string>> after;  // changes seen after the write's
        bool still_held;
    } cases[] = {
        {"nothing after it", {}, true},
        {"a manager took it over", {{{kOther, 410, false}, "w"}}, true},
        {"the user copied other content", {{{kOther, 410, false}, "u"}}, false},
        {"another write of the daemon's own", {{{kOwn, 420, true}, "v"}}, false},
        {"taken over, then the user's copy", {{{kOther, 410, false}, "w"}, {{kOther + 1, 420, false}, "u"}}, false},
    };
    for (const auto& c : cases) {
        ChangeOriginTracker tracker;
        const auto w = rt.block_on(tracker.begin_own_write(Remote, {}));
        rt.block_on(tracker.end_own_write(w, 400u, std::nullopt));
        rt.block_on(tracker.resolve_owner({kOwn, 400, true}, content("w")));
        for (const auto& [owner, key] : c.after) rt.block_on(tracker.resolve_owner(owner, content(key)));
        EXPECT_EQ(rt.block_on(tracker.wait_claimed(w, 10s)), c.still_held) << c.name;
    }
    // Replaced before its change was read: dropped by the later change, never held.
    ChangeOriginTracker tracker;
    const auto w = rt.block_on(tracker.begin_own_write(Remote, {}));
    rt.block_on(tracker.end_own_write(w, 500u, std::nullopt));
    rt.block_on(tracker.resolve_owner({kOther, 510, false}, content("u")));
    EXPECT_FALSE(rt.block_on(tracker.wait_claimed(w, 10s)));
}

}  // namespace

}  // namespace clipboard_change_origin_test
