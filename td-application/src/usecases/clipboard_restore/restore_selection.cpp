#include "td_application/usecases/clipboard_restore/restore_selection.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "td_core/clipboard/link_list.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/url.hpp"

namespace td_application::usecases::clipboard_restore::restore_selection {
namespace {

constexpr const char* kTarget = "td_application::usecases::clipboard_restore::restore_selection";

using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::ClipboardSnapshot;
using td_core::clipboard::SnapshotRepresentation;
using Error = RestoreSelectionError;
using Kind = RestoreSelectionError::Kind;

std::unexpected<Error> fail(Kind kind, std::string text) { return std::unexpected(Error{kind, std::move(text)}); }

std::string_view as_text(const td_core::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_file_list(const SnapshotRepresentation& r) {
    std::optional<std::string_view> mime;
    if (r.mime_type()) mime = *r.mime_type();
    return td_core::clipboard::is_file_list_format(mime, r.format_id());
}

// One entry of a stored file list: a local file to check, or a line that names no local file
// (a link, a plain path, a file of another host), written back as it is.
struct Listed {
    std::string text;
    bool file = true;
};

// The entries a stored file list names, or the error that refuses the list. The files are the
// lines the read took as local files (file URLs of this host); no other line is checked.
std::expected<std::vector<Listed>, Error> file_list_paths(const std::string& entry_id, std::string_view text) {
    std::vector<Listed> listed;
    for (const auto& line : td_core::clipboard::parse_uri_list(text)) {
        std::optional<std::string> path;
        if (line.starts_with("file://")) {
            if (auto p = tdlib::url::file_url_to_path(line)) path = std::move(*p);
        }
        if (path) {
            listed.push_back({std::move(*path), true});
        } else {
            listed.push_back({line, false});
        }
    }
    if (listed.empty()) return fail(Kind::BadFileList, fmt::format("No valid file paths found in entry {}", entry_id));
    return listed;
}

// Every listed file must still be there; the list written back names them as file URIs, and
// keeps its other lines as they are.
std::expected<std::string, Error> revalidated_uri_list(const std::vector<Listed>& listed) {
    std::string out;
    for (const auto& [text, file] : listed) {
        if (!out.empty()) out += '\n';
        if (!file) {
            out += text;
            continue;
        }
        struct stat st {};
        if (::stat(text.c_str(), &st) != 0) return fail(Kind::FileDeleted, "File deleted: " + text);
        auto uri = tdlib::url::path_to_file_url(text);
        out += uri ? *uri : text;
    }
    return out;
}

}  // namespace

bool is_plain_text(const SnapshotRepresentation& r) {
    if (r.mime_type()) {
        const std::string mime = tdlib::text::to_ascii_lower(*r.mime_type());
        if (mime == "text/plain" || mime.starts_with("text/plain;")) return true;
    }
    static constexpr std::array<std::string_view, 4> kTextFormats = {"text", "public.utf8-plain-text", "public.text",
                                                                      "NSStringPboardType"};
    return std::ranges::any_of(kTextFormats,
                               [&](std::string_view f) { return tdlib::text::eq_ignore_ascii_case(r.format_id(), f); });
}

boost::asio::awaitable<std::expected<ClipboardSnapshot, Error>> RestoreSelectionUseCase::build_snapshot(
    const std::string& entry_id) {
    TD_DEBUG(kTarget, "restore.build_snapshot start", {"entry_id", entry_id});
    const td_core::EntryId id(entry_id);
    auto entry = co_await s_.entries->get_entry(id);
    if (!entry) co_return fail(Kind::Repository, entry.error().to_string());
    if (!*entry) co_return fail(Kind::EntryNotFound, "Entry not found");
    const td_core::EventId event_id = (*entry)->event_id;

    auto selection = co_await s_.selections->get_selection(id);
    if (!selection) co_return fail(Kind::Repository, selection.error().to_string());
    if (!*selection) co_return fail(Kind::SelectionNotFound, "Selection not found");
    const auto& sel = **selection;

    std::vector<td_core::RepresentationId> candidates = {sel.paste_rep_id, sel.primary_rep_id, sel.preview_rep_id};
    candidates.insert(candidates.end(), sel.secondary_rep_ids.begin(), sel.secondary_rep_ids.end());
    std::vector<td_core::RepresentationId> unique;
    for (auto& c : candidates)
        if (std::ranges::find(unique, c) == unique.end()) unique.push_back(std::move(c));

    std::vector<SnapshotRepresentation> loaded;
    for (const auto& candidate : unique) {
        auto row = co_await s_.representations->get_representation(event_id, candidate);
        if (!row) co_return fail(Kind::Repository, row.error().to_string());
        if (!*row) {
            if (candidate == sel.paste_rep_id) {
                co_return fail(Kind::RepresentationNotFound,
                               fmt::format("Representation {} not found for event {}", candidate.str(), event_id.str()));
            }
            continue;
        }
        loaded.push_back(std::move(**row));
    }

    // A file list pastes as files; otherwise plain text wins over richer forms; otherwise the
    // paste representation as it is.
    const auto paste = std::ranges::find_if(loaded, [&](const auto& r) { return r.id() == sel.paste_rep_id; });
    const SnapshotRepresentation* chosen = nullptr;
    if (paste != loaded.end() && is_file_list(*paste)) {
        chosen = &*paste;
    } else if (auto text = std::ranges::find_if(loaded, is_plain_text); text != loaded.end()) {
        chosen = &*text;
    } else {
        chosen = &*paste;
    }
    bool files = is_file_list(*chosen);

    // Inline data is the content only of an Inline representation: for one still on its way to
    // a blob it is just the preview, and a restore must never put a cut-down text back.
    std::optional<td_core::Bytes> bytes;
    if (chosen->payload_state().is(td_core::clipboard::PayloadState::Kind::Inline) && chosen->inline_data()) {
        bytes = *chosen->inline_data();
    } else if (chosen->blob_id()) {
        auto blob = co_await s_.blobs->get(*chosen->blob_id());
        if (!blob) co_return fail(Kind::BlobRead, blob.error().to_string());
        bytes = std::move(*blob);
    } else if (files) {
        co_return fail(Kind::NoData, fmt::format("File URI representation has no data for entry {}", entry_id));
    } else {
        co_return fail(Kind::NoData, fmt::format("Representation has no data: {}", chosen->id().str()));
    }

    // A list kept as copied (it named no local file) or of links has no file to check: it goes
    // back as the list it is.
    if (files && td_core::clipboard::is_verbatim_uri_list(chosen->format_id(), as_text(*bytes))) files = false;

    ClipboardSnapshot snapshot;
    if (files) {
        TD_DEBUG(kTarget, "restore.build_snapshot: detected file entry, using file restore strategy",
                 {"entry_id", entry_id}, {"restore_rep_id", chosen->id().str()});
        auto text = tdlib::text::validate_utf8(as_text(*bytes));
        if (!text) co_return fail(Kind::InvalidUtf8, text.error().to_string());
        auto paths = file_list_paths(entry_id, *text);
        if (!paths) co_return std::unexpected(std::move(paths.error()));
        const std::vector<Listed> listed = std::move(*paths);
        // The job owns its copy: this coroutine may be aborted while the job still runs.
        auto check = [listed] { return revalidated_uri_list(listed); };
        auto checked = co_await tdlib::async::run_blocking(check);
        if (!checked) co_return fail(Kind::Internal, checked.error().to_string());
        if (!*checked) co_return std::unexpected(std::move(checked->error()));
        const std::string& uris = **checked;
        snapshot.representations.emplace_back(td_core::RepresentationId(td_core::new_random_id()), "files",
                                               td_core::Bytes(uris.begin(), uris.end()), "text/uri-list");
        TD_INFO(kTarget, "restore.build_file_snapshot: files validated and snapshot built", {"entry_id", entry_id},
                {"file_count", listed.size()});
    } else {
        const std::size_t size = bytes->size();
        snapshot.representations.emplace_back(chosen->id(), chosen->format_id(), std::move(*bytes), chosen->mime_type());
        TD_DEBUG(kTarget, "restore.build_snapshot selected representation", {"entry_id", entry_id},
                 {"event_id", event_id.str()}, {"restore_rep_id", chosen->id().str()},
                 {"restore_format", chosen->format_id()}, {"restore_mime", chosen->mime_type().value_or("")},
                 {"candidate_count", loaded.size()}, {"restore_size_bytes", size});
    }
    // The write offers one representation of the entry; whether the clipboard holds the entry
    // already, and what a program taking the write over may offer again, is its whole content.
    auto whole = co_await entry_content(loaded, chosen->id());
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    snapshot.written_content = std::move(*whole);
    snapshot.ts_ms = s_.clock->now_ms();
    co_return snapshot;
}

boost::asio::awaitable<std::expected<td_core::clipboard::ContentByKind, Error>> RestoreSelectionUseCase::entry_content(
    const std::vector<SnapshotRepresentation>& loaded, const td_core::RepresentationId& written) {
    std::vector<ClipboardRepresentation> whole;
    for (const auto& r : loaded) {
        // The written one speaks for itself (a file list goes back as checked again).
        if (r.id() == written) continue;
        std::optional<td_core::Bytes> bytes;
        if (r.payload_state().is(td_core::clipboard::PayloadState::Kind::Inline) && r.inline_data()) {
            bytes = *r.inline_data();
        } else if (r.blob_id()) {
            auto blob = co_await s_.blobs->get(*r.blob_id());
            if (!blob) {
                // The written representation is what the restore is for: it goes on without this one.
                TD_WARN(kTarget, "restore: a representation beside the one written could not be read",
                        {"rep_id", r.id().str()}, {"error", blob.error().to_string()});
                continue;
            }
            bytes = std::move(*blob);
        } else {
            // Not stored whole yet (only a preview in hand): no content known for it.
            continue;
        }
        whole.emplace_back(r.id(), r.format_id(), std::move(*bytes), r.mime_type());
        if (!content_kind(whole.back())) whole.pop_back();
    }
    // Hashing a large image keeps a thread busy: not an I/O one.
    auto hash = [whole = std::move(whole)] { return td_core::clipboard::content_by_kind(whole); };
    auto hashed = co_await tdlib::async::run_blocking(std::move(hash));
    if (!hashed) co_return fail(Kind::Internal, hashed.error().to_string());
    co_return std::move(*hashed);
}

boost::asio::awaitable<std::expected<td_core::clipboard::ClipboardWriteDone, Error>> RestoreSelectionUseCase::execute(
    const std::string& entry_id, td_core::clipboard::OwnWriteHeld held) {
    TD_INFO(kTarget, "restore.execute requested", {"entry_id", entry_id});
    if (s_.clipboard_writes_disabled) {
        co_return fail(Kind::WritesDisabled, "System clipboard writes disabled (TD_CLIPBOARD_MODE=passive)");
    }
    auto snapshot = co_await build_snapshot(entry_id);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    auto write = s_.writer->write(std::move(*snapshot), td_core::clipboard::ClipboardWriteIntent::LocalRestore,
                                  std::move(held));
    auto written = co_await std::move(write);
    if (!written) co_return fail(Kind::Write, written.error().to_string());
    co_return *written;
}

}  // namespace td_application::usecases::clipboard_restore::restore_selection
