#pragma once
// What one read of the system clipboard yields: a snapshot of offered formats, each with its bytes,
// plus the identity keys under which the daemon recognises content it has seen or written.

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td_core/bytes.hpp"
#include "td_core/clipboard/hash.hpp"
#include "td_core/ids.hpp"

namespace td_core::clipboard {

// One offered format of a snapshot. Immutable once built: copies share its bytes, and its content
// hash is computed on the first request (once, even when several threads ask at the same moment)
// and stored for later ones.
class ClipboardRepresentation {
public:
    ClipboardRepresentation(RepresentationId id, std::string format_id, Bytes bytes,
                            std::optional<std::string> mime_type = std::nullopt);
    // Bytes already shared with other holders. A template so that a braced list of bytes still
    // means the overload above.
    template <std::same_as<SharedBytes> Shared>
    ClipboardRepresentation(RepresentationId id, std::string format_id, Shared bytes,
                            std::optional<std::string> mime_type = std::nullopt)
        : ClipboardRepresentation(std::move(id), std::move(format_id), std::move(mime_type), std::move(bytes)) {}

    const RepresentationId& id() const noexcept { return id_; }
    const std::string& format_id() const noexcept { return format_id_; }
    // Empty for a moved-from value.
    const Bytes& bytes() const noexcept;
    // The same bytes, for holders that outlive this value (never null, even when moved from).
    SharedBytes shared_bytes() const;
    const std::optional<std::string>& mime_type() const noexcept { return mime_type_; }
    std::optional<std::string_view> mime_type_view() const noexcept {
        return mime_type_ ? std::optional<std::string_view>(*mime_type_) : std::nullopt;
    }

    ContentHash content_hash() const;
    // The file-list format test applied to this representation's MIME type and format id.
    bool is_file_list() const;

private:
    ClipboardRepresentation(RepresentationId id, std::string format_id, std::optional<std::string> mime_type,
                            SharedBytes bytes);

    struct HashCache {
        std::once_flag once;
        ContentHash value;
    };

