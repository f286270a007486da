#pragma once
// An in-process stand-in for peer connections: byte streams over bounded channels, so the
// transfer logic can be driven (and broken) deterministically.

#include <deque>
#include <memory>
#include <optional>

#include "tdlib/async/mpsc.hpp"
#include "tdlib/blobs/transfer.hpp"

namespace blobs_test {

using namespace tdlib::blobs;
namespace mpsc = tdlib::async::mpsc;

class MemoryStream final : public ByteStream {
public:
    MemoryStream(mpsc::Sender<Bytes> tx, mpsc::Receiver<Bytes> rx) : tx_(std::move(tx)), rx_(std::move(rx)) {}

    // After this many bytes written the stream breaks: writes fail and the peer sees the end.
    std::optional<std::size_t> cut_after;

    boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) override {
        if (!tx_) co_return std::unexpected(std::string("stream finished"));
        if (cut_after) {
            const std::size_t room = *cut_after - std::min(*cut_after, written_);
            if (data.size() > room) {
                if (room > 0) {
                    Bytes piece(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
                    (void)co_await tx_->send(std::move(piece));
                }
                written_ += room;
                tx_.reset();
                co_return std::unexpected(std::string("connection lost"));
            }
        }
        written_ += data.size();
        // Pieces of at most 64 KiB, as a transport would deliver them.
        for (std::size_t off = 0; off < data.size(); off += 65536) {
            const auto end = std::min(data.size(), off + 65536);
            Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(end));
            if (!co_await tx_->send(std::move(piece)))
                co_return std::unexpected(std::string("peer stopped reading"));
        }
        co_return IoResult<void>{};
    }

    IoResult<void> finish() override {
        tx_.reset();
        return {};
    }

    boost::asio::awaitable<IoResult<std::optional<std::size_t>>> read(std::span<std::uint8_t> into) override {
        while (pending_.empty()) {
            auto next = co_await rx_.recv();
            if (!next) co_return std::optional<std::size_t>{};
            pending_.insert(pending_.end(), next->begin(), next->end());
        }
        const std::size_t n = std::min(into.size(), pending_.size());
        std::copy_n(pending_.begin(), n, into.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return std::optional<std::size_t>{n};
    }

private:
    std::optional<mpsc::Sender<Bytes>> tx_;
    mpsc::Receiver<Bytes> rx_;
    std::deque<std::uint8_t> pending_;
    std::size_t written_ = 0;
};

inline std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> stream_pair() {
    auto [atx, brx] = mpsc::channel<Bytes>(16);
    auto [btx, arx] = mpsc::channel<Bytes>(16);
    return {std::make_unique<MemoryStream>(std::move(atx), std::move(arx)),
            std::make_unique<MemoryStream>(std::move(btx), std::move(brx))};
}

// One side of a connection; the other side's accept_stream yields the streams this side opens.
class MemoryConnection final : public PeerConnection {
public:
    MemoryConnection(NodeId remote, mpsc::Sender<std::unique_ptr<ByteStream>> to_peer,
                     mpsc::Receiver<std::unique_ptr<ByteStream>> from_peer, std::shared_ptr<bool> link_closed)
        : remote_(remote), to_peer_(std::move(to_peer)), from_peer_(std::move(from_peer)), closed_(std::move(link_closed)) {}

    // Every stream this side opens from now on breaks after this many bytes written by the peer.
    std::optional<std::size_t> peer_cut_after;

    NodeId remote_id() const override { return remote_; }

    boost::asio::awaitable<IoResult<std::unique_ptr<ByteStream>>> open_stream() override {
        if (!to_peer_ || *closed_) co_return std::unexpected(std::string("connection closed"));
        auto [mine, theirs] = stream_pair();
        theirs->cut_after = peer_cut_after;
        std::unique_ptr<ByteStream> stream = std::move(theirs);
        if (!co_await to_peer_->send(std::move(stream)))
            co_return std::unexpected(std::string("connection closed"));
        co_return std::unique_ptr<ByteStream>(std::move(mine));
    }

    boost::asio::awaitable<std::optional<std::unique_ptr<ByteStream>>> accept_stream() override {
        if (*closed_) co_return std::nullopt;
        auto s = co_await from_peer_.recv();
        if (*closed_) co_return std::nullopt;
        co_return s;
    }

    // Ends the connection for both sides: streams not yet accepted are dropped, so their
    // openers read the end.
    void close(std::uint64_t, std::string_view) override {
        *closed_ = true;
        to_peer_.reset();
        while (from_peer_.try_recv()) {
        }
    }

private:
    NodeId remote_;
    std::optional<mpsc::Sender<std::unique_ptr<ByteStream>>> to_peer_;
    mpsc::Receiver<std::unique_ptr<ByteStream>> from_peer_;
    std::shared_ptr<bool> closed_;
};

// A connection between `a` and `b`: first is a's side (its remote is b), second b's side.
inline std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> connection_pair(NodeId a, NodeId b) {
    auto [atx, brx] = mpsc::channel<std::unique_ptr<ByteStream>>(16);
    auto [btx, arx] = mpsc::channel<std::unique_ptr<ByteStream>>(16);
    auto closed = std::make_shared<bool>(false);
    return {std::make_shared<MemoryConnection>(b, std::move(atx), std::move(arx), closed),
            std::make_shared<MemoryConnection>(a, std::move(btx), std::move(brx), closed)};
}

}  // namespace blobs_test
