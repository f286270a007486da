#include "clipboard/common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "clipboard/file_urls.hpp"
#include "td_core/clipboard/link_list.hpp"
#include "td_core/ids.hpp"
#include "td_platform/clipboard/selection_policy.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/image/image.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"

namespace td_platform::clipboard::common {

using td_core::clipboard::ClipboardRepresentation;
using td_core::RepresentationId;
using Bytes = std::vector<std::uint8_t>;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

constexpr const char* kCommon = "td_platform::clipboard::common";

constexpr std::uint64_t kImageFileMaxBytes = 20'971'520;
constexpr std::uint64_t kImageFileInlineBytes = 262'144;

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

ClipboardRepresentation make_rep(std::string format_id, td_core::SharedBytes bytes, std::optional<std::string> mime) {
    return ClipboardRepresentation(RepresentationId(td_core::new_random_id()), std::move(format_id), std::move(bytes),
                                   std::move(mime));
}

std::optional<std::string_view> image_mime_for_extension(std::string_view path) {
    auto ext = detail::path_extension(path);
    if (!ext) return std::nullopt;
    const std::string e = tdlib::text::to_ascii_lower(*ext);
    if (e == "png") return "image/png";
    if (e == "jpg" || e == "jpeg") return "image/jpeg";
    if (e == "gif") return "image/gif";
    if (e == "webp") return "image/webp";
    if (e == "bmp") return "image/bmp";
    if (e == "tif" || e == "tiff") return "image/tiff";
    return std::nullopt;
}

using Representations = std::vector<ClipboardRepresentation>;
// Nothing, or why the copy as a whole is refused.
using Step = std::expected<void, std::string>;

// The formats the owner offers, without the targets that describe the selection itself.
std::vector<std::string> offered_formats(std::vector<std::string> listed) {
    std::vector<std::string> formats;
    for (auto& name : listed) {
        if (name == "TIMESTAMP" || name == "MULTIPLE" || name == "TARGETS" || name == "SAVE_TARGETS") continue;
        formats.push_back(std::move(name));
    }
    TD_DEBUG(kCommon, "Clipboard available formats", {"formats", tdlib::log::Debug{fmt::format("{}", fmt::join(formats, ", "))}});
    return formats;
}

// The targets of one reading. Every target takes from one budget, so the snapshot as a whole stays
// within the cap. A target wanted twice (a typed representation and its raw one) is read once and
// its bytes shared: a second transfer would cost the owner's time and a second buffer of the same
// bytes.
class TargetReader {
public:
    TargetReader(platform::linux::X11Selection& x, std::vector<std::string> formats, std::uint64_t max_bytes,
                 std::uint64_t hold_bytes)
        : x_(&x), formats_(std::move(formats)), max_bytes_(max_bytes), hold_bytes_(hold_bytes) {}
    // Reads the targets' bytes as given, not from the selection's owner.
    TargetReader(const Targets& given, std::uint64_t max_bytes)
        : given_(&given), formats_(names(given)), max_bytes_(max_bytes), hold_bytes_(max_bytes) {}

    const std::vector<std::string>& formats() const { return formats_; }
    bool offered(std::string_view target) const { return std::find(formats_.begin(), formats_.end(), target) != formats_.end(); }
    // Set once a target was larger than what is left of the budget (the copy is refused then), or
    // once the owner left before it gave one (it gives no more).
    const std::optional<std::string>& refused() const { return refused_; }

    std::expected<td_core::SharedBytes, std::string> read(std::string_view target) {
        if (auto earlier = read_before_.find(target); earlier != read_before_.end()) return earlier->second;
        auto data = fetch(target);
        if (!data) {
            if (data.error().too_large) {
                TD_WARN(kCommon, "Clipboard copy refused: larger than the largest payload kept", {"format_id", target},
                        {"limit_bytes", max_bytes_}, {"read_bytes", used_});
                refused_ = fmt::format("clipboard data larger than the limit of {} bytes", max_bytes_);
            }
            if (data.error().owner_left) refused_ = data.error().message;
            return std::unexpected(std::move(data.error().message));
        }
        used_ += data->size();
        auto shared = td_core::share_bytes(std::move(*data));
        read_before_.emplace(std::string(target), shared);
        return shared;
    }

private:
    static std::vector<std::string> names(const Targets& given) {
        std::vector<std::string> out;
        for (const auto& [name, bytes] : given) out.push_back(name);
        return out;
    }
    std::expected<Bytes, platform::linux::ReadFailure> fetch(std::string_view target) {
        const auto left = static_cast<std::size_t>(max_bytes_ - used_);
        if (x_) return x_->read_target(target, left, static_cast<std::size_t>(hold_bytes_));
        const auto it = std::find_if(given_->begin(), given_->end(), [&](const auto& t) { return t.first == target; });
        platform::linux::ReadFailure failure;
        if (it == given_->end()) {
            failure.message = fmt::format("target {} is not offered", target);
            return std::unexpected(std::move(failure));
        }
        if (it->second.size() > left) {
            failure.message = fmt::format("target {} is larger than the limit", target);
            failure.too_large = true;
            return std::unexpected(std::move(failure));
        }
        return it->second;
    }