    RepresentationId id_;
    std::string format_id_;
    SharedBytes bytes_;
    std::optional<std::string> mime_type_;
    // Shared by copies, which hold the same bytes; a moved-from value has none.
    std::shared_ptr<HashCache> hash_cache_;
};

// The largest payload the pipeline stores (a blob file's plaintext). A clipboard read stops here:
// each target and the whole snapshot together, so a larger copy is refused, not half kept.
inline constexpr std::uint64_t kMaxPayloadBytes = 500ull << 20;

// One kind of what a user can paste (a file list, plain text, one rich text format such as HTML or
// RTF, an image) and the hash of its bytes. Targets without a MIME type are no kind: they are the
// same content offered again under a program's own names.
struct ContentPiece {
    std::string kind;
    ContentHash hash;
    friend bool operator==(const ContentPiece&, const ContentPiece&) = default;
};
using ContentByKind = std::vector<ContentPiece>;

// The kind a representation's content is, or nothing for a target of no kind.
std::optional<std::string> content_kind(const ClipboardRepresentation& representation);
// The kind of a typed format the reading side names ("text", "html", "rtf", "files", "image").
std::string content_kind_of_format(std::string_view format_id);
// Each representation's kind and hash, once each.
ContentByKind content_by_kind(std::span<const ClipboardRepresentation> representations);
// Adds what `more` holds that `held` does not.
void add_content(ContentByKind& held, const ContentByKind& more);

// Whether `change` is content `held` already has, kind by kind: every kind it offers is held with
// the same bytes under at least one of its targets (fewer kinds, the same under other targets or in
// another order, or beside another encoding of the same text), except a plain
// text added to rich text that had none (a clipboard manager giving it its plain text) and kinds
// named in `unread_kinds` (listed by the owner of what is held, not given when it was read, so a
// program that got them completes it). At least one kind must be held and equal.
bool holds_same_content(const ContentByKind& held, const ContentByKind& change,
                        std::span<const std::string> unread_kinds = {});

// What a change or a write holds, as the daemon knows it again: its content kind by kind, and its
// origin guard key, which alone tells content of no kind.
struct ClipboardContent {
    std::string key;
    ContentByKind kinds;
    friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};
// The same rule for whole contents: kind by kind, by the key where either side has no kind.
bool holds_same_content(const ClipboardContent& held, const ClipboardContent& change);

// Who took the clipboard for a change, as the change notification names it: the owner's window
// and the server time it took the selection at, and whether that window is the one this daemon
// writes the clipboard through.
struct ClipboardOwner {
    std::uint32_t window = 0;
    std::uint32_t since = 0;
    bool daemon = false;
    // Of a write: the clipboard held this content already, so nothing was written and no change
    // follows.
    bool unchanged = false;
    // Of a write that took the clipboard from another program: the content that program offered,
    // read as the write replaced it (nothing when the clipboard held the daemon's own content or
    // nothing readable).
    std::optional<ClipboardContent> replaced;
    // Of a change: the server time it was made (0: not known). The time an owner took the
    // clipboard at may be older: a write takes it at the time of the change it replaces.
    std::uint32_t made_at = 0;
    // Of a write that gives way to a later copy: a program took the clipboard with other content
    // after the write began, and the write left it there (nothing written, no change follows).
    bool superseded = false;
    friend bool operator==(const ClipboardOwner&, const ClipboardOwner&) = default;
};

// The representations of one clipboard read, in the order the clipboard offered them.
struct ClipboardSnapshot {
    std::vector<ClipboardRepresentation> representations;
    // Unix milliseconds when the read finished; becomes the capture time of the event.
    std::int64_t ts_ms = 0;
    // Set by the change watcher: the owner the change notification named.
    std::optional<ClipboardOwner> owner;
    // Of a read: the formats the owner listed but did not give when asked (a program whose data
    // is not ready yet). Known to the reading side only: never stored or sent.
    std::vector<std::string> unread_formats;
    // Of a write of the daemon's own: the content, kind by kind, of the whole entry it wrote, of
    // which the clipboard offers one representation. Known to the writing side only: never stored
    // or sent.
    ContentByKind written_content;
    // Of a write: a copy the user makes while it goes on is the later act, and the write gives way
    // to it (a restore asked for before that copy). Known to the writing side only: never stored
    // or sent.
    bool yields_to_later_copy = false;

    // Sum of the byte lengths of the representations.
    std::uint64_t total_size_bytes() const;
    // The identity key when there is one, else the text form of the snapshot hash.
    std::string origin_guard_key() const;
    // What the clipboard holds with this snapshot: the representations' content kind by kind, with
    // the whole entry a write of the daemon's own offers one representation of.
    ClipboardContent content() const;
    SnapshotHash snapshot_hash() const { return SnapshotHash::compute(representations); }
};

// True for file lists: MIME "text/uri-list" or "file/uri-list", format "files" or
// "public.file-url" (ASCII case ignored), or a format id containing "uri-list".
bool is_file_list_format(std::optional<std::string_view> mime_type, std::string_view format_id);

// "files:", "text:", "rich-text:" or "image:" followed by the content hash text of the first
// representation of the most telling kind; passes run in that order over the whole list.
std::optional<std::string> representation_identity_key(std::span<const ClipboardRepresentation> representations);

// The first representation with at least one byte, or nullptr.
const ClipboardRepresentation* first_non_empty_representation(
    std::span<const ClipboardRepresentation> representations);

// The ids of the given representations, in order, except those equal to the selected one's.
std::vector<RepresentationId> other_representation_ids(std::span<const ClipboardRepresentation> representations,
                                                        const ClipboardRepresentation& selected);

// Entries of a text/uri-list payload: lines trimmed, empty and "#" comment lines dropped, not decoded.
std::vector<std::string> parse_uri_list(std::string_view text);

// The first line that is not blank, trimmed of Unicode white space.
std::optional<std::string_view> first_non_empty_line(std::string_view text);

// Whether any character is Unicode white space.
bool contains_whitespace(std::string_view text);

}  // namespace td_core::clipboard
