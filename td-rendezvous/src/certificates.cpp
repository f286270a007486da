#include "td_rendezvous/certificates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include <boost/asio/ip/address.hpp>

namespace td_rendezvous {
namespace {

std::string openssl_failure(const std::string& what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return what + ": " + buf;
}

EVP_PKEY* key_of(const KeyedCertificate& k) { return static_cast<EVP_PKEY*>(k.key.get()); }
X509* cert_of(const KeyedCertificate& k) { return static_cast<X509*>(k.cert.get()); }

std::shared_ptr<void> new_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) return nullptr;
    return std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    const bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `cn`, signed by `issuer` (self-signed when it is null). `alt_names`
// empty makes a CA.
std::expected<std::shared_ptr<void>, std::string> make_cert(EVP_PKEY* key, const std::string& cn, const KeyedCertificate* issuer,
                                                           const std::string& alt_names, long serial, int days) {
    std::shared_ptr<void> owned(X509_new(), [](void* p) { X509_free(static_cast<X509*>(p)); });
    auto* cert = static_cast<X509*>(owned.get());
    if (!cert) return std::unexpected(openssl_failure("certificate"));
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(days) * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* signer = issuer ? cert_of(*issuer) : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    bool ok;
    if (alt_names.empty()) {
        ok = add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_ext(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        ok = add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert, signer, NID_key_usage, "critical,digitalSignature") &&
             add_ext(cert, signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(cert, signer, NID_subject_alt_name, alt_names) &&
             add_ext(cert, signer, NID_authority_key_identifier, "keyid");
    }
    if (!ok) return std::unexpected(openssl_failure("certificate extension"));
    if (X509_sign(cert, issuer ? key_of(*issuer) : key, EVP_sha256()) <= 0) return std::unexpected(openssl_failure("signing"));
    return owned;
}

}  // namespace

std::expected<CertificateAuthority, std::string> CertificateAuthority::create(const std::string& name, int days) {
    CertificateAuthority ca;
    ca.self_.key = new_key();
    if (!ca.self_.key) return std::unexpected(openssl_failure("key generation"));
    auto cert = make_cert(key_of(ca.self_), name, nullptr, {}, ca.serial_++, days);
    if (!cert) return std::unexpected(cert.error());
    ca.self_.cert = std::move(*cert);
    return ca;
}

std::expected<KeyedCertificate, std::string> CertificateAuthority::issue_server(const std::vector<std::string>& names,
                                                                               int days) {
    if (names.empty()) return std::unexpected("a server certificate needs a name");
    std::string alt;
    for (const auto& n : names) {
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address(n, ec);
        alt += (alt.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
    }
    KeyedCertificate out;
    out.key = new_key();
    if (!out.key) return std::unexpected(openssl_failure("key generation"));
    auto cert = make_cert(key_of(out), names.front(), &self_, alt, serial_++, days);
    if (!cert) return std::unexpected(cert.error());
    out.cert = std::move(*cert);
    return out;
}

std::expected<void, std::string> write_certificate(const KeyedCertificate& cert, const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot create " + path.string());
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        return std::unexpected("cannot write " + path.string());
    }
    const bool written = PEM_write_X509(f, cert_of(cert)) == 1;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) return std::unexpected("cannot write " + path.string());
    return {};
}

std::expected<void, std::string> CertificateAuthority::write_certificate(const std::filesystem::path& path) const {
    return td_rendezvous::write_certificate(self_, path);
}

std::expected<void, std::string> use_certificate(boost::asio::ssl::context& tls, const KeyedCertificate& cert) {
    SSL_CTX* ctx = tls.native_handle();
    if (SSL_CTX_use_certificate(ctx, cert_of(cert)) != 1 || SSL_CTX_use_PrivateKey(ctx, key_of(cert)) != 1)
        return std::unexpected(openssl_failure("server certificate"));
    return {};
}

std::vector<std::string> certificate_names_for(const std::string& ip) {
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(ip, ec);
    if (!ec && (addr.is_unspecified() || addr.is_loopback())) {
        std::vector<std::string> names{"127.0.0.1", "::1", "localhost"};
        if (!addr.is_unspecified() && ip != "127.0.0.1" && ip != "::1") names.insert(names.begin(), ip);
        return names;
    }
    return {ip};
}

}  // namespace td_rendezvous
