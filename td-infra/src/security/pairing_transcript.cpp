/*
 * Feeds a fixed label and six byte strings, in argument order, into SHA-256 and returns a short
 * code from the digest. Two parties get the same code only by passing the same bytes in the same
 * positions.
 */
#include "td_infra/security/pairing_transcript.hpp"

#include "tdlib/crypto/crypto.hpp"
#include "tdlib/text/encoding.hpp"

namespace td_infra::security::pairing_transcript {

std::string PairingTranscriptHasher::transcript_code(std::span<const std::uint8_t> s1, std::span<const std::uint8_t> s2,
                                                     std::span<const std::uint8_t> s3, std::span<const std::uint8_t> s4,
                                                     std::span<const std::uint8_t> s5,
                                                     std::span<const std::uint8_t> s6) const {
    tdlib::crypto::Sha256 h;
    h.update("td-pairing-transcript-v1");
    for (auto s : {s1, s2, s3, s4, s5, s6}) h.update(s);
    const auto digest = h.finalize();
    // Five bytes are 40 bits, which is exactly eight Base32 characters.
    return tdlib::text::base32_encode(std::span(digest).first(5));
}

}  // namespace td_infra::security::pairing_transcript
