/*
 * A small blocking HTTP/1.1 client for tests against a server on 127.0.0.1. Requests are built and
 * replies parsed by Beast, but the bytes pass through Bounded, so a socket timeout ends a call
 * with an error. A parsed read may take in more than its response; the surplus stays in the
 * client's buffer for the next read(), or for take_buffered(). The raw read_some() and
 * closed_by_peer() go straight to the socket, so a caller that mixes the two kinds takes the
 * buffered bytes first.
 */
#include "td_test/http_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http_client_impl.hpp"

namespace td_test::http {

namespace {

// Folds ASCII letters only, independent of the locale; texts of different length are unequal.
bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Whether the comma-separated list `value` holds `token` (in any case).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        // With "Upgrade, Keep-Alive" the first pass compares "Upgrade", the second " Keep-Alive"
        // with its blank trimmed. Whole items are compared, so "close" is not found in "closed".
        const auto comma = value.find(',');
        auto item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (same_name(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

Endpoint to_endpoint(const tcp::endpoint& e) { return {e.address().to_string(), e.port()}; }

// The client's socket for synchronous reads and writes, one system call each. Asio's own
// synchronous calls wait again, with no bound, when the socket's receive or send timeout
// (SO_RCVTIMEO, SO_SNDTIMEO) ends a call; here that timeout ends the read or write with
// `timed_out`.
class Bounded {
public:
    // Borrows the descriptor without owning it, so it can be made anew for one call; the socket
    // must outlive it.
    explicit Bounded(tcp::socket& s) : fd_(s.native_handle()) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
        return transfer(b, ec, [this](msghdr& m) { return ::recvmsg(fd_, &m, 0); }, true);
    }
    // Beast and Asio expect a synchronous stream to have both forms, one that sets an error code
    // and one that throws.
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        boost::system::error_code ec;
        const auto n = read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; a SIGPIPE would
        // by default end the whole test program.
        return transfer(b, ec, [this](msghdr& m) { return ::sendmsg(fd_, &m, MSG_NOSIGNAL); }, false);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        boost::system::error_code ec;
        const auto n = write_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    // Makes one successful system call over the buffers and returns how much it moved, which may
    // be less than asked. The callers' composed reads and writes come back for the rest.
    template <class Buffers, class Call>
    std::size_t transfer(const Buffers& b, boost::system::error_code& ec, Call call, bool reading) {
        ec.clear();
        constexpr std::size_t kMaxPieces = 64;
        iovec pieces[kMaxPieces];
        std::size_t count = 0;
        std::size_t total = 0;
        // Stops at 64 pieces, which fit the array on the stack; longer sequences are moved in part
        // and continued by the next call. Empty pieces are left out.
        for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b) && count < kMaxPieces; ++it) {
            const auto piece = *it;
            if (piece.size() == 0) continue;
            pieces[count++] = iovec{const_cast<void*>(static_cast<const void*>(piece.data())), piece.size()};
            total += piece.size();
        }
        // Receiving into no space returns 0, which below would be taken for the end of the stream.
        if (total == 0) return 0;
        msghdr m{};
        m.msg_iov = pieces;
        m.msg_iovlen = count;
        for (;;) {
            const auto n = call(m);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0 && reading) {
                ec = boost::asio::error::eof;
                return 0;
            }
            // A signal that interrupts the call before it moved anything is no failure; the call
            // is made again.
            if (n < 0 && errno == EINTR) continue;
            // On a blocking socket this is how the kernel reports that SO_RCVTIMEO or SO_SNDTIMEO
            // ran out.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ec = boost::asio::error::timed_out;
            else ec.assign(n < 0 ? errno : EIO, boost::system::system_category());
            return 0;
        }
    }

    int fd_;
};

}  // namespace

// Gives the first field of that name. A missing field and one with an empty value both read as
// empty; count() tells them apart.
std::string_view Reply::operator[](std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (same_name(n, name)) return v;
    return {};
}

std::size_t Reply::count(std::string_view name) const {
    return static_cast<std::size_t>(std::ranges::count_if(fields_, [&](const auto& f) { return same_name(f.first, name); }));
}

bool Reply::keep_alive() const {
    bool close = false;
    bool keep = false;
    for (const auto& [n, v] : fields_) {
        if (!same_name(n, "connection")) continue;
        close = close || has_token(v, "close");
        keep = keep || has_token(v, "keep-alive");
    }
    return version_ < 11 ? keep : !close;
}

