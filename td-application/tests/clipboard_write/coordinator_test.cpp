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
    bool last_delivered = false;
    static std::string ms(Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }
    boost::asio::awaitable<void> set_next_origin(ClipboardChangeOrigin o, Duration ttl) override {
        log->add("next " + std::string(to_string(o)) + " " + ms(ttl));
        co_return;
    }
    boost::asio::awaitable<ClipboardChangeOrigin> take_next_origin_or(ClipboardChangeOrigin f) override { co_return f; }
    boost::asio::awaitable<bool> has_pending() override { co_return false; }
    boost::asio::awaitable<void> remember_remote_snapshot_guard(std::string, Duration ttl) override {
        log->add("remote " + ms(ttl));
        co_return;
    }
    boost::asio::awaitable<void> remember_local_snapshot_guard(std::string, Duration ttl) override {
        log->add("local " + ms(ttl));
        co_return;
    }
    boost::asio::awaitable<ClipboardChangeOrigin> resolve_origin(std::string, ClipboardChangeOrigin f) override {
        log->add("resolve");
        co_return f;
    }
    void record_delivered(std::string) override {}
    boost::asio::awaitable<bool> is_last_delivered(std::string) override { co_return last_delivered; }
};

struct FakeClipboard final : SystemClipboardPort {
    explicit FakeClipboard(std::shared_ptr<Log> l) : log(std::move(l)) {}
    std::shared_ptr<Log> log;
    bool fail = false;
    std::expected<ClipboardSnapshot, SystemClipboardError> read_snapshot() override { return ClipboardSnapshot{}; }
    std::expected<void, SystemClipboardError> write_snapshot(const ClipboardSnapshot&) override {
        log->add("write");
        if (fail) return std::unexpected(SystemClipboardError{"selection owner refused"});
        return {};
    }
};

ClipboardSnapshot text_snapshot() {
    std::string s = "restored";
    return ClipboardSnapshot{{ClipboardRepresentation(td_core::RepresentationId("r"), "text",
                                                      td_core::Bytes(s.begin(), s.end()), "text/plain")},
                             1};
}

TEST(ClipboardWriteCoordinator, GuardsAndArmsBeforeTheWriteByIntent) {
    tdlib::async::Runtime rt({.worker_threads = 1});
    struct Case {
        ClipboardWriteIntent intent;
        bool fail;
        bool repeat;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {ClipboardWriteIntent::RemotePush, false, false, {"remote 60000", "next RemotePush 60000", "write"}},
        {ClipboardWriteIntent::LocalRestore, false, false, {"local 2000", "next LocalRestore 2000", "write"}},
        {ClipboardWriteIntent::LocalCapture, false, false, {"local 2000", "write"}},
        // A failed write takes its guard and slot back.
        {ClipboardWriteIntent::LocalRestore, true, false, {"local 2000", "next LocalRestore 2000", "write", "resolve"}},
        // Content the watcher saw last is never reported back: no slot to claim the next copy.
        {ClipboardWriteIntent::LocalRestore, false, true, {"local 2000", "write"}},
        {ClipboardWriteIntent::RemotePush, false, true, {"remote 60000", "write"}},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<Log>();
        auto origin = std::make_shared<RecordingOrigin>(log);
        origin->last_delivered = c.repeat;
        auto clipboard = std::make_shared<FakeClipboard>(log);
        clipboard->fail = c.fail;
        ClipboardWriteCoordinator coordinator(clipboard, origin);
        auto r = rt.block_on(coordinator.write(text_snapshot(), c.intent));
        EXPECT_EQ(r.has_value(), !c.fail);
        if (!r) {
            EXPECT_EQ(r.error().message, "selection owner refused");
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
    EXPECT_EQ(log->calls.front(), "remote 60000");
}

}  // namespace

}  // namespace clipboard_write_coordinator_test
