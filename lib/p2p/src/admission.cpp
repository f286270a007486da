// The endpoint's two doors on the admission rule (tdlib::net::Admission): TLS handshakes, and
// established incoming connections (a stranger's unproven for its whole life, a member's proven);
// the cap per remote id and the accept queue's; and the caps the descriptor limit allows.

#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "endpoint_state.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/net/admission_deadline.hpp"

namespace tdlib::p2p {

TD_LOG_MODULE("tdlib::p2p::endpoint");

namespace detail {

void note_turned_away(EndpointState& st, std::string_view reason) {
    TDM_DEBUG("incoming connection turned away", {"reason", std::string(reason)});
    if (const auto n = st.turned_away.admit(Clock::now(), st.cfg.transport.cap_warning_interval)) {
        TDM_WARN("incoming connections turned away at the endpoint's caps", {"passed_over", *n},
                 {"reason", std::string(reason)});
    }
}

void fit_to_descriptors(TransportConfig& t, std::size_t reserved) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return;
    const auto limit = static_cast<std::size_t>(files.rlim_cur);
    // A connection or a handshake holds one descriptor; below the reserve the endpoint still gets
    // a small share rather than none.
    const std::size_t room = std::max<std::size_t>(limit > reserved ? limit - reserved : 0, std::max<std::size_t>(limit / 8, 16));
    // Places over a share and those waiting for one hold a descriptor each too.
    const std::size_t over_shares = t.handshake_extra_in_all + t.handshake_waiting_in_all;
    if (t.max_connections + t.max_handshakes_in_flight + over_shares <= room) return;
    const std::size_t handshakes = std::clamp<std::size_t>(room / 8, 1, std::max<std::size_t>(t.max_handshakes_in_flight, 1));
    const std::size_t extras = std::min(t.handshake_extra_in_all, handshakes / 4);
    const std::size_t waiting = std::min(t.handshake_waiting_in_all, handshakes / 4);
    const std::size_t connections =
        std::clamp<std::size_t>(room - handshakes - extras - waiting, 1, std::max<std::size_t>(t.max_connections, 1));
    TDM_INFO("the descriptor limit leaves room for fewer peer connections", {"descriptor_limit", limit},
             {"max_connections", connections}, {"max_handshakes", handshakes});
    t.max_connections = connections;
    t.max_handshakes_in_flight = handshakes;
    t.handshake_extra_in_all = extras;
    t.handshake_extra_per_source = std::min(t.handshake_extra_per_source, extras);
    t.handshake_waiting_in_all = waiting;
    t.handshake_waiting_per_source = std::min(t.handshake_waiting_per_source, waiting);
    t.max_handshakes_per_source = std::min(t.max_handshakes_per_source, handshakes);
    t.max_connections_per_source = std::min(t.max_connections_per_source, connections);
    t.max_connections_per_remote = std::min(t.max_connections_per_remote, connections);
}

void prune_live_locked(EndpointState& st) {
    std::erase_if(st.live, [](const LiveConn& l) { return l.core.expired(); });
}

void open_doors(EndpointState& st) {
    const auto& t = st.cfg.transport;
    st.member_sources = std::make_shared<net::MemberSources>();
    net::AdmissionLimits h;
    h.capacity = t.max_handshakes_in_flight;
    h.reserve = std::min(t.handshake_reserve, t.max_handshakes_in_flight / 2);
    h.share_per_source(t.max_handshakes_per_source);
    h.places_per_second = t.handshake_rate_per_source;
    // Strangers that finish their handshakes at once free their places themselves and never meet
    // the cap's charge, yet a peer whose handshake is slower than theirs becomes the one held
    // longest within their turnover. Once an eighth of the strangers' places are held, every new
    // one is charged: that turnover comes no faster than their sources' rates, as eviction does,
    // and their bursts are spent before the door fills. (Charged only from half, they kept their
    // bursts below it and spent them on evictions when a loaded endpoint fell behind.)
    h.charged_from = (h.capacity - h.reserve) / 8;
    h.burst = t.handshake_burst_per_source;
    h.step_deadline = t.incoming_handshake_deadline;
    h.marks_first_step = true;
    h.time_to_name = t.handshake_time_to_name;
    h.extra_per_source = t.handshake_extra_per_source;
    h.extra_in_all = t.handshake_extra_in_all;
    h.waiting_per_source = t.handshake_waiting_per_source;
    h.waiting_in_all = t.handshake_waiting_in_all;
    st.handshake_door = std::make_unique<net::Admission>(h, net::OnLinkTable::system(), st.member_sources);
    // A stranger's connection first passed the handshake door, whose rate bounds how fast it comes.
    net::AdmissionLimits c;
    c.capacity = t.max_connections;
    c.reserve = 0;
    c.share_per_source(t.max_connections_per_source);
    c.places_per_second = net::AdmissionLimits::no_rate;
    c.burst = net::AdmissionLimits::no_rate;
    c.step_deadline = t.stranger_connection_deadline;
    st.connection_door = std::make_unique<net::Admission>(c, net::OnLinkTable::system(), st.member_sources);
    for (const auto& a : st.cfg.member_addresses) st.handshake_door->remember_member_source(a);
    st.knocks = std::make_unique<KnockCheck>(t.knock_window);
    st.knock_budget = net::SourceRates({.per_second = t.knock_checks_per_second, .burst = t.knock_checks_at_once, .tracked = 1});
    st.knock_rates = net::SourceRates({.per_second = t.knock_checks_per_source, .burst = t.knock_checks_per_source});
}

void member_came_from(EndpointState& st, const EndpointId& id, const boost::asio::ip::address& from) {
    st.handshake_door->remember_member_source(from);
    if (!st.cfg.on_member_address) return;
    try {
        st.cfg.on_member_address(id, from);
    } catch (const std::exception& e) {
        TDM_WARN("a member's address could not be handed on", {"error", e.what()});
    }
}

namespace {

std::string refusal_text(net::Refusal r) {
    switch (r) {
        case net::Refusal::source_share: return "too many connections from this address";
        case net::Refusal::prefix_share: return "too many connections from this network";
        case net::Refusal::rate: return "too many new connections from this address";
        case net::Refusal::closed: return "endpoint busy";
        case net::Refusal::full: break;
    }
    return "too many connections";
}

}  // namespace

std::expected<net::Place, std::string> admit_connection(const std::shared_ptr<EndpointState>& st,
                                                       const std::shared_ptr<MuxCore>& core, const Established& e,
                                                       bool member) {
    const auto& t = st->cfg.transport;
    std::lock_guard lk(st->mu);
    // Connections turned out or gone while they waited to be accepted no longer count there.
    std::erase_if(st->incoming, [](const Connection& c) { return c.close_reason().has_value(); });
    if (st->closed || st->incoming.size() >= t.max_accept_queue) return std::unexpected("endpoint busy");
    prune_live_locked(*st);
    std::size_t mine = 0;
    for (const auto& l : st->live)
        if (l.incoming && l.remote == e.remote) ++mine;
    if (mine >= t.max_connections_per_remote) return std::unexpected("too many connections from this peer");

    // Called at most once, from whichever thread admits the newcomer or reaches the deadline.
    auto on_evict = [weak = std::weak_ptr(core), st_weak = std::weak_ptr(st)] {
        auto st = st_weak.lock();
        if (!st) return;
        boost::asio::post(st->ex, [weak, st] {
            if (auto c = weak.lock(); c && !c->close_reason()) {
                c->close(0, "evicted for a newcomer");
                note_turned_away(*st, "evicted for a newcomer");
            }
        });
    };
    const auto standing = member ? net::Standing::proven : net::Standing::stranger;
    const auto from = to_endpoint(e.remote_addr).address();
    auto place = e.relayed ? st->connection_door->admit_unsourced(std::move(on_evict), standing)
                           : st->connection_door->admit(from, std::move(on_evict), standing);
    if (!place) return std::unexpected(refusal_text(place.error()));
    net::watch_deadline(st->ex, *place);
    LiveConn l;
    l.core = core;
    l.remote = e.remote;
    l.addr = e.remote_addr;
    l.incoming = true;
    st->live.push_back(std::move(l));
    return std::move(*place);
}

}  // namespace detail

}  // namespace tdlib::p2p
