#pragma once
// The stream multiplexer of one connection, without any I/O: the I/O driver feeds it received
// frames and takes the bytes it queues; application tasks open, write, read and close through it.
// One mutex guards everything; waiters park on wait lists and never hold the lock across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/detail/wait.hpp"
#include "tdlib/p2p/frame.hpp"
#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p::detail {

using Clock = std::chrono::steady_clock;

// An allocator whose resize leaves new bytes uninitialised: a received payload is read over them.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
        else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
// Received bytes of one stream, in arrival order.
using Chunk = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

struct StreamState {
    std::uint32_t id = 0;
    bool bi = false;
    bool local = false;  // opened by this side

    // Sending half.
    bool has_send = false;
    bool send_done = false;  // finished or reset here
    std::optional<std::uint64_t> stop_code;
    std::uint64_t send_offset = 0;
    std::uint64_t send_max = 0;
    async::detail::WaitList writable;

    // Receiving half.
    bool has_recv = false;
    std::deque<Chunk> chunks;
    std::size_t head_offset = 0;
    std::uint64_t received = 0;
    std::uint64_t consumed = 0;
    std::uint64_t recv_max = 0;
    bool fin = false;
    std::optional<std::uint64_t> reset_code;
    bool recv_stopped = false;  // stopped here; what arrives is dropped
    async::detail::WaitList readable;

    bool accepted = false;  // handed to the application (always true for local streams)
    bool released = false;  // gone from the stream table; its stream credit returned
    bool wake_due = false;  // data arrived and its reader has not been told yet
};

// What this side announces in its opening exchange for the streams the peer opens: the window of
// each, and how many of each kind the peer may open, until a handler takes them. A stream a
// handler takes gets the whole stream window; one it never takes holds at most this.
std::uint64_t initial_stream_window(const TransportConfig& t);
std::uint64_t initial_stream_limit(const TransportConfig& t, bool bi);

// Result of one read: bytes copied, or the end of the stream (0 with `end`).
struct ReadChunk {
    std::size_t n = 0;
    bool end = false;
};

class MuxCore {
public:
    struct Params {
        bool dialer = false;
        TransportConfig transport;
        frame::Hello peer;  // the peer's opening exchange
    };
    explicit MuxCore(Params p);
    MuxCore(const MuxCore&) = delete;
    MuxCore& operator=(const MuxCore&) = delete;

    // --- application side ---
    boost::asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionError>> open(bool bi);
    boost::asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionError>> accept(bool bi);
    boost::asio::awaitable<std::expected<void, WriteError>> write_all(const std::shared_ptr<StreamState>& s,
                                                                      std::span<const std::uint8_t> data);
    std::expected<void, WriteError> finish(const std::shared_ptr<StreamState>& s);
    void reset(const std::shared_ptr<StreamState>& s, std::uint64_t code);
    // Waits until the peer stops the stream (its code) or the sending half ends otherwise (nullopt).
    boost::asio::awaitable<std::optional<std::uint64_t>> stopped(const std::shared_ptr<StreamState>& s);
    boost::asio::awaitable<std::expected<ReadChunk, ReadError>> read(const std::shared_ptr<StreamState>& s,
                                                                     std::span<std::uint8_t> into);
    void stop(const std::shared_ptr<StreamState>& s, std::uint64_t code);
    // Drop of a user handle: the sending half finishes, the receiving half stops with code 0.
    void drop_send(const std::shared_ptr<StreamState>& s);
    void drop_recv(const std::shared_ptr<StreamState>& s);
    // Nothing here reads unidirectional streams: those the peer opened, and those it opens
    // from now on, are stopped at once.
    void refuse_incoming_uni();
    // Whether the application took a stream the peer opened, or opened one.
    bool claimed() const noexcept { return claimed_.load(std::memory_order_relaxed); }

    void close(std::uint64_t code, std::string_view reason);
    std::optional<CloseReason> close_reason() const;
    boost::asio::awaitable<CloseReason> closed();

