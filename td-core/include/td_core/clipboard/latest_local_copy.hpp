#pragma once
// The user's latest copy on this device that went to the paired devices: the copy time it carries
// to them (this device's clock) and when this daemon took it. An entry from a paired device that
// was copied at about the same time is ordered against it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "td_core/clipboard/representation.hpp"

namespace td_core::clipboard {

class LatestLocalCopy {
public:
    struct Copy {
        std::string entry_id;
        std::int64_t copied_at_ms = 0;  // the time the paired devices are sent with it
        std::int64_t taken_at_ms = 0;   // when it was taken here, before it was stored, by the daemon's clock
        ClipboardContent content;       // the clipboard content, as the watcher reads it
        // The copy itself, when small, to put it back on the clipboard if an entry written from
        // another device replaced it before it was read (the copy being the later of the two).
        std::optional<ClipboardSnapshot> snapshot;
    };
    static constexpr std::uint64_t kKeptBytes = 256 * 1024;
    void record(Copy copy) {
        std::lock_guard lk(mu_);
        latest_ = std::move(copy);
    }
    std::optional<Copy> latest() const {
        std::lock_guard lk(mu_);
        return latest_;
    }

private:
    mutable std::mutex mu_;
    std::optional<Copy> latest_;
};

}  // namespace td_core::clipboard
