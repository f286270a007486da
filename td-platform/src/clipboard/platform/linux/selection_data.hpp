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

// An incoming INCR transfer, told the size of each chunk before its bytes. It never holds more
// than `max_bytes`, and of a transfer that announces no size at most `hold_bytes`: past that it
// only counts, so a transfer that turns out too large has cost no memory, and one that fits is
// read again with its size known. A refused transfer is still read to its end (chunks dropped
// unread), so the owner is not left waiting for us.
class IncrReassembly {
public:
    // `expected_bytes`: the size a previous count of the same data found, reserved up front.
    IncrReassembly(std::size_t max_bytes, std::size_t hold_bytes, std::size_t expected_bytes = 0);

    // The value of the INCR property: a 32-bit lower bound of the size. Above the cap the transfer
    // is refused; otherwise it is reserved and kept up to the cap. A value too short to hold it
    // announces nothing.
    void start(std::span<const std::uint8_t> announcement);
    // Whether the next chunk, of `size` bytes (not 0), is to be fetched and passed to `keep`;
    // if not it is dropped unread.
    bool wants(std::size_t size);
    // The bytes of a chunk `wants` accepted (at most the size it was told).
    void keep(std::span<const std::uint8_t> chunk);
    // Once past the cap nothing is kept any more.
    bool refused() const { return refused_; }

    enum class Outcome { Complete, TooLarge, ReadAgain };
    // After the closing empty chunk: `Complete` with the bytes in `take`, `TooLarge`, or
    // `ReadAgain` when the data fits but was only counted (`total` bytes).
    Outcome end() const;
    std::size_t total() const { return total_; }
    Bytes take() && { return std::move(data_); }

private:
    void drop();

    std::size_t max_bytes_;
    std::size_t keep_limit_;
    std::size_t total_ = 0;
    bool counting_ = false;
    bool refused_ = false;
    Bytes data_;
};

// Why a transfer was dropped at the cap.
ReadFailure too_large(std::size_t max_bytes);

}  // namespace td_platform::clipboard::platform::linux
