#include "td_platform/clipboard/local_clipboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "clipboard/common.hpp"
#include "clipboard/platform/linux/x11_selection.hpp"
#include "td_platform/clipboard/selection_policy.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_platform::clipboard {

namespace x11 = platform::linux;
using td_core::clipboard::ClipboardRepresentation;

namespace {

constexpr const char* kLinux = "td_platform::clipboard::platform::linux";

constexpr int kMaxReadings = 3;

// Writes whose own changes may still be told.
constexpr std::size_t kWritesKept = 32;
// Changes read by writes and not told yet: a write reads at most one a take.
constexpr std::size_t kUnreadKept = kWritesKept * kMaxReadings;

}  // namespace

struct LocalClipboard::Context {
    std::unique_ptr<x11::X11Selection> x;
    std::uint64_t max_bytes = td_core::clipboard::kMaxPayloadBytes;
    std::uint64_t hold_bytes = LocalClipboardOptions{}.unannounced_hold_bytes;
    std::chrono::milliseconds retry_delay{50};

    // What the clipboard was last known to hold: who owned it and its content.
    struct Held {
        std::uint32_t owner = 0;
        td_core::clipboard::ClipboardContent content;
    };
    std::optional<Held> held;
    // What each write offered, by its count in `published`: the content of the change of our own
    // window it made. A write's change may be told after a later write has taken the clipboard
    // again (the watcher behind), and holds what its own write offered, not the later one's.
    // Kept from the last write told on; the last one always.
    std::deque<std::pair<std::uint64_t, ClipboardSnapshot>> written;
    // The changes a write read just before it took the clipboard, each kept for the watcher's report
    // of it until the change of that write (`write`, counted as `published`) is told. A write that is
    // overtaken as it takes the clipboard reads each change that overtook it: every one is a copy
    // to keep. In the order they were made; a change read again at a later take is kept once.
    struct Unread {
        x11::OwnerChange change;
        ClipboardSnapshot snapshot;
        std::uint64_t write = 0;
    };
    std::deque<Unread> unread;
    // The latest change of another program the watcher read: a write that reads it again keeps
    // nothing for it, as no report of it is to come (a later change of the same window would be
    // taken for it).
    std::optional<x11::OwnerChange> told_change;
    void keep_unread(const x11::OwnerChange& change, ClipboardSnapshot snapshot) {
        std::erase_if(unread, [&](const Unread& u) { return u.change == change; });
        unread.push_back(Unread{change, std::move(snapshot), published + 1});
        while (unread.size() > kUnreadKept) unread.pop_front();
    }
    // Those of the write under way, which took nothing.
    void drop_unread_of_write() {
        std::erase_if(unread, [&](const Unread& u) { return u.write == published + 1; });
    }
    // Writes that took the clipboard, and the changes of our window told so far. Changes are told
    // in the order the server made them: while a write's own change is not told yet, a change of
    // another program told now came before that write, whoever holds the clipboard by now.
    std::uint64_t published = 0;
    // What the last write replaced, by the time it took the clipboard at.
    struct Replaced {
        std::uint32_t since = 0;
        std::shared_ptr<const ClipboardSnapshot> content;
    };
    std::optional<Replaced> replaced;
    std::uint64_t told = 0;
    bool write_untold() const { return told < published; }

    std::expected<const ClipboardRepresentation*, std::string> choose(const ClipboardSnapshot& snapshot) const;
    // Why a read gave nothing. `left`: the owner went away or was replaced before it had answered
    // (or was no longer the owner asked for): what it held is gone, and a newer change holds the
    // clipboard now.
    struct ReadFailure {
        std::string message;
        bool left = false;
    };
    // What the clipboard's owner holds, every target from that one owner; with `of_owner`, only
    // while that window owns the clipboard. `another`: the owner is another program, whose change
    // may be the user's copy; one that has just taken the clipboard may not list its targets yet,
    // so a reading without them is tried again before the copy is given up.
    std::expected<ClipboardSnapshot, ReadFailure> read(bool another = false,
                                                       std::optional<std::uint32_t> of_owner = std::nullopt);
    // The owner now, or 0 when the server cannot say.
    std::uint32_t owner_now();
};

