// The blob transfer protocol's decoders: the provider's request decoder and the downloader's
// response header decoder, over bytes from peers. Anything decodes cleanly or is refused; what
// decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tdlib/blobs/protocol.hpp"

namespace protocol = tdlib::blobs::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (auto req = protocol::decode_request(in)) {
        const auto again = protocol::encode_request(*req);
        if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) __builtin_trap();
    }
    if (auto header = protocol::decode_response_header(in)) {
        std::size_t len = 0;
        const auto again = protocol::encode_response_header(*header, len);
        if (len != size || !std::equal(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(len), in.begin()))
            __builtin_trap();
    }
    if (!in.empty()) {
        auto len = protocol::response_header_length(in[0]);
        if (len && *len > protocol::kFoundHeaderBytes) __builtin_trap();
    }
    return 0;
}
