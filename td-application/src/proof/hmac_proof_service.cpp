/*
 * Builds and checks HMAC-SHA256 proofs that a device holds a space's master key. build_proof()
 * signs the session id, space id and nonce, and remembers the key under those three values.
 * verify_proof() checks the nonce, takes the remembered key or else the space's current one,
 * recomputes the MAC and compares. The key cache is guarded by mutex_, limited by age and
 * capacity, and emptied when the key generation changes.
 */
#include "td_application/proof/hmac_proof_service.hpp"

#include <fmt/format.h>

#include "tdlib/blake3/blake3.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/log/log.hpp"

namespace td_application::proof {

namespace tc = tdlib::crypto;

namespace {

constexpr const char* kTarget = "td_application::proof";

// Appends the length as four bytes, most significant first: 300 becomes 00 00 01 2c. Both sides
// must produce identical bytes or their MACs differ.
void put_len(std::vector<std::uint8_t>& out, std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

}  // namespace

// The length prefixes keep the boundary between the ids unambiguous: without them "ab" with "c"
// and "a" with "bc" would give the same message. The nonce has a fixed size and needs none. For
// "ab" and "c" the total is 4 + 2 + 4 + 1 + 32 = 43 bytes.
std::vector<std::uint8_t> proof_message(std::string_view session_id, std::string_view space_id,
                                        std::span<const std::uint8_t, 32> nonce) {
    std::vector<std::uint8_t> m;
    m.reserve(8 + session_id.size() + space_id.size() + 32);
    put_len(m, session_id.size());
    m.insert(m.end(), session_id.begin(), session_id.end());
    put_len(m, space_id.size());
    m.insert(m.end(), space_id.begin(), space_id.end());
    m.insert(m.end(), nonce.begin(), nonce.end());
    return m;
}

// Hashes a fixed label and the key, then prints four digest bytes as eight hex digits, so that log
// lines can show whether two keys differ without containing either.
std::string key_log_tag(std::span<const std::uint8_t> key) {
    const auto d = tdlib::blake3::Hasher().update(std::string_view("td-proof-key-log-tag-v1")).update(key).finalize();
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
}

HmacProofService::HmacProofService(std::shared_ptr<td_core::SpaceAccessPort> space_access,
                                   std::function<std::uint64_t()> key_generation, ProofKeyCacheLimits limits,
                                   std::shared_ptr<tdlib::async::MonotonicClock> clock)
    : space_access_(std::move(space_access)),
      key_generation_(std::move(key_generation)),
      limits_(limits),
      clock_(std::move(clock)) {
    if (key_generation_) seen_generation_ = key_generation_();
}

// Call with mutex_ held. Any change in the generation, not just an increase, drops every cached
// key, since those keys may have been replaced. Without a generation callback, only age and
// capacity remove entries.
void HmacProofService::sync_generation_locked() {
    if (!key_generation_) return;
    const auto g = key_generation_();
    if (g != seen_generation_) {
        proof_keys_.clear();
        seen_generation_ = g;
    }
}

// Returns a copy, so the key can be used after the lock is released. An entry ends exactly at its
// expiry: stored at 100 s with a 60 s limit, it is served at 159 s and dropped at 160 s.
std::optional<td_core::MasterKey> HmacProofService::lookup(const Triple& t) {
    std::lock_guard lock(mutex_);
    sync_generation_locked();
    auto it = proof_keys_.find(t);
    if (it == proof_keys_.end()) return std::nullopt;
    if (it->second.expires <= clock_->now()) {
        proof_keys_.erase(it);
        return std::nullopt;
    }
    return it->second.key;
}

void HmacProofService::remember(const Triple& t, const td_core::MasterKey& key) {
    std::lock_guard lock(mutex_);
    sync_generation_locked();
    const auto now = clock_->now();
    std::erase_if(proof_keys_, [&](const auto& e) { return e.second.expires <= now; });
    // An existing entry for this triple goes before the capacity test, so refreshing it does not
    // push out another one.
    proof_keys_.erase(t);
    // With a capacity of 2 and two live entries, the one expiring first makes room for the new
    // one. A capacity of zero stores nothing, and the empty test keeps min_element from returning
    // end().
    if (proof_keys_.size() >= limits_.capacity && !proof_keys_.empty()) {
        auto oldest = std::min_element(proof_keys_.begin(), proof_keys_.end(),
                                       [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
        proof_keys_.erase(oldest);
    }
    if (limits_.capacity > 0) proof_keys_.emplace(t, Cached{key, now + limits_.ttl});
}

// May count expired entries, which stay until a lookup or the next remember() removes them.
std::size_t HmacProofService::cached_keys() const {
    std::lock_guard lock(mutex_);
    return proof_keys_.size();
}

boost::asio::awaitable<td_core::PairingProof> HmacProofService::build_proof(std::string session_id, std::string space_id,
                                                                           std::array<std::uint8_t, 32> nonce,
                                                                           td_core::MasterKey key) {
    TD_DEBUG(kTarget, "building HMAC proof", {"session_id", session_id}, {"space_id", space_id},
             {"key_fingerprint", key_log_tag(key.bytes())});
    const auto mac = tc::hmac_sha256(key.bytes(), proof_message(session_id, space_id, nonce));
    // The ids are still needed here and for the MAC above; they are moved only into the returned
    // proof.
    remember({session_id, space_id, nonce}, key);
    co_return td_core::PairingProof{std::move(session_id), std::move(space_id),
                                    std::vector<std::uint8_t>(mac.begin(), mac.end()), nonce};
}

boost::asio::awaitable<bool> HmacProofService::verify_proof(td_core::PairingProof proof,
                                                            std::array<std::uint8_t, 32> expected_nonce) {
    // Rejects an answer to a different challenge before any key is looked up.
    if (!tc::constant_time_equal(proof.nonce, expected_nonce)) {
        TD_WARN(kTarget, "proof verification failed: challenge nonce mismatch", {"session_id", proof.session_id},
                {"space_id", proof.space_id});
        co_return false;
    }
    const Triple triple{proof.session_id, proof.space_id, proof.nonce};
    std::optional<td_core::MasterKey> key = lookup(triple);
    std::string source = "cache";
    if (!key) {
        if (!space_access_) {
            TD_WARN(kTarget, "proof verification failed: no space access configured", {"session_id", proof.session_id});
            co_return false;
        }
        // No lock is held across this await, because lookup() and remember() each take and release
        // it themselves. An error and a locked space both end in false, with separate log lines.
        auto current = co_await space_access_->current_master_key();
        if (!current) {
            TD_WARN(kTarget, "proof verification failed: space access lookup errored", {"error", current.error().to_string()},
                    {"session_id", proof.session_id});
            co_return false;
        }
        if (!*current) {
            TD_WARN(kTarget, "proof verification failed: space session is locked", {"session_id", proof.session_id});
            co_return false;
        }
        key = **current;
        remember(triple, *key);
        source = "space_access";
    }
    const auto mac = tc::hmac_sha256(key->bytes(), proof_message(proof.session_id, proof.space_id, proof.nonce));
    if (tc::constant_time_equal(mac, proof.hmac)) {
        TD_INFO(kTarget, "proof verification succeeded", {"session_id", proof.session_id}, {"key_source", source});
        co_return true;
    }
    TD_WARN(kTarget, fmt::format("proof verification failed: HMAC mismatch (master key from {})", source),
            {"session_id", proof.session_id}, {"space_id", proof.space_id}, {"key_source", source},
            {"mk_fingerprint", key_log_tag(key->bytes())}, {"proof_len", proof.hmac.size()}, {"recomputed_len", mac.size()});
    co_return false;
}

}  // namespace td_application::proof
