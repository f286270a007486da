#pragma once
// Admission: the one rule for every place a party can take before it has proven itself (a TLS
// handshake, a connection of a stranger, an HTTP connection in any phase, a pairing session, a
// relay registration or dial).
//
// - A place has a deadline on its whole step, fixed when it is taken: nothing the holder sends
//   moves it (trickling is not progress). Every door arms it with watch_deadline().
// - At the cap, the newcomer takes the place of the unproven holder that has held longest, in any
//   phase, whatever it has sent. Counting, choosing and releasing the victim happen in one step
//   under one lock; the victim's on_evict runs afterwards, outside the lock.
// - Shares per source by count and by the rate of new places that take another's place at the
//   cap (see SourceAddress for what one source is; an off-link IPv6 source is also counted by its
//   /56 and /48). While there is room, the count share is all that bounds a source; a door may
//   charge every stranger's new place at the rate once it holds a given number (charged_from).
// - Proven holders (members, token holders) no longer count in the shares, are never evicted by
//   unproven newcomers, and may use the reserve that strangers cannot.
// - A newcomer from an address a member last used is admitted before any share is checked, and
//   its place counts in no share: strangers at its address or in its network cannot refuse it.
//   Such newcomers share the reserve among themselves (at its size the longest held makes room),
//   so a stranger at a member's address gains no more than the reserve. A door without a reserve
//   treats them as strangers.
// - A door that marks the first step (Place::advance: a whole first message, which a genuine party
//   sends at once and a silent or trickling one never does) orders unproven holders by it: a
//   source at its share replaces its own holder that has not taken the step (so strangers holding
//   a shared address or network cannot refuse a genuine party that comes through it), and among
//   the reserve's holders from members' addresses those that took it are evicted only after all
//   that did not, and then at the newcomer's address's rate. A proven holder is never evicted.
// - A holder whose handshake names a key that is no member's (Place::demote) is known to be a
//   stranger from then on. One from a member's address leaves the reserve, counts in the shares,
//   or goes where they are full; the rate its place cost the member's address goes back. At a
//   source's (or network's) share, a newcomer that finds no holder there without the first step
//   takes the place of the longest-held such stranger there: strangers that finish a handshake
//   and stall cannot refuse a genuine party that comes through their address. One of its own
//   source's it takes freely (no one else pays for it, and a rate would be theirs to use up);
//   another source's at the newcomer's source's rate, which proving gives back, so strangers
//   cannot churn their network's other parties out for free.
// - Where a door's step names the holder (AdmissionLimits::time_to_name), a stranger that has not
//   named itself within that time is taken for one that did, after any that did: strangers that
//   send a whole first message and stall there cannot refuse a genuine party either, while one
//   mid-handshake has that time before a newcomer of its address may take its place.
// - Where a door's step names the holder, a newcomer whose first message is whole and that finds
//   its source or network at its share with no place there to take is not refused: it runs its
//   step in a place over the share (AdmissionLimits::extra_per_source, extra_in_all), as far as
//   naming itself and no further. Such a place counts in no share and in no cap of the door; it
//   is closed once its time to name is up or it names a stranger, and becomes a proven place when
//   it names a member (members before shares). Where its source's or the door's bound on such
//   places is reached, the newcomer waits for one (when its door lets it: admit's on_turn) in a
//   queue bounded per source and in all, and the places go to those waiting in the order they
//   came as they end; no one takes another's: strangers that dial and close again and again at a
//   member's address cannot push it out nor come before it, and one that waits is ahead of all
//   that come after it.
// - A door may owe each stranger's place a time before another stranger takes it over
//   (AdmissionLimits::time_to_be_taken): a step that waits on another party then cannot be pushed
//   out before that party had its time, by strangers from any number of sources.
// - Failures are charged to those that fail: proving refunds the place's share of the rate.
// Admitting costs the same whatever is held: no scan of anything a stranger can fill.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "tdlib/net/on_link.hpp"
#include "tdlib/net/source_address.hpp"

namespace tdlib::net {

struct AdmissionLimits {
    // A field set to one of these does not bound: a share no source reaches, a rate and burst no
    // source uses up, a step no holder outlasts.
    static constexpr std::size_t no_share = std::numeric_limits<std::size_t>::max();
    static constexpr double no_rate = 1e12;
    static constexpr std::chrono::hours no_deadline{24 * 365};

