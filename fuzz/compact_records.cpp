// The compact binary decoders and the dial address's JSON reader, over bytes from peers, the
// database and the rendezvous service. Every input must decode cleanly or fail cleanly; what
// decodes must encode to bytes that decode to the same value.
//
// The first byte picks the decoder: 0 a dial address from its compact bytes, 1 from its JSON
// text, anything else a run of the primitive reads that the first bytes script over the rest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "td_infra/network/compact.hpp"
#include "td_infra/network/peer_dial_address.hpp"

namespace net = td_infra::network;
namespace compact = td_infra::network::compact;

namespace {

void dial_address_compact(compact::ByteView in) {
    auto a = net::decode_peer_dial_address(in);
    if (!a) return;
    const auto again = net::encode(*a);
    auto back = net::decode_peer_dial_address(again);
    if (!back || !(*back == *a) || net::encode(*back) != again) __builtin_trap();
    // Whatever decodes also has a JSON form that reads back, scope ids aside (none survive).
    auto text = net::to_json(*a);
    if (!text) __builtin_trap();
    auto from_json = net::peer_dial_address_from_json(*text);
    if (!from_json || !(*from_json == *a)) __builtin_trap();
}

void dial_address_json(compact::ByteView in) {
    auto a = net::peer_dial_address_from_json({reinterpret_cast<const char*>(in.data()), in.size()});
    if (!a) return;
    auto text = net::to_json(*a);
    if (!text) __builtin_trap();
    auto back = net::peer_dial_address_from_json(*text);
    if (!back || !(*back == *a)) __builtin_trap();
}

// Script bytes and data share the input: each read takes its op from the front, its data from
// the reader, until a read fails.
void primitives(compact::ByteView in) {
    const std::size_t script_len = in.empty() ? 0 : in[0] % 16;
    if (in.size() < 1 + script_len) return;
    const auto script = in.subspan(1, script_len);
    compact::Reader r(in.subspan(1 + script_len));
    for (std::uint8_t op : script) {
        const std::size_t before = r.remaining();
        bool ok = true;
        switch (op % 11) {
            case 0: ok = r.u8().has_value(); break;
            case 1: ok = r.u16().has_value(); break;
            case 2: ok = r.u32().has_value(); break;
            case 3: {
                auto v = r.i64();
                ok = v.has_value();
                if (ok) {
                    compact::Writer w;
                    w.i64(*v);
                    compact::Reader again(w.bytes());
                    if (again.i64() != *v) __builtin_trap();
                }
                break;
            }
            case 4: ok = r.length().has_value(); break;
            case 5: ok = r.variant(op / 11 + 1, "E").has_value(); break;
            case 6: ok = r.option_tag().has_value(); break;
            case 7: ok = r.raw(op / 11).has_value(); break;
            case 8: {
                auto b = r.byte_string();
                ok = b.has_value();
                if (ok && b->size() > before) __builtin_trap();
                break;
            }
            case 9: {
                auto t = r.text();
                ok = t.has_value();
                if (ok && t->size() > before) __builtin_trap();
                break;
            }
            default: ok = net::read_peer_dial_address(r).has_value(); break;
        }
        if (r.remaining() > before) __builtin_trap();
        if (!ok) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const compact::ByteView in(data + 1, size - 1);
    switch (data[0]) {
        case 0: dial_address_compact(in); break;
        case 1: dial_address_json(in); break;
        default: primitives(compact::ByteView(data, size)); break;
    }
    return 0;
}
