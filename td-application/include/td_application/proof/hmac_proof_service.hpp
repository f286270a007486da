#pragma once
// Proof that a joining device holds the space master key: HMAC-SHA-256 under the key over the
// pairing session id, the space id (each preceded by its length) and the challenge nonce.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "td_core/security/pairing_ports.hpp"
#include "td_core/security/space_access_port.hpp"
#include "tdlib/async/clock.hpp"

namespace td_application::proof {

// The bytes the HMAC covers.
std::vector<std::uint8_t> proof_message(std::string_view session_id, std::string_view space_id,
                                        std::span<const std::uint8_t, 32> nonce);
// A one-way tag of a key for log lines (never key bytes).
std::string key_log_tag(std::span<const std::uint8_t> key);

struct ProofKeyCacheLimits {
    std::size_t capacity = 64;
    // Entries live as long as a parked pairing handshake.
    std::chrono::milliseconds ttl{60000};
};

class HmacProofService final : public td_core::ProofPort {
public:
    // `key_generation` tells when the session's key changed (set or clear); the cache is dropped
    // then. Absent when there is no session to follow.
    explicit HmacProofService(std::shared_ptr<td_core::SpaceAccessPort> space_access,
                              std::function<std::uint64_t()> key_generation = {}, ProofKeyCacheLimits limits = {},
                              std::shared_ptr<tdlib::async::MonotonicClock> clock = tdlib::async::system_monotonic_clock());

    boost::asio::awaitable<td_core::PairingProof> build_proof(std::string session_id, std::string space_id,
                                                              std::array<std::uint8_t, 32> nonce,
                                                              td_core::MasterKey key) override;
    boost::asio::awaitable<bool> verify_proof(td_core::PairingProof proof,
                                              std::array<std::uint8_t, 32> expected_nonce) override;

    std::size_t cached_keys() const;

private:
    using Triple = std::tuple<std::string, std::string, std::array<std::uint8_t, 32>>;
    struct Cached {
        td_core::MasterKey key;
        tdlib::async::Instant expires;
    };
    std::optional<td_core::MasterKey> lookup(const Triple& t);
    void remember(const Triple& t, const td_core::MasterKey& key);
    void sync_generation_locked();

    std::shared_ptr<td_core::SpaceAccessPort> space_access_;
    std::function<std::uint64_t()> key_generation_;
    ProofKeyCacheLimits limits_;
    std::shared_ptr<tdlib::async::MonotonicClock> clock_;
    mutable std::mutex mutex_;  // held for one lookup or insertion, never across a suspension
    std::map<Triple, Cached> proof_keys_;
    std::uint64_t seen_generation_ = 0;
};

}  // namespace td_application::proof
