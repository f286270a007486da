#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace td_core {

// Status of one received file; stored as "pending", "transferring", "completed", "failed".
class FileTransferStatus {
public:
    enum Value : std::uint8_t { Pending, Transferring, Completed, Failed };

    constexpr FileTransferStatus(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
    constexpr operator Value() const noexcept { return value_; }  // NOLINT(google-explicit-constructor)

    // Exact, case-sensitive match of the stored text; anything else is nothing.
    static std::optional<FileTransferStatus> parse(std::string_view text) noexcept;
    std::string_view as_str() const noexcept;

private:
    Value value_;
};

}  // namespace td_core
