// The rendezvous HTTPS client against a TLS server of the test's own on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "td_infra/network/https_client.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/runtime.hpp"

namespace network_https_client_test {

namespace {

using td_infra::network::HttpsClient;
using td_infra::network::HttpsClientConfig;
using td_infra::network::HttpsError;
using td_infra::network::HttpsRequest;

// A runtime per call: stopped before the process exits, its threads free their OpenSSL state as
// they end, which a static runtime (stopped after OpenSSL's own exit clean-up) would leak.
template <class T>
T run(boost::asio::awaitable<T> a) {
    // The call blocks until the coroutine has finished, so temporaries in the caller's expression,
    // such as a client, outlive the work.
    tdlib::async::Runtime rt({.worker_threads = 1});
    return rt.block_on(std::move(a));
}

// A self-signed P-256 certificate for 127.0.0.1, written to `ca_path` as the trust anchor.
struct Certificate {
    // Both handles are owned here and freed in the destructor. A Server refers to this object from
    // its thread, so the certificate has to be declared before the server and outlive it.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    explicit Certificate(const std::filesystem::path& ca_path) {
        // X.509 versions count from zero, so 2 means version 3, the one that allows the extensions
        // added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // The validity starts a minute in the past, so the certificate is already valid when the
        // handshake checks it, and it ends an hour from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same name, which together with signing by its own key makes
        // the certificate self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // A client that connects to an IP address checks it against the IP entries of the subject
        // alternative name, not a DNS name. CA:TRUE lets the same certificate serve as the
        // authority in the client's trust file.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            // X509_add_ext stores a copy, so the extension made here still has to be freed.
            X509_EXTENSION_free(ext);
        }
        // The signature covers the fields and extensions set above, so signing has to come after
        // them.
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen(ca_path.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
    ~Certificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Serves one connection after another on a loopback port: records the request's head and answers
// with 201 and a fixed body, or, when `silent`, never answers.
struct Server {
    Certificate& certificate;
    bool silent = false;
    int listener = -1;
    std::uint16_t port = 0;
    // Written by the server thread before it answers. A test reads it after its response has
    // arrived, or after a handshake that failed.
    std::string request;
    std::atomic<bool> stop{false};
    std::thread thread;

    Server(Certificate& c, bool quiet) : certificate(c), silent(quiet) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroing the address leaves port 0, which asks the system for a free port. getsockname
        // then tells which one was given.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // The thread starts last because serve uses the listener at once and tests need the port
        // for their URLs.
        thread = std::thread([this] { serve(); });
    }
    ~Server() {
        // The flag is set first so that both loops in serve can end. Shutting the listener down
        // wakes a blocked accept, and the join must come before the members that the thread uses
        // are destroyed.
        stop = true;
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        thread.join();
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

    void serve() {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, certificate.cert);
        SSL_CTX_use_PrivateKey(ctx, certificate.key);
        while (!stop) {
            int fd = ::accept(listener, nullptr, nullptr);
            // accept fails once the destructor has shut the listener down, and that is the normal
            // way out.
            if (fd < 0) break;
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            // A client that rejects the certificate breaks off the handshake, so this branch is
            // skipped and request keeps its earlier value.
            if (SSL_accept(ssl) == 1) {
                std::string got;
                char buf[4096];
                // One read may return just part of the head, so reading goes on until the blank
                // line is in the buffer.
                while (got.find("\r\n\r\n") == std::string::npos) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                // The body follows the head; the tests send short ones.
                const auto head_end = got.find("\r\n\r\n");
                const auto cl = got.find("Content-Length: ");
                if (head_end != std::string::npos && cl != std::string::npos && cl < head_end) {
                    // The 4 skips the blank line that ends the head, and 16 is the length of
                    // "Content-Length: ". stoul stops at the carriage return after the digits. For
                    // the body {"a":1} this asks for 7 bytes past the head.
                    const auto want = head_end + 4 + std::stoul(got.substr(cl + 16));
                    while (got.size() < want) {
                        int n = SSL_read(ssl, buf, sizeof buf);
                        if (n <= 0) break;
                        got.append(buf, static_cast<std::size_t>(n));
                    }
                }
                request = got;
                if (silent) {
                    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                } else {
                    // The Content-Length of 11 has to match the body, so the two must be changed
                    // together.
                    const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
                    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                    SSL_shutdown(ssl);
                }
            }
            // SSL_set_fd does not hand over the descriptor, so freeing the session leaves it open
            // and it is closed separately.
            SSL_free(ssl);
            ::close(fd);
        }
        SSL_CTX_free(ctx);
    }
};

TEST(HttpsClient, SendsWithItsUserAgentAndChecksTheCertificate) {
    td_test::TempDir dir;
    Certificate cert(dir / "ca.pem");
    Server server(cert, false);

    HttpsClient trusted(HttpsClientConfig{.ca_file = dir / "ca.pem"});
    HttpsRequest req{.method = "POST", .url = server.url("/v1/pairings"), .headers = {{"Content-Type", "application/json"}},
                     .body = "{\"a\":1}"};
    auto r = run(trusted.send(req));
    // The checks below read the response, which exists only on success, so a failure has to end
    // the test here.
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"ok\":true}");
    EXPECT_TRUE(server.request.starts_with("POST /v1/pairings HTTP/1.1\r\n")) << server.request;
    // The line breaks on both sides make this match a whole header line. The request does not set
    // the field, so the client must have added it.
    EXPECT_NE(server.request.find("\r\nUser-Agent: tandrel-cli/0.6.0\r\n"), std::string::npos) << server.request;
    EXPECT_TRUE(server.request.ends_with("\r\n\r\n{\"a\":1}")) << server.request;

