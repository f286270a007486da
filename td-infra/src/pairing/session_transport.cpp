#include "td_infra/pairing/session_transport.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "td_core/pairing/invitation.hpp"
#include "td_infra/network/peer_dial_address.hpp"
#include "td_infra/pairing/wire.hpp"
#include "td_infra/rendezvous/invitation_adapter.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/mutex.hpp"
#include "tdlib/log/burst.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/net/admission.hpp"
#include "tdlib/net/admission_deadline.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace td_infra::pairing {

using td_core::pairing::DialByInvitationError;
using td_core::pairing::PairingEvent;
using td_core::pairing::PairingMessage;
using td_core::pairing::PairingSessionError;
using td_core::pairing::SessionId;
using EventSender = tdlib::async::mpsc::Sender<PairingEvent>;
using FrameResult = std::expected<std::optional<PairingMessage>, PairingSessionError>;


using tdlib::log::BurstWarning;

// Accepted connections alive anywhere (arriving, in the table or held by a reader task). Until its
// code is found valid a connection is a stranger's: it holds a place of the admission (at the cap
// the longest-held stranger makes room for a newcomer) and must prove itself within the deadline.
// Connections a relay hands over all come from the relay's address: they are counted in all but
// in no source's share, since the relay holds each of its diallers to a share of new dials.
struct AcceptedSessionCounts {
    explicit AcceptedSessionCounts(const AcceptedSessionLimits& l) : limits(l), admission(admission_limits(l)) {}

    static tdlib::net::AdmissionLimits admission_limits(const AcceptedSessionLimits& l) {
        tdlib::net::AdmissionLimits a;
        a.capacity = l.total;
        a.reserve = 0;
        a.step_deadline = l.step_deadline;
        a.per_source = l.per_source;
        a.places_per_second = l.places_per_second;
        a.burst = l.burst;
        // A session's first frame is its first step: at a source's share a newcomer takes the place
        // of that source's longest-held session that has not sent it, so strangers holding a joiner's
        // address or network without a word cannot keep it from pairing.
        a.marks_first_step = true;
        return a;
    }

    std::mutex mu;  // guards per_remote
    AcceptedSessionLimits limits;
    tdlib::net::Admission admission;
    std::map<tdlib::p2p::EndpointId, std::size_t> per_remote;
    BurstWarning refused;
    BurstWarning missed_deadline;
    BurstWarning malformed;

    std::size_t count() const { return admission.counters().held; }
};

// What one accepted connection holds: its place and its count under its key; given back when it goes.
struct AcceptedSlot {
    std::shared_ptr<AcceptedSessionCounts> counts;
    tdlib::p2p::EndpointId remote;
    tdlib::net::Place place;

    // A place, or why there is none.
    static std::expected<std::unique_ptr<AcceptedSlot>, std::string> acquire(
        std::shared_ptr<AcceptedSessionCounts> counts, const tdlib::p2p::Connection& conn,
        tdlib::net::Admission::OnEvict on_evict) {
        const auto remote = conn.remote_id();
        std::lock_guard lk(counts->mu);
        if (auto mine = counts->per_remote.find(remote); mine != counts->per_remote.end() && mine->second >= counts->limits.per_remote)
            return std::unexpected("too many places held by this key");
        auto place = conn.relayed() ? counts->admission.admit_unsourced(std::move(on_evict))
                                    : counts->admission.admit(address_of(conn.remote_address()), std::move(on_evict));
        if (!place) return std::unexpected(std::string(tdlib::net::to_string(place.error())));
        ++counts->per_remote[remote];
        auto slot = std::unique_ptr<AcceptedSlot>(new AcceptedSlot{counts, remote, std::move(*place)});
        return slot;
    }
    static boost::asio::ip::address address_of(const tdlib::p2p::SocketAddr& a) {
        if (a.family == tdlib::p2p::SocketAddr::Family::V4) return boost::asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
        return boost::asio::ip::address_v6(a.ip);
    }
    // Its code was valid: the session is no stranger's any more.
    void prove() { place.prove(); }
    ~AcceptedSlot() {
        place.release();
        std::lock_guard lk(counts->mu);
        if (auto it = counts->per_remote.find(remote); it != counts->per_remote.end() && --it->second == 0)
            counts->per_remote.erase(it);
    }
};

