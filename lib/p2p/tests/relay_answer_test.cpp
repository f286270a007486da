// An endpoint answers its dials through the relay while strangers at its own address hold every
// link that address may open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "relay_wire.hpp"
#include "sign.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/relay.hpp"

namespace {

using tdlib::p2p::EndpointId;
using tdlib::p2p::relay_wire::Frame;
using tdlib::p2p::relay_wire::Type;
namespace wire = tdlib::p2p::relay_wire;

// A blocking TCP link to the relay from a chosen loopback address; reads give up after 10 s.
class Link {
public:
    // The source port stays 0, so the system picks one; only the source address is chosen, as the
    // relay's cap applies per client address.
    Link(std::uint16_t port, const char* from) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &src.sin_addr);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // The connect is tried only once the bind succeeded. A failure is kept in connected_
        // rather than thrown, so a test has to check connected() before using the link.
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    // The descriptor has one owner: a copy would close it a second time.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { ::close(fd_); }

    bool connected() const { return connected_; }

    void send(Type type, std::span<const std::uint8_t> payload = {}) {
        const auto bytes = wire::encode(type, payload);
        // MSG_NOSIGNAL turns a write to a closed link into an error instead of a SIGPIPE that ends
        // the process. A failed ASSERT returns from send() only; the calling test goes on.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The next frame, or none when the link closed or stayed silent.
    std::optional<Frame> read() {
        std::array<std::uint8_t, wire::kHeadSize> head{};
        if (!read_exactly(head)) return std::nullopt;
        const auto h = wire::decode_head(head);
        if (!h) return std::nullopt;
        Frame f{h->type, std::vector<std::uint8_t>(h->length)};
        // A frame with no payload passes here without touching the socket, as read_exactly has
        // nothing to fill.
        if (!read_exactly(f.payload)) return std::nullopt;
        return f;
    }

private:
    bool read_exactly(std::span<std::uint8_t> out) {
        std::size_t got = 0;
        while (got < out.size()) {
            // TCP may hand over a frame in pieces, hence the loop. Zero means the peer closed, a
            // negative value an error or the receive timeout, which runs anew for each recv and
            // not for the frame as a whole.
            const auto n = ::recv(fd_, out.data() + got, out.size() - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    bool connected_ = false;
};

std::string text_of(const std::optional<Frame>& f) {
    if (!f) return "nothing";
    return "frame " + std::to_string(static_cast<int>(f->type)) + " " + std::string(f->payload.begin(), f->payload.end());
}

TEST(RelayAnswer, AnEndpointAnswersItsDialsWhileStrangersHoldEveryLinkOfItsAddress) {
    tdlib::async::Runtime rt({.worker_threads = 1});
    tdlib::p2p::RelayServerConfig cfg;
    cfg.port = 0;
    cfg.max_connections_per_client = 2;
    auto relay = tdlib::p2p::RelayServer::start(rt.executor(), cfg);
    ASSERT_TRUE(relay) << relay.error();
    const auto port = (*relay)->port();

    // The endpoint registers from 127.0.0.1.
    std::array<std::uint8_t, 32> seed{};
    tdlib::p2p::detail::random_bytes(seed);
    const EndpointId id = tdlib::p2p::public_key_of(seed);
    Link control(port, "127.0.0.1");
    ASSERT_TRUE(control.connected());
    control.send(Type::Register, id.bytes);
    const auto challenge = control.read();
    ASSERT_TRUE(challenge && challenge->type == Type::Challenge) << text_of(challenge);
    // The signature covers the relay's challenge together with the id.
    const auto proof = tdlib::p2p::detail::sign(seed, wire::proof_message(challenge->payload, id));
    control.send(Type::Proof, proof);
    const auto registered = control.read();
    ASSERT_TRUE(registered && registered->type == Type::Registered) << text_of(registered);

    // A stranger at the same address takes the address's last link and says nothing.
    Link stranger(port, "127.0.0.1");
    ASSERT_TRUE(stranger.connected());

    // Someone dials the endpoint from elsewhere; the endpoint answers on a new link from its address.
    Link dialler(port, "127.0.0.2");
    ASSERT_TRUE(dialler.connected());
    dialler.send(Type::Dial, id.bytes);
    // The relay announces the dial on the control link; the payload of this frame is sent back in
    // the Accept, which tells the relay which dial the new link answers.
    const auto incoming = control.read();
    ASSERT_TRUE(incoming && incoming->type == Type::Incoming) << text_of(incoming);
    Link answer(port, "127.0.0.1");
    // A TCP connect can complete in the kernel before the relay has looked at the link, so this
    // does not show that the link was let in. The Connected frame read below does.
    ASSERT_TRUE(answer.connected());
    answer.send(Type::Accept, incoming->payload);

    const auto answered = answer.read();
    ASSERT_TRUE(answered && answered->type == Type::Connected) << text_of(answered);
    // The dialler must hear of it too: the dial is through only when both ends are told.
    const auto spliced = dialler.read();
    ASSERT_TRUE(spliced && spliced->type == Type::Connected) << text_of(spliced);

    (*relay)->close();
}

}  // namespace
