#pragma once
// Clipboard tests against a private Xvfb. `OddOwner` is a minimal selection owner written for
// the tests, for owners that xclip cannot play: one that refuses a target, one that never
// answers, one that answers only from the n-th request on, one that answers or serves INCR chunks
// slowly; and `paste_pausing`, a requestor that takes its time between INCR chunks.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "td_platform/clipboard/local_clipboard.hpp"
#include "td_platform/clipboard/selection_notify.hpp"
#include "td_test/xvfb.hpp"

namespace x11_test {

using Bytes = std::vector<std::uint8_t>;

// Owners in these tests are other processes on a possibly busy machine: a generous answer time
// keeps the tests about behaviour, not scheduling.
inline constexpr std::chrono::milliseconds kTestAnswerTimeout{2000};

// A local clipboard on the given private X server.
inline std::shared_ptr<td_platform::clipboard::LocalClipboard> open_clipboard(const td_test::Xvfb& xvfb) {
    auto c = td_platform::clipboard::LocalClipboard::create({xvfb.display().c_str(), kTestAnswerTimeout});
    if (!c) throw std::runtime_error(c.error());
    return *c;
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An unmapped window of the client's on the first screen, and an atom: for the test's own clients.
inline xcb_window_t new_window(xcb_connection_t* c) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, 0, nullptr);
    return w;
}
inline xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
}

// The window that owns the clipboard now (0: none), as the server says.
inline std::uint32_t clipboard_owner(const std::string& display) {
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(xcb_connect(display.c_str(), nullptr), xcb_disconnect);
    auto* r = xcb_get_selection_owner_reply(conn.get(), xcb_get_selection_owner(conn.get(), intern(conn.get(), "CLIPBOARD")),
                                            nullptr);
    const std::uint32_t owner = r ? r->owner : 0;
    std::free(r);
    return owner;
}

