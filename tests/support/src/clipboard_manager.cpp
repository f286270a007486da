#include "td_test/clipboard_manager.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace td_test {

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    xcb_atom_t target = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 8;
    std::vector<std::uint8_t> bytes;
};

}  // namespace

struct ClipboardManager::Impl {
    Options options;
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE, targets = XCB_NONE, utf8 = XCB_NONE, incr = XCB_NONE, property = XCB_NONE;
    std::vector<xcb_atom_t> skipped;  // targets that are no content
    std::uint8_t notify_type = 0;
    int stop_fd = -1;
    std::thread thread;
    std::atomic<int> takeovers{0};

    std::vector<Held> held;
    std::optional<Clock::time_point> take_at, retake_at;
    std::optional<xcb_selection_notify_event_t> answer;  // to our own conversion

    ~Impl() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)::write(stop_fd, &one, sizeof one);
            thread.join();
        }
        if (conn != nullptr) xcb_disconnect(conn);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    xcb_atom_t intern(const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        if (r == nullptr) throw std::runtime_error(std::string("cannot intern ") + name);
        const xcb_atom_t a = r->atom;
        std::free(r);
        return a;
    }

    void serve(const xcb_selection_request_event_t& req) {
        xcb_atom_t prop = req.property == XCB_NONE ? req.target : req.property;
        bool served = false;
        if (req.target == targets) {
            std::vector<xcb_atom_t> list{targets};
            for (const auto& h : held) list.push_back(h.target);
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
            served = true;
        } else {
            for (const auto& h : held) {
                if (h.target != req.target) continue;
                const std::uint32_t unit = h.format / 8;
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, prop, h.type, h.format,
                                    static_cast<std::uint32_t>(h.bytes.size() / unit), h.bytes.data());
                served = true;
                break;
            }
        }
        xcb_selection_notify_event_t ev{};
        ev.response_type = XCB_SELECTION_NOTIFY;
        ev.time = req.time;
        ev.requestor = req.requestor;
        ev.selection = req.selection;
        ev.target = req.target;
        ev.property = served ? prop : XCB_NONE;
        xcb_send_event(conn, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(conn);
    }

    void dispatch(xcb_generic_event_t* ev) {
        const std::uint8_t type = ev->response_type & 0x7f;
        if (type == notify_type) {
            const auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev);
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
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            dispatch(ev);
            std::free(ev);
        }
        pollfd fds[2] = {{stop_fd, POLLIN, 0}, {xcb_get_file_descriptor(conn), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(limit.count()));
        if (fds[0].revents != 0 || xcb_connection_has_error(conn)) return false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
            dispatch(ev);
            std::free(ev);
        }
        return true;
    }

    // The current owner's data for `target`; nothing when refused, too slow or sent by INCR.
    std::optional<Held> convert(xcb_atom_t target) {
        answer.reset();
        xcb_convert_selection(conn, window, clipboard, target, property, XCB_CURRENT_TIME);
        xcb_flush(conn);
        const auto end = Clock::now() + std::chrono::milliseconds(1000);
        while (!answer && Clock::now() < end) {
            if (!pump(std::chrono::milliseconds(20))) return std::nullopt;
        }
        if (!answer || answer->property == XCB_NONE) return std::nullopt;
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(conn, xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 22), nullptr);
        if (r == nullptr) return std::nullopt;
        std::optional<Held> out;
        if (r->type != incr && r->format != 0) {
            const auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
            const int len = xcb_get_property_value_length(r) * (r->format / 8);
            out = Held{target, r->type, r->format, std::vector<std::uint8_t>(p, p + len)};
        }
        std::free(r);
        return out;
    }

    void take_over() {
        take_at.reset();
        std::vector<Held> read;
        if (options.offer == Offer::Subset) {
            if (auto h = convert(utf8)) read.push_back(std::move(*h));
        } else if (auto list = convert(targets); list && list->format == 32) {
            std::vector<xcb_atom_t> offered(list->bytes.size() / 4);
            std::memcpy(offered.data(), list->bytes.data(), offered.size() * 4);
            for (const xcb_atom_t t : offered) {
                if (t == targets || std::find(skipped.begin(), skipped.end(), t) != skipped.end()) continue;
                if (auto h = convert(t)) read.push_back(std::move(*h));
            }
        }
        // Changed again while it read: the newer change is taken instead.
        if (read.empty() || take_at) return;
        held = std::move(read);
        own();
        if (options.retake.count() > 0) retake_at = Clock::now() + options.retake;
    }

    void own() {
        xcb_set_selection_owner(conn, window, clipboard, XCB_CURRENT_TIME);
        xcb_flush(conn);
        ++takeovers;
    }

    void run() {
        for (;;) {
            auto wait = std::chrono::milliseconds(200);
            for (const auto& at : {take_at, retake_at}) {
                if (!at) continue;
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now()));
            }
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

ClipboardManager::ClipboardManager(const std::string& display, Options options) : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    m.options = options;
    m.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int screen_no = 0;
    m.conn = xcb_connect(display.c_str(), &screen_no);
    if (m.stop_fd < 0 || xcb_connection_has_error(m.conn)) throw std::runtime_error("cannot connect to " + display);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m.conn));
    for (int i = 0; i < screen_no && it.rem > 0; ++i) xcb_screen_next(&it);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m.conn, &xcb_xfixes_id);
    if (it.rem == 0 || ext == nullptr || !ext->present) throw std::runtime_error("no screen or no XFixes on " + display);
    std::free(xcb_xfixes_query_version_reply(m.conn, xcb_xfixes_query_version(m.conn, 5, 0), nullptr));
    m.notify_type = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    m.clipboard = m.intern("CLIPBOARD");
    m.targets = m.intern("TARGETS");
    m.utf8 = m.intern("UTF8_STRING");
    m.incr = m.intern("INCR");
    m.property = m.intern("TD_TEST_MANAGER_READ");
    for (const char* n : {"TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"})
        m.skipped.push_back(m.intern(n));
    m.window = xcb_generate_id(m.conn);
    xcb_create_window(m.conn, XCB_COPY_FROM_PARENT, m.window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      it.data->root_visual, 0, nullptr);
    auto cookie = xcb_xfixes_select_selection_input_checked(m.conn, m.window, m.clipboard,
                                                            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    if (xcb_generic_error_t* err = xcb_request_check(m.conn, cookie)) {
        std::free(err);
        throw std::runtime_error("cannot select XFixes selection input on " + display);
    }
    m.thread = std::thread([&m] { m.run(); });
}

ClipboardManager::~ClipboardManager() = default;

int ClipboardManager::takeovers() const { return impl_->takeovers.load(); }

std::string ClipboardManager::describe() const {
    const auto& o = impl_->options;
    return fmt::format("manager (delay {} ms, {}, {})", o.delay.count(), o.offer == Offer::Same ? "same targets" : "UTF8_STRING only",
                       o.retake.count() > 0 ? fmt::format("re-takes after {} ms", o.retake.count()) : "keeps it");
}

}  // namespace td_test
