/*
 * Publishes blobs, fetches them and releases them through the use cases, turning their errors into
 * facade errors that keep the inner text. Both fetch forms run through `tracked_fetch`, which
 * sends host events and peer reports before, during and after the download. Progress flows from
 * the use case into `ProgressSink`, which emits a host event for each count and hands the count to
 * `PeerReports`, whose own task sends it to the peer. That task must be drained before the final
 * report is sent, or an older count could arrive after it.
 */
#include "td_application/facade/blob_transfer/facade.hpp"

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tdlib/async/task.hpp"
#include "tdlib/log/log.hpp"

namespace td_application::facade::blob_transfer {

namespace pb = usecases::blob_transfer::publish_blob;
namespace fb = usecases::blob_transfer::fetch_blob;
using td_core::ports::TransferProgressStatus;

namespace {

constexpr std::string_view kTarget = "td_application::facade::blob_transfer::facade";

// Without an id from the caller the blob is published under a fresh random one.
td_core::EntryId or_new(std::optional<td_core::EntryId> id) {
    return id ? std::move(*id) : td_core::EntryId(td_core::new_random_id());
}

// The use case's error survives only as text, so callers can tell a publish failure by its kind
// but not its cause by type.
std::expected<pb::PublishedBlob, BlobTransferFacadeError> as_facade(std::expected<pb::PublishedBlob, PublishBlobError> r) {
    if (!r) return std::unexpected(BlobTransferFacadeError{BlobTransferFacadeError::Kind::Publish, r.error().to_string()});
    return std::move(*r);
}

// The current emitter is taken once, so the null check and the call concern the same object. A
// failed emit is only logged: events must not make a transfer fail.
void emit(const td_core::HostEventEmitterSlot& slot, const td_core::HostEvent& event, std::string_view failure_message) {
    const auto emitter = slot.current();
    if (!emitter) return;
    if (auto sent = emitter->emit(event); !sent) TD_WARN(kTarget, failure_message, {"error", sent.error().to_string()});
}

// Where the sending peer's progress reports go; only with a reporter, a device and its entry id.
struct ReportTarget {
    std::shared_ptr<td_core::ports::TransferProgressReporter> reporter;
    td_core::DeviceId device;
    // The entry id that the request gives for reports, which need not equal the transfer id used
    // in host events.
    std::string transfer_id;

    boost::asio::awaitable<void> send(std::uint64_t bytes, std::optional<std::uint64_t> total, TransferProgressStatus status) const {
        co_await reporter->report(device, transfer_id, bytes, total, status);
    }
};

// Both optionals are read only after the check, and the target holds copies, so it does not depend
// on the request's lifetime.
std::optional<ReportTarget> report_target(const std::shared_ptr<td_core::ports::TransferProgressReporter>& reporter,
                                          const BlobFetchRequest& request) {
    if (!reporter || !request.report_entry_id || !request.report_device) return std::nullopt;
    return ReportTarget{reporter, *request.report_device, *request.report_entry_id};
}

// The transfer id fills both the first and third fields, and the direction is fixed: these events
// describe downloads alone.
td_core::TransferProgress progress_event(const TransferTracking& tracking, std::uint64_t bytes, std::optional<std::uint64_t> total) {
    return td_core::TransferProgress{tracking.transfer_id, tracking.peer_id, tracking.transfer_id,
                                     td_core::TransferDirection::Receiving, bytes, total};
}

td_core::TransferStatusChanged status_event(const TransferTracking& tracking, std::string status, std::optional<std::string> reason) {
    return td_core::TransferStatusChanged{tracking.transfer_id, tracking.transfer_id, std::move(status), std::move(reason)};
}

// The sending peer's in-progress reports, sent by a task of their own so that the download never
// waits on the network: while one report is on its way, a newer count replaces the one waiting
// behind it. Counts only grow, so the peer still sees them in order.
class PeerReports {
public:
    explicit PeerReports(ReportTarget target) : state_(std::make_shared<State>(std::move(target))) {}

    // Stores the count and starts a sender only if none runs. If 20 and 30 come while 10 is being
    // sent, 30 overwrites 20 and the peer sees 10, then 30.
    boost::asio::awaitable<void> in_progress(std::uint64_t bytes, std::optional<std::uint64_t> total) {
        {
            std::lock_guard lock(state_->mutex);
            state_->waiting = Count{bytes, total};
            if (state_->sending) co_return;
            // Set under the same lock that stored the count, so that two callers cannot both start
            // a sender.
            state_->sending = true;
        }
        const auto ex = co_await boost::asio::this_coro::executor;
        // The task gets its own share of the state. Replacing an older handle loses nothing: its
        // task cleared `sending` only after finding no count left.
        sender_ = tdlib::async::spawn(ex, send_waiting(state_));
    }