    // Places in all, of which `reserve` only proven holders and members' known addresses may take.
    std::size_t capacity = 64;
    std::size_t reserve = 8;
    // Unproven places one source may hold; an off-link IPv6 source's /56 and /48 hold at most these.
    std::size_t per_source = 4;
    std::size_t per_56 = 8;
    std::size_t per_48 = 16;
    // Sets one source's share and its /56's and /48's from it (`share_of_56` and `share_of_48`
    // times as many), none above `at_most`: the shares every door derives from one number.
    void share_per_source(std::size_t n, std::size_t at_most = no_share) {
        per_source = std::min(n, at_most);
        per_56 = std::min(share_of_56 * per_source, at_most);
        per_48 = std::min(share_of_48 * per_source, at_most);
    }
    // New places per source that take another's place at the cap: `places_per_second`
    // sustained, `burst` at once. The /56 and /48 get the same rate scaled by their count shares.
    double places_per_second = 2.0;
    double burst = 8.0;
    // From this many strangers' places held, every new place a stranger takes is charged at its
    // source's rate, not only one that takes another's place at the cap: strangers whose places
    // turn over by their steps ending (and so never meet the cap's charge) pay for that turnover
    // as the door fills. The default charges at the cap only.
    std::size_t charged_from = no_share;
    // The whole step a place is for, counted from admission.
    std::chrono::milliseconds step_deadline{10'000};
    // Sources whose rate is remembered; past it the quietest are forgotten first.
    std::size_t tracked_sources = 4096;
    // The door calls Place::advance when a holder's first message is whole (see above).
    bool marks_first_step = false;
    // How long a stranger's place is owed before another stranger may take it: for places whose
    // step another party takes (a relayed dial waits for its endpoint to answer it), that party's
    // time to take it. A stranger that finds every stranger's place younger is refused as full,
    // so strangers from however many sources turn the places over no faster than this.
    std::chrono::milliseconds time_to_be_taken{0};
    // For doors whose step ends by naming the holder (Place::prove or Place::demote: a handshake):
    // a stranger that has not named itself this long after its admission has stalled, and a
    // newcomer at its source's or network's share may take its place as a named stranger's.
    std::chrono::milliseconds time_to_name{no_deadline};
    // With time_to_name: places over a full share for newcomers that have taken the first step
    // (see above), per source and in all. Zero: such a newcomer is refused at the share.
    std::size_t extra_per_source = 0;
    std::size_t extra_in_all = 0;
    // Newcomers that may wait for a place over a share (see above), per source and in all; past
    // these they are refused at the share.
    std::size_t waiting_per_source = 0;
    std::size_t waiting_in_all = 0;
};

enum class Refusal : std::uint8_t { source_share, prefix_share, rate, full, closed };
inline constexpr std::size_t refusal_kinds = 5;
std::string_view to_string(Refusal r);

// How a newcomer stands when it asks for a place.
enum class Standing : std::uint8_t {
    stranger,  // nothing known yet
    known,     // from an address a member last used (also found by the admission itself)
    proven,    // already proven (a member's key, a session token)
};

struct AdmissionCounters {
    std::size_t held = 0;
    std::size_t held_unproven = 0;
    std::size_t waiting = 0;  // for a place over a share
    std::uint64_t admitted_total = 0;
    std::uint64_t evicted_total = 0;  // taken over by a newcomer at the cap
    std::uint64_t expired_total = 0;  // past the whole-step deadline while unproven
    std::array<std::uint64_t, refusal_kinds> refused_total{};
    std::uint64_t refused(Refusal r) const { return refused_total[static_cast<std::size_t>(r)]; }
};

// The addresses members last used, as source keys; bounded, the least recently seen forgotten
// first. May be shared by several admissions (every door a member may come through).
class MemberSources {
public:
    explicit MemberSources(std::size_t capacity = 256);
    ~MemberSources();
    void remember(const SourceAddress& s);
    bool contains(const SourceAddress& s) const;

private:
    struct State;
    std::unique_ptr<State> st_;
};

namespace detail {
struct AdmissionCore;
struct PlaceEntry;
struct PlaceAccess;
}  // namespace detail

// A place held: released when destroyed. Move-only.
class Place {
public:
    using Clock = std::chrono::steady_clock;

    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

