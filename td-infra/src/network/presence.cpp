/*
 * Tracks which peers are reachable by holding one open connection to each. For outgoing checks,
 * PresenceAdapter dials a device, stores the connection and starts a watchdog that waits for it to
 * close and then records the device as Offline. State changes go into a map and out to subscribers
 * through a broadcast channel, and the adapter and its watchdogs share all this in one Shared
 * object. For incoming connections, PresenceHandler admits members within set limits and keeps
 * each connection open until it closes, which is what lets the other side see this device as
 * present.
 */
#include "td_infra/network/presence.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_infra::network::presence {
namespace {

constexpr const char* kTarget = "td_infra::network::presence";

using td_core::DeviceId;
using td_core::PresenceError;
using tdlib::p2p::Connection;

// The presence connection to one peer and its watchdog. Releasing it cancels the watchdog and
// drops the connection handle (closing the connection once nobody else holds it).
class Tracked {
public:
    Tracked(Connection conn, tdlib::async::AbortHandle watchdog) : conn_(std::move(conn)), watchdog_(std::move(watchdog)) {}
    // Empties the source's abort handle. Otherwise the destructor of the moved-from object would
    // cancel the watchdog that now belongs to the new one.
    Tracked(Tracked&& o) noexcept : conn_(std::move(o.conn_)), watchdog_(std::exchange(o.watchdog_, {})) {}
    // With no assignment, an entry is replaced by erasing the old one and emplacing the new, so
    // the old watchdog is cancelled by its destructor.
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() { watchdog_.abort(); }

    const Connection& connection() const { return conn_; }
    // The connection counts as alive until it has a close reason. This asks the local handle and
    // sends nothing, so a peer that vanished silently can still look alive; verify_reachable dials
    // for that case.
    bool alive() const { return !conn_.close_reason().has_value(); }
    // For the watchdog removing its own entry: it must go on running.
    void disarm() { watchdog_ = {}; }

private:
    Connection conn_;
    tdlib::async::AbortHandle watchdog_;
};

}  // namespace

struct PresenceAdapter::Shared {
    // Guards connections. It may be held while states_mu is taken, as dial_and_track does, so code
    // holding states_mu must not wait for this one, or the two could block each other.
    tdlib::async::Mutex connections_mu;
    std::map<DeviceId, Tracked> connections;
    tdlib::async::Mutex states_mu;
    // The last recorded state for each device. Entries are overwritten but not removed, so a
    // missing one means that nothing was recorded yet.
    std::map<DeviceId, PresenceState> states;
    tdlib::async::broadcast::Sender<PresenceChange> changes;
    std::shared_ptr<const tdlib::async::ClockPort> clock;

    Shared(tdlib::async::broadcast::Sender<PresenceChange> tx, std::shared_ptr<const tdlib::async::ClockPort> c)
        : changes(std::move(tx)), clock(std::move(c)) {}

    // The clock's time; the system clock's when the clock gives a value no date can hold.
    tdlib::time::UtcDateTime timestamp(bool warn) const {
        const auto ms = clock->now_ms();
        if (auto at = tdlib::time::UtcDateTime::from_unix_millis(ms)) return *at;
        // Dialling passes warn as true and the watchdog passes false, so a bad clock is reported
        // on dials but not on each lost connection.
        if (warn) TD_WARN(kTarget, "clock port returned an out-of-range epoch value; using the system clock", {"ms", ms});
        return tdlib::time::UtcDateTime::now();
    }

    boost::asio::awaitable<void> write_state(const DeviceId& device, PresenceState state) {
        auto guard = co_await states_mu.lock();
        states.insert_or_assign(device, state);
    }

    // Nobody subscribed is not an error.
    void broadcast(const DeviceId& device, PresenceState state, tdlib::time::UtcDateTime at) const {
        (void)changes.send(PresenceChange{device, state, at});
    }

    // The state is written before the change is sent, so a subscriber that reacts by asking
    // current_state finds this state or a later one.
    boost::asio::awaitable<void> record(const DeviceId& device, PresenceState state, tdlib::time::UtcDateTime at) {
        co_await write_state(device, state);
        broadcast(device, state, at);
    }
};

