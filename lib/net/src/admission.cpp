#include "tdlib/net/admission.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tdlib/net/admission_deadline.hpp"
#include "tdlib/net/source_rates.hpp"

namespace tdlib::net {

std::string_view to_string(Refusal r) {
    switch (r) {
        case Refusal::source_share: return "too many places held from this address";
        case Refusal::prefix_share: return "too many places held from this network";
        case Refusal::rate: return "too many new places from this address";
        case Refusal::full: return "no place free";
        case Refusal::closed: return "closed";
    }
    return "refused";
}

// --- members' addresses -------------------------------------------------------------------------

struct MemberSources::State {
    std::size_t capacity;
    mutable std::mutex mu;
    std::list<SourceAddress> order;  // least recently seen first
    std::map<SourceAddress, std::list<SourceAddress>::iterator> index;
};

MemberSources::MemberSources(std::size_t capacity) : st_(std::make_unique<State>()) {
    st_->capacity = std::max<std::size_t>(capacity, 1);
}
MemberSources::~MemberSources() = default;

void MemberSources::remember(const SourceAddress& s) {
    std::lock_guard lk(st_->mu);
    if (auto it = st_->index.find(s); it != st_->index.end()) {
        st_->order.splice(st_->order.end(), st_->order, it->second);
        return;
    }
    if (st_->index.size() >= st_->capacity) {
        st_->index.erase(st_->order.front());
        st_->order.pop_front();
    }
    st_->index.emplace(s, st_->order.insert(st_->order.end(), s));
}

bool MemberSources::contains(const SourceAddress& s) const {
    std::lock_guard lk(st_->mu);
    return st_->index.contains(s);
}

// --- the core ---------------------------------------------------------------------------------

namespace detail {

Place make_place(std::shared_ptr<AdmissionCore> c, std::shared_ptr<PlaceEntry> e);

// Where a holder stands in its keys' (source, /56, /48) lists of one kind.
struct KeyedPos {
    bool listed = false;
    std::array<std::list<PlaceEntry*>::iterator, 3> pos;
};

struct PlaceEntry {
    SourceAddress source;
    bool sourced = true;  // false: counted in all only
    bool counted = false;  // in its keys' shares (strangers only)
    bool charged = false;  // took another's place, at its source's rate
    bool known_charged = false;  // took a known holder's place, at its address's known rate
    bool source_charged = false;  // took another source's named stranger's place, at its source's rate
    std::optional<SourceAddress> s56, s48;
    Standing standing = Standing::stranger;
    bool advanced = false;  // its first message is whole
    bool extra = false;  // over its source's share until it names itself
    std::list<PlaceEntry*>::iterator extra_pos;  // in its source's list of those
    bool waiting = false;  // for a place over its source's share
    std::list<PlaceEntry*>::iterator wait_pos, wait_pos_at;  // in the queues in all and of its source
    Admission::OnTurn on_turn;
    // In its keys' lists of strangers that have not advanced (doors that mark the first step),
    // of strangers whose handshake named a key that is no member's, and of those that have not.
    KeyedPos fresh_at, named_at, unnamed_at;
    bool held = true;
    Admission::Clock::time_point admitted_at;
    Admission::OnEvict on_evict;
    Admission::FirstStep first_step;
    std::function<void()> cancel_watch;
    bool watch_outlives_proof = false;  // its deadline holds after proof too
    std::list<PlaceEntry*>::iterator pos;  // in its list of unproven holders
};

struct AdmissionCore {
    using Clock = Admission::Clock;

    AdmissionLimits lim;
    std::shared_ptr<OnLinkTable> on_link;
    std::shared_ptr<MemberSources> members;
    std::function<Clock::time_point()> now;

