/*
 * Plays two X clipboard clients for tests: a manager that copies another owner's content and then
 * claims the clipboard itself, and an owner that answers requests late. Both keep their state in
 * an Impl served by one ClientThread. In the manager, XFixes events set deadlines, the run loop
 * turns due deadlines into takeovers, and reading the old owner's data pumps the same event queue,
 * so requests are still answered meanwhile. Set-up that waits for X replies comes before the
 * thread starts; afterwards the event queue belongs to that thread.
 */
#include "td_test/clipboard_manager.hpp"

#include "clipboard_client.hpp"
#include "td_platform/clipboard/selection_notify.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace td_test {

namespace {

using Clock = std::chrono::steady_clock;

// Asks with only_if_exists at 0, so the server creates an atom it does not know yet. It blocks for
// the reply, and both constructors call it before their thread begins to read the connection.
xcb_atom_t intern_atom(xcb_connection_t* conn, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (r == nullptr) throw std::runtime_error(std::string("cannot intern ") + name);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
}

// One target's data as the earlier owner gave it, kept with its type and format so that it can be
// handed on unchanged. `bytes` is a plain byte count whatever the format: three 32-bit items take
// 12 bytes.
struct Held {
    xcb_atom_t target = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 8;
    std::vector<std::uint8_t> bytes;
};

}  // namespace

// Once the thread runs, the deadlines, `held` and `answer` are touched by that thread alone and
// need no lock. `takeovers` is atomic because the test's thread reads it while the client's thread
// counts.
struct ClipboardManager::Impl {
    Options options;
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE, targets = XCB_NONE, utf8 = XCB_NONE, incr = XCB_NONE, property = XCB_NONE;
    std::vector<xcb_atom_t> skipped;  // targets that are no content
    std::uint8_t notify_type = 0;
    int stop_fd = -1;
    std::atomic<int> takeovers{0};

    std::vector<Held> held;
    // Deadlines that run() checks; empty means nothing is due. A claim by another client sets the
    // first and clears the second.
    std::optional<Clock::time_point> take_at, retake_at;
    std::optional<xcb_selection_notify_event_t> answer;  // to our own conversion
    // Last: its thread stops before what it uses goes.
    std::optional<detail::ClientThread> io;

    xcb_atom_t intern(const char* name) { return intern_atom(conn, name); }

