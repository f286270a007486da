#include "td_application/clipboard_write/coordinator.hpp"

#include <gtest/gtest.h>

#include "tdlib/async/runtime.hpp"

namespace clipboard_write_coordinator_test {

namespace {

using namespace std::chrono_literals;
using namespace td_core::clipboard;
using td_application::clipboard_write::ClipboardWriteCoordinator;

struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string s) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(s));
    }
};

struct RecordingOrigin final : ClipboardChangeOriginPort {
    explicit RecordingOrigin(std::shared_ptr<Log> l) : log(std::move(l)) {}
    std::shared_ptr<Log> log;
    std::uint64_t next_id = 7;
    bool replaced = false;  // a later change was seen once the write's change was claimed
    boost::asio::awaitable<std::uint64_t> begin_own_write(ClipboardChangeOrigin o, OwnWriteHeld) override {
        log->add("begin " + std::string(to_string(o)) + " #" + std::to_string(next_id));
        co_return next_id;
    }
    boost::asio::awaitable<void> end_own_write(std::uint64_t id, std::optional<std::uint32_t> since,
                                               std::optional<td_core::clipboard::ClipboardContent> replaced) override {
        log->add("end #" + std::to_string(id) + (since ? " at " + std::to_string(*since) : " failed") +
                 (replaced ? " replacing " + replaced->key : ""));
        co_return;
    }
    boost::asio::awaitable<ClipboardChangeOrigin> resolve_owner(ClipboardOwner, td_core::clipboard::ClipboardContent) override {
        co_return ClipboardChangeOrigin::LocalCapture;
    }
    boost::asio::awaitable<bool> wait_claimed(std::uint64_t id, std::chrono::milliseconds) override {
        log->add("wait #" + std::to_string(id));
        co_return !replaced;
    }
};

ClipboardSnapshot text_snapshot(std::string s = "restored") {
    return ClipboardSnapshot{{ClipboardRepresentation(td_core::RepresentationId("r"), "text",
                                                      td_core::Bytes(s.begin(), s.end()), "text/plain")},
                             1};
}

struct FakeClipboard final : SystemClipboardPort {
    explicit FakeClipboard(std::shared_ptr<Log> l) : log(std::move(l)) {}
    std::shared_ptr<Log> log;
    bool fail = false;
    bool held = false;
    std::optional<std::string> others;  // another program's content, read as the write replaces it
    bool later_copy = false;            // the user copies while the write goes on
    std::expected<ClipboardSnapshot, SystemClipboardError> read_snapshot() override { return ClipboardSnapshot{}; }
    std::shared_ptr<const ClipboardSnapshot> replaced_by_write(std::uint32_t since) override {
        if (!others || since != 1234u) return nullptr;
        return std::make_shared<const ClipboardSnapshot>(text_snapshot(*others));
    }
    std::expected<ClipboardOwner, SystemClipboardError> write_snapshot(const ClipboardSnapshot& s) override {
        log->add("write");
        if (fail) return std::unexpected(SystemClipboardError{"selection owner refused"});
        if (later_copy && s.yields_to_later_copy)
            return ClipboardOwner{.window = 5, .daemon = true, .unchanged = true, .superseded = true};
        return ClipboardOwner{.window = 5, .since = held ? 0u : 1234u, .daemon = true, .unchanged = held,
                             .replaced = others ? std::optional(td_core::clipboard::ClipboardContent{*others, {}}) : std::nullopt};
    }
};

// Each write is announced before it takes the clipboard and then tells when it took it (or that it
// failed, or took nothing as the clipboard held its content): no content guard, no slot that a
// later copy could match. A write that took the clipboard returns once the watcher has seen its
// change, so every change before it has been taken by then.
TEST(ClipboardWriteCoordinator, AnnouncesEachWriteAndEndsItWithTheTimeItTookTheClipboard) {
    tdlib::async::Runtime rt({.worker_threads = 1});
    struct Case {
        ClipboardWriteIntent intent;
        bool fail;
        std::vector<std::string> calls;
        bool held = false;
        bool replaced = false;  // by a copy right after the write: the caller must not make it newest
        std::optional<std::string> others = std::nullopt;  // what another program held before the write
        bool later_copy = false;  // the user copies while the write goes on
    };
    const Case cases[] = {
        {ClipboardWriteIntent::RemotePush, false, {"begin RemotePush #7", "write", "end #7 at 1234", "wait #7"}},
        {ClipboardWriteIntent::LocalRestore, false, {"begin LocalRestore #7", "write", "end #7 at 1234", "wait #7"}},
        {ClipboardWriteIntent::LocalCapture, false, {"begin LocalCapture #7", "write", "end #7 at 1234", "wait #7"}},
        {ClipboardWriteIntent::LocalRestore, true, {"begin LocalRestore #7", "write", "end #7 failed"}},
        {ClipboardWriteIntent::RemotePush, false, {"begin RemotePush #7", "write", "end #7 failed"}, true},
        {ClipboardWriteIntent::LocalRestore, false, {"begin LocalRestore #7", "write", "end #7 at 1234", "wait #7"}, false, true},
        // What the write replaced goes with its end: a program putting it back is no copy.
        {ClipboardWriteIntent::RemotePush, false, {"begin RemotePush #7", "write", "end #7 at 1234 replacing k", "wait #7"},
         false, false, "k"},
        // A restore gives way to a copy made while it is written: that copy, not the restore, is
        // the newest. An entry from another device is ordered against such a copy by its caller.
        {ClipboardWriteIntent::LocalRestore, false, {"begin LocalRestore #7", "write", "end #7 failed"}, false, true,
         std::nullopt, true},
        {ClipboardWriteIntent::RemotePush, false, {"begin RemotePush #7", "write", "end #7 at 1234", "wait #7"}, false,
         false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<Log>();
        auto origin = std::make_shared<RecordingOrigin>(log);
        auto clipboard = std::make_shared<FakeClipboard>(log);
        clipboard->fail = c.fail;
        clipboard->held = c.held;
        clipboard->others = c.others;
        clipboard->later_copy = c.later_copy;
        origin->replaced = c.replaced && !c.later_copy;
        ClipboardWriteCoordinator coordinator(clipboard, origin);
        auto r = rt.block_on(coordinator.write(text_snapshot(), c.intent));
        EXPECT_EQ(r.has_value(), !c.fail);
        if (!r) {
            EXPECT_EQ(r.error().message, "selection owner refused");
        } else {
            EXPECT_EQ(r->still_held, !c.replaced);
            // And the content itself, for its caller to put back.
            EXPECT_EQ(r->replaced ? std::optional<std::string>(std::string(r->replaced->representations.at(0).bytes().begin(),
                                                                         r->replaced->representations.at(0).bytes().end()))
                                  : std::nullopt,
                      c.others);
        }
        EXPECT_EQ(log->calls, c.calls) << to_string(c.intent);
    }
}

TEST(ClipboardWriteCoordinator, WritePortWritesAsRemotePush) {
    tdlib::async::Runtime rt({.worker_threads = 1});
    auto log = std::make_shared<Log>();
    auto coordinator = std::make_shared<ClipboardWriteCoordinator>(std::make_shared<FakeClipboard>(log),
                                                                   std::make_shared<RecordingOrigin>(log));
    std::shared_ptr<ClipboardWritePort> port = coordinator;
    ASSERT_TRUE(rt.block_on(port->write(text_snapshot())));
    EXPECT_EQ(log->calls.front(), "begin RemotePush #7");
}

}  // namespace

}  // namespace clipboard_write_coordinator_test