struct PairingSession {
    tdlib::p2p::Connection connection;
    tdlib::p2p::EndpointId remote;
    td_core::pairing::PairingSource source;
    tdlib::async::Mutex send_mu;
    tdlib::p2p::SendStream send;
    tdlib::async::Mutex recv_mu;
    tdlib::p2p::RecvStream recv;
    // Set for accepted sessions: their slot is given back when the last handle goes.
    std::unique_ptr<AcceptedSlot> slot;
};

namespace {

TD_LOG_MODULE("td_infra::pairing::session_transport");

// The code a session's connection is closed with when its peer announced a frame over the limit.
constexpr std::uint64_t kFrameTooLargeCloseCode = 1;
// ... when it holds as many unfinished sessions as it may.
constexpr std::uint64_t kRefusedCloseCode = 2;
// ... when it did not prove itself (a valid code) by the session deadline.
constexpr std::uint64_t kFirstFrameDeadlineCloseCode = 3;
// ... and when the session was closed on this side (rejected or finished).
constexpr std::uint64_t kSessionClosedCode = 0;

PairingSessionError internal(std::string text) { return {PairingSessionError::Kind::Internal, std::move(text)}; }

// The sponsor refused the session as it holds as many as it takes: the joiner is told so, and when
// to try again (by then a session that holds a place and sends nothing has been closed).
std::optional<PairingSessionError> refused_as_full(const tdlib::p2p::CloseReason& r) {
    if (r.kind != tdlib::p2p::CloseReason::Kind::ApplicationClosed || r.code != kRefusedCloseCode) return std::nullopt;
    const auto wait = std::chrono::ceil<std::chrono::seconds>(AcceptedSessionLimits{}.step_deadline).count();
    return internal(fmt::format("{}; try again in {} s", td_core::pairing::kSessionsFullRefusal, wait));
}

PairingSessionError read_failure(const tdlib::p2p::ReadExactError& e) {
    using K = tdlib::p2p::ReadExactError::Kind;
    if (e.kind == K::ConnectionLost) {
        if (auto full = refused_as_full(e.reason)) return *full;
    }
    // Closed on this side: the session was closed, nothing failed.
    if (e.kind == K::ConnectionLost && e.reason.kind != tdlib::p2p::CloseReason::Kind::LocallyClosed)
        return internal("stream read: " + e.to_string());
    return {PairingSessionError::Kind::AlreadyClosed, {}};
}

PairingSessionError write_failure(const tdlib::p2p::WriteError& e) {
    using K = tdlib::p2p::WriteError::Kind;
    if (e.kind == K::ConnectionLost) {
        if (auto full = refused_as_full(e.reason)) return *full;
        return internal("stream write: " + e.to_string());
    }
    return {PairingSessionError::Kind::AlreadyClosed, {}};
}

struct FrameRead {
    FrameResult result;
    bool refused = false;  // the announced length was over the limit; nothing of the body was read
};

// One frame: nothing when the stream ends cleanly before its first byte.
boost::asio::awaitable<FrameRead> read_frame(tdlib::p2p::RecvStream& recv) {
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    auto h = co_await recv.read_exact(header);
    if (!h) {
        if (h.error().kind == tdlib::p2p::ReadExactError::Kind::FinishedEarly && h.error().bytes_read == 0)
            co_return FrameRead{std::optional<PairingMessage>{}};
        co_return FrameRead{std::unexpected(read_failure(h.error()))};
    }
    const auto n = frame_body_length(header);
    if (n > kMaxFrameBody) co_return FrameRead{std::unexpected(internal(frame_too_large_text(n))), true};
    std::vector<std::uint8_t> body(n);
    auto b = co_await recv.read_exact(body);
    if (!b) co_return FrameRead{std::unexpected(read_failure(b.error()))};
    auto message = decode_body(body);
    if (!message) co_return FrameRead{std::unexpected(internal("wire decode: " + message.error().to_string()))};
    co_return FrameRead{std::optional<PairingMessage>(std::move(*message))};
}

DialByInvitationError from_resolve_error(const rendezvous::RendezvousError& e) {
    using RK = rendezvous::RendezvousError::Kind;
    using DK = DialByInvitationError::Kind;
    switch (e.kind) {
        case RK::TransportFailed: return {DK::RendezvousUnavailable, e.detail};
        case RK::ServiceUnavailable: return {DK::RendezvousUnavailable, {}};
        case RK::Refused: return {DK::RendezvousUnavailable, e.to_string()};
        case RK::NotFound: return {DK::InvitationNotFound, {}};
        case RK::Gone: return {DK::InvitationExpired, {}};
        case RK::Conflict: return {DK::Internal, "rendezvous resolve: unexpected 409"};
        case RK::UnexpectedStatus: return {DK::Internal, fmt::format("rendezvous resolve: status {} slug={}", e.status, e.slug)};
        case RK::ResponseParse: return {DK::Internal, fmt::format("rendezvous resolve parse: {}", e.detail)};
    }
    return {DK::Internal, e.to_string()};
}

}  // namespace