    mutable std::mutex mu;
    bool closed = false;
    std::size_t held = 0;
    // Unproven holders in the order they were admitted: the front has held longest. Holders from
    // members' addresses are `known` until they advance, then `known_advanced`.
    std::list<PlaceEntry*> strangers, known, known_advanced;
    // Unproven places per key (source, /56, /48).
    std::map<SourceAddress, std::size_t> counts;
    // Per key, its strangers that have not advanced, oldest first: what a source at its share
    // replaces (doors that mark the first step only).
    std::map<SourceAddress, std::list<PlaceEntry*>> fresh;
    // Per key, its holders known to be strangers (named a key no member has), oldest first: what a
    // source at its share replaces next, at its rate.
    std::map<SourceAddress, std::list<PlaceEntry*>> named;
    // Per key, its strangers that have not named themselves, oldest first: once the front has
    // held its place past AdmissionLimits::time_to_name, it is taken for a named one.
    std::map<SourceAddress, std::list<PlaceEntry*>> unnamed;
    // Places over a full share, oldest first: in all, and per source.
    std::list<PlaceEntry*> extras;
    std::map<SourceAddress, std::list<PlaceEntry*>> extras_at;
    // Newcomers waiting for such a place, in the order they came: in all, and per source.
    std::list<PlaceEntry*> waiters;
    std::map<SourceAddress, std::list<PlaceEntry*>> waiters_at;
    // The on_turn calls of waiters given a place, to run once the lock is let go (take_turns).
    std::vector<Admission::OnTurn> turns;

    SourceRates rates;
    // What newcomers from members' addresses may evict of the reserve's holders that advanced.
    SourceRates known_rates;
    AdmissionCounters c;

    template <class F>
    void for_keys(const PlaceEntry& e, F&& f) {
        if (!e.sourced) return;
        f(e.source);
        if (e.s56) f(*e.s56);
        if (e.s48) f(*e.s48);
    }

    std::size_t count_of(const SourceAddress& k) const {
        auto it = counts.find(k);
        return it == counts.end() ? 0 : it->second;
    }

    std::size_t known_held() const { return known.size() + known_advanced.size(); }
    // What counts against the door's capacity: every place but those over a share.
    std::size_t in_door() const { return held - extras.size(); }

    // Whether a newcomer at its share, with no place there to take, may run its step over it.
    bool may_go_over_share(const PlaceEntry& e) const {
        return lim.extra_per_source > 0 && lim.extra_in_all > 0 && lim.time_to_name < AdmissionLimits::no_deadline &&
               e.sourced && (!lim.marks_first_step || e.advanced);
    }

    std::size_t size_at(const std::map<SourceAddress, std::list<PlaceEntry*>>& lists, const SourceAddress& k) const {
        auto it = lists.find(k);
        return it == lists.end() ? 0 : it->second.size();
    }

    bool room_over_share(const SourceAddress& source) const {
        return extras.size() < lim.extra_in_all && size_at(extras_at, source) < lim.extra_per_source;
    }

    void add_extra(PlaceEntry& e) {
        e.extra = true;
        e.pos = extras.insert(extras.end(), &e);
        auto& mine = extras_at[e.source];
        e.extra_pos = mine.insert(mine.end(), &e);
    }

    void unqueue(PlaceEntry& e) {
        if (!e.waiting) return;
        waiters.erase(e.wait_pos);
        auto it = waiters_at.find(e.source);
        it->second.erase(e.wait_pos_at);
        if (it->second.empty()) waiters_at.erase(it);
        e.waiting = false;
    }

    // Room over a share went: those waiting for it take it in the order they came, each where its
    // source is within its bound. The queue is bounded, so this is too.
    void give_turns_locked() {
        const auto t = now();
        for (auto it = waiters.begin(); it != waiters.end() && extras.size() < lim.extra_in_all;) {
            auto* w = *it++;
            if (!room_over_share(w->source)) continue;
            unqueue(*w);
            w->held = true;
            w->admitted_at = t;
            add_extra(*w);
            ++held;
            ++c.admitted_total;
            if (w->on_turn) turns.push_back(std::move(w->on_turn));
            w->on_turn = nullptr;
        }
    }

    std::vector<Admission::OnTurn> take_turns() {
        std::vector<Admission::OnTurn> out;
        out.swap(turns);
        return out;
    }

