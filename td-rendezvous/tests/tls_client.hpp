#pragma once
// A client of the rendezvous program over TLS, as the tests of the program speak to it.
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "td_test/rendezvous_program.hpp"

namespace td_rendezvous_test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Reply = bhttp::response<bhttp::string_body>;

// One TLS connection to the service from `from` (a loopback address, or one the test gave an
// interface), trusting only its CA.
class TlsClient {
public:
    TlsClient(const td_test::RendezvousProgram& service, const std::string& from = "127.0.0.1")
        : tls_(ssl::context::tls_client), stream_(io_, tls_) {
        tls_.load_verify_file(service.ca_file().string());
        stream_.set_verify_mode(ssl::verify_peer);
        stream_.set_verify_callback(ssl::host_name_verification(service.host()));
        const auto source = asio::ip::make_address(from);
        auto& sock = stream_.next_layer();
        sock.open(source.is_v6() ? tcp::v6() : tcp::v4());
        sock.bind(tcp::endpoint(source, 0));
        sock.connect(tcp::endpoint(asio::ip::make_address(service.host()), service.port()));
        stream_.handshake(ssl::stream_base::client);
    }
    Reply post(const std::string& path, std::string body) {
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, path, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.set(bhttp::field::content_type, "application/json");
        req.body() = std::move(body);
        req.prepare_payload();
        bhttp::write(stream_, req);
        Reply res;
        bhttp::read(stream_, buf_, res);
        return res;
    }
    ssl::stream<tcp::socket>& stream() { return stream_; }
    // Reads until the service ends the connection; true when it did (rather than sending bytes).
    bool closed_by_service() {
        char c;
        boost::system::error_code ec;
        const auto n = stream_.read_some(asio::buffer(&c, 1), ec);
        return n == 0 && ec;
    }

private:
    asio::io_context io_;
    ssl::context tls_;
    ssl::stream<tcp::socket> stream_;
    boost::beast::flat_buffer buf_;
};

inline const std::string kCreate =
    R"({"sponsorDeviceId":"dev-a","sponsorDeviceName":"A","sponsorEndpointId":"ab","sponsorTicket":"{\"id\":\"ab\",\"addrs\":[]}"})";

}  // namespace td_rendezvous_test
