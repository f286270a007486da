#pragma once
// An X selection owner's answer to a request, sent to the requestor: `property` holds the data,
// or is XCB_NONE for a refusal. Shared with the clipboard programs the tests play.
#include <xcb/xcb.h>

#include <cstring>

namespace td_platform::clipboard {

inline void notify_requestor(xcb_connection_t* conn, const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = request.time;
    n.requestor = request.requestor;
    n.selection = request.selection;
    n.target = request.target;
    n.property = property;
    // Events go out as 32 bytes.
    char buf[32] = {};
    std::memcpy(buf, &n, sizeof n);
    xcb_send_event(conn, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, buf);
    xcb_flush(conn);
}

}  // namespace td_platform::clipboard
