#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "accept_each.hpp"
#include "relay_wire.hpp"
#include "sign.hpp"
#include "tdlib/async/detail/wait.hpp"
#include "tdlib/async/release_memory.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/net/admission.hpp"
#include "tdlib/net/admission_deadline.hpp"
#include "tdlib/net/source_address.hpp"
#include "tdlib/net/source_rates.hpp"
#include "tdlib/p2p/relay.hpp"

namespace tdlib::p2p {

TD_LOG_MODULE("tdlib::p2p::relay_server");

namespace asio = boost::asio;
namespace aw = tdlib::async::detail;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

// What was last vouched for (keys, addresses), the least recently vouched forgotten first.
template <class Key, class Hash = std::hash<Key>>
class LastVouched {
public:
    explicit LastVouched(std::size_t capacity) : cap_(std::max<std::size_t>(capacity, 1)) {}
    void remember(const Key& key) {
        std::lock_guard lk(mu_);
        if (auto it = index_.find(key); it != index_.end()) {
            lru_.splice(lru_.end(), lru_, it->second);
            return;
        }
        if (lru_.size() >= cap_) {
            index_.erase(lru_.front());
            lru_.pop_front();
        }
        index_.emplace(key, lru_.insert(lru_.end(), key));
    }
    bool contains(const Key& key) const {
        std::lock_guard lk(mu_);
        return index_.contains(key);
    }
    bool empty() const {
        std::lock_guard lk(mu_);
        return index_.empty();
    }

private:
    std::size_t cap_;
    mutable std::mutex mu_;
    std::list<Key> lru_;
    std::unordered_map<Key, typename std::list<Key>::iterator, Hash> index_;
};

// The keys an endpoint vouched for.
using VouchedKeys = LastVouched<EndpointId, EndpointIdHash>;

// Client addresses known as members', each under the endpoint that vouched for it last: so many per
// endpoint (its least recently vouched forgotten first) and so many in all. At that cap the endpoint
// holding the most forgets its least recently vouched: one endpoint's vouches, however many, never
// push out what another that holds fewer vouched for.
class KnownClients {
public:
    KnownClients(std::size_t capacity, std::size_t per_endpoint)
        : cap_(std::max<std::size_t>(capacity, 1)), share_(std::max<std::size_t>(per_endpoint, 1)) {}

    void remember(const std::string& address, const EndpointId& by) {
        std::lock_guard lk(mu_);
        if (const auto it = index_.find(address); it != index_.end()) {
            const auto owner = it->second.by;
            auto& theirs = owners_[owner];
            most_.erase({theirs.size(), owner});
            theirs.erase(it->second.at);
            index_.erase(it);
            if (theirs.empty()) {
                owners_.erase(owner);
            } else {
                most_.emplace(theirs.size(), owner);
            }
        }
        auto& mine = owners_[by];
        most_.erase({mine.size(), by});
        if (mine.size() >= share_) {
            forget_oldest_locked(mine);
        } else if (index_.size() >= cap_) {
            if (!most_.empty() && std::prev(most_.end())->first > mine.size()) {
                const auto top = std::prev(most_.end());
                const auto owner = top->second;
                most_.erase(top);
                auto& theirs = owners_[owner];
                forget_oldest_locked(theirs);
                if (theirs.empty()) {
                    owners_.erase(owner);
                } else {
                    most_.emplace(theirs.size(), owner);
                }
            } else {
                forget_oldest_locked(mine);
            }
        }
        mine.push_back(address);
        index_.emplace(address, Entry{by, std::prev(mine.end())});
        most_.emplace(mine.size(), by);
    }
    bool contains(const std::string& address) const {
        std::lock_guard lk(mu_);
        return index_.contains(address);
    }

private:
    void forget_oldest_locked(std::list<std::string>& lru) {
        index_.erase(lru.front());
        lru.pop_front();
    }

    struct Entry {
        EndpointId by;
        std::list<std::string>::iterator at;
    };
    std::size_t cap_;
    std::size_t share_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> index_;
    // Each endpoint's addresses, least recently vouched first; the endpoints by how many, the most last.
    std::unordered_map<EndpointId, std::list<std::string>, EndpointIdHash> owners_;
    std::set<std::pair<std::size_t, EndpointId>> most_;
};

// A registered endpoint's control link: frames for it are queued here and written by its task.
// What can queue is bounded: one answer to pings, and the frames past `max_out` go oldest first
// (an "incoming" for a dial long evicted is of no use).
struct Registration {
    EndpointId id;
    // The client address it registered from.
    std::string client;
    // When it last answered a dial (zero if never): what makes it a working endpoint's, the last of
    // its address's links to make room at the relay's cap.
    std::atomic<Clock::rep> last_answered{0};
    std::mutex mu;
    std::deque<std::vector<std::uint8_t>> out;
    std::size_t max_out = 1;
    bool pong_due = false;
    bool ended = false;
    aw::WaitList wl;
    // Dials waiting for this endpoint's answer, each holding a place by its dialler's address.
    std::unique_ptr<net::Admission> waiting;
    // The addresses the endpoint vouched for as its members' (shared with the registration that
    // replaces this one): their dials take the waiting dials' reserve, where strangers' dials,
    // from however many addresses, cannot push them out.
    std::shared_ptr<net::MemberSources> members;
    // The keys it vouched for, where the dial proved its dialler's key (shared the same way).
    std::shared_ptr<VouchedKeys> keys;
    // The dials answered last, by token, with their dialler's address and proven key: what a
    // vouch may name.
    struct Answered {
        std::string token;
        asio::ip::address from;
        std::optional<EndpointId> as;
    };
    std::deque<Answered> answered;
    static constexpr std::size_t kAnsweredKept = 64;
    // Waiting dials of vouched keys, per key.
    std::unordered_map<EndpointId, std::size_t, EndpointIdHash> proven_waiting;

    void note_answered(std::string token, const asio::ip::address& from, const std::optional<EndpointId>& as) {
        last_answered = Clock::now().time_since_epoch().count();
        std::lock_guard lk(mu);
        if (answered.size() >= kAnsweredKept) answered.pop_front();
        answered.push_back({std::move(token), from, as});
    }
    // The endpoint proved a member's key on the dial `token` it answered: the dialler's address,
    // if that dial is known.
    std::optional<asio::ip::address> vouch(const std::string& token) {
        std::optional<Answered> a;
        {
            std::lock_guard lk(mu);
            const auto it = std::find_if(answered.begin(), answered.end(), [&](const auto& x) { return x.token == token; });
            if (it == answered.end()) return std::nullopt;
            a = std::move(*it);
            answered.erase(it);
        }
        waiting->remember_member_source(a->from);
        if (a->as) keys->remember(*a->as);
        return a->from;
    }
    // A waiting place of the vouched key `as`'s share, or false when it holds its share.
    bool take_proven_waiting(const EndpointId& as, std::size_t share) {
        std::lock_guard lk(mu);
        auto& n = proven_waiting[as];
        if (n >= share) return false;
        ++n;
        return true;
    }
    void give_proven_waiting(const EndpointId& as) {
        std::lock_guard lk(mu);
        if (auto it = proven_waiting.find(as); it != proven_waiting.end() && --it->second == 0) proven_waiting.erase(it);
    }

    void push(std::vector<std::uint8_t> frame) {
        {
            std::lock_guard lk(mu);
            if (ended) return;
            while (out.size() >= max_out) out.pop_front();
            out.push_back(std::move(frame));
        }
        wl.notify_all();
    }
};

// One link counted against its client's and the overall caps until it closes.
struct LinkSlot;

// How far a link has gone, in the order its address's links make room for a vouched key's
// proven dial at the address's cap: the lowest first, the oldest first among equals.
enum class LinkStage : std::uint8_t {
    silent,    // no first frame yet
    dialling,  // a plain dial (or its answering link) before the splice, a proven dial or a
               // registration before its proof
    spliced,   // a plain dial's splice
    vouched,   // a proven dial (and its splice) of a key its endpoint vouched for and did not tell:
               // made room by only for a told key's, as a stranger's endpoint may vouch for its own
    own,       // a registration, or a told key's proven dial: never made room by, but for another
               // told key's dial where the endpoints that told these keys hold more than their share
};

// A dial waiting for the registered endpoint to open its answering link.
struct PendingDial {
    std::uint64_t dialler_task = 0;
    std::string dialler_client;
    std::mutex mu;
    std::optional<tcp::socket> answer;
    std::shared_ptr<LinkSlot> answer_slot;
    aw::WaitList wl;
};

struct RelayState {
    async::Executor ex;
    RelayServerConfig cfg;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::uint16_t port = 0;