    // The holder proved itself: it leaves the stranger shares, its deadline no longer applies and
    // no unproven newcomer can take its place.
    void prove();
    // The holder's first message is whole: it is no longer the one its own source or a member's
    // address replaces first. Only for doors that mark the first step.
    void advance();
    // The holder turned out a stranger (it named a key no member has): a newcomer at its source's
    // or network's share may take its place. A place it took from a
    // member's address leaves the members' reserve and counts in the strangers' shares from now
    // on, and what its taking cost that address's rate goes back; where its source or network is
    // at its share, or no place open to strangers is left, the place is freed and this returns
    // false: the holder must go; so is a place over a share. A stranger's place is kept (true), a
    // proven one kept as it is.
    [[nodiscard]] bool demote();
    // Frees the place now (also what destruction does). Idempotent.
    void release();

    bool held() const;  // false once released, evicted or expired, and while waiting
    // Waiting for a place over a share: the door's on_turn runs once it holds it.
    bool waiting() const;
    bool proven() const;
    Clock::time_point deadline() const;
    SourceAddress source() const;
    explicit operator bool() const { return entry_ != nullptr; }

private:
    friend struct detail::PlaceAccess;
    Place(std::shared_ptr<detail::AdmissionCore> c, std::shared_ptr<detail::PlaceEntry> e)
        : core_(std::move(c)), entry_(std::move(e)) {}
    std::shared_ptr<detail::AdmissionCore> core_;
    std::shared_ptr<detail::PlaceEntry> entry_;
};

class Admission {
public:
    using Clock = std::chrono::steady_clock;
    // Called once when the place is taken over or expires, after it was released; from whichever
    // thread did that, so it must only hand the close to its own connection (post, cancel).
    using OnEvict = std::function<void()>;
    // For doors that mark the first step: whether the holder's first message has whole arrived
    // by now, read or not (a peek at its socket). Asked at admission and of a holder before a
    // newcomer takes its place, under the admission's lock: it must be quick and touch nothing
    // of the admission.
    using FirstStep = std::function<bool()>;
    // Called once a newcomer that waited for a place over a share holds it, after the lock, from
    // whichever thread made the room: it must only hand the news to its own connection.
    using OnTurn = std::function<void()>;

    explicit Admission(AdmissionLimits limits = {}, std::shared_ptr<OnLinkTable> on_link = OnLinkTable::system(),
                       std::shared_ptr<MemberSources> members = nullptr,
                       std::function<Clock::time_point()> now = Clock::now);
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // With `on_turn`, a newcomer that finds no room over its full share may wait for it (the
    // place returned is then waiting()); without, it is refused there.
    std::expected<Place, Refusal> admit(const boost::asio::ip::address& from, OnEvict on_evict,
                                        Standing standing = Standing::stranger, FirstStep first_step = nullptr,
                                        OnTurn on_turn = nullptr);
    std::expected<Place, Refusal> admit(const SourceAddress& source, OnEvict on_evict,
                                        Standing standing = Standing::stranger, FirstStep first_step = nullptr,
                                        OnTurn on_turn = nullptr);
    // A place whose source this side cannot see (a link a relay handed over, where the relay
    // shares its dialers out): counted in all, evicted and expired like any other, but in no share.
    std::expected<Place, Refusal> admit_unsourced(OnEvict on_evict, Standing standing = Standing::stranger);

    // The key `from` is counted by here (on-link sources by their full address).
    SourceAddress source_of(const boost::asio::ip::address& from) const;
    // The attached network `from` is on, if any (see OnLinkTable::network_of).
    std::optional<SourceAddress> network_of(const boost::asio::ip::address& from) const;
    // The key one host's addresses on its attached network share (see OnLinkTable::shared_of).
    std::optional<SourceAddress> shared_of(const boost::asio::ip::address& from) const;
    // A member proved itself from `from`: its next newcomers there find the reserve.
    void remember_member_source(const boost::asio::ip::address& from);
    void remember_member_source(const SourceAddress& source);

    // Refuses every further place (shutting down); places held stay until released.
    void close();

    AdmissionCounters counters() const;
    const AdmissionLimits& limits() const;
    std::shared_ptr<MemberSources> member_sources() const;

private:
    std::shared_ptr<detail::AdmissionCore> core_;
};

}  // namespace tdlib::net
