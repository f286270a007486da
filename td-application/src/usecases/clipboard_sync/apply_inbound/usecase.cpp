#include "td_application/usecases/clipboard_sync/apply_inbound/usecase.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::usecases::clipboard_sync::apply_inbound {

namespace {

constexpr std::string_view kTarget = "td_application::usecases::clipboard_sync::apply_inbound::usecase";

using td_core::clipboard::ClipboardSnapshot;
using Kind = ApplyInboundError::Kind;
using Result = std::expected<ApplyInboundOutcome, ApplyInboundError>;

std::unexpected<ApplyInboundError> failure(Kind kind, std::string detail) {
    return std::unexpected(ApplyInboundError{kind, std::move(detail)});
}

td_core::TransferStatusChanged failed_status(const std::string& entry_id, std::string reason) {
    return {.transfer_id = entry_id, .entry_id = entry_id, .status = "failed", .reason = std::move(reason)};
}

}  // namespace

std::string ApplyInboundError::to_string() const {
    switch (kind) {
        case Kind::DedupQuery:
            return "dedup query failed: " + detail;
        case Kind::CapturePipeline:
            return "capture pipeline failed: " + detail;
        case Kind::ClipboardWrite:
            return "clipboard write failed: " + detail;
        case Kind::Internal:
            break;
    }
    return "internal: " + detail;
}

std::optional<std::string> next_blob_ref_filename(BlobRefCursor& cursor) {
    while (cursor.next < cursor.refs.size()) {
        const auto& ref = cursor.refs[cursor.next++];
        if (ref.filename) return *ref.filename;
    }
    return std::nullopt;
}

std::string rep_formats(const ClipboardSnapshot& snapshot) {
    std::string out;
    for (const auto& rep : snapshot.representations) {
        if (!out.empty()) out += ", ";
        out += rep.format_id();
        if (rep.mime_type()) out += "@" + *rep.mime_type();
        out += fmt::format(":{}", rep.bytes().size());
    }
    return out;
}

ApplyInboundUseCase::ApplyInboundUseCase(ApplyInboundServices services) : s_(std::move(services)) {}

std::optional<std::string> ApplyInboundUseCase::LatestCopies::claim(const std::string& device, std::int64_t copied_at_ms,
                                                                    const std::string& entry_id) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = by_device_.try_emplace(device, Copy{copied_at_ms, entry_id});
    if (fresh) return std::nullopt;
    if (copied_at_ms < it->second.copied_at_ms) return it->second.entry_id;
    it->second = Copy{copied_at_ms, entry_id};
    return std::nullopt;
}

bool ApplyInboundUseCase::ours_is_later(const Arrival& arrival, const td_core::clipboard::LatestLocalCopy::Copy& ours) const {
    return std::tie(arrival.copied_at_ms, arrival.from_device) < std::tie(ours.copied_at_ms, s_.local_device);
}

std::optional<ApplyInboundUseCase::Later> ApplyInboundUseCase::kept_below(const Arrival& arrival, const std::string& entry_id) {
    if (auto later = latest_->claim(arrival.from_device, arrival.copied_at_ms, entry_id)) return Later{*later};
    const auto local = s_.local_copy ? s_.local_copy->latest() : std::nullopt;
    // The user's latest copy here, taken just before this entry came: the device made its copy
    // without knowing of ours, and ours reaches it about now. Both devices weigh the same two copy
    // times, the devices' ids breaking a tie, and so keep the same copy on top whatever their
    // clocks say; past the window the entry that arrives is the later copy, as it always is.
    const std::int64_t flight = arrival.at_ms - arrival.copied_at_ms;  // the clocks' skew included
    const std::int64_t window = std::max(kConcurrentCopyWindowMs, std::min(flight, kLongestFlightMs));
    if (!local || arrival.at_ms - local->taken_at_ms > window) return std::nullopt;
    if (!ours_is_later(arrival, *local)) return std::nullopt;
    TD_INFO(kTarget, "inbound: copied before a copy made here at about the same time; kept below it",
            {"local_entry_id", local->entry_id});
    return Later{local->entry_id, true, local->taken_at_ms};
}

