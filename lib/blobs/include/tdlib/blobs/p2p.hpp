#pragma once
// The transfer protocol over the peer-to-peer endpoint: connections and streams of the endpoint
// as the provider and downloader see them, a dialer that reaches providers by id (through the
// endpoint's address book), and the provider as the router's handler for the protocol's ALPN.

#include <memory>

#include "tdlib/blobs/transfer.hpp"
#include "tdlib/p2p/endpoint.hpp"
#include "tdlib/p2p/router.hpp"

namespace tdlib::blobs {

NodeId node_id(const p2p::EndpointId& id);
p2p::EndpointId endpoint_id(const NodeId& id);

// A connection of the endpoint (negotiated on the transfer protocol's ALPN).
std::shared_ptr<PeerConnection> wrap_connection(p2p::Connection conn);

class EndpointDialer final : public Dialer {
public:
    explicit EndpointDialer(std::shared_ptr<p2p::Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    boost::asio::awaitable<IoResult<std::shared_ptr<PeerConnection>>> connect(const NodeId& provider) override;

private:
    std::shared_ptr<p2p::Endpoint> endpoint_;
};

// Install under protocol::kAlpn.
class ProviderHandler final : public p2p::ProtocolHandler {
public:
    explicit ProviderHandler(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}
    std::string debug_name() const override { return "blobs"; }
    boost::asio::awaitable<void> accept(p2p::Connection conn) override;

private:
    std::shared_ptr<Provider> provider_;
};

}  // namespace tdlib::blobs
