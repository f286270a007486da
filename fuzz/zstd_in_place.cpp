// zstd frames decompressed in place at the end of the buffer that holds them, as every blob read
// does: the frame's declared size, zstd's margin and the room in front of the frame decide whether
// it is done in place. The first byte picks the output cap, the second the room in front; what
// decodes in place must lie inside the buffer, stay within the cap and equal what the copying
// decoder gives, and a frame refused in place must be refused by it too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/zstd_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cap = data[0] == 0 ? 0 : std::size_t{1} << (data[0] % 21);
    // 0 … 64 KiB in front of the frame, in uneven steps.
    const std::size_t room = (std::size_t{data[1]} * data[1]) % 65537;
    const std::span<const std::uint8_t> frame(data + 2, size - 2);

    std::vector<std::uint8_t> buffer(room + frame.size(), 0xA5);
    std::copy(frame.begin(), frame.end(), buffer.begin() + static_cast<std::ptrdiff_t>(room));
    const auto in_place = td_infra::zstd_codec::decompress_in_place(buffer, frame.size(), cap);
    const auto copied = td_infra::zstd_codec::decompress(frame, cap);

    if (!in_place) {
        if (copied) std::abort();
        return 0;
    }
    if (!in_place->has_value()) return 0;
    const std::span<std::uint8_t> out = **in_place;
    if (out.size() > cap) std::abort();
    if (out.data() < buffer.data() || out.data() + out.size() > buffer.data() + buffer.size()) std::abort();
    if (!copied || copied->size() != out.size() || !std::equal(out.begin(), out.end(), copied->begin())) std::abort();
    return 0;
}
