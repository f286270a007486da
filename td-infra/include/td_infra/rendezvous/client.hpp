#pragma once
// The client of the pairing rendezvous service: three POSTs of small JSON bodies, one exchange
// per call and no retry, with every failure mapped onto RendezvousError.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "td_infra/network/https_client.hpp"
#include "td_rendezvous/records.hpp"

namespace td_infra::rendezvous {

// The bodies, shared with the service.
using td_rendezvous::CreatePairingRequest;
using td_rendezvous::CreatePairingResponse;
using td_rendezvous::ResolvePairingResponse;

struct RendezvousError {
    // Refused: the service turned the request away for now (429, or 503 busy/full); it is to be
    // tried again later, and says why.
    enum class Kind { TransportFailed, NotFound, Gone, Conflict, ServiceUnavailable, Refused, UnexpectedStatus, ResponseParse };
    Kind kind;
    std::string detail;       // TransportFailed, ResponseParse: the text
    std::uint16_t status = 0;  // ServiceUnavailable, Refused, UnexpectedStatus
    std::string slug;         // Refused, UnexpectedStatus

    std::string to_string() const;
    friend bool operator==(const RendezvousError&, const RendezvousError&) = default;
};

// Written compact with the keys in declaration order.
std::string write_create_pairing_request(const CreatePairingRequest& request);
// Readers accept the object form (unknown keys skipped, a repeated key refused) and the array
// form listing the values in declaration order; nothing but white space may follow.
std::expected<CreatePairingResponse, std::string> read_create_pairing_response(std::string_view body);
std::expected<ResolvePairingResponse, std::string> read_resolve_pairing_response(std::string_view body);
// Why the service refused (status, slug) and when to try again, for the user; empty when the
// answer is not one of its refusals (429, or 503 busy/full).
std::string refusal_text(std::uint16_t status, std::string_view slug);
// The "code" slug of an error body {"error":{"code":"…"}}; "unknown" for anything else.
std::string error_slug(std::string_view body);

class RendezvousClient {
public:
    // `base_url` as configured; trailing "/" are dropped when paths are joined to it.
    RendezvousClient(std::string base_url, std::shared_ptr<const network::HttpsClient> client);

    const std::string& base_url() const { return base_url_; }
    // The base URL without its trailing "/", followed by `path`.
    std::string url_for(std::string_view path) const;

    // The client must outlive each call (its holders keep it by shared pointer).
    boost::asio::awaitable<std::expected<CreatePairingResponse, RendezvousError>> create_pairing(
        CreatePairingRequest request) const;
    boost::asio::awaitable<std::expected<ResolvePairingResponse, RendezvousError>> resolve_pairing(
        std::string code) const;
    // Success is any 2xx status; the body is not read.
    boost::asio::awaitable<std::expected<void, RendezvousError>> consume_pairing(std::string code) const;

private:
    std::string base_url_;
    std::shared_ptr<const network::HttpsClient> client_;
};

}  // namespace td_infra::rendezvous
