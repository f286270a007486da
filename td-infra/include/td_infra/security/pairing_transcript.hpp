#pragma once
#include "td_core/security/pairing_ports.hpp"

namespace td_infra::security::pairing_transcript {

// SHA-256 over "td-pairing-transcript-v1" and the six inputs, joined without separators; the
// first 5 bytes in Base32 (8 characters).
class PairingTranscriptHasher final : public td_core::PairingTranscriptPort {
public:
    std::string transcript_code(std::span<const std::uint8_t> s1, std::span<const std::uint8_t> s2,
                                std::span<const std::uint8_t> s3, std::span<const std::uint8_t> s4,
                                std::span<const std::uint8_t> s5, std::span<const std::uint8_t> s6) const override;
};

}  // namespace td_infra::security::pairing_transcript
