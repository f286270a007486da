// A pairing stream as a peer may send it: length-prefixed frames, each body a pairing message.
// Every frame must decode cleanly or fail cleanly, lengths over the limit end the stream unread,
// and a message that decodes must decode to itself once written back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "td_infra/pairing/wire.hpp"

namespace wire = td_infra::pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> rest(data, size);
    while (rest.size() >= wire::kFrameHeaderBytes) {
        std::array<std::uint8_t, wire::kFrameHeaderBytes> header{};
        std::copy_n(rest.begin(), header.size(), header.begin());
        rest = rest.subspan(header.size());
        const auto n = wire::frame_body_length(header);
        if (n > wire::kMaxFrameBody || n > rest.size()) break;
        const auto body = rest.first(n);
        rest = rest.subspan(n);
        auto message = wire::decode_body(body);
        if (!message) {
            if (message.error().to_string().empty()) __builtin_trap();
            continue;
        }
        auto again = wire::decode_body(wire::encode_body(*message));
        if (!again || *again != *message) __builtin_trap();
    }
    return 0;
}
