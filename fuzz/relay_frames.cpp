// The relay's control frames as they come off the link, one after another: the head decoder must
// refuse an unknown type or an over-long payload before anything is read, and every frame it
// accepts must encode back to the same bytes. A members frame's payload that reads as a list must
// tell no more keys than fit in it, and tell them back the same.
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
        if (head->type == Type::Members) {
            const auto payload = frame.subspan(kHeadSize);
            if (const auto list = read_members(payload)) {
                if (1 + list->keys.size() * 32 != payload.size()) std::abort();
                if (list->keys.size() <= kKeysPerMembersFrame) {
                    const auto told = members_payloads(list->keys);
                    if (told.size() != 1 || told[0].size() != payload.size() ||
                        !std::equal(told[0].begin() + 1, told[0].end(), payload.begin() + 1))
                        std::abort();
                }
            }
        }
        in = in.subspan(frame.size());
    }
    return 0;
}
