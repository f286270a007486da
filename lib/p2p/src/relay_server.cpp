#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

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

// A registered endpoint's control link: frames for it are queued here and written by its task.
// What can queue is bounded: one answer to pings, and the frames past `max_out` go oldest first
// (an "incoming" for a dial long evicted is of no use).
struct Registration {
    EndpointId id;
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
    // The dials answered last, by token, with their dialler's address: what a vouch may name.
    std::deque<std::pair<std::string, asio::ip::address>> answered;
    static constexpr std::size_t kAnsweredKept = 64;

    void note_answered(std::string token, const asio::ip::address& from) {
        std::lock_guard lk(mu);
        if (answered.size() >= kAnsweredKept) answered.pop_front();
        answered.emplace_back(std::move(token), from);
    }
    // The endpoint proved a member's key on the dial `token` it answered.
    void vouch(const std::string& token) {
        std::optional<asio::ip::address> from;
        {
            std::lock_guard lk(mu);
            const auto it = std::find_if(answered.begin(), answered.end(), [&](const auto& a) { return a.first == token; });
            if (it == answered.end()) return;
            from = it->second;
            answered.erase(it);
        }
        waiting->remember_member_source(*from);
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
    // Live links by client address, oldest first, and the registrations each address holds.
    std::unordered_map<std::string, std::set<std::uint64_t>> per_client;
    std::unordered_map<std::string, std::size_t> registrations_per_client;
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
};

// Takes one of `from`'s new dials, or false when it (or its /56 or /48) has used them up.
bool take_dial_token(RelayState& st, const net::SourceAddress& from, Clock::time_point now) {
    std::lock_guard lk(st.rate_mu);
    return st.dial_rates.take(from, now);
}

// A place of `admission` for the link `task_id` from `from`; a newcomer taking it over ends the link.
std::expected<net::Place, net::Refusal> admit(const std::shared_ptr<RelayState>& st, net::Admission& admission,
                                              const asio::ip::address& from, std::uint64_t task_id) {
    return admission.admit(from, [weak = std::weak_ptr(st), task_id] {
        auto s = weak.lock();
        if (!s) return;
        async::AbortHandle h;
        {
            std::lock_guard lk(s->mu);
            if (auto t = s->tasks.find(task_id); t != s->tasks.end()) h = t->second;
        }
        h.abort();
    });
}

// Counts one link out of its client's and the overall caps; the caller holds the lock.
void uncount_link_locked(RelayState& st, const std::string& client, std::uint64_t serial) {
    --st.connections;
    if (auto it = st.per_client.find(client); it != st.per_client.end()) {
        it->second.erase(serial);
        if (it->second.empty()) st.per_client.erase(it);
    }
}

struct LinkSlot {
    std::shared_ptr<RelayState> st;
    std::string client;
    std::uint64_t serial = 0;
    ~LinkSlot() {
        {
            std::lock_guard lk(st->mu);
            st->holder.erase(serial);
            if (!st->evicted.erase(serial)) uncount_link_locked(*st, client, serial);  // else counted out then
        }
        // What a burst of links held (their copy buffers above all) goes back to the system.
        async::release_freed_memory_soon();
    }
};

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

// Copies one direction; at its end, half-closes the other side.
awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::shared_ptr<Clock::time_point> last) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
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
        *last = Clock::now();
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
        if (wec) {
            close_socket(from);
            close_socket(to);
            co_return;
        }
    }
}

awaitable<void> idle_watch(std::shared_ptr<Clock::time_point> last, std::chrono::milliseconds limit) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
        const auto deadline = *last + limit;
        if (Clock::now() >= deadline) co_return;
        t.expires_at(deadline);
        co_await t.async_wait(use_tuple);
    }
}

// Tells the dialler and then the answering endpoint that they are connected, and copies between
// them until both ends close or the pair idles. The pair is counted from before either side is
// told, so a peer that has read "connected" is always in the count.
awaitable<void> splice(std::shared_ptr<RelayState> st, tcp::socket a, tcp::socket b) {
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
    if (!co_await relay_wire::write(a, Type::Connected) || !co_await relay_wire::write(b, Type::Connected)) {
        close_socket(a);
        close_socket(b);
        co_return;
    }
    auto last = std::make_shared<Clock::time_point>(Clock::now());
    co_await ((pump(a, b, last) && pump(b, a, last)) || idle_watch(last, st->cfg.splice_idle));
    close_socket(a);
    close_socket(b);
}

