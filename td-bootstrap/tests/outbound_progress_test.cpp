// The outbound progress translator: reports from the receivers of this device's transfers become
// host events through whichever emitter is current.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "td_bootstrap/space_setup.hpp"
#include "td_test/eventually.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace tests_outbound_progress_test {

namespace {

namespace tp = td_infra::network::transfer_progress_adapter;
using td_core::ports::TransferProgressStatus;

// Turns each host event into one line of text, so that whole sequences can be compared at once.
// Absent optional fields print as "-".
struct Emitter final : td_core::HostEventEmitterPort {
    std::mutex mu;
    std::vector<std::string> events;
    // Not guarded by the mutex, so it has to be set before the translator starts.
    bool fails = false;
    std::expected<void, td_core::HostEventError> emit(const td_core::HostEvent& event) override {
        std::string line = "other";
        if (const auto* s = std::get_if<td_core::TransferStatusChanged>(&event)) {
            line = fmt::format("status {} entry={} {} {}", s->transfer_id, s->entry_id, s->status, s->reason.value_or("-"));
        } else if (const auto* p = std::get_if<td_core::TransferProgress>(&event)) {
            line = fmt::format("progress {} entry={} {} {} {}/{}", p->transfer_id, p->entry_id.value_or("-"), p->peer_id,
                               p->direction == td_core::TransferDirection::Sending ? "sending" : "receiving", p->bytes_transferred,
                               p->total_bytes ? std::to_string(*p->total_bytes) : "-");
        }
        std::lock_guard lk(mu);
        // Recorded before the failure is returned, so seen() also lists events whose emit failed.
        events.push_back(line);
        if (fails) return std::unexpected(td_core::HostEventError{"emit failed: nobody"});
        return {};
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return events;
    }
};

tp::TransferProgress report(std::string id, std::uint64_t bytes, std::optional<std::uint64_t> total, TransferProgressStatus status) {
    return {td_core::DeviceId("peer-b"), std::move(id), bytes, total, status};
}

// Starts the translator at once over an open channel. The sender is optional so that a test can
// destroy it and thereby close the channel.
struct Fixture {
    tdlib::async::Runtime rt{{.worker_threads = 1}};
    std::shared_ptr<Emitter> first = std::make_shared<Emitter>();
    std::shared_ptr<td_core::HostEventEmitterSlot> slot = std::make_shared<td_core::HostEventEmitterSlot>(first);
    std::optional<tp::ProgressSender> sender;
    tdlib::async::JoinHandle<void> task;

    Fixture() {
        // The receiver moves into the task, which leaves the fixture's sender as the only one.
        auto [tx, rx] = tp::progress_channel();
        sender = std::move(tx);
        task = rt.spawn(td_bootstrap::space_setup::run_outbound_progress_translator(std::move(rx), slot));
    }
};

TEST(OutboundProgressTranslator, EveryReportGivesProgressAndAFinishingOneItsStatus) {
    Fixture f;
    (void)f.sender->send(report("t1", 5, 10, TransferProgressStatus::InProgress));
    (void)f.sender->send(report("t1", 10, std::nullopt, TransferProgressStatus::Completed));
    // Two reports give three events, because the finishing one adds a status after its progress.
    // Waiting for all three before the emitter is replaced keeps a late one from reaching the
    // second emitter.
    ASSERT_TRUE(td_test::eventually([&] { return f.first->seen().size() == 3; }));

    // Events go to the emitter current at the time.
    auto second = std::make_shared<Emitter>();
    f.slot->replace(second);
    (void)f.sender->send(report("t2", 0, 7, TransferProgressStatus::Failed));
    ASSERT_TRUE(td_test::eventually([&] { return second->seen().size() == 2; }));
    // Progress events carry no entry id, while a status event repeats the transfer id as its entry
    // id.
    EXPECT_EQ(f.first->seen(), (std::vector<std::string>{
                                   "progress t1 entry=- peer-b sending 5/10",
                                   "progress t1 entry=- peer-b sending 10/-",
                                   "status t1 entry=t1 completed -",
                               }));
    EXPECT_EQ(second->seen(), (std::vector<std::string>{
                                  "progress t2 entry=- peer-b sending 0/7",
                                  "status t2 entry=t2 failed receiver fetch failed",
                              }));

    // The last sender gone: the task ends.
    f.sender.reset();
    EXPECT_TRUE(f.rt.block_on(f.task.join()));
}

// A failing emit is logged and must not stop the loop, and reports lost to a full channel are
// logged with their number.
TEST(OutboundProgressTranslator, EmitFailuresAndLagAreLoggedAndTheLoopGoesOn) {
    auto& cap = td_test::log_capture();
    // Empties the capture of what earlier tests logged, since the counts below must be exact.
    cap.take();
    // Built by hand instead of through Fixture, whose translator starts reading at once; the
    // overflow needs the channel filled before anyone reads.
    tdlib::async::Runtime rt{{.worker_threads = 1}};
    auto emitter = std::make_shared<Emitter>();
    emitter->fails = true;
    auto slot = std::make_shared<td_core::HostEventEmitterSlot>(emitter);
    auto [tx, rx] = tp::progress_channel();
    // 261 reports, the last one finishing, before the translator reads any: the oldest 5 are lost.
    for (int i = 0; i < 260; ++i) (void)tx.send(report(std::to_string(i), 1, 2, TransferProgressStatus::InProgress));
    (void)tx.send(report("done", 2, 2, TransferProgressStatus::Completed));
    { auto gone = std::move(tx); }
    auto task = rt.spawn(td_bootstrap::space_setup::run_outbound_progress_translator(std::move(rx), slot));
    // The sender is already destroyed, so the translator reads what is left and then ends by
    // itself.
    EXPECT_TRUE(rt.block_on(task.join()));

    const auto seen = emitter->seen();
    // Of 261 reports 5 are lost, leaving 256 progress events and one status for the finishing
    // report: 257. Reports "0" to "4" are the lost ones, so "5" comes first.
    ASSERT_EQ(seen.size(), 257u);
    EXPECT_EQ(seen.front(), "progress 5 entry=- peer-b sending 1/2");
    EXPECT_EQ(seen.back(), "status done entry=done completed -");
    int progress_failed = 0, status_failed = 0;
    std::vector<std::string> lagged;
    for (const auto& e : cap.take()) {
        if (e.target != "td_bootstrap::space_setup") continue;
        if (e.message == "outbound progress translator: emit Progress failed") ++progress_failed;
        if (e.message == "outbound progress translator: emit StatusChanged failed") {
            ++status_failed;
            EXPECT_EQ(e.field("error"), "emit failed: nobody");
        }
        if (e.message == "outbound progress translator: lagged; some frames skipped") lagged.push_back(e.field("skipped"));
    }
    EXPECT_EQ(progress_failed, 256);
    EXPECT_EQ(status_failed, 1);
    // One log entry carrying the number skipped, not one entry per lost report.
    EXPECT_EQ(lagged, std::vector<std::string>{"5"});
}

}  // namespace

}  // namespace tests_outbound_progress_test
