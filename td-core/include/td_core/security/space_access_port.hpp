#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "td_core/ids.hpp"
#include "td_core/security/master_key.hpp"

namespace td_core {

struct SpaceAccessError {
    enum class Kind { NotInitialized, AlreadyInitialized, WrongPassphrase, NotUnlocked, KeyMaterialCorrupted, Internal };
    Kind kind;
    std::string message;  // Internal only
    static SpaceAccessError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
    std::string to_string() const;
    std::string debug() const;  // the variant name, and its text quoted in parentheses
    friend bool operator==(const SpaceAccessError&, const SpaceAccessError&) = default;
};

// What a sponsor hands a joining device: its key slot (compact JSON) and a fresh challenge.
struct SponsorJoinOffer {
    SpaceId space_id;
    std::vector<std::uint8_t> keyslot_blob;
    std::array<std::uint8_t, 32> challenge_nonce{};
};

class SpaceAccessPort {
public:
    template <class T>
    using Result = boost::asio::awaitable<std::expected<T, SpaceAccessError>>;

    virtual ~SpaceAccessPort() = default;
    virtual Result<SpaceId> initialize(SpaceId space_id, std::string passphrase) = 0;
    virtual Result<SpaceId> unlock(SpaceId space_id, std::string passphrase) = 0;
    virtual boost::asio::awaitable<bool> is_unlocked(SpaceId space_id) = 0;
    virtual Result<void> lock(SpaceId space_id) = 0;
    virtual Result<void> factory_reset(SpaceId space_id) = 0;
    virtual Result<std::optional<SpaceId>> try_resume_session(SpaceId space_id) = 0;
    virtual Result<bool> verify_keychain_access() = 0;
    virtual Result<std::array<std::uint8_t, 32>> derive_subkey(std::vector<std::uint8_t> salt,
                                                               std::vector<std::uint8_t> info) = 0;
    virtual Result<std::optional<MasterKey>> current_master_key() = 0;
    virtual Result<SponsorJoinOffer> prepare_join_offer(SpaceId space_id, std::string passphrase) = 0;
    virtual Result<MasterKey> derive_master_key_for_proof(SponsorJoinOffer offer, std::string passphrase) = 0;
    // Whether this device has a key slot, whatever its setup status says.
    virtual Result<bool> holds_key_slot() = 0;
    // derive_master_key_for_proof stages the joined space's key material under second names; it
    // becomes the device's own (and the session's) only by commit_joined_key, once the sponsor's
    // confirmation is recorded. discard_joined_key drops it, leaving what the device had.
    virtual Result<void> commit_joined_key() { co_return std::expected<void, SpaceAccessError>{}; }
    virtual Result<void> discard_joined_key() { co_return std::expected<void, SpaceAccessError>{}; }
    // At start: a staged join is committed when its confirmation was recorded, otherwise
    // dropped. True when there was one.
    virtual Result<bool> settle_joined_key(bool /*confirmed*/) { co_return false; }
};

}  // namespace td_core
