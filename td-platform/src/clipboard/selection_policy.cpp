/*
 * Chooses which representation of a clipboard snapshot is pasted and which is previewed. Each
 * representation that holds bytes is classed by its MIME type and format id, the class becomes a
 * score that depends on the mode, and the top score wins. Whether the snapshot names a single
 * image file is worked out once and fed into both rankings, though it changes only the preview. No
 * state is kept between calls. A separate table maps format names to MIME types.
 */
#include "td_platform/clipboard/selection_policy.hpp"

#include <algorithm>
#include <array>

#include "clipboard/file_urls.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_platform::clipboard {
namespace {

using tdlib::text::eq_ignore_ascii_case;

// Inclusive: an image of exactly 262144 bytes still counts as small enough.
constexpr std::size_t kInlinePreviewLimit = 262'144;
// Lower case, because the extension is lowered before the lookup.
constexpr std::array<std::string_view, 8> kImageExtensions = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff"};

enum class Mode { Paste, Preview };

// Scores only compare within one mode. With HTML, plain text and a PNG, Paste ranks them 90, 80,
// 70 and takes the HTML; Preview ranks them 70, 90, 80 and takes the text.
int score(const ClipboardRepresentation& rep, Mode mode, bool single_image_file) {
    switch (classify_representation(rep)) {
        case RepresentationClass::FileList: return mode == Mode::Paste ? 100 : 95;
        case RepresentationClass::Rich: return mode == Mode::Paste ? 90 : 70;
        case RepresentationClass::PlainText: return mode == Mode::Paste ? 80 : 90;
        case RepresentationClass::Image:
            // Tested before the size limit, so a large image still beats the file list's 95 here.
            if (mode == Mode::Preview && single_image_file) return 100;
            if (eq_ignore_ascii_case(rep.format_id(), "image-from-file")) {
                // Below links (60), so the image stands in for a paste only when little else is
                // offered.
                if (mode == Mode::Paste) return 30;
                return rep.bytes().size() <= kInlinePreviewLimit ? 100 : 80;
            }
            return mode == Mode::Paste ? 70 : 80;
        case RepresentationClass::Link: return 60;
        case RepresentationClass::Other: return 10;
    }
    return 10;
}

// True when some file list names exactly one file, and that file has an image extension.
bool names_single_image_file(const ClipboardSnapshot& snapshot) {
    // Each list is judged alone; paths are not added up across lists.
    for (const auto& rep : snapshot.representations) {
        if (classify_representation(rep) != RepresentationClass::FileList) continue;
        const std::string_view text(reinterpret_cast<const char*>(rep.bytes().data()), rep.bytes().size());
        if (!tdlib::text::is_valid_utf8(text)) continue;
        std::vector<std::string> paths;
        for (std::string_view line : detail::split_lines(text)) {
            line = tdlib::text::trim(line);
            if (line.empty()) continue;
            // Lines that give no local path are not counted, but the same path listed twice counts
            // as two.
            if (auto p = detail::url_to_local_path(line, false)) paths.push_back(std::move(*p));
        }
        if (paths.size() == 1) {
            if (auto ext = detail::path_extension(paths[0])) {
                const std::string lower = tdlib::text::to_ascii_lower(*ext);
                if (std::find(kImageExtensions.begin(), kImageExtensions.end(), lower) != kImageExtensions.end()) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Needs at least one candidate, since front() of an empty vector is undefined. Sorts a copy, so
// the caller's order survives for the secondary ids.
const ClipboardRepresentation* pick(const std::vector<const ClipboardRepresentation*>& candidates, Mode mode,
                                    bool single_image_file) {
    std::vector<const ClipboardRepresentation*> sorted = candidates;
    // Equal scores go to the smaller content, then to the lower format id, then to the lower id,
    // so the result does not hang on the order of the snapshot.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const ClipboardRepresentation* a, const ClipboardRepresentation* b) {
        const int sa = score(*a, mode, single_image_file), sb = score(*b, mode, single_image_file);
        if (sa != sb) return sa > sb;
        if (a->bytes().size() != b->bytes().size()) return a->bytes().size() < b->bytes().size();
        if (a->format_id() != b->format_id()) return a->format_id() < b->format_id();
        return a->id().str() < b->id().str();
    });
    return sorted.front();
}

}  // namespace

// The first match wins, so the order of the tests matters. Without a MIME type the format id is
// not consulted.
RepresentationClass classify_representation(const ClipboardRepresentation& rep) {
    if (!rep.mime_type()) return RepresentationClass::Other;
    const std::string_view mime = *rep.mime_type();
    const std::string_view format = rep.format_id();
    // The prefix test also accepts parameters after the type, as in "text/uri-list;charset=utf-8".
    if (eq_ignore_ascii_case(mime, "text/uri-list") || mime.starts_with("text/uri-list")) return RepresentationClass::FileList;
    if (mime.starts_with("image/")) return RepresentationClass::Image;
    if (eq_ignore_ascii_case(mime, "text/html") || eq_ignore_ascii_case(mime, "text/rtf")) return RepresentationClass::Rich;
    if (eq_ignore_ascii_case(mime, "text/plain")) return RepresentationClass::PlainText;
    const bool textual = mime.starts_with("text/");
    // Comes before the format test: a non-text type containing "url" is a Link even when its
    // format is "files".
    if (!textual && (mime.find("uri") != std::string_view::npos || mime.find("url") != std::string_view::npos)) {
        return RepresentationClass::Link;
    }
    if (!textual && (eq_ignore_ascii_case(format, "files") || format.find("uri-list") != std::string_view::npos)) {
        return RepresentationClass::FileList;
    }
    if (!textual) return RepresentationClass::Other;
    // Remaining text types, such as text/csv, count as plain text.
    return RepresentationClass::PlainText;
}

// Fails only when no representation holds bytes. The primary is the paste choice; a different
// preview choice is also listed among the secondary ids.
std::expected<RepresentationSelection, SelectionPolicyError> SelectRepresentationPolicyV1::select(
    const ClipboardSnapshot& snapshot) const {
    // Points into the snapshot; only ids go into the result.
    std::vector<const ClipboardRepresentation*> candidates;
    for (const auto& rep : snapshot.representations)
        if (!rep.bytes().empty()) candidates.push_back(&rep);
    if (candidates.empty()) return std::unexpected(SelectionPolicyError{});
    const bool single_image_file = names_single_image_file(snapshot);
    const ClipboardRepresentation* paste = pick(candidates, Mode::Paste, single_image_file);
    const ClipboardRepresentation* preview = pick(candidates, Mode::Preview, single_image_file);
    RepresentationSelection out;
    out.primary_rep_id = paste->id();
    out.paste_rep_id = paste->id();
    out.preview_rep_id = preview->id();
    for (const auto* c : candidates)
        if (c != paste) out.secondary_rep_ids.push_back(c->id());
    return out;
}

// Matches exactly, including case; an unknown name gives nullopt. The views refer to string
// literals, so they stay valid after the argument is gone.
std::optional<std::string_view> default_mime_for_format(std::string_view f) {
    if (f == "public.utf8-plain-text" || f == "public.text" || f == "NSStringPboardType" || f == "text") return "text/plain";
    if (f == "public.html" || f == "Apple HTML pasteboard type" || f == "html") return "text/html";
    if (f == "public.rtf" || f == "rtf") return "text/rtf";
    if (f == "public.png" || f == "image") return "image/png";
    if (f == "public.tiff") return "image/tiff";
    if (f == "public.jpeg") return "image/jpeg";
    if (f == "public.file-url" || f == "NSFilenamesPboardType") return "text/uri-list";
    return std::nullopt;
}

}  // namespace td_platform::clipboard
