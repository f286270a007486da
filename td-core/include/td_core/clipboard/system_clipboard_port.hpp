#pragma once
// The system clipboard as the daemon sees it: read everything offered as one snapshot, or write
// one snapshot. Both calls block the calling thread (X server round trips).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "td_core/clipboard/representation.hpp"

namespace td_core::clipboard {

struct SystemClipboardError {
    std::string message;
    std::string to_string() const { return message; }
    friend bool operator==(const SystemClipboardError&, const SystemClipboardError&) = default;
};

class SystemClipboardPort {
public:
    virtual ~SystemClipboardPort() = default;
    virtual std::expected<ClipboardSnapshot, SystemClipboardError> read_snapshot() = 0;
    // The ownership the write took: the change it causes names the same window and time.
    virtual std::expected<ClipboardOwner, SystemClipboardError> write_snapshot(const ClipboardSnapshot& snapshot) = 0;
    // The window this clipboard takes the selection with when it writes, if it has one: a change
    // owned by it is a write of this daemon's own, whatever it holds.
    virtual std::optional<std::uint32_t> writer_window() const { return std::nullopt; }
    // What the write that took the clipboard at `since` replaced, as it read it just before (another
    // program's content; it shares the bytes), while no later write has been made: a copy made here
    // later than the entry written over it is put back from it, however large. Nothing when the
    // write replaced no other program's content. Given once: not held after.
    virtual std::shared_ptr<const ClipboardSnapshot> replaced_by_write(std::uint32_t since) {
        (void)since;
        return nullptr;
    }
    // The content of the change a notification named `owner_window` as the owner of: what the
    // clipboard holds now, unless a write of the daemon's own came between.
    virtual std::expected<ClipboardSnapshot, SystemClipboardError> read_change(std::uint32_t owner_window) {
        (void)owner_window;
        return read_snapshot();
    }
};

// The read half alone, for the capture side.
class ClipboardSnapshotReaderPort {
public:
    virtual ~ClipboardSnapshotReaderPort() = default;
    virtual std::expected<ClipboardSnapshot, SystemClipboardError> read_snapshot() = 0;
};

// Which representations stand for an entry.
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

}  // namespace td_core::clipboard
