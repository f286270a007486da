#pragma once
// The daemon's system clipboard on Linux: the X11 CLIPBOARD selection read as one snapshot of
// every offered format, and written one representation at a time. `NoopSystemClipboard` stands in
// when the system clipboard is disabled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <exception>
#include <mutex>
#include <string>

#include "td_core/clipboard/system_clipboard_port.hpp"

namespace td_platform::clipboard {

using td_core::clipboard::ClipboardSnapshot;
using td_core::clipboard::SystemClipboardError;

struct LocalClipboardOptions {
    const char* display = nullptr;  // nullptr: $DISPLAY
    // Wait for the owner's answer to one conversion; a busy owner on a loaded desktop can take
    // over a second.
    std::chrono::milliseconds answer_timeout{5000};
    std::chrono::milliseconds retry_delay{50};
    // Cap of one snapshot, every target together; a larger copy is refused with a warning.
    std::uint64_t max_snapshot_bytes = td_core::clipboard::kMaxPayloadBytes;
    // Of a large transfer whose owner announces no size (xclip does not), this much is kept; past
    // it the rest is only counted and the target read again once it is known to fit, so a copy
    // above the cap is refused without taking it into memory.
    std::uint64_t unannounced_hold_bytes = 32ull << 20;
    // A display that accepts the connection and never answers fails the opening after this.
    std::chrono::milliseconds connect_timeout{5000};
    // Wait for the answer of an owner another program has taken the clipboard from since it was
    // asked (at most `answer_timeout`); one that has gone is waited for no longer.
    std::chrono::milliseconds replaced_answer_timeout{2000};
};

// A mutex that remembers an exception that left while it was held, so later users can refuse to
// work on state that may be half-changed.
class PoisonableMutex {
public:
    class Guard {
    public:
        explicit Guard(PoisonableMutex& m) : m_(m), lock_(m.mu_), exceptions_(std::uncaught_exceptions()) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) m_.poisoned_ = true;
        }

    private:
        PoisonableMutex& m_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };
    // Read while holding a Guard.
    bool poisoned() const noexcept { return poisoned_; }

private:
    std::mutex mu_;
    bool poisoned_ = false;
};

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class LocalClipboard final : public td_core::clipboard::SystemClipboardPort {
public:
    // Opens the X connection and starts its serving thread.
    static std::expected<std::shared_ptr<LocalClipboard>, std::string> create(LocalClipboardOptions options = {});
    ~LocalClipboard() override;

    std::expected<ClipboardSnapshot, SystemClipboardError> read_snapshot() override;
    std::expected<td_core::clipboard::ClipboardOwner, SystemClipboardError> write_snapshot(
        const ClipboardSnapshot& snapshot) override;
    std::optional<std::uint32_t> writer_window() const override;
    std::shared_ptr<const ClipboardSnapshot> replaced_by_write(std::uint32_t since) override;
    std::expected<ClipboardSnapshot, SystemClipboardError> read_change(std::uint32_t owner_window) override;

    struct Context;

private:
    LocalClipboard(std::unique_ptr<Context> ctx, LocalClipboardOptions options);
    std::shared_ptr<PoisonableMutex> lock_;
    std::unique_ptr<Context> ctx_;
    LocalClipboardOptions options_;
};

class NoopSystemClipboard final : public td_core::clipboard::SystemClipboardPort {
public:
    std::expected<ClipboardSnapshot, SystemClipboardError> read_snapshot() override { return ClipboardSnapshot{}; }
    std::expected<td_core::clipboard::ClipboardOwner, SystemClipboardError> write_snapshot(const ClipboardSnapshot&) override {
        return td_core::clipboard::ClipboardOwner{.daemon = true};
    }
};

// The read half of a system clipboard, forwarding unchanged.
class ClipboardSnapshotReader final : public td_core::clipboard::ClipboardSnapshotReaderPort {
public:
    explicit ClipboardSnapshotReader(std::shared_ptr<td_core::clipboard::SystemClipboardPort> clipboard)
        : clipboard_(std::move(clipboard)) {}
    std::expected<ClipboardSnapshot, SystemClipboardError> read_snapshot() override {
        return clipboard_->read_snapshot();
    }

private:
    std::shared_ptr<td_core::clipboard::SystemClipboardPort> clipboard_;
};

}  // namespace td_platform::clipboard
