// The relay's control frames as they come off the link, one after another: the head decoder must
// refuse an unknown type or an over-long payload before anything is read, and every frame it
// accepts must encode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tdlib::p2p::relay_wire;
    std::span<const std::uint8_t> in(data, size);
    while (in.size() >= kHeadSize) {
        auto head = decode_head(in.first<kHeadSize>());
        if (!head) return 0;
        if (head->length > kMaxPayload) std::abort();
        if (in.size() - kHeadSize < head->length) return 0;  // the link would wait for the rest
        const auto frame = in.first(kHeadSize + head->length);
        const auto again = encode(head->type, frame.subspan(kHeadSize));
        if (again.size() != frame.size() || !std::equal(again.begin(), again.end(), frame.begin())) std::abort();
        in = in.subspan(frame.size());
    }
    return 0;
}