    // Returns once no in-progress report is left to send, so that the final one comes after them.
    boost::asio::awaitable<void> drain() {
        // No sender was ever started if no progress came, and then there is nothing to join.
        if (!sender_.valid()) co_return;
        auto sender = std::move(sender_);
        (void)co_await sender.join();
    }

private:
    struct Count {
        std::uint64_t bytes = 0;
        std::optional<std::uint64_t> total;
    };
    // Shared by the download and the sender task; `waiting` and `sending` are touched only under
    // the mutex, while `target` is constant and needs no lock.
    struct State {
        explicit State(ReportTarget t) : target(std::move(t)) {}
        const ReportTarget target;
        std::mutex mutex;
        std::optional<Count> waiting;
        bool sending = false;  // a sender task runs and will take `waiting`
    };

    static boost::asio::awaitable<void> send_waiting(std::shared_ptr<State> state) {
        // A spawned task starts inline; the download goes on first. (The executor is named:
        // HACKING.md.)
        const auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        for (;;) {
            Count next;
            {
                std::lock_guard lock(state->mutex);
                if (!state->waiting) {
                    // Cleared under the lock that found `waiting` empty. Were the lock released in
                    // between, a count stored there would see a sender still running and never be
                    // sent.
                    state->sending = false;
                    co_return;
                }
                next = *state->waiting;
                state->waiting.reset();
            }
            // Sent with the lock released, so `in_progress` can store a newer count meanwhile.
            co_await state->target.send(next.bytes, next.total, TransferProgressStatus::InProgress);
        }
    }

    std::shared_ptr<State> state_;
    tdlib::async::JoinHandle<void> sender_;
};

class ProgressSink final : public td_core::ports::BlobFetchProgressSink {
public:
    ProgressSink(TransferTracking tracking, std::shared_ptr<td_core::HostEventEmitterSlot> emitter, std::optional<ReportTarget> report)
        : tracking_(std::move(tracking)), emitter_(std::move(emitter)) {
        if (report) reports_.emplace(std::move(*report));
    }

    boost::asio::awaitable<void> on_progress(std::uint64_t bytes, std::optional<std::uint64_t> total) override {
        // A total given by the download wins over the one known from tracking; with neither, the
        // total stays unknown.
        const auto known = total ? total : tracking_.total_bytes;
        emit(*emitter_, progress_event(tracking_, bytes, known), "blob fetch: failed to emit progress event");
        if (reports_) co_await reports_->in_progress(bytes, known);
    }

