// zstd frames as they reach the decompressor after decryption: the declared-size path, the
// streamed path (no content size) and the output cap. The sealed-file target cannot get past the
// AEAD to here, so the codec is fed directly. The first byte picks the cap; whatever decodes must
// stay within it and survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/zstd_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // 0 B … 1 MiB: small caps exercise the refusal, large ones the streamed growth.
    const std::size_t cap = data[0] == 0 ? 0 : std::size_t{1} << (data[0] % 21);
    const std::span<const std::uint8_t> frame(data + 1, size - 1);
    auto out = td_infra::zstd_codec::decompress(frame, cap);
    if (!out) return 0;
    if (out->size() > cap) std::abort();
    auto again = td_infra::zstd_codec::compress(*out);
    if (!again) std::abort();
    auto back = td_infra::zstd_codec::decompress(*again, out->size());
    if (!back || *back != *out) std::abort();
    return 0;
}