    // The first of the entry's keys (source, /56, /48) at its stranger share, with what a refusal
    // for it says.
    std::optional<std::pair<SourceAddress, Refusal>> at_share(const PlaceEntry& e) const {
        if (!e.sourced) return std::nullopt;
        if (count_of(e.source) >= lim.per_source) return std::pair{e.source, Refusal::source_share};
        if (e.s56 && count_of(*e.s56) >= lim.per_56) return std::pair{*e.s56, Refusal::prefix_share};
        if (e.s48 && count_of(*e.s48) >= lim.per_48) return std::pair{*e.s48, Refusal::prefix_share};
        return std::nullopt;
    }

    // Gives back what taking a known holder's place cost the entry's address.
    void refund_known_rate(PlaceEntry& e, Clock::time_point t) {
        if (!e.known_charged) return;
        e.known_charged = false;
        if (known_rates.contains(e.source)) known_rates.charge(e.source, t, -1.0);
    }

    std::list<PlaceEntry*>& list_of(const PlaceEntry& e) {
        if (e.extra) return extras;
        if (e.standing != Standing::known) return strangers;
        return e.advanced ? known_advanced : known;
    }

    void list_by_key(std::map<SourceAddress, std::list<PlaceEntry*>>& lists, PlaceEntry& e, KeyedPos& at) {
        std::size_t i = 0;
        for_keys(e, [&](const SourceAddress& k) {
            auto& l = lists[k];
            at.pos[i++] = l.insert(l.end(), &e);
        });
        at.listed = true;
    }

    void unlist_by_key(std::map<SourceAddress, std::list<PlaceEntry*>>& lists, PlaceEntry& e, KeyedPos& at) {
        if (!at.listed) return;
        std::size_t i = 0;
        for_keys(e, [&](const SourceAddress& k) {
            auto it = lists.find(k);
            it->second.erase(at.pos[i++]);
            if (it->second.empty()) lists.erase(it);
        });
        at.listed = false;
    }

    void add_fresh(PlaceEntry& e) { list_by_key(fresh, e, e.fresh_at); }
    void drop_fresh(PlaceEntry& e) { unlist_by_key(fresh, e, e.fresh_at); }

    // A stranger's handshake named a key no member has: it has taken every step a genuine party
    // takes at once, so what it holds from now on a newcomer at its share may take.
    void name_stranger_locked(PlaceEntry& e) {
        if (!e.held || e.standing != Standing::stranger || e.named_at.listed) return;
        advance_locked(e);
        unlist_by_key(unnamed, e, e.unnamed_at);
        list_by_key(named, e, e.named_at);
    }

    PlaceEntry* oldest_named(const SourceAddress& k) {
        auto it = named.find(k);
        return it == named.end() ? nullptr : it->second.front();
    }

    // The key's longest-held stranger that has not named itself, once it has had its time to.
    PlaceEntry* oldest_stalled(const SourceAddress& k, Clock::time_point t) {
        auto it = unnamed.find(k);
        if (it == unnamed.end()) return nullptr;
        auto* e = it->second.front();
        return t - e->admitted_at >= lim.time_to_name ? e : nullptr;
    }

    // The holder's first message is whole: out of the lists of those replaced first.
    void advance_locked(PlaceEntry& e) {
        if (!e.held || e.standing == Standing::proven || e.advanced) return;
        if (e.standing == Standing::known) {
            known.erase(e.pos);
            e.pos = known_advanced.insert(known_advanced.end(), &e);
        }
        e.advanced = true;
        e.first_step = nullptr;
        drop_fresh(e);
    }

    // The front of `list` whose first message has not arrived: holders whose message arrived
    // but is not read yet advance here, so how soon a handshake is scheduled does not matter.
    // Each holder advances once, so this costs nothing more over time.
    template <class List>
    PlaceEntry* first_not_advanced(List& list) {
        while (!list.empty()) {
            auto* e = list.front();
            if (!e->first_step || !e->first_step()) return e;
            advance_locked(*e);
        }
        return nullptr;
    }

