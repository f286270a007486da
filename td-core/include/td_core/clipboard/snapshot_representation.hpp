#pragma once
// The stored form of one captured representation, with the payload-state invariants that every
// place building one (capture, row mapping, encryption decorators) relies on.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "td_core/bytes.hpp"
#include "td_core/ids.hpp"

namespace td_core::clipboard {

// Where a representation's bytes are. `Failed` carries its error text.
class PayloadState {
public:
    enum class Kind { Inline, BlobReady, Staged, Processing, Failed, Lost };

    // Any kind but Failed; Failed needs its text (use `failed`).
    constexpr PayloadState(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
    static PayloadState failed(std::string last_error) { return PayloadState(Kind::Failed, std::move(last_error)); }

    Kind kind() const noexcept { return kind_; }
    bool is(Kind k) const noexcept { return kind_ == k; }
    // The error text of Failed; empty for every other kind.
    const std::string& last_error() const noexcept { return last_error_; }

    // The variant name ("Inline", "BlobReady", ..., "Failed", "Lost").
    std::string_view name() const noexcept;
    // The variant name, and for Failed the name with its field: Failed { last_error: "…" }.
    std::string debug() const;

    friend bool operator==(const PayloadState&, const PayloadState&) = default;

private:
    PayloadState(Kind kind, std::string last_error) : kind_(kind), last_error_(std::move(last_error)) {}
    Kind kind_;
    std::string last_error_;
};

std::string_view payload_state_kind_name(PayloadState::Kind kind) noexcept;

// A broken invariant of a stored representation; carries the rule's text.
struct SnapshotRepresentationError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    friend bool operator==(const SnapshotRepresentationError&, const SnapshotRepresentationError&) = default;
};

class SnapshotRepresentation {
public:
    // Checks, in order: inline data and blob id not both set; Inline needs inline data; BlobReady
    // needs a blob id; Failed needs last_error equal to its own text. Values are kept unchanged.
    static std::expected<SnapshotRepresentation, SnapshotRepresentationError> create(
        RepresentationId id, std::string format_id, std::optional<std::string> mime_type, std::int64_t size_bytes,
        std::optional<Bytes> inline_data, std::optional<BlobId> blob_id, PayloadState payload_state,
        std::optional<std::string> last_error);

    const RepresentationId& id() const noexcept { return id_; }
    const std::string& format_id() const noexcept { return format_id_; }
    const std::optional<std::string>& mime_type() const noexcept { return mime_type_; }
    std::int64_t size_bytes() const noexcept { return size_bytes_; }
    const std::optional<Bytes>& inline_data() const noexcept { return inline_data_; }
    const std::optional<BlobId>& blob_id() const noexcept { return blob_id_; }
    PayloadState payload_state() const { return payload_state_; }
    const std::optional<std::string>& last_error() const noexcept { return last_error_; }

    friend bool operator==(const SnapshotRepresentation&, const SnapshotRepresentation&) = default;

private:
    SnapshotRepresentation() : payload_state_(PayloadState::Kind::Lost) {}

    RepresentationId id_;
    std::string format_id_;
    std::optional<std::string> mime_type_;
    std::int64_t size_bytes_ = 0;
    std::optional<Bytes> inline_data_;
    std::optional<BlobId> blob_id_;
    PayloadState payload_state_;
    std::optional<std::string> last_error_;
};

// Who caused a clipboard change. Numeric values are stored/compared; keep them.
enum class ClipboardChangeOrigin : std::uint8_t { LocalCapture = 0, LocalRestore = 1, RemotePush = 2 };
// Why the daemon is about to write the clipboard. Same names as the origin in another numeric
// order: convert by name (`to_change_origin`), never by number.
enum class ClipboardWriteIntent : std::uint8_t { LocalRestore = 0, RemotePush = 1, LocalCapture = 2 };

std::string_view to_string(ClipboardChangeOrigin origin) noexcept;
std::string_view to_string(ClipboardWriteIntent intent) noexcept;
ClipboardChangeOrigin to_change_origin(ClipboardWriteIntent intent) noexcept;

}  // namespace td_core::clipboard
