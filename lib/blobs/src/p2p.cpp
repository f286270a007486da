/*
 * Adapts p2p connections and streams to the PeerConnection and ByteStream interfaces, so code
 * written against those can run over a p2p endpoint. Dialled connections from
 * EndpointDialer::connect and incoming ones given to ProviderHandler::accept both go through
 * wrap_connection, and streams opened or accepted on the result are wrapped in turn. Ownership
 * moves into the wrapper at each step. Errors leave as plain strings, except in accept_stream,
 * which has no room for one.
 */
#include "tdlib/blobs/p2p.hpp"

#include "tdlib/blobs/protocol.hpp"

namespace tdlib::blobs {

namespace asio = boost::asio;

NodeId node_id(const p2p::EndpointId& id) { return NodeId{id.bytes}; }
p2p::EndpointId endpoint_id(const NodeId& id) { return p2p::EndpointId{id.bytes}; }

namespace {

class EndpointStream final : public ByteStream {
public:
    EndpointStream(p2p::SendStream send, p2p::RecvStream recv) : send_(std::move(send)), recv_(std::move(recv)) {}

    // The span is borrowed, so the caller must keep its bytes alive until the await completes.
    asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) override {
        auto r = co_await send_.write_all(data);
        if (!r) co_return std::unexpected(r.error().to_string());
        co_return IoResult<void>{};
    }

    IoResult<void> finish() override {
        auto r = send_.finish();
        if (!r) return std::unexpected(r.error().to_string());
        return {};
    }

    // Three outcomes stay distinct for the caller: an error, an empty optional, and a byte count.
    asio::awaitable<IoResult<std::optional<std::size_t>>> read(std::span<std::uint8_t> into) override {
        auto r = co_await recv_.read(into);
        if (!r) co_return std::unexpected(r.error().to_string());
        co_return *r;
    }

private:
    p2p::SendStream send_;
    p2p::RecvStream recv_;
};

class EndpointConnection final : public PeerConnection {
public:
    explicit EndpointConnection(p2p::Connection conn) : conn_(std::move(conn)) {}

    NodeId remote_id() const override { return node_id(conn_.remote_id()); }

    asio::awaitable<IoResult<std::unique_ptr<ByteStream>>> open_stream() override {
        auto s = co_await conn_.open_bi();
        if (!s) co_return std::unexpected(s.error().to_string());
        co_return std::unique_ptr<ByteStream>(std::make_unique<EndpointStream>(std::move(s->first), std::move(s->second)));
    }

    asio::awaitable<std::optional<std::unique_ptr<ByteStream>>> accept_stream() override {
        auto s = co_await conn_.accept_bi();
        // The error is dropped here, so a caller learns that no stream came but not why.
        if (!s) co_return std::nullopt;
        co_return std::unique_ptr<ByteStream>(std::make_unique<EndpointStream>(std::move(s->first), std::move(s->second)));
    }

    void close(std::uint64_t code, std::string_view reason) override { conn_.close(code, reason); }

private:
    p2p::Connection conn_;
};

}  // namespace

std::shared_ptr<PeerConnection> wrap_connection(p2p::Connection conn) {
    return std::make_shared<EndpointConnection>(std::move(conn));
}

asio::awaitable<IoResult<std::shared_ptr<PeerConnection>>> EndpointDialer::connect(const NodeId& provider) {
    p2p::DialAddress addr;
    // The id is copied before the first suspension, but an asio coroutine starts only when
    // awaited, so `provider` must live until then.
    addr.id = endpoint_id(provider);
    std::string alpn(protocol::kAlpn);
    auto dial = endpoint_->connect(std::move(addr), std::move(alpn));
    auto c = co_await std::move(dial);
    if (!c) co_return std::unexpected(c.error().to_string());
    co_return wrap_connection(std::move(*c));
}

asio::awaitable<void> ProviderHandler::accept(p2p::Connection conn) {
    auto wrapped = wrap_connection(std::move(conn));
    auto serving = provider_->serve(std::move(wrapped));
    // accept finishes only once serve does.
    co_await std::move(serving);
}

}  // namespace tdlib::blobs
