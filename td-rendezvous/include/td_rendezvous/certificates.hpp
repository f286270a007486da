#pragma once
// A private certificate authority, and the server certificate it signs for the addresses the
// service listens on: for running the service without a certificate of its own. Either made at
// each start and kept in memory (only certificates are written), or kept in a state directory
// with the server key so that daemons trusting the CA keep working across restarts.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace td_rendezvous {

// A key and its certificate (OpenSSL objects).
struct KeyedCertificate {
    std::shared_ptr<void> key;   // EVP_PKEY
    std::shared_ptr<void> cert;  // X509
};

class CertificateAuthority {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // A fresh P-256 key and a self-signed CA certificate named `name`, valid from an hour before
    // `now` for `days`.
    static std::expected<CertificateAuthority, std::string> create(const std::string& name, int days = 30,
                                                                   TimePoint now = std::chrono::system_clock::now());
    // The CA whose key and certificate are these PEM texts (they must belong together).
    static std::expected<CertificateAuthority, std::string> from_pem(const std::string& key_pem, const std::string& cert_pem);

    // A server certificate for `names` (IP addresses, else DNS names), with a fresh key or `key`.
    std::expected<KeyedCertificate, std::string> issue_server(const std::vector<std::string>& names, int days = 30,
                                                              TimePoint now = std::chrono::system_clock::now(),
                                                              std::shared_ptr<void> key = nullptr);
    // The CA certificate as PEM, written to a new file of mode 0600.
    std::expected<void, std::string> write_certificate(const std::filesystem::path& path) const;
    const KeyedCertificate& self() const { return self_; }

private:
    KeyedCertificate self_;
};

// Writes `cert` as PEM to a new file of mode 0600.
std::expected<void, std::string> write_certificate(const KeyedCertificate& cert, const std::filesystem::path& path);

// Makes `tls` present `cert` with its key.
std::expected<void, std::string> use_certificate(boost::asio::ssl::context& tls, const KeyedCertificate& cert);

// The names a generated server certificate carries for a service listening on `ip`: that
// address, and when it is a wildcard or loopback one the loopback addresses and "localhost".
std::vector<std::string> certificate_names_for(const std::string& ip);

// PEM texts of a certificate and of a private key; the time a certificate ends.
std::string certificate_pem(const KeyedCertificate& cert);
std::string private_key_pem(const KeyedCertificate& cert);
std::chrono::system_clock::time_point not_after(const KeyedCertificate& cert);

struct CertificateOptions {
    int ca_days = 3650;
    int server_days = 30;
    // The server certificate is reissued once it has less than this left.
    std::chrono::hours renew_before{24 * 10};
    std::function<std::chrono::system_clock::time_point()> clock = &std::chrono::system_clock::now;
};

// The service's own CA and the server certificate it presents, reissued under the same CA
// before it expires. Its files: `ca.pem` and `server.pem`, and in a state directory also
// `ca.key` and `server.key`; every file 0600 from its first byte, written durably.
class ServerCertificates {
public:
    // A new CA and server key, kept in memory; the certificates are written to `dir` (existing, private).
    static std::expected<std::shared_ptr<ServerCertificates>, std::string> generate(const std::filesystem::path& dir,
                                                                                    std::vector<std::string> names,
                                                                                    CertificateOptions options = {});
    // The CA and the server key read from the state directory `dir`, or on first start made and
    // written there (the directory created 0700); a server certificate issued afresh.
    static std::expected<std::shared_ptr<ServerCertificates>, std::string> open_state_dir(
        const std::filesystem::path& dir, std::vector<std::string> names, CertificateOptions options = {});

    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    std::filesystem::path server_file() const { return dir_ / "server.pem"; }
    // Reissues the server certificate (same key, same CA) when it is due; true when it did.
    std::expected<bool, std::string> renew_if_due();
    KeyedCertificate current() const;

    // Makes `tls` present the current certificate to every new connection, renewed ones included.
    // This object must outlive the context.
    std::expected<void, std::string> install(boost::asio::ssl::context& tls);

private:
    ServerCertificates(std::filesystem::path dir, CertificateAuthority ca, std::vector<std::string> names,
                       CertificateOptions options, std::shared_ptr<void> server_key);
    std::expected<void, std::string> issue();

    std::filesystem::path dir_;
    CertificateAuthority ca_;
    std::vector<std::string> names_;
    CertificateOptions options_;
    std::shared_ptr<void> server_key_;
    mutable std::mutex mu_;
    KeyedCertificate current_;
};

}  // namespace td_rendezvous