    void serve(const xcb_selection_request_event_t& req) {
        // By the selection convention, an old-style requestor may name no property; the target
        // atom then serves as the property's name.
        xcb_atom_t prop = req.property == XCB_NONE ? req.target : req.property;
        bool served = false;
        if (req.target == targets) {
            // TARGETS is made up here rather than held: the list is TARGETS itself followed by
            // what was read, so with nothing held it has one entry.
            std::vector<xcb_atom_t> list{targets};
            for (const auto& h : held) list.push_back(h.target);
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
            served = true;
        } else {
            for (const auto& h : held) {
                if (h.target != req.target) continue;
                // The X call counts items, not bytes: 12 bytes of format 32 are 12 / 4 = 3 items.
                // The format cannot be 0 here, since convert() drops such replies.
                const std::uint32_t unit = h.format / 8;
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, prop, h.type, h.format,
                                    static_cast<std::uint32_t>(h.bytes.size() / unit), h.bytes.data());
                served = true;
                break;
            }
        }
        // A target that is not held is refused by a notification with property None, so that the
        // requestor need not wait for its own timeout.
        td_platform::clipboard::notify_requestor(conn, req, served ? prop : XCB_NONE);
    }

    void dispatch(xcb_generic_event_t* ev) {
        // The top bit marks events sent by another client through SendEvent, as selection
        // notifications are; without the mask they would match no type.
        const std::uint8_t type = ev->response_type & 0x7f;
        if (type == notify_type) {
            const auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
            // The manager's own claims come back as notifications too and must not start a new
            // takeover. A cleared clipboard, with owner None, has nothing to read. A further
            // change before the deadline pushes it back by the full delay, and cancels a pending
            // re-take of older content.
            if (n->owner != window && n->owner != XCB_NONE) {
                take_at = Clock::now() + options.delay;
                retake_at.reset();
            }
        } else if (type == XCB_SELECTION_REQUEST) {
            serve(*reinterpret_cast<const xcb_selection_request_event_t*>(ev));
        } else if (type == XCB_SELECTION_NOTIFY) {
            answer = *reinterpret_cast<const xcb_selection_notify_event_t*>(ev);
        }
    }

    // Handles events for up to `limit`; false when asked to stop.
    bool pump(std::chrono::milliseconds limit) {
        // Waiting for a reply can make xcb read events into its own queue, where poll() on the
        // socket does not see them. Draining that queue first keeps such events from lying there
        // for the whole wait.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            dispatch(ev);
            std::free(ev);
        }
        pollfd fds[2] = {{stop_fd, POLLIN, 0}, {xcb_get_file_descriptor(conn), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(limit.count()));
        // A lost connection counts as a request to stop, since nothing more can be served on it.
        if (fds[0].revents != 0 || xcb_connection_has_error(conn)) return false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            dispatch(ev);
            std::free(ev);
        }
        return true;
    }

    // The current owner's data for `target`; nothing when refused, too slow or sent by INCR.
    std::optional<Held> convert(xcb_atom_t target) {
        // An answer left from an earlier conversion would otherwise end the wait below at once.
        answer.reset();
        xcb_convert_selection(conn, window, clipboard, target, property, XCB_CURRENT_TIME);
        xcb_flush(conn);
        const auto end = Clock::now() + std::chrono::milliseconds(1000);
        // Pumps in slices of up to 20 ms for about a second rather than blocking on the answer.
        // Requests for the content still held are served in between, and a new owner seen here
        // sets `take_at`, which take_over() checks after its reads.
        while (!answer && Clock::now() < end) {
            if (!pump(std::chrono::milliseconds(20))) return std::nullopt;
        }
        if (!answer || answer->property == XCB_NONE) return std::nullopt;
        // Deletes the property as it reads it, leaving it free for the next target. The length is
        // in 4-byte units, so 1 << 22 of them allow up to 16 MiB.
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(conn, xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 22), nullptr);
        if (r == nullptr) return std::nullopt;
        std::optional<Held> out;
        if (r->type != incr && r->format != 0) {
            const auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
            // In bytes already, whatever the format.
            const int len = xcb_get_property_value_length(r);
            out = Held{target, r->type, r->format, std::vector<std::uint8_t>(p, p + len)};
        }
        std::free(r);
        return out;
    }

    // Reads what the current owner offers, then claims the clipboard with it. Nothing is claimed
    // when no target could be read.
    void take_over() {
        // Cleared before the reads, so that a value found in it afterwards can only come from a
        // change during them.
        take_at.reset();
        // With `keeps_first`, later changes are answered by claiming again with the first content;
        // the new owner is not even asked.
        if (options.keeps_first && !held.empty()) {
            own();
            return;
        }
        std::vector<Held> read;
        if (options.offer == Offer::Subset) {
            // A subset skips the TARGETS question and asks for UTF8_STRING alone, so the other
            // formats are lost in the takeover.
            if (auto h = convert(utf8)) read.push_back(std::move(*h));
        } else if (auto list = convert(targets); list && list->format == 32) {
            // Atoms are 4 bytes each in a format 32 reply. They are copied out with memcpy because
            // the byte vector is not an array of atoms.
            std::vector<xcb_atom_t> offered(list->bytes.size() / 4);
            std::memcpy(offered.data(), list->bytes.data(), offered.size() * 4);
            for (const xcb_atom_t t : offered) {
                if (t == targets || std::find(skipped.begin(), skipped.end(), t) != skipped.end()) continue;
                if (auto h = convert(t)) read.push_back(std::move(*h));
            }
        }
        // Changed again while it read: the newer change is taken instead.
        if (read.empty() || take_at) return;
        // Replaced in one step once the reads are done; until here serve() answers from the
        // previous content.
        held = std::move(read);
        own();
        // own() does not set this again, so one takeover leads to at most one re-take.
        if (options.retake.count() > 0) retake_at = Clock::now() + options.retake;
    }

    // Claims the clipboard for the content in `held`. Flushing sends the request at once instead
    // of leaving it in xcb's buffer, and a re-take counts as a takeover too.
    void own() {
        xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
        xcb_flush(conn);
        ++takeovers;
    }

    void run() {
        for (;;) {
            // Sleeps until the nearer deadline, at most 200 ms: a takeover due in 50 ms gives a
            // wait of 50.
            auto wait = std::chrono::milliseconds(200);
            for (const auto& at : {take_at, retake_at}) {
                if (!at) continue;
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now()));
            }
            // A deadline already past gives a negative wait, which poll() would take as no limit;
            // it is raised to 0.
            if (!pump(std::max(wait, std::chrono::milliseconds(0)))) return;
            const auto now = Clock::now();
            if (take_at && *take_at <= now) take_over();
            if (retake_at && *retake_at <= now) {
                retake_at.reset();
                own();
            }
        }
    }
};

