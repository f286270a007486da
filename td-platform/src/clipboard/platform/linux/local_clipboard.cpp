#include "td_platform/clipboard/local_clipboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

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

}  // namespace

struct LocalClipboard::Context {
    std::unique_ptr<x11::X11Selection> x;
    std::uint64_t max_bytes = td_core::clipboard::kMaxPayloadBytes;
    std::uint64_t hold_bytes = LocalClipboardOptions{}.unannounced_hold_bytes;

    std::expected<std::uint32_t, std::string> write(const ClipboardSnapshot& snapshot);
};

std::expected<std::uint32_t, std::string> LocalClipboard::Context::write(const ClipboardSnapshot& snapshot) {
    const auto& reps = snapshot.representations;
    if (reps.empty()) return std::unexpected(std::string("platform::write expects at least ONE representation, got 0"));
    if (reps.size() == 1) return common::write_representation(*x, reps.front());
    auto selection = SelectRepresentationPolicyV1{}.select(snapshot);
    if (!selection) return std::unexpected(fmt::format("representation policy failed: {}", selection.error().to_string()));
    const auto chosen = std::find_if(reps.begin(), reps.end(),
                                     [&](const ClipboardRepresentation& r) { return r.id() == selection->paste_rep_id; });
    TD_WARN(kLinux,
            "Multi-representation write is not supported on Linux; writing the single representation chosen by "
            "SelectRepresentationPolicyV1",
            {"rep_count", reps.size()}, {"paste_rep_id", selection->paste_rep_id.str()},
            {"chosen_format_id", chosen->format_id()});
    return common::write_representation(*x, *chosen);
}

LocalClipboard::LocalClipboard(std::unique_ptr<Context> ctx, LocalClipboardOptions options)
    : lock_(std::make_shared<PoisonableMutex>()), ctx_(std::move(ctx)), options_(options) {}

LocalClipboard::~LocalClipboard() = default;

std::expected<std::shared_ptr<LocalClipboard>, std::string> LocalClipboard::create(LocalClipboardOptions options) {
    x11::SelectionTimings timings;
    timings.answer_timeout = options.answer_timeout;
    timings.connect_timeout = options.connect_timeout;
    auto x = x11::X11Selection::open(options.display, "CLIPBOARD", timings);
    if (!x) return std::unexpected(fmt::format("Failed to create clipboard context: {}", x.error()));
    auto ctx = std::make_unique<Context>();
    ctx->x = std::move(*x);
    ctx->max_bytes = options.max_snapshot_bytes;
    ctx->hold_bytes = options.unannounced_hold_bytes;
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
    std::optional<ClipboardSnapshot> kept;
    for (int attempt = 1; attempt <= kMaxReadings; ++attempt) {
        auto reading = common::read_formats(*ctx_->x, ctx_->max_bytes, ctx_->hold_bytes);
        if (!reading) return std::unexpected(SystemClipboardError{reading.error()});
        if (reading->declared_but_unreadable && attempt < kMaxReadings) {
            TD_WARN(kLinux, "Clipboard formats declared but data unreadable (lazy data provider?), retrying after delay",
                    {"attempt", attempt}, {"max_retries", kMaxReadings - 1});
            std::this_thread::sleep_for(options_.retry_delay);
            continue;
        }
        if (!reading->declared_but_unreadable && attempt > 1) {
            TD_INFO(kLinux, "Clipboard retry succeeded", {"attempt", attempt},
                    {"representations", reading->snapshot.representations.size()});
        }
        kept = std::move(reading->snapshot);
        break;
    }
    TD_DEBUG(kLinux, "Captured system clipboard snapshot", {"formats", kept->representations.size()},
             {"total_size_bytes", kept->total_size_bytes()});
    return std::move(*kept);
}

std::optional<std::uint32_t> LocalClipboard::writer_window() const { return ctx_->x->window(); }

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
    auto r = ctx_->write(snapshot);
    if (!r) return std::unexpected(SystemClipboardError{r.error()});
    TD_DEBUG(kLinux, "Wrote clipboard snapshot to system");
    return td_core::clipboard::ClipboardOwner{ctx_->x->window(), *r, true};
}

}  // namespace td_platform::clipboard
