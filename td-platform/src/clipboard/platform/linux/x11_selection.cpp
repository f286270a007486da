#include "clipboard/platform/linux/x11_selection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "clipboard/platform/linux/selection_data.hpp"
#include "td_platform/clipboard/selection_notify.hpp"

namespace td_platform::clipboard::platform::linux {

namespace {

constexpr std::size_t kMaxTargetsBytes = 64 * 1024;
constexpr std::size_t kMaxAnnouncementBytes = 64;
// The server reads a time more than half its clock's range (24.8 days) before its own as one in
// the future and ignores a take at it: the selection is never taken at a time older than this.
constexpr std::uint32_t kOldestTakeMs = 24u * 60 * 60 * 1000;

template <class T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// What the event thread hands a waiting reader.
struct RoutedEvent {
    std::uint8_t type = 0;  // XCB_SELECTION_NOTIFY or XCB_PROPERTY_NOTIFY
    xcb_atom_t target = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    std::uint8_t state = 0;
    xcb_timestamp_t time = 0;
};

// Why a wait for an event ended without it.
enum class WaitEnd { TimedOut, Broken, OwnerLeft };

// Properties of our window that owners answer conversions on, one per conversion in turn: an owner
// given up on that answers later writes to one no later conversion waits on.
constexpr std::size_t kTransferProperties = 8;

struct OutgoingIncr {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    bool finished = false;  // the closing empty chunk is out
    std::chrono::steady_clock::time_point last_activity;
};

// Whether an event the server sent when it had handled our request `event_sequence` (its low 16
// bits, as events carry it) came before it handled our request `request`.
bool sent_before(std::uint16_t event_sequence, unsigned int request) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(event_sequence - static_cast<std::uint16_t>(request))) < 0;
}

}  // namespace

