/*
 * Runs an OpenSSL session over a non-blocking TCP socket through a custom BIO, so that OpenSSL
 * itself never waits. Incoming ciphertext is pulled from the socket while OpenSSL reads; outgoing
 * ciphertext collects in queued_ until flush() writes it. The coroutines run OpenSSL until it
 * wants more input, then suspend in fill() and try again. Because the BIO reports the end of input
 * or a socket error as a mere retry, callers learn of these from in_eof_ and in_error_.
 */
#include "tls_channel.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace tdlib::p2p::detail {

namespace asio = boost::asio;
using boost::system::error_code;
// Completions yield the error code as a value, so the coroutines below test it instead of catching
// exceptions.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {
// The session's read buffer: with read-ahead, one socket read fills it with many records, and
// the kernel copies straight into it.
constexpr std::size_t kReadBytes = 256 * 1024;
}  // namespace

// The BIO under the session: reads take what the non-blocking socket has (a retry when it has
// nothing, never an end: the channel notes the end or the error and reports it itself), and
// writes append to the queued output, so they always succeed.
struct ChannelBio {
    static TlsChannel* of(BIO* b) { return static_cast<TlsChannel*>(BIO_get_data(b)); }

    static int read(BIO* b, char* out, std::size_t n, std::size_t* got) {
        BIO_clear_retry_flags(b);
        *got = 0;
        auto* c = of(b);
        // After an end or an error the socket is not read again; the flags stay set for the
        // channel's lifetime.
        if (!c->in_eof_ && !c->in_error_) {
            for (;;) {
                const ssize_t r = ::recv(c->sock_.native_handle(), out, n, MSG_DONTWAIT);
                if (r > 0) {
                    *got = static_cast<std::size_t>(r);
                    return 1;
                }
                if (r == 0) {
                    c->in_eof_ = true;
                } else if (errno == EINTR) {
                    continue;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    c->in_error_ = error_code(errno, boost::system::system_category());
                }
                break;
            }
        }
        // Set even at the end of input, so SSL_get_error answers WANT_READ and decrypt() can first
        // hand over the bytes it already has.
        BIO_set_retry_read(b);
        return 0;
    }

    static int write(BIO* b, const char* in, std::size_t n, std::size_t* put) {
        BIO_clear_retry_flags(b);
        auto& q = of(b)->queued_;
        q.insert(q.end(), reinterpret_cast<const std::uint8_t*>(in), reinterpret_cast<const std::uint8_t*>(in) + n);
        *put = n;
        return 1;
    }

    static long ctrl(BIO*, int cmd, long, void*) {
        switch (cmd) {
            // OpenSSL flushes its BIO after writing handshake messages and treats 0 as failure.
            // Sending is left to flush().
            case BIO_CTRL_FLUSH: return 1;
            default: return 0;
        }
    }

    static int create(BIO* b) {
        // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
        BIO_set_init(b, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const m = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tdlib p2p channel");
            BIO_meth_set_read_ex(m, read);
            BIO_meth_set_write_ex(m, write);
            BIO_meth_set_ctrl(m, ctrl);
            BIO_meth_set_create(m, create);
            return m;
        }();
        return m;
    }
};

