#pragma once
// A private certificate authority made at start, and a server certificate it signs for the
// addresses the service listens on: for running the service without a certificate of its own.
// The keys stay in memory; only certificates are written.

#include <expected>
#include <filesystem>
#include <memory>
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
    // A fresh P-256 key and a self-signed CA certificate named `name`, valid from an hour ago
    // for `days`.
    static std::expected<CertificateAuthority, std::string> create(const std::string& name, int days = 30);

    // A server certificate for `names` (IP addresses, else DNS names).
    std::expected<KeyedCertificate, std::string> issue_server(const std::vector<std::string>& names, int days = 30);
    // The CA certificate as PEM, written to a new file of mode 0600.
    std::expected<void, std::string> write_certificate(const std::filesystem::path& path) const;

private:
    KeyedCertificate self_;
    long serial_ = 1;
};

// Writes `cert` as PEM to a new file of mode 0600.
std::expected<void, std::string> write_certificate(const KeyedCertificate& cert, const std::filesystem::path& path);

// Makes `tls` present `cert` with its key.
std::expected<void, std::string> use_certificate(boost::asio::ssl::context& tls, const KeyedCertificate& cert);

// The names a generated server certificate carries for a service listening on `ip`: that
// address, and when it is a wildcard or loopback one the loopback addresses and "localhost".
std::vector<std::string> certificate_names_for(const std::string& ip);

}  // namespace td_rendezvous