struct X11Selection::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t selection = XCB_NONE;
    xcb_atom_t targets_atom = XCB_NONE, timestamp_atom = XCB_NONE, incr_atom = XCB_NONE, atom_atom = XCB_NONE,
               integer_atom = XCB_NONE, stamp_property = XCB_NONE;
    // The properties conversions are answered on, and the one the current conversion waits on
    // (XCB_NONE between conversions; set by the reader under ev_mu).
    std::array<xcb_atom_t, kTransferProperties> transfer_properties{};
    xcb_atom_t transfer_property = XCB_NONE;
    // Of each transfer property: when a conversion on it was given up on before its owner had
    // answered all of it (none: free), or a late answer last came on it. Under ev_mu.
    std::array<std::optional<std::chrono::steady_clock::time_point>, kTransferProperties> abandoned;
    std::size_t next_transfer = 0;
    SelectionTimings timings;
    std::size_t chunk = 0;
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // The XFixes event that tells of a change of the selection's owner.
    std::uint8_t owner_notify = 0;

    // One read or publish at a time on this connection.
    std::mutex op_mu;

    // Events routed to the reader.
    std::mutex ev_mu;
    std::condition_variable ev_cv;
    std::deque<RoutedEvent> events;
    bool broken = false;

    // What we publish.
    mutable std::mutex own_mu;
    bool owning = false;
    xcb_timestamp_t owned_since = 0;
    // The sequence number of the request that took the ownership we hold.
    unsigned int owned_request = 0;
    std::vector<xcb_atom_t> owned_order;
    std::map<xcb_atom_t, std::shared_ptr<const Bytes>> owned;
    std::vector<OutgoingIncr> transfers;
    // The latest change of the selection's owner the server told of (at the start: the owner it
    // named then, at a time no earlier than its take).
    OwnerChange seen;
    bool change_told = false;
    // Changes told that made our window the owner: our takes the server made.
    std::uint64_t takes_told = 0;

    // The reading under way (guarded by ev_mu): the owner it began with and what became of it.
    struct Reading {
        xcb_window_t owner = XCB_NONE;
        // The question that named the owner: what the server did before it does not count for the reading.
        unsigned int start = 0;
        // The request of ours the last conversion was asked by (at first: the question that named
        // the owner). The server sends a conversion to whoever owns the selection when it handles
        // it; a change of the owner is placed against our requests by the last one the server had
        // handled when it made the change.
        unsigned int asked = 0;
        // Who owned the selection when the server handled `asked`.
        xcb_window_t owner_asked = XCB_NONE;
        // The changes made since: the owner after the latest, and when the first one that took the
        // selection from the reading's owner came.
        std::optional<xcb_window_t> owner_since;
        std::optional<std::chrono::steady_clock::time_point> replaced_at;
        // The owner went away: its window destroyed or its client closed.
        bool gone = false;
        // A conversion of it failed because its owner had left.
        bool left = false;
        // Until the server has named the owner: the changes told meanwhile, to weigh then.
        bool owner_named = false;
        struct Told {
            std::uint16_t sequence;
            std::uint8_t subtype;
            xcb_window_t owner;
        };
        std::vector<Told> told_early;
    };
    std::optional<Reading> reading;

    // A change of the selection's owner told: weighed against the reading. Under ev_mu.
    void weigh_change(std::uint16_t sequence, std::uint8_t subtype, xcb_window_t owner) {
        // Made before the question that named the owner: its answer tells of it.
        if (!reading || sent_before(sequence, reading->start)) return;
        auto& r = *reading;
        if (!r.owner_named) {
            // A handful at most, as the answer naming the owner is on its way; past a bound the
            // latest takes the last place, so the owner they leave is known.
            if (r.told_early.size() < 64) {
                r.told_early.push_back({sequence, subtype, owner});
            } else {
                r.told_early.back() = {sequence, subtype, owner};
            }
            return;
        }
        if (sent_before(sequence, r.asked)) {
            // Made before the server handled the conversion: it went to this change's owner.
            r.owner_asked = owner;
            return;
        }
        const xcb_window_t before = r.owner_since.value_or(r.owner_asked);
        // A window destroyed or a client closed leaves the selection without an owner.
        if (subtype != XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && before == r.owner) r.gone = true;
        r.owner_since = owner;
        if (before == r.owner && owner != r.owner && !r.replaced_at) r.replaced_at = std::chrono::steady_clock::now();
        ev_cv.notify_all();
    }

    // A conversion asked by our request `asked`: the changes weighed so far came before it.
    void asking(unsigned int asked) {
        auto& r = *reading;
        r.asked = asked;
        if (r.owner_since) r.owner_asked = *r.owner_since;
        r.owner_since.reset();
        r.replaced_at.reset();
    }

    std::mutex atom_mu;
    std::map<std::string, xcb_atom_t, std::less<>> atoms;

    ~Impl() {
        stopping = true;
        if (wake_fd >= 0) wake();
        if (thread.joinable()) thread.join();
        if (conn != nullptr) xcb_disconnect(conn);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // A reply read on another thread may have pulled events into XCB's queue, where poll() on the
    // socket cannot see them: nudge the event thread to look.
    void wake() {
        const std::uint64_t one = 1;
        (void)::write(wake_fd, &one, sizeof one);
    }

    std::expected<xcb_atom_t, std::string> intern(std::string_view name) {
        {
            std::lock_guard lk(atom_mu);
            if (auto it = atoms.find(name); it != atoms.end()) return it->second;
        }
        auto cookie = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data());
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn, cookie, &err));
        wake();
        if (!r) {
            std::free(err);
            return std::unexpected(fmt::format("cannot intern the atom name {:?}", std::string(name)));
        }
        std::lock_guard lk(atom_mu);
        atoms.emplace(std::string(name), r->atom);
        return r->atom;
    }

    std::string atom_name(xcb_atom_t a) {
        {
            std::lock_guard lk(atom_mu);
            for (const auto& [n, v] : atoms)
                if (v == a) return n;
        }
        Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, a), nullptr));
        wake();
        if (!r) return fmt::format("ATOM_{}", a);
        std::string name(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
        std::lock_guard lk(atom_mu);
        atoms.emplace(name, a);
        return name;
    }

    // Who owns the selection, as the server says. Like every reply read off the event thread, it
    // may bring events with it into XCB's queue, where the event thread's poll() does not see them:
    // a paste request among them would wait unanswered until something else arrived for us.
    Reply<xcb_get_selection_owner_reply_t> selection_owner() {
        Reply<xcb_get_selection_owner_reply_t> r(
            xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr));
        wake();
        return r;
    }

    // ---- event thread -------------------------------------------------------------------

    void run() {
        const int xfd = xcb_get_file_descriptor(conn);
        while (!stopping) {
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            // Replies read on other threads wake us through wake_fd; only an outgoing transfer in
            // flight needs a timeout, to give up on a requestor that went quiet.
            ::poll(fds, 2, poll_timeout_ms());
            if (fds[1].revents & POLLIN) {
                std::uint64_t v;
                (void)::read(wake_fd, &v, sizeof v);
            }
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
                handle(ev);
                std::free(ev);
            }
            if (xcb_connection_has_error(conn)) {
                std::lock_guard lk(ev_mu);
                broken = true;
                ev_cv.notify_all();
                return;
            }
            expire_transfers();
            xcb_flush(conn);
        }
    }

    void handle(xcb_generic_event_t* ev) {
        if (owner_notify != 0 && (ev->response_type & 0x7f) == owner_notify) {
            const auto* e = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
            if (e->selection != selection) return;
            {
                std::lock_guard lk(own_mu);
                seen = OwnerChange{e->owner, e->selection_timestamp};
                change_told = true;
                if (e->owner == window) ++takes_told;
            }
            std::lock_guard lk(ev_mu);
            weigh_change(e->sequence, e->subtype, e->owner);
            return;
        }
        switch (ev->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST: serve(reinterpret_cast<xcb_selection_request_event_t*>(ev)); break;
            case XCB_SELECTION_CLEAR: {
                auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
                if (e->selection == selection) {
                    std::lock_guard lk(own_mu);
                    // A clear the server sent before it took our latest ownership is the loss of an
                    // earlier one (another program took that over just as we published again): what
                    // we publish now is still ours to serve. The event carries the sequence number of
                    // the last of our requests the server had handled when it sent it.
                    if (owning && sent_before(e->sequence, owned_request)) break;
                    owning = false;
                    owned.clear();
                    owned_order.clear();
                }
                break;
            }
            case XCB_SELECTION_NOTIFY: {
                auto* e = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
                if (e->requestor == window && e->selection == selection && !late_answer(e->property)) {
                    route({XCB_SELECTION_NOTIFY, e->target, e->property, 0, e->time});
                }
                break;
            }
            case XCB_DESTROY_NOTIFY: {
                // Selected on the owner a reading began with: it is gone, whoever owns the
                // selection by now, and answers nothing more.
                auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
                std::lock_guard lk(ev_mu);
                // Not of a window of that id destroyed before the reading began (ids are reused).
                if (reading && reading->owner_named && e->window == reading->owner &&
                    !sent_before(e->sequence, reading->start)) {
                    reading->gone = true;
                    ev_cv.notify_all();
                }
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
                if (e->state == XCB_PROPERTY_DELETE) continue_transfer(e->window, e->atom);
                if (e->window != window) break;
                const bool transfer = transfer_index(e->atom) < kTransferProperties;
                if (transfer && e->state == XCB_PROPERTY_NEW_VALUE && late_answer(e->atom)) break;
                if (transfer || e->atom == stamp_property) route({XCB_PROPERTY_NOTIFY, XCB_NONE, e->atom, e->state, e->time});
                break;
            }
            default: break;
        }
    }

    std::size_t transfer_index(xcb_atom_t property) const {
        const auto it = std::find(transfer_properties.begin(), transfer_properties.end(), property);
        return static_cast<std::size_t>(it - transfer_properties.begin());
    }

    // An answer, or a chunk of one, on a transfer property no conversion waits on now: an owner
    // given up on answering late. It is deleted unread, and the property stays out of use for a
    // while. On the event thread.
    bool late_answer(xcb_atom_t property) {
        const std::size_t i = transfer_index(property);
        if (i == kTransferProperties) return false;
        std::lock_guard lk(ev_mu);
        if (property == transfer_property) return false;
        xcb_delete_property(conn, window, property);
        abandoned[i] = std::chrono::steady_clock::now();
        return true;
    }

    // The property the next conversion is answered on, made the one waited on: a free one in
    // turn, else the one given up on longest ago. Its old value is deleted before it is asked for.
    xcb_atom_t take_transfer_property() {
        std::lock_guard lk(ev_mu);
        std::optional<std::size_t> chosen;
        for (std::size_t n = 0; n < kTransferProperties && !chosen; ++n) {
            const std::size_t i = (next_transfer + n) % kTransferProperties;
            if (!abandoned[i]) chosen = i;
        }
        if (!chosen) {
            chosen = 0;
            for (std::size_t i = 1; i < kTransferProperties; ++i)
                if (*abandoned[i] < *abandoned[*chosen]) chosen = i;
        }
        next_transfer = (*chosen + 1) % kTransferProperties;
        abandoned[*chosen].reset();
        transfer_property = transfer_properties[*chosen];
        return transfer_property;
    }

    // The conversion on the current transfer property is over: its owner answered all of it, or
    // it was given up on and its owner may still write there.
    void release_transfer_property(bool answered) {
        std::lock_guard lk(ev_mu);
        const std::size_t i = transfer_index(transfer_property);
        if (i < kTransferProperties && !answered) abandoned[i] = std::chrono::steady_clock::now();
        transfer_property = XCB_NONE;
    }

    void route(RoutedEvent e) {
        std::lock_guard lk(ev_mu);
        events.push_back(e);
        ev_cv.notify_all();
    }

    void serve(const xcb_selection_request_event_t* r) {
        const xcb_atom_t property = r->property == XCB_NONE ? r->target : r->property;
        xcb_atom_t answered = XCB_NONE;
        {
            std::lock_guard lk(own_mu);
            const bool ours = owning && r->selection == selection && r->owner == window &&
                              (r->time == XCB_CURRENT_TIME || r->time >= owned_since);
            if (ours) {
                if (r->target == targets_atom) {
                    std::vector<xcb_atom_t> list = {targets_atom, timestamp_atom};
                    list.insert(list.end(), owned_order.begin(), owned_order.end());
                    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r->requestor, property, atom_atom, 32,
                                        static_cast<std::uint32_t>(list.size()), list.data());
                    answered = property;
                } else if (r->target == timestamp_atom) {
                    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r->requestor, property, integer_atom, 32, 1,
                                        &owned_since);
                    answered = property;
                } else if (auto it = owned.find(r->target); it != owned.end()) {
                    const Bytes& data = *it->second;
                    if (data.size() <= chunk) {
                        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r->requestor, property, r->target, 8,
                                            static_cast<std::uint32_t>(data.size()), data.data());
                    } else {
                        if (r->requestor != window) {
                            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                            xcb_change_window_attributes(conn, r->requestor, XCB_CW_EVENT_MASK, &mask);
                        }
                        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 0xffffffffu));
                        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r->requestor, property, incr_atom, 32, 1,
                                            &size);
                        std::erase_if(transfers, [&](const OutgoingIncr& t) {
                            return t.requestor == r->requestor && t.property == property;
                        });
                        transfers.push_back({r->requestor, property, r->target, it->second, 0, false,
                                             std::chrono::steady_clock::now()});
                    }
                    answered = property;
                }
            }
        }
        td_platform::clipboard::notify_requestor(conn, *r, answered);
    }

    // The requestor deleted the property: it wants the next chunk (or the transfer is over).
    void continue_transfer(xcb_window_t w, xcb_atom_t property) {
        std::lock_guard lk(own_mu);
        auto it = std::find_if(transfers.begin(), transfers.end(),
                               [&](const OutgoingIncr& t) { return t.requestor == w && t.property == property; });
        if (it == transfers.end()) return;
        if (it->finished) {
            end_transfer(it);
            return;
        }
        const std::size_t n = std::min(chunk, it->data->size() - it->offset);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, property, it->type, 8, static_cast<std::uint32_t>(n),
                            it->data->data() + it->offset);
        it->offset += n;
        it->finished = n == 0;
        it->last_activity = std::chrono::steady_clock::now();
        xcb_flush(conn);
        if (it->finished) end_transfer(it);
    }

    void end_transfer(std::vector<OutgoingIncr>::iterator it) {
        const xcb_window_t w = it->requestor;
        transfers.erase(it);
        const bool more = std::any_of(transfers.begin(), transfers.end(),
                                      [&](const OutgoingIncr& t) { return t.requestor == w; });
        if (w != window && !more) {
            const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(conn, w, XCB_CW_EVENT_MASK, &none);
        }
    }

    // -1 (no timeout) while no outgoing transfer is in flight, else until the first may expire.
    int poll_timeout_ms() {
        std::lock_guard lk(own_mu);
        if (transfers.empty()) return -1;
        auto first = transfers.front().last_activity;
        for (const auto& t : transfers) first = std::min(first, t.last_activity);
        const auto left = first + timings.serve_idle_timeout - std::chrono::steady_clock::now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count() + 1;
        return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
    }

    void expire_transfers() {
        std::lock_guard lk(own_mu);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = transfers.begin(); it != transfers.end();) {
            if (now - it->last_activity > timings.serve_idle_timeout) {
                end_transfer(it);
                it = transfers.begin();
            } else {
                ++it;
            }
        }
    }

    // ---- reader side --------------------------------------------------------------------

    // How the owner the reading's current conversion went to stands. Under ev_mu.
    enum class Asked {
        Waiting,
        Replaced,   // another program took the selection from it since
        Gone,       // its window was destroyed or its client closed
        Elsewhere,  // the selection changed owner before the server handled the request
    };
    Asked asked_owner() const {
        if (!reading) return Asked::Waiting;
        if (reading->owner_asked != reading->owner) return Asked::Elsewhere;
        if (reading->gone) return Asked::Gone;
        return reading->replaced_at ? Asked::Replaced : Asked::Waiting;
    }

    // Waits for the first routed event that `match` accepts; events it does not accept are dropped.
    // For the answer to the reading's current conversion (`asked`), the wait ends when the owner
    // the conversion went to has left: at once when it is gone or was not the owner then, and
    // `replaced_answer_timeout` after another program took the selection from it unless `patient`
    // (an INCR transfer, which a replaced owner goes on serving).
    template <class Match>
    std::expected<RoutedEvent, WaitEnd> wait_for(Match match, std::chrono::milliseconds timeout,
                                                 bool asked = false, bool patient = false) {
        std::unique_lock lk(ev_mu);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const Asked owner = asked ? asked_owner() : Asked::Waiting;
            // Whatever answers now is another owner.
            if (owner == Asked::Elsewhere) return std::unexpected(WaitEnd::OwnerLeft);
            while (!events.empty()) {
                RoutedEvent e = events.front();
                events.pop_front();
                if (match(e)) return e;
            }
            if (broken) return std::unexpected(WaitEnd::Broken);
            if (owner == Asked::Gone) return std::unexpected(WaitEnd::OwnerLeft);
            auto until = deadline;
            if (owner == Asked::Replaced && !patient) {
                until = std::min(until, *reading->replaced_at + std::min(timeout, timings.replaced_answer_timeout));
            }
            if (ev_cv.wait_until(lk, until) == std::cv_status::timeout && events.empty()) {
                return std::unexpected(until < deadline ? WaitEnd::OwnerLeft : WaitEnd::TimedOut);
            }
        }
    }

    void clear_events() {
        std::lock_guard lk(ev_mu);
        events.clear();
    }

    struct Property {
        xcb_atom_t type = XCB_NONE;
        std::uint8_t format = 0;
        Bytes value;
        // An INCR transfer that fits but was only counted: its size, to read it again.
        std::size_t counted = 0;
    };

    struct PropertySize {
        xcb_atom_t type = XCB_NONE;
        std::size_t bytes = 0;
    };

    // The type and size of the transfer property, without its value.
    std::expected<PropertySize, ReadFailure> measure_property() {
        auto cookie = xcb_get_property(conn, 0, window, transfer_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn, cookie, nullptr));
        wake();
        if (!r) return std::unexpected(ReadFailure{"cannot read the transferred property"});
        return PropertySize{r->type, r->bytes_after};
    }

    // The property's value, `bytes` of it as measured, deleted as it is read. A value that grew
    // since it was measured is dropped without fetching the rest.
    std::expected<Property, ReadFailure> take_property(std::size_t bytes) {
        const auto words = static_cast<std::uint32_t>(std::min<std::size_t>(bytes / 4 + 1, 0x3fffffff));
        auto cookie = xcb_get_property(conn, 1, window, transfer_property, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn, cookie, nullptr));
        wake();
        if (!r) return std::unexpected(ReadFailure{"cannot read the transferred property"});
        const auto length = static_cast<std::size_t>(xcb_get_property_value_length(r.get()));
        if (r->bytes_after > 0 || length > bytes) {
            drop_property();
            return std::unexpected(ReadFailure{"the transferred property changed while it was read"});
        }
        Property p;
        p.type = r->type;
        p.format = r->format;
        const auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
        p.value.assign(v, v + length);
        return p;
    }

    // Deleting the property is also how a requestor asks an INCR owner for the next chunk.
    void drop_property() {
        xcb_delete_property(conn, window, transfer_property);
        xcb_flush(conn);
    }

    // The reading's owner left before it gave `target_name`: nothing more of the reading is asked.
    ReadFailure owner_left(std::string_view target_name) {
        std::lock_guard lk(ev_mu);
        if (reading) reading->left = true;
        return ReadFailure{fmt::format("the selection owner left before it converted {}", target_name), false, true};
    }

    // The converted value; for INCR the reassembled data, with the type and format of its chunks.
    // `expected_bytes`: the size an earlier count of this target found.
    std::expected<Property, ReadFailure> convert(xcb_atom_t target, std::string_view target_name, std::size_t max_bytes,
                                                 std::size_t hold_bytes, std::size_t expected_bytes = 0) {
        clear_events();
        const xcb_atom_t property = take_transfer_property();
        // Given up on unless the owner's whole answer is in.
        struct Release {
            Impl& impl;
            bool answered = false;
            ~Release() { impl.release_transfer_property(answered); }
        } release{*this};
        xcb_delete_property(conn, window, property);
        bool left = false;
        {
            // Asked under the lock: no change is weighed against the reading's earlier request
            // once the server may have handled this one.
            std::lock_guard lk(ev_mu);
            left = reading && reading->left;
            if (!left) {
                const auto asked = xcb_convert_selection(conn, window, selection, target, property, XCB_CURRENT_TIME);
                if (reading) asking(asked.sequence);
            }
        }
        if (left) {
            release.answered = true;
            return std::unexpected(owner_left(target_name));
        }
        xcb_flush(conn);
        // A refusal names no property: one of an owner given up on that refuses late is not told apart.
        auto notify = wait_for(
            [&](const RoutedEvent& e) {
                return e.type == XCB_SELECTION_NOTIFY && e.target == target && (e.property == property || e.property == XCB_NONE);
            },
            timings.answer_timeout, true);
        if (!notify) {
            switch (notify.error()) {
                case WaitEnd::Broken: return std::unexpected(ReadFailure{"the X server connection failed"});
                case WaitEnd::OwnerLeft: return std::unexpected(owner_left(target_name));
                case WaitEnd::TimedOut: break;
            }
            return std::unexpected(ReadFailure{fmt::format("timed out after {} ms waiting for the selection owner to convert {}",
                                                           timings.answer_timeout.count(), target_name)});
        }
        if (notify->property == XCB_NONE) {
            release.answered = true;
            return std::unexpected(ReadFailure{fmt::format("the selection owner refused to convert {}", target_name)});
        }
        auto size = measure_property();
        if (!size) return std::unexpected(size.error());
        if (size->type != incr_atom) {
            release.answered = true;
            if (size->bytes > max_bytes) {
                drop_property();
                return std::unexpected(too_large(max_bytes));
            }
            return take_property(size->bytes);
        }
        // The INCR value is one word of announced size; deleting it starts the transfer. A value
        // too long to be an announcement is dropped unread and announces nothing.
        Property first;
        if (size->bytes <= kMaxAnnouncementBytes) {
            auto value = take_property(size->bytes);
            if (!value) return std::unexpected(value.error());
            first = std::move(*value);
        } else {
            drop_property();
        }

        // INCR: each chunk arrives as a new value of the property; an empty one ends it. The time
        // limit applies to each wait, so a long transfer that keeps moving is never cut off; once
        // refused, the rest is drained within its own limit.
        IncrReassembly incr(max_bytes, hold_bytes, expected_bytes);
        incr.start(first.value);
        std::optional<std::chrono::steady_clock::time_point> drain_until;
        Property out;
        while (true) {
            if (incr.refused() && !drain_until) drain_until = std::chrono::steady_clock::now() + timings.drain_timeout;
            auto wait = timings.chunk_timeout;
            if (drain_until) {
                const auto left = *drain_until - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) return std::unexpected(too_large(max_bytes));
                // A refused transfer is drained within its own limit, however long a chunk may take.
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
            }
            auto step = wait_for(
                [&](const RoutedEvent& e) {
                    return e.type == XCB_PROPERTY_NOTIFY && e.property == transfer_property &&
                           e.state == XCB_PROPERTY_NEW_VALUE;
                },
                wait, true, true);
            if (!step) {
                if (step.error() == WaitEnd::Broken) return std::unexpected(ReadFailure{"the X server connection failed"});
                if (step.error() == WaitEnd::OwnerLeft) return std::unexpected(owner_left(target_name));
                if (incr.refused()) return std::unexpected(too_large(max_bytes));
                return std::unexpected(ReadFailure{fmt::format("timed out after {} ms waiting for the next chunk of {}",
                                                               timings.chunk_timeout.count(), target_name)});
            }
            auto chunk = measure_property();
            if (!chunk) return std::unexpected(chunk.error());
            if (chunk->bytes == 0) {
                drop_property();
                release.answered = true;
                break;
            }
            if (!incr.wants(chunk->bytes)) {
                drop_property();
                continue;
            }
            auto part = take_property(chunk->bytes);
            if (!part) return std::unexpected(part.error());
            incr.keep(part->value);
            if (out.format == 0) {
                out.type = part->type;
                out.format = part->format;
            }
        }
        switch (incr.end()) {
            case IncrReassembly::Outcome::TooLarge: return std::unexpected(too_large(max_bytes));
            case IncrReassembly::Outcome::ReadAgain: out.counted = incr.total(); break;
            case IncrReassembly::Outcome::Complete: out.value = std::move(incr).take(); break;
        }
        return out;
    }

    // A server timestamp: touch a property of our own window and read the time of its event.
    std::expected<xcb_timestamp_t, std::string> server_time() {
        clear_events();
        xcb_change_property(conn, XCB_PROP_MODE_APPEND, window, stamp_property, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(conn);
        auto e = wait_for([&](const RoutedEvent& ev) { return ev.type == XCB_PROPERTY_NOTIFY && ev.property == stamp_property; },
                          std::chrono::milliseconds(2000));
        if (!e) {
            return std::unexpected(e.error() == WaitEnd::Broken ? std::string("the X server connection failed")
                                                                : std::string("no answer from the X server"));
        }
        return e->time;
    }
};

