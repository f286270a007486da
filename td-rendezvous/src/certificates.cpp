/*
 * Makes and keeps the certificates of a small private CA and hands the TLS layer a server
 * certificate that can change while connections run. A CA is either created in memory or loaded
 * from a state directory. It signs a server certificate for a list of names, which is written out
 * as PEM and held as the current one. Issuing replaces that current certificate under a mutex, and
 * the TLS certificate callback copies it under the same mutex, so renewal and handshakes may run
 * in different threads. The server key is chosen once, before the first certificate, and every
 * renewal signs that same key again. Failures travel up as text in std::expected.
 */
#include "td_rendezvous/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <system_error>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "tdlib/fs/fs.hpp"

namespace td_rendezvous {
namespace {

// Takes the oldest entry off the calling thread's OpenSSL error queue, so it must run in the
// thread whose call failed.
std::string openssl_failure(const std::string& what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return what + ": " + buf;
}

// These two lend the raw OpenSSL pointer out of the type-erased handle; it stays valid only while
// some copy of the shared handle lives, and the caller must not free it.
EVP_PKEY* key_of(const KeyedCertificate& k) { return static_cast<EVP_PKEY*>(k.key.get()); }
X509* cert_of(const KeyedCertificate& k) { return static_cast<X509*>(k.cert.get()); }

// Takes over the caller's reference and stores the matching free function with it, since a
// shared_ptr<void> could not know how to release the object. A null from a failed OpenSSL call
// becomes an empty handle, which callers test.
std::shared_ptr<void> owned_key(EVP_PKEY* key) {
    if (!key) return nullptr;
    return std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

std::shared_ptr<void> owned_cert(X509* cert) {
    if (!cert) return nullptr;
    return std::shared_ptr<void>(cert, [](void* p) { X509_free(static_cast<X509*>(p)); });
}

std::shared_ptr<void> new_key() { return owned_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads straight from the string without copying it, so the string must stay alive and
// unchanged until parsing is done.
Bio reading(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free); }

// The data pointer still belongs to the memory BIO, so the bytes are copied out before the BIO is
// freed. An empty BIO gives an empty string.
std::string drained(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// A fresh positive 63-bit serial: certificates issued by one CA across restarts never share one.
bool set_random_serial(X509* cert) {
    std::uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return false;
    // The shift clears the top bit and the OR rules out zero: 0 becomes 1, and 0xFFFFFFFFFFFFFFFF
    // becomes 0x7FFFFFFFFFFFFFFF.
    serial = (serial >> 1) | 1;
    return ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial) == 1;
}

std::expected<void, std::string> write_private(const std::filesystem::path& path, const std::string& contents) {
    if (auto w = tdlib::fs::write_file_durably(path, contents); !w) return std::unexpected(w.error().to_string());
    return {};
}

// Refuses files over 64 KiB (65536 bytes). Used for the CA certificate, which is public; private
// keys go through read_private_key and its stricter checks.
std::expected<std::string, std::string> read_small(const std::filesystem::path& path) {
    auto text = tdlib::fs::read_file(path, 64 * 1024);
    if (!text) return std::unexpected("cannot read " + path.string() + ": " + text.error().message());
    return std::move(*text);
}

// Builds one extension from OpenSSL's text syntax. The context tells it where derived values come
// from: "hash" is computed from the public key in `cert`, and "keyid" is copied from the subject
// key identifier of `issuer`. The public key must therefore be set before this is called.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    const bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores its own copy, so the extension is freed on success as well as on
    // failure; freeing null does nothing.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `cn`, signed by `issuer` (self-signed when it is null). `alt_names`
// empty makes a CA.
std::expected<std::shared_ptr<void>, std::string> make_cert(EVP_PKEY* key, const std::string& cn, const KeyedCertificate* issuer,
                                                           const std::string& alt_names, int days,
                                                           std::chrono::system_clock::time_point now) {
    std::shared_ptr<void> owned = owned_cert(X509_new());
    auto* cert = static_cast<X509*>(owned.get());
    if (!cert) return std::unexpected(openssl_failure("certificate"));
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    if (!set_random_serial(cert)) return std::unexpected(openssl_failure("serial number"));
    time_t at = std::chrono::system_clock::to_time_t(now);
    // Validity starts an hour before `now`, so a client whose clock runs somewhat behind still
    // accepts a new certificate. With `days` 1 and `now` at noon, it runs from 11:00 today to
    // 12:00 tomorrow.
    if (!X509_time_adj_ex(X509_getm_notBefore(cert), 0, -3600, &at) || !X509_time_adj_ex(X509_getm_notAfter(cert), days, 0, &at))
        return std::unexpected(openssl_failure("certificate validity"));
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // A self-signed certificate is its own signer, so the subject has to be filled in before it is
    // copied as the issuer name. For an issued one the issuer name must equal the CA's subject, or
    // clients cannot build the chain.
    X509* signer = issuer ? cert_of(*issuer) : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    bool ok;
    if (alt_names.empty()) {
        // pathlen:0 lets this CA sign end certificates but no further CA below it. The subject key
        // identifier is what the authority key identifier of issued certificates refers to.
        ok = add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_ext(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        // Clients match the address they dialled against the alternative names, so all names go
        // there and not just into the CN.
        ok = add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert, signer, NID_key_usage, "critical,digitalSignature") &&
             add_ext(cert, signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(cert, signer, NID_subject_alt_name, alt_names) &&
             add_ext(cert, signer, NID_authority_key_identifier, "keyid");
    }
    if (!ok) return std::unexpected(openssl_failure("certificate extension"));
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it.
    if (X509_sign(cert, issuer ? key_of(*issuer) : key, EVP_sha256()) <= 0) return std::unexpected(openssl_failure("signing"));
    return owned;
}

}  // namespace

std::expected<CertificateAuthority, std::string> CertificateAuthority::create(const std::string& name, int days,
                                                                           TimePoint now) {
    CertificateAuthority ca;
    // The key must exist before make_cert, which puts its public half into the certificate and,
    // with a null issuer, signs with its private half.
    ca.self_.key = new_key();
    if (!ca.self_.key) return std::unexpected(openssl_failure("key generation"));
    auto cert = make_cert(key_of(ca.self_), name, nullptr, {}, days, now);
    if (!cert) return std::unexpected(cert.error());
    ca.self_.cert = std::move(*cert);
    return ca;
}

std::expected<CertificateAuthority, std::string> CertificateAuthority::from_pem(const std::string& key_pem,
                                                                             const std::string& cert_pem) {
    CertificateAuthority ca;
    auto kb = reading(key_pem);
    auto cb = reading(cert_pem);
    ca.self_.key = owned_key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    ca.self_.cert = owned_cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!ca.self_.key || !ca.self_.cert) return std::unexpected(openssl_failure("reading the CA"));
    // Both files can parse and still come from different CAs. Without this check the service would
    // sign with a key that the trusted CA certificate cannot verify, and clients would reject
    // every handshake.
    if (X509_check_private_key(cert_of(ca.self_), key_of(ca.self_)) != 1)
        return std::unexpected("the CA key does not belong to the CA certificate");
    return ca;
}

// Signs a server certificate with this CA. The first name also becomes the CN, so an empty list is
// refused. A given `key` is reused and shared with the result; a null one asks for a fresh key.
std::expected<KeyedCertificate, std::string> CertificateAuthority::issue_server(const std::vector<std::string>& names,
                                                                               int days, TimePoint now,
                                                                               std::shared_ptr<void> key) {
    if (names.empty()) return std::unexpected("a server certificate needs a name");
    std::string alt;
    for (const auto& n : names) {
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address(n, ec);
        alt += (alt.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
    }
    KeyedCertificate out;
    out.key = key ? std::move(key) : new_key();
    if (!out.key) return std::unexpected(openssl_failure("key generation"));
    auto cert = make_cert(key_of(out), names.front(), &self_, alt, days, now);
    if (!cert) return std::unexpected(cert.error());
    out.cert = std::move(*cert);
    return out;
}

std::expected<void, std::string> write_certificate(const KeyedCertificate& cert, const std::filesystem::path& path) {
    return write_private(path, certificate_pem(cert));
}

std::string certificate_pem(const KeyedCertificate& cert) {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert_of(cert)) != 1) return {};
    return drained(bio.get());
}

// The PEM is not encrypted, as no cipher is passed, so the caller has to wipe the string after
// use. An empty string means failure.
std::string private_key_pem(const KeyedCertificate& cert) {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_of(cert), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    return drained(bio.get());
}

// The end of validity, or the clock's epoch when it cannot be read. The callers in this file then
// treat the certificate as expired or due for renewal.
std::chrono::system_clock::time_point not_after(const KeyedCertificate& cert) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert_of(cert)), &tm) != 1) return {};
    // The broken-down time is in UTC, hence timegm; mktime would shift the result by the local
    // time zone.
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::expected<void, std::string> CertificateAuthority::write_certificate(const std::filesystem::path& path) const {
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    return td_rendezvous::write_certificate(self_, path);
}