std::expected<const ClipboardRepresentation*, std::string> LocalClipboard::Context::choose(
    const ClipboardSnapshot& snapshot) const {
    const auto& reps = snapshot.representations;
    if (reps.empty()) return std::unexpected(std::string("platform::write expects at least ONE representation, got 0"));
    if (reps.size() == 1) return &reps.front();
    auto selection = SelectRepresentationPolicyV1{}.select(snapshot);
    if (!selection) return std::unexpected(fmt::format("representation policy failed: {}", selection.error().to_string()));
    const auto chosen = std::find_if(reps.begin(), reps.end(),
                                     [&](const ClipboardRepresentation& r) { return r.id() == selection->paste_rep_id; });
    TD_WARN(kLinux,
            "Multi-representation write is not supported on Linux; writing the single representation chosen by "
            "SelectRepresentationPolicyV1",
            {"rep_count", reps.size()}, {"paste_rep_id", selection->paste_rep_id.str()},
            {"chosen_format_id", chosen->format_id()});
    return &*chosen;
}

std::expected<ClipboardSnapshot, LocalClipboard::Context::ReadFailure> LocalClipboard::Context::read(
    bool another, std::optional<std::uint32_t> of_owner) {
    auto owner = x->begin_reading();
    struct End {
        x11::X11Selection& x;
        ~End() { x.end_reading(); }
    } end{*x};
    if (!owner) return std::unexpected(ReadFailure{std::move(owner.error())});
    if (of_owner && *owner != *of_owner) return std::unexpected(ReadFailure{"another program owns the clipboard now", true});
    // Read again only from the same owner: what another one holds is its own change's.
    const auto left = [&] { return ReadFailure{"the clipboard's owner left before it answered", true}; };
    for (int attempt = 1;; ++attempt) {
        auto reading = common::read_formats(*x, max_bytes, hold_bytes);
        if (x->owner_left()) return std::unexpected(left());
        if (!reading && another && reading.error().unlisted && attempt < kMaxReadings) {
            TD_INFO(kLinux, "Clipboard owner listed no targets, reading again after delay", {"attempt", attempt},
                     {"error", reading.error().message});
            std::this_thread::sleep_for(retry_delay);
            continue;
        }
        if (!reading) return std::unexpected(ReadFailure{std::move(reading.error().message)});
        if (reading->declared_but_unreadable && attempt < kMaxReadings) {
            TD_WARN(kLinux, "Clipboard formats declared but data unreadable (lazy data provider?), retrying after delay",
                    {"attempt", attempt}, {"max_retries", kMaxReadings - 1});
            std::this_thread::sleep_for(retry_delay);
            continue;
        }
        if (!reading->declared_but_unreadable && attempt > 1) {
            TD_INFO(kLinux, "Clipboard retry succeeded", {"attempt", attempt},
                    {"representations", reading->snapshot.representations.size()});
        }
        TD_DEBUG(kLinux, "Captured system clipboard snapshot", {"formats", reading->snapshot.representations.size()},
                 {"total_size_bytes", reading->snapshot.total_size_bytes()});
        return std::move(reading->snapshot);
    }
}

std::uint32_t LocalClipboard::Context::owner_now() {
    auto owner = x->current_owner();
    return owner ? *owner : 0;
}

LocalClipboard::LocalClipboard(std::unique_ptr<Context> ctx, LocalClipboardOptions options)
    : lock_(std::make_shared<PoisonableMutex>()), ctx_(std::move(ctx)), options_(options) {}

LocalClipboard::~LocalClipboard() = default;