TlsChannel::TlsChannel(asio::ip::tcp::socket sock, SSL_CTX* ctx) : sock_(std::move(sock)) {
    error_code ignored;
    sock_.non_blocking(true, ignored);
    ssl_ = SSL_new(ctx);
    if (!ssl_) throw std::bad_alloc();
    BIO* bio = BIO_new(ChannelBio::method());
    if (!bio) {
        // A constructor that throws gets no destructor call, so the session is freed by hand.
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    // The BIO keeps a raw pointer to this object, so the channel must stay at one address.
    BIO_set_data(bio, this);
    // The session takes ownership of the BIO, used here for both directions; SSL_free later
    // releases it.
    SSL_set_bio(ssl_, bio, bio);
    // Whole buffered reads from the socket rather than a header and a body per record.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadBytes);
}

TlsChannel::~TlsChannel() { SSL_free(ssl_); }

void TlsChannel::close() {
    error_code ignored;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
}

// Must run right after the failed call, on the same thread, as SSL_get_error consults that
// thread's error queue. A proper TLS close becomes eof; a connection that ended without one
// becomes stream_truncated.
error_code TlsChannel::failure(int ret) {
    const int e = SSL_get_error(ssl_, ret);
    if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (err == 0 || ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
    return {static_cast<int>(err), asio::error::get_ssl_category()};
}

asio::awaitable<error_code> TlsChannel::fill() {
    // A socket error noted by the BIO surfaces here, since OpenSSL saw only a retry.
    if (in_error_) co_return in_error_;
    if (before_wait_) before_wait_();
    auto [ec] = co_await sock_.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
    co_return ec;
}

asio::awaitable<error_code> TlsChannel::handshake(bool client) {
    if (client) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        // What the step produced goes out first, an alert included.
        const auto err = r == 1 ? error_code{} : (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ ? error_code{} : failure(r));
        // A TLS failure takes precedence over a failure to send the alert about it.
        if (auto fe = co_await flush(); fe && !err) co_return fe;
        if (err) co_return err;
        if (r == 1) co_return error_code{};
        if (in_eof_) co_return asio::error::eof;
        if (auto fe = co_await fill()) co_return fe;
    }
}

error_code TlsChannel::encrypt(std::span<const std::uint8_t> data) {
    if (data.empty()) return {};
    ERR_clear_error();
    std::size_t written = 0;
    // The BIO accepts every write, so one call takes all the data, whatever the number of records:
    // 40,000 bytes become records of 16,384, 16,384 and 7,232 by default.
    const int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (r != 1 || written != data.size()) return failure(r);
    return {};
}

asio::awaitable<error_code> TlsChannel::flush() {
    while (!queued_.empty()) {
        // Swapping leaves sending_ untouched during the write while new records may join queued_;
        // the loop then sends those as well. Two flushes must not overlap, or the second would
        // clear the buffer the first is writing.
        sending_.clear();
        sending_.swap(queued_);
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(sending_), use_tuple);
        if (ec) co_return ec;
    }
    co_return error_code{};
}

std::pair<error_code, std::size_t> TlsChannel::decrypt(std::span<std::uint8_t> into) {
    std::size_t n = 0;
    // Keeps reading until the buffer is full or OpenSSL runs dry, as one call usually yields a
    // single record. Stopping earlier and waiting would be wrong: read-ahead may hold whole
    // records while the socket stays silent.
    while (n < into.size()) {
        ERR_clear_error();
        std::size_t k = 0;
        const int r = SSL_read_ex(ssl_, into.data() + n, into.size() - n, &k);
        if (r == 1) {
            n += k;
            continue;
        }
        if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) break;
        // An error after some bytes shows on the next call: the session stays failed.
        if (n > 0) break;
        return {failure(r), 0};
    }
    // The input ended without a TLS close message, so the data may be cut short.
    if (n == 0 && in_eof_) return {asio::ssl::error::stream_truncated, 0};
    return {error_code{}, n};
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsChannel::read_some(std::span<std::uint8_t> into) {
    // With no room, decrypt() returns 0 bytes without consulting OpenSSL, and the loop would wait
    // without need.
    if (into.empty()) co_return std::pair{error_code{}, std::size_t{0}};
    for (;;) {
        const auto [ec, n] = decrypt(into);
        if (ec || n > 0) co_return std::pair{ec, n};
        if (auto fe = co_await fill()) co_return std::pair{fe, std::size_t{0}};
    }
}

asio::awaitable<error_code> TlsChannel::read_exact(std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        const auto [ec, n] = decrypt(into.subspan(got));
        if (ec) co_return ec;
        got += n;
        // Waits only after a pass that gave nothing; after partial progress it asks decrypt()
        // again first.
        if (n == 0) {
            if (auto fe = co_await fill()) co_return fe;
        }
    }
    co_return error_code{};
}

}  // namespace tdlib::p2p::detail