network::PeerDialAddress publishable_address(network::PeerDialAddress address) {
    const bool has_relay = std::any_of(address.addrs.begin(), address.addrs.end(),
                                       [](const auto& a) { return std::holds_alternative<network::RelayUrl>(a); });
    if (has_relay) std::erase_if(address.addrs, [](const auto& a) { return std::holds_alternative<network::SocketAddress>(a); });
    return address;
}

PairingSessionTransport::PairingSessionTransport(std::shared_ptr<tdlib::p2p::Endpoint> endpoint,
                                                 std::shared_ptr<const rendezvous::RendezvousClient> rendezvous,
                                                 tdlib::async::Executor executor, AcceptedSessionLimits limits)
    : endpoint_(std::move(endpoint)),
      rendezvous_(std::move(rendezvous)),
      executor_(std::move(executor)),
      id_prefix_(endpoint_->id().short_hex()),
      accepted_(std::make_shared<AcceptedSessionCounts>(limits)) {}

PairingSessionTransport::~PairingSessionTransport() = default;

SessionId PairingSessionTransport::register_session(tdlib::p2p::Connection conn, tdlib::p2p::SendStream send,
                                                   tdlib::p2p::RecvStream recv, std::unique_ptr<AcceptedSlot> slot) {
    auto session = std::make_shared<PairingSession>();
    session->remote = conn.remote_id();
    session->source = pairing_source(conn);
    session->slot = std::move(slot);
    session->connection = std::move(conn);
    session->send = std::move(send);
    session->recv = std::move(recv);
    SessionId id = fmt::format("{}:{}", id_prefix_, counter_.fetch_add(1));
    std::lock_guard lk(table_mu_);
    table_[id] = std::move(session);
    return id;
}

std::shared_ptr<PairingSession> PairingSessionTransport::lookup(const SessionId& session) const {
    std::lock_guard lk(table_mu_);
    auto it = table_.find(session);
    return it == table_.end() ? nullptr : it->second;
}

bool PairingSessionTransport::remove(const SessionId& id, std::string_view reason) {
    std::shared_ptr<PairingSession> removed;
    {
        std::lock_guard lk(table_mu_);
        auto it = table_.find(id);
        if (it == table_.end()) return false;
        removed = std::move(it->second);
        table_.erase(it);
    }
    // A send in progress keeps the half open: finishing it now could cut its frame short.
    if (auto g = removed->send_mu.try_lock(); g.owns_lock()) (void)removed->send.finish();
    // What was written goes out before the close; the reader task ends with it and the slot is freed.
    if (removed->slot) removed->connection.close(kSessionClosedCode, "pairing session closed");
    TDM_DEBUG("pairing session closed", {"reason", std::string(reason)});
    return true;
}

std::optional<EventSender> PairingSessionTransport::subscriber() const {
    std::lock_guard lk(subscriber_mu_);
    return subscriber_;
}

std::size_t PairingSessionTransport::session_count() const {
    std::lock_guard lk(table_mu_);
    return table_.size();
}

std::size_t PairingSessionTransport::accepted_count() const { return accepted_->count(); }

std::optional<std::array<std::uint8_t, 32>> PairingSessionTransport::remote_of(const SessionId& session) const {
    auto s = lookup(session);
    if (!s) return std::nullopt;
    return s->remote.bytes;
}

