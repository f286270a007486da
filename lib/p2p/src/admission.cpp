// Admission of established incoming connections: the caps per remote id, per source address and
// in all, counted in the same step that enters the connection; who makes room at a full cap; and
// the caps the process's descriptor limit allows.

#include <sys/resource.h>

#include <algorithm>

#include "endpoint_state.hpp"
#include "tdlib/log/log.hpp"

namespace tdlib::p2p {

TD_LOG_MODULE("tdlib::p2p::endpoint");

namespace detail {

std::optional<std::uint64_t> BurstWarning::admit(Clock::time_point now, std::chrono::milliseconds interval) {
    std::lock_guard lk(mu_);
    if (warned_ && now - *warned_ < interval) {
        ++passed_over_;
        return std::nullopt;
    }
    warned_ = now;
    return std::exchange(passed_over_, 0) + 1;
}

void note_turned_away(EndpointState& st, std::string_view reason) {
    TDM_DEBUG("incoming connection turned away", {"reason", std::string(reason)});
    if (const auto n = st.turned_away.admit(Clock::now(), st.cfg.transport.cap_warning_interval)) {
        TDM_WARN("incoming connections turned away at the endpoint's caps", {"count", *n},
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
    if (t.max_connections + t.max_handshakes_in_flight <= room) return;
    const std::size_t handshakes = std::clamp<std::size_t>(room / 8, 1, std::max<std::size_t>(t.max_handshakes_in_flight, 1));
    const std::size_t connections = std::clamp<std::size_t>(room - handshakes, 1, std::max<std::size_t>(t.max_connections, 1));
    TDM_INFO("the descriptor limit leaves room for fewer peer connections", {"descriptor_limit", limit},
             {"max_connections", connections}, {"max_handshakes", handshakes});
    t.max_connections = connections;
    t.max_handshakes_in_flight = handshakes;
    t.max_handshakes_per_source = std::min(t.max_handshakes_per_source, handshakes);
    t.max_connections_per_source = std::min(t.max_connections_per_source, connections);
    t.max_connections_per_remote = std::min(t.max_connections_per_remote, connections);
}

void prune_live_locked(EndpointState& st) {
    std::erase_if(st.live, [](const LiveConn& l) { return l.core.expired(); });
}

std::expected<Admitted, std::string> admit_locked(EndpointState& st, const std::shared_ptr<MuxCore>& core,
                                                  const Established& e, std::optional<SourceKey> source,
                                                  bool member) {
    const auto& t = st.cfg.transport;
    // Connections turned out or gone while they waited to be accepted no longer count there.
    std::erase_if(st.incoming, [](const Connection& c) { return c.close_reason().has_value(); });
    if (st.closed || st.incoming.size() >= t.max_handshakes_in_flight) return std::unexpected("endpoint busy");
    prune_live_locked(st);
    // The open incoming connections, with what their multiplexers say now.
    struct Open {
        std::size_t index;
        std::shared_ptr<MuxCore> core;
        bool claimed;
    };
    std::vector<Open> open;
    std::size_t mine = 0, from_source = 0;
    for (std::size_t i = 0; i < st.live.size(); ++i) {
        const auto& l = st.live[i];
        if (!l.incoming) continue;
        auto c = l.core.lock();
        if (!c || c->close_reason()) continue;
        if (l.remote == e.remote) ++mine;
        if (source && !l.member && l.source == source) ++from_source;
        const bool claimed = c->claimed();
        open.push_back({i, std::move(c), claimed});
    }
    if (mine >= t.max_connections_per_remote) return std::unexpected("too many connections from this peer");

    std::vector<std::size_t> evict;  // positions in `open`
    // The oldest connection of a non-member that no handler took a stream of; failing that, when
    // `any_stranger`, the oldest of a non-member.
    auto make_room = [&](bool any_stranger) -> bool {
        std::optional<std::size_t> unclaimed, stranger;
        for (std::size_t k = 0; k < open.size(); ++k) {
            const auto& l = st.live[open[k].index];
            if (l.member || std::find(evict.begin(), evict.end(), k) != evict.end()) continue;
            auto older = [&](const std::optional<std::size_t>& than) {
                return !than || l.admitted < st.live[open[*than].index].admitted;
            };
            if (!open[k].claimed && older(unclaimed)) unclaimed = k;
            if (older(stranger)) stranger = k;
        }
        const auto pick = unclaimed ? unclaimed : (any_stranger ? stranger : std::nullopt);
        if (!pick) return false;
        evict.push_back(*pick);
        return true;
    };
    // A stranger beyond its address's share is refused: making room there would only let one
    // source's connections churn each other. Members do not count against it.
    if (!member && source && from_source >= t.max_connections_per_source)
        return std::unexpected("too many connections from this address");
    if (open.size() - evict.size() >= t.max_connections && !make_room(member))
        return std::unexpected("too many connections");

    Admitted out;
    std::vector<std::size_t> gone;
    for (const auto k : evict) {
        out.evicted.push_back(open[k].core);
        gone.push_back(open[k].index);
    }
    std::sort(gone.rbegin(), gone.rend());
    for (const auto i : gone) st.live.erase(st.live.begin() + static_cast<std::ptrdiff_t>(i));
    LiveConn l;
    l.core = core;
    l.remote = e.remote;
    l.addr = e.remote_addr;
    l.incoming = true;
    l.source = source;
    l.member = member;
    l.admitted = ++st.admissions;
    st.live.push_back(std::move(l));
    return out;
}

}  // namespace detail

}  // namespace tdlib::p2p
