/*
 * Builds the TLS 1.3 context that both dialling and accepting handshakes use, and supplies the
 * callbacks that decide whether a peer is accepted. A PeerCheck travels with each SSL object in an
 * ex-data slot: it must be attached before the handshake, because verify_peer refuses a session
 * without one, and it carries the peer's key or the failure back to the caller. On the accepting
 * side, require_alpn looks at the client's first message, then select_alpn asks the selector for a
 * protocol. The context keeps a raw pointer to that selector, which must outlive it.
 */
#include "tls.hpp"

#include <cstring>
#include <ctime>

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tdlib::p2p::detail {
namespace {

int peer_check_index() {
    // One slot for the whole process, reserved on first use; C++ makes this initialisation
    // thread-safe. attach_peer_check and the callbacks must share it to find the same pointer.
    static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

std::string ssl_error_text() {
    const unsigned long e = ERR_get_error();
    char buf[256] = {};
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    // ERR_get_error took just the oldest entry. The rest are cleared so that a later SSL_get_error
    // on this thread does not mistake them for its own.
    ERR_clear_error();
    return e ? std::string(buf) : std::string("unknown TLS error");
}

// Self-signed certificates carry no chain to verify; what matters is that the peer holds the
// Ed25519 key in its certificate (TLS 1.3 CertificateVerify proves that) and, for a dialler, that
// this key is the endpoint id it dialled.
int verify_peer(int /*preverify_ok*/, X509_STORE_CTX* store) {
    // OpenSSL passes the callback a certificate store context; the session, and through it the
    // PeerCheck, is reached by ex-data. OpenSSL's own verdict is ignored because a self-signed
    // certificate fails it.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = ssl ? static_cast<PeerCheck*>(SSL_get_ex_data(ssl, peer_check_index())) : nullptr;
    if (!check) return 0;
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 0;  // a lone self-signed certificate only
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    if (!key) {
        check->failure = PeerCheck::Failure::NoCertificate;
        return 0;
    }
    if (EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        check->failure = PeerCheck::Failure::NotEd25519;
        return 0;
    }
    EndpointId id;
    std::size_t len = id.bytes.size();
    if (EVP_PKEY_get_raw_public_key(key, id.bytes.data(), &len) != 1 || len != id.bytes.size()) {
        check->failure = PeerCheck::Failure::NotEd25519;
        return 0;
    }
    // Recorded before the comparison, so after a Mismatch the caller can still see which key the
    // peer presented. CertificateVerify follows the certificate in TLS 1.3, so possession is
    // proven only once the handshake succeeds.
    check->proved = id;
    if (check->expected && *check->expected != id) {
        check->failure = PeerCheck::Failure::Mismatch;
        return 0;
    }
    return 1;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* arg) {
    auto* selector = static_cast<AlpnSelector*>(arg);
    std::vector<std::string> offered;
    std::vector<std::pair<const unsigned char*, unsigned char>> spans;
    // The offer is a run of names, each behind a length byte. The bytes 2 h 2 3 f o o give "h2" at
    // i = 0 and "foo" at i = 3; a zero length or a name running past the end stops the scan.
    for (unsigned i = 0; i < inlen;) {
        const unsigned char n = in[i];
        if (n == 0 || i + 1 + n > inlen) break;
        offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
        spans.emplace_back(in + i + 1, n);
        i += 1 + n;
    }
    const auto pick = (*selector)(offered);
    if (!pick) return SSL_TLSEXT_ERR_ALERT_FATAL;
    // The answer must point to memory that outlives this callback, so it refers to the client's
    // own bytes rather than to the local `pick`. A choice the client did not offer is refused
    // below.
    for (std::size_t k = 0; k < offered.size(); ++k) {
        if (offered[k] == *pick) {
            *out = spans[k].first;
            *outlen = spans[k].second;
            return SSL_TLSEXT_ERR_OK;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A client that names no protocol could never be routed: refused in its handshake, before it
// holds a connection.
int require_alpn(SSL* ssl, int* alert, void*) {
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    // The check sits here because OpenSSL does not call select_alpn when the extension is absent.
    // Its body opens with a two-byte list length, so more than 2 bytes means the list has content.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1 && len > 2) {
        auto* check = static_cast<PeerCheck*>(SSL_get_ex_data(ssl, peer_check_index()));
        if (check && check->on_client_hello) check->on_client_hello();
        return SSL_CLIENT_HELLO_SUCCESS;
    }
    *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
    return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace

std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    const std::array<std::uint8_t, 32>& seed, AlpnSelector* selector) {
    auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // AES-128-GCM first: it costs much less per byte than AES-256-GCM, and bulk transfers are
    // bounded by the cipher. Peers that prefer the others still agree on one of them.
    if (SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
        return std::unexpected(ssl_error_text());
    // SSL_OP_NO_TICKET alone still permits stateful tickets in TLS 1.3, so their number is set to
    // zero too. A resumed session would carry no certificate for verify_peer to examine.
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_set1_sigalgs_list(c, "ed25519") != 1) return std::unexpected(ssl_error_text());

    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (!key) return std::unexpected(ssl_error_text());
    // The guard drops this function's own reference; the certificate and the context hold theirs.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!cert) return std::unexpected(ssl_error_text());
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    // The product is 3,153,600,000 seconds, beyond a signed 32-bit integer, so the leading 100L
    // and a 64-bit long are both needed.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 100L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const std::string cn = public_key_of(seed).to_hex();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // Issuer equals subject in a self-signed certificate. All fields must be set before X509_sign,
    // as the signature covers them.
    X509_set_issuer_name(cert.get(), name);
    // No digest is named because Ed25519 does its own hashing.
    if (X509_sign(cert.get(), key, nullptr) <= 0) return std::unexpected(ssl_error_text());
    if (SSL_CTX_use_certificate(c, cert.get()) != 1 || SSL_CTX_use_PrivateKey(c, key) != 1 ||
        SSL_CTX_check_private_key(c) != 1)
        return std::unexpected(ssl_error_text());

    // The second flag makes the accepting side insist on a client certificate, so both ends are
    // identified.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
    SSL_CTX_set_alpn_select_cb(c, select_alpn, selector);
    SSL_CTX_set_client_hello_cb(c, require_alpn, nullptr);
    return ctx;
}

void attach_peer_check(SSL* ssl, PeerCheck* check) { SSL_set_ex_data(ssl, peer_check_index(), check); }

bool offer_alpn(SSL* ssl, const std::string& alpn) {
    if (alpn.empty() || alpn.size() > 255) return false;
    std::string wire;
    // The wire form is one length byte and the name, hence the limit of 255: "chat" becomes 4 c h
    // a t.
    wire.push_back(static_cast<char>(alpn.size()));
    wire += alpn;
    // This OpenSSL call returns 0 on success, unlike most of its kind.
    return SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                               static_cast<unsigned>(wire.size())) == 0;
}

std::string selected_alpn(SSL* ssl) {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

bool is_alpn_refusal(const boost::system::error_code& ec) {
    // Reason numbers mean something only within their category, so that is compared first.
    return ec.category() == boost::asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL;
}

}  // namespace tdlib::p2p::detail