awaitable<void> serve_registration(std::shared_ptr<RelayState> st, tcp::socket sock, EndpointId id, std::string client,
                                   std::uint64_t task_id) {
    using namespace asio::experimental::awaitable_operators;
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
    auto proof = co_await relay_wire::read(sock, st->cfg.handshake_timeout);
    if (!proof || proof->type != Type::Proof ||
        !detail::verify(id, relay_wire::proof_message(challenge, id), proof->payload)) {
        TDM_DEBUG("registration refused: no valid proof", {"endpoint", id.short_hex()});
        co_await refuse(sock, "registration proof invalid");
        co_return;
    }
    // Its step is done: the share of the rate goes back, and from here it counts as a registration.
    place->prove();
    place->release();
    auto reg = std::make_shared<Registration>();
    reg->id = id;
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
        ~Release() {
            {
                std::lock_guard lk(reg->mu);
                reg->ended = true;
            }
            std::lock_guard lk(st->mu);
            if (auto it = st->regs.find(reg->id); it != st->regs.end() && it->second == reg) st->regs.erase(it);
            if (auto it = st->registrations_per_client.find(client); it != st->registrations_per_client.end() && --it->second == 0)
                st->registrations_per_client.erase(it);
        }
    } release{st, reg, client};
    // The newest registration of an id wins; the older link ends.
    if (replaced) {
        {
            std::lock_guard lk(replaced->mu);
            replaced->ended = true;
        }
        replaced->wl.notify_all();
    }
    detail::set_drain_timeout(sock, st->cfg.drain_timeout);
    reg->push(relay_wire::encode(Type::Registered, std::array{relay_wire::kTakesVouches}));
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
                reg->vouch(as_key(f->payload));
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
            auto sent = co_await (asio::async_write(sock, asio::buffer(next), use_tuple) || deadline.async_wait(use_tuple));
            if (sent.index() == 1) {
                TDM_DEBUG("registration dropped: the client does not read", {"endpoint", id.short_hex()});
                co_return;
            }
            if (std::get<0>(std::get<0>(sent))) co_return;
        }
    };
    co_await (reader() || writer());
    close_socket(sock);
    TDM_DEBUG("registration ended", {"endpoint", id.short_hex()});
}

awaitable<void> serve_dial(std::shared_ptr<RelayState> st, tcp::socket sock, EndpointId target, std::uint64_t task_id,
                           std::string client) {
    // Each dialler's address is held to a share of waiting dials and a rate of new ones: the
    // endpoint behind the relay sees only the relay's address for all of them.
    boost::system::error_code ec;
    const auto from = sock.remote_endpoint(ec).address();
    if (ec) co_return;
    std::expected<net::Place, net::Refusal> place = std::unexpected(net::Refusal::rate);
    if (detail::take_dial_token(*st, st->dials->source_of(from), Clock::now())) place = detail::admit(st, *st->dials, from, task_id);
    if (!place) {
        TDM_DEBUG("dial refused", {"endpoint", target.short_hex()}, {"why", std::string(net::to_string(place.error()))});
        co_await refuse(sock, "too many dials from this address");
        co_return;
    }
    std::shared_ptr<Registration> reg;
    {
        std::lock_guard lk(st->mu);
        if (auto it = st->regs.find(target); it != st->regs.end()) reg = it->second;
    }
    if (!reg) {
        co_await refuse(sock, "endpoint not registered");
        co_return;
    }
    // The endpoint's waiting dials are places of their own admission: a share per dialler, and at
    // the cap the dial that has waited longest makes room once the endpoint had its time to answer
    // it (until then newcomers are refused: strangers hopping over many addresses cannot have the
    // endpoint answer dials already dropped, ever more of them). A dial waits only until the endpoint
    // answers it (or its time is up): the splice that follows is a link like any other, counted
    // under the link caps. The relay cannot tell a member's dial by itself (the endpoint answers
    // before it knows who dials); a dial from an address the endpoint vouched for after a member's
    // key was proven on an earlier dial from there takes the reserve, out of strangers' reach.
    auto waiting = detail::admit(st, *reg->waiting, from, task_id);
    if (!waiting) {
        TDM_DEBUG("dial refused", {"endpoint", target.short_hex()}, {"why", std::string(net::to_string(waiting.error()))});
        co_await refuse(sock, "too many dials waiting for this endpoint");
        co_return;
    }

    std::array<std::uint8_t, relay_wire::kTokenSize> token{};
    detail::random_bytes(token);
    const auto key = as_key(token);
    auto pd = std::make_shared<PendingDial>();
    pd->dialler_task = task_id;
    pd->dialler_client = std::move(client);
    // Out of the table on every path, an eviction's abort included.
    const auto unlist = erase_on_exit(st, &RelayState::pending, key);
    {
        std::lock_guard lk(st->mu);
        st->pending[key] = pd;
    }
    // The endpoint answers by the dial's deadline, or the dialler is told it did not.
    net::watch_deadline(st->ex, *place, [weak = std::weak_ptr(pd)] {
        if (auto p = weak.lock()) p->wl.notify_all();
    });
    reg->push(relay_wire::encode(Type::Incoming, token));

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
        if (!place->held()) break;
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
    if (!answer) {
        co_await refuse(sock, "endpoint did not answer");
        co_return;
    }
    reg->note_answered(key, from);
    co_await splice(st, std::move(sock), std::move(*answer));
}

