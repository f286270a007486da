/*
 * Turns host events into the topic, type and JSON payload sent to websocket clients.
 * DaemonApiEventEmitter::emit takes the time, has map_host_event choose the names and build the
 * payload, and hands the result to the event hub. The to_json overloads assemble payloads through
 * the write_ helpers, which all end in put, and a failed write travels back as an error text.
 * Payload and delivery problems stop in emit and are not passed to its caller.
 */
#include "td_webserver/api/event_emitter.hpp"

#include "tdlib/log/log.hpp"

namespace td_webserver::api::event_emitter {
namespace {

constexpr const char* kTarget = "td_webserver::api::event_emitter";

// A null target becomes an object first, so callers may start from a default-constructed value. An
// array, string or number is refused and left unchanged, and an existing key is overwritten.
WriteResult put(nlohmann::json& target, std::string_view key, nlohmann::json value) {
    if (target.is_null()) target = nlohmann::json::object();
    if (!target.is_object()) return std::unexpected(std::string("payload is not a JSON object"));
    target[std::string(key)] = std::move(value);
    return {};
}

}  // namespace

WriteResult write_text(nlohmann::json& target, std::string_view key, std::string_view value) {
    return put(target, key, std::string(value));
}

// Writes null for a missing value, so the key is present either way. Payloads that should lack the
// key test the optional themselves and use write_text instead.
WriteResult write_optional_text(nlohmann::json& target, std::string_view key, const std::optional<std::string>& value) {
    return put(target, key, value ? nlohmann::json(*value) : nlohmann::json(nullptr));
}

WriteResult write_bool(nlohmann::json& target, std::string_view key, bool value) { return put(target, key, value); }

WriteResult write_u64(nlohmann::json& target, std::string_view key, std::uint64_t value) { return put(target, key, value); }

WriteResult write_optional_u64(nlohmann::json& target, std::string_view key, std::optional<std::uint64_t> value) {
    return put(target, key, value ? nlohmann::json(*value) : nlohmann::json(nullptr));
}

WriteResult write_text_list(nlohmann::json& target, std::string_view key, const std::vector<std::string>& values) {
    // Starting from an explicit array makes an empty list come out as [], not null.
    auto list = nlohmann::json::array();
    for (const auto& v : values) list.push_back(v);
    return put(target, key, std::move(list));
}

std::expected<nlohmann::json, std::string> to_json(const ClipboardNewContentPayload& p) {
    nlohmann::json out = nlohmann::json::object();
    WriteResult r = write_text(out, "entryId", p.entry_id);
    // Each later write runs only while the earlier ones succeeded, so the first error is the one
    // returned. The other to_json overloads follow the same chain.
    if (r) r = write_text(out, "origin", p.origin);
    if (r) r = write_text(out, "preview", p.preview);
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<nlohmann::json, std::string> to_json(const ClipboardIncomingPendingPayload& p) {
    nlohmann::json out = nlohmann::json::object();
    WriteResult r = write_text(out, "entryId", p.entry_id);
    if (r) r = write_text_list(out, "filenames", p.filenames);
    if (r) r = write_text(out, "fromDevice", p.from_device);
    // An unknown size leaves totalBytes out here, whereas the progress payload below sends it as
    // null.
    if (r && p.total_bytes) r = write_u64(out, "totalBytes", *p.total_bytes);
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<nlohmann::json, std::string> to_json(const TransferStatusChangedPayload& p) {
    nlohmann::json out = nlohmann::json::object();
    WriteResult r = write_text(out, "entryId", p.entry_id);
    // The reason key appears only when there is a reason; a missing one is not an error, and the
    // chain goes on to the status.
    if (r && p.reason) r = write_text(out, "reason", *p.reason);
    if (r) r = write_text(out, "status", p.status);
    if (r) r = write_text(out, "transferId", p.transfer_id);
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<nlohmann::json, std::string> to_json(const TransferProgressPayload& p) {
    nlohmann::json out = nlohmann::json::object();
    WriteResult r = write_u64(out, "bytesTransferred", p.bytes_transferred);
    if (r) r = write_text(out, "direction", p.direction);
    // entryId and totalBytes are present in each progress message, with null for an unknown value.
    if (r) r = write_optional_text(out, "entryId", p.entry_id);
    if (r) r = write_text(out, "peerId", p.peer_id);
    if (r) r = write_optional_u64(out, "totalBytes", p.total_bytes);
    if (r) r = write_text(out, "transferId", p.transfer_id);
    if (!r) return std::unexpected(r.error());
    return out;
}

MappedEvent map_host_event(const td_core::HostEvent& event) {
    // Has one overload per event kind. std::visit needs a match for each alternative, so a new
    // kind of host event does not compile until it is mapped here.
    struct Visitor {
        MappedEvent operator()(const td_core::ClipboardNewContent& e) const {
            // Origins other than Remote are reported as "local".
            const char* origin = e.origin == td_core::ContentOrigin::Remote ? "remote" : "local";
            return {"clipboard", "clipboard.new_content", to_json(ClipboardNewContentPayload{e.entry_id, origin, e.preview})};
        }
        MappedEvent operator()(const td_core::ClipboardIncomingPending& e) const {
            return {"clipboard", "clipboard.incoming_pending",
                    to_json(ClipboardIncomingPendingPayload{e.entry_id, e.filenames, e.from_device, e.total_bytes})};
        }
        MappedEvent operator()(const td_core::TransferStatusChanged& e) const {
            return {"file-transfer", "file-transfer.status_changed",
                    to_json(TransferStatusChangedPayload{e.entry_id, e.reason, e.status, e.transfer_id})};
        }
        MappedEvent operator()(const td_core::TransferProgress& e) const {
            // These words are capitalised, unlike the lower-case origin words above. Clients
            // receive them exactly as written.
            const char* direction = e.direction == td_core::TransferDirection::Sending ? "Sending" : "Receiving";
            return {"file-transfer", "file-transfer.progress",
                    to_json(TransferProgressPayload{e.bytes_transferred, direction, e.entry_id, e.peer_id, e.total_bytes,
                                                    e.transfer_id})};
        }
    };
    return std::visit(Visitor{}, event);
}

DaemonApiEventEmitter::DaemonApiEventEmitter(EventHub hub, std::shared_ptr<tdlib::async::ClockPort> clock)
    : hub_(std::move(hub)), clock_(std::move(clock)) {}

std::expected<void, td_core::HostEventError> DaemonApiEventEmitter::emit(const td_core::HostEvent& event) {
    // Taken before the payload is built, so the stamp marks the arrival of the event and not the
    // moment of sending.
    const std::int64_t ts = clock_->now_ms();
    auto mapped = map_host_event(event);
    // A payload that could not be built is logged with its type and dropped, and the caller still
    // gets success. The check must come before the payload is dereferenced below.
    if (!mapped.payload) {
        TD_WARN(kTarget, "failed to serialize daemon api event", {"error", mapped.payload.error()}, {"event_type", mapped.type});
        return {};
    }
    // Nobody connected: the hub refuses it, which is not the caller's concern.
    (void)hub_.send(DaemonWsEvent{std::move(mapped.topic), std::move(mapped.type), std::nullopt, ts, std::move(*mapped.payload)});
    return {};
}

}  // namespace td_webserver::api::event_emitter
