// The blob fetch ticket's decoder, over ticket bytes that peers send inside clipboard messages.
// Anything decodes cleanly or is refused; what decodes encodes to bytes that decode to the same
// ticket and encode to themselves.
#include <cstddef>
#include <cstdint>
#include <span>

#include "td_infra/network/blob_ticket.hpp"

namespace nb = td_infra::network::blobs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fields = nb::decode_ticket(std::span<const std::uint8_t>(data, size));
    if (!fields) return 0;
    const auto again = nb::encode_ticket(*fields);
    const auto back = nb::decode_ticket(again.bytes);
    if (!back || !(*back == *fields) || nb::encode_ticket(*back).bytes != again.bytes) __builtin_trap();
    // The dial address keeps every provider address the ticket names.
    if (fields->provider_address().addrs.size() != fields->direct.size() + (fields->relay ? 1 : 0)) __builtin_trap();
    return 0;
}
