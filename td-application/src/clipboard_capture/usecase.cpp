/*
 * Stores one clipboard snapshot as an event with its normalized representations, followed by an
 * entry with its selection. `run` skips what it should not store, normalizes, puts staged bytes in
 * the cache and then in the spool, inserts the event, asks the policy for a selection, saves the
 * entry and last notifies the spool. The cache and spool passes both draw their work from
 * `next_spool_request`, each with its own cursor over the same records. The facade's two `capture`
 * overloads end in `run` and differ in origin, id and error type.
 */
#include "td_application/clipboard_capture/usecase.hpp"

#include <fmt/format.h>

#include "td_core/test_stop_point.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_application::clipboard_capture {

namespace {
constexpr const char* kTarget = "td_application::clipboard_capture::usecase";
using td_core::clipboard::ClipboardChangeOrigin;
using td_core::clipboard::ClipboardSnapshot;
using td_core::clipboard::PayloadState;
using td_core::clipboard::SnapshotRepresentation;
using td_core::clipboard::SpoolRequest;
using tdlib::error::Error;
using tdlib::text::eq_ignore_ascii_case;

std::string origin_name(ClipboardChangeOrigin o) { return std::string(td_core::clipboard::to_string(o)); }

// The view borrows the bytes without copying, so the buffer must outlive it; `entry_title` copies
// into a string before returning.
std::string_view as_text(const td_core::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// The cursor moves past a record before looking at it, so each call resumes after the last one
// returned and a used-up cursor keeps giving none. For records Inline, Staged, Staged the first
// call returns index 1 and leaves `next` at 2, the second returns index 2, and the third returns
// none. A staged record whose id is not in the snapshot is passed over.
std::optional<SpoolRequest> next_spool_request(SpoolRequestCursor& cursor, const ClipboardSnapshot& snapshot) {
    while (cursor.next < cursor.stored.size()) {
        const auto& stored = cursor.stored[cursor.next++];
        if (!stored.payload_state().is(PayloadState::Kind::Staged)) continue;
        for (const auto& rep : snapshot.representations) {
            // The bytes come from the snapshot, not the record, because a staged record's inline
            // data may be just a preview.
            if (rep.id() == stored.id()) return SpoolRequest{rep.id(), rep.shared_bytes()};
        }
    }
    return std::nullopt;
}

// One matching representation is enough for the whole snapshot. A MIME type that matches nothing
// does not rule a representation out: its format id is still tried. The prefix tests are
// case-sensitive while the listed names are not, so "TEXT/URI-LIST" is accepted through the list.
bool has_supported_representation(const ClipboardSnapshot& snapshot) {
    for (const auto& rep : snapshot.representations) {
        if (const auto& mime = rep.mime_type()) {
            if (mime->starts_with("text/") || mime->starts_with("image/")) return true;
            for (std::string_view m : {"public.utf8-plain-text", "file/uri-list", "text/uri-list"}) {
                if (eq_ignore_ascii_case(*mime, m)) return true;
            }
        }
        for (std::string_view f : {"text", "rtf", "html", "files", "image", "public.utf8-plain-text", "public.text",
                                   "NSStringPboardType"}) {
            if (eq_ignore_ascii_case(rep.format_id(), f)) return true;
        }
    }
    return false;
}

// The first representation in snapshot order with a textual MIME type, valid UTF-8 and something
// left after trimming gives the title; the others are passed over. One without a MIME type is
// skipped even if its format id says text.
std::optional<std::string> entry_title(const ClipboardSnapshot& snapshot) {
    for (const auto& rep : snapshot.representations) {
        const auto& mime = rep.mime_type();
        if (!mime) continue;
        const bool texty = eq_ignore_ascii_case(*mime, "text/plain") ||
                           eq_ignore_ascii_case(*mime, "public.utf8-plain-text") ||
                           eq_ignore_ascii_case(*mime, "text/plain;charset=utf-8") || mime->starts_with("text/");
        if (!texty) continue;
        auto text = as_text(rep.bytes());
        if (!tdlib::text::is_valid_utf8(text)) continue;
        auto trimmed = tdlib::text::trim(text);
        if (trimmed.empty()) continue;
        // The limit counts characters, not bytes: 200 characters are kept whole, while 201 become
        // the first 200 plus "...", 203 in all.
        if (tdlib::text::count_chars(trimmed) > 200) return std::string(tdlib::text::take_chars(trimmed, 200)) + "...";
        return std::string(trimmed);
    }
    TD_DEBUG(kTarget, "No text representation found in snapshot, title will be None");
    return std::nullopt;
}

CaptureClipboardUseCase::CaptureClipboardUseCase(CaptureServices services) : s_(std::move(services)) {}

// An id means the entry was saved, an empty optional that the snapshot was skipped on purpose, and
// an error that a step failed. Steps are not rolled back: if the policy, the clock check or the
// entry save fails, the event inserted before it stays.
boost::asio::awaitable<std::expected<std::optional<td_core::EntryId>, Error>> CaptureClipboardUseCase::run(
    ClipboardSnapshot snapshot, ClipboardChangeOrigin origin, std::optional<td_core::EntryId> preset_entry_id) {
    using Out = std::expected<std::optional<td_core::EntryId>, Error>;
    auto flow = TD_INFO_SPAN(kTarget, "clipboard.flow", {"origin", origin_name(origin)});
    auto in_flow = flow.enter();
    // Without this return, putting a stored entry back on the clipboard would be captured again as
    // a further entry under a new id.
    if (origin == ClipboardChangeOrigin::LocalRestore) {
        TD_INFO(kTarget, "Skipping clipboard capture", {"origin", origin_name(origin)});
        co_return Out{std::nullopt};
    }
    const bool supported = has_supported_representation(snapshot);
    // The level is checked first so that the two lists are not built when debug logging is off.
    if (tdlib::log::enabled(tdlib::log::Level::Debug, kTarget)) {
        std::string formats = "[";
        std::string mimes = "[";
        for (const auto& rep : snapshot.representations) {
            // The text already holds "[", so a size above 1 means an item came before and a comma
            // is due.
            formats += fmt::format("{}\"{}\"", formats.size() > 1 ? ", " : "", rep.format_id());
            mimes += fmt::format("{}{}", mimes.size() > 1 ? ", " : "",
                                 rep.mime_type() ? fmt::format("Some(\"{}\")", *rep.mime_type()) : "None");
        }
        TD_DEBUG(kTarget, "has_supported_representation evaluated",
                 {"repr_count", static_cast<std::uint64_t>(snapshot.representations.size())},
                 {"format_ids", tdlib::log::Debug{formats + "]"}}, {"mimes", tdlib::log::Debug{mimes + "]"}},
                 {"result", supported});
    }
    if (!supported) {
        TD_INFO(kTarget, "Skipping clipboard capture because snapshot has no supported representations",
                {"origin", origin_name(origin)},
                {"representation_count", static_cast<std::uint64_t>(snapshot.representations.size())});
        co_return Out{std::nullopt};
    }
    TD_INFO(kTarget, "Starting clipboard capture with provided snapshot");

    td_core::EventId event_id(td_core::new_random_id());
    td_core::DeviceId device_id = s_.device->current_device_id();
    // Optional so that the event can be built inside the span's block, which ends the span with
    // the hashing, and still be used after it.
    std::optional<td_core::clipboard::ClipboardEvent> hashed;
    {
        auto span = TD_INFO_SPAN(kTarget, "clipboard.snapshot_hash",
                                 {"representation_count", static_cast<std::uint64_t>(snapshot.representations.size())});
        auto in_span = span.enter();
        hashed.emplace(td_core::clipboard::ClipboardEvent{std::move(event_id), snapshot.ts_ms, std::move(device_id),
                                                          snapshot.snapshot_hash()});
    }
    const td_core::clipboard::ClipboardEvent event = std::move(*hashed);

    std::vector<SnapshotRepresentation> records;
    records.reserve(snapshot.representations.size());
    {
        auto span = TD_INFO_SPAN(kTarget, "clipboard.normalize");
        auto in_span = span.enter();
        for (const auto& rep : snapshot.representations) {
            auto r = co_await s_.normalizer->normalize(rep);
            // The first failure ends the capture before the cache, the spool or the event store
            // has been touched.
            if (!r) co_return std::unexpected(Error::from(std::move(r.error())));
            records.push_back(std::move(*r));
        }
    }

    std::uint64_t inline_count = 0, with_preview = 0, staged = 0;
    std::int64_t total_bytes = 0;
    std::string breakdown;
    for (const auto& r : records) {
        if (r.payload_state().is(PayloadState::Kind::Inline)) ++inline_count;
        else if (r.payload_state().is(PayloadState::Kind::Staged)) ++(r.inline_data() ? with_preview : staged);
        total_bytes += r.size_bytes();
        breakdown += fmt::format("{}{}:{}", breakdown.empty() ? "" : ", ", r.format_id(), r.size_bytes());
    }
    TD_INFO(kTarget, "Normalized clipboard representations",
            {"representations", static_cast<std::uint64_t>(records.size())}, {"inline", inline_count},
            {"staged_with_preview", with_preview}, {"staged", staged}, {"total_bytes", total_bytes},
            {"breakdown", breakdown});

    {
        auto span = TD_INFO_SPAN(kTarget, "clipboard.cache_representations");
        auto in_span = span.enter();
        // Each pass needs a fresh cursor, since one that has run to the end yields nothing more.
        SpoolRequestCursor cache_cursor{records};
        while (auto req = next_spool_request(cache_cursor, snapshot)) {
            co_await s_.cache->put(req->representation_id, std::move(req->bytes));
        }
    }

    // A staged row is committed only once its spool file is on disk: a crash after the commit
    // finds the bytes at the next start. The cache is filled first, so a spool file evicted to
    // make room for a later one of this copy is still served from memory.
    std::vector<td_core::RepresentationId> spooled;
    {
        SpoolRequestCursor spool_cursor{records};
        // The first request is fetched ahead of the loop so that the spool span is opened just
        // when there is something to write.
        std::optional<SpoolRequest> req = next_spool_request(spool_cursor, snapshot);
        if (req) {
            auto span = TD_INFO_SPAN(kTarget, "clipboard.spool_blobs");
            auto in_span = span.enter();
            for (; req; req = next_spool_request(spool_cursor, snapshot)) {
                // Copied out first, because the request is moved into the write and the id is
                // still needed for the warning or for `spooled`.
                auto id = req->representation_id;
                auto r = co_await s_.spool->write(std::move(*req));
                if (!r) {
                    TD_WARN(kTarget, "Failed to write spool file; blob will be lost if process exits before worker runs",
                            {"representation_id", id.str()}, {"error", r.error().to_string()});
                    // A failed write does not fail the capture: the bytes were already handed to
                    // the cache. The id stays out of `spooled`, so no notification is sent for it.
                    continue;
                }
                spooled.push_back(std::move(id));
            }
        }
    }

    {
        auto span = TD_INFO_SPAN(kTarget, "clipboard.persist_event");
        auto in_span = span.enter();
        auto inserted = co_await s_.events->insert_event(event, records);
        if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    }

    // A preset id lets the caller know the entry's id before the capture ends; otherwise a random
    // one is made.
    td_core::EntryId entry_id = preset_entry_id ? std::move(*preset_entry_id) : td_core::EntryId(td_core::new_random_id());
    std::optional<td_core::clipboard::ClipboardSelection> selection;
    {
        auto span = TD_INFO_SPAN(kTarget, "clipboard.select_policy");
        auto in_span = span.enter();
        // The policy judges the snapshot as it came, not the normalized records.
        auto selected = s_.policy->select(snapshot);
        if (!selected) co_return std::unexpected(Error::from(selected.error()));
        selection.emplace(td_core::clipboard::ClipboardSelection{entry_id, selected->primary_rep_id,
                                                                 selected->secondary_rep_ids, selected->preview_rep_id,
                                                                 selected->paste_rep_id});
    }

    {
        auto span = TD_INFO_SPAN(kTarget, "clipboard.persist_entry");
        auto in_span = span.enter();
        // The entry is dated by the clock at saving, while the event keeps the snapshot's own
        // `ts_ms`, so the two can differ.
        const std::int64_t now_ms = s_.clock->now_ms();
        if (now_ms < 0) co_return std::unexpected(Error::msg("Failed to get system time: time is before the Unix epoch"));
        td_core::clipboard::ClipboardEntry entry;
        entry.entry_id = entry_id;
        entry.event_id = event.event_id;
        entry.title = entry_title(snapshot);
        entry.created_at_ms = now_ms;
        entry.active_time_ms = now_ms;
        // Summed from the snapshot, unlike the logged `total_bytes`, which adds up the normalized
        // records.
        entry.total_size = static_cast<std::int64_t>(snapshot.total_size_bytes());
        auto saved = co_await s_.entries->save_entry(entry, *selection);
        if (!saved) co_return std::unexpected(std::move(saved.error()));
    }

    TD_INFO(kTarget, "Clipboard capture completed", {"event_id", event.event_id.str()}, {"entry_id", entry_id.str()});

    td_core::test_stop_point("capture.entry_saved");
    // Sent last, so that whoever is woken finds the event and the entry already saved. Every
    // earlier error return leaves without notifying, even for files already spooled.
    for (const auto& id : spooled) s_.spool->notify(id);
    co_return Out{std::move(entry_id)};
}

ClipboardCaptureFacade::ClipboardCaptureFacade(std::shared_ptr<CaptureClipboardUseCase> usecase)
    : usecase_(std::move(usecase)) {}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> ClipboardCaptureFacade::capture(
    ClipboardSnapshot snapshot, ClipboardChangeOrigin origin, std::optional<std::string> preset_entry_id) {
    std::optional<td_core::EntryId> preset;
    if (preset_entry_id) preset.emplace(std::move(*preset_entry_id));
    auto r = co_await usecase_->run(std::move(snapshot), origin, std::move(preset));
    if (!r) co_return std::unexpected(r.error().to_string());
    // A skipped snapshot is a success with an empty optional, so callers must check both layers
    // before using the id.
    if (!*r) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(**r).into_string());
}

// For content pushed from another device: the origin is fixed and the id is required, but an
// unsupported snapshot still gives an empty result and leaves the id unused. The error stays typed
// instead of being turned into text.
boost::asio::awaitable<std::expected<std::optional<td_core::EntryId>, Error>> ClipboardCaptureFacade::capture(
    td_core::EntryId preset_entry_id, ClipboardSnapshot snapshot) {
    std::optional<td_core::EntryId> preset(std::move(preset_entry_id));
    co_return co_await usecase_->run(std::move(snapshot), ClipboardChangeOrigin::RemotePush, std::move(preset));

}

}  // namespace td_application::clipboard_capture