std::expected<void, std::string> use_certificate(boost::asio::ssl::context& tls, const KeyedCertificate& cert) {
    SSL_CTX* ctx = tls.native_handle();
    // The certificate goes in first, so that OpenSSL checks the key against it. The context takes
    // its own references, so `cert` may be dropped afterwards.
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

namespace {

constexpr const char* kCaName = "tandrel-rendezvous CA";

// The key's PEM, wiped once written.
std::expected<void, std::string> write_key(const std::filesystem::path& path, const KeyedCertificate& owner) {
    std::string pem = private_key_pem(owner);
    if (pem.empty()) return std::unexpected(openssl_failure("writing a key"));
    auto written = write_private(path, pem);
    OPENSSL_cleanse(pem.data(), pem.size());
    return written;
}

// A private key of the state directory, read through one descriptor; refused when others may read
// it: whoever did can act as this service, which only its owner can judge.
std::expected<std::string, std::string> read_private_key(const std::filesystem::path& path, std::string_view remedy) {
    // O_NOFOLLOW refuses a symbolic link in the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO, which the regular-file check below then turns away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot read " + path.string() + ": " + std::generic_category().message(errno));
    // Closes the descriptor on each return path below.
    std::unique_ptr<int, void (*)(int*)> closing(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    struct stat st{};
    // Asks the open descriptor and not the path, so the type, mode and size checked belong to the
    // very file that is read.
    if (::fstat(fd, &st) != 0) return std::unexpected("cannot read " + path.string() + ": " + std::generic_category().message(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("cannot read " + path.string() + ": not a regular file");
    // Any permission bit for group or others is refused: 0600 & 077 is 0 and passes, 0640 & 077 is
    // 040 and does not.
    if ((st.st_mode & 077) != 0)
        return std::unexpected(fmt::format(
            "{} may be read by other users (mode {:04o}), so others may act as this service; if no one else read it, "
            "make it private (chmod 600), otherwise {}",
            path.string(), st.st_mode & 07777, remedy));
    constexpr std::size_t kMost = 64 * 1024;
    if (static_cast<std::uint64_t>(st.st_size) > kMost) return std::unexpected("cannot read " + path.string() + ": larger than a key");
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // One read may return less than asked: for a 300-byte file, 200 bytes and then 100. A signal
    // is retried, while an end of file before the expected size counts as an error and the part
    // already read is wiped.
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            OPENSSL_cleanse(out.data(), out.size());
            return std::unexpected("cannot read " + path.string() + ": " + (n < 0 ? std::generic_category().message(errno) : "cut short"));
        }
        got += static_cast<std::size_t>(n);
    }
    return out;
}

std::string day_of(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 130, 0 and 5 print as "2030-01-05".
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Looks at the entry itself without following links, so a dangling link counts as present. It is
// then refused when read, instead of being taken for a missing file and replaced.
bool present(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

// Leaves current_ unset; generate and open_state_dir both call issue() before they hand the object
// out.
ServerCertificates::ServerCertificates(std::filesystem::path dir, CertificateAuthority ca, std::vector<std::string> names,
                                       CertificateOptions options, std::shared_ptr<void> server_key)
    : dir_(std::move(dir)),
      ca_(std::move(ca)),
      names_(std::move(names)),
      options_(std::move(options)),
      server_key_(std::move(server_key)) {}

// Makes a new CA and server key that are held in memory only; just the two certificates are
// written to `dir`.
std::expected<std::shared_ptr<ServerCertificates>, std::string> ServerCertificates::generate(const std::filesystem::path& dir,
                                                                                            std::vector<std::string> names,
                                                                                            CertificateOptions options) {
    auto ca = CertificateAuthority::create(kCaName, options.ca_days, options.clock());
    if (!ca) return std::unexpected(ca.error());
    auto key = new_key();
    if (!key) return std::unexpected(openssl_failure("key generation"));
    std::shared_ptr<ServerCertificates> out(
        new ServerCertificates(dir, std::move(*ca), std::move(names), std::move(options), std::move(key)));
    if (auto w = out->ca_.write_certificate(out->ca_file()); !w) return std::unexpected(w.error());
    if (auto i = out->issue(); !i) return std::unexpected(i.error());
    return out;
}

std::expected<std::shared_ptr<ServerCertificates>, std::string> ServerCertificates::open_state_dir(
    const std::filesystem::path& dir, std::vector<std::string> names, CertificateOptions options) {
    if (auto made = tdlib::fs::create_private_dir(dir); !made) return std::unexpected(made.error().to_string());
    const auto ca_key = dir / "ca.key";
    const auto ca_cert = dir / "ca.pem";
    const auto server_key = dir / "server.key";

    std::optional<CertificateAuthority> ca;
    // One of the two files is enough to take this branch, so a missing partner ends in a read
    // error and never in a new CA.
    if (present(ca_key) || present(ca_cert)) {
        // Half a CA is never replaced: daemons may trust the certificate whose key went missing.
        auto key_pem = read_private_key(ca_key, "remove ca.key and ca.pem to make a new CA, which daemons must then trust");
        if (!key_pem) return std::unexpected(key_pem.error());
        auto cert_pem = read_small(ca_cert);
        if (!cert_pem) return std::unexpected(cert_pem.error());
        auto loaded = CertificateAuthority::from_pem(*key_pem, *cert_pem);
        // Wiped before the result is checked, so the key text is gone on failure too.
        OPENSSL_cleanse(key_pem->data(), key_pem->size());
        if (!loaded) return std::unexpected(loaded.error() + " in " + dir.string());
        // No client trusts what an expired CA signs; a new one would need every daemon to trust it anew.
        if (const auto ends = not_after(loaded->self()); ends <= options.clock())
            return std::unexpected(fmt::format("the CA certificate {} expired on {}: no client trusts the certificates it signs; "
                                               "remove ca.key and ca.pem from {} to make a new CA, which daemons must then trust",
                                               ca_cert.string(), day_of(ends), dir.string()));
        ca = std::move(*loaded);
    } else {
        auto made = CertificateAuthority::create(kCaName, options.ca_days, options.clock());
        if (!made) return std::unexpected(made.error());
        // The key first: a CA certificate on disk always has its key beside it.
        if (auto w = write_key(ca_key, made->self()); !w) return std::unexpected(w.error());
        if (auto w = made->write_certificate(ca_cert); !w) return std::unexpected(w.error());
        ca = std::move(*made);
    }

    std::shared_ptr<void> key;
    if (present(server_key)) {
        auto pem = read_private_key(server_key, "remove server.key to make a new one");
        if (!pem) return std::unexpected(pem.error());
        auto bio = reading(*pem);
        key = owned_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        OPENSSL_cleanse(pem->data(), pem->size());
        if (!key) return std::unexpected(openssl_failure("reading " + server_key.string()));
    } else {
        key = new_key();
        if (!key) return std::unexpected(openssl_failure("key generation"));
        // write_key uses only the key, so the certificate may be null here.
        if (auto w = write_key(server_key, KeyedCertificate{key, nullptr}); !w) return std::unexpected(w.error());
    }
    std::shared_ptr<ServerCertificates> out(
        new ServerCertificates(dir, std::move(*ca), std::move(names), std::move(options), std::move(key)));
    // The server certificate is not loaded from disk: every start signs a new one, for the names
    // of this run.
    if (auto i = out->issue(); !i) return std::unexpected(i.error());
    return out;
}

// Signs and writes the new certificate before taking the lock, so handshakes wait only for the
// swap and not for signing or the disk. If either step fails, current_ keeps the previous
// certificate.
std::expected<void, std::string> ServerCertificates::issue() {
    auto cert = ca_.issue_server(names_, options_.server_days, options_.clock(), server_key_);
    if (!cert) return std::unexpected(cert.error());
    if (auto w = write_certificate(*cert, server_file()); !w) return std::unexpected(w.error());
    std::lock_guard lk(mu_);
    current_ = std::move(*cert);
    return {};
}

std::expected<bool, std::string> ServerCertificates::renew_if_due() {
    // Due once the remaining validity is no longer than renew_before. If that were 30 days, a
    // certificate with 31 days left would return false and one with exactly 30 would be reissued.
    if (options_.clock() + options_.renew_before < not_after(current())) return false;
    if (auto i = issue(); !i) return std::unexpected(i.error());
    return true;
}

// Returns a copy whose handles share ownership, so the caller's certificate and key stay alive
// even if issue() replaces current_ right after.
KeyedCertificate ServerCertificates::current() const {
    std::lock_guard lk(mu_);
    return current_;
}

// Loads the current certificate into the context, which also reports an unusable pair now, and
// then registers the callback. The callback keeps a plain pointer to this object, which must
// outlive every handshake made with the context.
std::expected<void, std::string> ServerCertificates::install(boost::asio::ssl::context& tls) {
    if (auto u = use_certificate(tls, current()); !u) return u;
    // Each handshake takes the certificate current at its start; the context itself is not
    // touched again while connections share it.
    SSL_CTX_set_cert_cb(
        tls.native_handle(),
        [](SSL* ssl, void* arg) -> int {
            // One copy serves both calls, so certificate and key come from the same issue.
            // Returning 0 aborts the handshake.
            const auto cert = static_cast<const ServerCertificates*>(arg)->current();
            return SSL_use_certificate(ssl, cert_of(cert)) == 1 && SSL_use_PrivateKey(ssl, key_of(cert)) == 1 ? 1 : 0;
        },
        this);
    return {};
}

}  // namespace td_rendezvous
