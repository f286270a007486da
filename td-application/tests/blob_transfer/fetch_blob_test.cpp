// Fetching blobs through the facade: the events for local clients, the progress callbacks and the
// reports to the sending peer around the fetch, over an in-memory blob store and cache.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "blob_fakes.hpp"
#include "td_application/facade/blob_transfer/facade.hpp"
#include "td_test/log_capture.hpp"
#include "tdlib/async/runtime.hpp"

namespace blob_transfer_fetch_blob_test {

namespace {

using namespace td_test::blob_fakes;
namespace fb = td_application::usecases::blob_transfer::fetch_blob;
using td_application::facade::blob_transfer::BlobFetchRequest;
using td_application::facade::blob_transfer::BlobTransferFacade;
using td_application::facade::blob_transfer::BlobTransferFacadeParts;
using td_application::facade::blob_transfer::TransferTracking;
using td_core::ports::TransferProgressStatus;

std::string opt(std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : "-"; }

// Every event as one line: its kind, transfer and entry ids, and what it says.
struct Emitter final : td_core::HostEventEmitterPort {
    std::vector<std::string> events;
    // Makes emit fail after it has recorded the event, so events holds attempts whether or not
    // they succeeded.
    bool fails = false;
    std::expected<void, td_core::HostEventError> emit(const td_core::HostEvent& event) override {
        if (const auto* s = std::get_if<td_core::TransferStatusChanged>(&event)) {
            events.push_back(fmt::format("status {} {} {} {}", s->transfer_id, s->entry_id, s->status, s->reason.value_or("-")));
        } else if (const auto* p = std::get_if<td_core::TransferProgress>(&event)) {
            const bool receiving = p->direction == td_core::TransferDirection::Receiving;
            events.push_back(fmt::format("progress {} {} {} {} {}/{}", p->transfer_id, p->entry_id.value_or("-"), p->peer_id,
                                         receiving ? "receiving" : "sending", p->bytes_transferred, opt(p->total_bytes)));
        } else {
            events.push_back("other");
        }
        if (fails) return std::unexpected(td_core::HostEventError{"emit failed: hub closed"});
        return {};
    }
};

// Records each report once it has gone out; while `held`, a report stays on its way.
struct Reporter final : td_core::ports::TransferProgressReporter {
    std::vector<std::string> reports;
    // Counted on entry, before the wait, whereas reports grows after it. A value above
    // reports.size() means that a report is still on its way.
    int started = 0;
    std::atomic<bool> held = false;
    boost::asio::awaitable<void> report(td_core::DeviceId target, std::string transfer_id, std::uint64_t bytes,
                                        std::optional<std::uint64_t> total, TransferProgressStatus status) override {
        // Indexed by the numeric value of the status, so the names must follow the order of the
        // enumerators.
        static constexpr const char* kNames[] = {"InProgress", "Completed", "Failed"};
        ++started;
        while (held) co_await tdlib::async::sleep(std::chrono::milliseconds(1));
        reports.push_back(fmt::format("{} {} {} {}/{}", target.str(), transfer_id, kNames[static_cast<int>(status)], bytes, opt(total)));
        co_return;
    }
};

struct BrokenHasher final : td_core::ports::PlaintextHasherPort {
    std::expected<td_core::PlaintextHash, tdlib::error::Error> hash(std::span<const std::uint8_t>) const override {
        return std::unexpected(tdlib::error::Error::msg("hasher gone"));
    }
};

// Names the transfer in reports to the peer; local events use "t-1" instead, so a mix-up of the
// two ids shows in the compared lines.
constexpr const char* kSenderEntry = "6f1c1c4e-9d7a-4a53-8f7e-3e0b8d1f2a90";

struct Fixture {
    tdlib::async::Runtime rt{{.worker_threads = 1}};
    std::shared_ptr<Store> store = std::make_shared<Store>();
    std::shared_ptr<References> refs = std::make_shared<References>();
    std::shared_ptr<Emitter> emitter = std::make_shared<Emitter>();
    std::shared_ptr<Reporter> reporter = std::make_shared<Reporter>();
    std::shared_ptr<const td_core::ports::PlaintextHasherPort> hasher = std::make_shared<Hasher>();
    bool with_emitter = true;
    bool with_reporter = true;

    // Builds a new facade from the members as they are at the call, so a test must set the
    // switches or replace the hasher before it. Facades from one fixture share the same store,
    // references and reporter, where the results are checked.
    BlobTransferFacade facade() const {
        return BlobTransferFacade(BlobTransferFacadeParts{
            .publish = publish_usecase(store, refs),
            .fetch = std::make_shared<fb::FetchBlobUseCase>(fb::FetchBlobPorts{hasher, store, refs}),
            .emitter = with_emitter ? std::make_shared<td_core::HostEventEmitterSlot>(emitter) : nullptr,
            .reporter = with_reporter ? reporter : nullptr,
        });
    }