td_core::pairing::PairingSource PairingSessionTransport::pairing_source(const tdlib::p2p::Connection& conn) const {
    // A connection a relay handed over counts by where the relay saw its dialler come from, with the
    // keys and shares of a direct one (the relay's word serves for counting only: such a connection
    // is admitted by nobody's address). A relay that does not say leaves its own address, everyone's
    // who dials through it: they all count under the relay, with its share.
    const auto from = conn.relayed() ? conn.relayed_from() : std::optional(conn.remote_address());
    const auto address = AcceptedSlot::address_of(from.value_or(conn.remote_address()));
    if (!from) return {.shared = tdlib::net::source_address(address)};
    const auto source = accepted_->admission.source_of(address);
    td_core::pairing::PairingSource out{source};
    // An IPv6 source off-link counts by its /64, and its /56 and /48 too; one on-link also by its
    // /64, where one host may take any address; an IPv4 one on-link also by its network, where
    // one host may cycle through the addresses its LAN leaves free.
    if (const auto w = wider_keys(source)) {
        out.within56 = w->within56;
        out.within48 = w->within48;
    }
    out.shared = accepted_->admission.shared_of(address);
    return out;
}

void PairingSessionTransport::mark_proven(const SessionId& session) {
    if (auto s = lookup(session); s && s->slot) s->slot->prove();
}

std::optional<td_core::pairing::PairingSource> PairingSessionTransport::source_of(const SessionId& session) const {
    auto s = lookup(session);
    if (!s) return std::nullopt;
    return s->source;
}

std::expected<std::array<std::uint8_t, 32>, std::string> PairingSessionTransport::endpoint_id_of_address(
    std::span<const std::uint8_t> address_blob) const {
    auto address = network::decode_peer_dial_address(address_blob);
    if (!address) return std::unexpected(address.error().to_string());
    return address->id.bytes;
}

boost::asio::awaitable<FrameResult> PairingSessionTransport::read_next(const SessionId& id,
                                                                       std::shared_ptr<PairingSession> session) {
    FrameRead read;
    {
        auto guard = co_await session->recv_mu.lock();
        read = co_await read_frame(session->recv);
    }
    if (read.refused) {
        // The body was never read, so the stream cannot be realigned: the session ends here.
        session->connection.close(kFrameTooLargeCloseCode, "pairing frame too large");
        remove(id, "frame too large");
    }
    co_return std::move(read.result);
}

boost::asio::awaitable<std::expected<SessionId, DialByInvitationError>> PairingSessionTransport::dial_by_invitation(
    std::string code) {
    auto span = TD_INFO_SPAN(td_log_module_target, "dial_by_invitation",
                             {"code", td_core::pairing::invitation_code_log_tag(code)});
    auto in_span = span.enter();
    using DK = DialByInvitationError::Kind;

    auto resolved = co_await rendezvous_->resolve_pairing(std::move(code));
    if (!resolved) co_return std::unexpected(from_resolve_error(resolved.error()));
    auto address = network::peer_dial_address_from_json(resolved->sponsor_ticket);
    if (!address)
        co_return std::unexpected(DialByInvitationError{DK::Internal, "sponsor ticket decode: " + address.error().to_string()});

    // The endpoint only completes a connection to the key the ticket names.
    auto dial = network::to_dial_address(*address);
    std::string alpn(kPairingAlpn);
    auto conn = co_await endpoint_->connect(std::move(dial), std::move(alpn));
    if (!conn) {
        TDM_DEBUG("connection to sponsor failed", {"error", conn.error().to_string()});
        co_return std::unexpected(DialByInvitationError{DK::SponsorUnreachable, {}});
    }
    auto bi = co_await conn->open_bi();
    if (!bi) {
        if (const auto why = conn->close_reason(); why) {
            if (auto full = refused_as_full(*why)) co_return std::unexpected(DialByInvitationError{DK::Internal, std::move(full->detail)});
        }
        co_return std::unexpected(DialByInvitationError{DK::Internal, "open_bi failed: " + bi.error().to_string()});
    }
    co_return register_session(std::move(*conn), std::move(bi->first), std::move(bi->second), {});
}

boost::asio::awaitable<std::expected<void, PairingSessionError>> PairingSessionTransport::send(SessionId session,
                                                                                               PairingMessage message) {
    auto span = TD_INFO_SPAN(td_log_module_target, "send", {"session", session});
    auto in_span = span.enter();
    auto s = lookup(session);
    if (!s) co_return std::unexpected(PairingSessionError{PairingSessionError::Kind::NotFound, std::move(session)});
    auto body = encode_body(message);
    // The peer refuses longer frames unread, so they are not sent.
    if (body.size() > kMaxFrameBody) co_return std::unexpected(internal(fmt::format("payload too large: {}", body.size())));
    const auto frame = frame_of(body);

    auto guard = co_await s->send_mu.lock();
    auto written = co_await s->send.write_all(frame);
    if (!written) co_return std::unexpected(write_failure(written.error()));
    co_return std::expected<void, PairingSessionError>{};
}

