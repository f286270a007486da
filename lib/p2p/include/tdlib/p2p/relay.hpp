#pragma once
// Relays: a meeting point for endpoints that cannot reach each other directly. An endpoint
// registers under its id by signing a fresh challenge from the relay; a dialler names an id; the
// relay asks the registered endpoint to open a second link and splices the two TCP streams. TLS
// runs end to end through the splice, so the relay carries ciphertext only and cannot pose as
// either side (the dialler still pins the id it dialled).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tdlib/async/task.hpp"
#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p {

inline constexpr std::uint16_t kDefaultRelayPort = 7843;

struct RelayAddress {
    std::string host;  // a name, or an IP address (IPv6 without brackets)
    std::uint16_t port = kDefaultRelayPort;
    friend bool operator==(const RelayAddress&, const RelayAddress&) = default;
};

// "relay://host[:port][/]", the host a name, an IPv4 address or a bracketed IPv6 address.
std::optional<RelayAddress> parse_relay_url(std::string_view url);
// A list of relay URLs separated by commas or white space; an invalid entry fails with its text.
std::expected<std::vector<std::string>, std::string> parse_relay_list(std::string_view text);

struct RelayServerConfig {
    std::string listen_ip = "127.0.0.1";
    std::uint16_t port = kDefaultRelayPort;
    // Links open at once from one client address (as the admission counts sources: on the relay's
    // own networks a device's full address, off-link an IPv6 address by its /64), and in all. When
    // all are taken, a newcomer first takes the place of the link that has come to no use (no
    // proven registration, no answered dial, no vouched key's proven dial) longest past
    // `first_frame_window`, if any. Else the links are shared out max-min down the networks around
    // their address, wide then narrow (an IPv4 /16 and /24, an IPv6 /32 and /48), then by address,
    // registrations included: at each step the part holding the most gives one up if it holds more
    // than one over the newcomer's part, else the newcomer's own part is looked into. The holder's
    // link that has gone least far goes (one that sent nothing, then a dial not yet answered, a
    // plain splice, a registration or proven dial; last a registration that answered a dial within
    // `registration_idle` or vouched for a key), the oldest among equals.
    // A link from an address known as a member's (a dialler's an endpoint vouched for, or that
    // endpoint's own; `max_connections` such, at most `vouched_per_endpoint` an endpoint, each
    // endpoint's least recently vouched forgotten first, and at the cap in all the endpoint holding
    // the most forgets first) comes in before any share is looked at:
    // where no one holds more than its share, the stranger address holding the most gives up its
    // link that has gone least far. So does a vouched (or told) key's proven dial from any address
    // (past the cap it waits in the overflow below for its first frame and proof).
    std::size_t max_connections_per_client = 32;
    std::size_t max_connections = 4096;
    // An address at its link cap, or one for which no link makes room when every link is taken,
    // may still open so many links more (so many in all), each held
    // only for `first_frame_window`: one whose first frame is a dial proving a key its endpoint
    // vouched for or told, or a registration (within the address's registrations), once proven takes the
    // place of that address's oldest link that is nobody's proven own (one
    // that sent no frame first, then a plain dial not yet answered, then a plain dial's splice;
    // for a told key's dial, then a proven dial or splice of a key its endpoint only vouched for;
    // for a told key's dial or a registration, then a told key's proven dial or splice of the
    // endpoints holding more than their share of those at the address, shared out max-min by where
    // each endpoint that told the key registered from, a registration standing as its own
    // endpoint's, down the same networks as the links); the others are closed. Strangers sharing a
    // member's address, or telling keys of their own, cannot keep it, or its endpoint's
    // registration, from the relay.
    // Where all `max_link_overflow` are held and the newcomer's address holds fewer than its share
    // there, they are shared out max-min by address down the networks as the links are, and the
    // holder over its share gives up its link that sent nothing, else one overdue with its proof,
    // else its oldest; where no one is over its share, the oldest of them that sent nothing, or
    // that named a key or registered and has not proven it within `proof_window`, from whatever
    // address, makes room: strangers' links from many addresses cannot hold the overflow against
    // a member's dial, nor take a registration's place there before its proof is due.
    // A link there that names a key its endpoint did not vouch for is closed at once; one that
    // named a vouched key, or registered, but has not proven it within `proof_window` makes room
    // for its address's newcomers as a silent one, and where none is, the address's oldest makes
    // room, its proof still due or not: strangers at a member's address renewing dials they never
    // prove hold its places there only for as long as its proof takes.
    std::size_t link_overflow_per_client = 4;
    std::size_t max_link_overflow = 256;
    std::chrono::milliseconds first_frame_window{2'000};
    std::chrono::milliseconds proof_window{500};
    // Endpoints registered at once from one client address.
    std::size_t max_registrations_per_client = 16;
    // Dials waiting for one registered endpoint to answer, in all and from one dialler address; a
    // dial stops waiting once answered. At the cap the dial that has waited longest makes room,
    // once it has waited `dial_answer_time` (the endpoint's time to take it); before that a new
    // dial is refused, from whatever address it comes: the endpoint is never told of dials faster
    // than it takes them, to answer ones already dropped.
    std::size_t max_pending_dials_per_endpoint = 16;
    std::size_t pending_dials_per_dialler = 4;
    std::chrono::milliseconds dial_answer_time{1'000};
    // Of those, kept for dials from addresses the endpoint vouched for: a dial it answered proved
    // one of its members' keys (the relay remembers so many such addresses per endpoint, the least
    // recently vouched forgotten first). Strangers' dials never take these places, nor count in
    // their shares; among themselves, at the reserve's size the longest waiting makes room.
    std::size_t member_dials_per_endpoint = 4;
    std::size_t vouched_per_endpoint = 32;
    // A dial that proves its dialler's key (see relay_wire), where a dial the endpoint answered
    // proved that key before and the endpoint vouched for it, is charged to the key instead of its
    // address: the key's own rate of new dials and share of waiting dials
    // (`pending_dials_per_dialler`), and a proven place among the endpoint's waiting dials, which
    // no unproven dial takes. It holds no place at the dials door (that is for dials that have
    // proven nothing), so endpoints vouching for keys of their own cannot fill it for others. So
    // many keys are remembered per endpoint.
    std::size_t vouched_keys_per_endpoint = 32;
    // Keys a registered endpoint tells ahead as its members' (relay_wire's members frame), so
    // that a member's first dial through the relay, or its first after a restart of the relay, is
    // known: a dial proving a told key stands as a vouched key's dial does, from the first. So
    // many per endpoint (the rest of its list is dropped) and so many in all; at the cap in all, a
    // newly told key takes the place of one of the endpoint telling the most, while that one would
    // still tell more than the newcomer: each endpoint keeps at least its even share. Only the
    // registered endpoint tells keys for its id, and they are forgotten when its registration
    // ends (it tells them again as it registers anew).
    std::size_t member_keys_per_endpoint = 64;
    std::size_t max_member_keys = 32'768;
    // A registration until its proof, and a dial until its endpoint answers, hold a place of the
    // admission (tdlib::net::Admission) by their client's address: so many at once in all (at the
    // cap the one held longest makes room), so many per client address, and new ones per address at
    // this rate with this burst (registrations only when they must take another's place; dials
    // always, and per off-link /56 and /48 at twice and four times the rate).
    std::size_t max_unproven_registrations = 256;
    std::size_t unproven_registrations_per_client = 4;
    double registrations_per_second = 2.0;
    double registration_burst = 8.0;
    std::size_t max_waiting_dials = 1024;
    std::size_t waiting_dials_per_client = 16;
    double dials_per_second = 4.0;
    double dial_burst = 16.0;
    // Time for a link's first frame, a registration's proof, and a dialled endpoint's answer.
    std::chrono::milliseconds handshake_timeout{10'000};
    // A registration that shows no sign of life for this long is dropped (clients ping more often).
    std::chrono::milliseconds registration_idle{90'000};
    // A registration whose answers do not leave for the client within this is dropped.
    std::chrono::milliseconds drain_timeout{30'000};
    // A spliced pair that carries nothing either way for this long is closed.
    std::chrono::milliseconds splice_idle{300'000};
    // A spliced pair one of whose copies has not been taken by its reader within this is closed:
    // a side that stops reading holds nothing of the relay's for longer than this (a genuine peer
    // reads what it is sent at once; a copy is at most one copy buffer).
    std::chrono::milliseconds splice_stall{30'000};
    // Large copy buffers held at once by all splices; a direction that finds none free copies
    // through its small one until one is.
    std::size_t copy_buffers = 128;
};

struct RelayStats {
    std::size_t connections = 0;
    std::size_t registrations = 0;
    std::size_t splices = 0;
    std::size_t queued_bytes = 0;  // control frames waiting for registered clients
    std::size_t copy_buffer_bytes = 0;  // held by splices while bytes flow through them
    std::uint64_t stalled_splices = 0;  // closed as a reader stopped taking its copy
    std::size_t member_keys = 0;  // told by registered endpoints as their members', held
    std::size_t overflow_links = 0;  // past their caps, held for their first frame
};

namespace detail {
struct RelayState;
}

class RelayServer {
public:
    static std::expected<std::shared_ptr<RelayServer>, std::string> start(async::Executor ex, RelayServerConfig config);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    std::uint16_t port() const;
    RelayStats stats() const;
    // Stops accepting and closes every link.
    void close();

    explicit RelayServer(std::shared_ptr<detail::RelayState> s);

private:
    std::shared_ptr<detail::RelayState> s_;
};

}  // namespace tdlib::p2p
