// Test-support program (not installed): one end of a peer-to-peer connection, for tests that put
// the two ends in different network namespaces.
//
//   p2p_probe listen <ip> <seed byte>              prints "READY <port> <endpoint id>", then echoes
//                                                 one bidirectional stream and waits for the close
//   p2p_probe dial <ip:port> <endpoint id> <bytes> sends that many bytes, checks the echo, prints "OK"
//
// Local-network discovery (announcing every 200 ms):
//   p2p_probe disco-listen <ip> <seed byte>        prints "READY <port> <endpoint id>", accepts until killed
//   p2p_probe disco-watch <ip:port> <endpoint id>  dials the peer at that (stale) address and prints
//                                                 "STALE <error>"; once an announcement told it
//                                                 more, dials again ("OK via <addr>"); then prints
//                                                 "BOOK <addrs>" whenever its addresses for the peer
//                                                 change, for a minute
//   p2p_probe disco-send <interface ip> <signing seed> <claimed seed> <time offset ms> <ip:port>
//                                                 sends one announcement of that address for the
//                                                 claimed key, signed with the signing one, stamped
//                                                 now plus the offset, on that interface
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/address_book.hpp"
#include "tdlib/p2p/discovery.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace asio = boost::asio;
using namespace tdlib::p2p;