std::expected<std::shared_ptr<LocalClipboard>, std::string> LocalClipboard::create(LocalClipboardOptions options) {
    x11::SelectionTimings timings;
    timings.answer_timeout = options.answer_timeout;
    timings.replaced_answer_timeout = options.replaced_answer_timeout;
    timings.connect_timeout = options.connect_timeout;
    auto x = x11::X11Selection::open(options.display, "CLIPBOARD", timings);
    if (!x) return std::unexpected(fmt::format("Failed to create clipboard context: {}", x.error()));
    auto ctx = std::make_unique<Context>();
    ctx->x = std::move(*x);
    ctx->max_bytes = options.max_snapshot_bytes;
    ctx->hold_bytes = options.unannounced_hold_bytes;
    ctx->retry_delay = options.retry_delay;
    return std::shared_ptr<LocalClipboard>(new LocalClipboard(std::move(ctx), options));
}

std::expected<ClipboardSnapshot, SystemClipboardError> LocalClipboard::read_snapshot() {
    auto span = TD_DEBUG_SPAN(kLinux, "platform.linux.read_clipboard");
    auto in_span = span.enter();
    PoisonableMutex::Guard guard(*lock_);
    if (lock_->poisoned()) {
        TD_ERROR(kLinux, "Failed to lock clipboard context (poisoned mutex)");
        return std::unexpected(SystemClipboardError{fmt::format("Clipboard mutex poisoned: {}", kPoisonedLockText)});
    }
    const std::uint32_t owner = ctx_->owner_now();
    auto snapshot = ctx_->read();
    if (!snapshot) return std::unexpected(SystemClipboardError{std::move(snapshot.error().message)});
    ctx_->held = Context::Held{owner, snapshot->content()};
    // Who answered: a program that takes the clipboard again meanwhile holds what it was read for.
    snapshot->owner = td_core::clipboard::ClipboardOwner{.window = owner};
    // What the clipboard holds is known afresh (a watcher starting): no earlier change is told after it.
    ctx_->told = ctx_->published;
    ctx_->unread.clear();
    return std::move(*snapshot);
}

std::expected<ClipboardSnapshot, SystemClipboardError> LocalClipboard::read_change(std::uint32_t owner_window) {
    auto span = TD_DEBUG_SPAN(kLinux, "platform.linux.read_clipboard", {"owner_window", owner_window});
    auto in_span = span.enter();
    PoisonableMutex::Guard guard(*lock_);
    if (lock_->poisoned()) {
        TD_ERROR(kLinux, "Failed to lock clipboard context (poisoned mutex)");
        return std::unexpected(SystemClipboardError{fmt::format("Clipboard mutex poisoned: {}", kPoisonedLockText)});
    }
    auto& c = *ctx_;
    const std::uint32_t own = c.x->window();
    const std::uint32_t owner = c.owner_now();
    if (owner_window == own) {
        c.told = std::min(c.told + 1, c.published);
        std::erase_if(c.unread, [&](const Context::Unread& u) { return u.write <= c.told; });
        while (c.written.size() > 1 && c.written.front().first < c.told) c.written.pop_front();
    } else if (c.write_untold()) {
        // Made before a write whose own change is still to come: what it held is what that write
        // read (a program that took it over since holds the write's content, not this change's),
        // or it was replaced before it could be read.
        // The oldest of its owner's: changes are told in the order they were made.
        const auto it = std::ranges::find_if(c.unread, [&](const Context::Unread& u) { return u.change.owner == owner_window; });
        if (it != c.unread.end()) {
            ClipboardSnapshot taken = std::move(it->snapshot);
            c.told_change = it->change;
            c.unread.erase(it);
            return taken;
        }
        TD_DEBUG(kLinux, "Clipboard change replaced by our own write before it was read", {"owner_window", owner_window});
        return ClipboardSnapshot{{}, common::now_ms(), std::nullopt};
    }
    // Left by a write that did not take the clipboard.
    if (!c.write_untold()) c.unread.clear();
    if (owner_window != own && owner == own) {
        // Replaced by a write of ours before it could be read: what it held is gone.
        TD_DEBUG(kLinux, "Clipboard change replaced by our own write before it was read", {"owner_window", owner_window});
        return ClipboardSnapshot{{}, common::now_ms(), std::nullopt};
    }
    if (owner_window == own && !c.written.empty()) {
        // Our write: its content is what we offered, whoever holds the clipboard by now. Not read
        // back: a program that takes the write over, or empties the clipboard (a clipboard
        // manager that clears it before taking the same content back), would leave the read with
        // the new owner's content or with none, and the program's take would look like new content.
        ClipboardSnapshot ours = c.written.front().second;
        ours.ts_ms = common::now_ms();
        return ours;
    }
    auto snapshot = c.read(owner_window != 0 && owner_window != own, owner_window);
    if (!snapshot && snapshot.error().left) {
        // Its owner went (an application that copies and quits) or another program took the
        // clipboard before the owner answered: what it held is gone, and the newer change is read
        // as itself when it is told.
        TD_INFO(kLinux, "Clipboard change gone before its owner answered; the newer change is read instead",
                {"owner_window", owner_window}, {"error", snapshot.error().message});
        return ClipboardSnapshot{{}, common::now_ms(), std::nullopt};
    }
    if (!snapshot) return std::unexpected(SystemClipboardError{std::move(snapshot.error().message)});
    c.held = Context::Held{owner, snapshot->content()};
    if (owner_window != own) {
        if (auto now = c.x->last_change(); now && now->owner == owner_window) c.told_change = *now;
    }
    return std::move(*snapshot);
}