boost::asio::awaitable<FrameResult> PairingSessionTransport::recv_next(SessionId session) {
    auto span = TD_INFO_SPAN(td_log_module_target, "recv_next", {"session", session});
    auto in_span = span.enter();
    auto s = lookup(session);
    if (!s) co_return std::unexpected(PairingSessionError{PairingSessionError::Kind::NotFound, std::move(session)});
    co_return co_await read_next(session, std::move(s));
}

boost::asio::awaitable<std::expected<void, PairingSessionError>> PairingSessionTransport::close(SessionId session,
                                                                                                std::string reason) {
    auto span = TD_INFO_SPAN(td_log_module_target, "close", {"session", session});
    auto in_span = span.enter();
    remove(session, reason);
    co_return std::expected<void, PairingSessionError>{};
}

boost::asio::awaitable<std::optional<td_core::pairing::Bytes>> PairingSessionTransport::local_address_blob() {
    co_return network::encode(publishable_address(network::to_peer_dial_address(endpoint_->dial_address())));
}

boost::asio::awaitable<std::expected<td_core::pairing::PairingEventReceiver, td_core::pairing::PairingSubscribeError>>
PairingSessionTransport::subscribe() {
    auto [tx, rx] = tdlib::async::mpsc::channel<PairingEvent>(kPairingEventCapacity);
    {
        std::lock_guard lk(subscriber_mu_);
        if (subscriber_) TDM_DEBUG("pairing subscriber replaced; previous receiver will observe close");
        subscriber_ = std::move(tx);
    }
    co_return std::move(rx);
}

// Turns every later frame of an accepted session into an event; the last one is Closed.
boost::asio::awaitable<void> PairingProtocolHandler::read_session(std::shared_ptr<PairingSessionTransport> transport,
                                                                  SessionId id, std::shared_ptr<PairingSession> session,
                                                                  EventSender events) {
    for (;;) {
        auto read = co_await transport->read_next(id, session);
        if (read && *read) {
            // Closed meanwhile: its frames are not passed on.
            if (!transport->lookup(id)) continue;
            // Events are built as named values (HACKING.md).
            PairingEvent event{PairingEvent::MessageReceived{id, std::move(**read)}};
            auto sent = co_await events.send(std::move(event));
            if (!sent) co_return;
            continue;
        }
        std::optional<std::string> reason;
        if (!read && read.error().kind != PairingSessionError::Kind::AlreadyClosed) reason = read.error().to_string();
        PairingEvent event{PairingEvent::Closed{id, std::move(reason)}};
        (void)co_await events.send(std::move(event));
        co_return;
    }
}

PairingProtocolHandler::PairingProtocolHandler(std::shared_ptr<PairingSessionTransport> transport)
    : transport_(std::move(transport)) {}

namespace {

// Closes the connection of a session not proven (a valid code) by its place's deadline.
tdlib::net::Admission::OnEvict close_at_deadline(const tdlib::p2p::Connection& conn, std::shared_ptr<std::atomic<bool>> missed,
                                                 std::shared_ptr<AcceptedSessionCounts> counts) {
    const std::weak_ptr<tdlib::p2p::detail::ConnShared> weak = conn.shared();
    return [weak, missed = std::move(missed), counts = std::move(counts)] {
        auto c = weak.lock();
        if (!c) return;
        tdlib::p2p::Connection conn(std::move(c));
        missed->store(true);
        conn.close(kFirstFrameDeadlineCloseCode, "pairing session deadline");
        if (auto passed_over = counts->missed_deadline.admit(std::chrono::steady_clock::now(), counts->limits.warning_interval))
            TDM_WARN("pairing session not proven in time; dropping connection", {"remote", conn.remote_id().to_hex()},
                     {"deadline_ms", static_cast<std::int64_t>(counts->limits.step_deadline.count())},
                     {"missed_since_last_warning", *passed_over});
    };
}

}  // namespace

