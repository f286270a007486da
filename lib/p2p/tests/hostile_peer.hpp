#pragma once
// A misbehaving remote of the test's own, written against the wire format and not the
// endpoint's code: blocking TLS 1.3 with a fresh Ed25519 certificate, then raw frames.

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

namespace hostile {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

enum : std::uint8_t { kHello = 1, kOpenBi = 2, kOpenUni = 3, kData = 4, kPing = 9, kPong = 10, kClose = 11 };

inline void put_be(Bytes& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes frame(std::uint8_t type, std::uint32_t stream, const Bytes& payload = {}) {
    Bytes out{type};
    put_be(out, stream, 4);
    put_be(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The opening exchange: version 1, generous limits, no listen addresses.
inline Bytes hello() {
    Bytes p{1};
    put_be(p, 60'000, 8);
    put_be(p, 32ull << 20, 8);
    put_be(p, 64ull << 20, 8);
    put_be(p, 100, 4);
    put_be(p, 100, 4);
    p.push_back(0);
    return frame(kHello, 0, p);
}

// An Ed25519 key of the test's own.
using Key = std::shared_ptr<EVP_PKEY>;
inline Key fresh_key() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_keygen(kc, &key);
    EVP_PKEY_CTX_free(kc);
    return Key(key, EVP_PKEY_free);
}

inline Key key_of_seed(const std::array<std::uint8_t, 32>& seed) {
    return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
}

inline std::array<std::uint8_t, 32> public_key(const Key& key) {
    std::array<std::uint8_t, 32> out{};
    std::size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len);
    return out;
}

inline Bytes sign(const Key& key, const Bytes& message) {
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(md, sig.data(), &len, message.data(), message.size());
    EVP_MD_CTX_free(md);
    return sig;
}

// `key` in a self-signed certificate, offering `alpn`.
inline std::unique_ptr<asio::ssl::context> client_context(const Key& key, const std::string& alpn) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hostile"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key.get(), nullptr);
    SSL_CTX_use_certificate(c, cert);
    SSL_CTX_use_PrivateKey(c, key.get());
    X509_free(cert);
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    Bytes protos{static_cast<std::uint8_t>(alpn.size())};
    protos.insert(protos.end(), alpn.begin(), alpn.end());
    SSL_CTX_set_alpn_protos(c, protos.data(), static_cast<unsigned>(protos.size()));
    return ctx;
}

// One connection to the endpoint at 127.0.0.1:`port`, handshake and opening exchange done.
struct Peer {
    asio::io_context io;
    std::unique_ptr<asio::ssl::context> ctx;
    std::optional<asio::ssl::stream<tcp::socket>> tls;
    Key key = fresh_key();
    std::uint32_t next_bi = 1;
    std::uint32_t next_uni = 1;
    // The local address the connection comes from; any loopback address works.
    std::string source = "127.0.0.1";
    // Sent on the socket before the ClientHello (a knock).
    Bytes before_handshake;

    // False when the endpoint refused the handshake or closed the connection after it;
    // `refusal` then holds the reason of the close frame, if one came. A ping is answered once
    // the endpoint holds the connection.
    bool connect(std::uint16_t port, const std::string& alpn, std::string* refusal = nullptr,
                 int receive_buffer = 0) {
        return handshake(port, alpn, receive_buffer) && opening_exchange(refusal);
    }

    // The TLS handshake alone.
    bool handshake(std::uint16_t port, const std::string& alpn, int receive_buffer = 0) {
        ctx = client_context(key, alpn);
        tls.emplace(io, *ctx);
        auto& sock = tls->next_layer();
        sock.open(tcp::v4());
        if (receive_buffer) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        boost::system::error_code ec;
        sock.bind({asio::ip::make_address(source), 0}, ec);
        if (ec) return false;
        sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return false;
        if (!before_handshake.empty()) asio::write(sock, asio::buffer(before_handshake), ec);
        if (ec) return false;
        tls->handshake(asio::ssl::stream_base::client, ec);
        return !ec;
    }

    // Reads the endpoint's opening frame, which it sends once its side of the handshake is done.
    bool endpoints_opening_frame() {
        std::array<std::uint8_t, 9> head{};
        boost::system::error_code ec;
        asio::read(*tls, asio::buffer(head), ec);
        if (ec || head[0] != kHello) return false;
        const std::size_t len = (std::size_t{head[5]} << 24) | (head[6] << 16) | (head[7] << 8) | head[8];
        Bytes payload(len);
        asio::read(*tls, asio::buffer(payload), ec);
        return !ec;
    }

    // The opening exchange after the handshake, then a ping answered.
    bool opening_exchange(std::string* refusal = nullptr) {
        boost::system::error_code ec;
        if (!send(hello()) || !send(frame(kPing, 0, Bytes(8, 0)))) return false;
        for (;;) {
            std::array<std::uint8_t, 9> head{};
            asio::read(*tls, asio::buffer(head), ec);
            if (ec) return false;
            const std::size_t len = (std::size_t{head[5]} << 24) | (head[6] << 16) | (head[7] << 8) | head[8];
            Bytes payload(len);
            asio::read(*tls, asio::buffer(payload), ec);
            if (ec) return false;
            if (head[0] == kClose) {
                // u64 code, then the reason
                if (refusal && payload.size() >= 8) refusal->assign(payload.begin() + 8, payload.end());
                return false;
            }
            if (head[0] == kPong) return true;
        }
    }

    bool send(const Bytes& b) {
        boost::system::error_code ec;
        asio::write(*tls, asio::buffer(b), ec);
        return !ec;
    }

    // Opens a bidirectional (or unidirectional) stream and sends `n` bytes on it, never
    // finishing it.
    bool open_and_fill(std::size_t n, bool bi = true) {
        const std::uint32_t id = bi ? (next_bi++) << 2 : ((next_uni++) << 2 | 2u);
        Bytes out = frame(bi ? kOpenBi : kOpenUni, id);
        for (std::size_t sent = 0; sent < n;) {
            const std::size_t k = std::min<std::size_t>(64 * 1024, n - sent);
            const Bytes chunk = frame(kData, id, Bytes(k, 0x5a));
            out.insert(out.end(), chunk.begin(), chunk.end());
            sent += k;
        }
        return send(out);
    }

    // Reads until the endpoint ends the connection.
    void drain() {
        std::vector<std::uint8_t> sink(1 << 16);
        boost::system::error_code ec;
        while (!ec) tls->read_some(asio::buffer(sink), ec);
    }
};

// The first bytes of a TLS ClientHello: a record header announcing 512 bytes, and a few of them.
inline Bytes half_client_hello() {
    return Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 1, 2, 3, 4, 5, 6, 7, 8};
}

// Raises this process's descriptor limit to its hard limit; the limit now.
inline std::size_t raise_descriptor_limit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    return static_cast<std::size_t>(files.rlim_cur);
}

// Resident memory of this process, in bytes.
// Under AddressSanitizer freed blocks wait in its quarantine, still resident: the resident size
// then says nothing about what the endpoint keeps.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeIsOurs = false;
#else
inline constexpr bool kResidentSizeIsOurs = true;
#endif

inline std::size_t resident_bytes() {
    std::ifstream f("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace hostile