    platform::linux::X11Selection* x_ = nullptr;
    const Targets* given_ = nullptr;
    std::vector<std::string> formats_;
    std::uint64_t max_bytes_;
    std::uint64_t hold_bytes_;
    std::uint64_t used_ = 0;
    std::map<std::string, td_core::SharedBytes, std::less<>> read_before_;
    std::optional<std::string> refused_;
};

// Plain text, RTF and HTML, each as text, mended where it is not UTF-8.
Step read_texts(TargetReader& reader, Reading& out) {
    struct TextKind {
        const char* target;
        const char* format_id;
        const char* failed;
        const char* read;
    };
    static constexpr std::array<TextKind, 3> kTextKinds = {{
        {"UTF8_STRING", "text", "Failed to read text representation", "Read text representation"},
        {"text/rtf", "rtf", "Failed to read rtf representation", "Read rtf representation"},
        {"text/html", "html", "Failed to read html representation", "Read html representation"},
    }};
    for (const auto& kind : kTextKinds) {
        if (!reader.offered(kind.target)) continue;
        auto data = reader.read(kind.target);
        if (reader.refused()) return std::unexpected(*reader.refused());
        if (!data) {
            TD_WARN(kCommon, kind.failed, {"error", data.error()});
            out.declared_but_unreadable = true;
            out.snapshot.unread_formats.emplace_back(kind.format_id);
            continue;
        }
        // Valid text is kept as read; only ill-formed text is copied while it is mended.
        td_core::SharedBytes text = tdlib::text::is_valid_utf8(as_text(**data))
                                        ? *data
                                        : td_core::share_bytes(to_bytes(tdlib::text::decode_utf8_lossy(as_text(**data))));
        TD_DEBUG(kCommon, kind.read, {"format_id", kind.format_id}, {"size_bytes", text->size()});
        const std::string mime = kind.target == std::string_view("UTF8_STRING") ? "text/plain" : kind.target;
        out.snapshot.representations.push_back(make_rep(kind.format_id, std::move(text), mime));
    }
    return {};
}

// The uri list: the local files it names, or the list as it is when it names none. Returns the
// paths of the local files.
std::expected<std::vector<std::string>, std::string> read_uri_list(TargetReader& reader, Representations& reps) {
    if (!reader.offered("text/uri-list")) return {};
    auto data = reader.read("text/uri-list");
    if (reader.refused()) return std::unexpected(*reader.refused());
    if (!data) {
        TD_WARN(kCommon, "Failed to read files representation", {"error", data.error()});
        return {};
    }
    const std::string_view listed = as_text(**data);
    auto named = detail::files_of_uri_list(listed);
    std::size_t dropped = named.dropped;
    if (named.paths.empty()) {
        // Names no local file (links, plain paths, other hosts' file URLs, only comments or
        // nothing): kept as the list it is, so that its identity is its own bytes.
        dropped = 0;
        td_core::SharedBytes kept = *data;
        if (!tdlib::text::is_valid_utf8(listed)) {
            std::string valid = detail::without_lines_not_utf8(listed, dropped);
            // A list of nothing but such lines is kept as its bytes: they are the copy.
            if (tdlib::text::trim(valid).empty()) {
                dropped = 0;
            } else {
                kept = td_core::share_bytes(to_bytes(valid));
            }
        }
        TD_DEBUG(kCommon, "Read uri list naming no local file", {"format_id", "text/uri-list"}, {"size_bytes", kept->size()});
        reps.push_back(make_rep(std::string(td_core::clipboard::kUriListFormat), std::move(kept), "text/uri-list"));
    } else {
        // The local files as file URLs; the lines that name no local file stay as they are.
        const std::string joined = fmt::format("{}", fmt::join(named.lines, "\n"));
        TD_DEBUG(kCommon, "Read files representation", {"format_id", "files"}, {"size_bytes", joined.size()});
        reps.push_back(make_rep("files", td_core::share_bytes(to_bytes(joined)), "text/uri-list"));
    }
    // One line that cannot be kept as text goes, not the list with its files.
    if (dropped > 0) {
        TD_WARN(kCommon, "Dropped uri-list lines that are not UTF-8", {"format_id", "text/uri-list"},
                {"dropped_lines", static_cast<std::uint64_t>(dropped)});
    }
    return std::move(named.paths);
}

// The offered PNG image, decoded and stored re-encoded as PNG. Returns whether an image was kept.
std::expected<bool, std::string> read_png(TargetReader& reader, Representations& reps) {
    if (!reader.offered("image/png")) {
        TD_DEBUG(kCommon, "Clipboard offers no image format");
        return false;
    }
    TD_DEBUG(kCommon, "Clipboard offers an image format");
    auto data = reader.read("image/png");
    if (reader.refused()) return std::unexpected(*reader.refused());
    std::expected<tdlib::image::Image, std::string> decoded = std::unexpected(std::string());
    // The image is stored re-encoded as PNG, which cannot have a longer side: such a shape is
    // refused from its header, before its pixels take any memory.
    const tdlib::image::DecodeLimits storable{.max_side = tdlib::image::kPortablePngMaxSide};
    if (!data) {
        decoded = std::unexpected(data.error());
    } else if ((*data)->empty()) {
        decoded = std::unexpected(std::string("the image target holds no data"));
    } else if (auto img = tdlib::image::decode(**data, storable)) {
        decoded = std::move(*img);
    } else {
        decoded = std::unexpected(img.error().to_string());
    }
    if (!decoded) {
        TD_WARN(kCommon, "Image format reported as offered but the image cannot be read", {"error", decoded.error()});
        return false;
    }
    TD_DEBUG(kCommon, "Read clipboard image; converting to PNG");
    auto png = tdlib::image::encode_png(*decoded);
    if (!png) {
        TD_WARN(kCommon, "Failed to encode clipboard image as PNG", {"error", png.error().to_string()});
        return false;
    }
    TD_DEBUG(kCommon, "Read image representation", {"format_id", "image"}, {"size_bytes", png->size()});
    reps.push_back(make_rep("image", td_core::share_bytes(std::move(*png)), "image/png"));
    return true;
}

// The first copied file that is an image small enough to travel inline, read from disk.
void read_image_file(const std::vector<std::string>& paths, Representations& reps) {
    for (const auto& path : paths) {
        auto mime = image_mime_for_extension(path);
        if (!mime) continue;
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);  // follows symbolic links
        if (ec) {
            TD_WARN(kCommon, "Failed to stat clipboard image file", {"error", ec.message()}, {"path", path});
            continue;
        }
        if (size == 0 || size > kImageFileMaxBytes) {
            TD_DEBUG(kCommon, "Skipping clipboard image file (size out of range)", {"path", path},
                     {"size_bytes", static_cast<std::uint64_t>(size)});
            continue;
        }
        if (size > kImageFileInlineBytes) {
            TD_DEBUG(kCommon,
                     "Skipping inline image-from-file rep (too large for envelope); files rep + background "
                     "thumbnail will handle it",
                     {"path", path}, {"size_bytes", static_cast<std::uint64_t>(size)}, {"mime", *mime},
                     {"threshold", kImageFileInlineBytes});
            return;
        }
        // The file may have changed since its size was taken: the read holds to the same cap.
        auto bytes = tdlib::fs::read_file_bytes(path, kImageFileInlineBytes);
        if (!bytes) {
            TD_WARN(kCommon, "Failed to read clipboard image file", {"error", bytes.error().message()}, {"path", path});
            continue;
        }
        TD_DEBUG(kCommon, "Loaded image bytes from clipboard file path", {"path", path}, {"size_bytes", bytes->size()},
                 {"mime", *mime});
        reps.push_back(make_rep("image-from-file", td_core::share_bytes(std::move(*bytes)), std::string(*mime)));
        return;
    }
}

