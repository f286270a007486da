#pragma once
// The bodies the pairing rendezvous service and the daemon's client exchange, described once for
// both: JSON objects with camel-case keys, written in declaration order. The answers also read
// from an array of their values in declaration order.

#include <cstdint>
#include <optional>
#include <string>

#include "tdlib/json/record.hpp"

namespace td_rendezvous {

struct CreatePairingRequest {
    std::string sponsor_device_id;
    std::string sponsor_device_name;
    std::string sponsor_endpoint_id;
    std::string sponsor_ticket;
    // Left out of the body when none; the service then picks the lifetime.
    std::optional<std::uint32_t> ttl_secs;
};

struct CreatePairingResponse {
    std::string code;
    std::int64_t expires_at_ms = 0;
};

// The body of resolve and consume.
struct CodeRequest {
    std::string code;
};

struct ResolvePairingResponse {
    // The sponsor's dial address in its JSON form, as text.
    std::string sponsor_ticket;
};

struct RendezvousErrorDetail {
    std::string code;  // the machine-readable slug
};

struct RendezvousErrorEnvelope {
    std::optional<RendezvousErrorDetail> error;  // a missing key reads as none
};

inline auto json_record(tdlib::json::Tag<CreatePairingRequest>) {
    using R = CreatePairingRequest;
    return tdlib::json::record<R>("CreatePairingRequest", tdlib::json::field("sponsorDeviceId", &R::sponsor_device_id),
                           tdlib::json::field("sponsorDeviceName", &R::sponsor_device_name),
                           tdlib::json::field("sponsorEndpointId", &R::sponsor_endpoint_id),
                           tdlib::json::field("sponsorTicket", &R::sponsor_ticket),
                           tdlib::json::field("ttlSecs", &R::ttl_secs).omit_if_none());
}

inline auto json_record(tdlib::json::Tag<CreatePairingResponse>) {
    using R = CreatePairingResponse;
    return tdlib::json::record<R>("CreatePairingResponse", tdlib::json::field("code", &R::code),
                           tdlib::json::field("expiresAtMs", &R::expires_at_ms))
        .accept_array();
}

inline auto json_record(tdlib::json::Tag<CodeRequest>) {
    return tdlib::json::record<CodeRequest>("CodeRequest", tdlib::json::field("code", &CodeRequest::code));
}

inline auto json_record(tdlib::json::Tag<ResolvePairingResponse>) {
    using R = ResolvePairingResponse;
    return tdlib::json::record<R>("ResolvePairingResponse", tdlib::json::field("sponsorTicket", &R::sponsor_ticket)).accept_array();
}

inline auto json_record(tdlib::json::Tag<RendezvousErrorDetail>) {
    using R = RendezvousErrorDetail;
    return tdlib::json::record<R>("RendezvousErrorDetail", tdlib::json::field("code", &R::code)).accept_array();
}

inline auto json_record(tdlib::json::Tag<RendezvousErrorEnvelope>) {
    using R = RendezvousErrorEnvelope;
    return tdlib::json::record<R>("RendezvousErrorEnvelope", tdlib::json::field("error", &R::error)).accept_array();
}

}  // namespace td_rendezvous