namespace {

// xcb_connect waits for the server's setup answer without a limit, so a server that accepts and
// never answers would hold the start (and the profile) for minutes. The connection is made on a
// thread of its own; one that is given up on is closed by that thread when it ends.
struct PendingConnect {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    xcb_connection_t* conn = nullptr;
    int screen_no = 0;
};

// The connection, or null when the server gave no answer within `limit`.
xcb_connection_t* connect_within(const char* display, int* screen_no, std::chrono::milliseconds limit) {
    auto pending = std::make_shared<PendingConnect>();
    std::optional<std::string> name;
    if (display != nullptr) name = display;
    std::thread([pending, name] {
        int screen = 0;
        xcb_connection_t* c = xcb_connect(name ? name->c_str() : nullptr, &screen);
        // One round trip within the same limit: a server that completes the set-up and then
        // answers no request would otherwise hold the first request of the start-up for ever.
        if (!xcb_connection_has_error(c)) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::lock_guard lk(pending->mu);
        if (pending->abandoned) {
            xcb_disconnect(c);
            return;
        }
        pending->conn = c;
        pending->screen_no = screen;
        pending->done = true;
        pending->cv.notify_all();
    }).detach();
    std::unique_lock lk(pending->mu);
    if (!pending->cv.wait_for(lk, limit, [&] { return pending->done; })) {
        pending->abandoned = true;
        return nullptr;
    }
    *screen_no = pending->screen_no;
    return pending->conn;
}

}  // namespace

