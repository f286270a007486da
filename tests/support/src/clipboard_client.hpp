#pragma once
// An X connection of the test support's own clients, with an input-only window that XFixes tells
// of every new owner of the clipboard.
#include <xcb/xcb.h>

#include <cstdint>
#include <string>

namespace td_test::detail {

struct ClipboardClient {
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE;
    std::uint8_t notify_type = 0;  // of XFixes selection notifications
};

// Throws when it cannot connect or watch; the caller disconnects `conn` (set before any throw
// after the connection).
void connect_clipboard_client(const std::string& display, ClipboardClient& out);

}  // namespace td_test::detail
