#pragma once
// A blocking HTTP/1.1 client over loopback for tests of HTTP servers. Its parser lives in
// td_test_support, so a test that includes this header compiles no Boost.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td_test::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer as read off the connection: status, fields in the order they came, and body.
class Reply {
public:
    Reply() = default;
    Reply(unsigned status, unsigned version, Headers fields, std::string body)
        : status_(status), version_(version), fields_(std::move(fields)), body_(std::move(body)) {}

    unsigned result_int() const { return status_; }
    unsigned version() const { return version_; }  // 11 for HTTP/1.1
    std::string& body() { return body_; }
    const std::string& body() const { return body_; }
    const Headers& fields() const { return fields_; }
    // The value of the first field named `name` (in any case), or "" when there is none.
    std::string_view operator[](std::string_view name) const;
    // How many fields are named `name` (in any case).
    std::size_t count(std::string_view name) const;
    bool has(std::string_view name) const { return count(name) != 0; }
    // Whether the connection stays open after this answer, as its version and Connection field say.
    bool keep_alive() const;

private:
    unsigned status_ = 0;
    unsigned version_ = 11;
    Headers fields_;
    std::string body_;
};

struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
};

class Client {
public:
    // Connects to 127.0.0.1:`port`; throws when nothing listens there.
    explicit Client(std::uint16_t port);
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    Reply send(const std::string& method, const std::string& target, std::string body = {}, const Headers& headers = {});
    // A request with Host "127.0.0.1" (unless `headers` name another); a body, or a POST, gets
    // its Content-Length.
    void write(const std::string& method, const std::string& target, std::string body = {}, const Headers& headers = {});
    void write_raw(std::string_view bytes);
    // Like write_raw, but false instead of a throw when the connection is broken.
    bool try_write_raw(std::string_view bytes);
    // The next answer (of a HEAD request when `head`: no body read).
    Reply read(bool head = false);
    // True when the server closed the connection (end of stream or reset).
    bool closed_by_peer();
    // Bytes read past the last answer.
    std::string take_buffered();
    // Up to `size` bytes straight off the socket (past what an answer left buffered); throws on
    // end of stream or error.
    std::size_t read_some(char* out, std::size_t size);
    // Bytes read past the last answer, then everything up to the end of the connection.
    std::string read_until_closed();
    // The socket's descriptor, for socket options and shutdown.
    int native_handle();
    Endpoint local_endpoint() const;
    Endpoint remote_endpoint() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A client once something listens on `port` (tried for about ten seconds).
std::optional<Client> connect_when_listening(std::uint16_t port);

}  // namespace td_test::http