X11Selection::X11Selection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Selection::~X11Selection() = default;

std::expected<std::unique_ptr<X11Selection>, std::string> X11Selection::open(const char* display,
                                                                            std::string_view selection,
                                                                            SelectionTimings timings) {
    auto impl = std::make_unique<Impl>();
    impl->timings = timings;
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) return std::unexpected(std::string("cannot create the wake-up descriptor"));
    int screen_no = 0;
    const char* named = display != nullptr ? display : std::getenv("DISPLAY");
    impl->conn = connect_within(display, &screen_no, timings.connect_timeout);
    if (impl->conn == nullptr) {
        return std::unexpected(fmt::format("the X display {} did not answer within {} ms",
                                           named != nullptr ? named : "(unset)", timings.connect_timeout.count()));
    }
    if (xcb_connection_has_error(impl->conn)) {
        return std::unexpected(fmt::format("cannot connect to the X display {}", named != nullptr ? named : "(unset)"));
    }
    const xcb_setup_t* setup = xcb_get_setup(impl->conn);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0 || it.data == nullptr) return std::unexpected(std::string("the X display has no screen"));
    xcb_screen_t* screen = it.data;

    impl->window = xcb_generate_id(impl->conn);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(impl->conn, XCB_COPY_FROM_PARENT, impl->window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &mask);

    for (auto [slot, name] : std::initializer_list<std::pair<xcb_atom_t*, std::string_view>>{
             {&impl->selection, selection},
             {&impl->targets_atom, "TARGETS"},
             {&impl->timestamp_atom, "TIMESTAMP"},
             {&impl->incr_atom, "INCR"},
             {&impl->atom_atom, "ATOM"},
             {&impl->integer_atom, "INTEGER"},
             {&impl->stamp_property, "TD_SELECTION_STAMP"}}) {
        auto a = impl->intern(name);
        if (!a) return std::unexpected(a.error());
        *slot = *a;
    }
    for (std::size_t i = 0; i < kTransferProperties; ++i) {
        auto a = impl->intern(fmt::format("TD_SELECTION_TRANSFER_{}", i));
        if (!a) return std::unexpected(a.error());
        impl->transfer_properties[i] = *a;
    }
    // Every change of the selection's owner from here on is told to us, with the time it was made.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(impl->conn, &xcb_xfixes_id);
    if (xfixes == nullptr || !xfixes->present) return std::unexpected(std::string("the X display has no XFixes extension"));
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(impl->conn, xcb_xfixes_query_version(impl->conn, 5, 0), nullptr));
    if (!version) return std::unexpected(std::string("the XFixes version query failed"));
    impl->owner_notify = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    auto selecting = xcb_xfixes_select_selection_input_checked(
        impl->conn, impl->window, impl->selection,
        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    if (xcb_generic_error_t* err = xcb_request_check(impl->conn, selecting)) {
        std::free(err);
        return std::unexpected(std::string("cannot follow the selection's owner through XFixes"));
    }
    // Requests above this would be refused by the server; a quarter leaves room and matches what
    // other clients use, so large data goes through INCR.
    const std::size_t max_request = std::size_t{xcb_get_maximum_request_length(impl->conn)} * 4;
    impl->chunk = std::max<std::size_t>(max_request / 4, 4096);
    xcb_flush(impl->conn);
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    // Until a change is told, the owner the server names now; it took the selection no later than
    // the server's time after the answer.
    const auto owner = impl->selection_owner();
    const auto now = impl->server_time();
    if (!owner || !now) return std::unexpected(std::string("the X display did not answer who owns the selection"));
    {
        std::lock_guard lk(impl->own_mu);
        if (!impl->change_told) impl->seen = OwnerChange{owner->owner, *now};
    }
    return std::unique_ptr<X11Selection>(new X11Selection(std::move(impl)));
}

