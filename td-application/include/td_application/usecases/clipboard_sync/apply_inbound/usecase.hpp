#pragma once
// Turns one decrypted payload from a paired device into a local history entry and puts it on the
// system clipboard, announced as the daemon's own write so the watcher does not capture it again.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "td_application/usecases/clipboard_sync/apply_inbound/ports.hpp"
#include "td_core/clipboard/capture_ports.hpp"
#include "td_core/clipboard/latest_local_copy.hpp"
#include "td_core/host_event.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "tdlib/async/clock.hpp"

namespace td_application::usecases::clipboard_sync::apply_inbound {

struct ApplyInboundError {
    enum class Kind { DedupQuery, CapturePipeline, ClipboardWrite, Internal };
    Kind kind;
    std::string detail;  // the underlying error's text

    std::string to_string() const;
    friend bool operator==(const ApplyInboundError&, const ApplyInboundError&) = default;
};

inline constexpr std::string_view kNoMaterializerReason = "payload contains blob refs but no blob materializer is wired";

struct ApplyInboundServices {
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries;
    std::shared_ptr<td_core::clipboard::InboundCapturePort> capture;
    std::shared_ptr<td_core::clipboard::ClipboardWritePort> clipboard;
    std::shared_ptr<BlobMaterializerPort> materializer;  // none: payloads with blob references are dropped
    std::shared_ptr<td_core::HostEventEmitterSlot> events;  // none: host events are dropped
    std::shared_ptr<tdlib::async::ClockPort> clock;          // when an entry held already becomes the newest
    // The user's latest copy here and this device's id: an entry copied on another device at about
    // the same time is ordered against that copy (none: entries are applied as they arrive).
    std::shared_ptr<td_core::clipboard::LatestLocalCopy> local_copy;
    std::string local_device;
};

// How long after a copy here an entry from another device is taken as made at about the same time,
// before that device could have had the copy: the two are then ordered by their copy times. The
// window is the entry's own time in flight (its arrival here less its copy time there) when that
// is longer, up to a minute: a large copy made there before ours may arrive long after it.
inline constexpr std::int64_t kConcurrentCopyWindowMs = 1000;
inline constexpr std::int64_t kLongestFlightMs = 60'000;

class ApplyInboundUseCase final : public ApplyInboundPort {
public:
    explicit ApplyInboundUseCase(ApplyInboundServices services);

    boost::asio::awaitable<std::expected<ApplyInboundOutcome, ApplyInboundError>> run(ApplyInboundRequest request);

    // `run` inside the span "apply_inbound.execute"; an error becomes its display text.
    boost::asio::awaitable<std::expected<ApplyInboundOutcome, std::string>> execute(ApplyInboundRequest request) override;

private:
    void emit(const td_core::HostEvent& event) const;
    // An entry as it came: from which device, copied when there (its clock), received when here.
    struct Arrival {
        std::string from_device;
        std::int64_t copied_at_ms = 0;
        std::int64_t at_ms = 0;
    };
    // The last step of every applied entry.
    boost::asio::awaitable<std::expected<ApplyInboundOutcome, ApplyInboundError>> write_clipboard(
        std::string entry_id, td_core::clipboard::ClipboardSnapshot snapshot, const Arrival& arrival);
    // Whether the copy here comes after the entry: by their copy times, the devices' ids breaking a tie.
    bool ours_is_later(const Arrival& arrival, const td_core::clipboard::LatestLocalCopy::Copy& ours) const;

    // The latest copy applied from each device, by the time the device copied it (its own
    // clock), and the local entry that holds it: an entry copied before it that arrives after it
    // is kept in the history but does not replace it on the clipboard. Entries are applied one at
    // a time, in the order they arrive.
    class LatestCopies {
    public:
        // Records the copy unless a later one from the device was applied; then that one's entry.
        std::optional<std::string> claim(const std::string& device, std::int64_t copied_at_ms, const std::string& entry_id);

    private:
        struct Copy {
            std::int64_t copied_at_ms = 0;
            std::string entry_id;
        };
        std::mutex mu_;
        std::map<std::string, Copy> by_device_;
    };
    // An older copy stored after `later_id`: the later one stays the newest entry if it was.
    boost::asio::awaitable<void> keep_newest(const std::string& later_id, const std::optional<std::string>& newest_before);
    boost::asio::awaitable<std::optional<std::string>> newest_entry();
    boost::asio::awaitable<void> set_active(const std::string& entry_id, std::int64_t at_ms);
    // A later copy this one stays below in the history, off the clipboard: the later entry from
    // its device, or the copy made here concurrently with it and copied after it (`ours`, noted
    // at `taken_at_ms`, possibly not stored yet).
    struct Later {
        std::string entry_id;
        bool ours = false;
        std::int64_t taken_at_ms = 0;
    };
    std::optional<Later> kept_below(const Arrival& arrival, const std::string& entry_id);

    ApplyInboundServices s_;
    std::shared_ptr<LatestCopies> latest_ = std::make_shared<LatestCopies>();
    static constexpr int kApplyAttempts = 3;
};

// "format[@mime]:len" of each representation, joined by ", ".
std::string rep_formats(const td_core::clipboard::ClipboardSnapshot& snapshot);

}  // namespace td_application::usecases::clipboard_sync::apply_inbound
