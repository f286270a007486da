#pragma once
// The platform-neutral side of the system clipboard: which offered formats become
// representations of a snapshot, and how a representation is offered back.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/platform/linux/x11_selection.hpp"
#include "td_platform/clipboard/local_clipboard.hpp"

namespace td_platform::clipboard::common {

struct Reading {
    ClipboardSnapshot snapshot;
    // A format was offered whose data could not be read (a lazy owner): worth another reading.
    bool declared_but_unreadable = false;
};

// Unix milliseconds now: the time stamp of a snapshot.
std::int64_t now_ms();

// One reading of the formats the selection's owner offers, at most `max_bytes` in all;
// `hold_bytes` bounds what an owner may send before announcing its size.
// Why a reading failed; `unlisted`: the owner gave no list of its targets (refused it, did not
// answer, or no program owned the clipboard then).
struct ReadingFailure {
    std::string message;
    bool unlisted = false;
};

std::expected<Reading, ReadingFailure> read_formats(platform::linux::X11Selection& x, std::uint64_t max_bytes,
                                                 std::uint64_t hold_bytes);

// The (target, bytes) pairs a representation is offered under, as its type calls for.
using Targets = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
std::expected<Targets, std::string> targets_for(const td_core::clipboard::ClipboardRepresentation& rep);

// What a program reading these targets gets, worked out from their bytes without asking the
// owner: the content of our own write as the watcher, or a program that takes it over, reads it.
std::expected<Reading, ReadingFailure> read_targets(const Targets& targets, std::uint64_t max_bytes);

}  // namespace td_platform::clipboard::common