Reply to_reply(bhttp::response<bhttp::string_body> res) {
    Headers fields;
    // Copies field by field, so a repeated name such as Set-Cookie stays as separate entries that
    // count() can count.
    for (const auto& f : res) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return Reply(res.result_int(), res.version(), std::move(fields), std::move(res.body()));
}

Client::Client(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    // Throws when nothing listens on the port, which is what connect_when_listening() retries on.
    impl_->sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    // No read waits for ever: a server that keeps a connection open and silent fails the test
    // with an error instead of hanging it. Tests that need a shorter bound set their own.
    timeval tv{60, 0};
    ::setsockopt(impl_->sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Reply Client::send(const std::string& method, const std::string& target, std::string body, const Headers& headers) {
    write(method, target, std::move(body), headers);
    return read();
}

void Client::write(const std::string& method, const std::string& target, std::string body, const Headers& headers) {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    // A method that Beast does not know maps to `unknown`; its text is set as given, so tests can
    // send made-up methods.
    if (req.method() == bhttp::verb::unknown) req.method_string(method);
    req.set(bhttp::field::host, "127.0.0.1");
    // set() replaces, so a caller's header can override the Host above, and of two with the same
    // name the last one is sent.
    for (const auto& [n, v] : headers) req.set(n, v);
    req.body() = std::move(body);
    // Adds the Content-Length. A POST gets one even when empty, as "Content-Length: 0", while a
    // GET without a body goes out with none.
    if (!req.body().empty() || method == "POST") req.prepare_payload();
    Bounded stream(impl_->sock);
    bhttp::write(stream, req);
}

void Client::write_raw(std::string_view bytes) {
    Bounded stream(impl_->sock);
    boost::asio::write(stream, boost::asio::buffer(bytes));
}

// False does not mean that nothing was sent: the write may have failed after some of the bytes.
bool Client::try_write_raw(std::string_view bytes) {
    boost::system::error_code ec;
    Bounded stream(impl_->sock);
    boost::asio::write(stream, boost::asio::buffer(bytes), ec);
    return !ec;
}

Reply Client::read(bool head) {
    bhttp::response_parser<bhttp::string_body> p;
    // A reply to HEAD may announce a length without sending a body; with `head` set the parser
    // stops after the header instead of waiting for it.
    p.skip(head);
    // Raises the limit to 64 MiB, as Beast's default for a response is smaller; a longer body
    // makes the read throw.
    p.body_limit(64 * 1024 * 1024);
    Bounded stream(impl_->sock);
    bhttp::read(stream, impl_->buf, p);
    return to_reply(p.release());
}

// Waits for one byte, up to the socket's receive timeout. Running into that timeout gives false,
// and so does data, of which one byte is then consumed.
bool Client::closed_by_peer() {
    char c;
    boost::system::error_code ec;
    Bounded(impl_->sock).read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

std::string Client::take_buffered() {
    auto& buf = impl_->buf;
    std::string out(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());
    return out;
}

// Throws at the end of the stream as well as on a timeout.
std::size_t Client::read_some(char* out, std::size_t size) { return Bounded(impl_->sock).read_some(boost::asio::buffer(out, size)); }

std::string Client::read_until_closed() {
    std::string out = take_buffered();
    char buf[65536];
    boost::system::error_code ec;
    // Stops at whatever error comes first, a timeout included, and returns what arrived before it.
    // The failing call reports 0 bytes, so its append adds nothing.
    while (!ec) {
        const auto n = Bounded(impl_->sock).read_some(boost::asio::buffer(buf), ec);
        out.append(buf, n);
    }
    return out;
}

int Client::native_handle() { return impl_->sock.native_handle(); }
Endpoint Client::local_endpoint() const { return to_endpoint(impl_->sock.local_endpoint()); }
Endpoint Client::remote_endpoint() const { return to_endpoint(impl_->sock.remote_endpoint()); }

// Up to 400 attempts with 25 ms between them, so about 10 seconds for a server that is still
// starting; after that the result is empty.
std::optional<Client> connect_when_listening(std::uint16_t port) {
    for (int i = 0; i < 400; ++i) {
        try {
            return std::optional<Client>(std::in_place, port);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    return std::nullopt;
}

}  // namespace td_test::http
