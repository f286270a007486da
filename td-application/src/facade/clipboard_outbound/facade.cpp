/*
 * Sends a clipboard capture out: the snapshot itself, plus blobs for copied files and for large
 * images. dispatch_capture finds the file paths, reads their sizes off the executor's thread, lets
 * the planner decide what goes, publishes the blobs and finally hands the snapshot and the blob
 * references to the sync facade. That order matters, because the message carries the tickets that
 * publishing returns. A failed publish ends the dispatch before the message is sent.
 */
#include "td_application/facade/clipboard_outbound/facade.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/url.hpp"
#include "usecases/clipboard_sync/file_list.hpp"

namespace td_application::facade::clipboard_outbound {

namespace {

constexpr std::string_view kTarget = "td_application::facade::clipboard_outbound";

namespace pc = usecases::clipboard_sync::payload_codec;
using td_core::clipboard::ClipboardChangeOrigin;
using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::OutboundDispatchOutcome;
using Outcome = std::expected<OutboundDispatchOutcome, tdlib::error::Error>;

OutboundDispatchOutcome skipped(std::string reason) {
    OutboundDispatchOutcome out;
    out.kind = OutboundDispatchOutcome::Kind::Skipped;
    out.reason = std::move(reason);
    return out;
}

std::unexpected<tdlib::error::Error> failed(std::string text) { return std::unexpected(tdlib::error::Error::msg(std::move(text))); }

// Whole milliseconds of a monotonic clock.
std::int64_t since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

using usecases::clipboard_sync::names_files;

struct Metadata {
    bool directory = false;
    std::uint64_t size = 0;
};

// The file's metadata, following links; the error's text otherwise.
std::expected<Metadata, std::string> read_metadata(const std::filesystem::path& path) {
    struct stat st {};
    // errno is read in the same statement as the failed call, before another library call can
    // overwrite it.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return Metadata{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

// The MIME type decides alone when there is one: a representation with format "image" but MIME
// "text/plain" does not count as an image. The format name is consulted only when no MIME type is
// set.
bool travels_as_image(const ClipboardRepresentation& rep) {
    if (const auto& mime = rep.mime_type()) return tdlib::text::starts_with_ignore_ascii_case(*mime, "image/");
    // A raw X target keeps its name as its format: "image/png" read as it was offered.
    return tdlib::text::eq_ignore_ascii_case(rep.format_id(), "image") ||
           tdlib::text::starts_with_ignore_ascii_case(rep.format_id(), "image/");
}

// Collects the local paths named by file URLs in the snapshot's file lists. One copy can offer the
// same list under several representations, so duplicates are removed at the end. Lines that are
// not file URLs, or that cannot be turned into a path, are dropped without an error, and an empty
// result simply means no files.
std::vector<std::filesystem::path> extract_file_paths(const td_core::clipboard::ClipboardSnapshot& snapshot) {
    std::vector<std::filesystem::path> paths;
    for (const auto& rep : snapshot.representations) {
        if (!names_files(rep)) continue;
        const std::string_view text(reinterpret_cast<const char*>(rep.bytes().data()), rep.bytes().size());
        // Text that is not valid UTF-8 drops the whole representation, not just the bad line.
        if (!tdlib::text::is_valid_utf8(text)) continue;
        std::size_t at = 0;
        // Walks the lines without needing a final newline. For "a\nb" (size 3) the first pass has
        // at 0 and end 1, the second at 2 and end 3, and then at becomes 4 and the loop stops.
        // When no newline is left, find returns npos and min cuts it to the text's size. A
        // position equal to the size is still valid for substr and gives an empty line.
        while (at <= text.size()) {
            const auto end = std::min(text.find('\n', at), text.size());
            const auto line = tdlib::text::trim(text.substr(at, end - at));
            at = end + 1;
            // In a URI list a line that starts with '#' is a comment.
            if (line.empty() || line.front() == '#') continue;
            auto url = tdlib::url::Url::parse(line);
            if (!url || !tdlib::url::is_file_scheme(url->scheme())) continue;
            if (auto path = tdlib::url::file_url_to_path(*url)) paths.emplace_back(std::move(*path));
        }
    }
    // std::unique removes only neighbouring duplicates, so the paths are sorted first. The result
    // is therefore in path order, not in the order of the list.
    if (paths.size() >= 2) {
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    }
    return paths;
}

ClipboardOutboundFacade::ClipboardOutboundFacade(std::shared_ptr<td_core::SettingsPort> settings,
                                                 std::shared_ptr<clipboard_sync::ClipboardSyncFacade> sync,
                                                 std::shared_ptr<blob_transfer::BlobTransferFacade> blobs)
    : planner_(std::move(settings)), sync_(std::move(sync)), blobs_(std::move(blobs)) {}

boost::asio::awaitable<Outcome> ClipboardOutboundFacade::dispatch_capture(std::string entry_id_text,
                                                                          td_core::clipboard::ClipboardSnapshot snapshot,
                                                                          ClipboardChangeOrigin origin) {
    // Content that came from another device is stopped before any work is done; sending it out
    // again would echo it between devices.
    if (origin == ClipboardChangeOrigin::RemotePush) co_return skipped("remote_push_echo");
    const auto started = std::chrono::steady_clock::now();
    const td_core::EntryId entry_id(entry_id_text);
    // Counted now because the snapshot is moved into the planner before the count is logged.
    const auto snapshot_rep_count = snapshot.representations.size();

    // Only a local capture is searched for files. For other origins the list stays empty, so the
    // loop below does not run and the planner gets no file candidates.
    const auto paths = origin == ClipboardChangeOrigin::LocalCapture ? extract_file_paths(snapshot) : std::vector<std::filesystem::path>{};
    auto phase = std::chrono::steady_clock::now();
    std::vector<sync_planner::planner::FileCandidate> candidates;
    // Starts as the number of distinct paths and is lowered for folders only. An unreadable file
    // stays counted although it is no candidate: with five paths, one a folder and one unreadable,
    // the planner gets a count of 4 and 3 candidates, and can tell that a file is missing.
    std::size_t extracted_paths_count = paths.size();
    std::uint64_t total_file_bytes = 0;
    for (const auto& path : paths) {
        // Named: no temporaries in a co_await (HACKING.md).
        auto job = [path] { return read_metadata(path); };
        auto read = co_await tdlib::async::run_blocking(std::move(job));
        // Folds two kinds of failure into one: the blocking job could not be run, or it ran and
        // stat failed. Either way the file is left out and the capture goes on.
        const std::expected<Metadata, std::string> metadata =
            read ? std::move(*read) : std::expected<Metadata, std::string>(std::unexpected(read.error().to_string()));
        if (!metadata) {
            TD_WARN(kTarget, "排除无法读取元数据的剪贴板文件", {"error", metadata.error()}, {"file", path.string()});
            continue;
        }
        // A folder cannot be sent as one blob: it is left out, and the list text still goes.
        if (metadata->directory) {
            TD_WARN(kTarget, "outbound: copied folder left out of file sync", {"file", path.string()});
            --extracted_paths_count;
            continue;
        }
        candidates.push_back({path, metadata->size});
        // The sum stops at the largest 64-bit value instead of wrapping round. It is used for
        // logging only.
        total_file_bytes = metadata->size > std::numeric_limits<std::uint64_t>::max() - total_file_bytes
                               ? std::numeric_limits<std::uint64_t>::max()
                               : total_file_bytes + metadata->size;
    }
    const auto metadata_ms = since(phase);

    phase = std::chrono::steady_clock::now();
    auto plan = co_await planner_.plan(origin, std::move(snapshot), std::move(candidates), extracted_paths_count);
    const auto plan_ms = since(phase);
    // Without a clipboard part nothing is sent, and since this comes before the publish phase no
    // blob is published either.
    if (!plan.clipboard) {
        TD_INFO(kTarget, "outbound: dispatch_capture skipped (planner suppressed)", {"entry_id", entry_id_text},
                {"metadata_ms", metadata_ms}, {"plan_ms", plan_ms});
        co_return skipped("planner_suppressed");
    }
    TD_INFO(kTarget, "outbound: dispatch_capture entering publish phase", {"entry_id", entry_id_text},
            {"snapshot_rep_count", snapshot_rep_count}, {"extracted_paths_count", extracted_paths_count},
            {"file_candidate_count", plan.files.size()}, {"total_file_bytes", total_file_bytes}, {"metadata_ms", metadata_ms},
            {"plan_ms", plan_ms});

    std::vector<pc::BlobRef> refs;
    phase = std::chrono::steady_clock::now();
    // Files go first, one at a time, so their references come before the image references in refs.
    for (const auto& file : plan.files) {
        const auto file_started = std::chrono::steady_clock::now();
        std::optional<td_core::EntryId> owner(entry_id);
        std::filesystem::path path(file.path);
        auto published = co_await blobs_->publish_path(std::move(owner), std::move(path));
        if (!published) co_return failed(published.error().to_string());
        TD_INFO(kTarget, "outbound: file blob published (streaming)", {"entry_id", entry_id_text}, {"file", file.path.string()},
                {"size_bytes", file.size_bytes}, {"reused_existing", published->reused_existing}, {"publish_ms", since(file_started)});
        // The last field tells the two kinds of reference apart. A file leaves it empty, while an
        // image taken out of the snapshot stores the index of the representation it belongs to. An
        // empty file name is sent as absent rather than as an empty string.
        refs.push_back(pc::BlobRef{std::move(published->ticket.bytes), entry_id,
                                   file.file_name.empty() ? std::nullopt : std::optional<std::string>(file.file_name), std::nullopt,
                                   file.size_bytes, std::nullopt});
    }
    const auto publish_files_ms = since(phase);

    phase = std::chrono::steady_clock::now();
    auto& reps = plan.clipboard->representations;
    // Replaces large images in the planned snapshot by blob references. Slots are overwritten in
    // place and none is removed, so each index stored in a reference still points at the right
    // representation when the message is sent.
    for (std::size_t index = 0; index < reps.size(); ++index) {
        const auto& rep = reps[index];
        // An image of exactly kInlineImageLimit bytes stays inline; one byte more makes it a blob.
        // Large representations that are not images stay inline whatever their size.
        if (rep.bytes().size() <= kInlineImageLimit || !travels_as_image(rep)) continue;
        // The index is stored as 32 bits in the reference. Checking it before publishing keeps the
        // cast further down from cutting it off.
        if (index > std::numeric_limits<std::uint32_t>::max()) co_return failed(fmt::format("representation index {} cannot fit u32", index));
        // rep refers to the slot that is overwritten below, so the size, the MIME type and the
        // bytes are all taken first. Read after the overwrite, the size would be 0.
        const auto size_bytes = rep.bytes().size();
        // Without a MIME type the format names the image's type only when it is one.
        const std::optional<std::string> mime =
            rep.mime_type() ? rep.mime_type()
            : tdlib::text::starts_with_ignore_ascii_case(rep.format_id(), "image/") ? std::optional<std::string>(rep.format_id())
                                                                                     : std::nullopt;
        auto bytes = rep.shared_bytes();  // shared with the capture, not copied
        // The representation goes out empty; the receiver puts the blob's bytes back in its place.
        reps[index] = ClipboardRepresentation(rep.id(), rep.format_id(), td_core::Bytes{}, rep.mime_type());
        const auto image_started = std::chrono::steady_clock::now();
        std::optional<td_core::EntryId> owner(entry_id);
        auto published = co_await blobs_->publish_bytes(std::move(owner), std::move(bytes));

        if (!published) co_return failed(published.error().to_string());
        TD_INFO(kTarget, "outbound: oversized inline rep published as blob", {"entry_id", entry_id_text},
                {"representation_index", index}, {"size_bytes", size_bytes}, {"mime", mime.value_or("")},
                {"reused_existing", published->reused_existing}, {"publish_ms", since(image_started)});
        refs.push_back(pc::BlobRef{std::move(published->ticket.bytes), entry_id, std::nullopt, mime, size_bytes,
                                   static_cast<std::uint32_t>(index)});
    }
    const auto publish_inline_ms = since(phase);

    phase = std::chrono::steady_clock::now();
    // Taken before refs is moved into the dispatch call; the log line and the outcome both need it
    // afterwards.
    const auto blob_ref_count = refs.size();
    std::expected<clipboard_sync::DispatchReport, DispatchEntryError> report;
    if (refs.empty()) {
        report = co_await sync_->dispatch_snapshot(std::move(*plan.clipboard), origin);
    } else {
        report = co_await sync_->dispatch_snapshot_with_blob_refs(std::move(*plan.clipboard), std::move(refs), origin);
    }
    const auto dispatch_ms = since(phase);
    if (!report) co_return failed(report.error().to_string());
    // An entry over the size limit is not treated as a failure here. It is logged, and the
    // report's counts still reach the caller in a normal outcome.
    if (const auto& over = report->oversized) {
        TD_WARN(kTarget, "outbound: entry too large to send; not sent", {"entry_id", entry_id_text},
                {"size_bytes", over->size_bytes}, {"limit_bytes", over->limit_bytes},
                {"limit", over->sealed ? "sealed message" : "payload"},
                {"errored", report->errored});
    }
    TD_INFO(kTarget, "outbound: dispatch_capture completed", {"entry_id", entry_id_text}, {"blob_ref_count", blob_ref_count},
            {"publish_files_ms", publish_files_ms}, {"publish_inline_ms", publish_inline_ms}, {"dispatch_ms", dispatch_ms},
            {"total_ms", since(started)}, {"accepted", report->accepted}, {"offline", report->offline}, {"errored", report->errored});
    // The kind keeps its default value; only skipped() sets it explicitly.
    OutboundDispatchOutcome out;
    out.accepted = report->accepted;
    out.duplicate = report->duplicate_ignored;
    out.offline = report->offline;
    out.errored = report->errored;
    out.blob_ref_count = blob_ref_count;
    co_return out;
}

}  // namespace td_application::facade::clipboard_outbound
