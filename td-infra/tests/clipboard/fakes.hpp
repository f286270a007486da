/*
 * Lets clipboard components run against a map of rows and a map of blobs, with failures that a
 * test can switch on. Rows are seeded with add, changed by the component under test through the
 * repository port, and read back with row. The port methods that touch the rows do so under one
 * mutex, because coroutines may run on either worker of the shared runtime; add takes no lock, so
 * seed before such work starts. The block helper drives a coroutine to its end from a plain test
 * body.
 */
#pragma once
// In-memory stand-ins for the storage ports the clipboard components use, with the
// compare-and-set semantics of the real representation repository.

#include <map>
#include <mutex>

#include "td_core/ports/blob.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/runtime.hpp"

namespace td_infra_test {

using td_core::BlobId;
using td_core::RepresentationId;
using td_core::clipboard::PayloadState;
using td_core::clipboard::ProcessingUpdateOutcome;
using td_core::clipboard::SnapshotRepresentation;
template <class T>
using Task = td_core::ports::Task<T>;

class FakeRepresentations final : public td_core::ports::ClipboardRepresentationRepository {
public:
    // Derives the optional fields from the state so that they agree with it: an Inline row gets
    // size bytes of filler, a BlobReady row a fixed blob id, a Failed row its error text. A Staged
    // row gets none of them. An existing row with the same id is replaced.
    void add(const std::string& id, PayloadState state, std::int64_t size = 0,
             std::optional<std::string> mime = std::nullopt) {
        std::optional<td_core::Bytes> inline_data;
        std::optional<BlobId> blob;
        if (state.is(PayloadState::Kind::Inline)) inline_data = td_core::Bytes(size, 'i');
        if (state.is(PayloadState::Kind::BlobReady)) blob = BlobId("b");
        std::optional<std::string> last;
        if (state.is(PayloadState::Kind::Failed)) last = state.last_error();
        rows_.insert_or_assign(id, SnapshotRepresentation::create(RepresentationId(id), "fmt", std::move(mime), size,
                                                                  inline_data, blob, state, last)
                                       .value());
    }
    // Returns a copy made under the lock, so a test can inspect it while later updates change the
    // stored row.
    std::optional<SnapshotRepresentation> row(const std::string& id) {
        std::lock_guard lk(mu_);
        auto it = rows_.find(id);
        if (it == rows_.end()) return std::nullopt;
        return it->second;
    }

    int fail_updates_to = -1;  // a PayloadState::Kind whose updates fail, or -1
    // While set, each lookup by representation id alone fails with this error; the lookup that
    // also takes an event id ignores it.
    std::optional<tdlib::error::Error> fail_get;