    mutable std::mutex mu;
    bool closed = false;
    std::size_t connections = 0;
    std::size_t splices = 0;
    std::atomic<std::size_t> copy_buffer_bytes{0};
    std::atomic<std::size_t> copy_buffers{0};  // large ones held, at most cfg.copy_buffers
    std::atomic<std::uint64_t> stalled_splices{0};
    // Live links by client address, oldest first, and the registrations each address holds.
    std::unordered_map<std::string, std::set<std::uint64_t>> per_client;
    // The same links by the networks around their address, wide then narrow (an IPv4 /16 and
    // /24, an IPv6 /32 and /48), and by the address: how many under each, and what each holds
    // ("" holds the wide networks). At the cap the links are shared out down this tree.
    struct Holding {
        std::size_t links = 0;
        std::set<std::string> parts;
    };
    using Holdings = std::unordered_map<std::string, Holding>;
    Holdings holdings;
    std::unordered_map<std::string, std::array<std::string, 2>> networks_of;  // by client address
    // The registrations' links.
    std::unordered_map<std::uint64_t, std::shared_ptr<Registration>> registration_links;
    // Links past their address's cap, held for their first frame (see first_frame_window), by
    // client address, and how many in all.
    std::unordered_map<std::string, std::set<std::uint64_t>> overflow;
    std::size_t overflow_links = 0;
    // Overflow links that named a vouched key or registered, from when they did until they prove it.
    std::unordered_map<std::uint64_t, Clock::time_point> proving;
    // Counted links that have come to no use yet (a proven registration, an answered dial, a vouched
    // key's proven dial), oldest first: when each came, and from where.
    std::map<std::uint64_t, std::pair<Clock::time_point, std::string>> unsettled;
    // Each link's stage past `silent`.
    std::unordered_map<std::uint64_t, LinkStage> stages;
    // Each told key's proven dial (and its splice's answering link): the client address of the
    // registration that told the key. An address's such links are shared out by it.
    std::unordered_map<std::uint64_t, std::string> tellers;
    std::unordered_map<std::string, std::size_t> registrations_per_client;
    // Client addresses known as members': a dialler's an endpoint vouched for, and that endpoint's.
    // At the link cap their links come in before any share is looked at.
    std::unique_ptr<KnownClients> known_clients;
    // The task that holds each link (an answering link moves to its dialler's task), and the
    // links evicted before they ended: no longer counted.
    std::map<std::uint64_t, std::uint64_t> holder;
    std::set<std::uint64_t> evicted;
    std::unordered_map<EndpointId, std::shared_ptr<Registration>, EndpointIdHash> regs;
    std::map<std::string, std::shared_ptr<PendingDial>> pending;  // by token
    std::uint64_t next_task = 0;
    std::map<std::uint64_t, async::AbortHandle> tasks;
    async::AbortHandle accept_task;
    // Registrations before their proof, dials before their answer.
    std::unique_ptr<net::Admission> registrations;
    std::unique_ptr<net::Admission> dials;
    net::AdmissionLimits waiting_limits;  // of each registration's waiting dials
    // New dials per dialler address, and per its /56 and /48 off-link, whether or not the dial
    // door is full: the endpoint behind the relay cannot tell its diallers apart, so the relay
    // bounds how fast each may come. The table forgets the least recently charged past its size.
    std::mutex rate_mu;
    net::SourceRates dial_rates;
    // New dials per vouched key, at the same rate, for dials that proved it.
    net::SourceRates key_rates;
    // The keys each registered endpoint told as its members', by its id, and how many in all; the
    // endpoints by how many they told, the most last.
    std::unordered_map<EndpointId, std::unordered_set<EndpointId, EndpointIdHash>, EndpointIdHash> told;
    std::set<std::pair<std::size_t, EndpointId>> told_most;
    std::size_t told_keys = 0;
};

// How a registered endpoint knows a key a dial proves.
enum class KeyStanding : std::uint8_t {
    none,
    vouched,  // it vouched for a dial that proved the key
    told,     // it told the key as a member's
};

KeyStanding key_standing_locked(const RelayState& st, const Registration& reg, const EndpointId& as) {
    if (const auto t = st.told.find(reg.id); t != st.told.end() && t->second.contains(as)) return KeyStanding::told;
    return reg.keys->contains(as) ? KeyStanding::vouched : KeyStanding::none;
}

KeyStanding key_standing(RelayState& st, const Registration& reg, const EndpointId& as) {
    std::lock_guard lk(st.mu);
    return key_standing_locked(st, reg, as);
}

// Forgets the keys `id` told; the caller holds the lock.
void forget_told_locked(RelayState& st, const EndpointId& id) {
    const auto it = st.told.find(id);
    if (it == st.told.end()) return;
    st.told_most.erase({it->second.size(), id});
    st.told_keys -= it->second.size();
    st.told.erase(it);
}

// The registration `reg` told its members' keys: a new list first forgets the last. Past the cap in
// all, each key takes the place of one of the endpoint telling the most while that one would still
// tell more than this one. Nothing when `reg` is no longer its id's registration.
void tell_members(RelayState& st, const Registration& reg, const relay_wire::MembersList& list) {
    std::lock_guard lk(st.mu);
    if (const auto r = st.regs.find(reg.id); r == st.regs.end() || r->second.get() != &reg) return;
    if (list.new_list) forget_told_locked(st, reg.id);
    auto& mine = st.told[reg.id];
    st.told_most.erase({mine.size(), reg.id});
    for (const auto& key : list.keys) {
        if (mine.size() >= st.cfg.member_keys_per_endpoint) break;
        if (mine.contains(key)) continue;
        if (st.told_keys >= st.cfg.max_member_keys) {
            if (st.told_most.empty()) break;
            const auto most = std::prev(st.told_most.end());
            if (most->first <= mine.size() + 1) break;
            const auto other = most->second;
            st.told_most.erase(most);
            auto& theirs = st.told[other];
            theirs.erase(theirs.begin());
            --st.told_keys;
            if (theirs.empty()) {
                st.told.erase(other);
            } else {
                st.told_most.emplace(theirs.size(), other);
            }
        }
        mine.insert(key);
        ++st.told_keys;
    }
    if (mine.empty()) {
        st.told.erase(reg.id);
    } else {
        st.told_most.emplace(mine.size(), reg.id);
    }
}

// Takes one of `from`'s new dials, or false when it (or its /56 or /48) has used them up.
bool take_dial_token(RelayState& st, const net::SourceAddress& from, Clock::time_point now) {
    std::lock_guard lk(st.rate_mu);
    return st.dial_rates.take(from, now);
}

// Takes one of the vouched key `as`'s new dials, or false when it has used them up.
bool take_key_token(RelayState& st, const EndpointId& as, Clock::time_point now) {
    // A key of its own table: 128 bits of an Ed25519 key tell keys apart.
    net::SourceAddress k;
    k.v6 = true;
    k.bits = 128;
    std::copy_n(as.bytes.begin(), k.prefix.size(), k.prefix.begin());
    std::lock_guard lk(st.rate_mu);
    return st.key_rates.take(k, now);
}

// A place of `admission` for the link `task_id` from `from`; a newcomer taking it over ends the link.
std::expected<net::Place, net::Refusal> admit(const std::shared_ptr<RelayState>& st, net::Admission& admission,
                                              const asio::ip::address& from, std::uint64_t task_id,
                                              net::Standing standing = net::Standing::stranger) {
    return admission.admit(from, [weak = std::weak_ptr(st), task_id] {
        auto s = weak.lock();
        if (!s) return;
        async::AbortHandle h;
        {
            std::lock_guard lk(s->mu);
            if (auto t = s->tasks.find(task_id); t != s->tasks.end()) h = t->second;
        }
        h.abort();
    }, standing);
}

// The networks a client address is shared out within at the cap, wide then narrow: an IPv4
// address's /16 and /24, an IPv6 source's /32 and /48.
std::array<std::string, 2> networks_of_client(const std::string& client) {
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(client.substr(0, client.find('/')), ec);
    if (ec) return {client + "/wide", client + "/narrow"};
    const auto s = net::source_address(a, true);
    const auto wide = s.wider(s.v6 ? 32 : 16);
    const auto narrow = s.wider(s.v6 ? 48 : 24);
    return {wide ? wide->to_string() : client + "/wide", narrow ? narrow->to_string() : client + "/narrow"};
}

// Counts one link of `client` (within the networks `nets`) into `holdings`, down its tree.
void hold(RelayState::Holdings& holdings, const std::array<std::string, 2>& nets, const std::string& client) {
    const std::array<const std::string*, 3> path{&nets[0], &nets[1], &client};
    static const std::string root;
    ++holdings[root].links;
    const std::string* parent = &root;
    for (const auto* key : path) {
        auto& h = holdings[*key];
        if (h.links++ == 0) holdings[*parent].parts.insert(*key);
        parent = key;
    }
}

// Counts one link in under its client's and the overall caps; the caller holds the lock.
void count_link_locked(RelayState& st, const std::string& client, std::uint64_t serial) {
    ++st.connections;
    auto& mine = st.per_client[client];
    if (mine.empty()) st.networks_of[client] = networks_of_client(client);
    mine.insert(serial);
    hold(st.holdings, st.networks_of[client], client);
}

// Counts one link out of its client's and the overall caps; the caller holds the lock.
void uncount_link_locked(RelayState& st, const std::string& client, std::uint64_t serial) {
    --st.connections;
    const auto it = st.per_client.find(client);
    if (it == st.per_client.end() || !it->second.erase(serial)) return;
    const auto nets = st.networks_of.find(client);
    if (nets == st.networks_of.end()) return;
    const std::string root;
    const std::array<const std::string*, 4> path{&root, &nets->second[0], &nets->second[1], &client};
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto h = st.holdings.find(*path[i]);
        if (h == st.holdings.end() || --h->second.links > 0) continue;
        st.holdings.erase(h);
        if (i > 0) st.holdings[*path[i - 1]].parts.erase(*path[i]);
    }
    if (it->second.empty()) {
        st.per_client.erase(it);
        st.networks_of.erase(nets);
    }
}

