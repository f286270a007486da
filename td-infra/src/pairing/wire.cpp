/*
 * Turns pairing messages into a compact binary body and back, and puts a length header in front of
 * a body to make a frame. A body is a version byte, the index of the message's alternative, then
 * that alternative's fields in a fixed order with no names or tags. The write_fields overloads and
 * read_fields therefore have to agree field by field. Decoding goes in two stages: the fields are
 * read into a raw variant first, then the version is compared and fingerprint text is parsed. The
 * functions share no state, so they can be called in any order.
 */
#include "td_infra/pairing/wire.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace td_infra::pairing {
namespace {

namespace msg = td_core::pairing::message;
using td_core::pairing::PairingMessage;
using td_core::pairing::RejectReason;
using network::compact::Reader;
using network::compact::Writer;

// Upper bound given to the reader for the message index, so the indices in use are 0 to 4. A new
// alternative needs this count raised, a write_fields overload and its own case in read_fields;
// reordering alternatives changes the wire format.
constexpr std::uint32_t kMessageVariants = 5;
// The same bound for RejectReason::Kind. The cast in read_fields relies on it, as it turns the
// number straight into the enum.
constexpr std::uint32_t kRejectReasonVariants = 5;

// The order of these calls is the wire format. Case 0 of read_fields repeats it, and swapping two
// text fields on one side only would still decode, with the values exchanged.
void write_fields(Writer& w, const msg::Request& m) {
    w.text(m.code);
    w.text(m.device_id);
    w.text(m.device_name);
    w.text(m.identity_fingerprint.as_str());
    w.byte_string(m.reserved);
    w.byte_string(m.transport_address_blob);
}

void write_fields(Writer& w, const msg::KeyslotOffer& m) {
    w.text(m.space_id);
    w.byte_string(m.keyslot);
    w.byte_string(m.challenge_nonce);
    w.text(m.session_id);
}

void write_fields(Writer& w, const msg::ChallengeResponse& m) { w.byte_string(m.proof); }

void write_fields(Writer& w, const msg::Confirm& m) {
    w.text(m.space_id);
    w.text(m.sponsor_device_id);
    w.text(m.sponsor_device_name);
    w.text(m.sponsor_identity_fingerprint.as_str());
    w.byte_string(m.transport_address_blob);
}

// Only Internal is followed by text. For the other kinds any text in the reason is not sent, and
// it comes back empty after decoding.
void write_fields(Writer& w, const msg::Reject& m) {
    w.variant(static_cast<std::uint32_t>(m.reason.kind));
    if (m.reason.kind == RejectReason::Kind::Internal) w.text(m.reason.text);
}

// Fields as read, before the version and the fingerprint text are judged.
struct RawRequest {
    std::string code, device_id, device_name, fingerprint;
    network::compact::Bytes reserved, address;
};
struct RawConfirm {
    std::string space_id, device_id, device_name, fingerprint;
    network::compact::Bytes address;
};
using Raw = std::variant<RawRequest, msg::KeyslotOffer, msg::ChallengeResponse, RawConfirm, msg::Reject>;

// Assigns each field in order; stops at the first failure.
template <class T>
bool take(network::compact::Result<T> r, T& out, network::compact::DecodeError& err) {
    // On failure the target keeps its old value and the error moves to the caller's variable; on
    // success that variable is left alone.
    if (!r) {
        err = std::move(r.error());
        return false;
    }
    out = std::move(*r);
    return true;
}

// The && chains do the sequencing: operands run left to right and the first false one stops the
// rest, so no field is read from a position after a failed one. A failed chain breaks out of the
// switch to the single return at the end, where e holds the error of the field that failed.
std::expected<Raw, network::compact::DecodeError> read_fields(Reader& r, std::uint32_t index) {
    network::compact::DecodeError e;
    auto text = [&](std::string& out) { return take(r.text(), out, e); };
    auto bytes = [&](network::compact::Bytes& out) { return take(r.byte_string(), out, e); };
    switch (index) {
        case 0: {
            RawRequest m;
            if (text(m.code) && text(m.device_id) && text(m.device_name) && text(m.fingerprint) && bytes(m.reserved) &&
                bytes(m.address))
                return m;
            break;
        }
        case 1: {
            msg::KeyslotOffer m;
            if (text(m.space_id) && bytes(m.keyslot) && bytes(m.challenge_nonce) && text(m.session_id)) return m;
            break;
        }
        case 2: {
            msg::ChallengeResponse m;
            if (bytes(m.proof)) return m;
            break;
        }
        case 3: {
            RawConfirm m;
            if (text(m.space_id) && text(m.device_id) && text(m.device_name) && text(m.fingerprint) && bytes(m.address))
                return m;
            break;
        }
        // Index 4, the Reject message, lands here. Larger values would too, which is why the index
        // has to be read with kMessageVariants as its bound.
        default: {
            auto reason = r.variant(kRejectReasonVariants, "RejectReason");
            if (!reason) return std::unexpected(std::move(reason.error()));
            msg::Reject m{RejectReason{static_cast<RejectReason::Kind>(*reason), {}}};
            // For a kind other than Internal the left side is already true, so no text is read,
            // matching what the writer left out.
            if (m.reason.kind != RejectReason::Kind::Internal || text(m.reason.text)) return m;
            break;
        }
    }
    return std::unexpected(std::move(e));
}

std::expected<td_core::IdentityFingerprint, WireDecodeError> fingerprint_of(std::string text) {
    // Dashes are dropped before parsing, so "AB-CD" and "ABCD" reach parse as the same text.
    std::erase(text, '-');
    auto fp = td_core::IdentityFingerprint::parse(text);
    if (!fp) return std::unexpected(WireDecodeError{WireDecodeError::Kind::InvalidFingerprint, {}, 0, fp.error().to_string()});
    return std::move(*fp);
}

}  // namespace