std::expected<std::uint32_t, std::string> X11Selection::begin_reading() {
    std::lock_guard op(impl_->op_mu);
    end_reading_locked();
    auto& i = *impl_;
    xcb_get_selection_owner_cookie_t cookie;
    {
        // Noted before the question can reach the server: no change after it goes unseen.
        std::lock_guard lk(i.ev_mu);
        cookie = xcb_get_selection_owner(i.conn, i.selection);
        i.reading = Impl::Reading{.start = cookie.sequence, .asked = cookie.sequence};
    }
    Reply<xcb_get_selection_owner_reply_t> r(xcb_get_selection_owner_reply(i.conn, cookie, nullptr));
    i.wake();
    if (!r) return std::unexpected(std::string("cannot ask the X server who owns the selection"));
    const xcb_window_t owner = r->owner;
    {
        std::lock_guard lk(i.ev_mu);
        i.reading->owner = owner;
        i.reading->owner_asked = owner;
        i.reading->owner_named = true;
        for (const auto& t : std::exchange(i.reading->told_early, {})) i.weigh_change(t.sequence, t.subtype, t.owner);
    }
    if (owner != XCB_NONE && owner != i.window) {
        // Told when the owner's window goes, even once another program has taken the selection
        // from it. A window already gone is an owner gone.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        auto selecting = xcb_change_window_attributes_checked(i.conn, owner, XCB_CW_EVENT_MASK, &mask);
        xcb_generic_error_t* err = xcb_request_check(i.conn, selecting);
        i.wake();
        std::lock_guard lk(i.ev_mu);
        if (err != nullptr) i.reading->gone = true;
        std::free(err);
    }
    return owner;
}

