/*
 * Converts file transfer states to lower-case words and back; matching is exact, so "Pending"
 * gives nullopt.
 */
#include "td_core/file_transfer_status.hpp"

namespace td_core {

namespace {
// The enum value is the index in both directions, so this order must follow the enum.
constexpr std::string_view kTexts[] = {"pending", "transferring", "completed", "failed"};
}

std::optional<FileTransferStatus> FileTransferStatus::parse(std::string_view text) noexcept {
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
        if (text == kTexts[i]) return FileTransferStatus(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view FileTransferStatus::as_str() const noexcept { return kTexts[value_]; }

}  // namespace td_core