// Every other offered target, as its raw bytes.
Step read_raw_targets(TargetReader& reader, Representations& reps) {
    std::set<std::string> seen;
    for (const auto& r : reps) seen.insert(r.format_id());
    for (const auto& name : reader.formats()) {
        if (seen.contains(name)) continue;
        if (tdlib::text::eq_ignore_ascii_case(name, "BarrierOwnership")) {
            TD_DEBUG(kCommon, "Skipping raw buffer representation", {"format_id", name});
            continue;
        }
        auto data = reader.read(name);
        if (reader.refused()) return std::unexpected(*reader.refused());
        if (!data) {
            TD_WARN(kCommon, "Failed to read raw buffer representation", {"format_id", name}, {"error", data.error()});
            continue;
        }
        TD_DEBUG(kCommon, "Read raw buffer representation", {"format_id", name}, {"size_bytes", (*data)->size()});
        reps.push_back(make_rep(name, std::move(*data), std::nullopt));
    }
    return {};
}

}  // namespace

namespace {

std::expected<Reading, ReadingFailure> read_with(TargetReader& reader) {
    Reading out;
    // Dated by when the reading began: an owner slow to answer does not make the content newer.
    out.snapshot.ts_ms = now_ms();
    auto& reps = out.snapshot.representations;
    if (auto texts = read_texts(reader, out); !texts) return std::unexpected(ReadingFailure{texts.error()});
    auto paths = read_uri_list(reader, reps);
    if (!paths) return std::unexpected(ReadingFailure{paths.error()});
    auto have_image = read_png(reader, reps);
    if (!have_image) return std::unexpected(ReadingFailure{have_image.error()});
    if (!*have_image) read_image_file(*paths, reps);
    if (auto raw = read_raw_targets(reader, reps); !raw) return std::unexpected(ReadingFailure{raw.error()});
    return out;
}

}  // namespace

