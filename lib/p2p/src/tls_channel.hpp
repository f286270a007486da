#pragma once
// A TLS session over a TCP socket. Outgoing records are encrypted into one buffer that leaves in
// a single socket write, and the session reads the socket in large pieces from which many records
// are decrypted, so a bulk transfer costs a few system calls and scheduler passes per megabyte
// instead of a few per 16 KiB record.
//
// Not thread-safe: one strand drives a channel. A read may be pending while a write runs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace tdlib::p2p::detail {

class TlsChannel {
public:
    TlsChannel(boost::asio::ip::tcp::socket sock, SSL_CTX* ctx);
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;
    ~TlsChannel();

    SSL* native_handle() const noexcept { return ssl_; }
    boost::asio::ip::tcp::socket& socket() noexcept { return sock_; }
    // Shuts the socket down both ways and closes it; pending operations end.
    void close();

    // Errors from OpenSSL come in asio's ssl category; the socket's as they are.
    boost::asio::awaitable<boost::system::error_code> handshake(bool client);

    // Encrypts all of `data` behind what is already queued; nothing is sent yet.
    boost::system::error_code encrypt(std::span<const std::uint8_t> data);
    bool has_output() const noexcept { return !queued_.empty(); }
    // Sends everything queued, including records the read side produced.
    boost::asio::awaitable<boost::system::error_code> flush();

    // At least one decrypted byte, as many as are at hand up to `into.size()`; eof at the end.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> into);
    // Exactly `into.size()` decrypted bytes.
    boost::asio::awaitable<boost::system::error_code> read_exact(std::span<std::uint8_t> into);
    // Called whenever a read is about to wait for the socket.
    void on_read_wait(std::function<void()> f) { before_wait_ = std::move(f); }

private:
    friend struct ChannelBio;
    // What OpenSSL reports for a failed call, as an error code.
    boost::system::error_code failure(int ret);
    // Decrypts what is at hand into `into` without waiting: the bytes (0 when the socket must be
    // waited for), or the error once nothing came before it.
    std::pair<boost::system::error_code, std::size_t> decrypt(std::span<std::uint8_t> into);
    // Waits until the socket has more ciphertext (or its end, or an error).
    boost::asio::awaitable<boost::system::error_code> fill();

    boost::asio::ip::tcp::socket sock_;
    SSL* ssl_ = nullptr;
    std::function<void()> before_wait_;
    bool in_eof_ = false;                 // the peer shut its side down
    boost::system::error_code in_error_;  // the socket failed
    std::vector<std::uint8_t> queued_;   // ciphertext waiting for the socket
    std::vector<std::uint8_t> sending_;  // ciphertext being written
};

}  // namespace tdlib::p2p::detail