    boost::asio::awaitable<void> drain_reports() {
        if (reports_) co_await reports_->drain();
    }

private:
    TransferTracking tracking_;
    std::shared_ptr<td_core::HostEventEmitterSlot> emitter_;
    std::optional<PeerReports> reports_;
};

}  // namespace

BlobTransferFacade::BlobTransferFacade(BlobTransferFacadeParts parts) : parts_(std::move(parts)) {}

boost::asio::awaitable<std::expected<pb::PublishedBlob, BlobTransferFacadeError>> BlobTransferFacade::publish_path(
    std::optional<td_core::EntryId> entry_id, std::filesystem::path path) const {
    // Named: no temporaries in a co_await (HACKING.md).
    pb::PublishBlobRequest request = pb::PublishPath{std::move(path), or_new(std::move(entry_id))};
    auto published = co_await parts_.publish->execute(std::move(request));
    co_return as_facade(std::move(published));
}

boost::asio::awaitable<std::expected<pb::PublishedBlob, BlobTransferFacadeError>> BlobTransferFacade::publish_bytes(
    std::optional<td_core::EntryId> entry_id, std::shared_ptr<const td_core::Bytes> bytes) const {
    // Takes the id first, unlike `PublishPath`, which takes it second.
    pb::PublishBlobRequest request = pb::PublishBytes{or_new(std::move(entry_id)), std::move(bytes)};
    auto published = co_await parts_.publish->execute(std::move(request));
    co_return as_facade(std::move(published));
}

namespace {

// The fetch both operations share: events and reports around `run`, which gets the sink (or
// null) and yields the use case's result; `size_of` gives the byte count of a success.
template <class T, class Run, class SizeOf>
boost::asio::awaitable<std::expected<T, BlobTransferFacadeError>> tracked_fetch(const BlobTransferFacadeParts& parts,
                                                                                const BlobFetchRequest& request, Run run,
                                                                                SizeOf size_of) {
    const auto& tracking = request.tracking;
    // Reports go out only for a tracked transfer.
    const auto report = tracking ? report_target(parts.reporter, request) : std::nullopt;
    std::unique_ptr<ProgressSink> sink;
    // In-progress reports travel through the sink, so without an emitter the peer hears only of
    // the end.
    if (tracking && parts.emitter) sink = std::make_unique<ProgressSink>(*tracking, parts.emitter, report);
    const auto emit_own = [&](const td_core::HostEvent& event) {
        if (parts.emitter) emit(*parts.emitter, event, "blob fetch: failed to emit host event");
    };

    // The host learns of the transfer, and of zero bytes done, before the use case is started.
    if (tracking) {
        emit_own(status_event(*tracking, "transferring", std::nullopt));
        emit_own(progress_event(*tracking, 0, tracking->total_bytes));
    }

    // The use case gets a raw pointer; the sink stays owned by this coroutine's frame until the
    // fetch and the drain are over.
    auto running = run(sink.get());
    std::expected<T, FetchBlobError> result = co_await std::move(running);
    // Comes before the result is looked at, so that both the failed and the completed report
    // follow the last in-progress one.
    if (sink) co_await sink->drain_reports();
    if (!result) {
        const auto reason = result.error().to_string();
        if (tracking) {
            emit_own(status_event(*tracking, "failed", reason));
            // A failed report carries zero bytes, not the count reached.
            if (report) co_await report->send(0, tracking->total_bytes, TransferProgressStatus::Failed);
        }
        std::unexpected<BlobTransferFacadeError> failed(BlobTransferFacadeError{BlobTransferFacadeError::Kind::Fetch, reason});
        co_return failed;
    }
    if (tracking) {
        const std::uint64_t bytes = size_of(*result);
        // With 500 bytes fetched and no tracked total, the end reads 500 of 500; a tracked total
        // of 800 is kept, giving 500 of 800.
        const std::uint64_t total = tracking->total_bytes.value_or(bytes);
        emit_own(progress_event(*tracking, bytes, total));
        emit_own(status_event(*tracking, "completed", std::nullopt));
        if (report) co_await report->send(bytes, total, TransferProgressStatus::Completed);
    }
    co_return std::move(*result);
}

}  // namespace

boost::asio::awaitable<std::expected<FetchedBlob, BlobTransferFacadeError>> BlobTransferFacade::fetch(BlobFetchRequest request) const {
    const auto& usecase = parts_.fetch;
    // The lambda and `tracked_fetch` hold references to the request in this frame and to the
    // facade's parts. Awaiting within the same statement keeps the frame alive, but the facade
    // itself must outlive the operation.
    co_return co_await tracked_fetch<FetchedBlob>(
        parts_, request,
        [&](td_core::ports::BlobFetchProgressSink* sink) { return usecase->fetch(request.ticket, request.entry_id, request.max_bytes, sink); },
        [](const FetchedBlob& fetched) -> std::uint64_t { return fetched.bytes->size(); });
}

boost::asio::awaitable<std::expected<FetchedBlobFile, BlobTransferFacadeError>> BlobTransferFacade::fetch_to_path(
    BlobFetchRequest request, std::filesystem::path destination) const {
    const auto& usecase = parts_.fetch;
    co_return co_await tracked_fetch<FetchedBlobFile>(
        parts_, request,
        [&](td_core::ports::BlobFetchProgressSink* sink) {
            return usecase->fetch_to_path(request.ticket, request.entry_id, request.max_bytes, destination, sink);
        },
        [](const FetchedBlobFile& fetched) { return fetched.bytes_written; });
}

boost::asio::awaitable<std::expected<void, BlobTransferFacadeError>> BlobTransferFacade::release(td_core::EntryId entry_id) const {
    // Release errors share the `Fetch` kind, so their text also begins with "fetch blob failed: ".
    auto releasing = parts_.fetch->release(std::move(entry_id));
    auto released = co_await std::move(releasing);
    if (!released) co_return std::unexpected(BlobTransferFacadeError{BlobTransferFacadeError::Kind::Fetch, released.error().to_string()});
    co_return std::expected<void, BlobTransferFacadeError>{};
}

}  // namespace td_application::facade::blob_transfer
