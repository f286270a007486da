#pragma once
// TLS 1.3 set-up of the endpoint: the self-signed Ed25519 certificate made from the node key,
// peer key extraction and pinning, and ALPN selection.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "tdlib/p2p/types.hpp"

namespace tdlib::p2p::detail {

// Attached to one handshake: what the dialler expects, and what the peer's certificate held.
struct PeerCheck {
    enum class Failure { None, NoCertificate, NotEd25519, Mismatch };
    std::optional<EndpointId> expected;
    std::optional<EndpointId> proved;
    Failure failure = Failure::None;
    // An incoming handshake's first step, as it happens: the client's whole first message was read.
    std::function<void()> on_client_hello;
};

// Picks the ALPN for an incoming handshake from the protocols the client offers.
using AlpnSelector = std::function<std::optional<std::string>(const std::vector<std::string>& offered)>;

std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    const std::array<std::uint8_t, 32>& seed, AlpnSelector* selector);

// Attaches `check` to the handshake of `ssl` (nullptr detaches it).
void attach_peer_check(SSL* ssl, PeerCheck* check);
// Offers exactly `alpn` in a client handshake; false when it is not a valid protocol name.
bool offer_alpn(SSL* ssl, const std::string& alpn);
std::string selected_alpn(SSL* ssl);
// Whether a failed handshake was the peer refusing every offered protocol.
bool is_alpn_refusal(const boost::system::error_code& ec);

}  // namespace tdlib::p2p::detail