boost::asio::awaitable<std::optional<std::string>> ApplyInboundUseCase::newest_entry() {
    auto listing = s_.entries->list_entries(1, 0);  // named (HACKING.md)
    auto listed = co_await std::move(listing);
    if (!listed || listed->empty()) co_return std::nullopt;
    co_return listed->front().entry_id.str();
}

boost::asio::awaitable<void> ApplyInboundUseCase::keep_newest(const std::string& later_id,
                                                              const std::optional<std::string>& newest_before) {
    if (newest_before != later_id) co_return;  // a copy made here since is the newest
    co_await set_active(later_id, s_.clock->now_ms());
}

boost::asio::awaitable<void> ApplyInboundUseCase::set_active(const std::string& entry_id, std::int64_t at_ms) {
    const td_core::EntryId id(entry_id);
    auto touching = s_.entries->touch_entry(id, at_ms);  // named (HACKING.md)
    if (auto touched = co_await std::move(touching); !touched) {
        TD_WARN(kTarget, "inbound: an entry could not be made newest", {"error", touched.error().to_string()},
                {"entry_id", entry_id});
    }
}

void ApplyInboundUseCase::emit(const td_core::HostEvent& event) const {
    if (!s_.events) return;
    auto emitter = s_.events->current();  // the slot's lock is held only for the copy
    if (!emitter) return;
    if (auto sent = emitter->emit(event); !sent) {
        TD_WARN(kTarget, "apply_inbound: failed to emit host event", {"error", sent.error().to_string()});
    }
}

