// A transfer-progress frame as a peer may send it. Every 34 bytes decode or are refused with a
// text; a frame that decodes re-encodes to the same bytes (a total of 0 reads as none and goes
// back out as 0), and its id reads back in the text form the receiver publishes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "td_infra/network/transfer_progress_wire.hpp"

namespace tw = td_infra::network::transfer_progress_wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The receiver reads exactly one frame per stream; a shorter stream never reaches the decoder.
    if (size < tw::FRAME_SIZE) return 0;
    tw::Frame bytes{};
    std::copy_n(data, tw::FRAME_SIZE, bytes.begin());
    auto frame = tw::decode_frame(bytes);
    if (!frame) {
        if (frame.error().to_string().empty()) __builtin_trap();
        return 0;
    }
    if (frame->total_bytes == std::uint64_t{0}) __builtin_trap();
    if (tw::encode_frame(*frame) != bytes) __builtin_trap();
    const auto text = frame->transfer_id.to_string();
    auto id = tdlib::text::Uuid::parse(text);
    if (text.size() != 36 || !id || *id != frame->transfer_id) __builtin_trap();
    return 0;
}
