/*
 * Decodes selection property values and reassembles chunked transfers under a memory cap. After
 * `start`, each chunk's size goes to `wants`, and its bytes go to `keep` only if that accepted
 * them. `end` turns the two flags set on the way into the outcome.
 */
#include "clipboard/platform/linux/selection_data.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace td_platform::clipboard::platform::linux {

std::vector<std::uint32_t> atoms_of_targets(std::uint8_t format, std::span<const std::uint8_t> value) {
    if (format != 32) return {};
    std::vector<std::uint32_t> atoms(value.size() / 4);
    // The copy works for any alignment of `value`; an empty one may have no pointer to copy from.
    if (!atoms.empty()) std::memcpy(atoms.data(), value.data(), atoms.size() * 4);
    return atoms;
}

ReadFailure too_large(std::size_t max_bytes) {
    return ReadFailure{fmt::format("the data is larger than the limit of {} bytes", max_bytes), true};
}

IncrReassembly::IncrReassembly(std::size_t max_bytes, std::size_t hold_bytes, std::size_t expected_bytes)
    : max_bytes_(max_bytes), keep_limit_(std::min(hold_bytes, max_bytes)) {
    // A size already counted lifts the hold limit, so this pass stores instead of counting again.
    if (expected_bytes > 0) {
        keep_limit_ = max_bytes_;
        data_.reserve(std::min(expected_bytes, max_bytes_));
    }
}

void IncrReassembly::start(std::span<const std::uint8_t> announcement) {
    if (announcement.size() < 4) return;
    std::uint32_t announced = 0;
    std::memcpy(&announced, announcement.data(), 4);
    if (announced > max_bytes_) {
        total_ = announced;
        refused_ = true;
        return;
    }
    keep_limit_ = max_bytes_;
    data_.reserve(std::max<std::size_t>(announced, data_.capacity()));
}

// Swapping with an empty temporary frees the buffer, where clear() would keep its capacity.
void IncrReassembly::drop() { Bytes().swap(data_); }

bool IncrReassembly::wants(std::size_t size) {
    if (refused_) return false;
    // Compared with the room left so the sum cannot wrap: cap 100, total 80, size 30 exceeds 20
    // and gives 101.
    total_ = size > max_bytes_ - std::min(total_, max_bytes_) ? max_bytes_ + 1 : total_ + size;
    if (total_ > max_bytes_) {
        refused_ = true;
        drop();
        return false;
    }
    // Tested after the cap, so a transfer only being counted can still be refused.
    if (counting_) return false;
    if (total_ > keep_limit_) {
        counting_ = true;
        drop();
        return false;
    }
    return true;
}

void IncrReassembly::keep(std::span<const std::uint8_t> chunk) {
    // `wants` counted the chunk's announced size; a shorter value keeps only what came.
    data_.insert(data_.end(), chunk.begin(), chunk.begin() + std::min(chunk.size(), keep_limit_ - data_.size()));
}

IncrReassembly::Outcome IncrReassembly::end() const {
    // Checked first because a counted transfer refused later has both flags set.
    if (refused_) return Outcome::TooLarge;
    if (counting_) return Outcome::ReadAgain;
    return Outcome::Complete;
}

}  // namespace td_platform::clipboard::platform::linux
