/*
 * Serves the daemon's event stream over a websocket. The handler checks the upgrade request and
 * the caller before it answers 101; the connection then opens the stream and runs a session of
 * cooperating tasks. A reader hands client messages to the session, a forwarder moves matching hub
 * events into a bounded queue, a heartbeat sends pings and watches for pongs, and one writer task
 * sends what the two queues bring. The tasks share the subscriptions and the pong tracker. At the
 * end the session drops its senders before it waits for the writer, since the writer stops when
 * its queues are closed.
 */
#include "td_webserver/api/ws.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "security/credential.hpp"
#include "security/middleware.hpp"
#include "security/peer_user.hpp"
#include "td_webserver/api/routes.hpp"
#include "tdlib/async/select.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/form.hpp"

namespace td_webserver::api::ws {
namespace {

constexpr const char* kTarget = "td_webserver::api::ws";

namespace mpsc = tdlib::async::mpsc;
using tdlib::http::Response;

// Named awaitables throughout (HACKING.md).

Response plain(unsigned status, std::string text) { return tdlib::http::text_response(status, std::move(text)); }

// The reason is placed between the quotes as it is, so it must hold no character that JSON would
// escape. The callers pass fixed codes.
Response unauthorized(std::string_view reason) {
    return tdlib::http::json_body_response(401, R"({"code":"unauthorized","message":")" + std::string(reason) + "\"}");
}

// Searches a comma-separated header value, ignoring case and surrounding blanks. For "keep-alive,
// Upgrade" and the token "upgrade", the first piece fails, the rest is " Upgrade", and its trimmed
// form matches. An empty list matches nothing.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto piece = tdlib::text::trim(list.substr(0, comma));
        if (tdlib::text::eq_ignore_ascii_case(piece, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Gives the log a JSON array, so topic names stay quoted and separated: two topics read
// ["peers","status"].
std::string topics_text(const std::vector<std::string>& names) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& n : names) list.push_back(n);
    return list.dump();
}

std::int64_t now_ms(const tdlib::async::ClockPort& wall) { return wall.now_ms(); }

template <class T>
std::expected<nlohmann::json, std::string> record_value(const T& record) {
    // Keys sorted; a text that is not UTF-8 fails here as it would in the record writer.
    auto tree = tdlib::json::write_tree(record);
    // The error becomes plain text here, so a record and the hand-built search value can travel
    // through the same expected type in build_topic_snapshot.
    if (!tree) return std::unexpected(tree.error().to_string());
    return std::move(*tree);
}

struct SearchStatusData {
    std::string state;
    std::optional<std::string> reason;
    std::optional<std::int64_t> last_rebuild_started_at_ms;
    std::optional<std::int64_t> last_rebuild_completed_at_ms;
};

// Absent values are written as null and not left out, so the four keys are present in each search
// snapshot.
nlohmann::json search_status_value(const SearchStatusData& d) {
    nlohmann::json out = nlohmann::json::object();
    out["state"] = d.state;
    out["reason"] = d.reason ? nlohmann::json(*d.reason) : nlohmann::json(nullptr);
    out["lastRebuildStartedAtMs"] = d.last_rebuild_started_at_ms ? nlohmann::json(*d.last_rebuild_started_at_ms) : nlohmann::json(nullptr);
    out["lastRebuildCompletedAtMs"] =
        d.last_rebuild_completed_at_ms ? nlohmann::json(*d.last_rebuild_completed_at_ms) : nlohmann::json(nullptr);
    return out;
}

}  // namespace