bool X11Selection::owner_left() const {
    std::lock_guard lk(impl_->ev_mu);
    return impl_->reading && impl_->reading->left;
}

void X11Selection::end_reading() {
    std::lock_guard op(impl_->op_mu);
    end_reading_locked();
}

void X11Selection::end_reading_locked() {
    auto& i = *impl_;
    xcb_window_t owner = XCB_NONE;
    {
        std::lock_guard lk(i.ev_mu);
        if (!i.reading) return;
        owner = i.reading->owner;
        i.reading.reset();
    }
    if (owner == XCB_NONE || owner == i.window) return;
    // Its window's events are no more of ours (an error for a window gone is dropped).
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(i.conn, owner, XCB_CW_EVENT_MASK, &none);
    xcb_flush(i.conn);
}

std::expected<std::vector<std::string>, std::string> X11Selection::list_targets() {
    std::lock_guard op(impl_->op_mu);
    // A few hundred atoms at most; a larger answer is not a target list.
    auto data = impl_->convert(impl_->targets_atom, "TARGETS", kMaxTargetsBytes, kMaxTargetsBytes);
    if (!data) return std::unexpected(data.error().message);
    const std::vector<std::uint32_t> atoms = atoms_of_targets(data->format, data->value);
    std::vector<std::string> names;
    names.reserve(atoms.size());
    for (xcb_atom_t a : atoms) names.push_back(impl_->atom_name(a));
    return names;
}

