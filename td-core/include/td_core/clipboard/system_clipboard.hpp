#pragma once
// The system clipboard as the capture and write paths see it, and the policy that decides which
// representations of a snapshot stand for an entry.

#include <expected>
#include <string>
#include <vector>

#include "td_core/clipboard/representation.hpp"
#include "td_core/ids.hpp"

namespace td_core::clipboard {

struct RepresentationSelection {
    RepresentationId primary_rep_id;
    std::vector<RepresentationId> secondary_rep_ids;
    RepresentationId preview_rep_id;
    RepresentationId paste_rep_id;
    friend bool operator==(const RepresentationSelection&, const RepresentationSelection&) = default;
};

struct SelectionPolicyError {
    enum class Kind { NoUsableRepresentation };
    Kind kind = Kind::NoUsableRepresentation;
    std::string to_string() const { return "no usable representations in snapshot"; }
    friend bool operator==(const SelectionPolicyError&, const SelectionPolicyError&) = default;
};

class SelectRepresentationPolicyPort {
public:
    virtual ~SelectRepresentationPolicyPort() = default;
    virtual std::expected<RepresentationSelection, SelectionPolicyError> select(
        const ClipboardSnapshot& snapshot) const = 0;
};

// A failure of the platform clipboard; its message is the display text.
struct ClipboardPlatformError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    friend bool operator==(const ClipboardPlatformError&, const ClipboardPlatformError&) = default;
};

// Both operations block the calling thread (X server round trips, retries).
class SystemClipboardPort {
public:
    virtual ~SystemClipboardPort() = default;
    virtual std::expected<ClipboardSnapshot, ClipboardPlatformError> read_snapshot() = 0;
    virtual std::expected<void, ClipboardPlatformError> write_snapshot(const ClipboardSnapshot& snapshot) = 0;
};

}  // namespace td_core::clipboard
