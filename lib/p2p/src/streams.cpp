// The handles applications hold: a connection, and the two halves of its streams. They keep
// the connection's shared state alive and forward to its multiplexer.

#include "endpoint_state.hpp"

namespace tdlib::p2p {

using boost::asio::awaitable;

EndpointId Connection::remote_id() const { return s_->remote; }
const std::string& Connection::alpn() const { return s_->alpn; }
SocketAddr Connection::remote_address() const { return s_->remote_addr; }
bool Connection::relayed() const { return s_->relayed; }
std::optional<SocketAddr> Connection::relayed_from() const { return s_->relayed_from; }

awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::open_bi() const {
    // The coroutine frame takes its own reference, so the shared state outlives this handle if it
    // is destroyed while open() is suspended. Asio awaitables start lazily, so the handle must
    // still exist when the awaitable first runs.
    auto s = s_;
    auto st = co_await s->core->open(true);
    if (!st) co_return std::unexpected(st.error());
    // Both halves point at the same StreamState. Each reports its own end through drop_send or
    // drop_recv, so dropping one half tells the multiplexer nothing about the other.
    co_return std::pair<SendStream, RecvStream>{SendStream(s, *st), RecvStream(s, *st)};
}

awaitable<std::expected<SendStream, ConnectionError>> Connection::open_uni() const {
    auto s = s_;
    auto st = co_await s->core->open(false);
    if (!st) co_return std::unexpected(st.error());
    co_return SendStream(s, *st);
}

awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::accept_bi() const {
    auto s = s_;
    auto st = co_await s->core->accept(true);
    if (!st) co_return std::unexpected(st.error());
    co_return std::pair<SendStream, RecvStream>{SendStream(s, *st), RecvStream(s, *st)};
}

awaitable<std::expected<RecvStream, ConnectionError>> Connection::accept_uni() const {
    auto s = s_;
    // The flag picks the kind as in open(): false means one-way, where the accepting end gets just
    // the receiving half.
    auto st = co_await s->core->accept(false);
    if (!st) co_return std::unexpected(st.error());
    co_return RecvStream(s, *st);
}

void Connection::close(std::uint64_t code, std::string_view reason) const { s_->core->close(code, reason); }

void Connection::refuse_unidirectional() const { s_->core->refuse_incoming_uni(); }

awaitable<CloseReason> Connection::closed() const {
    auto s = s_;
    co_return co_await s->core->closed();
}

std::optional<CloseReason> Connection::close_reason() const { return s_->core->close_reason(); }

SendStream::SendStream(std::shared_ptr<detail::ConnShared> c, std::shared_ptr<detail::StreamState> s)
    : c_(std::move(c)), s_(std::move(s)) {}

// Lets go of the stream held so far, then takes over the other handle's pointers. A moved-from
// shared_ptr is null, so `o` becomes an empty handle whose destructor drops nothing.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
    // Without this check, self-assignment would release the very stream that is about to be kept.
    if (this != &o) {
        release();
        c_ = std::move(o.c_);
        s_ = std::move(o.s_);
    }
    return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() noexcept {
    // The multiplexer must hear of the drop before the pointers are cleared, since the call needs
    // both. Once they are null, a second release() does nothing. The function is noexcept, so an
    // exception from drop_send would end the program.
    if (c_ && s_) c_->core->drop_send(s_);
    s_.reset();
    c_.reset();
}

// An empty handle answers 0 instead of dereferencing null.
std::uint32_t SendStream::id() const { return s_ ? s_->id : 0; }

// `data` is a view: the caller keeps the bytes alive and unchanged until the awaitable completes.
awaitable<std::expected<void, WriteError>> SendStream::write_all(std::span<const std::uint8_t> data) {
    if (!s_) co_return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
    // These copies keep the connection and the stream alive across the wait, even if this handle
    // is reassigned or destroyed meanwhile.
    auto c = c_;
    auto s = s_;
    co_return co_await c->core->write_all(s, data);
}

std::expected<void, WriteError> SendStream::finish() {
    if (!s_) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
    return c_->core->finish(s_);
}

void SendStream::reset(std::uint64_t code) {
    // An empty handle ignores the call, whereas write_all and finish report ClosedStream.
    if (s_) c_->core->reset(s_, code);
}

awaitable<std::optional<std::uint64_t>> SendStream::stopped() {
    if (!s_) co_return std::nullopt;
    auto c = c_;
    auto s = s_;
    co_return co_await c->core->stopped(s);
}

RecvStream::RecvStream(std::shared_ptr<detail::ConnShared> c, std::shared_ptr<detail::StreamState> s)
    : c_(std::move(c)), s_(std::move(s)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        release();
        c_ = std::move(o.c_);
        s_ = std::move(o.s_);
    }
    return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() noexcept {
    if (c_ && s_) c_->core->drop_recv(s_);
    s_.reset();
    c_.reset();
}

std::uint32_t RecvStream::id() const { return s_ ? s_->id : 0; }

// Turns the multiplexer's result into three outcomes: an error, an empty optional at the end of
// the stream, or the number of bytes placed in `into`. The buffer must stay valid until then.
awaitable<std::expected<std::optional<std::size_t>, ReadError>> RecvStream::read(std::span<std::uint8_t> into) {
    if (!s_) co_return std::unexpected(ReadError{ReadError::Kind::ClosedStream});
    auto c = c_;
    auto s = s_;
    auto r = co_await c->core->read(s, into);
    if (!r) co_return std::unexpected(r.error());
    if (r->end) co_return std::optional<std::size_t>{};
    co_return std::optional<std::size_t>{r->n};
}

// Repeats reads into the unfilled tail until the buffer is full. An empty buffer succeeds at once
// without touching the stream. After a failure, the bytes already read have left the stream and
// lie at the front of `into`.
awaitable<std::expected<void, ReadExactError>> RecvStream::read_exact(std::span<std::uint8_t> into) {
    if (!s_) co_return std::unexpected(ReadExactError{ReadExactError::Kind::ClosedStream});
    auto c = c_;
    auto s = s_;
    std::size_t got = 0;
    while (got < into.size()) {
        auto r = co_await c->core->read(s, into.subspan(got));
        if (!r) {
            const auto& e = r.error();
            // Every case must return: falling out of the switch would reach r->end on a result
            // that holds no value.
            switch (e.kind) {
                case ReadError::Kind::Reset:
                    co_return std::unexpected(ReadExactError{ReadExactError::Kind::Reset, 0, e.code});
                case ReadError::Kind::ClosedStream:
                    co_return std::unexpected(ReadExactError{ReadExactError::Kind::ClosedStream});
                case ReadError::Kind::ConnectionLost:
                    co_return std::unexpected(ReadExactError{ReadExactError::Kind::ConnectionLost, 0, 0, e.reason});
            }
        }
        // Asked for 10 bytes with 4 received before the end, this reports FinishedEarly with
        // bytes_read 4.
        if (r->end) co_return std::unexpected(ReadExactError{ReadExactError::Kind::FinishedEarly, got});
        got += r->n;
    }
    co_return std::expected<void, ReadExactError>{};
}

awaitable<std::expected<std::vector<std::uint8_t>, ReadToEndError>> RecvStream::read_to_end(std::size_t limit) {
    if (!s_) co_return std::unexpected(ReadToEndError{ReadToEndError::Kind::ClosedStream});
    auto c = c_;
    auto s = s_;
    std::vector<std::uint8_t> out;
    for (;;) {
        // One byte beyond the limit is requested so that an overlong stream shows itself. With
        // limit 100 the first read has room for 101 bytes; if exactly 100 arrive, the next has
        // room for 1 and can still meet the end.
        const std::size_t room = std::min<std::size_t>(64 * 1024, limit - out.size() + 1);
        const std::size_t at = out.size();
        out.resize(at + room);
        auto r = co_await c->core->read(s, std::span(out).subspan(at));
        if (!r) {
            const auto& e = r.error();
            switch (e.kind) {
                case ReadError::Kind::Reset:
                    co_return std::unexpected(ReadToEndError{ReadToEndError::Kind::Reset, e.code});
                case ReadError::Kind::ClosedStream:
                    co_return std::unexpected(ReadToEndError{ReadToEndError::Kind::ClosedStream});
                case ReadError::Kind::ConnectionLost:
                    co_return std::unexpected(ReadToEndError{ReadToEndError::Kind::ConnectionLost, 0, e.reason});
            }
        }
        // Cuts off the part of the enlarged buffer that this read did not fill, so out.size()
        // again counts received bytes only.
        out.resize(at + r->n);
        if (r->end) co_return out;
        if (out.size() > limit) co_return std::unexpected(ReadToEndError{ReadToEndError::Kind::TooLong});
    }
}

void RecvStream::stop(std::uint64_t code) {
    if (s_) c_->core->stop(s_, code);
}

}  // namespace tdlib::p2p
