/*
 * Packs a provider's id and addresses, a blob format and a hash into ticket bytes, and reads them
 * back. Writer and reader go through the fields in the same order, so a change to one needs the
 * same change in the other. Decoding stops with nullopt at the first field that does not fit.
 */
#include "td_infra/network/blob_ticket.hpp"

namespace td_infra::network::blobs {

PeerDialAddress TicketFields::provider_address() const {
    PeerDialAddress out;
    out.id = provider;
    if (relay) out.addrs.insert(*relay);
    for (const auto& a : direct) out.addrs.insert(a);
    return out;
}

td_core::ports::BlobFetchTicket encode_ticket(const TicketFields& fields) {
    compact::Writer w;
    // The leading variant number; the decoder refuses a ticket that starts with anything but 0.
    w.u32(0);
    w.raw(fields.provider.bytes);
    // Tells the decoder whether a relay text follows.
    w.option_tag(fields.relay.has_value());
    if (fields.relay) w.text(fields.relay->href);
    w.length(fields.direct.size());
    for (const auto& a : fields.direct) write(w, a);
    w.u32(static_cast<std::uint32_t>(fields.format));
    w.raw(fields.hash.bytes);
    return {std::move(w).take()};
}

std::optional<TicketFields> decode_ticket(compact::ByteView bytes) {
    compact::Reader r(bytes);
    TicketFields out;
    auto variant = r.u32();
    if (!variant || *variant != 0) return std::nullopt;
    auto id = r.array<32>();
    if (!id) return std::nullopt;
    out.provider.bytes = *id;
    // Any 32 bytes can be read as an id, but not all of them form a usable key.
    if (!out.provider.is_valid_key()) return std::nullopt;
    auto has_relay = r.option_tag();
    if (!has_relay) return std::nullopt;
    if (*has_relay) {
        auto text = r.text();  // refuses bytes that are not UTF-8
        if (!text) return std::nullopt;
        auto url = RelayUrl::parse(*text);
        if (!url) return std::nullopt;
        out.relay = std::move(*url);
    }
    auto count = r.length();
    if (!count) return std::nullopt;
    // Each address takes at least one byte, so the loop ends with the input.
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto a = read_socket_address(r);
        if (!a) return std::nullopt;
        out.direct.insert(*a);
    }
    auto format = r.u32();
    // Checked before the cast: 0 and 1 pass, 2 ends the decoding.
    if (!format || *format > 1) return std::nullopt;
    out.format = static_cast<TicketFormat>(*format);
    auto hash = r.array<32>();
    if (!hash) return std::nullopt;
    out.hash.bytes = *hash;
    return out;
}

}  // namespace td_infra::network::blobs