namespace {

// Arguments by value: the task runs detached from its spawner.
boost::asio::awaitable<void> watchdog(std::shared_ptr<PresenceAdapter::Shared> s, DeviceId device, Connection conn) {
    // The task sleeps here for the life of the connection. Releasing the Tracked entry aborts it,
    // so a connection that was replaced on purpose is not reported as lost.
    const auto reason = co_await conn.closed();
    TD_INFO(kTarget, "presence watchdog fired; peer marked Offline", {"device", device.str()}, {"reason", reason.to_string()});
    {
        auto guard = co_await s->connections_mu.lock();
        auto it = s->connections.find(device);
        // A replaced entry cancels its watchdog; one that got here anyway leaves the newer alone.
        if (it == s->connections.end() || !(it->second.connection() == conn)) co_return;
        // Erasing the entry runs the Tracked destructor, which would abort this very task before
        // Offline is recorded below.
        it->second.disarm();
        s->connections.erase(it);
    }
    // Runs after the connections lock is released, so other devices' lookups do not wait for the
    // state update.
    co_await s->record(device, PresenceState::Offline, s->timestamp(false));
}

}  // namespace

PresenceAdapter::PresenceAdapter(std::shared_ptr<staggered_connect::Dialer> endpoint,
                                 std::shared_ptr<td_core::ports::PeerAddressRepository> peer_addresses,
                                 std::shared_ptr<const tdlib::async::ClockPort> clock,
                                 staggered_connect::StaggeredSchedule schedule)
    : endpoint_(std::move(endpoint)),
      peer_addresses_(std::move(peer_addresses)),
      schedule_(schedule),
      s_(std::make_shared<Shared>(tdlib::async::broadcast::channel<PresenceChange>(kPresenceChangeCapacity).first,
                                  std::move(clock))) {}

// Watchdogs share the maps: releasing the tracked connections here ends them, so the maps do not
// outlive the adapter through their own entries.
PresenceAdapter::~PresenceAdapter() {
    // A destructor cannot suspend to wait for the lock, hence try_lock. Clearing the map destroys
    // the entries, and each one cancels its watchdog, which held a reference to the shared state.
    if (auto guard = s_->connections_mu.try_lock(); guard.owns_lock()) s_->connections.clear();
}

td_core::ports::PresenceReceiver PresenceAdapter::subscribe() { return s_->changes.subscribe(); }

// Looks up and decodes the stored address, dials it and records the result. A failed dial is a
// normal answer, returned as Offline. An error means that no dial took place, because the lookup
// failed, no address is known or the address did not decode; in those cases the recorded state
// stays as it was.
boost::asio::awaitable<std::expected<PresenceState, PresenceError>> PresenceAdapter::dial_and_track(DeviceId device) {
    auto s = s_;
    auto repo = peer_addresses_;
    auto record = co_await repo->get(device);
    if (!record)
        co_return std::unexpected(
            PresenceError{PresenceError::Kind::Internal, fmt::format("peer_addr_repo.get: {}", record.error().to_string())});
    if (!*record) {
        TD_DEBUG(kTarget, "dial_and_track: no address record; returning NoAddress");
        co_return std::unexpected(PresenceError{PresenceError::Kind::NoKnownAddress, device.str()});
    }
    auto address = decode_peer_dial_address((*record)->addr_blob);
    if (!address)
        co_return std::unexpected(PresenceError{
            PresenceError::Kind::Internal,
            fmt::format("decoding the stored endpoint address failed: {}", address.error().to_string())});

    std::string alpn(kPresenceAlpn);
    std::string purpose(staggered_connect::kPresencePurpose);
    auto dialled = co_await staggered_connect::connect_with_staggered_retry(endpoint_, std::move(*address), std::move(alpn),
                                                                            std::move(purpose), schedule_);
    if (!dialled) {
        TD_DEBUG(kTarget, "dial_and_track: dial failed, peer marked Offline", {"error", dialled.error()});
        co_await s->record(device, PresenceState::Offline, s->timestamp(true));
        co_return PresenceState::Offline;
    }

    auto conn = std::move(*dialled);
    // Taken once, before the lock, so the broadcast carries the time the dial succeeded and not
    // the time spent waiting for the map.
    const auto at = s->timestamp(true);
    auto task = tdlib::async::spawn(co_await boost::asio::this_coro::executor, watchdog(s, device, conn));
    // From here the abort handle has an owner, so leaving this scope without storing the entry
    // also cancels the watchdog.
    std::optional<Tracked> fresh(std::in_place, std::move(conn), task.abort_handle());
    {
        auto guard = co_await s->connections_mu.lock();
        auto it = s->connections.find(device);
        // Another call may have stored a connection while this one was dialling, and
        // verify_reachable dials even when one is tracked. The existing live connection is kept
        // with its watchdog, and the new one only served as proof that the peer answers.
        if (it != s->connections.end() && it->second.alive()) {
            TD_DEBUG(kTarget, "dial_and_track: alive tracked entry exists; discarding freshly dialed connection");
            // Closed now rather than when the cancelled watchdog lets go of its handle.
            fresh->connection().close(0, {});
            fresh.reset();
            co_await s->write_state(device, PresenceState::Online);
            s->broadcast(device, PresenceState::Online, at);
            co_return PresenceState::Online;
        }
        std::optional<Tracked> previous;
        if (it != s->connections.end()) {
            // Moves the dead entry out so its slot is free. Leaving this block destroys it and
            // cancels its watchdog, which is no longer wanted now that the device is Online.
            previous.emplace(std::move(it->second));
            s->connections.erase(it);
        }
        // emplace does nothing if the key is present, so the erase above is needed for the new
        // connection to be stored.
        s->connections.emplace(device, std::move(*fresh));
        fresh.reset();
    }
    co_await s->write_state(device, PresenceState::Online);
    TD_INFO(kTarget, "dial_and_track: dial succeeded, peer marked Online");
    s->broadcast(device, PresenceState::Online, at);
    co_return PresenceState::Online;
}

