/*
 * Pins the bytes that pairing messages take on the wire and the errors given for bodies that do
 * not decode. Two frames are spelled out by hand, so an encoder and a decoder that drifted
 * together would still fail here, which the round trip alone would not show. The helpers build
 * Request bodies byte by byte, because a typed message offers no way to set a foreign version or a
 * malformed fingerprint. Error texts are compared almost entirely in full, so rewording one in the
 * decoder means changing it here too.
 */
#include <gtest/gtest.h>

#include "td_infra/pairing/wire.hpp"

namespace pairing_wire_test {

namespace {

namespace msg = td_core::pairing::message;
using td_core::pairing::PairingMessage;
using td_core::pairing::RejectReason;
using td_infra::pairing::decode_body;
using td_infra::pairing::encode_body;
using td_infra::pairing::encode_frame;
using Bytes = std::vector<std::uint8_t>;

td_core::IdentityFingerprint fp(std::string_view text) { return td_core::IdentityFingerprint::parse(text).value(); }

// One length byte, then the text. The size is cast to a byte, so a string of over 255 bytes would
// get a wrong length; the ones used here are far shorter.
Bytes text_field(std::string_view s) {
    Bytes out{static_cast<std::uint8_t>(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// A Request body with the given version byte and fingerprint text.
Bytes request_body(std::uint8_t version, std::string_view fingerprint) {
    // The 0 after the version is the variant index of Request.
    Bytes out{version, 0};
    for (auto f : {std::string_view("CODE-1"), std::string_view("dev-1"), std::string_view("Laptop"), fingerprint}) {
        auto t = text_field(f);
        out.insert(out.end(), t.begin(), t.end());
    }
    out.push_back(0);  // reserved
    out.push_back(0);  // address
    return out;
}

TEST(PairingWire, FramesOfTheProtocolsExamples) {
    // A frame is a four-byte big-endian length and then the body. The length leaves itself out: 3
    // covers version 2, variant 4 (Reject) and reason 3 (Timeout).
    EXPECT_EQ(encode_frame(msg::Reject{RejectReason{RejectReason::Kind::Timeout, {}}}),
              (Bytes{0, 0, 0, 3, 2, 4, 3}));

    Bytes proof(32);
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<std::uint8_t>(0xa0 + i);
    // 0x23 is 35: one byte each for version, variant and proof length (0x20), plus the 32 proof
    // bytes.
    Bytes expected{0, 0, 0, 0x23, 2, 2, 0x20};
    expected.insert(expected.end(), proof.begin(), proof.end());
    EXPECT_EQ(encode_frame(msg::ChallengeResponse{proof}), expected);
}

TEST(PairingWire, EveryMessageRoundTripsAndTrailingBytesAreIgnored) {
    // Reject appears both without and with a text, and "Küchen-PC" has 9 characters but 10 bytes
    // in UTF-8, so a length counted in characters would break the round trip.
    const PairingMessage messages[] = {
        msg::Request{"7Q4K-PX2M", "dev-a", "Küchen-PC", fp("ABCD1234efgh5678"), {}, {1, 2, 3}},
        msg::KeyslotOffer{"space-1", Bytes{'{', '}'}, Bytes(32, 7), "3fa001c27e:2"},
        msg::ChallengeResponse{Bytes(32, 9)},
        msg::Confirm{"space-1", "dev-b", "Desk", fp("WXYZ9876wxyz5432"), {}},
        msg::Reject{RejectReason{RejectReason::Kind::InvitationMismatch, {}}},
        msg::Reject{RejectReason{RejectReason::Kind::Internal, "store failed"}},
    };
    for (const auto& m : messages) {
        auto body = encode_body(m);
        EXPECT_EQ(decode_body(body).value(), m) << td_core::pairing::kind_name(m);
        body.insert(body.end(), {0xff, 0x00, 0x13});
        EXPECT_EQ(decode_body(body).value(), m) << "with trailing bytes: " << td_core::pairing::kind_name(m);
    }
}

TEST(PairingWire, FingerprintWithOrWithoutGroupSeparatorsDecodesToOneValue) {
    auto grouped = decode_body(request_body(2, "ABCD-1234-EFGH-5678")).value();
    auto plain = decode_body(request_body(2, "ABCD1234EFGH5678")).value();
    EXPECT_EQ(grouped, plain);
    EXPECT_EQ(std::get<msg::Request>(plain).identity_fingerprint.as_str(), "ABCD-1234-EFGH-5678");
}

TEST(PairingWire, BodiesThatDoNotDecode) {
    Bytes unknown_variant{2, 5};
    Bytes short_text{2, 2, 5, 1};  // a proof announcing 5 bytes, 1 present
    Bytes bad_reason{2, 4, 5};
    // 0xc3 opens a two-byte sequence that 0x28 cannot continue; the text sits in the first field
    // of a Confirm (variant 3).
    Bytes bad_utf8{2, 3, 2, 0xc3, 0x28};
    // Version 1's different layout does not fit: judged by the fields before the version.
    Bytes old_layout{1, 0, 3, 'a'};
    const struct {
        const char* name;
        Bytes body;
        std::string text;
    } cases[] = {
        {"empty body", {}, "pairing message decode failed: unexpected end of buffer"},
        {"version alone", {2}, "pairing message decode failed: unexpected end of buffer"},
        {"variant index 5", unknown_variant, "pairing message decode failed: invalid variant index 5 of PairingMessage"},
        {"length past the end", short_text, "pairing message decode failed: unexpected end of buffer"},
        {"reject reason 5", bad_reason, "pairing message decode failed: invalid variant index 5 of RejectReason"},
        {"old layout", old_layout, "pairing message decode failed: unexpected end of buffer"},
        {"version 1", request_body(1, "ABCD1234EFGH5678"), "unsupported wire version 1 (this build understands 2)"},
        {"version 3", request_body(3, "ABCD1234EFGH5678"), "unsupported wire version 3 (this build understands 2)"},
        {"15-character fingerprint", request_body(2, "ABCD-1234-EFGH-567"),
         "invalid identity fingerprint on wire: " + td_core::IdentityFingerprint::parse("ABCD1234EFGH567").error().to_string()},
    };
    for (const auto& c : cases) {
        auto decoded = decode_body(c.body);
        // This must stop the test on failure, since error() may only be read when there is no
        // value.
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().to_string(), c.text) << c.name;
    }
    EXPECT_TRUE(decode_body(bad_utf8).error().to_string().starts_with("pairing message decode failed: invalid UTF-8"));
}

}  // namespace

}  // namespace pairing_wire_test
