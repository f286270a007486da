#pragma once
// Our own X11 selection layer over XCB. One `X11Selection` is one connection with an unmapped
// window and one event thread. The thread serves other clients' requests for what we publish
// (TARGETS, TIMESTAMP, every published target, INCR for data above the request size) and routes
// SelectionNotify / PropertyNotify to a caller waiting in `read_target`, so we can read the
// selection while we own it without deadlock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td_platform::clipboard::platform::linux {

using Bytes = std::vector<std::uint8_t>;

struct SelectionTimings {
    // Wait for the owner's answer to one conversion. An owner on a loaded desktop can take over a
    // second to answer; only one that stays silent this long is given up on.
    std::chrono::milliseconds answer_timeout{5000};
    // Wait between two INCR chunks. An image owner on a loaded desktop can pause for seconds
    // before it serves the next chunk; only a transfer that stops moving for this long is given up.
    std::chrono::milliseconds chunk_timeout{30000};
    // An outgoing INCR transfer whose requestor stops asking for chunks is dropped after this: a
    // requestor on a loaded desktop can pause for seconds between two chunks and still paste.
    std::chrono::milliseconds serve_idle_timeout{30000};
    // A refused incoming INCR transfer is read to its end and thrown away, so its owner is not left
    // waiting; past this we stop and leave the rest to the owner.
    std::chrono::milliseconds drain_timeout{10000};
    // The X server's answer to a new connection.
    std::chrono::milliseconds connect_timeout{5000};
    // Wait for the answer of an owner that another program has replaced since it was asked: one
    // that is still there answers what it was asked before it lost the selection, at once unless
    // the desktop is busy. One silent this long after it was replaced answers nothing, and the
    // newer owner's content is the one to read.
    std::chrono::milliseconds replaced_answer_timeout{2000};
};

// Why a read gave no data. `too_large` when the owner's data, as announced or as received, went
// past the caller's cap: the transfer is dropped there, so memory stays within the cap.
// `owner_left`: the owner the reading began with went away or was replaced before it answered.
struct ReadFailure {
    std::string message;
    bool too_large = false;
    bool owner_left = false;
};

// A change of the selection's owner as the server made it: the new owner (0: none) and the server
// time it took the selection at.
struct OwnerChange {
    std::uint32_t owner = 0;
    std::uint32_t since = 0;
    friend bool operator==(const OwnerChange&, const OwnerChange&) = default;
};

// Why a take of the selection failed. `overtaken`: another program took the selection after the
// change the take was made over, and keeps it.
struct PublishFailure {
    std::string message;
    bool overtaken = false;
};

// What a publication offers: (target, bytes) pairs, the bytes shared with the caller.
using PublishedTargets = std::vector<std::pair<std::string, std::shared_ptr<const Bytes>>>;

class X11Selection {
public:
    // Connects to `display` (nullptr: $DISPLAY) and starts the event thread.
    static std::expected<std::unique_ptr<X11Selection>, std::string> open(const char* display = nullptr,
                                                                          std::string_view selection = "CLIPBOARD",
                                                                          SelectionTimings timings = {});
    ~X11Selection();
    X11Selection(const X11Selection&) = delete;
    X11Selection& operator=(const X11Selection&) = delete;

    // Starts a reading of what the selection's owner holds now, and names that owner (0: none).
    // Until the next reading, every conversion goes to that owner or fails: one asked after
    // another program took the selection fails at once, and the wait for an answer ends as soon
    // as the owner goes away (its window destroyed, its client closed), or
    // `replaced_answer_timeout` after another program took the selection from it. A reading is
    // needed for a read of more than one target, so that all of it is one owner's content.
    std::expected<std::uint32_t, std::string> begin_reading();
    // Whether a conversion of the current reading failed because its owner had left: what the
    // reading got is not all that owner's, and the owner has no more to give.
    bool owner_left() const;
    void end_reading();

    // The atom names of the owner's TARGETS answer, in its order (nothing left out).
    std::expected<std::vector<std::string>, std::string> list_targets();
    // The owner's data for `target`, at most `max_bytes` of it; INCR transfers are reassembled.
    // Nothing above the cap is fetched: a direct reply is measured first, and of an INCR transfer
    // that announces no size at most `hold_bytes` is kept, the rest counted, and the target read
    // again once its size is known to fit.
    std::expected<Bytes, ReadFailure> read_target(std::string_view target, std::size_t max_bytes,
                                                  std::size_t hold_bytes);
    // The latest change of the selection's owner the server had made when it answered a question
    // of ours asked now.
    std::expected<OwnerChange, std::string> last_change();
    // Takes ownership with these targets over the owner change `over`, at the time that change was
    // made: the server refuses the take when another program has taken the selection since, so a
    // change not looked at is never replaced unread (without `over`: at the server's time now).
    // The event thread serves the targets until another client takes the selection or this object
    // goes away. The server time ownership was taken at.
    std::expected<std::uint32_t, PublishFailure> publish(const PublishedTargets& targets,
                                                         const std::optional<OwnerChange>& over);
    // The window that owns the selection while we publish.
    std::uint32_t window() const;
    // Whether we currently own the selection (as far as we have been told).
    bool owns() const;
    // The window that owns the selection now, as the server says (0: none).
    std::expected<std::uint32_t, std::string> current_owner();
    std::expected<std::uint32_t, std::string> intern(std::string_view name);
    // Bytes above which a published target is served through INCR.
    std::size_t incr_threshold() const;

    struct Impl;

private:
    explicit X11Selection(std::unique_ptr<Impl> impl);
    void end_reading_locked();
    std::unique_ptr<Impl> impl_;
};

}  // namespace td_platform::clipboard::platform::linux