// The cheap check: a live tracked connection answers Online without any traffic. Otherwise a dead
// entry is removed and the device is dialled again.
boost::asio::awaitable<std::expected<PresenceState, PresenceError>> PresenceAdapter::ensure_reachable(
    const DeviceId& device) {
    auto span = TD_INFO_SPAN(kTarget, "ensure_reachable", {"device", device.str()});
    auto in_span = span.enter();
    auto s = s_;
    // Copied before the first suspension in the body, after which the reference is not used again.
    DeviceId id = device;
    {
        // Declared before the lock guard, so it is destroyed after the guard: the old connection
        // is released once the lock is free.
        std::optional<Tracked> stale;
        auto guard = co_await s->connections_mu.lock();
        auto it = s->connections.find(id);
        if (it != s->connections.end()) {
            if (it->second.alive()) {
                TD_DEBUG(kTarget, "ensure_reachable: already tracked and alive");
                co_return PresenceState::Online;
            }
            stale.emplace(std::move(it->second));
            s->connections.erase(it);
            TD_DEBUG(kTarget, "ensure_reachable: evicted stale tracked entry before re-dial");
        }
    }
    co_return co_await dial_and_track(std::move(id));
}

// The thorough check: dials even when a live connection is tracked. If the dial fails, the tracked
// connection is no longer believed and is closed.
boost::asio::awaitable<std::expected<PresenceState, PresenceError>> PresenceAdapter::verify_reachable(
    const DeviceId& device) {
    auto span = TD_INFO_SPAN(kTarget, "verify_reachable", {"device", device.str()});
    auto in_span = span.enter();
    auto s = s_;
    DeviceId id = device;
    auto state = co_await dial_and_track(id);
    // An error, such as an unknown address, says nothing about the peer, so the tracked connection
    // is left in place. Only Offline continues to the eviction.
    if (!state || *state != PresenceState::Offline) co_return state;
    std::optional<Tracked> entry;
    {
        auto guard = co_await s->connections_mu.lock();
        auto it = s->connections.find(id);
        if (it != s->connections.end()) {
            // With the entry out of the map, its watchdog finds nothing to remove if the close
            // below wakes it, and so does not record Offline a second time.
            entry.emplace(std::move(it->second));
            s->connections.erase(it);
        }
    }
    if (entry) {
        entry->connection().close(kVerifyFailedCode, kVerifyFailedReason);
        TD_DEBUG(kTarget, "verify_reachable: closed stale connection after dial failure");
    }
    co_return PresenceState::Offline;
}