std::expected<Bytes, ReadFailure> X11Selection::read_target(std::string_view target, std::size_t max_bytes,
                                                            std::size_t hold_bytes) {
    std::lock_guard op(impl_->op_mu);
    auto atom = impl_->intern(target);
    if (!atom) return std::unexpected(ReadFailure{atom.error()});
    auto data = impl_->convert(*atom, target, max_bytes, hold_bytes);
    if (data && data->counted > 0) data = impl_->convert(*atom, target, max_bytes, max_bytes, data->counted);
    if (!data) return std::unexpected(std::move(data.error()));
    return std::move(data->value);
}

std::expected<OwnerChange, std::string> X11Selection::last_change() {
    std::lock_guard op(impl_->op_mu);
    // The server tells every change it made before it handles this on our connection ahead of
    // the answer, and the event thread notes them in order: by the answer, the latest is noted.
    auto when = impl_->server_time();
    if (!when) return std::unexpected(when.error());
    std::lock_guard lk(impl_->own_mu);
    return impl_->seen;
}

std::expected<std::uint32_t, PublishFailure> X11Selection::publish(const PublishedTargets& targets,
                                                                   const std::optional<OwnerChange>& over) {
    std::lock_guard op(impl_->op_mu);
    std::vector<xcb_atom_t> order;
    std::map<xcb_atom_t, std::shared_ptr<const Bytes>> data;
    for (const auto& [name, bytes] : targets) {
        auto a = impl_->intern(name);
        if (!a) return std::unexpected(PublishFailure{a.error()});
        if (!data.contains(*a)) order.push_back(*a);
        data[*a] = bytes;
    }
    auto now = impl_->server_time();
    if (!now) return std::unexpected(PublishFailure{now.error()});
    // At the time of the change it replaces, not now: the server ignores a take at a time before
    // the latest change's, so one that came after `over` (the user's copy of a moment ago) stays.
    xcb_timestamp_t when = over ? over->since : *now;
    if (static_cast<std::uint32_t>(*now - when) > kOldestTakeMs) when = *now - kOldestTakeMs;

    bool was_owning = false;
    std::uint64_t takes_before = 0;
    xcb_timestamp_t old_since = 0;
    unsigned int old_request = 0;
    std::vector<xcb_atom_t> old_order;
    std::map<xcb_atom_t, std::shared_ptr<const Bytes>> old_data;
    {
        // Install first, so a request that arrives right after the ownership change is served.
        std::lock_guard lk(impl_->own_mu);
        was_owning = impl_->owning;
        takes_before = impl_->takes_told;
        old_since = impl_->owned_since;
        old_order.swap(impl_->owned_order);
        old_data.swap(impl_->owned);
        impl_->owned_order = std::move(order);
        impl_->owned = std::move(data);
        impl_->owned_since = when;
        impl_->owning = true;
        // Asked under the lock: a clear handled from here on is weighed against this request.
        old_request = impl_->owned_request;
        impl_->owned_request = xcb_set_selection_owner(impl_->conn, impl_->window, impl_->selection, when).sequence;
    }
    // Whether the server made the take is told by its change, not by who owns the selection now: a
    // program may have taken it over already (a clipboard manager), and that change follows ours.
    const auto after = impl_->server_time();
    std::lock_guard lk(impl_->own_mu);
    if (!after || impl_->takes_told == takes_before) {
        impl_->owning = was_owning;
        impl_->owned_since = old_since;
        impl_->owned_request = old_request;
        impl_->owned_order.swap(old_order);
        impl_->owned.swap(old_data);
        if (after) return std::unexpected(PublishFailure{"another program took the selection after the change it was taken over", true});
        return std::unexpected(PublishFailure{"the X server did not give us ownership of the selection"});
    }
    return when;
}

std::uint32_t X11Selection::window() const { return impl_->window; }

bool X11Selection::owns() const {
    std::lock_guard lk(impl_->own_mu);
    return impl_->owning;
}

std::expected<std::uint32_t, std::string> X11Selection::current_owner() {
    const auto owner = impl_->selection_owner();
    if (!owner) return std::unexpected(std::string("cannot ask the X server who owns the selection"));
    return owner->owner;
}

std::expected<std::uint32_t, std::string> X11Selection::intern(std::string_view name) { return impl_->intern(name); }

std::size_t X11Selection::incr_threshold() const { return impl_->chunk; }

}  // namespace td_platform::clipboard::platform::linux