boost::asio::awaitable<Result> ApplyInboundUseCase::run(ApplyInboundRequest request) {
    auto existing = co_await s_.entries->find_entry_by_snapshot_hash(request.content_hash);
    if (!existing) co_return failure(Kind::DedupQuery, existing.error().to_string());

    const std::span<const std::uint8_t> plaintext =
        request.plaintext ? std::span<const std::uint8_t>(*request.plaintext) : std::span<const std::uint8_t>();
    auto decoded = payload_codec::decode_v3_envelope(plaintext);
    if (!decoded) {
        TD_WARN(kTarget, "inbound dropped: envelope decode failed", {"reason", decoded.error().to_string()});
        co_return Dropped{decoded.error().to_string()};
    }
    ClipboardSnapshot snapshot = std::move(decoded->snapshot);
    std::vector<payload_codec::BlobRef> refs = std::move(decoded->blob_refs);
    TD_INFO(kTarget, "inbound: decoded V3 envelope", {"blob_ref_count", static_cast<std::uint64_t>(refs.size())},
            {"rep_count", static_cast<std::uint64_t>(snapshot.representations.size())}, {"rep_formats", rep_formats(snapshot)});

    // Content already in the history is copied again, as a repeated local copy is: the entry held
    // becomes the newest and goes on the clipboard, not stored twice. A payload with blob
    // references does not carry all its content, so it is fetched and stored as it comes.
    const Arrival arrival{request.from_device, snapshot.ts_ms, s_.clock->now_ms()};
    if (*existing && refs.empty()) {
        const std::string held = (*existing)->str();
        // Copied before the latest entry applied from its device, or before a copy made here at
        // about the same time: in the history already, and not the last copy.
        if (auto later = kept_below(arrival, held)) {
            TD_INFO(kTarget, "inbound: content held already, copied before a later copy; left in place",
                    {"existing_entry_id", held}, {"later_entry_id", later->entry_id});
            co_return Applied{held, std::move(snapshot)};
        }
        const std::int64_t now_ms = s_.clock->now_ms();
        auto touching = s_.entries->touch_entry(**existing, now_ms);  // named (HACKING.md)
        auto touched = co_await std::move(touching);
        if (!touched) co_return failure(Kind::CapturePipeline, "make entry newest: " + touched.error().to_string());
        if (*touched) {
            TD_DEBUG(kTarget, "inbound: content already held; entry made newest", {"existing_entry_id", held});
            emit(td_core::ClipboardIncomingPending{.entry_id = held, .from_device = request.from_device});
            co_return co_await write_clipboard(held, std::move(snapshot), arrival);
        }
        // Deleted meanwhile: stored anew below.
    }

    // The local entry's own id: the sender's id names only its blobs' tags and progress reports.
    const std::string entry_id = td_core::new_random_id();
    const std::optional<Later> later = kept_below(arrival, entry_id);

    td_core::ClipboardIncomingPending pending{.entry_id = entry_id, .from_device = request.from_device};
    BlobRefCursor cursor{refs};
    while (auto name = next_blob_ref_filename(cursor)) pending.filenames.push_back(std::move(*name));
    const std::uint64_t total = std::accumulate(refs.begin(), refs.end(), std::uint64_t{0},
                                                [](std::uint64_t sum, const auto& ref) { return sum + ref.size_bytes; });
    if (total > 0) pending.total_bytes = total;
    emit(pending);

    const bool has_refs = !refs.empty();
    if (has_refs) {
        const auto ref_count = static_cast<std::uint64_t>(refs.size());
        if (!s_.materializer) {
            const std::string reason(kNoMaterializerReason);
            TD_WARN(kTarget, "inbound dropped: blob materializer missing", {"reason", reason});
            emit(failed_status(entry_id, reason));
            co_return Dropped{reason};
        }
        auto materialized = co_await s_.materializer->materialize(request.from_device, entry_id, std::move(snapshot), std::move(refs));
        if (!materialized) {
            const std::string error = materialized.error().to_string();
            TD_WARN(kTarget, "inbound: blob materialize failed", {"error", error}, {"blob_ref_count", ref_count});
            co_await s_.materializer->release(entry_id);
            emit(failed_status(entry_id, error));
            co_return failure(Kind::Internal, "blob materialize: " + error);
        }
        snapshot = std::move(*materialized);
        TD_INFO(kTarget, "inbound: blob refs materialized into local cache", {"blob_ref_count", ref_count},
                {"rep_count", static_cast<std::uint64_t>(snapshot.representations.size())}, {"rep_formats", rep_formats(snapshot)});
    }

    // Shares the bytes; the capture takes the other copy.
    ClipboardSnapshot for_clipboard = snapshot;
    std::optional<std::string> newest_before;
    if (later) newest_before = co_await newest_entry();
    td_core::EntryId preset(entry_id);
    auto capturing = s_.capture->capture(std::move(preset), std::move(snapshot));  // named (HACKING.md)
    auto captured = co_await std::move(capturing);
    if ((!captured || !*captured) && has_refs) {
        // No entry holds the blobs fetched for it: their tags go, and the collection takes them.
        co_await s_.materializer->release(entry_id);
    }
    if (!captured) co_return failure(Kind::CapturePipeline, captured.error().to_string());
    if (!*captured) co_return failure(Kind::Internal, "capture returned None for RemotePush origin (unexpected)");
    const std::string stored_id = (*captured)->str();
    // Copied on its device before an entry from it that came first (a large copy sent after a
    // small one made just after it), or before a copy made here at about the same time: kept in
    // the history below it, not put on the clipboard.
    if (later) {
        if (later->ours) {
            // Just below the copy made here, whether that copy is stored yet or not: its place is
            // from before that copy was taken.
            co_await set_active(stored_id, later->taken_at_ms - 1);
        } else {
            co_await keep_newest(later->entry_id, newest_before);
        }
        TD_INFO(kTarget, "inbound: entry stored; copied before a later copy, so not written", {"entry_id", stored_id});
        co_return Applied{stored_id, std::move(for_clipboard)};
    }
    TD_DEBUG(kTarget, "inbound: entry persisted, writing OS clipboard", {"entry_id", stored_id});

    co_return co_await write_clipboard(stored_id, std::move(for_clipboard), arrival);
}

