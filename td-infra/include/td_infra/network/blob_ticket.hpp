#pragma once
// The blob fetch ticket: the compact encoding of
//
//   variant (varint, always 0) | provider endpoint id (32 bytes) | relay URL (option of a text) |
//   direct addresses (count, then each socket address) | format (varint, 0 raw, 1 hash sequence) |
//   hash (32 bytes)
//
// A reader takes one ticket from the front of its input and ignores what follows.

#include <optional>
#include <set>

#include "td_core/ports/blob_transfer.hpp"
#include "td_core/records/blob.hpp"
#include "td_infra/network/compact.hpp"
#include "td_infra/network/peer_dial_address.hpp"

namespace td_infra::network::blobs {

enum class TicketFormat : std::uint8_t { Raw = 0, HashSeq = 1 };

struct TicketFields {
    EndpointId provider;
    std::optional<RelayUrl> relay;
    // Written in ascending order without duplicates; scope ids are not carried.
    std::set<SocketAddress> direct;
    TicketFormat format = TicketFormat::Raw;
    td_core::BlobDigest hash;

    // The provider as a dial address: its id, the relay and the direct addresses.
    PeerDialAddress provider_address() const;
    friend bool operator==(const TicketFields&, const TicketFields&) = default;
};

td_core::ports::BlobFetchTicket encode_ticket(const TicketFields& fields);
// Nothing for any malformed ticket: a shortfall, a variant other than 0, an endpoint id that is no
// Ed25519 public key, a relay URL that is not UTF-8 or not a URL, a format other than 0 and 1.
std::optional<TicketFields> decode_ticket(compact::ByteView bytes);

}  // namespace td_infra::network::blobs
