#pragma once
// Records of the clipboard history as the local database keeps them: capture events, history
// entries with their representation roles, and thumbnails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td_core/clipboard/hash.hpp"
#include "td_core/clipboard/snapshot_representation.hpp"
#include "td_core/ids.hpp"

namespace td_core::clipboard {

// One captured snapshot; its representations are stored with it.
struct ClipboardEvent {
    EventId event_id;
    std::int64_t captured_at_ms = 0;
    DeviceId source_device;
    SnapshotHash snapshot_hash;
    friend bool operator==(const ClipboardEvent&, const ClipboardEvent&) = default;
};

// One history entry; the history is ordered by active_time_ms, newest first.
struct ClipboardEntry {
    EntryId entry_id;
    EventId event_id;
    std::int64_t created_at_ms = 0;
    std::int64_t active_time_ms = 0;
    std::optional<std::string> title;
    std::int64_t total_size = 0;
    friend bool operator==(const ClipboardEntry&, const ClipboardEntry&) = default;
};

enum class SelectionPolicyVersion { V1 };

// Which of an entry's representations plays which role.
struct ClipboardSelection {
    EntryId entry_id;
    RepresentationId primary_rep_id;
    std::vector<RepresentationId> secondary_rep_ids;
    RepresentationId preview_rep_id;
    RepresentationId paste_rep_id;
    SelectionPolicyVersion policy_version = SelectionPolicyVersion::V1;
    friend bool operator==(const ClipboardSelection&, const ClipboardSelection&) = default;
};

struct RepresentationThumbnail {
    RepresentationId representation_id;
    BlobId thumbnail_blob_id;
    std::string thumbnail_mime_type;
    std::int32_t original_width = 0;
    std::int32_t original_height = 0;
    std::int64_t original_size_bytes = 0;
    std::optional<std::int64_t> created_at_ms;
    friend bool operator==(const RepresentationThumbnail&, const RepresentationThumbnail&) = default;
};

// Result of the conditional payload-state update.
struct ProcessingUpdateOutcome {
    enum class Kind { Updated, StateMismatch, NotFound };
    Kind kind = Kind::NotFound;
    std::optional<SnapshotRepresentation> updated;  // Updated: the row read back after the change
};

}  // namespace td_core::clipboard
