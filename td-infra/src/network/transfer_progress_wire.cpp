/*
 * Packs a transfer progress report into a fixed-size frame and unpacks it again. The layout is a
 * magic byte, the transfer id from offset 1, two 64-bit counters at 17 and 25, and a status byte
 * at 33; encode_frame and decode_frame must agree on these offsets.
 */
#include "td_infra/network/transfer_progress_wire.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace td_infra::network::transfer_progress_wire {

namespace {

// Big-endian, lowest byte last: 258 gives out[6] = 1 and out[7] = 2, with zeros before them.
void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v & 0xFF);
}

std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

}  // namespace

std::string TransferProgressDecodeError::to_string() const {
    switch (kind) {
        case Kind::Io: return fmt::format("stream io: {}", io);
        case Kind::BadMagic: return fmt::format("bad magic: got 0x{:02x} (expected 0x{:02x})", got, expected);
        case Kind::UnknownStatus: return fmt::format("unknown status byte: 0x{:02x}", got);
    }
    return {};
}

Frame encode_frame(const ProgressFrame& frame) {
    Frame out{};
    out[0] = FRAME_MAGIC;
    std::ranges::copy(frame.transfer_id.bytes(), out.begin() + 1);
    put_u64(out.data() + 17, frame.bytes_transferred);
    // An unknown total travels as 0, so a total of exactly 0 also comes back from decode_frame as
    // absent.
    put_u64(out.data() + 25, frame.total_bytes.value_or(0));
    out[33] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(frame.status) + 1);
    return out;
}

std::expected<ProgressFrame, TransferProgressDecodeError> decode_frame(std::span<const std::uint8_t, FRAME_SIZE> bytes) {
    using Kind = TransferProgressDecodeError::Kind;
    if (bytes[0] != FRAME_MAGIC) return std::unexpected(TransferProgressDecodeError{Kind::BadMagic, {}, bytes[0], FRAME_MAGIC});
    const std::uint8_t status = bytes[33];
    // Checked before the cast below, which maps bytes 1 to 3 onto enum values 0 to 2; a status
    // byte of 0 is refused.
    if (status < 1 || status > 3) return std::unexpected(TransferProgressDecodeError{Kind::UnknownStatus, {}, status, 0});
    tdlib::text::Uuid::Bytes id{};
    std::copy_n(bytes.begin() + 1, id.size(), id.begin());
    ProgressFrame out;
    out.transfer_id = tdlib::text::Uuid(id);
    out.bytes_transferred = get_u64(bytes.data() + 17);
    if (const auto total = get_u64(bytes.data() + 25); total != 0) out.total_bytes = total;
    out.status = static_cast<TransferProgressStatus>(status - 1);
    return out;
}

}  // namespace td_infra::network::transfer_progress_wire
