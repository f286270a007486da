#pragma once
// What another client hands us through a selection property, decoded without the X server: the
// TARGETS answer and the reassembly of an INCR transfer. Kept apart from the XCB code so that
// the decoding can be exercised with any bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "clipboard/platform/linux/x11_selection.hpp"

namespace td_platform::clipboard::platform::linux {

// The atoms of a TARGETS answer: the 32-bit items of a format-32 value (in the client's byte
// order, as XCB returns them). Any other format is not an atom list and gives none; bytes after
// the last whole item are ignored.
std::vector<std::uint32_t> atoms_of_targets(std::uint8_t format, std::span<const std::uint8_t> value);

// An incoming INCR transfer, never holding more than `max_bytes`.
class IncrReassembly {
public:
    explicit IncrReassembly(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    // The value of the INCR property: a 32-bit lower bound of the size, refused above the cap and
    // otherwise reserved. A value too short to hold it announces nothing.
    std::expected<void, ReadFailure> start(std::span<const std::uint8_t> announcement);
    // The most the next chunk may bring.
    std::size_t room() const { return max_bytes_ - data_.size(); }
    // One chunk; true once the transfer is complete (an empty chunk ends it).
    std::expected<bool, ReadFailure> add(std::span<const std::uint8_t> chunk);
    Bytes take() && { return std::move(data_); }

private:
    std::size_t max_bytes_;
    Bytes data_;
};

// Why a transfer was dropped at the cap.
ReadFailure too_large(std::size_t max_bytes);

}  // namespace td_platform::clipboard::platform::linux