    // Without the test's anchor the certificate is not trusted, and nothing is sent.
    server.request.clear();
    auto untrusted = run(HttpsClient().send(req));
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().kind, HttpsError::Kind::Tls) << untrusted.error().to_string();
    EXPECT_EQ(server.request, "");
}

TEST(HttpsClient, TimeLimitRefusedSchemesAndNothingListening) {
    td_test::TempDir dir;
    Certificate cert(dir / "ca.pem");
    Server silent(cert, true);
    HttpsClient client(HttpsClientConfig{.timeout = std::chrono::milliseconds(300), .ca_file = dir / "ca.pem"});
    // The server finishes the handshake and reads the request but sends no answer, so the limit
    // runs out while the client waits for the response.
    auto timed_out = run(client.send({.url = silent.url("/v1/pairings/resolve")}));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, HttpsError::Kind::Timeout) << timed_out.error().to_string();
    // A caller's own limit takes precedence.
    HttpsClient patient(HttpsClientConfig{.ca_file = dir / "ca.pem"});
    // This client's configuration sets no timeout, so the 300 ms come from the request. The server
    // thread is still held by the first connection, so this one waits in the listen queue and its
    // handshake gets no reply.
    auto own = run(patient.send({.url = silent.url("/"), .timeout = std::chrono::milliseconds(300)}));
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().kind, HttpsError::Kind::Timeout);

    // The error is InvalidRequest and not Connect, which shows that the scheme is judged before a
    // connection is tried.
    EXPECT_EQ(run(client.send({.url = "http://127.0.0.1:1/"})).error().kind, HttpsError::Kind::InvalidRequest);
    // A field that could split the request or end its text early is never sent.
    const std::pair<std::string, std::string> unsendable[] = {
        {"X", "a\r\nInjected: 1"}, {"X", std::string("a\0b", 3)}, {"X", "a\x01"}, {"Bad Name", "v"}, {"X:Y", "v"}, {"", "v"}};
    // The rows cover a line break, a NUL and a control character in the value, then a space, a
    // colon and no text at all in the name. The NUL row gives its length of 3, since the string
    // would otherwise stop at the NUL.
    for (const auto& field : unsendable) {
        SCOPED_TRACE(field.first + ": " + field.second);
        auto sent = run(client.send({.url = "https://127.0.0.1/", .headers = {field}}));
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().kind, HttpsError::Kind::InvalidRequest);
    }

    std::uint16_t dead_port = 0;
    {
        // Binding gets a free port number from the system. The socket never listens and is closed
        // again, so a connection to that port is refused.
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        dead_port = ntohs(a.sin_port);
        ::close(s);
    }
    auto refused = run(client.send({.url = "https://127.0.0.1:" + std::to_string(dead_port) + "/v1/pairings"}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpsError::Kind::Connect) << refused.error().to_string();
}

}  // namespace

}  // namespace network_https_client_test