// Keeps the first occurrence of each known topic in the order asked for: "peers", "bogus",
// "peers", "status" gives "peers", "status", provided WS_TOPICS holds those two. Unknown names are
// dropped without an error, so the result may be empty.
std::vector<std::string> normalize_topics(const std::vector<std::string>& topics) {
    std::vector<std::string> kept;
    for (const auto& t : topics) {
        if (std::find(WS_TOPICS.begin(), WS_TOPICS.end(), t) == WS_TOPICS.end()) continue;
        if (std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        kept.push_back(t);
    }
    return kept;
}

// Only "pairing" acts as a prefix. It covers "pairing/x" but not "pairings", as the slash is part
// of the test, and a subscription to "pairing/x" does not bring plain "pairing" events. Other
// topics must be equal.
bool topic_matches_subscription(std::string_view subscribed, std::string_view event_topic) {
    if (subscribed == event_topic) return true;
    return subscribed == "pairing" && event_topic.starts_with("pairing/");
}

std::expected<std::string, std::string> serialize_event(const DaemonWsEvent& event) {
    try {
        // The frame is put together by hand because a plain nlohmann object would sort the keys.
        // The order is topic, type, sessionId, ts, payload; strings still go through dump so that
        // they are quoted and escaped, and a missing session id is written as null.
        std::string out = R"({"topic":)";
        out += nlohmann::json(event.topic).dump();
        out += R"(,"type":)";
        out += nlohmann::json(event.type).dump();
        out += R"(,"sessionId":)";
        out += event.session_id ? nlohmann::json(*event.session_id).dump() : std::string("null");
        out += R"(,"ts":)";
        out += std::to_string(event.ts);
        out += R"(,"payload":)";
        out += event.payload.dump();
        out += '}';
        return out;
    } catch (const std::exception& e) {
        // dump throws on a string that is not valid UTF-8. The exception ends here, so one bad
        // event costs the writer a log line and not the connection.
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<nlohmann::json, EncodeError> encode_ws_payload(std::expected<nlohmann::json, std::string> value) {
    if (!value) return std::unexpected(EncodeError{value.error()});
    return std::move(*value);
}

void Subscriptions::insert(const std::vector<std::string>& names) {
    // The session's message handler adds names while the forwarder reads them, hence the exclusive
    // lock here and the shared lock in the readers. Names are only ever added, and adding one
    // twice changes nothing because the container is a set.
    std::unique_lock lk(mu_);
    names_.insert(names.begin(), names.end());
}

std::vector<std::string> Subscriptions::matching(std::string_view event_topic) const {
    std::vector<std::string> out;
    std::shared_lock lk(mu_);
    // An event can match several names, for instance "pairing" and "pairing/x" for the topic
    // "pairing/x". The forwarder sends it once all the same and uses the list for its log line.
    for (const auto& n : names_)
        if (topic_matches_subscription(n, event_topic)) out.push_back(n);
    return out;
}

std::set<std::string> Subscriptions::names() const {
    std::shared_lock lk(mu_);
    return names_;
}

// ---- the three tasks ------------------------------------------------------------------------

boost::asio::awaitable<void> ws_writer_task(tdlib::http::ws::ServerStream stream, mpsc::Receiver<DaemonWsEvent> events,
                                            mpsc::Receiver<WsControl> control) {
    // One flag for each queue. An empty result from a receive means that the queue's senders are
    // gone, after which that queue is no longer waited on; the task ends when both are closed, or
    // sooner on a close command or a failed write.
    bool events_open = true;
    bool control_open = true;
    while (events_open || control_open) {
        std::optional<WsControl> command;
        std::optional<DaemonWsEvent> event;
        if (events_open && control_open) {
            // Control is the first argument, so index 0 is a command and index 1 an event. Waiting
            // on both keeps pings going out while no events arrive.
            auto both = tdlib::async::recv_either(control, events);
            auto next = co_await std::move(both);
            if (next.index() == 0) {
                command = std::move(std::get<0>(next));
                if (!command) control_open = false;
            } else {
                event = std::move(std::get<1>(next));
                if (!event) events_open = false;
            }
        } else if (control_open) {
            auto one = control.recv();
            command = co_await std::move(one);
            if (!command) control_open = false;
        } else {
            auto one = events.recv();
            event = co_await std::move(one);
            if (!event) events_open = false;
        }
        if (command) {
            if (*command == WsControl::Ping) {
                auto op = stream.ping();
                // A failed ping or write means the connection is gone. Returning destroys the
                // receivers, so tasks still sending into the queues see their sends fail and stop
                // as well.
                if (!co_await std::move(op)) co_return;
                continue;
            }
            // Events still queued are given up here, as the close frame is the last thing this
            // task sends.
            auto op = stream.close();
            (void)co_await std::move(op);
            co_return;
        }
        if (event) {
            auto text = serialize_event(*event);
            if (!text) {
                TD_WARN(kTarget, "failed to serialize websocket event", {"error", text.error()});
                continue;
            }
            auto op = stream.write_text(std::move(*text));
            if (!co_await std::move(op)) co_return;
        }
    }
}

boost::asio::awaitable<void> ws_heartbeat_task(mpsc::Sender<WsControl> control, mpsc::Sender<StaleSignal> heartbeat_tx,
                                               std::shared_ptr<PongTracker> pongs, WsOptions options) {
    // The pong callback stamps its times with this same clock, which is what makes the comparison
    // with the sending times below valid.
    auto& clock = *options.monotonic;
    // Pings not yet followed by a pong, oldest first: the deadline runs from the oldest, and a
    // later ping does not move it.
    std::vector<tdlib::async::Instant> unanswered;
    // The first tick is due at once, so a ping goes out when the connection starts and not one
    // interval later.
    auto next_tick = clock.now();
    for (;;) {
        auto wake = next_tick;
        // Take an interval of 10 s and a deadline of 25 s, with pings at 0, 10 and 20 and no pong.
        // The next tick would be at 30, but the oldest ping expires at 25, so the task wakes at 25
        // and finds the client stale.
        if (!unanswered.empty()) wake = std::min(wake, unanswered.front() + options.heartbeat_deadline);
        if (clock.now() < wake) {
            auto sleep = clock.sleep_until(wake);
            co_await std::move(sleep);
        }
        const auto now = clock.now();
        const auto last_pong = tdlib::async::Instant(tdlib::async::Duration(pongs->last_pong_ns.load()));
        // One pong answers all pings sent up to its arrival: with pings at 0, 10 and 20, a pong at
        // 12 leaves just the one from 20. This is read after waking, so a pong that came during
        // the sleep still counts.
        std::erase_if(unanswered, [&](tdlib::async::Instant sent) { return sent <= last_pong; });
        const bool stale = !unanswered.empty() && now >= unanswered.front() + options.heartbeat_deadline;
        const bool tick = now >= next_tick;
        // When the deadline and a tick fall due together, chance decides which is served first. If
        // it is the tick, the ping is tried, and unless a pong has come in the meantime, the next
        // round finds no tick due and reports the client stale.
        if (stale && (!tick || tdlib::async::detail::coin_flip())) {
            TD_DEBUG(kTarget, "heartbeat: deadline expired, connection stale");
            auto op = heartbeat_tx.send(StaleSignal{});
            if (!co_await std::move(op)) TD_DEBUG(kTarget, "heartbeat: heartbeat_rx dropped, exiting");
            co_return;
        }
        // Reached when the task woke for a deadline that a pong has meanwhile met; the next round
        // works out a new time to wake.
        if (!tick) continue;
        // Taken before the ping is queued. A later time could fall after a quick pong, and that
        // ping would then count as unanswered.
        const auto sent_at = clock.now();
        // Never waits on the writer: with the queue full of pings a client has not been sent yet
        // (it does not read), this one is skipped and the deadline of the oldest keeps running.
        if (auto sent = control.try_send(WsControl::Ping); sent) {
            TD_DEBUG(kTarget, "heartbeat: ping sent");
            unanswered.push_back(sent_at);
        } else if (!sent.error().is_full()) {
            // A closed control queue means the writer has ended. Returning drops the stale sender,
            // and the session sees that as an end without a stale signal.
            TD_DEBUG(kTarget, "heartbeat: send channel closed, exiting");
            co_return;
        }
        // Counting from the planned time and not from now keeps small delays from adding up. With
        // an interval of 10 s, a tick planned for 10 but served at 35 would give 20, already past,
        // so the line below sets it to 45.
        next_tick += options.heartbeat_interval;
        // A tick missed by more than a period is not made up in a burst.
        if (next_tick <= clock.now()) next_tick = clock.now() + options.heartbeat_interval;
    }
}

boost::asio::awaitable<void> ws_event_forwarder(tdlib::async::broadcast::Receiver<DaemonWsEvent> hub,
                                                std::shared_ptr<Subscriptions> subscriptions, mpsc::Sender<DaemonWsEvent> events) {
    for (;;) {
        auto recv = hub.recv();
        auto got = co_await std::move(recv);
        if (!got) {
            // Lagging means that the hub has dropped events this receiver was too slow to take.
            // The loss is logged with its count and forwarding goes on; other errors end the task.
            if (got.error().is_lagged()) {
                TD_WARN(kTarget, "websocket client lagged behind daemon event stream", {"skipped", got.error().lagged});
                continue;
            }
            co_return;
        }
        DaemonWsEvent event = std::move(*got);
        // Asked anew for each event, so a subscription takes effect without restarting this task.
        // Events that match nothing are discarded before they use a place in the queue.
        const auto matched = subscriptions->matching(event.topic);
        if (matched.empty()) continue;
        // One internal event type stands for several steps of pairing, told apart by the payload's
        // kind. With kind "complete" the client sees the type "pairing.complete", while a kind not
        // listed here keeps the original type. The checks for an object and for a string keep the
        // lookup from throwing on other payloads.
        if (event.type == "pairing.verification_required" && event.payload.is_object()) {
            auto kind = event.payload.find("kind");
            if (kind != event.payload.end() && kind->is_string()) {
                const auto k = kind->get<std::string>();
                if (k == "verifying") {
                    event.type = "pairing.updated";
                    // Two steps could share the type "pairing.updated", so the stage is written
                    // into the payload to say which one this is.
                    event.payload["stage"] = "verifying";
                } else if (k == "complete") {
                    event.type = "pairing.complete";
                } else if (k == "failed") {
                    event.type = "pairing.failed";
                }
            }
        }
        TD_INFO(kTarget, "forwarding daemon websocket event to subscribed client", {"event_topic", event.topic},
                {"event_type", event.type}, {"session_id", tdlib::log::Debug{event.session_id ? *event.session_id : "None"}},
                {"matched_topics", topics_text(matched)});
        // Waits while the queue is full, so a slow client holds back its own forwarder. The hub's
        // events then pile up for this receiver, which is what the lag case above handles.
        auto send = events.send(std::move(event));
        if (!co_await std::move(send)) co_return;
    }
}

// ---- the session ----------------------------------------------------------------------------

boost::asio::awaitable<std::expected<std::optional<DaemonWsEvent>, std::string>> build_topic_snapshot(const DaemonApiState& state,
                                                                                                   const std::string& topic,
                                                                                                   const tdlib::async::ClockPort& wall) {
    using Out = std::expected<std::optional<DaemonWsEvent>, std::string>;
    // There are three outcomes: an event to send, no event, or an error. The caller skips a topic
    // without an event but treats an error as the failure of the whole message, which ends the
    // connection.
    std::string type;
    std::expected<nlohmann::json, std::string> value = nlohmann::json();
    if (topic == "status") {
        type = "status.snapshot";
        value = record_value(StatusResponse::create(state.started_at));
    } else if (topic == "peers") {
        type = "peers.snapshot";
        auto op = list_peer_snapshots(state);
        auto list = co_await std::move(op);
        // A peer or device list that cannot be read is an error and so closes the connection, in
        // contrast to search below, where the failure is logged and the snapshot left out.
        if (!list) co_return Out(std::unexpected(list.error()));
        value = record_value(*list);
    } else if (topic == "paired-devices") {
        type = "paired-devices.snapshot";
        auto op = list_paired_devices(state);
        auto list = co_await std::move(op);
        if (!list) co_return Out(std::unexpected(list.error()));
        value = record_value(*list);
    } else if (topic == "search") {
        type = "search.status_snapshot";
        auto search = state.app ? state.app->search() : nullptr;
        if (!search) {
            TD_WARN(kTarget, "search ws snapshot: failed to read status", {"error", "search service is unavailable: no search facade"});
            co_return Out(std::nullopt);
        }
        auto op = search->status();
        auto status = co_await std::move(op);
        if (!status) {
            TD_WARN(kTarget, "search ws snapshot: failed to read status", {"error", status.error().to_string()});
            co_return Out(std::nullopt);
        }
        value = search_status_value(SearchStatusData{status->status, status->reason, status->last_rebuild_started_at_ms,
                                                     status->last_rebuild_completed_at_ms});
    } else {
        // Topics without a snapshot end here. The client is subscribed to them and simply receives
        // the events that follow.
        co_return Out(std::nullopt);
    }
    auto payload = encode_ws_payload(std::move(value));
    if (!payload) co_return Out(std::unexpected(payload.error().to_string()));
    // The event carries the topic as subscribed, no session id, and the wall-clock time at which
    // the snapshot was finished, not when it was requested.
    co_return Out(DaemonWsEvent{topic, std::move(type), std::nullopt, now_ms(wall), std::move(*payload)});
}

boost::asio::awaitable<std::expected<void, std::string>> handle_client_message(std::string_view text, const DaemonApiState& state,
                                                                               Subscriptions& subscriptions,
                                                                               mpsc::Sender<DaemonWsEvent>& events,
                                                                               const tdlib::async::ClockPort& wall) {
    using Out = std::expected<void, std::string>;
    auto request = read_client_message(text);
    // Text that cannot be read as a request is an error, on which the session closes. A readable
    // message that is not a subscription is ignored by the next line and leaves the connection
    // open.
    if (!request) co_return Out(std::unexpected(std::string("invalid websocket request payload")));
    if (!request->subscribe) co_return Out{};
    const auto& kept = request->topics;
    // In place before it is logged: the line tells that events of these topics now reach the client.
    subscriptions.insert(kept);
    // The client's text is not logged: it can be as long as a message may be.
    TD_INFO(kTarget, "websocket client subscribed to topics", {"action", "subscribe"}, {"requested_count", request->requested},
            {"normalized_topics", topics_text(kept)});
    // Snapshots go through the same queue as forwarded events. As the subscription is already in
    // place, a change made while a snapshot is being built is not missed, though its event may
    // reach the client before the snapshot.
    for (const auto& topic : kept) {
        auto build = build_topic_snapshot(state, topic, wall);
        auto snapshot = co_await std::move(build);
        if (!snapshot) co_return Out(std::unexpected(std::move(snapshot.error())));
        if (!*snapshot) continue;
        auto send = events.send(std::move(**snapshot));
        if (!co_await std::move(send)) break;  // the writer has ended
    }
    co_return Out{};
}

namespace {

// What the read loop hands over: one message, or how reading ended.
using ReadItem = tdlib::http::ws::ReadResult;

// Reads until the stream ends; never cancelled (the stream does not survive a cancelled read).
// The next message is read only once the session has handled the last one (`handled`), so a
// connection holds at most one client message at a time, however fast the client sends.
boost::asio::awaitable<void> read_loop(tdlib::http::ws::ServerStream stream, mpsc::Sender<ReadItem> out, mpsc::Receiver<bool> handled) {
    for (;;) {
        auto read = stream.read();
        auto item = co_await std::move(read);
        // Worked out before the item is moved into the queue. Anything but a message is how
        // reading ended, and it still has to be handed over before the loop stops.
        const bool last = !std::holds_alternative<tdlib::http::ws::Message>(item);
        auto send = out.send(std::move(item));
        if (!co_await std::move(send) || last) co_return;
        auto next = handled.recv();
        // An empty result means that the session has dropped its sender and wants no further
        // messages.
        if (!co_await std::move(next)) co_return;
    }
}

using HandleOutcome = std::expected<void, std::string>;

// Handles one client message and reports how it went; the session races the report against the
// heartbeat's stale signal.
boost::asio::awaitable<void> handle_and_report(std::string_view text, const DaemonApiState& state, Subscriptions& subscriptions,
                                               mpsc::Sender<DaemonWsEvent>& events, const tdlib::async::ClockPort& wall,
                                               mpsc::Sender<HandleOutcome> report) {
    // The text, subscriptions, queue sender and clock are held by reference, so the session must
    // join this task before it lets any of them go, even after aborting it.
    auto handle = handle_client_message(text, state, subscriptions, events, wall);
    auto done = co_await std::move(handle);
    auto send = report.send(std::move(done));
    (void)co_await std::move(send);
}

boost::asio::awaitable<void> close_after(tdlib::http::ws::ServerStream stream, std::shared_ptr<tdlib::async::MonotonicClock> clock,
                                         tdlib::async::Duration after) {
    auto sleep = clock->sleep(after);
    co_await std::move(sleep);
    // Closes the socket directly, with no close frame, which makes a write or read stuck on that
    // socket return. The session aborts this task if the writer finishes in time.
    stream.close_socket();
}

}  // namespace

boost::asio::awaitable<void> run_ws_session(tdlib::http::ws::ServerStream stream, DaemonApiState state, std::string client_type,
                                            std::uint32_t pid, std::shared_ptr<PongTracker> pongs, WsOptions options) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto subscriptions = std::make_shared<Subscriptions>();
    TD_INFO(kTarget, "websocket connection authenticated", {"pid", pid}, {"client_type", client_type});

    auto event_queue = mpsc::channel<DaemonWsEvent>(EVENT_QUEUE_CAPACITY);
    // Held in an optional so that it can be dropped before the function ends; the writer sees the
    // queue as closed only when this copy and the forwarder's are both gone.
    std::optional<mpsc::Sender<DaemonWsEvent>> events_tx(std::move(event_queue.first));
    // Subscribed before the reader starts, so no event published after a client's request can slip
    // past. Until the client names a topic, the forwarder discards what arrives.
    auto hub_rx = state.event_hub.subscribe();
    auto forwarder = tdlib::async::spawn(ex, ws_event_forwarder(std::move(hub_rx), subscriptions, *events_tx));

    // Room for one is enough, since the heartbeat sends a single signal and then ends.
    auto stale = mpsc::channel<StaleSignal>(1);
    mpsc::Receiver<StaleSignal> heartbeat_rx = std::move(stale.second);
    auto control_queue = mpsc::channel<WsControl>(CONTROL_QUEUE_CAPACITY);
    std::optional<mpsc::Sender<WsControl>> control_tx(std::move(control_queue.first));
    // The heartbeat gets its own copy of the control sender for pings; the session keeps the other
    // for the close command.
    auto heartbeat = tdlib::async::spawn(ex, ws_heartbeat_task(*control_tx, std::move(stale.first), pongs, options));

    // The writer takes the receiving ends of both queues and is the one task that sends events,
    // pings and the close frame, so those never overlap on the stream.
    auto writer = tdlib::async::spawn(ex, ws_writer_task(stream, std::move(event_queue.second), std::move(control_queue.second)));

    auto read_queue = mpsc::channel<ReadItem>(1);
    mpsc::Receiver<ReadItem> reads = std::move(read_queue.second);
    auto handled_queue = mpsc::channel<bool>(1);
    std::optional<mpsc::Sender<bool>> handled(std::move(handled_queue.first));
    auto reader = tdlib::async::spawn(ex, read_loop(stream, std::move(read_queue.first), std::move(handled_queue.second)));

    // The stale signal is heard while a message is handled too: its snapshots wait on the event
    // queue, which a client that reads nothing never drains.
    bool is_stale = false;
    for (bool open = true; open && !is_stale;) {
        auto wait = tdlib::async::recv_either(reads, heartbeat_rx);
        auto next = co_await std::move(wait);
        if (next.index() == 1) {
            // A value is the stale signal. An empty result means that the heartbeat ended because
            // the writer was gone; the session ends then too, but without the warning or the close
            // frame.
            is_stale = std::get<1>(next).has_value();
            break;
        }
        auto& item = std::get<0>(next);
        if (!item) break;
        if (auto* m = std::get_if<tdlib::http::ws::Message>(&*item)) {
            // Messages that are not text are passed over without an error, yet they are
            // acknowledged below like the others, or the reader would wait forever.
            if (m->text) {
                auto outcome = mpsc::channel<HandleOutcome>(1);
                mpsc::Receiver<HandleOutcome> outcome_rx = std::move(outcome.second);
                // Handling runs as its own task so that it can be aborted. Building snapshots may
                // wait on a full event queue, and awaiting it directly would keep the session from
                // hearing the stale signal.
                auto handling = tdlib::async::spawn(
                    ex, handle_and_report(m->data, state, *subscriptions, *events_tx, *options.wall, std::move(outcome.first)));
                auto race = tdlib::async::recv_either(outcome_rx, heartbeat_rx);
                auto first = co_await std::move(race);
                if (first.index() == 1) {
                    is_stale = std::get<1>(first).has_value();
                    open = false;
                    handling.abort();
                } else if (auto& done = std::get<0>(first); done && !*done) {
                    TD_WARN(kTarget, "failed to handle websocket client message", {"error", done->error()});
                    open = false;
                }
                // Joined in both cases, after an abort as well, because the task still refers to
                // the message text that is released next.
                auto handled_done = handling.join();
                (void)co_await std::move(handled_done);
            }
            // Dropped before the next is read.
            item.reset();
            if (!open) break;
            // Lets the reader fetch the next message. It waits for this once per message, so
            // leaving the call out on some path would stall the connection.
            auto next = handled->send(true);
            (void)co_await std::move(next);
            continue;
        }
        if (auto* f = std::get_if<tdlib::http::ws::Failed>(&*item)) TD_WARN(kTarget, "websocket receive loop failed", {"error", f->error});
        open = false;
    }
    if (is_stale) {
        TD_WARN(kTarget, "heartbeat: client missed pong, closing stale connection");
        // A full queue means the writer is stuck on a client that does not read: the socket is
        // closed under it below, without a close frame.
        (void)control_tx->try_send(WsControl::Close);
    }

    // The writer ends by itself once all senders are gone: these two here, and those held by the
    // forwarder and the heartbeat, which are aborted next. Keeping any one of them would leave the
    // join further down waiting until the guard closes the socket.
    events_tx.reset();
    control_tx.reset();
    forwarder.abort();
    heartbeat.abort();
    auto forwarder_done = forwarder.join();
    (void)co_await std::move(forwarder_done);
    // A writer blocked on a client that does not read gets its socket closed under it; a stale
    // client has had the whole deadline already, and only its close frame is waited for.
    auto guard = tdlib::async::spawn(
        ex, close_after(stream, options.monotonic, is_stale ? options.stale_close_grace : options.heartbeat_deadline));
    // Events already queued can still be written during this wait, for as long as the guard
    // allows.
    auto writer_done = writer.join();
    (void)co_await std::move(writer_done);
    guard.abort();
    // The read loop ends with the socket; what it still holds is dropped.
    reads.close();
    // The reader may be waiting in one of three places: handing over an item, waiting for the
    // acknowledgement, or reading from the socket. Closing the queue, dropping this sender and
    // closing the socket release one each, so the join cannot hang.
    handled.reset();
    stream.close_socket();
    auto reader_done = reader.join();
    (void)co_await std::move(reader_done);
    TD_DEBUG(kTarget, "daemon websocket connection closed");
}

boost::asio::awaitable<void> run_ws_connection(tdlib::http::Upgraded connection, DaemonApiState state,
                                               security::claims::SessionTokenClaims claims, WsOptions options) {
    auto span = TD_INFO_SPAN(kTarget, "daemon.ws.connection", {"session_token_jti", claims.jti}, {"pid", claims.pid});
    auto entered = span.enter();
    // Shared by the pong callback, which writes the time, and the heartbeat, which reads it. The
    // callback and the session both hold the pointer, so neither depends on the other's lifetime.
    auto pongs = std::make_shared<PongTracker>();
    std::function<void()> on_pong = [pongs, clock = options.monotonic] {
        TD_DEBUG(kTarget, "heartbeat: pong received");
        pongs->record(clock->now());
    };
    // The stream's operations run on this task's strand, inside the span.
    auto open = tdlib::http::ws::ServerStream::open(std::move(connection), {}, std::move(on_pong));
    auto stream = co_await std::move(open);
    if (!stream) co_return;  // the switch failed after the answer: nothing to serve, nothing to log
    auto session = run_ws_session(std::move(*stream), std::move(state), claims.client_type, claims.pid, pongs, std::move(options));
    co_await std::move(session);
}

// ---- the upgrade ----------------------------------------------------------------------------

boost::asio::awaitable<Response> ws_handler(tdlib::http::Request& req, DaemonApiState state, WsOptions options) {
    // The checks run from the form of the request to the identity of the caller: method and
    // headers, query, token, process, user, rate limit. A refusal is an ordinary HTTP answer, as
    // the connection is switched only after the 101 at the end.
    if (req.method != "GET") co_return plain(405, "Request method must be `GET`");
    const auto connection = req.headers.get("connection");
    if (!connection || !has_token(*connection, "upgrade")) co_return plain(400, "Connection header did not include 'upgrade'");
    const auto upgrade = req.headers.get("upgrade");
    if (!upgrade || !tdlib::text::eq_ignore_ascii_case(tdlib::text::trim(*upgrade), "websocket"))
        co_return plain(400, "`Upgrade` header did not include 'websocket'");
    const auto version = req.headers.get("sec-websocket-version");
    if (!version || tdlib::text::trim(*version) != "13") co_return plain(400, "`Sec-WebSocket-Version` header did not include '13'");
    const auto key = req.headers.get("sec-websocket-key");
    if (!key) co_return plain(400, "`Sec-WebSocket-Key` header missing");
    if (!req.can_upgrade) co_return plain(426, "WebSocket request couldn't be upgraded since no upgrade state was present");

    // The query is decoded here just to refuse a malformed one; the decoded pairs are not used
    // further.
    if (auto q = req.query()) {
        auto pairs = tdlib::url::decode_form_strict(*q);
        if (!pairs) co_return plain(400, "Failed to deserialize query string: " + pairs.error().to_string());
    }
    const auto credential = security::read_credential(req, security::CredentialDoor::upgrade);
    // A credential of any other kind counts as no session token at all, which the client can tell
    // from a token that failed verification.
    if (credential.kind != security::Credential::Kind::token) co_return unauthorized("missing_session_token");

    const auto& security = state.security;
    auto claims = security::claims::verify_session_token(credential.token, security->session_secret(), *options.wall);
    if (!claims) {
        // The warning is held back when the same source is refused repeatedly, and the next one
        // logged tells how many were suppressed. The refusal itself is sent either way.
        if (auto passed = security->refusal_warnings().admit(security::refusal_source("ws token", req)))
            TD_WARN(kTarget, "WS JWT validation failed", {"error", claims.error()}, {"suppressed", *passed});
        co_return unauthorized("invalid_session_token");
    }
    if (!security->is_pid_allowed(claims->pid)) {
        TD_WARN(kTarget, "WS request from non-whitelisted PID", {"pid", claims->pid});
        co_return unauthorized("pid_not_allowed");
    }
    auto same_user = security::peer_is_same_user(state, req);
    // Gives the same code as a process that is not allowed, so the answer does not show which of
    // the two checks failed.
    if (!co_await std::move(same_user)) co_return unauthorized("pid_not_allowed");
    // Comes last, so a request refused earlier does not use up the allowance, which is counted by
    // the process id in the verified token.
    if (!security->rate_limiter()->check(security::middleware::ClientId::from_pid(claims->pid).value)) {
        auto body = tdlib::json::write_compact(WsErrorResponse{});
        co_return tdlib::http::json_body_response(429, body ? *body : std::string());
    }

    Response res = tdlib::http::empty_response(101);
    res.headers.set("connection", "upgrade");
    res.headers.set("upgrade", "websocket");
    // The accept value is derived from the client's key, as the websocket handshake requires; a
    // client that gets a different value drops the connection.
    res.headers.set("sec-websocket-accept", tdlib::http::ws::accept_key(*key));
    // Runs after the 101 has been sent. The lambda owns the state, claims and options because the
    // handler's coroutine may be gone by then.
    res.on_upgrade = [state = std::move(state), claims = std::move(*claims), options = std::move(options)](tdlib::http::Upgraded up) {
        return run_ws_connection(std::move(up), state, claims, options);
    };
    co_return res;
}

tdlib::http::Router router(DaemonApiState state, WsOptions options) {
    tdlib::http::Router r;
    // The other methods are routed here as well, so that they get the handler's own 405 text and
    // not the router's answer for an unmatched method.
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT"}) {
        r.route(method, "/ws", [state, options](tdlib::http::Request& req) { return ws_handler(req, state, options); });
    }
    return r;
}

}  // namespace td_webserver::api::ws

namespace td_webserver::api {

// Adds the route with the default options; a caller that needs other clocks or heartbeat times can
// call ws::router directly.
void add_ws_route(tdlib::http::Router& outer, const DaemonApiState& state) { outer.merge(ws::router(state)); }

}  // namespace td_webserver::api