// Answers from memory without dialling. The recorded state comes first, then the tracked
// connection, and Unknown is returned when neither exists.
boost::asio::awaitable<PresenceState> PresenceAdapter::current_state(const DeviceId& device) {
    auto span = TD_INFO_SPAN(kTarget, "current_state", {"device", device.str()});
    auto in_span = span.enter();
    auto s = s_;
    DeviceId id = device;
    {
        // This lock is released at the end of the block, before connections_mu is taken, so the
        // two are not held in reverse order.
        auto guard = co_await s->states_mu.lock();
        if (auto it = s->states.find(id); it != s->states.end()) co_return it->second;
    }
    auto guard = co_await s->connections_mu.lock();
    auto it = s->connections.find(id);
    if (it == s->connections.end()) co_return PresenceState::Unknown;
    co_return it->second.alive() ? PresenceState::Online : PresenceState::Offline;
}

// What the handler holds, per remote id and in total.
struct PresenceHandler::Held {
    std::mutex mu;
    // An id is present only while its count is above zero, and total is the sum of these counts.
    // Both change together under mu.
    std::map<tdlib::p2p::EndpointId, std::size_t> per_remote;
    std::size_t total = 0;
};

PresenceHandler::PresenceHandler(MemberCheck is_member, PresenceHandlerLimits limits)
    : is_member_(std::move(is_member)), limits_(limits), held_(std::make_shared<Held>()) {}

std::size_t PresenceHandler::held() const {
    std::lock_guard lk(held_->mu);
    return held_->total;
}

// Admits a connection in two steps, first membership and then the limits, and then occupies a slot
// until the connection closes. The count is raised only for admitted connections, so strangers use
// up no slots.
boost::asio::awaitable<void> PresenceHandler::accept(Connection conn) {
    const auto remote = conn.remote_id();
    // Held open for anyone, a presence connection would let a stranger pin connections and
    // learn that this device is online.
    auto check = is_member_;
    bool member = false;
    // Without a check function, member stays false and everyone is refused.
    if (check) member = co_await check(remote);
    if (!member) {
        TD_DEBUG(kTarget, "presence connection refused: not a space member", {"remote", remote.to_hex()});
        conn.close(kRefusedCode, kNotMemberReason);
        co_return;
    }
    // A shared copy, so the release below can still reach the counts if the handler has been
    // destroyed meanwhile.
    auto held = held_;
    {
        // Test and increase happen under one lock, so two connections arriving together cannot
        // both take the last slot. Nothing suspends inside this block, which a std::mutex requires
        // here.
        std::lock_guard lk(held->mu);
        auto& mine = held->per_remote[remote];
        if (mine >= limits_.per_remote || held->total >= limits_.total) {
            // The lookup above created a zero entry if the id was new. When the total limit
            // refuses such a peer, the entry is removed again, so refused ids do not pile up in
            // the map.
            if (mine == 0) held->per_remote.erase(remote);
            TD_WARN(kTarget, "presence connection refused: too many held", {"remote", remote.to_hex()});
            conn.close(kRefusedCode, kTooManyReason);
            co_return;
        }
        ++mine;
        ++held->total;
    }
    // Gives the slot back however the coroutine ends, including when it is destroyed while
    // waiting. It is created after the counts were raised, so the refusals above do not lower
    // them. A count of 2 drops to 1 and stays; a count of 1 drops to 0 and the id is removed.
    struct Release {
        std::shared_ptr<Held> held;
        tdlib::p2p::EndpointId remote;
        ~Release() {
            std::lock_guard lk(held->mu);
            if (auto it = held->per_remote.find(remote); it != held->per_remote.end() && --it->second == 0)
                held->per_remote.erase(it);
            --held->total;
        }
    } release{held, remote};

    TD_DEBUG(kTarget, "presence connection accepted; holding open until peer closes", {"remote", remote.to_hex()});
    // No data is exchanged; the open connection is itself the signal.
    const auto reason = co_await conn.closed();
    TD_DEBUG(kTarget, "presence connection closed by peer", {"remote", remote.to_hex()}, {"reason", reason.to_string()});
}

}  // namespace td_infra::network::presence