// Takes an overflow link out of its address's overflow; false if it was not there.
bool drop_overflow_locked(RelayState& st, const std::string& client, std::uint64_t serial) {
    const auto it = st.overflow.find(client);
    if (it == st.overflow.end() || !it->second.erase(serial)) return false;
    if (it->second.empty()) st.overflow.erase(it);
    --st.overflow_links;
    return true;
}

// Counts the link `serial` of `client` out and marks it evicted; the caller aborts what this
// returns, its holder's task, once the lock is let go.
async::AbortHandle evict_link_locked(RelayState& st, const std::string& client, std::uint64_t serial) {
    async::AbortHandle evict;
    if (auto h = st.holder.find(serial); h != st.holder.end())
        if (auto t = st.tasks.find(h->second); t != st.tasks.end()) evict = t->second;
    st.evicted.insert(serial);
    st.unsettled.erase(serial);
    uncount_link_locked(st, client, serial);
    return evict;
}

LinkStage stage_of_locked(const RelayState& st, std::uint64_t serial) {
    const auto it = st.stages.find(serial);
    return it == st.stages.end() ? LinkStage::silent : it->second;
}

// Whether the overflow link `serial` named a vouched key and has not proven it within `proof_window`.
bool proof_overdue_locked(const RelayState& st, std::uint64_t serial, Clock::time_point now) {
    const auto p = st.proving.find(serial);
    return p != st.proving.end() && now - p->second >= st.cfg.proof_window;
}

// Of an address's overflow `links`, the oldest that sent nothing yet, else the oldest overdue with
// the proof of the key it named or of its registration; none if none.
std::optional<std::uint64_t> idle_overflow_link_locked(const RelayState& st, const std::set<std::uint64_t>& links,
                                                       Clock::time_point now) {
    for (const auto serial : links)  // oldest first
        if (stage_of_locked(st, serial) == LinkStage::silent) return serial;
    for (const auto serial : links)
        if (proof_overdue_locked(st, serial, now)) return serial;
    return std::nullopt;
}

// Of an address's overflow `links` (not none), the one that gives up its place: an idle one, else
// the oldest, whose proof may still be due.
std::uint64_t overflow_link_to_take_locked(const RelayState& st, const std::set<std::uint64_t>& links,
                                           Clock::time_point now) {
    return idle_overflow_link_locked(st, links, now).value_or(*links.begin());
}

// Of every address's overflow links, the oldest that sent nothing yet or is overdue with the proof
// of the key it named, with its address; none if none. At most the overflow's few in all are
// looked at.
std::optional<std::pair<std::string, std::uint64_t>> oldest_idle_overflow_locked(const RelayState& st,
                                                                                 Clock::time_point now) {
    std::optional<std::pair<std::string, std::uint64_t>> oldest;
    for (const auto& [client, links] : st.overflow)
        for (const auto serial : links) {  // oldest first
            if (oldest && serial >= oldest->second) break;
            if (stage_of_locked(st, serial) == LinkStage::silent || proof_overdue_locked(st, serial, now)) {
                oldest.emplace(client, serial);
                break;
            }
        }
    return oldest;
}

// A link's stage from now; an answered dial's and an endpoint's own links have come to use.
// `teller`: for a told key's proven dial, the address of the registration that told the key.
void set_stage_locked(RelayState& st, std::uint64_t serial, LinkStage stage, const std::string& teller = {}) {
    st.stages[serial] = stage;
    if (stage >= LinkStage::spliced) st.unsettled.erase(serial);
    if (teller.empty()) {
        st.tellers.erase(serial);
    } else {
        st.tellers[serial] = teller;
    }
}

void set_stage(RelayState& st, std::uint64_t serial, LinkStage stage, const std::string& teller = {}) {
    std::lock_guard lk(st.mu);
    set_stage_locked(st, serial, stage, teller);
}

// Where a link stands when its address makes room at the relay's cap, the lowest first: by its
// stage; past `own`, a registration that has answered a dial lately or vouched for a member's key
// (a working endpoint's) goes last.
int room_rank_locked(const RelayState& st, std::uint64_t serial, Clock::time_point now) {
    const auto stage = stage_of_locked(st, serial);
    if (stage != LinkStage::own) return static_cast<int>(stage);
    const auto r = st.registration_links.find(serial);
    if (r == st.registration_links.end()) return static_cast<int>(stage);
    const auto& reg = *r->second;
    const auto answered = reg.last_answered.load();
    const bool working = !reg.keys->empty() ||
                         (answered != 0 && now - Clock::time_point{Clock::duration{answered}} < st.cfg.registration_idle);
    return static_cast<int>(stage) + (working ? 1 : 0);
}

// The link that has come to no use longest past `first_frame_window`, with its address, if any.
std::optional<std::pair<std::string, std::uint64_t>> stale_link_locked(const RelayState& st, Clock::time_point now) {
    const auto it = st.unsettled.begin();
    if (it == st.unsettled.end() || it->second.first + st.cfg.first_frame_window > now) return std::nullopt;
    return std::make_pair(it->second.second, it->first);
}

// Of an address's links (not none), the one of the lowest rank, the oldest among equals.
std::uint64_t lowest_link_locked(const RelayState& st, const std::set<std::uint64_t>& links, Clock::time_point now) {
    std::uint64_t victim = *links.begin();
    int lowest = room_rank_locked(st, victim, now);
    for (const auto serial : links) {  // oldest first
        const auto rank = room_rank_locked(st, serial, now);
        if (rank < lowest) {
            victim = serial;
            lowest = rank;
        }
    }
    return victim;
}

// Where a newcomer from `client` takes a place among `holdings` shared out max-min down the
// networks (wide, then narrow) to the addresses: at each step, the part holding the most gives one
// up when it would still hold more than the newcomer's part; else the newcomer's own part is
// looked into. The address of that holder, or none if everyone holds no more than its share.
std::optional<std::string> over_share_holder(const RelayState::Holdings& holdings, const std::string& client) {
    const auto links_of = [&](const std::string& key) {
        const auto it = holdings.find(key);
        return it == holdings.end() ? std::size_t{0} : it->second.links;
    };
    const auto nets = networks_of_client(client);
    const std::array<const std::string*, 3> mine{&nets[0], &nets[1], &client};
    std::string at;  // the root
    bool taking = false;  // past the step where the part holding the most was found over its share
    for (const auto* ours : mine) {
        const auto h = holdings.find(at);
        if (h == holdings.end()) return std::nullopt;
        const std::string* largest = nullptr;
        for (const auto& part : h->second.parts)
            if (!largest || links_of(part) > links_of(*largest)) largest = &part;
        if (!largest) return std::nullopt;
        if (!taking && links_of(*largest) > links_of(*ours) + 1) taking = true;
        if (taking) {
            at = *largest;
        } else if (links_of(*ours) > 0) {
            at = *ours;
        } else {
            return std::nullopt;
        }
    }
    if (!taking) return std::nullopt;
    return at;
}

// The link of whoever holds more than its share, with its address, for a newcomer from `client`:
// the links are shared out max-min down the networks (wide, then narrow) to the addresses. At each
// step, the part holding the most gives one up when it would still hold more than the newcomer's
// part; else the newcomer's own part is looked into. That holder's link of the lowest rank goes,
// the oldest among equals. None if everyone holds no more than its share.
std::optional<std::pair<std::string, std::uint64_t>> over_share_link_locked(const RelayState& st, const std::string& client,
                                                                             Clock::time_point now) {
    const auto at = over_share_holder(st.holdings, client);
    if (!at) return std::nullopt;
    const auto found = st.per_client.find(*at);
    if (found == st.per_client.end() || found->second.empty()) return std::nullopt;
    return std::make_pair(*at, lowest_link_locked(st, found->second, now));
}

// Of an address's `links`, one for a told key's proven dial whose key was told by a registration
// from `teller` (or for a registration from `teller`, its endpoint's own), when nothing below a told
// key's dial is left there: the told keys' dials at the address are shared out by where the
// registrations that told them registered from, max-min down the networks as the relay's links
// are. So one endpoint, or many from one host, telling keys of its own holds a share of an address,
// and a member of another, or an endpoint registering there, gets in. The oldest link of the
// tellers over their share goes (these links all stand alike); none if none is over it.
std::optional<std::uint64_t> over_told_share_link_locked(const RelayState& st, const std::set<std::uint64_t>& links,
                                                         const std::string& teller) {
    RelayState::Holdings held;
    std::unordered_map<std::string, std::pair<std::array<std::string, 2>, std::uint64_t>> by_teller;  // its oldest
    for (const auto serial : links) {  // oldest first
        const auto t = st.tellers.find(serial);
        if (t == st.tellers.end()) continue;
        auto [it, first] = by_teller.try_emplace(t->second);
        if (first) it->second = {networks_of_client(t->second), serial};
        hold(held, it->second.first, t->second);
    }
    const auto at = over_share_holder(held, teller);
    if (!at) return std::nullopt;
    return by_teller.at(*at).second;
}

