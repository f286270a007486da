/*
 * Holds clipboard data as representations with shared bytes, and decides what kind of content they
 * are and whether two clipboards hold the same content. The format checks feed both the single
 * identity key, which names the best representation, and the list of kind and hash pairs, which
 * names them all. Both rest on content_hash, which is cached. Comparison works on the pairs and
 * falls back to the keys when either side has none. The line helpers at the end read URI lists and
 * text.
 */
#include "td_core/clipboard/representation.hpp"
#include "td_core/clipboard/link_list.hpp"

#include <algorithm>

#include "tdlib/text/utf8.hpp"

namespace td_core::clipboard {

namespace {
// One empty buffer stands in wherever a pointer is null, so readers get a valid reference without
// an allocation for each call.
const SharedBytes& no_bytes() {
    static const SharedBytes empty = std::make_shared<const Bytes>();
    return empty;
}
}  // namespace

ClipboardRepresentation::ClipboardRepresentation(RepresentationId id, std::string format_id, Bytes bytes,
                                                 std::optional<std::string> mime_type)
    : ClipboardRepresentation(std::move(id), std::move(format_id), std::move(mime_type),
                              share_bytes(std::move(bytes))) {}

// The public-style arguments of the other constructor end up here too. A null buffer is replaced
// at once, and each new representation starts with its own unfilled hash cache.
ClipboardRepresentation::ClipboardRepresentation(RepresentationId id, std::string format_id,
                                                 std::optional<std::string> mime_type, SharedBytes bytes)
    : id_(std::move(id)), format_id_(std::move(format_id)), bytes_(bytes ? std::move(bytes) : no_bytes()),
      mime_type_(std::move(mime_type)), hash_cache_(std::make_shared<HashCache>()) {}

// The reference points into the shared buffer, so it must not outlive the last holder of that
// buffer.
const Bytes& ClipboardRepresentation::bytes() const noexcept { return bytes_ ? *bytes_ : *no_bytes(); }

SharedBytes ClipboardRepresentation::shared_bytes() const { return bytes_ ? bytes_ : no_bytes(); }

// With a cache, the first caller computes the hash and concurrent callers wait for it in
// call_once; later calls just read the value. This relies on the bytes staying the same after
// construction. Without a cache the hash is computed on each call.
ContentHash ClipboardRepresentation::content_hash() const {
    if (!hash_cache_) return ContentHash::of(std::span<const std::uint8_t>(bytes()));
    std::call_once(hash_cache_->once,
                   [this] { hash_cache_->value = ContentHash::of(std::span<const std::uint8_t>(bytes())); });
    return hash_cache_->value;
}

bool ClipboardRepresentation::is_file_list() const { return is_file_list_format(mime_type_view(), format_id_); }

// Counts each representation in full, even when two of them share one buffer.
std::uint64_t ClipboardSnapshot::total_size_bytes() const {
    std::uint64_t total = 0;
    for (const auto& r : representations) total += r.bytes().size();
    return total;
}

// Falls back to the hash of the whole snapshot when no representation is a file list, text, rich
// text or image, so there is a key in either case.
std::string ClipboardSnapshot::origin_guard_key() const {
    if (auto key = representation_identity_key(representations)) return *std::move(key);
    return snapshot_hash().to_string();
}

ClipboardContent ClipboardSnapshot::content() const {
    ClipboardContent out{origin_guard_key(), content_by_kind(representations)};
    // written_content adds kinds for comparison but has no part in the key, which comes from the
    // snapshot itself.
    add_content(out.kinds, written_content);
    return out;
}

// The MIME type must match in full, while the format id may merely contain "uri-list". A format id
// of "text/uri-list;charset=utf-8" therefore counts as a file list.
bool is_file_list_format(std::optional<std::string_view> mime_type, std::string_view format_id) {
    if (mime_type && (tdlib::text::eq_ignore_ascii_case(*mime_type, "text/uri-list") ||
                      tdlib::text::eq_ignore_ascii_case(*mime_type, "file/uri-list"))) {
        return true;
    }
    if (tdlib::text::eq_ignore_ascii_case(format_id, "files") || tdlib::text::eq_ignore_ascii_case(format_id, "public.file-url")) return true;
    return tdlib::text::to_ascii_lower(format_id).find("uri-list") != std::string::npos;
}

namespace {

// The format id is tried even when a MIME type is present but is something else, so "text/html"
// under the format id "text" is still plain text.
bool is_plain_text(const ClipboardRepresentation& r) {
    if (const auto& mime = r.mime_type()) {
        if (tdlib::text::eq_ignore_ascii_case(*mime, "text/plain") || tdlib::text::to_ascii_lower(*mime).starts_with("text/plain;") ||
            tdlib::text::eq_ignore_ascii_case(*mime, "public.utf8-plain-text")) {
            return true;
        }
    }
    return tdlib::text::eq_ignore_ascii_case(r.format_id(), "text");
}

// The "text/" prefix also covers plain text and URI lists, so callers must test for those first.
bool is_rich_text(const ClipboardRepresentation& r) {
    if (r.mime_type() && r.mime_type()->starts_with("text/")) return true;
    return tdlib::text::eq_ignore_ascii_case(r.format_id(), "html") || tdlib::text::eq_ignore_ascii_case(r.format_id(), "rtf");
}

bool is_image(const ClipboardRepresentation& r) {
    if (r.mime_type() && r.mime_type()->starts_with("image/")) return true;
    return tdlib::text::eq_ignore_ascii_case(r.format_id(), "image");
}

}  // namespace

std::optional<std::string> representation_identity_key(std::span<const ClipboardRepresentation> representations) {
    struct Pass {
        std::string_view prefix;
        bool (*matches)(const ClipboardRepresentation&);
    };
    static constexpr Pass kPasses[] = {
        {"files:", [](const ClipboardRepresentation& r) { return r.is_file_list(); }},
        {"text:", is_plain_text},
        {"rich-text:", is_rich_text},
        {"image:", is_image},
    };
    // Kinds are the outer loop, so a better kind wins over an earlier position: an HTML
    // representation followed by a plain text one yields "text:" and the hash of the second. Among
    // equals the first one wins.
    for (const auto& pass : kPasses) {
        for (const auto& r : representations) {
            if (pass.matches(r)) return std::string(pass.prefix) + r.content_hash().to_string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> content_kind(const ClipboardRepresentation& r) {
    // In the identity key's order: a file list has a text MIME type too.
    if (r.is_file_list()) return std::string("files");
    if (is_plain_text(r)) return std::string("text");
    if (is_rich_text(r)) {
        // With no MIME type, is_rich_text can only have matched the format id html or rtf, so this
        // gives "text/html" or "text/rtf".
        if (!r.mime_type()) return content_kind_of_format(r.format_id());
        std::string_view mime = *r.mime_type();
        // Parameters are cut off so that "text/html;charset=utf-8" and "text/html" are one kind.
        // With no semicolon, find returns npos and substr keeps the whole text.
        mime = mime.substr(0, mime.find(';'));
        return tdlib::text::to_ascii_lower(tdlib::text::trim(mime));
    }
    if (is_image(r)) return std::string("image");
    return std::nullopt;
}

// Maps the two rich format ids to the MIME names content_kind uses, so both spellings compare
// equal; another id is only lower-cased.
std::string content_kind_of_format(std::string_view format_id) {
    const std::string id = tdlib::text::to_ascii_lower(format_id);
    if (id == "html") return "text/html";
    if (id == "rtf") return "text/rtf";
    return id;
}

ContentByKind content_by_kind(std::span<const ClipboardRepresentation> representations) {
    ContentByKind out;
    for (const auto& r : representations) {
        auto kind = content_kind(r);
        if (!kind) continue;
        ContentPiece piece{std::move(*kind), r.content_hash()};
        // The same content offered twice under one kind is kept once, in order of first
        // appearance. Different bytes under one kind stay as separate pieces.
        if (std::ranges::find(out, piece) == out.end()) out.push_back(std::move(piece));
    }
    return out;
}

void add_content(ContentByKind& held, const ContentByKind& more) {
    for (const auto& piece : more) {
        if (std::ranges::find(held, piece) == held.end()) held.push_back(piece);
    }
}

// True when the change offers at least one piece already held and nothing that speaks against it.
// With text A and HTML B held, a change of text A alone matches, text C does not, and text A with
// an unheld image fails unless "image" is in unread_kinds.
bool holds_same_content(const ContentByKind& held, const ContentByKind& change, std::span<const std::string> unread_kinds) {
    const auto held_kind = [&](std::string_view kind) {
        return std::ranges::any_of(held, [&](const ContentPiece& p) { return p.kind == kind; });
    };
    const bool held_rich = std::ranges::any_of(held, [](const ContentPiece& p) { return p.kind.starts_with("text/"); });
    const auto change_holds = [&](std::string_view kind) {
        return std::ranges::any_of(change, [&](const ContentPiece& p) { return p.kind == kind && std::ranges::find(held, p) != held.end(); });
    };
    bool shared = false;
    for (const auto& piece : change) {
        if (held_kind(piece.kind)) {
            // A kind held whose bytes the change offers under none of its targets: the user copied
            // other content. The same text offered again in another encoding as well (Latin-1 under
            // TEXT beside UTF8_STRING) is still the text held.
            if (!change_holds(piece.kind)) return false;
            shared = true;
            continue;
        }
        // A kind listed as unread proves nothing either way, so it is passed over without counting
        // as shared.
        if (std::ranges::find(unread_kinds, piece.kind) != unread_kinds.end()) continue;
        // Held rich text without held plain text tolerates plain text in the change, but this
        // alone does not make a match.
        if (piece.kind == "text" && held_rich) continue;
        return false;
    }
    // Still false if the change was empty or had only passed-over pieces.
    return shared;
}

bool holds_same_content(const ClipboardContent& held, const ClipboardContent& change) {
    // Without pieces on one side there is nothing to compare by kind, so the keys decide.
    if (held.kinds.empty() || change.kinds.empty()) return held.key == change.key;
    return holds_same_content(held.kinds, change.kinds);
}

// The pointer refers into the caller's span and is null when all representations are empty or
// there are none.
const ClipboardRepresentation* first_non_empty_representation(std::span<const ClipboardRepresentation> representations) {
    for (const auto& r : representations) {
        if (!r.bytes().empty()) return &r;
    }
    return nullptr;
}

std::vector<RepresentationId> other_representation_ids(std::span<const ClipboardRepresentation> representations,
                                                        const ClipboardRepresentation& selected) {
    std::vector<RepresentationId> out;
    for (const auto& r : representations) {
        // Compares ids instead of addresses, so selected may be a copy from elsewhere.
        if (r.id() != selected.id()) out.push_back(r.id());
    }
    return out;
}

namespace {

// Calls `fn` with each line: split at "\n", a "\r" right before it dropped, no empty last line
// after a final line feed.
template <class Fn>
bool for_each_line(std::string_view text, Fn&& fn) {
    // Stops early and returns true once fn returns true. "a\r\nb\n" gives "a" and "b": after the
    // last line feed the text is empty and the loop ends. A "\r" at the very end without a line
    // feed is kept.
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (fn(line)) return true;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return false;
}

}  // namespace

std::vector<std::string> parse_uri_list(std::string_view text) {
    std::vector<std::string> out;
    for_each_line(text, [&](std::string_view line) {
        auto trimmed = tdlib::text::trim(line);
        // Blank lines and "#" comment lines are dropped; returning false keeps the walk going to
        // the end.
        if (!trimmed.empty() && !trimmed.starts_with('#')) out.emplace_back(trimmed);
        return false;
    });
    return out;
}

bool is_link_list(std::string_view uri_list_text) {
    const auto entries = parse_uri_list(uri_list_text);
    // all_of is true for an empty range, so a list of only comments must be turned away here.
    if (entries.empty()) return false;
    return std::ranges::all_of(entries, [](std::string_view entry) {
        // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        const std::string_view scheme = entry.substr(0, colon);
        const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (!alpha(scheme.front())) return false;
        for (char c : scheme) {
            if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
        }
        // One file entry makes the whole list something other than links.
        return !tdlib::text::eq_ignore_ascii_case(scheme, "file");
    });
}

bool is_verbatim_uri_list(std::string_view format_id, std::string_view uri_list_text) {
    return tdlib::text::eq_ignore_ascii_case(format_id, kUriListFormat) || is_link_list(uri_list_text);
}

// The result is a view, so the caller must keep text alive while using it.
std::optional<std::string_view> first_non_empty_line(std::string_view text) {
    std::optional<std::string_view> found;
    for_each_line(text, [&](std::string_view line) {
        auto trimmed = tdlib::text::trim(line);
        if (trimmed.empty()) return false;
        found = trimmed;
        return true;
    });
    return found;
}

bool contains_whitespace(std::string_view text) { return tdlib::text::contains_whitespace(text); }

}  // namespace td_core::clipboard