namespace {

// Both ends must use the same string: config() offers it for accepting, and the dialing modes pass
// it to connect().
const std::string kAlpn = "probe/echo/0";

// Filling the whole secret with one byte makes the endpoint id repeatable: the same seed byte
// gives the same identity in every run. The dialing modes use 9, so a listener needs another seed
// to be a distinct peer.
EndpointConfig config(const std::string& ip, std::uint8_t seed) {
    EndpointConfig c;
    c.secret_seed.fill(seed);
    c.bind_ip = ip;
    c.alpns = {kAlpn};
    return c;
}

int listen(const std::string& ip, int seed) {
    // Declared before the endpoint and so destroyed after it, as the endpoint runs on this
    // runtime's executor.
    tdlib::async::Runtime rt({.worker_threads = 2});
    auto ep = Endpoint::bind(rt.executor(), config(ip, static_cast<std::uint8_t>(seed)));
    if (!ep) {
        std::cerr << ep.error().to_string() << "\n";
        return 1;
    }
    // std::endl flushes, which matters because the program now waits in accept() while a test
    // reads this line, perhaps through a pipe.
    std::cout << "READY " << (*ep)->bound_port().port << " " << (*ep)->id().to_hex() << std::endl;
    // The coroutine reaches its captures through this temporary closure. block_on returns within
    // the same full expression, so the closure outlives the coroutine; keeping the awaitable for
    // later would leave it dangling.
    return rt.block_on([&]() -> asio::awaitable<int> {
        auto conn = co_await (*ep)->accept();
        if (!conn) co_return 1;
        auto st = co_await conn->accept_bi();
        if (!st) co_return 1;
        std::vector<std::uint8_t> buf(1 << 16);
        for (;;) {
            // Two layers: an empty outer value is a failed read, an empty inner one is the end of
            // the stream, and **n is the byte count. Each chunk is echoed before the next read, so
            // memory stays at one 64 KiB buffer whatever the stream's length.
            auto n = co_await st->second.read(buf);
            if (!n) co_return 1;
            if (!*n) break;
            if (!co_await st->first.write_all(std::span(buf).first(**n))) co_return 1;
        }
        (void)st->first.finish();
        // The dialer closes only after it has compared the whole echo, so waiting here keeps the
        // connection and the runtime alive while the last bytes are still on their way.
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
    // Unusable arguments exit with 2, like a wrong command line; a failed connection or a wrong
    // echo exits with 1.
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
        // i * 7 alone repeats every 256 bytes, so the shift adds one more per 8 KiB block to
        // expose misplaced blocks: byte 0 is 0, byte 1 is 7, byte 256 is 0 again, but byte 8192 is
        // 1.
        for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
        // Captures nothing, so the task does not depend on the closure. The stream is moved in,
        // but the data is only referenced and must outlive the task, which the join below ensures
        // even when reading fails.
        auto writer = [](SendStream s, const std::vector<std::uint8_t>& d) -> asio::awaitable<void> {
            (void)co_await s.write_all(d);
            (void)s.finish();
        };
        // Writing runs beside reading because the listener echoes as it receives. With more data
        // than the flow-control windows hold, writing everything first would stall both ends, each
        // waiting for the other to read.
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

// Frequent announcements keep the tests short, and the handshake limit bounds the dial to a stale
// address, which has to fail before disco_watch can go on.
EndpointConfig discovering(const std::string& ip, std::uint8_t seed) {
    auto c = config(ip, seed);
    c.discovery = true;
    c.discovery_settings.interval = std::chrono::milliseconds(200);
    c.transport.handshake_timeout = std::chrono::seconds(3);
    return c;
}

// Suspends only the calling coroutine; the worker threads stay free to receive announcements
// meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

int disco_listen(const std::string& ip, int seed) {
    tdlib::async::Runtime rt({.worker_threads = 2});
    auto ep = Endpoint::bind(rt.executor(), discovering(ip, static_cast<std::uint8_t>(seed)));
    if (!ep) {
        std::cerr << ep.error().to_string() << "\n";
        return 1;
    }
    std::cout << "READY " << (*ep)->bound_port().port << " " << (*ep)->id().to_hex() << std::endl;
    return rt.block_on([&]() -> asio::awaitable<int> {
        // Keeps a handle to every accepted connection until accept() fails, so none is released
        // while peers still use it.
        std::vector<Connection> held;
        while (auto c = co_await (*ep)->accept()) held.push_back(*c);
        co_return 0;
    }());
}

int disco_watch(const std::string& at, const std::string& id_hex) {
    const auto id = EndpointId::from_hex(id_hex);
    const auto stale = SocketAddr::parse(at);
    if (!id || !stale) return 2;
    tdlib::async::Runtime rt({.worker_threads = 2});
    auto ep = Endpoint::bind(rt.executor(), discovering("0.0.0.0", 9)).value();
    return rt.block_on([&]() -> asio::awaitable<int> {
        const DialAddress to{*id, {}, {*stale}};
        auto first = co_await ep->connect(to, kAlpn);
        // A peer answering here would mean the address was not stale, and the rest would prove
        // nothing about discovery.
        if (first) {
            std::cout << "UNEXPECTED connected at the stale address" << std::endl;
            co_return 1;
        }
        std::cout << "STALE " << first.error().to_string() << std::endl;
        for (int i = 0; ep->address_book().addresses(*id).empty(); ++i) {
            // 1500 pauses of 20 ms give an announcement about 30 s to arrive.
            if (i == 1500) {
                std::cout << "FAIL no announcement" << std::endl;
                co_return 1;
            }
            co_await pause(std::chrono::milliseconds(20));
        }
        // The same `to` as before, still holding only the stale address, so a new address has to
        // come from what the endpoint learned.
        auto conn = co_await ep->connect(to, kAlpn);
        if (!conn) {
            std::cout << "FAIL " << conn.error().to_string() << std::endl;
            co_return 1;
        }
        std::cout << "OK via " << conn->remote_address().to_string() << std::endl;
        std::vector<SocketAddr> last;
        // 3000 rounds of 20 ms make the minute. The first round prints the addresses already
        // known, a list that becomes empty prints a bare "BOOK", and a change undone between two
        // rounds goes unseen.
        for (int i = 0; i < 3000; ++i) {
            const auto now = ep->address_book().addresses(*id);
            if (now != last) {
                std::string line = "BOOK";
                for (const auto& a : now) line += " " + a.to_string();
                std::cout << line << std::endl;
                last = now;
            }
            co_await pause(std::chrono::milliseconds(20));
        }
        co_return 0;
    }());
}

// Equal signer and claimed seeds give a consistent announcement; different ones give a signature
// that does not belong to the claimed key.
int disco_send(const std::string& iface, int signer, int claimed, long long offset_ms, const std::string& addr) {
    const auto a = SocketAddr::parse(addr);
    if (!a) return 2;
    // Fills the seed as config() does, so a number here stands for the endpoint that listens with
    // the same seed byte.
    auto seed_of = [](int b) {
        std::array<std::uint8_t, 32> s{};
        s.fill(static_cast<std::uint8_t>(b));
        return s;
    };
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The offset is added while still signed, so -5000 stamps the announcement five seconds in the
    // past.
    const Announcement ann{public_key_of(seed_of(claimed)), static_cast<std::uint64_t>(now + offset_ms), {*a}};
    const auto bytes = encode_announcement(ann, seed_of(signer));
    // The defaults supply the group and port; discovering() changes neither, so the datagram goes
    // where those endpoints listen.
    const DiscoveryConfig d;
    asio::io_context io;
    asio::ip::udp::socket sock(io, asio::ip::udp::v4());
    // Without this the routing table would choose the interface, which may not be the one under
    // test.
    sock.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(iface)));
    // One hop keeps the datagram on the local link, as routers do not forward it.
    sock.set_option(asio::ip::multicast::hops(1));
    sock.send_to(asio::buffer(bytes), {asio::ip::make_address_v4(d.group), d.port});
    // Means handed to the network stack; UDP does not tell whether a peer received it.
    std::cout << "SENT" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Drops the program name, so a[0] is the mode and each size below counts it: "dial" with its
    // three arguments is 4. A wrong count falls through to the usage text.
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "listen") return listen(a[1], std::atoi(a[2].c_str()));
    if (a.size() == 4 && a[0] == "dial") return dial(a[1], a[2], std::strtoull(a[3].c_str(), nullptr, 10));
    if (a.size() == 3 && a[0] == "disco-listen") return disco_listen(a[1], std::atoi(a[2].c_str()));
    if (a.size() == 3 && a[0] == "disco-watch") return disco_watch(a[1], a[2]);
    if (a.size() == 6 && a[0] == "disco-send")
        return disco_send(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()), std::atoll(a[4].c_str()), a[5]);
    std::cerr << "usage: p2p_probe listen <ip> <seed> | dial <ip:port> <id> <bytes> | disco-listen <ip> <seed> |"
                 " disco-watch <ip:port> <id> | disco-send <iface ip> <seed> <claimed seed> <offset ms> <ip:port>\n";
    return 2;
}
