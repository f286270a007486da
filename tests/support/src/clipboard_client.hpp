#pragma once
// An X connection of the test support's own clients, with an input-only window that XFixes tells
// of every new owner of the clipboard, and the thread that serves it.
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace td_test::detail {

struct ClipboardClient {
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE;
    std::uint8_t notify_type = 0;  // of XFixes selection notifications
};

// A client connected to a display, with a stop signal for its thread: when it goes, the thread is
// told to stop and joined, then the connection is closed.
class ClientThread {
public:
    // Throws when it cannot connect or watch.
    explicit ClientThread(const std::string& display);
    ~ClientThread();
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;

    const ClipboardClient& client() const { return client_; }
    // Readable once the thread is to stop.
    int stop_fd() const { return stop_fd_; }
    // Runs `body` on the client's thread; it returns when stop_fd() becomes readable.
    void start(std::function<void()> body);

private:
    ClipboardClient client_;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace td_test::detail