// Of the links past the caps, when all are held, one for a newcomer from `client`: they are shared
// out max-min by address down the networks, as the relay's links are, and the holder over its share
// gives up its link that sent nothing, else one overdue with its proof, else its oldest. So
// strangers renewing their few links each from many addresses faster than their proofs fall due
// hold a share of them, and a member's dial from elsewhere gets in. None if no one is over its share.
std::optional<std::pair<std::string, std::uint64_t>> over_share_overflow_locked(const RelayState& st,
                                                                                 const std::string& client,
                                                                                 Clock::time_point now) {
    RelayState::Holdings held;
    for (const auto& [address, links] : st.overflow) {
        const auto known = st.networks_of.find(address);
        const auto nets = known != st.networks_of.end() ? known->second : networks_of_client(address);
        for (std::size_t i = 0; i < links.size(); ++i) hold(held, nets, address);
    }
    const auto at = over_share_holder(held, client);
    if (!at) return std::nullopt;
    const auto& links = st.overflow.at(*at);
    return std::make_pair(*at, overflow_link_to_take_locked(st, links, now));
}

// The link that makes room for a newcomer from `client` when every link is taken, with its
// address; none if no link is to be taken. First a link that has come to no use past its window:
// a stranger's address gains nothing lasting by coming again, as its newcomer has the same window
// to come to use (and a member's address holding its registrations and a splice is not cut for
// strangers at a link each). Else one of whoever holds more than its share: so strangers from
// however many addresses, registered or not, hold only a share each, and a member's newcomer
// link gets in.
std::optional<std::pair<std::string, std::uint64_t>> room_for_locked(const RelayState& st, const std::string& client,
                                                                      Clock::time_point now, bool member) {
    if (auto stale = stale_link_locked(st, now)) return stale;
    auto over = over_share_link_locked(st, client, now);
    // A member's link comes in before any share is looked at: where no one holds more than its
    // share, a stranger's link makes room, of the stranger address holding the most.
    if (over || !member) return over;
    const std::set<std::uint64_t>* most = nullptr;
    const std::string* at = nullptr;
    for (const auto& [address, links] : st.per_client) {
        if ((!most || links.size() > most->size()) && !st.known_clients->contains(address)) {
            most = &links;
            at = &address;
        }
    }
    if (!most) return over;
    return std::make_pair(*at, lowest_link_locked(st, *most, now));
}

struct LinkSlot {
    std::shared_ptr<RelayState> st;
    std::string client;
    std::uint64_t serial = 0;
    // Past its address's cap, until it takes a place there.
    bool overflow = false;
    ~LinkSlot() {
        {
            std::lock_guard lk(st->mu);
            st->holder.erase(serial);
            st->stages.erase(serial);
            st->tellers.erase(serial);
            st->proving.erase(serial);
            st->unsettled.erase(serial);
            if (overflow) drop_overflow_locked(*st, client, serial);
            else if (!st->evicted.erase(serial)) uncount_link_locked(*st, client, serial);  // else counted out then
        }
        // What a burst of links held (their copy buffers above all) goes back to the system.
        async::release_freed_memory_soon();
    }
};

// Whether the proven dial's first frame `first` (target id, then the dialler's key) names a key
// the target vouched for or told; if so the overflow link `serial` waits for its proof from now.
bool names_vouched_key(RelayState& st, std::span<const std::uint8_t> first, std::uint64_t serial) {
    EndpointId target, as;
    std::copy_n(first.begin(), target.bytes.size(), target.bytes.begin());
    std::copy_n(first.begin() + target.bytes.size(), as.bytes.size(), as.bytes.begin());
    std::lock_guard lk(st.mu);
    const auto it = st.regs.find(target);
    if (it == st.regs.end() || key_standing_locked(st, *it->second, as) == KeyStanding::none) return false;
    st.proving[serial] = Clock::now();
    return true;
}

// The link `serial` registers: it sent its first frame, so it is no longer silent, and past its
// address's cap it waits for its proof from now (as a proven dial does): no newcomer takes its place
// meanwhile, and once that proof is overdue it makes room as a silent link does.
void registering(RelayState& st, std::uint64_t serial, bool overflow) {
    std::lock_guard lk(st.mu);
    set_stage_locked(st, serial, LinkStage::dialling);
    if (overflow) st.proving[serial] = Clock::now();
}

// An overflow link proved a vouched (or told) key's dial, or a registration: it takes a place among
// its address's links, that of the oldest of the lowest stage below `above` when the address is at
// its cap; else, for a told key's dial or a registration (`teller` the address its teller, or the
// registration itself, registered from), that of a told key's dial of tellers over their share
// there. False if none.
bool take_link_place(RelayState& st, LinkSlot& slot, bool member, LinkStage above, const std::string& teller = {}) {
    async::AbortHandle evict;
    {
        std::lock_guard lk(st.mu);
        if (!slot.overflow) return true;
        if (st.closed) return false;
        const auto found = st.per_client.find(slot.client);
        if (found != st.per_client.end() && found->second.size() >= st.cfg.max_connections_per_client) {
            std::optional<std::uint64_t> victim;
            auto lowest = above;
            for (const auto serial : found->second) {  // oldest first
                const auto stage = stage_of_locked(st, serial);
                if (stage < lowest) {
                    lowest = stage;
                    victim = serial;
                    if (stage == LinkStage::silent) break;
                }
            }
            if (!victim && !teller.empty()) victim = over_told_share_link_locked(st, found->second, teller);
            if (!victim) return false;
            TDM_DEBUG("relay link made room for a vouched key's dial", {"client", slot.client});
            evict = evict_link_locked(st, slot.client, *victim);
        } else if (st.connections >= st.cfg.max_connections) {
            // Past the relay's cap: as a newcomer there, a member's (a vouched key proven, or from a
            // member's address) before any share.
            const auto room = room_for_locked(st, slot.client, Clock::now(), member || st.known_clients->contains(slot.client));
            if (!room) return false;
            evict = evict_link_locked(st, room->first, room->second);
        }
        drop_overflow_locked(st, slot.client, slot.serial);
        slot.overflow = false;
        count_link_locked(st, slot.client, slot.serial);
    }
    evict.abort();
    return true;
}

}  // namespace detail

namespace {

using detail::LinkSlot;
using detail::PendingDial;
using detail::Registration;
using detail::RelayState;
using relay_wire::Type;

std::string as_key(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Runs its function when the scope ends, however it ends (a task's abort included).
template <class F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    ~OnExit() { f_(); }

private:
    F f_;
};

// Erases `key` from the member `table` of the relay's state, under its lock, when the scope ends.
template <class Key>
auto erase_on_exit(std::shared_ptr<RelayState> st, auto RelayState::*table, Key key) {
    return OnExit{[st = std::move(st), table, key = std::move(key)] {
        std::lock_guard lk(st->mu);
        ((*st).*table).erase(key);
    }};
}

using detail::close_socket;

awaitable<void> refuse(tcp::socket& sock, std::string_view why) {
    const std::vector<std::uint8_t> text(why.begin(), why.end());
    (void)co_await relay_wire::write(sock, Type::Error, text);
    close_socket(sock);
}

// The bytes one direction of a splice copies at a time while they stream. A direction takes that
// buffer only while more than a small read's worth is waiting and one of the relay's few is free,
// and otherwise reads (and waits) with a small one of its own: an idle pair, as most are, holds no
// large buffer, and pairs whose readers stop reading hold no more than the relay's few.
constexpr std::size_t kCopyBufferSize = 64 * 1024;
constexpr std::size_t kWaitBufferSize = 1024;

class CopyBuffer {
public:
    explicit CopyBuffer(RelayState& st) : st_(st) {}
    ~CopyBuffer() { give_back(); }
    CopyBuffer(const CopyBuffer&) = delete;
    CopyBuffer& operator=(const CopyBuffer&) = delete;

    bool held() const { return !bytes_.empty(); }
    // Takes one of the relay's large buffers if one is free.
    void take() {
        if (held()) return;
        auto n = st_.copy_buffers.load();
        do {
            if (n >= st_.cfg.copy_buffers) return;
        } while (!st_.copy_buffers.compare_exchange_weak(n, n + 1));
        bytes_.resize(kCopyBufferSize);
        st_.copy_buffer_bytes += kCopyBufferSize;
    }
    void give_back() {
        if (!held()) return;
        std::vector<std::uint8_t>().swap(bytes_);
        st_.copy_buffer_bytes -= kCopyBufferSize;
        --st_.copy_buffers;
    }
    std::span<std::uint8_t> bytes() { return bytes_; }

private:
    RelayState& st_;
    std::vector<std::uint8_t> bytes_;
};

// What a splice's watch reads of its two directions (all on the splice's strand): when bytes last
// came in, and since when each direction's copy has waited for its reader.
struct SpliceProgress {
    Clock::time_point last_read = Clock::now();
    std::array<std::optional<Clock::time_point>, 2> writing_since;
};

// Copies one direction; at its end, half-closes the other side.
awaitable<void> pump(RelayState& st, tcp::socket& from, tcp::socket& to, std::shared_ptr<SpliceProgress> progress,
                     std::size_t direction) {
    std::array<std::uint8_t, kWaitBufferSize> small{};
    CopyBuffer large(st);
    for (;;) {
        boost::system::error_code unknown;
        if (from.available(unknown) > small.size()) {
            large.take();
        } else {
            large.give_back();
        }
        const std::span<std::uint8_t> into = large.held() ? large.bytes() : std::span<std::uint8_t>(small);
        auto [ec, n] = co_await from.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
        if (ec) {
            boost::system::error_code ignored;
            if (ec == asio::error::eof) {
                to.shutdown(tcp::socket::shutdown_send, ignored);
            } else {
                close_socket(from);
                close_socket(to);
            }
            co_return;
        }
        progress->last_read = Clock::now();
        progress->writing_since[direction] = progress->last_read;
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(into.data(), n), use_tuple);
        progress->writing_since[direction].reset();
        if (wec) {
            close_socket(from);
            close_socket(to);
            co_return;
        }
    }
}

// Ends when the pair has carried nothing for `idle`, or a copy has waited `stall` for its reader
// (looked at least every `stall`, so within twice that).
awaitable<void> progress_watch(RelayState& st, std::shared_ptr<SpliceProgress> progress, std::chrono::milliseconds idle,
                               std::chrono::milliseconds stall) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        const auto now = Clock::now();
        auto deadline = progress->last_read + idle;
        for (const auto& since : progress->writing_since) {
            if (!since) continue;
            if (now - *since >= stall) {
                ++st.stalled_splices;
                TDM_DEBUG("spliced pair closed: a side stopped reading");
                co_return;
            }
            deadline = std::min(deadline, *since + stall);
        }
        if (now >= deadline) co_return;
        t.expires_at(std::min(deadline, now + stall));
        co_await t.async_wait(use_tuple);
    }
}

