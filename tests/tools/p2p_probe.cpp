// Test-support program (not installed): one end of a peer-to-peer connection, for tests that put
// the two ends in different network namespaces.
//
//   p2p_probe listen <ip> <seed byte>              prints "READY <port> <endpoint id>", then echoes
//                                                 one bidirectional stream and waits for the close
//   p2p_probe dial <ip:port> <endpoint id> <bytes> sends that many bytes, checks the echo, prints "OK"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace asio = boost::asio;
using namespace tdlib::p2p;

namespace {

const std::string kAlpn = "probe/echo/0";

EndpointConfig config(const std::string& ip, std::uint8_t seed) {
    EndpointConfig c;
    c.secret_seed.fill(seed);
    c.bind_ip = ip;
    c.alpns = {kAlpn};
    return c;
}

int listen(const std::string& ip, int seed) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    auto ep = Endpoint::bind(rt.executor(), config(ip, static_cast<std::uint8_t>(seed)));
    if (!ep) {
        std::cerr << ep.error().to_string() << "\n";
        return 1;
    }
    std::cout << "READY " << (*ep)->bound_port().port << " " << (*ep)->id().to_hex() << std::endl;
    return rt.block_on([&]() -> asio::awaitable<int> {
        auto conn = co_await (*ep)->accept();
        if (!conn) co_return 1;
        auto st = co_await conn->accept_bi();
        if (!st) co_return 1;
        std::vector<std::uint8_t> buf(1 << 16);
        for (;;) {
            auto n = co_await st->second.read(buf);
            if (!n) co_return 1;
            if (!*n) break;
            if (!co_await st->first.write_all(std::span(buf).first(**n))) co_return 1;
        }
        (void)st->first.finish();
        auto why = co_await conn->closed();
        std::cout << "CLOSED " << why.to_string() << std::endl;
        co_return 0;
    }());
}

int dial(const std::string& at, const std::string& id_hex, std::size_t bytes) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    auto ep = Endpoint::bind(rt.executor(), config("0.0.0.0", 9)).value();
    DialAddress to;
    const auto id = EndpointId::from_hex(id_hex);
    const auto addr = SocketAddr::parse(at);
    if (!id || !addr) return 2;
    to.id = *id;
    to.direct = {*addr};
    return rt.block_on([&]() -> asio::awaitable<int> {
        auto conn = co_await ep->connect(to, kAlpn);
        if (!conn) {
            std::cerr << conn.error().to_string() << "\n";
            co_return 1;
        }
        auto st = (co_await conn->open_bi()).value();
        std::vector<std::uint8_t> data(bytes);
        for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
        auto writer = [](SendStream s, const std::vector<std::uint8_t>& d) -> asio::awaitable<void> {
            (void)co_await s.write_all(d);
            (void)s.finish();
        };
        auto w = rt.spawn(writer(std::move(st.first), data));
        auto back = co_await st.second.read_to_end(bytes);
        (void)co_await w.join();
        if (!back || *back != data) {
            std::cerr << "echo mismatch\n";
            co_return 1;
        }
        conn->close(0, "done");
        std::cout << "OK " << bytes << " bytes via " << conn->remote_address().to_string() << std::endl;
        co_return 0;
    }());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "listen") return listen(a[1], std::atoi(a[2].c_str()));
    if (a.size() == 4 && a[0] == "dial") return dial(a[1], a[2], std::strtoull(a[3].c_str(), nullptr, 10));
    std::cerr << "usage: p2p_probe listen <ip> <seed> | dial <ip:port> <id> <bytes>\n";
    return 2;
}
