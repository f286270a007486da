/*
 * Carries many streams over one connection as a state machine that does no I/O of its own.
 * Incoming frames enter through on_frame() and on_data() and are applied by apply_locked();
 * outgoing frames gather in out_, which the transport side collects with take_output(). Credit for
 * each stream and for the whole connection bounds the data in both directions, and stream limits
 * bound how many the peer may open. State is guarded by mu_, and the functions ending in _locked
 * expect it held. Waiting coroutines read a wait list's epoch before they test the state, so a
 * change between the test and the wait still wakes them.
 */
#include "tdlib/p2p/detail/mux.hpp"

#include <algorithm>
#include <cstring>

namespace tdlib::p2p::detail {

namespace aw = tdlib::async::detail;
using boost::asio::awaitable;

namespace {
// A stream id is 32 bits with the low two used as flags, which leaves 30 bits for the index.
constexpr std::uint64_t kMaxStreamIndex = (1u << 30) - 1;
}

// The window a peer-opened stream starts with. take_locked() raises it to the full one when a
// handler accepts the stream.
std::uint64_t initial_stream_window(const TransportConfig& t) {
    return std::min(t.stream_receive_window, t.unclaimed_stream_window);
}

std::uint64_t initial_stream_limit(const TransportConfig& t, bool bi) {
    return std::min<std::uint64_t>(bi ? t.max_concurrent_bi_streams : t.max_concurrent_uni_streams,
                                   t.max_unclaimed_streams);
}

// Members initialise in declaration order, and the idle timeout is worked out from cfg_ and peer_,
// so both have to be declared before it.
MuxCore::MuxCore(Params p)
    : dialer_(p.dialer),
      cfg_(p.transport),
      peer_(std::move(p.peer)),
      idle_timeout_([&] {
          const auto mine = cfg_.idle_timeout;
          // The peer's value is capped at 2^40 ms before the cast, so a huge number cannot turn
          // negative.
          const auto theirs = std::chrono::milliseconds(static_cast<std::int64_t>(
              std::min<std::uint64_t>(peer_.idle_timeout_ms, std::uint64_t{1} << 40)));
          // Zero means that side sets no timeout: 0 and 30 s give 30 s, 20 s and 30 s give 20 s,
          // and two zeros stay zero.
          if (mine.count() == 0) return theirs;
          if (theirs.count() == 0) return mine;
          return std::min(mine, theirs);
      }()) {
    peer_max_bi_ = peer_.max_bi;
    peer_max_uni_ = peer_.max_uni;
    local_max_bi_ = initial_stream_limit(cfg_, true);
    local_max_uni_ = initial_stream_limit(cfg_, false);
    conn_send_max_ = peer_.conn_window;
    conn_recv_max_ = cfg_.receive_window;
}

// Bit 0 is clear for the dialler's streams, bit 1 is set for one-way streams, and the index sits
// above them. Indexes start at 1, so the dialler's first two-way stream is 4 and the listener's
// first one-way stream is 1<<2 | 2 | 1 = 7. Id 0 is thus free to mean the connection.
std::uint32_t MuxCore::make_id(bool local, bool bi, std::uint64_t index) const {
    const bool client_initiated = local == dialer_;
    return static_cast<std::uint32_t>(index << 2 | (bi ? 0u : 2u) | (client_initiated ? 0u : 1u));
}

std::shared_ptr<StreamState> MuxCore::new_stream_locked(std::uint32_t id, bool bi, bool local) {
    auto s = std::make_shared<StreamState>();
    s->id = id;
    s->bi = bi;
    s->local = local;
    // Our own streams need no accept. One from the peer stays unreleased until it is taken or
    // refused, even if it has already ended.
    s->accepted = local;
    s->has_send = bi || local;
    s->has_recv = bi || !local;
    s->send_max = peer_.stream_window;
    // Until a handler takes it, a stream the peer opened holds no more than the window announced.
    s->recv_max = local ? cfg_.stream_receive_window : initial_stream_window(cfg_);
    streams_.emplace(id, s);
    return s;
}

// The peer raises its limit as it consumes, so the limit less its window is what it had consumed
// at its last credit. Our own send_window then caps what may be outstanding beyond that: with a
// peer window of 1000, send_window 800 and a limit of 1600, consumed is 600 and we may send up to
// 1400.
std::uint64_t MuxCore::conn_send_limit_locked() const {
    const std::uint64_t peer_consumed = conn_send_max_ - std::min(conn_send_max_, peer_.conn_window);
    return peer_consumed + std::min(peer_.conn_window, cfg_.send_window);
}

// The first reason stands and later ones are ignored. Streams stay in the map with their buffered
// data, so readers can still drain them, while the waiters wake to find close_ set.
void MuxCore::closed_locked(CloseReason why) {
    if (close_) return;
    close_ = std::move(why);
    for (auto& [id, s] : streams_) {
        s->readable.notify_all();
        s->writable.notify_all();
    }
    closed_wl_.notify_all();
    open_wl_.notify_all();
    space_wl_.notify_all();
    output_wl_.notify_all();
}

// Forgets a stream once both directions are over. A finished receive half with unread chunks is
// not over yet. It is called after each step that may end a half, and `released` makes repeated
// calls harmless.
void MuxCore::maybe_release_locked(const std::shared_ptr<StreamState>& s) {
    if (s->released || !s->accepted) return;
    const bool send_over = !s->has_send || s->send_done || s->stop_code;
    const bool recv_over = !s->has_recv || s->reset_code || s->recv_stopped || (s->fin && s->chunks.empty());
    if (!send_over || !recv_over) return;
    s->released = true;
    // This drops the map's own pointer, so callers must pass one they hold themselves; `s` is
    // still used below.
    streams_.erase(s->id);
    // The counters below belong to the limit on streams the peer opens, which ours do not use up.
    if (s->local) return;
    --(s->bi ? taken_open_bi_ : taken_open_uni_);
    ++(s->bi ? released_bi_ : released_uni_);
    raise_stream_limit_locked(s->bi);
}

void MuxCore::take_locked(const std::shared_ptr<StreamState>& s) {
    s->accepted = true;
    ++(s->bi ? taken_open_bi_ : taken_open_uni_);
    if (s->has_recv && !s->fin && !s->reset_code && !s->recv_stopped && !close_) {
        // Limits are running totals from the start of the stream, not increments. If the stream
        // began at 64 and the full window is 256, with nothing consumed, the peer is told 256.
        const std::uint64_t whole = s->consumed + cfg_.stream_receive_window;
        if (whole > s->recv_max) {
            s->recv_max = whole;
            frame::append_u64(out_, frame::Type::Credit, s->id, s->recv_max);
            output_wl_.notify_all();
        }
    }
    raise_stream_limit_locked(s->bi);
}

void MuxCore::raise_stream_limit_locked(bool bi) {
    if (close_) return;
    // Open streams stay within the concurrency limit, and those no handler took within the
    // unclaimed ones: the peer may open one more for each stream taken or gone.
    const std::uint64_t concurrent = bi ? cfg_.max_concurrent_bi_streams : cfg_.max_concurrent_uni_streams;
    const std::uint64_t taken = bi ? taken_open_bi_ : taken_open_uni_;
    // The limit counts streams since the connection began, so released ones are added back. With
    // 100 concurrent and 8 unclaimed it starts at 8, and three accepted streams make it 11. When
    // one of those ends, 1 + min(100, 2 + 8) is still 11, as accepting it had already made room
    // for another.
    const std::uint64_t limit =
        (bi ? released_bi_ : released_uni_) + std::min<std::uint64_t>(concurrent, taken + cfg_.max_unclaimed_streams);
    auto& current = bi ? local_max_bi_ : local_max_uni_;
    if (limit <= current) return;
    current = limit;
    frame::append_u64(out_, bi ? frame::Type::MaxStreamsBi : frame::Type::MaxStreamsUni, 0, current);
    output_wl_.notify_all();
}

// Counts the stream as taken, so that maybe_release_locked() can subtract it again and let the
// peer open another in its place.
void MuxCore::refuse_uni_locked(const std::shared_ptr<StreamState>& s) {
    s->accepted = true;
    ++taken_open_uni_;
    if (!s->recv_stopped && !s->reset_code) {
        if (!s->fin && !close_) {
            frame::append_u64(out_, frame::Type::Stop, s->id, 0);
            // A Stop is sent just while the peer may still be sending; after its Finish there is
            // nothing left to stop.
            output_wl_.notify_all();
        }
        s->recv_stopped = true;
        discard_locked(s);
        s->readable.notify_all();
    }
    maybe_release_locked(s);
}

void MuxCore::refuse_incoming_uni() {
    Lock lk(mu_);
    // Set under the same lock that empties the queue, so a stream arriving later is refused on
    // arrival in apply_locked() and none slips in between.
    refuse_uni_ = true;
    while (!accept_uni_.empty()) {
        auto s = std::move(accept_uni_.front());
        accept_uni_.pop_front();
        refuse_uni_locked(s);
    }
}

void MuxCore::grant_conn_locked(std::uint64_t n) {
    conn_consumed_ += n;
    if (close_) return;
    // Credit goes out when half the window or less remains, which spares a frame per read. With a
    // window of 1000, the first goes out once 500 bytes are consumed and raises the limit to 1500.
    if (conn_recv_max_ - conn_consumed_ <= cfg_.receive_window / 2) {
        conn_recv_max_ = conn_consumed_ + cfg_.receive_window;
        frame::append_u64(out_, frame::Type::Credit, 0, conn_recv_max_);
        output_wl_.notify_all();
    }
}

void MuxCore::consumed_locked(const std::shared_ptr<StreamState>& s, std::size_t n) {
    s->consumed += n;
    // A stream that has ended, or that we stopped, gets no more credit of its own, but its bytes
    // still go back to the connection's window.
    if (!s->fin && !s->reset_code && !s->recv_stopped && !close_ &&
        s->recv_max - s->consumed <= cfg_.stream_receive_window / 2) {
        s->recv_max = s->consumed + cfg_.stream_receive_window;
        frame::append_u64(out_, frame::Type::Credit, s->id, s->recv_max);
        output_wl_.notify_all();
    }
    grant_conn_locked(n);
}

Chunk MuxCore::spare_chunk_locked() {
    if (spare_.empty()) {
        Chunk c;
        // The full frame size is reserved up front, so later small frames can be added to this
        // chunk without a reallocation.
        c.reserve(frame::kMaxData);
        return c;
    }
    auto c = std::move(spare_.back());
    spare_.pop_back();
    return c;
}

void MuxCore::recycle_locked(Chunk&& c) {
    // Past the bound the chunk is left with the caller, who destroys it. clear() keeps the
    // capacity, which is the point of reusing it.
    if (spare_.size() >= kSpareChunks) return;
    c.clear();
    spare_.push_back(std::move(c));
}

void MuxCore::discard_locked(const std::shared_ptr<StreamState>& s) {
    std::uint64_t n = 0;
    for (const auto& c : s->chunks) n += c.size();
    // The part of the first chunk already read was counted when it was read. Chunks of 100 and 50
    // with 30 read give back 120.
    n -= s->head_offset;
    for (auto& c : s->chunks) recycle_locked(std::move(c));
    s->chunks.clear();
    s->head_offset = 0;
    s->consumed += n;
    // Unread bytes return to the connection's window even though nobody read them, or dropped
    // streams would use it up for the others.
    if (n) grant_conn_locked(n);
}

awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionError>> MuxCore::open(bool bi) {
    for (;;) {
        const auto ep = open_wl_.epoch();
        {
            Lock lk(mu_);
            if (close_) co_return std::unexpected(ConnectionError{*close_});
            auto& opened = bi ? opened_bi_ : opened_uni_;
            const auto limit = std::min(bi ? peer_max_bi_ : peer_max_uni_, kMaxStreamIndex);
            if (opened < limit) {
                // The index is taken and the open frame queued under one lock, so opens leave in
                // index order; the receiving side rejects a gap.
                const auto id = make_id(true, bi, ++opened);
                auto s = new_stream_locked(id, bi, true);
                // Queued ahead of the credit below, since credit for a stream the peer does not
                // know yet is an error there.
                frame::append_empty(out_, bi ? frame::Type::OpenBi : frame::Type::OpenUni, id);
                // The peer started this stream at the window it was told for its own; ours are
                // read from the start.
                if (bi && s->recv_max > initial_stream_window(cfg_))
                    frame::append_u64(out_, frame::Type::Credit, id, s->recv_max);
                claimed_.store(true, std::memory_order_relaxed);
                output_wl_.notify_all();
                co_return s;
            }
        }
        co_await aw::wait({&open_wl_, ep});
    }
}

awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionError>> MuxCore::accept(bool bi) {
    for (;;) {
        const auto ep = open_wl_.epoch();
        {
            Lock lk(mu_);
            auto& q = bi ? accept_bi_ : accept_uni_;
            // Streams that arrived before a close are still handed out; the close is reported once
            // the queue is empty.
            if (!q.empty()) {
                auto s = std::move(q.front());
                q.pop_front();
                take_locked(s);
                claimed_.store(true, std::memory_order_relaxed);
                // The peer may have ended the stream while it was queued. Its release was held
                // back until now because it was not accepted.
                maybe_release_locked(s);
                co_return s;
            }
            if (close_) co_return std::unexpected(ConnectionError{*close_});
        }
        co_await aw::wait({&open_wl_, ep});
    }
}

// Returns once every byte is queued in out_, which does not mean sent. `pos` survives the waits,
// so a write larger than the credit goes out in pieces, and an error may come after some of the
// data was queued.
awaitable<std::expected<void, WriteError>> MuxCore::write_all(const std::shared_ptr<StreamState>& s,
                                                              std::span<const std::uint8_t> data) {
    std::size_t pos = 0;
    for (;;) {
        const auto ep_stream = s->writable.epoch();
        const auto ep_space = space_wl_.epoch();
        {
            Lock lk(mu_);
            if (s->stop_code) co_return std::unexpected(WriteError{WriteError::Kind::Stopped, *s->stop_code, {}});
            if (s->send_done || !s->has_send) co_return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
            if (close_) co_return std::unexpected(WriteError{WriteError::Kind::ConnectionLost, 0, *close_});
            bool queued = false;
            while (pos < data.size()) {
                // Frame headers and control frames can carry out_ past the buffer size, so this
                // test also keeps the subtraction below from wrapping.
                if (out_.size() >= cfg_.send_buffer) break;
                const std::uint64_t stream_credit = s->send_max - std::min(s->send_max, s->send_offset);
                const std::uint64_t limit = conn_send_limit_locked();
                const std::uint64_t conn_credit = limit - std::min(limit, conn_sent_);
                // The tightest bound sets the piece: with 5000 of stream credit, 3000 of
                // connection credit and 10000 bytes left, at most 3000 go now. Zero means waiting
                // for whichever bound is used up.
                const std::uint64_t n = std::min<std::uint64_t>(
                    {stream_credit, conn_credit, data.size() - pos, frame::kMaxData, cfg_.send_buffer - out_.size()});
                if (n == 0) break;
                frame::append_data(out_, s->id, data.subspan(pos, static_cast<std::size_t>(n)));
                s->send_offset += n;
                conn_sent_ += n;
                pos += static_cast<std::size_t>(n);
                queued = true;
            }
            if (queued) output_wl_.notify_all();
            if (pos == data.size()) co_return std::expected<void, WriteError>{};
        }
        // Stream credit and a Stop signal the first list; connection credit and a drained buffer
        // signal the second. A close signals both.
        co_await aw::wait({&s->writable, ep_stream}, {&space_wl_, ep_space});
    }
}

std::expected<void, WriteError> MuxCore::finish(const std::shared_ptr<StreamState>& s) {
    Lock lk(mu_);
    if (s->stop_code) return std::unexpected(WriteError{WriteError::Kind::Stopped, *s->stop_code, {}});
    if (s->send_done || !s->has_send) return std::unexpected(WriteError{WriteError::Kind::ClosedStream});
    if (close_) return std::unexpected(WriteError{WriteError::Kind::ConnectionLost, 0, *close_});
    // Data already in out_ goes ahead of the Finish, as frames leave in the order they were
    // queued.
    s->send_done = true;
    frame::append_empty(out_, frame::Type::Finish, s->id);
    output_wl_.notify_all();
    s->writable.notify_all();  // a `stopped()` waiter learns the half has ended
    maybe_release_locked(s);
    return {};
}

// Does nothing when the sending half is already over. Data queued earlier is not withdrawn, but on
// a Reset the receiver discards what it has not read.
void MuxCore::reset(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
    Lock lk(mu_);
    if (!s->has_send || s->send_done || s->stop_code || close_) return;
    s->send_done = true;
    frame::append_u64(out_, frame::Type::Reset, s->id, code);
    output_wl_.notify_all();
    s->writable.notify_all();
    maybe_release_locked(s);
}

// Gives the peer's code if it stopped the stream, and nothing if the half ended another way or the
// connection closed. The code is tested first, so it is still reported after a close.
awaitable<std::optional<std::uint64_t>> MuxCore::stopped(const std::shared_ptr<StreamState>& s) {
    for (;;) {
        const auto ep = s->writable.epoch();
        {
            Lock lk(mu_);
            if (s->stop_code) co_return s->stop_code;
            if (close_ || s->released || s->send_done) co_return std::nullopt;
        }
        co_await aw::wait({&s->writable, ep});
    }
}

awaitable<std::expected<ReadChunk, ReadError>> MuxCore::read(const std::shared_ptr<StreamState>& s,
                                                             std::span<std::uint8_t> into) {
    for (;;) {
        const auto ep = s->readable.epoch();
        {
            Lock lk(mu_);
            if (!s->has_recv) co_return std::unexpected(ReadError{ReadError::Kind::ClosedStream});
            if (s->reset_code) co_return std::unexpected(ReadError{ReadError::Kind::Reset, *s->reset_code, {}});
            if (s->recv_stopped) co_return std::unexpected(ReadError{ReadError::Kind::ClosedStream});
            // An empty buffer gets an empty result without the end mark, even at the end of the
            // stream.
            if (into.empty()) co_return ReadChunk{};
            // What arrived before a close stays readable.
            if (!s->chunks.empty()) {
                std::size_t n = 0;
                // Fills the buffer across chunks. Chunks of 100 and 50 read into 120 bytes give
                // all of the first and 20 of the second, leaving head_offset at 20.
                while (n < into.size() && !s->chunks.empty()) {
                    auto& c = s->chunks.front();
                    const std::size_t k = std::min(into.size() - n, c.size() - s->head_offset);
                    std::memcpy(into.data() + n, c.data() + s->head_offset, k);
                    n += k;
                    s->head_offset += k;
                    if (s->head_offset == c.size()) {
                        recycle_locked(std::move(c));
                        s->chunks.pop_front();
                        s->head_offset = 0;
                    }
                }
                consumed_locked(s, n);
                // Reading the last bytes of a finished stream is what ends its receive half.
                maybe_release_locked(s);
                co_return ReadChunk{n, false};
            }
            // Tested after the chunks, so the end is reported once everything before it has been
            // read.
            if (s->fin) co_return ReadChunk{0, true};
            if (close_) co_return std::unexpected(ReadError{ReadError::Kind::ConnectionLost, 0, *close_});
        }
        co_await aw::wait({&s->readable, ep});
    }
}

// Ends reading from our side. Data the peer sent before the Stop reaches it is counted and dropped
// in apply_locked().
void MuxCore::stop(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
    Lock lk(mu_);
    if (!s->has_recv || s->recv_stopped || s->reset_code) return;
    if (!s->fin && !close_) {
        frame::append_u64(out_, frame::Type::Stop, s->id, code);
        output_wl_.notify_all();
    }
    s->recv_stopped = true;
    discard_locked(s);
    s->readable.notify_all();
    maybe_release_locked(s);
}

// Ends the sending half with a Finish if nothing else has ended it.
void MuxCore::drop_send(const std::shared_ptr<StreamState>& s) {
    {
        // The scope ends before finish(), which locks mu_ itself. The state may change in between,
        // so finish() tests it again and its result is ignored.
        Lock lk(mu_);
        if (!s->has_send || s->send_done || s->stop_code || close_) return;
    }
    (void)finish(s);
}

void MuxCore::drop_recv(const std::shared_ptr<StreamState>& s) {
    {
        Lock lk(mu_);
        // An ended, fully read stream needs no Stop, so the half is just marked over.
        if (s->fin && s->chunks.empty()) {
            s->recv_stopped = true;
            maybe_release_locked(s);
            return;
        }
    }
    stop(s, 0);
}

void MuxCore::close(std::uint64_t code, std::string_view reason) {
    Lock lk(mu_);
    if (close_) return;
    // Queued before close_ is set, since frames are no longer added after that. Output queued
    // earlier still goes out first.
    frame::append_close(out_, code, reason);
    close_queued_ = true;
    closed_locked(CloseReason{CloseReason::Kind::LocallyClosed, code, std::string(reason)});
}

std::optional<CloseReason> MuxCore::close_reason() const {
    Lock lk(mu_);
    return close_;
}

awaitable<CloseReason> MuxCore::closed() {
    for (;;) {
        const auto ep = closed_wl_.epoch();
        {
            Lock lk(mu_);
            if (close_) co_return *close_;
        }
        co_await aw::wait({&closed_wl_, ep});
    }
}

std::expected<void, std::string> MuxCore::on_frame(const frame::Frame& f) {
    Lock lk(mu_);
    return apply_locked(f, nullptr);
}

// Must follow a batch of on_data() calls, which only note the streams whose readers are due;
// without it those readers would sleep on. One wake then serves many frames.
void MuxCore::wake_readers() {
    std::vector<std::shared_ptr<StreamState>> due;
    {
        Lock lk(mu_);
        if (wake_due_.empty()) return;
        due.swap(wake_due_);
        // Cleared under the lock, so data arriving from here on lists the stream again.
        for (const auto& s : due) s->wake_due = false;
    }
    for (const auto& s : due) s->readable.notify_all();
}

Chunk MuxCore::take_chunk() {
    Lock lk(mu_);
    return spare_chunk_locked();
}

// The caller's chunk may be moved into the stream, saving a copy. Where the data fits in the last
// chunk it is copied instead.
std::expected<void, std::string> MuxCore::on_data(std::uint32_t stream, Chunk&& payload) {
    Lock lk(mu_);
    const frame::Frame f{frame::Type::Data, stream, payload, frame::kHeaderSize + payload.size()};
    return apply_locked(f, &payload);
}

// An error text means the peer broke the protocol. It is handed to the caller, and the connection
// is not closed here. `owned` is the chunk on_data() offers, or null when the payload has to be
// copied.
std::expected<void, std::string> MuxCore::apply_locked(const frame::Frame& f, Chunk* owned) {
    using T = frame::Type;
    if (close_) return {};  // everything after a close is dropped
    switch (f.type) {
        case T::Hello: return std::unexpected(std::string("repeated opening exchange"));
        case T::Ping:
            // Just the latest ping is remembered, so many pings between two take_output() calls
            // cost a single Pong.
            pong_due_ = f.u64();
            output_wl_.notify_all();
            return {};
        case T::Pong: return {};
        case T::Close: {
            closed_locked(CloseReason{CloseReason::Kind::ApplicationClosed, f.u64(), frame::close_reason_text(f.payload)});
            return {};
        }
        case T::MaxStreamsBi:
        case T::MaxStreamsUni: {
            auto& m = f.type == T::MaxStreamsBi ? peer_max_bi_ : peer_max_uni_;
            // Limits only grow; a smaller or repeated value changes nothing.
            if (f.u64() > m) {
                m = f.u64();
                open_wl_.notify_all();
            }
            return {};
        }
        case T::OpenBi:
        case T::OpenUni: {
            const bool bi = f.type == T::OpenBi;
            const bool client_initiated = (f.stream & 1u) == 0;
            if (client_initiated == dialer_) return std::unexpected(std::string("stream opened with our own id"));
            if (((f.stream & 2u) == 0) != bi) return std::unexpected(std::string("stream id of the wrong kind"));
            auto& opened = bi ? remote_bi_ : remote_uni_;
            const std::uint64_t index = f.stream >> 2;
            // Opening without gaps lets one number per kind tell, further down, a stream that is
            // gone from one that never existed.
            if (index != opened + 1) return std::unexpected(std::string("stream opened out of order"));
            if (index > (bi ? local_max_bi_ : local_max_uni_))
                return std::unexpected(std::string("stream limit exceeded"));
            opened = index;
            auto s = new_stream_locked(f.stream, bi, false);
            if (!bi && refuse_uni_) {
                refuse_uni_locked(s);
                return {};
            }
            (bi ? accept_bi_ : accept_uni_).push_back(std::move(s));
            open_wl_.notify_all();
            return {};
        }
        default: break;
    }

    // Stream frames, and credit (stream 0: the connection).
    if (f.type == T::Credit && f.stream == 0) {
        // The value is a running total, so an older, smaller one is ignored.
        if (f.u64() > conn_send_max_) {
            conn_send_max_ = f.u64();
            space_wl_.notify_all();
        }
        return {};
    }
    const auto it = streams_.find(f.stream);
    if (it == streams_.end()) {
        // A stream that was here and is gone: late frames are dropped, data still counts.
        const bool local = ((f.stream & 1u) == 0) == dialer_;
        const bool bi = (f.stream & 2u) == 0;
        const std::uint64_t index = f.stream >> 2;
        const std::uint64_t known = local ? (bi ? opened_bi_ : opened_uni_) : (bi ? remote_bi_ : remote_uni_);
        // With 5 streams opened, a missing index 3 was released and its frame is merely late,
        // while index 6 is an error.
        if (index == 0 || index > known) return std::unexpected(std::string("frame for an unknown stream"));
        if (f.type == T::Data) {
            if (conn_received_ + f.payload.size() > conn_recv_max_)
                return std::unexpected(std::string("connection flow control exceeded"));
            conn_received_ += f.payload.size();
            // Given back at once, as no reader will ever consume it; otherwise the connection's
            // window would shrink for good.
            grant_conn_locked(f.payload.size());
        }
        return {};
    }
    // A copy of the pointer, because releasing the stream erases the map entry it came from.
    const auto s = it->second;
    switch (f.type) {
        case T::Data: {
            if (!s->has_recv) return std::unexpected(std::string("data on a send-only stream"));
            if (s->fin) return std::unexpected(std::string("data after the end of a stream"));
            const auto n = f.payload.size();
            // Both limits are tested before either counter moves. Landing exactly on a limit is
            // allowed.
            if (s->received + n > s->recv_max) return std::unexpected(std::string("stream flow control exceeded"));
            if (conn_received_ + n > conn_recv_max_)
                return std::unexpected(std::string("connection flow control exceeded"));
            s->received += n;
            conn_received_ += n;
            if (s->recv_stopped || s->reset_code) {
                s->consumed += n;
                grant_conn_locked(n);
                return {};
            }
            // Small frames share a chunk, so what is held stays close to the window.
            bool kept = false;
            // With a capacity of 100 and 90 used, 10 bytes join the last chunk and 20 start a new
            // one.
            if (s->chunks.empty() || s->chunks.back().capacity() - s->chunks.back().size() < n) {
                kept = owned != nullptr;
                s->chunks.push_back(kept ? std::move(*owned) : spare_chunk_locked());
            }
            if (!kept) {
                auto& back = s->chunks.back();
                back.insert(back.end(), f.payload.begin(), f.payload.end());
            }
            if (!owned) {
                s->readable.notify_all();
            } else if (!s->wake_due) {
                // The flag lists the stream once, however many frames arrive before
                // wake_readers().
                s->wake_due = true;
                wake_due_.push_back(s);
            }
            return {};
        }
        case T::Finish:
            if (!s->has_recv) return std::unexpected(std::string("finish on a send-only stream"));
            s->fin = true;
            s->readable.notify_all();
            maybe_release_locked(s);
            return {};
        case T::Reset:
            if (!s->has_recv) return std::unexpected(std::string("reset on a send-only stream"));
            // A Reset after the Finish is ignored, so data that arrived whole stays readable.
            // Otherwise unread data is dropped and its credit returned.
            if (!s->fin && !s->reset_code && !s->recv_stopped) {
                s->reset_code = f.u64();
                discard_locked(s);
            }
            s->fin = true;
            s->readable.notify_all();
            maybe_release_locked(s);
            return {};
        case T::Stop:
            if (!s->has_send) return std::unexpected(std::string("stop on a receive-only stream"));
            // A Stop after our own Finish or Reset leaves no code, and the first code stands.
            if (!s->send_done && !s->stop_code) s->stop_code = f.u64();
            s->writable.notify_all();
            maybe_release_locked(s);
            return {};
        case T::Credit:
            if (!s->has_send) return std::unexpected(std::string("credit on a receive-only stream"));
            if (f.u64() > s->send_max) {
                s->send_max = f.u64();
                s->writable.notify_all();
            }
            return {};
        default: return std::unexpected(std::string("unexpected frame"));
    }
}

// Hands over what is queued by swapping buffers, so the memory of `out` is reused for the next
// frames. This still works after a close, which lets the Close frame leave.
bool MuxCore::take_output(std::vector<std::uint8_t>& out) {
    out.clear();
    Lock lk(mu_);
    if (pong_due_ && !close_) frame::append_u64(out_, frame::Type::Pong, 0, *pong_due_);
    pong_due_.reset();
    if (out_.empty()) return false;
    out.swap(out_);
    // Counted as queued until on_written() reports the write done, so that must be called after
    // each batch.
    in_flight_ = out.size();
    space_wl_.notify_all();
    return true;
}

void MuxCore::on_written() {
    Lock lk(mu_);
    in_flight_ = 0;
}

// Queues no Close frame, as the transport is gone. If a close was already recorded, its reason is
// kept.
void MuxCore::on_transport_closed(CloseReason why) {
    Lock lk(mu_);
    closed_locked(std::move(why));
}

bool MuxCore::output_backlogged() const {
    Lock lk(mu_);
    // Stream data alone never passes the send buffer; what is beyond it are control frames.
    return out_.size() > cfg_.send_buffer + cfg_.control_backlog;
}

std::size_t MuxCore::queued_output() const {
    Lock lk(mu_);
    return out_.size() + in_flight_;
}

std::uint64_t MuxCore::unread_bytes() const {
    Lock lk(mu_);
    // Dropped and discarded bytes count as consumed, so this is what sits in streams waiting for a
    // reader.
    return conn_received_ - conn_consumed_;
}

void MuxCore::queue_ping() {
    Lock lk(mu_);
    if (close_) return;
    frame::append_u64(out_, frame::Type::Ping, 0, ++ping_seq_);
    output_wl_.notify_all();
}

}  // namespace tdlib::p2p::detail