// Tells the dialler and then the answering endpoint that they are connected (the endpoint also
// where the dialler's link came from), and copies between them until both ends close or the pair
// idles. The pair is counted from before either side is told, so a peer that has read "connected"
// is always in the count.
awaitable<void> splice(std::shared_ptr<RelayState> st, tcp::socket a, tcp::socket b, asio::ip::address a_from) {
    using namespace asio::experimental::awaitable_operators;
    struct Counted {
        RelayState& st;
        explicit Counted(RelayState& s) : st(s) {
            std::lock_guard lk(st.mu);
            ++st.splices;
        }
        ~Counted() {
            std::lock_guard lk(st.mu);
            --st.splices;
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
    } counted{*st};
    const auto dialler = relay_wire::dialler_address(a_from);
    if (!co_await relay_wire::write(a, Type::Connected) || !co_await relay_wire::write(b, Type::Connected, dialler)) {
        close_socket(a);
        close_socket(b);
        co_return;
    }
    auto progress = std::make_shared<SpliceProgress>();
    auto forth = pump(*st, a, b, progress, 0);
    auto back = pump(*st, b, a, progress, 1);
    auto watch = progress_watch(*st, progress, st->cfg.splice_idle, st->cfg.splice_stall);
    auto pumping = std::move(forth) && std::move(back);
    co_await (std::move(pumping) || std::move(watch));
    close_socket(a);
    close_socket(b);
}

// A registration of `id` on the link `slot`; its proof is due within `proof_limit`. Past its
// address's cap, the link takes a place there once the key is proven.
awaitable<void> serve_registration(std::shared_ptr<RelayState> st, tcp::socket sock, EndpointId id,
                                   std::shared_ptr<LinkSlot> slot, std::uint64_t task_id, std::chrono::milliseconds proof_limit) {
    using namespace asio::experimental::awaitable_operators;
    const std::string client = slot->client;
    boost::system::error_code ec;
    const auto from = sock.remote_endpoint(ec).address();
    if (ec) co_return;
    auto place = detail::admit(st, *st->registrations, from, task_id);
    if (!place) {
        TDM_DEBUG("registration refused", {"endpoint", id.short_hex()}, {"client", client},
                  {"why", std::string(net::to_string(place.error()))});
        co_await refuse(sock, "too many registrations from this address");
        co_return;
    }
    std::array<std::uint8_t, relay_wire::kChallengeSize> challenge{};
    detail::random_bytes(challenge);
    if (!co_await relay_wire::write(sock, Type::Challenge, challenge)) co_return;
    auto proof = co_await relay_wire::read(sock, proof_limit);
    if (!proof || proof->type != Type::Proof ||
        !detail::verify(id, relay_wire::proof_message(challenge, id), proof->payload)) {
        TDM_DEBUG("registration refused: no valid proof", {"endpoint", id.short_hex()});
        co_await refuse(sock, "registration proof invalid");
        co_return;
    }
    // Its step is done: the share of the rate goes back, and from here it counts as a registration.
    place->prove();
    place->release();
    {
        std::lock_guard lk(st->mu);
        st->proving.erase(task_id);
    }
    if (slot->overflow) {
        // A proven key past its address's cap takes the place of a link there that is nobody's
        // own (an endpoint coming back after a restart, strangers at its address holding every
        // link); where the address holds all the registrations it may, no link makes room.
        bool room = false;
        {
            std::lock_guard lk(st->mu);
            const auto it = st->registrations_per_client.find(client);
            room = it == st->registrations_per_client.end() || it->second < st->cfg.max_registrations_per_client;
        }
        if (!room) {
            co_await refuse(sock, "too many registrations from this address");
            co_return;
        }
        // Not in place of a vouched key's dial: only a told key outranks those. Among told keys'
        // dials it stands as its endpoint's own, told from its address: the endpoints holding more
        // than their share there give one up, as they do for a told key's dial.
        if (!detail::take_link_place(*st, *slot, false, detail::LinkStage::vouched, client)) {
            co_await refuse(sock, "too many links from this address");
            co_return;
        }
    }
    auto reg = std::make_shared<Registration>();
    reg->id = id;
    reg->client = client;
    reg->max_out = 2 * st->cfg.max_pending_dials_per_endpoint + 2;
    std::shared_ptr<Registration> replaced;
    {
        std::lock_guard lk(st->mu);
        auto& mine = st->registrations_per_client[client];
        if (mine >= st->cfg.max_registrations_per_client) {
            reg.reset();
        } else {
            ++mine;
            auto& slot = st->regs[id];
            // The same key proven again: what it vouched for goes on.
            reg->members = slot ? slot->members : std::make_shared<net::MemberSources>(st->cfg.vouched_per_endpoint);
            reg->keys = slot ? slot->keys : std::make_shared<detail::VouchedKeys>(st->cfg.vouched_keys_per_endpoint);
            reg->waiting = std::make_unique<net::Admission>(st->waiting_limits, net::OnLinkTable::system(), reg->members);
            replaced = std::exchange(slot, reg);
        }
    }
    if (!reg) {
        TDM_DEBUG("registration refused: too many from this address", {"endpoint", id.short_hex()}, {"client", client});
        co_await refuse(sock, "too many registrations from this address");
        co_return;
    }
    // Given back on every path, an eviction's abort included.
    struct Release {
        std::shared_ptr<RelayState> st;
        std::shared_ptr<Registration> reg;
        std::string client;
        std::uint64_t task_id;
        ~Release() {
            {
                std::lock_guard lk(reg->mu);
                reg->ended = true;
            }
            std::lock_guard lk(st->mu);
            st->registration_links.erase(task_id);
            if (auto it = st->regs.find(reg->id); it != st->regs.end() && it->second == reg) {
                st->regs.erase(it);
                detail::forget_told_locked(*st, reg->id);
            }
            if (auto it = st->registrations_per_client.find(client); it != st->registrations_per_client.end() && --it->second == 0)
                st->registrations_per_client.erase(it);
        }
    } release{st, reg, client, task_id};
    // The newest registration of an id wins; the older link ends.
    if (replaced) {
        {
            std::lock_guard lk(replaced->mu);
            replaced->ended = true;
        }
        replaced->wl.notify_all();
    }
    {
        std::lock_guard lk(st->mu);
        detail::set_stage_locked(*st, task_id, detail::LinkStage::own);
        st->registration_links[task_id] = reg;
    }
    detail::set_drain_timeout(sock, st->cfg.drain_timeout);
    reg->push(relay_wire::encode(Type::Registered, std::array{static_cast<std::uint8_t>(
                                                       relay_wire::kTakesVouches | relay_wire::kTakesProvenDials |
                                                       relay_wire::kTakesMembers)}));
    TDM_DEBUG("endpoint registered", {"endpoint", id.short_hex()});

    auto reader = [&]() -> awaitable<void> {
        for (;;) {
            // While the last ping is unanswered the next is not read: a client that pings and
            // never reads stalls here, and the writer's deadline ends it.
            for (;;) {
                const auto ep = reg->wl.epoch();
                {
                    std::lock_guard lk(reg->mu);
                    if (reg->ended) co_return;
                    if (!reg->pong_due) break;
                }
                co_await aw::wait({&reg->wl, ep});
            }
            auto f = co_await relay_wire::read(sock, st->cfg.registration_idle);
            if (!f) co_return;
            if (f->type == Type::Vouch && f->payload.size() == relay_wire::kTokenSize) {
                if (const auto dialler = reg->vouch(as_key(f->payload))) {
                    st->known_clients->remember(st->dials->source_of(*dialler).to_string(), id);
                    st->known_clients->remember(client, id);
                }
                continue;
            }
            if (f->type == Type::Members) {
                const auto list = relay_wire::read_members(f->payload);
                if (!list) co_return;
                detail::tell_members(*st, *reg, *list);
                continue;
            }
            if (f->type != Type::Ping) co_return;  // nothing else belongs on a control link
            {
                std::lock_guard lk(reg->mu);
                reg->pong_due = true;
            }
            reg->wl.notify_all();
        }
    };
    auto writer = [&]() -> awaitable<void> {
        const auto pong = relay_wire::encode(Type::Pong);
        asio::steady_timer deadline(co_await asio::this_coro::executor);
        for (;;) {
            const auto ep = reg->wl.epoch();
            std::vector<std::uint8_t> next;
            {
                std::lock_guard lk(reg->mu);
                if (reg->ended) co_return;
                if (!reg->out.empty()) {
                    next = std::move(reg->out.front());
                    reg->out.pop_front();
                } else if (reg->pong_due) {
                    next = pong;
                    reg->pong_due = false;
                }
            }
            if (next.empty()) {
                co_await aw::wait({&reg->wl, ep});
                continue;
            }
            reg->wl.notify_all();  // the reader may take the next ping
            deadline.expires_after(st->cfg.drain_timeout);
            auto write = asio::async_write(sock, asio::buffer(next), use_tuple);
            auto expiry = deadline.async_wait(use_tuple);
            auto sent = co_await (std::move(write) || std::move(expiry));
            if (sent.index() == 1) {
                TDM_DEBUG("registration dropped: the client does not read", {"endpoint", id.short_hex()});
                co_return;
            }
            if (std::get<0>(std::get<0>(sent))) co_return;
        }
    };
    auto reading = reader();
    auto writing = writer();
    co_await (std::move(reading) || std::move(writing));

    close_socket(sock);
    TDM_DEBUG("registration ended", {"endpoint", id.short_hex()});
}

// What a dial that named its dialler's key still owes: the relay's challenge is out, and the
// signature is read once the dial needs it (to stand as the key's, or before it is answered).
struct OwedProof {
    std::array<std::uint8_t, relay_wire::kChallengeSize> challenge{};
    std::chrono::milliseconds limit{};
};

// A dial of `target`; `as` is the dialler's key where the dial named one, proven unless `owed`
// says its proof is still to come. `slot` is the dial's link (past its address's cap, it takes a
// place there only for a vouched key's proven dial).
awaitable<void> serve_dial(std::shared_ptr<RelayState> st, tcp::socket sock, EndpointId target, std::uint64_t task_id,
                           std::shared_ptr<LinkSlot> slot, std::optional<EndpointId> as, std::optional<OwedProof> owed) {
    // Each dialler's address is held to a share of waiting dials and a rate of new ones: the
    // endpoint behind the relay sees only the relay's address for all of them. A dial that proved
    // a key the endpoint vouched for is that key's own instead: strangers sharing its address
    // neither use up its rate and shares nor take its places.
    boost::system::error_code ec;
    const auto from = sock.remote_endpoint(ec).address();
    if (ec) co_return;
    std::shared_ptr<Registration> reg;
    {
        std::lock_guard lk(st->mu);
        if (auto it = st->regs.find(target); it != st->regs.end()) reg = it->second;
    }
    const auto standing = as && reg ? detail::key_standing(*st, *reg, *as) : detail::KeyStanding::none;
    const bool vouched_key = standing != detail::KeyStanding::none;
    // Where a proven dial of the key stands among its address's links: a key its endpoint told
    // outranks one it only vouched for (a stranger's endpoint can vouch for keys of its own).
    const auto key_stage = standing == detail::KeyStanding::told ? detail::LinkStage::own : detail::LinkStage::vouched;
    // A told key's links are shared among the tellers at their address by where each registered.
    const std::string teller = standing == detail::KeyStanding::told ? reg->client : std::string{};
    // Whether the dial stands as its vouched key's: only once the key is proven.
    bool proven = vouched_key && !owed;
    // Reads and checks the proof the dial owes, once; false when it did not prove the key (the
    // dial is then refused).
    auto settle = [&]() -> awaitable<bool> {
        if (!owed) co_return true;
        const auto due = *owed;
        owed.reset();
        auto proof = co_await relay_wire::read(sock, due.limit);
        if (proof && proof->type == Type::Proof &&
            detail::verify(*as, relay_wire::dial_proof_message(due.challenge, target), proof->payload))
            co_return true;
        TDM_DEBUG("dial refused: no valid proof", {"endpoint", target.short_hex()});
        co_await refuse(sock, "dial proof invalid");
        co_return false;
    };
    // A refusal comes after the proof the dial owes, as its answer.
    auto refuse_dial = [&](std::string_view why) -> awaitable<void> {
        if (co_await settle()) co_await refuse(sock, why);
    };
    if (!proven && slot->overflow) {
        co_await refuse_dial("too many links from this address");
        co_return;
    }
    if (proven && !detail::take_link_place(*st, *slot, true, key_stage, teller)) {
        co_await refuse_dial("too many links from this address");
        co_return;
    }
    if (proven) {
        detail::set_stage(*st, task_id, key_stage, teller);
    } else {
        detail::set_stage(*st, task_id, detail::LinkStage::dialling);
    }
    // A dial that stands as its vouched key's holds no place at the door, which is for dials
    // that have proven nothing: endpoints vouching for keys of their own cannot fill it for the
    // others' members. Such a dial is held to its key's rate, its key's share of the endpoint's
    // waiting dials, the endpoint's own cap on them, and its link's place among its address's.
    const auto at_door = [&] {
        std::expected<net::Place, net::Refusal> p = std::unexpected(net::Refusal::rate);
        if (proven) {
            if (detail::take_key_token(*st, *as, Clock::now())) p = net::Place{};
        } else if (detail::take_dial_token(*st, st->dials->source_of(from), Clock::now())) {
            p = detail::admit(st, *st->dials, from, task_id);
        }
        return p;
    };
    // A dial whose proof of a vouched key is still to come goes on as a stranger's wherever a
    // stranger finds room, and waits for nothing; where one would not, it needs the key's standing
    // and waits for the proof there (strangers naming the key cannot use it up).
    const auto stand_as_key = [&]() -> awaitable<bool> {
        if (!co_await settle()) co_return false;
        proven = true;
        detail::set_stage(*st, task_id, key_stage, teller);
        co_return true;
    };
    auto place = at_door();
    // A dial proven once it held a stranger's place there leaves it, with what it cost its address.
    const auto leave_door = [&] {
        place->prove();
        place->release();
    };
    if (!place && owed && vouched_key) {
        if (!co_await stand_as_key()) co_return;
        place = at_door();
    }
    const auto answer_by = Clock::now() + st->cfg.handshake_timeout;
    if (!place) {
        TDM_DEBUG("dial refused", {"endpoint", target.short_hex()}, {"why", std::string(net::to_string(place.error()))});
        co_await refuse_dial(proven ? "too many dials from this key" : "too many dials from this address");
        co_return;
    }
    if (!reg) {
        co_await refuse_dial("endpoint not registered");
        co_return;
    }
    // The endpoint's waiting dials are places of their own admission: a share per dialler, and at
    // the cap the dial that has waited longest makes room once the endpoint had its time to answer
    // it (until then newcomers are refused: strangers hopping over many addresses cannot have the
    // endpoint answer dials already dropped, ever more of them). A dial waits only until the endpoint
    // answers it (or its time is up): the splice that follows is a link like any other, counted
    // under the link caps. The relay cannot tell a member's dial by itself (the endpoint answers
    // before it knows who dials); a dial from an address the endpoint vouched for after a member's
    // key was proven on an earlier dial from there takes the reserve, out of strangers' reach, and
    // one that proved a vouched key holds a proven place, its key's share of them.
    std::optional<OnExit<std::function<void()>>> give_back;
    const auto key_share = [&] {
        if (!reg->take_proven_waiting(*as, st->waiting_limits.per_source)) return false;
        give_back.emplace([reg, key = *as] { reg->give_proven_waiting(key); });
        return true;
    };
    const auto in_waiting = [&] {
        std::expected<net::Place, net::Refusal> w = std::unexpected(net::Refusal::source_share);
        if (!proven || key_share())
            w = detail::admit(st, *reg->waiting, from, task_id, proven ? net::Standing::proven : net::Standing::stranger);
        return w;
    };
    auto waiting = in_waiting();
    if (!waiting && owed && vouched_key) {
        if (!co_await stand_as_key()) co_return;
        leave_door();
        waiting = in_waiting();
    }
    if (!waiting) {
        TDM_DEBUG("dial refused", {"endpoint", target.short_hex()}, {"why", std::string(net::to_string(waiting.error()))});
        co_await refuse_dial("too many dials waiting for this endpoint");
        co_return;
    }

    std::array<std::uint8_t, relay_wire::kTokenSize> token{};
    detail::random_bytes(token);
    const auto key = as_key(token);
    auto pd = std::make_shared<PendingDial>();
    pd->dialler_task = task_id;
    pd->dialler_client = slot->client;
    // Out of the table on every path, an eviction's abort included.
    const auto unlist = erase_on_exit(st, &RelayState::pending, key);
    {
        std::lock_guard lk(st->mu);
        st->pending[key] = pd;
    }
    // The endpoint answers by the dial's deadline, or the dialler is told it did not: a dial that
    // stands as its key's too, holding no place at the door.
    const auto wake = [weak = std::weak_ptr(pd)] {
        if (auto p = weak.lock()) p->wl.notify_all();
    };
    net::watch_deadline(st->ex, *place, wake);
    asio::steady_timer answer_due(co_await asio::this_coro::executor);
    answer_due.expires_at(answer_by);
    answer_due.async_wait([wake](const boost::system::error_code&) { wake(); });
    reg->push(relay_wire::encode(Type::Incoming, token));

    // The endpoint is told first: the proof the dial still owes comes while it answers. A vouched
    // key proven now makes the dial's places its key's (where the key has its share left).
    if (owed) {
        if (!co_await settle()) co_return;
        if (vouched_key && key_share()) {
            proven = true;
            leave_door();
            waiting->prove();
            detail::set_stage(*st, task_id, key_stage, teller);
        }
    }

    std::optional<tcp::socket> answer;
    for (;;) {
        const auto ep = pd->wl.epoch();
        {
            std::lock_guard lk(pd->mu);
            if (pd->answer) {
                answer = std::move(pd->answer);
                break;
            }
        }
        if ((!proven && !place->held()) || Clock::now() >= answer_by) break;
        co_await aw::wait({&pd->wl, ep});
    }
    std::shared_ptr<LinkSlot> answer_slot;
    {
        std::lock_guard lk(st->mu);
        st->pending.erase(key);
    }
    {
        std::lock_guard lk(pd->mu);
        answer_slot = std::move(pd->answer_slot);
        if (!answer && pd->answer) answer = std::move(pd->answer);  // arrived after the deadline
    }
    waiting->release();
    place->release();
    give_back.reset();
    if (!answer) {
        co_await refuse(sock, "endpoint did not answer");
        co_return;
    }
    reg->note_answered(key, from, as);
    {
        const auto stage = proven ? key_stage : detail::LinkStage::spliced;
        const std::string by = proven ? teller : std::string{};
        std::lock_guard lk(st->mu);
        detail::set_stage_locked(*st, task_id, stage, by);
        if (answer_slot) detail::set_stage_locked(*st, answer_slot->serial, stage, by);
    }
    co_await splice(st, std::move(sock), std::move(*answer), from);
}

// A dial that proves its dialler's key: the relay's challenge, to be signed with that key. Past
// its address's cap the proof comes first (only a vouched key's dial takes a place there); else
// the dial goes on at once and the proof is read when the dial needs it.
awaitable<void> serve_proven_dial(std::shared_ptr<RelayState> st, tcp::socket sock, std::span<const std::uint8_t> first,
                                  std::shared_ptr<LinkSlot> slot, std::uint64_t task_id, std::chrono::milliseconds limit) {
    EndpointId target, as;
    std::copy_n(first.begin(), target.bytes.size(), target.bytes.begin());
    std::copy_n(first.begin() + target.bytes.size(), as.bytes.size(), as.bytes.begin());
    OwedProof owed;
    owed.limit = limit;
    detail::random_bytes(owed.challenge);
    if (!co_await relay_wire::write(sock, Type::Challenge, owed.challenge)) co_return;
    if (!slot->overflow) {
        co_await serve_dial(st, std::move(sock), target, task_id, std::move(slot), as, owed);
        co_return;
    }
    auto proof = co_await relay_wire::read(sock, limit);
    if (!proof || proof->type != Type::Proof ||
        !detail::verify(as, relay_wire::dial_proof_message(owed.challenge, target), proof->payload)) {
        TDM_DEBUG("dial refused: no valid proof", {"endpoint", target.short_hex()});
        co_await refuse(sock, "dial proof invalid");
        co_return;
    }
    {
        std::lock_guard lk(st->mu);
        st->proving.erase(task_id);
    }
    co_await serve_dial(st, std::move(sock), target, task_id, std::move(slot), as, std::nullopt);
}

awaitable<void> serve_link(std::shared_ptr<RelayState> st, tcp::socket sock, std::shared_ptr<LinkSlot> slot,
                           std::uint64_t task_id) {
    const auto forget = erase_on_exit(st, &RelayState::tasks, task_id);
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // A link past its address's cap has a short window for its first frame and proof, and is
    // kept only as a registration or a vouched key's proven dial, once proven.
    const auto overflow = slot->overflow;
    const auto limit = overflow ? std::min(st->cfg.first_frame_window, st->cfg.handshake_timeout) : st->cfg.handshake_timeout;
    const auto started = Clock::now();
    // The overflow's window covers the proof too.
    const auto overflow_left = [&] {
        return overflow ? std::max(std::chrono::duration_cast<std::chrono::milliseconds>(started + limit - Clock::now()),
                                   std::chrono::milliseconds{1})
                        : limit;
    };
    auto first = co_await relay_wire::read(sock, limit);
    if (!first) co_return;
    // An answer to a waiting dial is the registered endpoint's own link (the token went to it alone).
    if (overflow && first->type != Type::DialAs && first->type != Type::Register && first->type != Type::Accept) {
        co_await refuse(sock, "too many links from this address");
        co_return;
    }
    switch (first->type) {
        case Type::Register:
        case Type::Dial: {
            if (first->payload.size() != 32) break;
            EndpointId id;
            std::copy(first->payload.begin(), first->payload.end(), id.bytes.begin());
            if (first->type == Type::Register) {
                detail::registering(*st, task_id, overflow);
                co_await serve_registration(st, std::move(sock), id, std::move(slot), task_id, overflow_left());
            } else {
                co_await serve_dial(st, std::move(sock), id, task_id, std::move(slot), std::nullopt, std::nullopt);
            }
            co_return;
        }
        case Type::DialAs: {
            if (first->payload.size() != 64) break;
            detail::set_stage(*st, task_id, detail::LinkStage::dialling);
            if (overflow && !detail::names_vouched_key(*st, first->payload, task_id)) {
                co_await refuse(sock, "too many links from this address");
                co_return;
            }
            co_await serve_proven_dial(st, std::move(sock), first->payload, std::move(slot), task_id, overflow_left());
            co_return;
        }
        case Type::Accept: {
            if (first->payload.size() != relay_wire::kTokenSize) break;
            if (overflow) {
                bool waiting = false;
                {
                    std::lock_guard lk(st->mu);
                    waiting = st->pending.contains(as_key(first->payload));
                }
                // Past its address's cap, where strangers hold the endpoint's address, its answer
                // takes a place there as the endpoint's registration would (a link that is no one's
                // proven own, else a told key's dial of the endpoints over their share there); it
                // counts under the dialler's address from then on.
                if (!waiting || !detail::take_link_place(*st, *slot, false, detail::LinkStage::vouched, slot->client)) {
                    co_await refuse(sock, "too many links from this address");
                    co_return;
                }
            }
            std::shared_ptr<PendingDial> pd;
            {
                std::lock_guard lk(st->mu);
                if (auto it = st->pending.find(as_key(first->payload)); it != st->pending.end()) {
                    pd = it->second;
                    st->pending.erase(it);
                }
            }
            if (!pd) break;
            {
                std::lock_guard lk(st->mu);
                if (auto it = st->holder.find(slot->serial); it != st->holder.end()) it->second = pd->dialler_task;
                // The answering link counts under the dialler's address from now on: a stranger's
                // dials must not use up the links of the endpoint it dials.
                detail::set_stage_locked(*st, slot->serial, detail::LinkStage::dialling);
                if (!st->evicted.contains(slot->serial)) {
                    uncount_link_locked(*st, slot->client, slot->serial);
                    slot->client = pd->dialler_client;
                    detail::count_link_locked(*st, slot->client, slot->serial);
                    if (auto u = st->unsettled.find(slot->serial); u != st->unsettled.end()) u->second.second = slot->client;
                }
            }
            {
                std::lock_guard lk(pd->mu);
                pd->answer.emplace(std::move(sock));
                // The dialler's task owns the answering link now, and with it the link's slot.
                pd->answer_slot = std::move(slot);
            }
            pd->wl.notify_all();
            co_return;
        }
        default:
            break;
    }
    co_await refuse(sock, "unexpected frame");
}

awaitable<void> accept_loop(std::shared_ptr<RelayState> st) {
    std::function<bool()> closed = [&] {
        std::lock_guard lk(st->mu);
        return st->closed;
    };
    std::function<bool(tcp::socket)> take = [&](tcp::socket sock) {
            boost::system::error_code rec;
            const auto remote = sock.remote_endpoint(rec);
            if (rec) return true;
            // By the admission's rule: on the relay's own networks each device is its own client.
            auto client = st->dials->source_of(remote.address()).to_string();
            std::shared_ptr<LinkSlot> slot;
            std::uint64_t task_id = 0;
            async::AbortHandle evict;
            {
                std::lock_guard lk(st->mu);
                if (st->closed) return false;
                const auto found = st->per_client.find(client);
                const std::size_t mine = found == st->per_client.end() ? 0 : found->second.size();
                const bool full = st->connections >= st->cfg.max_connections;
                // Full: the newcomer takes a link of whoever holds more than its share.
                std::optional<std::pair<std::string, std::uint64_t>> room;
                if (mine < st->cfg.max_connections_per_client && full)
                    room = detail::room_for_locked(*st, client, Clock::now(), st->known_clients->contains(client));
                const bool overflow = mine >= st->cfg.max_connections_per_client || (full && !room);
                if (overflow) {
                    // Held for its first frame past the address's cap or the relay's, in case it is a
                    // member's proven dial or a registration. At the address's share of the overflow
                    // its link that sent nothing makes room, else the one that has waited longest
                    // past its time to prove the key it named, else its oldest: strangers sharing a
                    // member's address, renewing dials they never prove, hold its places there only
                    // for as long as the member's proof takes, a round trip.
                    auto& over = st->overflow[client];
                    if (over.size() >= st->cfg.link_overflow_per_client || st->overflow_links >= st->cfg.max_link_overflow) {
                        const auto now = Clock::now();
                        std::optional<std::pair<std::string, std::uint64_t>> victim;
                        if (over.size() >= st->cfg.link_overflow_per_client) {
                            victim.emplace(client, detail::overflow_link_to_take_locked(*st, over, now));
                        } else if (const auto quiet = detail::idle_overflow_link_locked(*st, over, now)) {
                            victim.emplace(client, *quiet);
                        }
                        // Where the overflow in all is full and this address holds less than its
                        // share, a link of whoever holds more than its share of the overflow; else
                        // the oldest link there that sent nothing or did not prove the key it named
                        // in time, from whatever address: strangers' links from many addresses
                        // cannot hold it against a member's dial (which sends its first frame at
                        // once and its proof within a round trip).
                        if (!victim) victim = detail::over_share_overflow_locked(*st, client, now);
                        if (!victim) victim = detail::oldest_idle_overflow_locked(*st, now);
                        if (!victim) {
                            if (over.empty()) st->overflow.erase(client);
                            TDM_DEBUG("relay link refused: connection cap per client", {"client", client});
                            return true;  // the socket closes here
                        }
                        if (auto t = st->tasks.find(victim->second); t != st->tasks.end()) evict = t->second;
                        detail::drop_overflow_locked(*st, victim->first, victim->second);
                    }
                    task_id = st->next_task++;
                    st->overflow[client].insert(task_id);
                    ++st->overflow_links;
                    st->holder[task_id] = task_id;
                    slot.reset(new LinkSlot{st, std::move(client), task_id, true});  // no temporary: see below
                } else if (room) {
                    TDM_DEBUG("relay link evicted for a newcomer", {"client", room->first}, {"newcomer", client});
                    evict = detail::evict_link_locked(*st, room->first, room->second);
                }
                if (!overflow) {
                    task_id = st->next_task++;
                    detail::count_link_locked(*st, client, task_id);
                    st->holder[task_id] = task_id;
                    st->unsettled.emplace(task_id, std::make_pair(Clock::now(), client));
                    slot.reset(new LinkSlot{st, std::move(client), task_id});  // no temporary: its destructor would count down
                }
            }
            evict.abort();
            auto task = async::spawn(st->ex, serve_link(st, std::move(sock), std::move(slot), task_id));
            std::lock_guard lk(st->mu);
            // A task may end before its handle is filed; such leftovers are swept now and then.
            if (st->tasks.size() > 64 + 2 * st->connections)
                std::erase_if(st->tasks, [](const auto& kv) { return kv.second.is_finished(); });
            if (!task.is_finished()) st->tasks.emplace(task_id, task.abort_handle());
            return true;
        };
    co_await detail::accept_each(*st->acceptor, std::move(closed), std::move(take));
}

}  // namespace