std::expected<Reading, ReadingFailure> read_formats(platform::linux::X11Selection& x, std::uint64_t max_bytes,
                                                 std::uint64_t hold_bytes) {
    auto listed = x.list_targets();
    if (!listed) return std::unexpected(ReadingFailure{listed.error(), true});
    TargetReader reader(x, offered_formats(std::move(*listed)), max_bytes, hold_bytes);
    return read_with(reader);
}

std::expected<Reading, ReadingFailure> read_targets(const Targets& targets, std::uint64_t max_bytes) {
    TargetReader reader(targets, max_bytes);
    return read_with(reader);
}

std::expected<Targets, std::string> targets_for(const ClipboardRepresentation& rep) {
    std::string mime;
    if (rep.mime_type()) {
        mime = *rep.mime_type();
    } else if (auto d = default_mime_for_format(rep.format_id())) {
        mime = *d;
    }
    const std::string_view text = as_text(rep.bytes());
    auto utf8 = [&]() -> std::expected<void, std::string> {
        auto v = tdlib::text::validate_utf8(text);
        if (!v) return std::unexpected(v.error().to_string());
        return {};
    };
    if (mime == "text/plain" || mime == "text/rtf" || mime == "text/html") {
        if (auto v = utf8(); !v) return std::unexpected(v.error());
        return Targets{{mime == "text/plain" ? "UTF8_STRING" : mime, rep.bytes()}};
    }
    if (mime == "text/uri-list" || mime == "file/uri-list") {
        // Written as the bytes kept, whatever they are: a list is copied as bytes, not as text.
        // A list of links goes back as the list it was, under the same target.
        if (td_core::clipboard::is_verbatim_uri_list(rep.format_id(), text)) return Targets{{"text/uri-list", rep.bytes()}};
        // Each local file as its path and its percent-encoded file URL (names with "%", "#", "?",
        // spaces or line breaks survive the paste); every other line as it was listed.
        std::vector<std::string> paths, uris;
        for (std::string_view line : detail::split_lines(text)) {
            line = tdlib::text::trim(line);
            if (line.empty()) continue;
            if (auto p = detail::url_to_local_path(line, true)) {
                auto uri = detail::path_to_file_url(*p);
                uris.push_back(uri ? std::move(*uri) : std::string(line));
                paths.push_back(std::move(*p));
                continue;
            }
            paths.emplace_back(line.starts_with("file://") ? line.substr(7) : line);
            uris.emplace_back(line);
        }
        const std::string crlf_paths = fmt::format("{}", fmt::join(paths, "\r\n"));
        const std::string lf_paths = fmt::format("{}", fmt::join(paths, "\n"));
        const std::string gnome = "copy\n" + fmt::format("{}", fmt::join(uris, "\n"));
        return Targets{
            {"text/plain", to_bytes(crlf_paths)},
            {"text/plain;charset=utf-8", to_bytes(crlf_paths)},
            {"STRING", to_bytes(lf_paths)},
            {"TEXT", to_bytes(lf_paths)},
            {"UTF8_STRING", to_bytes(lf_paths)},
            {"text/uri-list", to_bytes(fmt::format("{}", fmt::join(uris, "\r\n")))},
            {"x-special/gnome-copied-files", to_bytes(gnome)},
            {"x-special/nautilus-clipboard", to_bytes(gnome)},
        };
    }
    if (mime.starts_with("image/")) {
        TD_DEBUG(kCommon, "write_snapshot: writing image to clipboard", {"mime", mime}, {"data_size", rep.bytes().size()},
                 {"format_id", rep.format_id()});
        auto img = tdlib::image::decode(rep.bytes());
        if (!img) {
            const std::string error = img.error().to_string();
            TD_WARN(kCommon, "write_snapshot: failed to decode image bytes", {"mime", mime},
                    {"data_size", rep.bytes().size()}, {"error", error});
            return std::unexpected(error);
        }
        auto png = tdlib::image::encode_png(*img);
        if (!png) return std::unexpected(png.error().to_string());
        return Targets{{"image/png", std::move(*png)}};
    }
    return Targets{{rep.format_id(), rep.bytes()}};
}

}  // namespace td_platform::clipboard::common