std::optional<std::uint32_t> LocalClipboard::writer_window() const { return ctx_->x->window(); }

std::shared_ptr<const ClipboardSnapshot> LocalClipboard::replaced_by_write(std::uint32_t since) {
    PoisonableMutex::Guard guard(*lock_);
    if (lock_->poisoned() || !ctx_->replaced || ctx_->replaced->since != since) return nullptr;
    return std::exchange(ctx_->replaced, std::nullopt)->content;
}

std::expected<td_core::clipboard::ClipboardOwner, SystemClipboardError> LocalClipboard::write_snapshot(
    const ClipboardSnapshot& snapshot) {
    auto span = TD_DEBUG_SPAN(kLinux, "platform.linux.write_clipboard", {"representations", snapshot.representations.size()});
    auto in_span = span.enter();
    PoisonableMutex::Guard guard(*lock_);
    if (lock_->poisoned()) {
        TD_ERROR(kLinux, "Failed to lock clipboard context in write_snapshot (poisoned mutex)");
        return std::unexpected(
            SystemClipboardError{fmt::format("mutex poisoned locking inner in write_snapshot: {}", kPoisonedLockText)});
    }
    auto& c = *ctx_;
    auto chosen = c.choose(snapshot);
    if (!chosen) return std::unexpected(SystemClipboardError{chosen.error()});
    ClipboardSnapshot offered{{**chosen}, snapshot.ts_ms, std::nullopt};
    // What the write puts on the clipboard: the entry, of which one representation is offered (a
    // restore names the rest of the entry's content in `written_content`).
    const auto content = snapshot.content();
    const std::uint32_t own = c.x->window();
    // Made once, when the write first finds something else on the clipboard.
    std::optional<x11::PublishedTargets> targets;
    std::optional<ClipboardSnapshot> back;
    // What the clipboard held when the write first looked at it.
    std::optional<td_core::clipboard::ClipboardContent> first_held;

    for (int take = 1;; ++take) {
        // What the clipboard holds now: ours, one the watcher read, or a change it has not read
        // yet, which is read here before the write replaces it (the user's copy of a moment ago).
        auto seen = c.x->last_change();
        if (!seen) return std::unexpected(SystemClipboardError{seen.error()});
        const td_core::clipboard::ClipboardContent* held = nullptr;
        // What another program held: what the write replaces, if it writes.
        std::optional<td_core::clipboard::ClipboardContent> others;
        std::shared_ptr<const ClipboardSnapshot> others_content;
        // Another program's content is read each time: a window id of a program gone may be taken
        // by the next one, with other content.
        if (seen->owner == own && c.x->owns() && c.held && c.held->owner == own) {
            held = &c.held->content;
        } else if (seen->owner != 0 && seen->owner != own) {
            auto pending = c.read(true, seen->owner);
            // A program that took the clipboard during the read (a copy made just then) may have
            // answered part of it or all: what was read is known to be one change's only when no
            // other came by the end of the read, and it is kept for that change's owner.
            for (int again = 1; again < kMaxReadings; ++again) {
                auto after = c.x->last_change();
                if (!after) return std::unexpected(SystemClipboardError{after.error()});
                if (*after == *seen) break;
                seen = *after;
                if (seen->owner == 0 || seen->owner == own) break;
                pending = c.read(true, seen->owner);
            }
            if (pending && seen->owner != 0 && seen->owner != own) {
                others = pending->content();
                others_content = std::make_shared<const ClipboardSnapshot>(*pending);  // shares the bytes
                c.held = Context::Held{seen->owner, *others};
                held = &c.held->content;
                if (c.told_change != *seen) c.keep_unread(*seen, std::move(*pending));
            }
        }
        if (held && td_core::clipboard::holds_same_content(*held, content)) {
            c.drop_unread_of_write();
            TD_DEBUG(kLinux, "Clipboard holds this content already; not written");
            return td_core::clipboard::ClipboardOwner{.window = own, .daemon = true, .unchanged = true};
        }
        if (take == 1) {
            if (held) first_held = *held;
        } else if (snapshot.yields_to_later_copy && others && !(first_held && holds_same_content(*first_held, *others))) {
            // Another program took the clipboard with other content as the write went on: the
            // user's copy, made after the write was asked for. It stays, and is read as its
            // change comes; a program taking what it held again is no such copy.
            c.drop_unread_of_write();
            TD_DEBUG(kLinux, "A copy was made as the write went on; the write gives way to it", {"attempt", take});
            return td_core::clipboard::ClipboardOwner{.window = own, .daemon = true, .unchanged = true, .superseded = true};
        }
        if (!targets) {
            auto made = common::targets_for(**chosen);
            if (!made) return std::unexpected(SystemClipboardError{made.error()});
            // What a program reading the clipboard gets from the write, read as the watcher reads
            // it, and worked out from the bytes offered, so that no program taking the write over
            // first can change it: a clipboard manager copies that, which is not the
            // representation given when it is offered under several targets (a file list goes as
            // paths, URIs and file managers' forms).
            if (auto reading = common::read_targets(*made, c.max_bytes)) back = std::move(reading->snapshot);
            targets.emplace();
            for (auto& [name, bytes] : *made)
                targets->emplace_back(std::move(name), std::make_shared<const x11::Bytes>(std::move(bytes)));
        }
        // Overtaken at every take (a program taking its content again and again faster than it can
        // be read, as some clipboard managers do): the last take, after reading the latest change,
        // is made at the server's time now, so that the write is not lost to such a program.
        const bool last = take == kMaxReadings;
        auto since = c.x->publish(*targets, last ? std::nullopt : std::optional<x11::OwnerChange>(*seen));
        if (!since && since.error().overtaken && take < kMaxReadings) {
            // The clipboard changed after it was looked at: that change is read before it is replaced.
            TD_DEBUG(kLinux, "Clipboard changed as the write took it; reading that change first", {"attempt", take});
            continue;
        }
        if (!since) return std::unexpected(SystemClipboardError{std::move(since.error().message)});
        ++c.published;
        ClipboardSnapshot& wrote = c.written.emplace_back(c.published, back ? std::move(*back) : std::move(offered)).second;
        // A program that takes the write over may offer more of the content than the one
        // representation written (a clipboard manager giving rich text its plain text): the same copy.
        wrote.written_content = content.kinds;
        c.held = Context::Held{own, wrote.content()};
        // Writes whose changes are never told (the watcher not running) are not kept for ever.
        while (c.written.size() > kWritesKept) c.written.pop_front();
        TD_DEBUG(kLinux, "Wrote clipboard snapshot to system");
        c.replaced = Context::Replaced{*since, std::move(others_content)};
        return td_core::clipboard::ClipboardOwner{.window = own, .since = *since, .daemon = true, .replaced = std::move(others)};
    }
}

}  // namespace td_platform::clipboard
