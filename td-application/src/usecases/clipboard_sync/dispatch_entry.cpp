/*
 * Seals one clipboard payload a single time and sends the same sealed bytes to each device in the
 * peer address list except this one, then tallies how the sends ended. Size checks and sealing
 * come first, then the peer lookup and the sender's display name, and only then the fan-out, so a
 * cipher or lookup failure ends the call before anything is sent. Each send runs as its own task
 * and hands its result back to one loop, which alone updates the report.
 */
#include "td_application/usecases/clipboard_sync/dispatch_entry.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "td_core/clipboard/log_tag.hpp"
#include "tdlib/async/task_set.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"

namespace td_application::usecases::clipboard_sync::dispatch_entry {
namespace {

constexpr const char* kTarget = "td_application::usecases::clipboard_sync::dispatch_entry";

using td_core::ClipboardDispatchError;
using td_core::DeviceId;
using td_core::ports::DispatchOutcome;

// Tasks can finish in any order, so the device travels with its result for the logs to name it.
struct Sent {
    DeviceId device;
    std::expected<DispatchOutcome, ClipboardDispatchError> result;
};

// Arguments by value: the task outlives the dispatch's frame when the dispatch is dropped.
boost::asio::awaitable<Sent> send_to(std::shared_ptr<td_core::ports::ClipboardDispatchPort> port, DeviceId device,
                                     td_core::ports::ClipboardWireHeader header, td_core::ports::SharedBytes ciphertext) {
    // The device is not moved into the call, because it is still needed for the result afterwards.
    auto result = co_await port->dispatch(device, std::move(header), std::move(ciphertext));
    co_return Sent{std::move(device), std::move(result)};
}

}  // namespace

DispatchEntryUseCase::DispatchEntryUseCase(DispatchEntryPorts ports, DispatchLimits limits)
    : ports_(std::move(ports)), limits_(limits) {}

// Tries the configured name if it is set and not empty, then the fingerprint, then a fixed
// fallback. A failure in either lookup just moves on to the next source, so a missing name cannot
// stop a dispatch.
boost::asio::awaitable<std::string> DispatchEntryUseCase::device_name() {
    auto settings = ports_.settings;
    auto identity = ports_.local_identity;
    auto loaded = co_await settings->load();
    if (!loaded) {
        TD_WARN(kTarget, "dispatch: settings load failed; using fingerprint fallback", {"error", loaded.error().to_string()});
    } else if (const auto& name = loaded->general.device_name; name && !name->empty()) {
        co_return *name;
    }
    auto fingerprint = co_await identity->get_current_fingerprint();
    if (fingerprint && *fingerprint) co_return (*fingerprint)->as_str();
    co_return std::string(kUnknownDeviceName);
}

// Errors are returned only for sealing and peer lookup. Failed sends are counted in the report
// instead, so a successful return does not mean that a peer received the copy.
boost::asio::awaitable<std::expected<DispatchReport, DispatchEntryError>> DispatchEntryUseCase::execute(
    std::string content_hash, td_core::Bytes plaintext, std::uint8_t payload_version) {
    auto span = TD_INFO_SPAN(kTarget, "execute", {"content_hash", td_core::clipboard::identity_key_log_tag(content_hash)});
    auto in_span = span.enter();
    using Kind = DispatchEntryError::Kind;
    auto cipher = ports_.transfer_cipher;
    auto repo = ports_.peer_addresses;

    // A payload the receivers would refuse is not sealed or sent: they would drop it after
    // acknowledging it, and the copy would be lost while counted as accepted.
    std::optional<Oversized> oversized;
    td_core::ports::SharedBytes ciphertext;
    // The limit itself is allowed: with a limit of 100, 100 bytes are sealed and 101 are
    // oversized.
    if (plaintext.size() > limits_.max_payload_bytes) {
        oversized = Oversized{plaintext.size(), limits_.max_payload_bytes, false};
    } else {
        auto sealed = co_await cipher->encrypt(plaintext);
        if (!sealed) {
            if (sealed.error().kind == td_core::TransferCipherError::Kind::NotUnlocked)
                co_return std::unexpected(DispatchEntryError{Kind::EncryptionNotUnlocked, {}});
            co_return std::unexpected(DispatchEntryError{Kind::TransferCipher, sealed.error().to_string()});
        }
        // The sealed size has its own limit, so a plaintext that passed the first check can still
        // be refused here; the flag records which size was measured.
        if (sealed->size() > limits_.max_sealed_bytes) oversized = Oversized{sealed->size(), limits_.max_sealed_bytes, true};
        else ciphertext = td_core::ports::share_bytes(std::move(*sealed));
    }
    plaintext = {};

    auto records = co_await repo->list();
    if (!records)
        co_return std::unexpected(
            DispatchEntryError{Kind::PeerAddressLookup, fmt::format("peer_addr_repo.list: {}", records.error().to_string())});
    // This device's own record, if listed, is skipped: records A, self and B give two targets.
    const auto self = ports_.device_identity->current_device_id();
    std::vector<DeviceId> targets;
    for (auto& r : *records)
        if (r.device_id != self) targets.push_back(std::move(r.device_id));

    auto name = co_await device_name();
    const td_core::ports::ClipboardWireHeader header{
        .version = 1,
        .content_hash = std::move(content_hash),
        .sent_at_ms = ports_.clock->now_ms(),
        .origin_device_id = self.str(),
        .origin_device_name = std::move(name),
        .payload_version = payload_version,
    };

    DispatchReport report;
    // Tested only after the lookup because the count needs the targets: three peers give three
    // errored and no sends.
    if (oversized) {
        // The caller names the entry in its warning.
        report.errored = targets.size();
        report.oversized = oversized;
        co_return report;
    }
    if (targets.empty()) {
        TD_INFO(kTarget, "dispatch: no paired peers; skipping fan-out");
        co_return report;
    }
    tdlib::async::TaskSet<Sent> sends(co_await boost::asio::this_coro::executor);
    // Each task gets its own header copy, while the ciphertext handle is shared.
    for (auto& device : targets) sends.spawn(send_to(ports_.dispatch, std::move(device), header, ciphertext));
    // Each task lands in exactly one counter. Four peers ending as accepted, duplicate, offline
    // and a failed task add one to accepted, duplicate_ignored, offline and errored.
    while (auto next = co_await sends.join_next()) {
        // The task itself failed, so there is no Sent to read a device from.
        if (!*next) {
            ++report.errored;
            TD_WARN(kTarget, "dispatch task panicked or cancelled", {"error", next->error().to_string()});
            continue;
        }
        auto& sent = **next;
        if (sent.result) {
            if (*sent.result == DispatchOutcome::Accepted) {
                ++report.accepted;
                TD_DEBUG(kTarget, "dispatch \u2192 Accepted", {"device_id", sent.device.str()});
            } else {
                ++report.duplicate_ignored;
                TD_DEBUG(kTarget, "dispatch \u2192 DuplicateIgnored", {"device_id", sent.device.str()});
            }
        } else if (sent.result.error().kind == ClipboardDispatchError::Kind::Offline) {
            ++report.offline;
            TD_WARN(kTarget, "dispatch \u2192 Offline", {"device_id", sent.device.str()});
        } else {
            ++report.errored;
            TD_WARN(kTarget, "dispatch failed", {"device_id", sent.device.str()}, {"error", sent.result.error().to_string()});
        }
    }
    co_return report;
}

}  // namespace td_application::usecases::clipboard_sync::dispatch_entry