    PlaceEntry* oldest_fresh(const SourceAddress& k) {
        // The key's list goes once its last holder advances.
        for (auto it = fresh.find(k); it != fresh.end(); it = fresh.find(k)) {
            auto* e = it->second.front();
            if (!e->first_step || !e->first_step()) return e;
            advance_locked(*e);
        }
        return nullptr;
    }

    // Takes an unproven entry out of the lists and the shares.
    void unlink_unproven(PlaceEntry& e) {
        list_of(e).erase(e.pos);
        if (e.extra) {
            auto it = extras_at.find(e.source);
            it->second.erase(e.extra_pos);
            if (it->second.empty()) extras_at.erase(it);
            e.extra = false;
            give_turns_locked();
        }
        drop_fresh(e);
        unlist_by_key(named, e, e.named_at);
        unlist_by_key(unnamed, e, e.unnamed_at);
        if (!e.counted) return;
        for_keys(e, [&](const SourceAddress& k) {
            auto it = counts.find(k);
            if (it != counts.end() && --it->second == 0) counts.erase(it);
        });
    }

    // Frees a held entry; returns what must run outside the lock.
    std::pair<Admission::OnEvict, std::function<void()>> free_locked(PlaceEntry& e, bool keep_on_evict) {
        if (e.standing != Standing::proven) unlink_unproven(e);
        e.held = false;
        e.first_step = nullptr;
        --held;
        Admission::OnEvict cb = keep_on_evict ? std::move(e.on_evict) : nullptr;
        e.on_evict = nullptr;
        return {std::move(cb), std::move(e.cancel_watch)};
    }

    // Frees an unproven place at its deadline; `instead` (when given) runs in place of its on_evict.
    // A proven place is kept; `instead` runs for it only where its deadline outlives proof.
    // With `only_over_share`, frees it only while it is still a place over a share (unnamed).
    void expire(PlaceEntry& e, Admission::OnEvict instead = nullptr, bool only_over_share = false) {
        std::pair<Admission::OnEvict, std::function<void()>> calls;
        std::vector<Admission::OnTurn> turned;
        {
            std::lock_guard lk(mu);
            if (!e.held || (only_over_share && !e.extra)) return;
            if (e.standing == Standing::proven) {
                if (!e.watch_outlives_proof) return;
            } else {
                calls = free_locked(e, true);
                ++c.expired_total;
                turned = take_turns();
            }
        }
        for (auto& f : turned) f();
        if (calls.second) calls.second();
        if (instead) instead();
        else if (calls.first) calls.first();
    }