// Each kind uses its own member: decode, received_version or detail. The last return is reached
// only if kind holds a value outside the listed ones.
std::string WireDecodeError::to_string() const {
    switch (kind) {
        case Kind::Decode: return "pairing message decode failed: " + decode.to_string();
        case Kind::UnsupportedVersion:
            return fmt::format("unsupported wire version {} (this build understands {})", received_version,
                               kPairingWireVersion);
        case Kind::InvalidFingerprint: return "invalid identity fingerprint on wire: " + detail;
    }
    return detail;
}

network::compact::Bytes encode_body(const PairingMessage& message) {
    Writer w;
    w.u8(kPairingWireVersion);
    w.variant(static_cast<std::uint32_t>(message.index()));
    // The visit selects the overload from the same alternative whose index was just written, so
    // index and fields cannot disagree.
    std::visit([&](const auto& m) { write_fields(w, m); }, message);
    return std::move(w).take();
}

std::expected<PairingMessage, WireDecodeError> decode_body(network::compact::ByteView body) {
    auto decode_error = [](network::compact::DecodeError e) {
        return std::unexpected(WireDecodeError{WireDecodeError::Kind::Decode, std::move(e), 0, {}});
    };
    Reader r(body);
    auto version = r.u8();
    if (!version) return decode_error(std::move(version.error()));
    auto index = r.variant(kMessageVariants, "PairingMessage");
    if (!index) return decode_error(std::move(index.error()));
    auto raw = read_fields(r, *index);
    if (!raw) return decode_error(std::move(raw.error()));
    // Judged after the fields, so a body of another layout fails as a decode error.
    if (*version != kPairingWireVersion)
        return std::unexpected(WireDecodeError{WireDecodeError::Kind::UnsupportedVersion, {}, *version, {}});

    // Only Request and Confirm carry a fingerprint, so only they have a raw form that needs
    // converting; the other three were read straight into their final types.
    if (auto* q = std::get_if<RawRequest>(&*raw)) {
        auto fp = fingerprint_of(std::move(q->fingerprint));
        if (!fp) return std::unexpected(std::move(fp.error()));
        // Initialised by position: the order follows the members of msg::Request, not the names on
        // the right.
        return msg::Request{std::move(q->code),     std::move(q->device_id), std::move(q->device_name),
                            std::move(*fp),         std::move(q->reserved),  std::move(q->address)};
    }
    if (auto* c = std::get_if<RawConfirm>(&*raw)) {
        auto fp = fingerprint_of(std::move(c->fingerprint));
        if (!fp) return std::unexpected(std::move(fp.error()));
        return msg::Confirm{std::move(c->space_id), std::move(c->device_id), std::move(c->device_name), std::move(*fp),
                            std::move(c->address)};
    }
    if (auto* o = std::get_if<msg::KeyslotOffer>(&*raw)) return std::move(*o);
    if (auto* p = std::get_if<msg::ChallengeResponse>(&*raw)) return std::move(*p);
    // The four other alternatives have been ruled out above, so this get cannot throw.
    return std::move(std::get<msg::Reject>(*raw));
}

network::compact::Bytes frame_of(network::compact::ByteView body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    network::compact::Bytes out;
    out.reserve(kFrameHeaderBytes + body.size());
    // Writes the length most significant byte first, the cast keeping the low 8 bits of each
    // shift. A body of 300 bytes (0x12C) gets the header 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

network::compact::Bytes encode_frame(const PairingMessage& message) { return frame_of(encode_body(message)); }

std::uint32_t frame_body_length(const std::array<std::uint8_t, kFrameHeaderBytes>& h) {
    // Inverse of the header written by frame_of: 00 00 01 2C gives 256 + 44 = 300. The bytes are
    // widened to unsigned 32 bits first, because a plain uint8_t promotes to signed int and a top
    // byte of 0x80 or more would be shifted into the sign bit.
    return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
}

std::string frame_too_large_text(std::uint32_t length) {
    return fmt::format("frame of {} bytes exceeds the {}-byte limit", length, kMaxFrameBody);
}

}  // namespace td_infra::pairing