    Task<std::optional<SnapshotRepresentation>> get_representation(const td_core::EventId&,
                                                                   const RepresentationId& id) override {
        co_return row(id.str());
    }
    Task<std::optional<SnapshotRepresentation>> get_representation_by_id(const RepresentationId& id) override {
        if (fail_get) co_return std::unexpected(*fail_get);
        co_return row(id.str());
    }
    Task<std::optional<SnapshotRepresentation>> get_representation_by_blob_id(const BlobId&) override {
        co_return std::nullopt;
    }
    // Reports success without touching the row.
    Task<void> update_blob_id(const RepresentationId&, const BlobId&) override { co_return std::expected<void, tdlib::error::Error>{}; }
    Task<bool> update_blob_id_if_none(const RepresentationId&, const BlobId&) override { co_return false; }
    // Compares and sets in one step under the lock. An injected failure comes first, then
    // NotFound, then StateMismatch, and only a row that passes all three is rebuilt.
    Task<ProcessingUpdateOutcome> update_processing_result(const RepresentationId& id,
                                                           const std::vector<PayloadState>& expected,
                                                           const std::optional<BlobId>& blob_id,
                                                           const PayloadState& new_state,
                                                           const std::optional<std::string>& last_error) override {
        // Tested before the row is looked up, so the injected failure also hits unknown ids.
        if (fail_updates_to == static_cast<int>(new_state.kind())) {
            co_return std::unexpected(tdlib::error::Error::msg("Database error: injected"));
        }
        std::lock_guard lk(mu_);
        auto it = rows_.find(id.str());
        if (it == rows_.end()) co_return ProcessingUpdateOutcome{ProcessingUpdateOutcome::Kind::NotFound, {}};
        const auto current = it->second.payload_state().kind();
        bool ok = false;
        // Only the kind is compared, so an expected Failed matches a row with any error text. An
        // empty list matches nothing and ends in StateMismatch.
        for (const auto& e : expected) ok = ok || e.kind() == current;
        if (!ok) co_return ProcessingUpdateOutcome{ProcessingUpdateOutcome::Kind::StateMismatch, {}};
        const auto& r = it->second;
        std::optional<td_core::Bytes> inline_data = r.inline_data();
        // A new blob id means the payload now lives in the blob, so the inline bytes are dropped.
        // Without one, the bytes and any earlier blob id are kept.
        if (blob_id) inline_data.reset();
        // The old error text is not carried over: an update without last_error clears it.
        auto updated = SnapshotRepresentation::create(r.id(), r.format_id(), r.mime_type(), r.size_bytes(), inline_data,
                                                      blob_id ? blob_id : r.blob_id(), new_state,
                                                      last_error ? last_error : std::nullopt);
        // A combination that create refuses is returned as an error and leaves the stored row as
        // it was.
        if (!updated) co_return std::unexpected(tdlib::error::Error::msg(updated.error().message));
        it->second = *updated;
        co_return ProcessingUpdateOutcome{ProcessingUpdateOutcome::Kind::Updated, *updated};
    }
    Task<std::vector<SnapshotRepresentation>> get_representations_for_event(const td_core::EventId&) override {
        co_return std::vector<SnapshotRepresentation>{};
    }
    Task<void> update_mime_type(const RepresentationId& id, const std::string& mime) override {
        std::lock_guard lk(mu_);
        // The row must exist, since at throws for an unknown id.
        auto& r = rows_.at(id.str());
        r = SnapshotRepresentation::create(r.id(), r.format_id(), mime, r.size_bytes(), r.inline_data(), r.blob_id(),
                                           r.payload_state(), r.last_error())
                .value();
        co_return std::expected<void, tdlib::error::Error>{};
    }
    Task<std::vector<RepresentationId>> list_staged_ids() override {
        std::lock_guard lk(mu_);
        std::vector<RepresentationId> out;
        // The map is ordered by id text, so the ids come out sorted and not in the order they were
        // added.
        for (const auto& [id, r] : rows_)
            if (r.payload_state().is(PayloadState::Kind::Staged)) out.emplace_back(id);
        co_return out;
    }

private:
    std::mutex mu_;
    std::map<std::string, SnapshotRepresentation> rows_;
};

class FakeBlobWriter final : public td_core::ports::BlobWriterPort {
public:
    std::map<std::string, std::pair<BlobId, td_core::Bytes>> blobs;  // by content hash text
    // Zero lets writes succeed, a positive number fails that many writes, and a negative one fails
    // every write until it is changed.
    int failures_left = 0;
    std::optional<tdlib::error::Error> failure;  // what a failing write answers; "disk full" by default
    boost::asio::awaitable<std::expected<BlobId, tdlib::error::Error>> write_if_absent(
        const td_core::clipboard::ContentHash& hash, td_core::SharedBytes bytes) override {
        if (failures_left != 0) {
            if (failures_left > 0) --failures_left;
            co_return std::unexpected(failure.value_or(tdlib::error::Error::msg("disk full")).context("failed to write blob file"));
        }
        // The first write for a hash wins: a repeat returns the stored id and leaves the stored
        // bytes alone. The name uses the map size before insertion, so the first blob is blob-0.
        // Null bytes are stored as an empty blob.
        auto [it, inserted] = blobs.try_emplace(hash.to_string(), BlobId("blob-" + std::to_string(blobs.size())),
                                                bytes ? *bytes : td_core::Bytes{});
        co_return it->second.first;
    }
};

// Runs a coroutine on a shared two-thread runtime (blocking work goes to its pool).
inline tdlib::async::Runtime& runtime() {
    // Built on first use and kept until the program exits, so tests share its threads and should
    // join what they spawn.
    static tdlib::async::Runtime rt({.worker_threads = 2});
    return rt;
}
// Holds the calling thread until the coroutine ends, so call it from a test body; called inside a
// coroutine on this runtime it would tie up one of the two workers.
template <class T>
T block(boost::asio::awaitable<T> a) {
    return runtime().block_on(std::move(a));
}

// A monotonic clock whose sleeps return at once and are recorded.
class RecordingClock final : public tdlib::async::MonotonicClock {
public:
    std::vector<tdlib::async::Duration> sleeps;
    // Time stands still at the zero instant, so a recorded sleep equals the delay the caller added
    // to now, and successive sleeps do not add up.
    tdlib::async::Instant now() const override { return tdlib::async::Instant{}; }
    boost::asio::awaitable<void> sleep_until(tdlib::async::Instant deadline) override {
        sleeps.push_back(deadline - now());
        co_return;
    }
};

}  // namespace td_infra_test
