#pragma once
// The transfer-progress frame: one fixed 34-byte record per unidirectional stream.
//   0      magic 0xC2
//   1..16  the transfer's UUID bytes, in the order of its text form
//   17..24 bytes transferred (big-endian u64)
//   25..32 total bytes (big-endian u64; 0 = unknown)
//   33     status: 1 in progress, 2 completed, 3 failed

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "td_core/ports/transfer_progress.hpp"
#include "tdlib/text/uuid.hpp"

namespace td_infra::network::transfer_progress_wire {

inline constexpr std::uint8_t FRAME_MAGIC = 0xC2;
inline constexpr std::size_t FRAME_SIZE = 34;

using Frame = std::array<std::uint8_t, FRAME_SIZE>;
using td_core::ports::TransferProgressStatus;

struct TransferProgressDecodeError {
    enum class Kind { Io, BadMagic, UnknownStatus };
    Kind kind;
    std::string io;          // Io: the read error's text
    std::uint8_t got = 0;    // BadMagic: the first byte; UnknownStatus: the status byte
    std::uint8_t expected = 0;

    std::string to_string() const;
    friend bool operator==(const TransferProgressDecodeError&, const TransferProgressDecodeError&) = default;
};

struct ProgressFrame {
    tdlib::text::Uuid transfer_id;
    std::uint64_t bytes_transferred = 0;
    std::optional<std::uint64_t> total_bytes;  // a total of 0 reads as absent
    TransferProgressStatus status = TransferProgressStatus::InProgress;
    friend bool operator==(const ProgressFrame&, const ProgressFrame&) = default;
};

// An absent total and a total of 0 give the same bytes.
Frame encode_frame(const ProgressFrame& frame);

// The magic is checked before the status.
std::expected<ProgressFrame, TransferProgressDecodeError> decode_frame(std::span<const std::uint8_t, FRAME_SIZE> bytes);

}  // namespace td_infra::network::transfer_progress_wire