    // A blob held by the store, and a tracked request for it reported to "peer-a".
    BlobFetchRequest request(std::string_view content, std::optional<std::uint64_t> total) {
        // Seeding through store also tags "sender-side"; the tags are then cleared so that a tag
        // found later comes from the fetch. This counts as one publish in the store and empties
        // tags left by earlier requests of the same fixture.
        const BlobDigest d = store->store(Bytes(content.begin(), content.end()), EntryId("sender-side"));
        store->tags.clear();
        // Two sets of ids travel in one request: tracking feeds the local events, report_entry_id
        // and report_device the reports to the peer. The ticket is the bare digest, the form that
        // Store::ticket_hash reads.
        return BlobFetchRequest{
            .tracking = TransferTracking{total, "t-1", "peer-a"},
            .report_entry_id = kSenderEntry,
            .report_device = td_core::DeviceId("peer-a"),
            .ticket = td_core::ports::BlobFetchTicket{Bytes(d.bytes.begin(), d.bytes.end())},
            .entry_id = EntryId("local-1"),
        };
    }
    std::string report(std::string_view rest) const { return fmt::format("peer-a {} {}", kSenderEntry, rest); }
};

TEST(FetchBlob, TrackedFetchReportsLocallyAndToTheSenderAndKeepsTheBlob) {
    Fixture f;
    const std::string content = "0123456789";
    auto fetched = f.rt.block_on(f.facade().fetch(f.request(content, 10)));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(fetched->entry_id.str(), "local-1");
    EXPECT_EQ(std::string(fetched->bytes->begin(), fetched->bytes->end()), content);
    const auto plain = tdlib::blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    EXPECT_EQ(fetched->plaintext_hash.bytes, plain);
    // The content is known as this blob from now on, and the store keeps it for the local entry.
    ASSERT_EQ(f.refs->rows.count(plain), 1u);
    EXPECT_EQ(f.refs->rows.at(plain), fetched->digest);
    EXPECT_EQ(f.store->tags.at("local-1"), fetched->digest);

    // The store's two callbacks give 5 and 10 here; the count 0 before them and the repeated 10/10
    // after them come from the facade itself, around the fetch. The half-way callback carries no
    // total, so the 10 shown there is the one from the tracking.
    EXPECT_EQ(f.emitter->events, (std::vector<std::string>{
                                     "status t-1 t-1 transferring -",
                                     "progress t-1 t-1 peer-a receiving 0/10",
                                     "progress t-1 t-1 peer-a receiving 5/10",
                                     "progress t-1 t-1 peer-a receiving 10/10",
                                     "progress t-1 t-1 peer-a receiving 10/10",
                                     "status t-1 t-1 completed -",
                                 }));
    // The half-way count had not gone out yet when the full count replaced it.
    EXPECT_EQ(f.reporter->reports, (std::vector<std::string>{f.report("InProgress 10/10"), f.report("Completed 10/10")}));
    EXPECT_EQ(f.store->fetch_sinks, std::vector<bool>{true});
}

TEST(FetchBlob, AReportOnItsWayHoldsUpNeitherTheDownloadNorTheFinalReport) {
    Fixture f;
    f.store->stepwise = true;
    // Set before the fetch starts, so the first report, 10 / 4 = 2 bytes, enters the wait loop and
    // stays there while the store goes on to 5 and 10.
    f.reporter->held = true;
    auto request = f.request("0123456789", 10);
    auto facade = f.facade();
    auto scenario = [&]() -> boost::asio::awaitable<bool> {
        auto fetching = f.rt.spawn(facade.fetch(std::move(request)));
        // The download goes on to its last count while the first report has not gone out.
        for (int i = 0; i < 5000 && f.emitter->events.size() < 5; ++i) co_await tdlib::async::sleep(std::chrono::milliseconds(1));
        // Five events are the status, 0/10, 2/10, 5/10 and 10/10. The loop above gives up after
        // 5000 rounds of one millisecond, so a stalled download fails here instead of hanging.
        EXPECT_EQ(f.emitter->events.size(), 5u);
        if (f.emitter->events.size() == 5) {
            EXPECT_EQ(f.emitter->events[4], "progress t-1 t-1 peer-a receiving 10/10");
        }
        // Three counts have arrived by now but one report has begun: a newer count waits until the
        // one on its way is out.
        EXPECT_EQ(f.reporter->started, 1);
        EXPECT_TRUE(f.reporter->reports.empty());
        // Must come before the join: Reporter::report loops for as long as held is set, and the
        // Completed report has to pass through the same loop.
        f.reporter->held = false;
        auto fetched = co_await fetching.join();
        // The join yields an outer result for the task and an inner one for the fetch; both must
        // have succeeded.
        co_return fetched && *fetched;
    };
    EXPECT_TRUE(f.rt.block_on(scenario()));
    // The half-way count waiting behind the held report was replaced by the newer one; the
    // counts go out in order and the final report last.
    EXPECT_EQ(f.reporter->reports,
              (std::vector<std::string>{f.report("InProgress 2/10"), f.report("InProgress 10/10"), f.report("Completed 10/10")}));
}

TEST(FetchBlob, WhatTheRequestAndFacadeLackLeavesOut) {
    struct Case {
        const char* name;
        bool tracked, with_emitter, with_reporter, report_device;
        std::optional<std::uint64_t> total;
        std::vector<std::string> events;
        std::vector<const char*> reports;
        // Whether the store was handed a progress sink, which needs both tracking and an emitter
        // in these cases.
        bool sink;
    };
    // With no total in the tracking, 0 and the half-way 2 show "-"; the last callback reports the
    // size itself, so 4/4 follows.
    const std::vector<std::string> unknown_total_events = {
        "status t-1 t-1 transferring -",        "progress t-1 t-1 peer-a receiving 0/-",
        "progress t-1 t-1 peer-a receiving 2/-",
        "progress t-1 t-1 peer-a receiving 4/4", "progress t-1 t-1 peer-a receiving 4/4",
        "status t-1 t-1 completed -",
    };
    const std::vector<std::string> tracked_events = {
        "status t-1 t-1 transferring -",        "progress t-1 t-1 peer-a receiving 0/4",
        "progress t-1 t-1 peer-a receiving 2/4",  // the callback gives no total: the tracking's is used
        "progress t-1 t-1 peer-a receiving 4/4", "progress t-1 t-1 peer-a receiving 4/4",
        "status t-1 t-1 completed -",
    };
    // Without an emitter the final report still goes out, but no InProgress one does, since those
    // stem from the sink. Without tracking both sides stay silent, even though emitter, reporter
    // and device are there. A missing reporter or device silences the reports and leaves the
    // events unchanged.
    const Case cases[] = {
        {"untracked", false, true, true, true, 4, {}, {}, false},
        {"no emitter", true, false, true, true, 4, {}, {"Completed 4/4"}, false},
        {"no reporter", true, true, false, true, 4, tracked_events, {}, true},
        {"no report device", true, true, true, false, 4, tracked_events, {}, true},
        {"no total", true, true, true, true, std::nullopt, unknown_total_events, {"InProgress 4/4", "Completed 4/4"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.with_emitter = c.with_emitter;
        f.with_reporter = c.with_reporter;
        auto request = f.request("abcd", c.total);
        if (!c.tracked) request.tracking.reset();
        if (!c.report_device) request.report_device.reset();
        auto fetched = f.rt.block_on(f.facade().fetch(std::move(request)));
        ASSERT_TRUE(fetched) << fetched.error().to_string();
        EXPECT_EQ(f.emitter->events, c.events);
        std::vector<std::string> reports;
        for (const char* r : c.reports) reports.push_back(f.report(r));
        EXPECT_EQ(f.reporter->reports, reports);
        EXPECT_EQ(f.store->fetch_sinks, std::vector<bool>{c.sink});
    }
}

TEST(FetchBlob, FailuresEndInOneFailedStatusAndOneFailedReport) {
    struct Case {
        const char* name;
        void (*arrange)(Fixture&, BlobFetchRequest&);
        const char* reason;
    };
    // The failures strike at different depths: the ticket has 5 bytes instead of 32, the lookup
    // finds an emptied store, the tag fails at the end of the store's fetch, and hashing and the
    // reference write fail once the bytes have arrived. In those two cases the store has already
    // tagged the blob, so the tag has to be taken off again, which the check for "local-1" covers.
    const Case cases[] = {
        {"unreadable ticket", [](Fixture&, BlobFetchRequest& r) { r.ticket.bytes.resize(5); },
         "blob transfer failed: ticket could not be interpreted"},
        {"provider offline", [](Fixture& f, BlobFetchRequest&) { f.store->blobs.clear(); },
         "blob transfer failed: blob unavailable: provider offline"},
        {"hashing", [](Fixture& f, BlobFetchRequest&) { f.hasher = std::make_shared<BrokenHasher>(); }, "hash failed: hasher gone"},
        {"reference store", [](Fixture& f, BlobFetchRequest&) { f.refs->upsert_fails = true; },
         "blob reference failed: repository error: Database error: database is locked"},
        {"tag after the fetch", [](Fixture& f, BlobFetchRequest&) { f.store->tag_fails = true; },
         "blob transfer failed: internal: tag store closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto request = f.request("abcd", 4);
        // Runs between request and facade(): clearing the blobs needs the seeded one to be there,
        // and facade() copies the hasher pointer.
        c.arrange(f, request);
        auto fetched = f.rt.block_on(f.facade().fetch(std::move(request)));
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().kind, td_application::BlobTransferFacadeError::Kind::Fetch);
        EXPECT_EQ(fetched.error().to_string(), std::string("fetch blob failed: ") + c.reason);
        // Status events: "transferring" first, then "failed" once, never "completed".
        std::vector<std::string> statuses;
        for (const auto& e : f.emitter->events) {
            if (e.starts_with("status")) statuses.push_back(e);
        }
        EXPECT_EQ(statuses, (std::vector<std::string>{"status t-1 t-1 transferring -", std::string("status t-1 t-1 failed ") + c.reason}));
        ASSERT_FALSE(f.reporter->reports.empty());
        // The failed report gives 0 bytes with the tracking's total, even for cases in which the
        // content had arrived completely.
        EXPECT_EQ(f.reporter->reports.back(), f.report("Failed 0/4"));
        // No tag keeps what a failed fetch brought in.
        EXPECT_FALSE(f.store->tags.contains("local-1"));
        // Checks that what precedes the last report is InProgress, which rules out a second Failed
        // one. Writing i + 1 < size() avoids the unsigned wrap of size() - 1 at zero.
        for (std::size_t i = 0; i + 1 < f.reporter->reports.size(); ++i) EXPECT_TRUE(f.reporter->reports[i].find("InProgress") != std::string::npos);
    }
}

TEST(FetchBlob, ToPathCountsTheBytesOfTheWrittenFile) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("td-fetch-to-path-{}", ::getpid());
    std::filesystem::create_directories(dir);
    Fixture f;
    auto written = f.rt.block_on(f.facade().fetch_to_path(f.request("file body", std::nullopt), dir / "a.txt"));
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->bytes_written, 9u);
    // For a file the digest doubles as the plaintext hash, and the reference row is keyed by it;
    // fetch, in contrast, hashes the bytes it holds in memory.
    EXPECT_EQ(written->plaintext_hash.bytes, written->digest.bytes);
    EXPECT_EQ(f.refs->rows.at(written->digest.bytes), written->digest);
    EXPECT_EQ(f.store->tags.at("local-1"), written->digest);
    // Index 4 is the facade's closing progress event, after the status, 0/-, 4/- and 9/9. The
    // request gave no total, yet this event has 9 in both places.
    EXPECT_EQ(f.emitter->events.at(4), "progress t-1 t-1 peer-a receiving 9/9");
    EXPECT_EQ(f.reporter->reports.back(), f.report("Completed 9/9"));

    // A destination whose size cannot be read afterwards: 0 bytes, and still a success.
    Fixture g;
    // The "missing" directory was not created, so Store::fetch_to_path cannot open the file and
    // skips the write. The announced total of 20 stands beside the 0 bytes in the report.
    auto unread = g.rt.block_on(g.facade().fetch_to_path(g.request("file body", 20), dir / "missing" / "b.txt"));
    ASSERT_TRUE(unread) << unread.error().to_string();
    EXPECT_EQ(unread->bytes_written, 0u);
    EXPECT_EQ(g.reporter->reports.back(), g.report("Completed 0/20"));

    // The blob was tagged before its export failed: the tag goes with the failure.
    Fixture h;
    h.store->export_fails = true;
    auto failed = h.rt.block_on(h.facade().fetch_to_path(h.request("file body", 9), dir / "c.txt"));
    ASSERT_FALSE(failed);
    EXPECT_FALSE(h.store->tags.contains("local-1"));
    std::filesystem::remove_all(dir);
}

TEST(FetchBlob, EmitFailuresAreLoggedAndChangeNothingElse) {
    auto& cap = td_test::log_capture();
    // Drops log events left by earlier tests, so the counts below belong to this fetch.
    cap.take();
    Fixture f;
    f.emitter->fails = true;
    auto fetched = f.rt.block_on(f.facade().fetch(f.request("abcd", 4)));
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(f.emitter->events.size(), 6u);
    EXPECT_EQ(f.reporter->reports.back(), f.report("Completed 4/4"));
    int own = 0, sink = 0;
    for (const auto& e : cap.take()) {
        if (e.target != "td_application::facade::blob_transfer::facade") continue;
        EXPECT_EQ(e.level, tdlib::log::Level::Warn);
        EXPECT_EQ(e.field("error"), "emit failed: hub closed");
        own += e.message == "blob fetch: failed to emit host event";
        sink += e.message == "blob fetch: failed to emit progress event";
    }
    // Six emits fail in all: the facade's own four are the transferring status, 0/4, the closing
    // 4/4 and the completed status; the sink's two are the store's callbacks, 2/4 and 4/4.
    EXPECT_EQ(own, 4);
    EXPECT_EQ(sink, 2);
}

}  // namespace

}  // namespace blob_transfer_fetch_blob_test
