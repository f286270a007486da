#include "clipboard/platform/linux/selection_data.hpp"

#include <cstring>

#include <fmt/format.h>

namespace td_platform::clipboard::platform::linux {

std::vector<std::uint32_t> atoms_of_targets(std::uint8_t format, std::span<const std::uint8_t> value) {
    if (format != 32) return {};
    std::vector<std::uint32_t> atoms(value.size() / 4);
    if (!atoms.empty()) std::memcpy(atoms.data(), value.data(), atoms.size() * 4);
    return atoms;
}

ReadFailure too_large(std::size_t max_bytes) {
    return ReadFailure{fmt::format("the data is larger than the limit of {} bytes", max_bytes), true};
}

std::expected<void, ReadFailure> IncrReassembly::start(std::span<const std::uint8_t> announcement) {
    if (announcement.size() < 4) return {};
    std::uint32_t announced = 0;
    std::memcpy(&announced, announcement.data(), 4);
    if (announced > max_bytes_) return std::unexpected(too_large(max_bytes_));
    data_.reserve(announced);
    return {};
}

std::expected<bool, ReadFailure> IncrReassembly::add(std::span<const std::uint8_t> chunk) {
    if (chunk.empty()) return true;
    if (chunk.size() > room()) return std::unexpected(too_large(max_bytes_));
    data_.insert(data_.end(), chunk.begin(), chunk.end());
    return false;
}

}  // namespace td_platform::clipboard::platform::linux