namespace {

// Asio keeps the state it made for each socket it ever watched, for reuse, and never frees it. Made
// one at a time, each among the buffers of the links of a flood, they pin the pages around them long
// after those links are gone (the heap cannot give back a page that still holds one). So the relay
// makes them together up front, for as many links as it may hold at once: later sockets reuse them.
// Sockets open besides the counted links: the listener, and those accepted only to be closed.
constexpr std::size_t kSocketsBesideLinks = 64;

void reserve_socket_states(const async::Executor& ex, std::size_t n) {
    std::vector<tcp::socket> socks;
    socks.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        tcp::socket s(ex);
        boost::system::error_code ec;
        s.open(tcp::v4(), ec);
        if (ec) break;  // out of descriptors: as many as there are
        socks.push_back(std::move(s));
    }
}

}  // namespace

RelayServer::RelayServer(std::shared_ptr<detail::RelayState> s) : s_(std::move(s)) {}

RelayServer::~RelayServer() { close(); }

std::expected<std::shared_ptr<RelayServer>, std::string> RelayServer::start(async::Executor ex, RelayServerConfig config) {
    auto st = std::make_shared<RelayState>();
    st->ex = ex;
    st->cfg = std::move(config);
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(st->cfg.listen_ip, ec);
    if (ec) return std::unexpected("invalid listen address \"" + st->cfg.listen_ip + "\"");
    const tcp::endpoint ep(ip, st->cfg.port);
    st->acceptor = std::make_unique<tcp::acceptor>(ex);
    st->acceptor->open(ep.protocol(), ec);
    if (!ec) st->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) st->acceptor->bind(ep, ec);
    if (!ec) st->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on " + st->cfg.listen_ip + ":" + std::to_string(st->cfg.port) + ": " +
                                   ec.message());
    st->port = st->acceptor->local_endpoint(ec).port();
    const auto& c = st->cfg;
    net::AdmissionLimits reg_limits;
    reg_limits.capacity = c.max_unproven_registrations;
    reg_limits.reserve = 0;
    reg_limits.share_per_source(c.unproven_registrations_per_client);
    reg_limits.places_per_second = c.registrations_per_second;
    reg_limits.burst = c.registration_burst;
    reg_limits.step_deadline = c.handshake_timeout;
    st->registrations = std::make_unique<net::Admission>(reg_limits);
    net::AdmissionLimits dial_limits = reg_limits;
    dial_limits.capacity = c.max_waiting_dials;
    dial_limits.share_per_source(c.waiting_dials_per_client);
    dial_limits.places_per_second = c.dials_per_second;
    dial_limits.burst = c.dial_burst;
    st->dials = std::make_unique<net::Admission>(dial_limits);
    st->known_clients = std::make_unique<detail::KnownClients>(c.max_connections, c.vouched_per_endpoint);
    st->dial_rates = net::SourceRates({.per_second = c.dials_per_second, .burst = c.dial_burst});
    st->key_rates = net::SourceRates({.per_second = c.dials_per_second, .burst = c.dial_burst});
    auto& w = st->waiting_limits;
    w = dial_limits;
    w.capacity = c.max_pending_dials_per_endpoint;
    w.share_per_source(c.pending_dials_per_dialler, w.capacity);
    w.reserve = std::min(c.member_dials_per_endpoint, w.capacity);
    w.tracked_sources = 256;
    w.time_to_be_taken = c.dial_answer_time;
    reserve_socket_states(ex, c.max_connections + c.max_link_overflow + kSocketsBesideLinks);
    st->accept_task = async::spawn(ex, accept_loop(st)).abort_handle();
    TDM_DEBUG("relay listening", {"addr", st->cfg.listen_ip}, {"port", static_cast<unsigned>(st->port)});
    return std::make_shared<RelayServer>(std::move(st));
}

std::uint16_t RelayServer::port() const { return s_->port; }

RelayStats RelayServer::stats() const {
    std::vector<std::shared_ptr<Registration>> regs;
    RelayStats out;
    {
        std::lock_guard lk(s_->mu);
        out = {s_->connections,           s_->regs.size(), s_->splices, 0, s_->copy_buffer_bytes.load(),
               s_->stalled_splices.load(), s_->told_keys,        s_->overflow_links};
        for (const auto& [id, r] : s_->regs) regs.push_back(r);
    }
    for (const auto& r : regs) {
        std::lock_guard lk(r->mu);
        for (const auto& f : r->out) out.queued_bytes += f.size();
        if (r->pong_due) out.queued_bytes += relay_wire::kHeadSize;
    }
    return out;
}

void RelayServer::close() {
    std::map<std::uint64_t, async::AbortHandle> tasks;
    {
        std::lock_guard lk(s_->mu);
        if (s_->closed) return;
        s_->closed = true;
        tasks.swap(s_->tasks);
    }
    s_->accept_task.abort();
    for (auto& [id, t] : tasks) t.abort();
}

}  // namespace tdlib::p2p