    // --- I/O side ---
    // Applies one received frame; an error text is a protocol violation (the connection must end).
    std::expected<void, std::string> on_frame(const frame::Frame& f);
    // A buffer (empty, room for the largest payload) to read a data frame's payload into.
    Chunk take_chunk();
    // Applies a data frame whose payload was read into `payload`: the stream may keep the buffer
    // itself (it is then moved from), which spares a copy. The stream's reader is told at the next
    // wake_readers(), so a run of frames wakes it once.
    std::expected<void, std::string> on_data(std::uint32_t stream, Chunk&& payload);
    void wake_readers();
    // Moves the queued bytes into `out` (cleared first); true when there were any.
    bool take_output(std::vector<std::uint8_t>& out);
    // The bytes taken last have left for the socket.
    void on_written();
    // The transport ended; the first reason set wins.
    void on_transport_closed(CloseReason why);
    // Whether the close frame has been queued and everything before it taken: the driver may end.
    // Queues a keep-alive ping.
    void queue_ping();
    // Control frames are queued past the send buffer by more than the backlog allows: the peer
    // is not reading, and its frames wait until the output drains.
    bool output_backlogged() const;
    // Bytes queued for the socket and not yet written.
    std::size_t queued_output() const;
    // Bytes received on streams and not yet taken by their readers.
    std::uint64_t unread_bytes() const;

    async::detail::WaitList& output_ready() noexcept { return output_wl_; }
    async::detail::WaitList& output_taken() noexcept { return space_wl_; }
    async::detail::WaitList& close_list() noexcept { return closed_wl_; }
    std::chrono::milliseconds idle_timeout() const noexcept { return idle_timeout_; }

private:
    using Lock = std::unique_lock<std::mutex>;

    std::uint32_t make_id(bool local, bool bi, std::uint64_t index) const;
    void queue_frame_locked() { output_wl_.notify_all(); }
    void maybe_release_locked(const std::shared_ptr<StreamState>& s);
    // Marks a stream the peer opened as taken: it gets the whole stream window.
    void take_locked(const std::shared_ptr<StreamState>& s);
    // Raises the number of streams of a kind the peer may open to what the taken and the
    // released ones allow.
    void raise_stream_limit_locked(bool bi);
    void refuse_uni_locked(const std::shared_ptr<StreamState>& s);
    void consumed_locked(const std::shared_ptr<StreamState>& s, std::size_t n);
    void discard_locked(const std::shared_ptr<StreamState>& s);
    // Receive chunks are reused: a fresh one per data frame would cost page faults at speed.
    Chunk spare_chunk_locked();
    void recycle_locked(Chunk&& c);
    void grant_conn_locked(std::uint64_t n);
    void closed_locked(CloseReason why);
    std::expected<void, std::string> apply_locked(const frame::Frame& f, Chunk* owned);
    std::uint64_t conn_send_limit_locked() const;
    std::shared_ptr<StreamState> new_stream_locked(std::uint32_t id, bool bi, bool local);

    const bool dialer_;
    const TransportConfig cfg_;
    const frame::Hello peer_;
    const std::chrono::milliseconds idle_timeout_;

    mutable std::mutex mu_;
    std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> accept_bi_, accept_uni_;
    std::uint64_t opened_bi_ = 0, opened_uni_ = 0;          // by this side
    std::uint64_t peer_max_bi_ = 0, peer_max_uni_ = 0;      // what the peer allows us
    std::uint64_t remote_bi_ = 0, remote_uni_ = 0;          // opened by the peer
    std::uint64_t local_max_bi_ = 0, local_max_uni_ = 0;    // what we allow the peer
    // Streams the peer opened that were taken and are still open, and that are gone, per kind.
    std::uint64_t taken_open_bi_ = 0, taken_open_uni_ = 0;
    std::uint64_t released_bi_ = 0, released_uni_ = 0;
    bool refuse_uni_ = false;
    std::atomic<bool> claimed_{false};
    std::uint64_t conn_sent_ = 0, conn_send_max_ = 0;
    std::uint64_t conn_received_ = 0, conn_consumed_ = 0, conn_recv_max_ = 0;
    std::vector<std::uint8_t> out_;
    static constexpr std::size_t kSpareChunks = 16;
    std::vector<Chunk> spare_;
    std::vector<std::shared_ptr<StreamState>> wake_due_;
    std::size_t in_flight_ = 0;  // bytes taken by the driver and not yet written
    std::optional<CloseReason> close_;
    bool close_queued_ = false;
    std::uint64_t ping_seq_ = 0;
    // Only the latest ping is answered: a flood of them costs one pending answer.
    std::optional<std::uint64_t> pong_due_;

    async::detail::WaitList output_wl_;  // bytes queued, or closing
    async::detail::WaitList space_wl_;   // send buffer or connection credit freed
    async::detail::WaitList open_wl_;    // stream credit, or a stream to accept
    async::detail::WaitList closed_wl_;
};

}  // namespace tdlib::p2p::detail
