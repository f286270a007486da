/*
 * Deletes one clipboard entry together with what hangs on it: its blob tag, cached files, search
 * index record, rows and staged payloads. The work has three stages that must run in this order:
 * clean_up, while the representations can still be read; delete_rows, which decides success; and
 * finish, once the rows are gone. Trouble in the first and last stage is logged and does not stop
 * the delete. The stages are separate methods so that the bulk clear can run them around a shared
 * transaction, while execute runs them for a single entry.
 */
#include "td_application/usecases/clipboard_history/delete_entry.hpp"

#include "td_core/clipboard/representation.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/fs/confined.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/url.hpp"

namespace td_application::usecases::clipboard_history {
namespace {

constexpr const char* kTarget = "td_application::usecases::clipboard_history::delete_entry";

using RemoveResult = std::expected<void, std::error_code>;

}  // namespace

// The detail is the entry id for NotFound and the underlying error's text for the other kinds.
std::string DeleteEntryError::to_string() const {
    switch (kind) {
        case Kind::Repository: return detail;
        case Kind::NotFound: return "Clipboard entry not found: " + detail;
        case Kind::DeleteSelection: return "Failed to delete selection: " + detail;
        case Kind::DeleteEntry: return "Failed to delete entry: " + detail;
        case Kind::DeleteEvent: return "Failed to delete event: " + detail;
    }
    return detail;
}

std::optional<std::string> file_list_line_path(std::string_view line) {
    if (!line.starts_with("file://")) return std::string(line);
    auto url = tdlib::url::Url::parse(line);
    if (!url) return std::nullopt;
    auto path = tdlib::url::file_url_to_path(*url);
    if (!path) return std::nullopt;
    return *path;
}

boost::asio::awaitable<void> DeleteClipboardEntryUseCase::cleanup_cache_files(
    const std::vector<td_core::clipboard::SnapshotRepresentation>& representations) {
    // Dereferenced without a check: clean_up calls this only when a cache directory is configured.
    const std::filesystem::path cache_dir = *parts_.file_cache_dir;
    for (const auto& rep : representations) {
        // Only lists of files held inline are of interest. A representation without a type or
        // without inline bytes is passed over.
        if (!rep.mime_type() || rep.mime_type()->find("uri-list") == std::string::npos || !rep.inline_data()) continue;
        const auto& data = *rep.inline_data();
        // Lossy decoding keeps one bad byte from hiding the other lines of the list.
        const std::string text = tdlib::text::decode_utf8_lossy({reinterpret_cast<const char*>(data.data()), data.size()});
        for (const auto& line : td_core::clipboard::parse_uri_list(text)) {
            const auto path = file_list_line_path(line);
            if (!path) continue;
            // Stored lines are outside input: only a file that really lies inside the cache
            // (no "..", links resolved) is touched.
            // Each job owns its input: this coroutine may be aborted while the job still runs.
            auto resolve = [p = *path, cache_dir] { return tdlib::fs::confine_to(p, cache_dir); };
            auto where = co_await tdlib::async::run_blocking(resolve);
            // A job that did not run and a path outside the cache are treated alike: the file is
            // left in place and the loop goes on.
            if (!where || !*where) {
                TD_INFO(kTarget,
                        "Skipping file deletion \xE2\x80\x94 path is outside the managed file-cache directory (user-owned file)",
                        {"path", *path}, {"cache_dir", cache_dir.string()});
                continue;
            }
            // Removal works on the confined result, not on the stored line again, so what was
            // checked is what gets removed.
            const tdlib::fs::ConfinedFile target = **where;
            auto remove = [target] { return tdlib::fs::remove_confined_file(target); };
            auto removed = co_await tdlib::async::run_blocking(remove);
            if (!removed || !*removed) {
                // Picks the pool's error or the file system's, depending on which layer failed.
                // The entry's delete goes on in both cases.
                const std::string error = !removed ? removed.error().to_string() : removed->error().message();
                TD_WARN(kTarget, "Failed to delete cache file during entry cleanup", {"path", *path}, {"error", error});
                continue;
            }
            TD_INFO(kTarget, "Deleted cache file during entry cleanup", {"path", *path});
            // The directory goes only if it is marked removable and has become empty. The result
            // is ignored, since a directory that still holds files is a normal case.
            if (target.dir_removable) {
                auto rmdir = [dir = target.dir] { return tdlib::fs::remove_dir_if_empty(dir); };
                co_await tdlib::async::run_blocking(rmdir);
            }
        }
    }
}

boost::asio::awaitable<void> DeleteClipboardEntryUseCase::discard_staged_payloads(
    const std::vector<td_core::clipboard::SnapshotRepresentation>& representations) {
    // Needs parts_.staged_payloads to be set, which finish checks. One failed discard is logged
    // and does not keep the remaining payloads from being discarded.
    for (const auto& rep : representations) {
        // An Inline representation never had a spool file or cached bytes.
        if (rep.payload_state().is(td_core::clipboard::PayloadState::Kind::Inline)) continue;
        auto discarded = co_await parts_.staged_payloads->discard(rep.id());
        if (!discarded) {
            TD_WARN(kTarget, "Failed to discard staged payload during entry cleanup",
                    {"representation_id", rep.id().str()}, {"error", discarded.error().to_string()});
        }
    }
}

boost::asio::awaitable<std::optional<DeleteClipboardEntryUseCase::Representations>> DeleteClipboardEntryUseCase::clean_up(
    const std::string& entry_id, const td_core::EventId& event_id, std::optional<RepresentationListing> listed) {
    // Runs the steps before the rows go and returns the representations for finish. None of them
    // can fail the delete. A caller that already has the listing passes it in, as the bulk clear
    // does; otherwise it is read here on demand.
    const td_core::EntryId id(entry_id);
    if (parts_.blob_transfer) {
        auto step = TD_INFO_SPAN(kTarget, "release_blob_tag", {"entry_id", entry_id});
        auto in_step = step.enter();
        // Lifts the hold that publishing or fetching placed on the blob for this entry.
        auto untagged = co_await parts_.blob_transfer->untag(id);
        if (!untagged) {
            TD_WARN(kTarget,
                    "Blob untag failed during entry delete; the blob store's garbage collection will reclaim the "
                    "metadata on its next sweep",
                    {"entry_id", entry_id}, {"error", untagged.error().to_string()});
        }
    }
    // The event's representations go with its row: read them while they are there.
    std::optional<Representations> representations;
    if (parts_.file_cache_dir) {
        auto step = TD_INFO_SPAN(kTarget, "cleanup_cache_files", {"event_id", event_id.str()});
        auto in_step = step.enter();
        if (!listed) listed = co_await parts_.representations->get_representations_for_event(event_id);
        // If the listing failed, no cache file is touched and an empty optional is returned, so
        // finish discards no payloads either.
        if (*listed) {
            representations = std::move(**listed);
            co_await cleanup_cache_files(*representations);
        }
    } else if (parts_.staged_payloads) {
        // Without a cache directory there are no files to remove, but finish still needs the
        // representations to know which payloads to discard. If neither part is configured, the
        // query is saved.
        if (!listed) listed = co_await parts_.representations->get_representations_for_event(event_id);
        if (*listed) representations = std::move(**listed);
    }
    // The index is optional, and an error from it is only logged so that it cannot keep an entry
    // from being deleted.
    if (parts_.search_index) {
        auto step = TD_INFO_SPAN(kTarget, "cleanup_search_index", {"entry_id", entry_id});
        auto in_step = step.enter();
        auto removed = co_await parts_.search_index->remove_entry(id);
        if (!removed) {
            TD_WARN(kTarget, "search index cleanup failed, continuing delete", {"error", removed.error().to_string()},
                    {"entry_id", entry_id});
        }
    }
    co_return representations;
}

// Shared with the bulk clear, so that an entry deleted in a batch is traced under the same span
// name as a single delete.
tdlib::log::Span DeleteClipboardEntryUseCase::execute_span(const std::string& entry_id) {
    return TD_INFO_SPAN(kTarget, "usecase.delete_clipboard_entry.execute", {"entry_id", entry_id});
}

boost::asio::awaitable<std::expected<void, DeleteEntryError>> DeleteClipboardEntryUseCase::delete_rows(
    const std::string& entry_id, const td_core::EventId& event_id) {
    using Error = DeleteEntryError;
    // Removes the selection, then the entry, then the event, and returns at the first step that
    // fails, so the error kind tells how far it came. The steps are separate repository calls,
    // unlike the one transaction of the bulk clear.
    const td_core::EntryId id(entry_id);
    {
        auto step = TD_INFO_SPAN(kTarget, "delete_selection", {"entry_id", entry_id});
        auto in_step = step.enter();
        // The scope ends this step's span before the next one opens.
        auto sel = co_await parts_.selections->delete_selection(id);
        if (!sel) co_return std::unexpected(Error{Error::Kind::DeleteSelection, sel.error().to_string()});
    }
    {
        auto step = TD_INFO_SPAN(kTarget, "delete_entry", {"entry_id", entry_id});
        auto in_step = step.enter();
        auto ent = co_await parts_.entries->delete_entry(id);
        if (!ent) co_return std::unexpected(Error{Error::Kind::DeleteEntry, ent.error().to_string()});
        // Another delete took the row first: that one succeeded, this one found nothing (and
        // leaves the event to it).
        if (*ent == 0) co_return std::unexpected(Error{Error::Kind::NotFound, entry_id});
    }
    {
        auto step = TD_INFO_SPAN(kTarget, "delete_event", {"event_id", event_id.str()});
        auto in_step = step.enter();
        auto ev = co_await parts_.events->delete_event(event_id);
        if (!ev) co_return std::unexpected(Error{Error::Kind::DeleteEvent, ev.error().to_string()});
    }
    co_return std::expected<void, DeleteEntryError>{};
}

boost::asio::awaitable<void> DeleteClipboardEntryUseCase::finish(const std::string& entry_id,
                                                                 const td_core::EventId& event_id,
                                                                 const std::optional<Representations>& representations) {
    // Only once the rows are gone: an entry that failed to go keeps what its payloads need.
    if (parts_.staged_payloads && representations) co_await discard_staged_payloads(*representations);
    TD_INFO(kTarget, "Deleted clipboard entry successfully", {"entry_id", entry_id}, {"event_id", event_id.str()});
}

boost::asio::awaitable<std::expected<void, DeleteEntryError>> DeleteClipboardEntryUseCase::execute(
    const std::string& entry_id) {
    using Error = DeleteEntryError;
    auto span = execute_span(entry_id);
    auto in_execute = span.enter();

    // Declared outside the block because the later stages need it, while the block closes the
    // fetch span before cleanup begins.
    td_core::EventId event_id;
    {
        auto step = TD_INFO_SPAN(kTarget, "fetch_entry", {"entry_id", entry_id});
        auto in_step = step.enter();
        td_core::EntryId id(entry_id);
        auto entry = co_await parts_.entries->get_entry(std::move(id));
        if (!entry) co_return std::unexpected(Error{Error::Kind::Repository, entry.error().to_string()});
        // A missing entry ends here, before any cleanup, because the event id needed by the other
        // stages is known only from the entry.
        if (!*entry) co_return std::unexpected(Error{Error::Kind::NotFound, entry_id});
        event_id = (*entry)->event_id;
    }
    // With nullopt there is no prepared listing, so clean_up reads the representations itself if
    // it needs them.
    auto representations = co_await clean_up(entry_id, event_id, std::nullopt);
    auto deleted = co_await delete_rows(entry_id, event_id);
    // An error skips finish, which leaves the staged payloads in place for an entry that is still
    // there.
    if (!deleted) co_return deleted;
    co_await finish(entry_id, event_id, representations);
    co_return std::expected<void, DeleteEntryError>{};
}

}  // namespace td_application::usecases::clipboard_history
