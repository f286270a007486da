#pragma once
// zstd at level 3, one frame per payload; decompression never produces more than a cap.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace td_infra::zstd_codec {

inline constexpr int kLevel = 3;

// Room a frame of `input_size` bytes may need.
std::size_t compress_bound(std::size_t input_size);

// One frame in one call (the frame records its content size).
std::expected<std::vector<std::uint8_t>, std::string> compress(std::span<const std::uint8_t> input);
// One frame (recording its content size) appended to `out`, which grows only as the frame does:
// room the caller reserved and the frame does not fill is never touched.
std::expected<void, std::string> compress_append(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);
// One frame written as a stream by `workers` threads, output taken 32768 bytes at a time. The
// workers come from one pool shared by every call, made on first use.
std::expected<std::vector<std::uint8_t>, std::string> compress_stream(std::span<const std::uint8_t> input,
                                                                      unsigned workers);
// Decompresses one frame; fails when the output would exceed `max_output`, when the input is not
// a complete frame, or when anything follows the frame.
std::expected<std::vector<std::uint8_t>, std::string> decompress(std::span<const std::uint8_t> input,
                                                                 std::size_t max_output);

// Decompresses in place the frame that ends `buffer` (its last `frame_size` bytes), when the frame
// records its content size and `buffer` has the room zstd needs for that in front of the frame:
// the content, where it lies in `buffer`, or nullopt, with nothing written, when it does not fit.
// The same refusals as `decompress`; after one, the buffer's contents are undefined.
std::expected<std::optional<std::span<std::uint8_t>>, std::string> decompress_in_place(std::span<std::uint8_t> buffer,
                                                                                     std::size_t frame_size,
                                                                                     std::size_t max_output);

}  // namespace td_infra::zstd_codec