    std::expected<Place, Refusal> admit(const std::shared_ptr<AdmissionCore>& self, std::optional<SourceAddress> from,
                                        Admission::OnEvict on_evict, Standing standing, Admission::FirstStep first_step,
                                        Admission::OnTurn on_turn) {
        auto e = std::make_shared<PlaceEntry>();
        if (lim.marks_first_step && first_step) {
            e->advanced = first_step();
            e->first_step = std::move(first_step);
        }
        e->sourced = from.has_value();
        const auto source = from.value_or(SourceAddress{});
        e->source = source;
        if (const auto w = wider_keys(source); e->sourced && w) {
            e->s56 = w->within56;
            e->s48 = w->within48;
        }
        e->on_evict = std::move(on_evict);
        if (e->sourced && standing == Standing::stranger && members && members->contains(source)) standing = Standing::known;

        std::pair<Admission::OnEvict, std::function<void()>> victim_calls;
        {
            std::lock_guard lk(mu);
            const auto t = now();
            auto refuse = [&](Refusal r) {
                ++c.refused_total[static_cast<std::size_t>(r)];
                return std::unexpected(r);
            };
            if (closed) return refuse(Refusal::closed);
            rates.forget_full(t);
            known_rates.forget_full(t);
            // A party the door knows comes before any share: strangers' use of its address or
            // network never counts against it, and its place is in none of their shares. Known
            // newcomers share the reserve among themselves (the oldest makes room), so strangers
            // at a member's address take no more than the reserve either. A door without a
            // reserve treats them as strangers.
            if (standing == Standing::known && lim.reserve == 0) standing = Standing::stranger;
            e->standing = standing;
            const bool stranger = standing == Standing::stranger;
            // A source (or network) at its share: where the door marks the first step, the
            // newcomer takes the place of that source's longest-held holder that has not taken
            // it. That costs no one else anything, and strangers that hold a shared address
            // without a word cannot refuse a genuine party that comes through it. Failing that,
            // it takes the place of the longest-held holder there known to be a stranger:
            // strangers that finish a handshake and stall cannot refuse it either. One of its own
            // source's costs no one else anything either (and a rate would be theirs to use up);
            // another source's costs the newcomer's source's rate, so strangers cannot churn
            // their network's other parties out for free. One that has not named itself within
            // its time to is taken as a named one, after them.
            // Where none of those is there to take, a newcomer that took the first step runs its
            // step over the share as far as naming itself (see may_go_over_share), or waits for
            // room there behind those that came before it.
            PlaceEntry* own = nullptr;
            bool other_source = false;
            if (stranger) {
                if (const auto full_key = at_share(*e)) {
                    const auto& k = full_key->first;
                    own = lim.marks_first_step ? oldest_fresh(k) : nullptr;
                    if (!own && ((own = oldest_named(k)) || (own = oldest_stalled(k, t)))) other_source = own->source != source;
                    if (!own) {
                        if (!may_go_over_share(*e)) return refuse(full_key->second);
                        if (!room_over_share(source)) {
                            if (!on_turn || size_at(waiters_at, source) >= lim.waiting_per_source ||
                                waiters.size() >= lim.waiting_in_all)
                                return refuse(full_key->second);
                            e->held = false;
                            e->waiting = true;
                            e->on_turn = std::move(on_turn);
                            e->wait_pos = waiters.insert(waiters.end(), e.get());
                            auto& mine = waiters_at[source];
                            e->wait_pos_at = mine.insert(mine.end(), e.get());
                            return make_place(self, std::move(e));
                        }
                        e->extra = true;
                    }
                    if (other_source && rates.tokens(source, t) < 1.0) return refuse(Refusal::rate);
                }
            }
            const std::size_t open_to_strangers = lim.capacity > lim.reserve ? lim.capacity - lim.reserve : 0;
            const bool full = own == nullptr && !e->extra &&
                              (stranger ? (strangers.size() >= open_to_strangers || in_door() >= lim.capacity)
                                        : in_door() >= lim.capacity || (standing == Standing::known && known_held() >= lim.reserve));
            // Taking another's place is what the rate bounds: while there is room, a source's
            // count share is all that limits it. Past the door's mark (charged_from) every new
            // place is charged, so strangers that end their steps at once and come again cannot
            // turn the places over for free.
            const bool past_mark = own == nullptr && !e->extra && strangers.size() >= lim.charged_from;
            const bool charged = (full || past_mark) && stranger && e->sourced;
            if (charged) {
                bool out_of_rate = false;
                for_keys(*e, [&](const SourceAddress& k) { out_of_rate = out_of_rate || rates.tokens(k, t) < 1.0; });
                if (out_of_rate) return refuse(Refusal::rate);
            }
            if (full || own) {
                PlaceEntry* victim = own;
                if (!victim && standing == Standing::known && (known_held() >= lim.reserve || strangers.empty())) {
                    // Holders that sent nothing whole go first; one that did only at the
                    // newcomer's address's rate, so strangers at a member's address cannot churn
                    // a member out mid-handshake.
                    victim = first_not_advanced(known);
                    if (!victim && !known_advanced.empty()) {
                        if (known_rates.tokens(source, t) < 1.0) return refuse(Refusal::rate);
                        known_rates.charge(source, t, 1.0);
                        e->known_charged = true;
                        victim = known_advanced.front();
                    }
                } else if (!victim && !strangers.empty()) {
                    // The one it would take has held longest: until its time is up, so have all the others.
                    if (stranger && t - strangers.front()->admitted_at < lim.time_to_be_taken) return refuse(Refusal::full);
                    victim = strangers.front();
                } else if (!victim && standing == Standing::proven) {
                    if (!known.empty()) victim = known.front();
                    else if (!known_advanced.empty()) victim = known_advanced.front();
                }
                if (!victim) return refuse(Refusal::full);
                victim_calls = free_locked(*victim, true);
                ++c.evicted_total;
            }
            if (standing != Standing::proven) {
                e->counted = stranger && !e->extra;
                if (e->counted) {
                    for_keys(*e, [&](const SourceAddress& k) {
                        if (charged) rates.charge(k, t, 1.0);
                        ++counts[k];
                    });
                }
                if (e->extra) {
                    add_extra(*e);
                } else {
                    auto& list = list_of(*e);
                    e->pos = list.insert(list.end(), e.get());
                    if (stranger && lim.marks_first_step && !e->advanced) add_fresh(*e);
                    if (stranger && lim.time_to_name < AdmissionLimits::no_deadline) list_by_key(unnamed, *e, e->unnamed_at);
                }
            }
            if (other_source) {
                rates.charge(source, t, 1.0);
                e->source_charged = true;
            }
            e->charged = charged;
            e->admitted_at = t;
            ++held;
            ++c.admitted_total;
        }
        if (victim_calls.second) victim_calls.second();
        if (victim_calls.first) victim_calls.first();
        return make_place(self, std::move(e));
    }
};

}  // namespace detail

// --- places ------------------------------------------------------------------------------------

Place& Place::operator=(Place&& o) noexcept {
    if (this != &o) {
        release();
        core_ = std::move(o.core_);
        entry_ = std::move(o.entry_);
    }
    return *this;
}

void Place::prove() {
    if (!entry_) return;
    std::function<void()> cancel;
    std::vector<Admission::OnTurn> turned;
    {
        std::lock_guard lk(core_->mu);
        auto& e = *entry_;
        if (!e.held || e.standing == Standing::proven) return;
        core_->unlink_unproven(e);
        e.standing = Standing::proven;
        // Proving itself, the party gets back what its place cost of its source's rate.
        const auto t = core_->now();
        if (e.charged) {
            core_->for_keys(e, [&](const SourceAddress& k) {
                if (core_->rates.contains(k)) core_->rates.charge(k, t, -1.0);
            });
        }
        if (e.source_charged && core_->rates.contains(e.source)) core_->rates.charge(e.source, t, -1.0);
        core_->refund_known_rate(e, t);
        if (!e.watch_outlives_proof) cancel = std::move(e.cancel_watch);
        turned = core_->take_turns();
    }
    for (auto& f : turned) f();
    if (cancel) cancel();
}

bool Place::demote() {
    if (!entry_) return false;
    std::pair<Admission::OnEvict, std::function<void()>> calls, evicted;
    std::vector<Admission::OnTurn> turned;
    bool kept = true;
    {
        std::lock_guard lk(core_->mu);
        auto& e = *entry_;
        if (!e.held) return false;
        if (e.extra) {
            // Over a share, a place is only for naming a member.
            calls = core_->free_locked(e, false);
            kept = false;
        } else if (e.standing == Standing::stranger) {
            core_->name_stranger_locked(e);
        } else if (e.standing == Standing::known) {
            // What it cost the member's address's known rate goes back to that address: the members
            // that come from there have it, not the strangers among them.
            core_->refund_known_rate(e, core_->now());
            core_->list_of(e).erase(e.pos);
            e.standing = Standing::stranger;
            e.advanced = true;
            // Listed as the newest stranger: what it held as known does not make it the first
            // stranger a newcomer replaces.
            e.pos = core_->strangers.insert(core_->strangers.end(), &e);
            const std::size_t open_to_strangers =
                core_->lim.capacity > core_->lim.reserve ? core_->lim.capacity - core_->lim.reserve : 0;
            bool room = !core_->at_share(e);
            if (room && core_->strangers.size() > open_to_strangers) {
                // Where strangers hold every place open to them it is a newcomer at the cap like any
                // other: it takes the place of the stranger held longest, at its source's rate (a
                // new device behind a member's NAT pairs while strangers fill the door elsewhere).
                const auto t = core_->now();
                auto* longest = core_->strangers.front();
                bool out_of_rate = false;
                core_->for_keys(e, [&](const SourceAddress& k) { out_of_rate = out_of_rate || core_->rates.tokens(k, t) < 1.0; });
                room = longest != &e && !out_of_rate && t - longest->admitted_at >= core_->lim.time_to_be_taken;
                if (room) {
                    evicted = core_->free_locked(*longest, true);
                    ++core_->c.evicted_total;
                    core_->for_keys(e, [&](const SourceAddress& k) { core_->rates.charge(k, t, 1.0); });
                    e.charged = true;
                }
            }
            if (!room) {
                calls = core_->free_locked(e, false);
                kept = false;
            } else {
                e.counted = e.sourced;
                core_->for_keys(e, [&](const SourceAddress& k) { ++core_->counts[k]; });
                core_->name_stranger_locked(e);
            }
        }
        turned = core_->take_turns();
    }
    for (auto& f : turned) f();
    if (calls.second) calls.second();
    if (evicted.second) evicted.second();
    if (evicted.first) evicted.first();
    return kept;
}

void Place::advance() {
    if (!entry_) return;
    std::lock_guard lk(core_->mu);
    core_->advance_locked(*entry_);
}

void Place::release() {
    if (!entry_) return;
    std::pair<Admission::OnEvict, std::function<void()>> calls;
    std::vector<Admission::OnTurn> turned;
    {
        std::lock_guard lk(core_->mu);
        if (entry_->held) {
            calls = core_->free_locked(*entry_, false);
        } else if (entry_->waiting) {
            core_->unqueue(*entry_);
            entry_->on_turn = nullptr;
        }
        turned = core_->take_turns();
    }
    for (auto& f : turned) f();
    if (calls.second) calls.second();
}

bool Place::held() const {
    if (!entry_) return false;
    std::lock_guard lk(core_->mu);
    return entry_->held;
}

bool Place::waiting() const {
    if (!entry_) return false;
    std::lock_guard lk(core_->mu);
    return entry_->waiting;
}

bool Place::proven() const {
    if (!entry_) return false;
    std::lock_guard lk(core_->mu);
    return entry_->standing == Standing::proven;
}

Place::Clock::time_point Place::deadline() const {
    if (!entry_) return {};
    return entry_->admitted_at + core_->lim.step_deadline;
}

SourceAddress Place::source() const { return entry_ ? entry_->source : SourceAddress{}; }

namespace detail {

struct PlaceAccess {
    static Place make(std::shared_ptr<AdmissionCore> c, std::shared_ptr<PlaceEntry> e) {
        return Place(std::move(c), std::move(e));
    }
    static const std::shared_ptr<AdmissionCore>& core(const Place& p) { return p.core_; }
    static const std::shared_ptr<PlaceEntry>& entry(const Place& p) { return p.entry_; }
};

Place make_place(std::shared_ptr<AdmissionCore> c, std::shared_ptr<PlaceEntry> e) {
    return PlaceAccess::make(std::move(c), std::move(e));
}

}  // namespace detail

void watch_deadline(const boost::asio::any_io_executor& ex, Place& place, Admission::OnEvict on_expire,
                    AfterProof after_proof) {
    using detail::PlaceAccess;
    if (!place) return;
    const auto& core = PlaceAccess::core(place);
    const auto& entry = PlaceAccess::entry(place);
    auto timer = std::make_shared<boost::asio::steady_timer>(ex);
    timer->expires_at(place.deadline());
    // A place over a share also has its time to name its holder.
    std::shared_ptr<boost::asio::steady_timer> naming;
    // The timers may only be touched on their executor, and whoever frees the place may be elsewhere.
    auto cancel_on_ex = [ex](const std::shared_ptr<boost::asio::steady_timer>& t) {
        return [ex, weak = std::weak_ptr(t)] {
            boost::asio::post(ex, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        };
    };
    {
        std::lock_guard lk(core->mu);
        const bool outlives_proof = after_proof == AfterProof::step_goes_on;
        if (!entry->held || (entry->standing == Standing::proven && !outlives_proof)) return;
        std::function<void()> cancel = cancel_on_ex(timer);
        if (entry->extra) {
            naming = std::make_shared<boost::asio::steady_timer>(ex);
            naming->expires_at(entry->admitted_at + core->lim.time_to_name);
            cancel = [step_cancel = cancel, naming_cancel = cancel_on_ex(naming)] {
                step_cancel();
                naming_cancel();
            };
        }
        entry->cancel_watch = std::move(cancel);
        entry->watch_outlives_proof = outlives_proof;
    }
    if (naming) {
        naming->async_wait([naming, core, weak = std::weak_ptr(entry), on_expire](const boost::system::error_code& ec) mutable {
            if (ec) return;
            if (auto e = weak.lock()) core->expire(*e, std::move(on_expire), true);
        });
    }
    timer->async_wait([timer, core, weak = std::weak_ptr(entry), on_expire = std::move(on_expire)](
                          const boost::system::error_code& ec) mutable {
        if (ec) return;
        if (auto e = weak.lock()) core->expire(*e, std::move(on_expire));
    });
}

// --- the admission -----------------------------------------------------------------------------

Admission::Admission(AdmissionLimits limits, std::shared_ptr<OnLinkTable> on_link, std::shared_ptr<MemberSources> members,
                     std::function<Clock::time_point()> now)
    : core_(std::make_shared<detail::AdmissionCore>()) {
    core_->lim = limits;
    const double one = double(std::max<std::size_t>(limits.per_source, 1));
    core_->rates = SourceRates({limits.places_per_second, limits.burst, double(limits.per_56) / one,
                                double(limits.per_48) / one, limits.tracked_sources});
    core_->known_rates = SourceRates({limits.places_per_second, limits.burst, 1.0, 1.0, limits.tracked_sources});
    core_->on_link = std::move(on_link);
    core_->members = members ? std::move(members) : std::make_shared<MemberSources>();
    core_->now = now ? std::move(now) : std::function<Clock::time_point()>(Clock::now);
}

Admission::~Admission() = default;

SourceAddress Admission::source_of(const boost::asio::ip::address& from) const {
    return core_->on_link ? core_->on_link->source_of(from) : source_address(from);
}

std::optional<SourceAddress> Admission::network_of(const boost::asio::ip::address& from) const {
    return core_->on_link ? core_->on_link->network_of(from) : std::nullopt;
}

std::optional<SourceAddress> Admission::shared_of(const boost::asio::ip::address& from) const {
    return core_->on_link ? core_->on_link->shared_of(from) : std::nullopt;
}

std::expected<Place, Refusal> Admission::admit(const boost::asio::ip::address& from, OnEvict on_evict, Standing standing,
                                               FirstStep first_step, OnTurn on_turn) {
    return admit(source_of(from), std::move(on_evict), standing, std::move(first_step), std::move(on_turn));
}

std::expected<Place, Refusal> Admission::admit(const SourceAddress& source, OnEvict on_evict, Standing standing,
                                               FirstStep first_step, OnTurn on_turn) {
    return core_->admit(core_, source, std::move(on_evict), standing, std::move(first_step), std::move(on_turn));
}

std::expected<Place, Refusal> Admission::admit_unsourced(OnEvict on_evict, Standing standing) {
    return core_->admit(core_, std::nullopt, std::move(on_evict), standing, nullptr, nullptr);
}

void Admission::remember_member_source(const boost::asio::ip::address& from) { remember_member_source(source_of(from)); }
void Admission::remember_member_source(const SourceAddress& source) { core_->members->remember(source); }

void Admission::close() {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
}

AdmissionCounters Admission::counters() const {
    std::lock_guard lk(core_->mu);
    auto out = core_->c;
    out.held = core_->held;
    out.held_unproven = core_->strangers.size() + core_->known_held() + core_->extras.size();
    out.waiting = core_->waiters.size();
    return out;
}

const AdmissionLimits& Admission::limits() const { return core_->lim; }
std::shared_ptr<MemberSources> Admission::member_sources() const { return core_->members; }

}  // namespace tdlib::net