boost::asio::awaitable<void> PairingProtocolHandler::accept(tdlib::p2p::Connection conn) {
    const auto remote = conn.remote_id();
    const auto remote_hex = remote.to_hex();
    const auto& counts = transport_->accepted_;
    const auto& limits = counts->limits;

    // Counted from arrival: a connection that never sends its first frame holds a place as well. At
    // the cap the stranger that has held its place longest, whatever it sent, makes room.
    const std::weak_ptr<tdlib::p2p::detail::ConnShared> weak = conn.shared();
    auto slot = AcceptedSlot::acquire(counts, conn, [weak] {
        if (auto c = weak.lock()) tdlib::p2p::Connection(std::move(c)).close(kRefusedCloseCode, "too many pairing sessions");
    });
    if (!slot) {
        if (auto passed_over = counts->refused.admit(std::chrono::steady_clock::now(), limits.warning_interval))
            TDM_WARN("pairing session refused: too many open pairing sessions; dropping connection",
                     {"remote", remote_hex}, {"source", conn.remote_address().to_string()}, {"why", slot.error()},
                     {"refused_since_last_warning", *passed_over});
        conn.close(kRefusedCloseCode, "too many pairing sessions");
        co_return;
    }
    auto missed = std::make_shared<std::atomic<bool>>(false);
    tdlib::net::watch_deadline(transport_->executor_, (*slot)->place, close_at_deadline(conn, missed, counts));

    // A first frame that fails is a stranger's as often as not: one warning per burst.
    auto malformed = [&](std::string_view what, std::string error, std::optional<std::uint64_t> frame_len = {}) {
        if (missed->load()) return;  // warned about as such
        auto passed_over = counts->malformed.admit(std::chrono::steady_clock::now(), limits.warning_interval);
        if (!passed_over) return;
        if (frame_len)
            TDM_WARN(what, {"error", std::move(error)}, {"remote", remote_hex}, {"frame_len", *frame_len},
                     {"failed_since_last_warning", *passed_over});
        else
            TDM_WARN(what, {"error", std::move(error)}, {"remote", remote_hex}, {"failed_since_last_warning", *passed_over});
    };

    auto bi = co_await conn.accept_bi();
    if (!bi) {
        malformed("pairing accept_bi failed; dropping connection", bi.error().to_string());
        co_return;
    }
    auto& [send, recv] = *bi;

    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    if (auto h = co_await recv.read_exact(header); !h) {
        malformed("pairing first-frame length read failed; dropping connection", h.error().to_string());
        co_return;
    }
    const auto n = frame_body_length(header);
    if (n > kMaxFrameBody) {
        malformed("pairing first-frame length read failed; dropping connection", frame_too_large_text(n), std::uint64_t{n});
        co_return;
    }
    std::vector<std::uint8_t> body(n);
    if (auto b = co_await recv.read_exact(body); !b) {
        malformed("pairing first-frame payload read failed; dropping connection", b.error().to_string(), std::uint64_t{n});
        co_return;
    }
    auto first = decode_body(body);
    if (!first) {
        malformed("pairing first-frame decode failed; dropping connection", first.error().to_string());
        co_return;
    }
    (*slot)->place.advance();

    const auto id = std::optional<SessionId>(
        transport_->register_session(conn, std::move(send), std::move(recv), std::move(*slot)));
    TDM_DEBUG("pairing session accepted", {"session", *id}, {"remote", remote_hex});

    auto events = transport_->subscriber();
    if (!events) {
        TDM_WARN("pairing event dropped: no subscriber installed", {"session", *id});
        // Nobody will ever close it: it leaves the table now.
        transport_->remove(*id, "no subscriber installed");
        co_return;
    }
    PairingEvent incoming{PairingEvent::Incoming{*id, std::move(*first), remote.bytes}};
    auto delivered = co_await events->send(std::move(incoming));
    if (!delivered) {
        TDM_WARN("pairing event receiver dropped before delivery", {"session", *id}, {"error", "event channel closed"});
        transport_->remove(*id, "event receiver dropped");
        co_return;
    }
    auto session = transport_->lookup(*id);
    if (!session) co_return;  // closed by the subscriber meanwhile

    tdlib::async::spawn(transport_->executor_, read_session(transport_, *id, std::move(session), std::move(*events)));
}

}  // namespace td_infra::pairing
