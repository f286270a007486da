/*
 * Checks the parts of a stored representation against its payload state before building it, and
 * gives fixed names to payload states, change origins and write intents. create is the gate: it
 * returns either a complete object or an error with the first rule broken. The name functions
 * switch over the enums and return an empty view for a value outside them.
 */
#include "td_core/clipboard/snapshot_representation.hpp"

#include "td_core/ids.hpp"

namespace td_core::clipboard {

std::string_view payload_state_kind_name(PayloadState::Kind kind) noexcept {
    switch (kind) {
        case PayloadState::Kind::Inline: return "Inline";
        case PayloadState::Kind::BlobReady: return "BlobReady";
        case PayloadState::Kind::Staged: return "Staged";
        case PayloadState::Kind::Processing: return "Processing";
        case PayloadState::Kind::Failed: return "Failed";
        case PayloadState::Kind::Lost: return "Lost";
    }
    return {};
}

std::string_view PayloadState::name() const noexcept { return payload_state_kind_name(kind_); }

// Only Failed carries extra data. Its error text goes through debug_quoted, so line breaks and
// quotes in it come out escaped.
std::string PayloadState::debug() const {
    if (kind_ != Kind::Failed) return std::string(name());
    return "Failed { last_error: " + debug_quoted(last_error_) + " }";
}

std::expected<SnapshotRepresentation, SnapshotRepresentationError> SnapshotRepresentation::create(
    RepresentationId id, std::string format_id, std::optional<std::string> mime_type, std::int64_t size_bytes,
    std::optional<Bytes> inline_data, std::optional<BlobId> blob_id, PayloadState payload_state,
    std::optional<std::string> last_error) {
    auto fail = [](const char* message) {
        return std::unexpected(SnapshotRepresentationError{message});
    };
    // This holds for every state, so Inline also implies no blob_id and BlobReady implies no
    // inline_data.
    if (inline_data && blob_id) return fail("inline_data and blob_id should not both be set");
    switch (payload_state.kind()) {
        case PayloadState::Kind::Inline:
            if (!inline_data) return fail("payload_state Inline requires inline_data");
            break;
        case PayloadState::Kind::BlobReady:
            if (!blob_id) return fail("payload_state BlobReady requires blob_id");
            break;
        case PayloadState::Kind::Failed:
            if (!last_error) return fail("payload_state Failed requires last_error");
            // The error text is kept both in the state and in its own field. The two must agree,
            // and the check above makes the dereference valid.
            if (*last_error != payload_state.last_error()) {
                return fail("payload_state Failed last_error does not match last_error field");
            }
            break;
        // These states demand neither data nor a blob; both may be absent.
        case PayloadState::Kind::Staged:
        case PayloadState::Kind::Processing:
        case PayloadState::Kind::Lost:
            break;
    }
    // Members are moved in only after the checks have passed, so a half-filled object never leaves
    // this function.
    SnapshotRepresentation r;
    r.id_ = std::move(id);
    r.format_id_ = std::move(format_id);
    r.mime_type_ = std::move(mime_type);
    r.size_bytes_ = size_bytes;
    r.inline_data_ = std::move(inline_data);
    r.blob_id_ = std::move(blob_id);
    r.payload_state_ = std::move(payload_state);
    r.last_error_ = std::move(last_error);
    return r;
}

std::string_view to_string(ClipboardChangeOrigin origin) noexcept {
    switch (origin) {
        case ClipboardChangeOrigin::LocalCapture: return "LocalCapture";
        case ClipboardChangeOrigin::LocalRestore: return "LocalRestore";
        case ClipboardChangeOrigin::RemotePush: return "RemotePush";
    }
    return {};
}

std::string_view to_string(ClipboardWriteIntent intent) noexcept {
    switch (intent) {
        case ClipboardWriteIntent::LocalRestore: return "LocalRestore";
        case ClipboardWriteIntent::RemotePush: return "RemotePush";
        case ClipboardWriteIntent::LocalCapture: return "LocalCapture";
    }
    return {};
}

// Each intent maps to the origin of the same name. A value outside the enum is treated as
// LocalCapture.
ClipboardChangeOrigin to_change_origin(ClipboardWriteIntent intent) noexcept {
    switch (intent) {
        case ClipboardWriteIntent::LocalRestore: return ClipboardChangeOrigin::LocalRestore;
        case ClipboardWriteIntent::RemotePush: return ClipboardChangeOrigin::RemotePush;
        case ClipboardWriteIntent::LocalCapture: return ClipboardChangeOrigin::LocalCapture;
    }
    return ClipboardChangeOrigin::LocalCapture;
}

}  // namespace td_core::clipboard