ClipboardManager::ClipboardManager(const std::string& display, Options options)
    : impl_(std::make_unique<Impl>()) {
    // The thread keeps this reference, which points into the heap object that `impl_` owns.
    auto& m = *impl_;
    m.options = options;
    m.io.emplace(display);
    const auto& client = m.io->client();
    m.conn = client.conn;
    m.window = client.window;
    m.clipboard = client.clipboard;
    m.notify_type = client.notify_type;
    m.stop_fd = m.io->stop_fd();
    m.targets = m.intern("TARGETS");
    m.utf8 = m.intern("UTF8_STRING");
    m.incr = m.intern("INCR");
    m.property = m.intern("TD_TEST_MANAGER_READ");
    for (const char* n : {"TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"})
        m.skipped.push_back(m.intern(n));
    // Started last, because run() uses the atoms and handles stored above without a lock.
    m.io->start([&m] { m.run(); });
}

ClipboardManager::~ClipboardManager() = default;

int ClipboardManager::takeovers() const { return impl_->takeovers.load(); }

// Text for test output; a re-take delay takes precedence over `keeps_first`. A delay of 50 with
// the same targets and neither option gives "manager (delay 50 ms, same targets, keeps it)".
std::string ClipboardManager::describe() const {
    const auto& o = impl_->options;
    return fmt::format("manager (delay {} ms, {}, {})", o.delay.count(), o.offer == Offer::Same ? "same targets" : "UTF8_STRING only",
                       o.retake.count() > 0 ? fmt::format("re-takes after {} ms", o.retake.count())
                       : o.keeps_first      ? "puts back the first content it took"
                                            : "keeps it");
}

// Offers one text as UTF8_STRING. `text`, `delay` and the atoms are set before the thread starts
// and only read after that.
struct SlowClipboardOwner::Impl {
    std::string text;
    std::chrono::milliseconds delay{0};
    xcb_atom_t targets = XCB_NONE, utf8 = XCB_NONE;
    // Last: its thread stops before what it uses goes.
    std::optional<detail::ClientThread> io;

    void serve(const xcb_selection_request_event_t& req) {
        // Sleeps on the client's own thread, before TARGETS and refusals as well. Queued requests
        // therefore wait for one another: with a delay of 300 ms, the second of two is answered
        // after about 600.
        std::this_thread::sleep_for(delay);
        xcb_connection_t* conn = io->client().conn;
        const xcb_atom_t prop = req.property == XCB_NONE ? req.target : req.property;
        xcb_atom_t answered = XCB_NONE;
        if (req.target == targets) {
            const xcb_atom_t list[] = {targets, utf8};
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_ATOM, 32, 2, list);
            answered = prop;
        } else if (req.target == utf8) {
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, prop, utf8, 8,
                                static_cast<std::uint32_t>(text.size()), text.data());
            answered = prop;
        }
        td_platform::clipboard::notify_requestor(conn, req, answered);
    }

    void run() {
        xcb_connection_t* conn = io->client().conn;
        for (;;) {
            // Without deadlines to keep, the loop waits with no limit; the stop descriptor is in
            // the set so that the destructor can wake it.
            pollfd fds[2] = {{io->stop_fd(), POLLIN, 0}, {xcb_get_file_descriptor(conn), POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[0].revents != 0 || xcb_connection_has_error(conn)) return;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
                if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST)
                    serve(*reinterpret_cast<const xcb_selection_request_event_t*>(ev));
                std::free(ev);
            }
        }
    }
};

SlowClipboardOwner::SlowClipboardOwner(const std::string& display, std::string text, std::chrono::milliseconds answer_delay)
    : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    m.text = std::move(text);
    m.delay = answer_delay;
    m.io.emplace(display);
    const auto& c = m.io->client();
    m.targets = intern_atom(c.conn, "TARGETS");
    m.utf8 = intern_atom(c.conn, "UTF8_STRING");
    xcb_set_selection_owner(c.conn, c.window, c.clipboard, XCB_CURRENT_TIME);
    // A round trip: the clipboard is taken once the server has answered it.
    std::free(xcb_get_selection_owner_reply(c.conn, xcb_get_selection_owner(c.conn, c.clipboard), nullptr));
    m.io->start([&m] { m.run(); });
}

SlowClipboardOwner::~SlowClipboardOwner() = default;

}  // namespace td_test