// Pastes `target` as a busy application on a loaded desktop does: once the first chunk of an INCR
// transfer is in, it waits `pause` before it asks for the next. The bytes pasted, or nothing when
// the owner refused or gave no answer or next chunk within `limit`; `incremental` tells whether
// it came through INCR.
inline std::optional<Bytes> paste_pausing(const std::string& display, const std::string& target,
                                          std::chrono::milliseconds pause, std::chrono::milliseconds limit,
                                          bool* incremental) {
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(xcb_connect(display.c_str(), nullptr), xcb_disconnect);
    xcb_connection_t* c = conn.get();
    if (xcb_connection_has_error(c)) return std::nullopt;
    const xcb_window_t w = new_window(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &events);
    const xcb_atom_t property = intern(c, "TD_TEST_PASTE"), incr = intern(c, "INCR");
    // The next event `match` accepts (the others are dropped), within `limit`.
    const auto wait = [&](auto match) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                const bool hit = match(ev);
                std::free(ev);
                if (hit) return true;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0 || xcb_connection_has_error(c)) return false;
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    };
    // The property's value, deleted as it is read when `take`.
    const auto value = [&](bool take, xcb_atom_t* type) {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, take, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1fffffff),
                                         nullptr);
        Bytes out;
        if (r) {
            const auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
            out.assign(v, v + xcb_get_property_value_length(r));
            *type = r->type;
        }
        std::free(r);
        return out;
    };
    xcb_convert_selection(c, w, intern(c, "CLIPBOARD"), intern(c, target), property, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_atom_t answered = XCB_NONE;
    if (!wait([&](xcb_generic_event_t* ev) {
            if ((ev->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
            answered = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property;
            return true;
        }) ||
        answered == XCB_NONE)
        return std::nullopt;
    xcb_atom_t type = XCB_NONE;
    Bytes data = value(true, &type);  // deleting the announcement starts the chunks
    xcb_flush(c);
    *incremental = type == incr;
    if (!*incremental) return data;
    data.clear();
    for (bool first = true;; first = false) {
        if (!wait([&](xcb_generic_event_t* ev) {
                if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
                return p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
            }))
            return std::nullopt;
        const Bytes chunk = value(false, &type);
        if (!chunk.empty() && first) std::this_thread::sleep_for(pause);
        xcb_delete_property(c, w, property);  // asks for the next chunk, or ends the transfer
        xcb_flush(c);
        if (chunk.empty()) return data;
        data.insert(data.end(), chunk.begin(), chunk.end());
    }
}

class OddOwner {
public:
    // SlowIncr: served through INCR in `incr_chunk` byte chunks, each written `incr_pause` after the
    // requestor asked for it, as a busy owner on a loaded desktop does. Slow: served `answer_pause`
    // after the request.
    enum class Answer { Serve, Refuse, Ignore, SlowIncr, Slow };
    std::size_t incr_chunk = 64 * 1024;
    std::chrono::milliseconds incr_pause{0};
    // Of a SlowIncr transfer: once, before the second chunk, the owner stops this long more.
    std::chrono::milliseconds incr_stall{0};
    std::chrono::milliseconds answer_pause{0};
    // Takes the clipboard again each time it gives its data, before the reader has it: as a
    // clipboard manager taking its content again faster than it can be read does.
    std::atomic<bool> take_again_when_read{false};
    // Decides per request (TARGETS included): the target name and how many requests for it came
    // before (0-based).
    using Policy = std::function<Answer(const std::string& target, int earlier_requests)>;

    OddOwner(const std::string& display, std::vector<std::pair<std::string, Bytes>> targets, Policy policy)
        : targets_(std::move(targets)), policy_(std::move(policy)) {
        c_ = xcb_connect(display.c_str(), nullptr);
        win_ = new_window(c_);
        clipboard_ = atom("CLIPBOARD");
        targets_atom_ = atom("TARGETS");
        for (const auto& [name, _] : targets_) atoms_[atom(name)] = name;
        xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
        auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
        std::free(r);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~OddOwner() {
        const std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
        xcb_disconnect(c_);
    }
    std::uint32_t window() const { return win_; }
    // Takes the clipboard again when a property of `watched` next changes, at that change's time:
    // as a program racing the owner of `watched` for the clipboard does.
    void take_at_next_change_of(std::uint32_t watched) {
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, watched, XCB_CW_EVENT_MASK, &events);
        xcb_flush(c_);
        watched_ = watched;
    }
    bool waiting_to_take() const { return watched_ != 0; }
    // Takes the clipboard again now, with the same content: as a clipboard manager keeping what it
    // holds does.
    void take_again() {
        xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    // The window that owns the clipboard, as the server says.
    std::uint32_t clipboard_owner() {
        auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
        const std::uint32_t owner = r ? r->owner : 0;
        std::free(r);
        return owner;
    }
    int requests(const std::string& target) {
        std::lock_guard lk(mu_);
        return counts_[target];
    }

private:
    xcb_atom_t atom(const std::string& name) { return intern(c_, name); }
    void run() {
        const int fd = xcb_get_file_descriptor(c_);
        while (true) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            // Not only the socket: a reply read on the test's thread takes the events that came
            // with it off the socket.
            ::poll(fds, 2, 20);
            if (fds[1].revents) return;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
                const auto type = ev->response_type & 0x7f;
                if (type == XCB_SELECTION_REQUEST) serve(reinterpret_cast<xcb_selection_request_event_t*>(ev));
                if (type == XCB_PROPERTY_NOTIFY) next_chunk(reinterpret_cast<xcb_property_notify_event_t*>(ev));
                std::free(ev);
            }
        }
    }
    void serve(const xcb_selection_request_event_t* r) {
        xcb_atom_t answered = XCB_NONE;
        const bool listing = r->target == targets_atom_;
        if (auto it = atoms_.find(r->target); listing || it != atoms_.end()) {
            const std::string name = listing ? "TARGETS" : it->second;
            int earlier;
            {
                std::lock_guard lk(mu_);
                earlier = counts_[name]++;
            }
            Answer a = policy_(name, earlier);
            if (a == Answer::Ignore) return;
            if (a == Answer::Slow) {
                std::this_thread::sleep_for(answer_pause);
                a = Answer::Serve;
            }
            if (a == Answer::SlowIncr && !listing) {
                for (const auto& [target, data] : targets_)
                    if (target == name) incr_ = Incr{r->requestor, r->property, r->target, &data, 0};
                const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(c_, r->requestor, XCB_CW_EVENT_MASK, &events);
                const auto size = static_cast<std::uint32_t>(incr_.data->size());
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, atom("INCR"), 32, 1, &size);
                answered = r->property;
            } else if (a == Answer::Serve && listing) {
                std::vector<xcb_atom_t> list = {targets_atom_};
                for (const auto& [target, _] : targets_)
                    for (const auto& [atom, n] : atoms_)
                        if (n == target) list.push_back(atom);
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_ATOM, 32,
                                    static_cast<std::uint32_t>(list.size()), list.data());
                answered = r->property;
            } else if (a == Answer::Serve) {
                for (const auto& [target, data] : targets_)
                    if (target == name)
                        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r->requestor, r->property, r->target, 8,
                                            static_cast<std::uint32_t>(data.size()), data.data());
                answered = r->property;
                if (take_again_when_read) {
                    // A server millisecond later at least: a take at the same time as the change
                    // read would be no newer.
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
                }
            }
        }
        td_platform::clipboard::notify_requestor(c_, *r, answered);
    }

    // The requestor deleted the property: it wants the next chunk; an empty one ends the transfer.
    void next_chunk(const xcb_property_notify_event_t* e) {
        if (const std::uint32_t w = watched_; w != 0 && e->window == w) {
            xcb_set_selection_owner(c_, win_, clipboard_, e->time);
            xcb_flush(c_);
            watched_ = 0;
            return;
        }
        if (!incr_.data || e->window != incr_.requestor || e->atom != incr_.property ||
            e->state != XCB_PROPERTY_DELETE)
            return;
        std::this_thread::sleep_for(incr_pause);
        if (incr_.offset > 0 && !incr_.stalled) {
            std::this_thread::sleep_for(incr_stall);
            incr_.stalled = true;
        }
        const std::size_t n = std::min(incr_chunk, incr_.data->size() - incr_.offset);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, incr_.requestor, incr_.property, incr_.target, 8,
                            static_cast<std::uint32_t>(n), incr_.data->data() + incr_.offset);
        incr_.offset += n;
        if (n == 0) incr_ = {};
        xcb_flush(c_);
    }

    struct Incr {
        xcb_window_t requestor = 0;
        xcb_atom_t property = 0, target = 0;
        const Bytes* data = nullptr;
        std::size_t offset = 0;
        bool stalled = false;
    };
    Incr incr_;
    std::vector<std::pair<std::string, Bytes>> targets_;
    Policy policy_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t win_ = 0;
    xcb_atom_t clipboard_ = 0, targets_atom_ = 0;
    std::map<xcb_atom_t, std::string> atoms_;
    std::mutex mu_;
    std::map<std::string, int> counts_;
    int wake_ = -1;
    std::atomic<std::uint32_t> watched_{0};
    std::thread thread_;
};

}  // namespace x11_test