boost::asio::awaitable<Result> ApplyInboundUseCase::write_clipboard(std::string entry_id, ClipboardSnapshot snapshot,
                                                                    const Arrival& arrival) {
    ClipboardSnapshot applied = snapshot;
    auto written = co_await s_.clipboard->write(std::move(snapshot));
    if (!written) {
        TD_ERROR(kTarget, "inbound: OS clipboard write failed after capture", {"error", written.error().to_string()},
                 {"entry_id", entry_id});
        co_return failure(Kind::ClipboardWrite, written.error().to_string());
    }
    // A copy of the user's taken after this entry came, which the write replaced: stored while
    // the write waited for its change, or while this entry was being stored. Copied after the
    // entry (the other device keeps it on top too), it goes back on the clipboard and stays the
    // newest; else the entry is made the newest again while the clipboard holds it.
    const auto local = written->still_held && s_.local_copy ? s_.local_copy->latest() : std::nullopt;
    // Its content: kept with it when small, else as the write read it just before replacing it (an
    // image copied here while the entry waited for the clipboard).
    std::optional<ClipboardSnapshot> later_copy;
    if (local && local->snapshot) {
        later_copy = *local->snapshot;
    } else if (local && written->replaced && holds_same_content(local->content, written->replaced->content())) {
        later_copy = *written->replaced;
    }
    if (local && local->taken_at_ms >= arrival.at_ms && later_copy && ours_is_later(arrival, *local)) {
        ClipboardSnapshot ours = std::move(*later_copy);
        ours.owner.reset();
        auto putting = s_.clipboard->write(std::move(ours));  // named (HACKING.md)
        if (auto put = co_await std::move(putting); !put) {
            TD_WARN(kTarget, "inbound: the later copy made here could not be put back on the clipboard",
                    {"error", put.error().to_string()}, {"local_entry_id", local->entry_id});
        }
        // The entry goes just below that copy, as one kept below a copy made here does: stored
        // after the copy, it would be the newest entry while the clipboard holds the copy.
        co_await set_active(entry_id, local->taken_at_ms - 1);
        TD_INFO(kTarget, "inbound: entry applied; a later copy made here that it replaced is put back",
                {"entry_id", entry_id}, {"local_entry_id", local->entry_id});
        co_return Applied{std::move(entry_id), std::move(applied)};
    }
    if (written->still_held) co_await set_active(entry_id, s_.clock->now_ms());
    TD_INFO(kTarget, "inbound clipboard applied", {"entry_id", entry_id});
    co_return Applied{std::move(entry_id), std::move(applied)};
}

boost::asio::awaitable<std::expected<ApplyInboundOutcome, std::string>> ApplyInboundUseCase::execute(ApplyInboundRequest request) {
    // Content hashes reach logs and spans only as keyed tags.
    auto span = TD_INFO_SPAN(kTarget, "apply_inbound.execute", {"from_device", request.from_device},
                             {"content_hash", td_core::clipboard::identity_key_log_tag(request.content_hash)},
                             {"plaintext_len", static_cast<std::uint64_t>(request.plaintext ? request.plaintext->size() : 0)});
    auto in_span = span.enter();
    // A write refused once (a full disk, an I/O error) is tried again: the sender does not send the
    // entry a second time. What a failed try stored is found by its hash, not stored twice.
    for (int attempt = 1;; ++attempt) {
        auto running = run(request);  // named (HACKING.md)
        auto out = co_await std::move(running);
        if (out) co_return std::move(*out);
        const bool write_failed = out.error().kind == Kind::CapturePipeline || out.error().kind == Kind::DedupQuery;
        if (!write_failed || attempt == kApplyAttempts) co_return std::unexpected(out.error().to_string());
        TD_WARN(kTarget, "inbound: storing the entry failed; trying again", {"attempt", attempt},
                {"error", out.error().to_string()});
    }
}

}  // namespace td_application::usecases::clipboard_sync::apply_inbound
