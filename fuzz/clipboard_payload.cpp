// The decrypted plaintext of a clipboard message from a peer: read whole or refused with a text.
// What reads encodes again to the same bytes (the representations and, when there are
// references, the extension), so nothing is dropped or invented on the way.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>

#include "td_application/usecases/clipboard_sync/payload_codec.hpp"

namespace pc = td_application::usecases::clipboard_sync::payload_codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto decoded = pc::decode_v3_envelope(input);
    if (!decoded) {
        if (decoded.error().message.empty()) __builtin_trap();
        return 0;
    }
    if (decoded->snapshot.representations.size() > pc::kMaxRepresentations) __builtin_trap();
    if (decoded->blob_refs.size() > pc::kMaxBlobRefs) __builtin_trap();
    auto encoded = pc::encode_v3_envelope(decoded->snapshot);
    if (!encoded) __builtin_trap();
    auto bytes = std::move(encoded->bytes);
    if (bytes.size() < size) {
        // Only an extension can follow the representations; an empty one is re-encoded too.
        auto with = pc::append_blob_refs_extension(std::move(bytes), decoded->blob_refs);
        if (!with) __builtin_trap();
        bytes = std::move(*with);
    }
    if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) __builtin_trap();
    return 0;
}