awaitable<void> serve_link(std::shared_ptr<RelayState> st, tcp::socket sock, std::shared_ptr<LinkSlot> slot,
                           std::uint64_t task_id) {
    const auto forget = erase_on_exit(st, &RelayState::tasks, task_id);
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto first = co_await relay_wire::read(sock, st->cfg.handshake_timeout);
    if (!first) co_return;
    switch (first->type) {
        case Type::Register:
        case Type::Dial: {
            if (first->payload.size() != 32) break;
            EndpointId id;
            std::copy(first->payload.begin(), first->payload.end(), id.bytes.begin());
            if (first->type == Type::Register) {
                co_await serve_registration(st, std::move(sock), id, slot->client, task_id);
            } else {
                co_await serve_dial(st, std::move(sock), id, task_id, slot->client);
            }
            co_return;
        }
        case Type::Accept: {
            if (first->payload.size() != relay_wire::kTokenSize) break;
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
                if (!st->evicted.contains(slot->serial)) {
                    uncount_link_locked(*st, slot->client, slot->serial);
                    slot->client = pd->dialler_client;
                    st->per_client[slot->client].insert(slot->serial);
                    ++st->connections;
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
    co_await detail::accept_each(
        *st->acceptor,
        [&] {
            std::lock_guard lk(st->mu);
            return st->closed;
        },
        [&](tcp::socket sock) {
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
                if (mine >= st->cfg.max_connections_per_client) {
                    TDM_DEBUG("relay link refused: connection cap per client", {"client", client});
                    return true;  // the socket closes here
                }
                if (st->connections >= st->cfg.max_connections) {
                    // Full: the newcomer takes the oldest link of the address holding the most,
                    // when that address would still hold more than the newcomer's; many
                    // addresses can then fill the relay only with a share each. An address that
                    // holds a registration is a registered endpoint's: its registration and the
                    // links it opens to answer dials are not a stranger's to take (it holds no
                    // more than its share either).
                    auto largest = st->per_client.end();
                    for (auto it = st->per_client.begin(); it != st->per_client.end(); ++it) {
                        if (st->registrations_per_client.contains(it->first)) continue;
                        if (largest == st->per_client.end() || it->second.size() > largest->second.size()) largest = it;
                    }
                    if (largest == st->per_client.end() || largest->second.size() <= mine + 1) {
                        TDM_DEBUG("relay link refused: connection cap", {"client", client});
                        return true;
                    }
                    const auto oldest = *largest->second.begin();
                    TDM_DEBUG("relay link evicted for a newcomer", {"client", largest->first}, {"newcomer", client});
                    if (auto h = st->holder.find(oldest); h != st->holder.end())
                        if (auto t = st->tasks.find(h->second); t != st->tasks.end()) evict = t->second;
                    st->evicted.insert(oldest);
                    uncount_link_locked(*st, largest->first, oldest);
                }
                task_id = st->next_task++;
                st->per_client[client].insert(task_id);
                ++st->connections;
                st->holder[task_id] = task_id;
                slot.reset(new LinkSlot{st, std::move(client), task_id});  // no temporary: its destructor would count down
            }
            evict.abort();
            auto task = async::spawn(st->ex, serve_link(st, std::move(sock), std::move(slot), task_id));
            std::lock_guard lk(st->mu);
            // A task may end before its handle is filed; such leftovers are swept now and then.
            if (st->tasks.size() > 64 + 2 * st->connections)
                std::erase_if(st->tasks, [](const auto& kv) { return kv.second.is_finished(); });
            if (!task.is_finished()) st->tasks.emplace(task_id, task.abort_handle());
            return true;
        });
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
    reg_limits.per_source = c.unproven_registrations_per_client;
    reg_limits.per_56 = 2 * reg_limits.per_source;
    reg_limits.per_48 = 4 * reg_limits.per_source;
    reg_limits.places_per_second = c.registrations_per_second;
    reg_limits.burst = c.registration_burst;
    reg_limits.step_deadline = c.handshake_timeout;
    st->registrations = std::make_unique<net::Admission>(reg_limits);
    net::AdmissionLimits dial_limits = reg_limits;
    dial_limits.capacity = c.max_waiting_dials;
    dial_limits.per_source = c.waiting_dials_per_client;
    dial_limits.per_56 = 2 * dial_limits.per_source;
    dial_limits.per_48 = 4 * dial_limits.per_source;
    dial_limits.places_per_second = c.dials_per_second;
    dial_limits.burst = c.dial_burst;
    st->dials = std::make_unique<net::Admission>(dial_limits);
    st->dial_rates = net::SourceRates({c.dials_per_second, c.dial_burst, 2.0, 4.0, 4096});
    auto& w = st->waiting_limits;
    w = dial_limits;
    w.capacity = c.max_pending_dials_per_endpoint;
    w.per_source = std::min(c.pending_dials_per_dialler, w.capacity);
    w.per_56 = std::min(2 * w.per_source, w.capacity);
    w.per_48 = std::min(4 * w.per_source, w.capacity);
    w.reserve = std::min(c.member_dials_per_endpoint, w.capacity);
    w.tracked_sources = 256;
    w.time_to_be_taken = c.dial_answer_time;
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
        out = {s_->connections, s_->regs.size(), s_->splices, 0};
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
