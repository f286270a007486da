/*
 * Assembles one pairing device inside a test process and leaves its parts public, so that a test
 * can drive or inspect each of them. The constructor builds from the bottom up: stores and
 * identity first, then the bound node, then the orchestrator, and last the facade that issues and
 * redeems invitations. Issuing and answering meet in one shared invitation holder, and time comes
 * from a manual clock. A device that is to admit joiners also needs `create_space` after
 * construction. With a key-write hook set, watching wrappers sit between the key material service
 * and its stores.
 */
#pragma once
// A device as the daemon assembles it for pairing, in its own profile directory: file secret
// store, migrated database, settings and setup-status files, key material, peer node (on
// 127.0.0.1 unless told otherwise), the invitation service client, and the sponsor and joiner
// sides of pairing.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "td_application/facade/space_setup/facade.hpp"
#include "td_application/pairing_inbound/orchestrator.hpp"
#include "td_application/pairing_invitation/holder.hpp"
#include "td_application/proof/hmac_proof_service.hpp"
#include "td_application/usecases/pairing/issue_invitation.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/peer_address_repo.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"
#include "td_infra/db/repositories/trusted_peer_repo.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/network/peer_node.hpp"
#include "td_infra/rendezvous/invitation_adapter.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/identity_fingerprint.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_infra/settings/repository.hpp"
#include "td_infra/setup_status.hpp"
#include "td_infra/system/device_id.hpp"
#include "td_platform/secure_storage/secure_storage.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace td_pairing_test {

namespace pn = td_infra::network::peer_node;
namespace inbound = td_application::pairing_inbound;

// Cheap enough for tests; the benchmark also runs the production parameters.
inline const td_core::KdfParams kCheapKdf{"Argon2id", {1024, 1, 4}};

// Read once, while the device is constructed; changing the caller's copy afterwards has no effect
// on the device.
struct DeviceOptions {
    // Has no default, so the caller fills it in: it becomes both the device's own id and the id
    // under which the other side stores it as a member.
    std::string device_id;
    // Goes into the settings file and from there to the other device: a joiner named "Laptop" is
    // listed under that name by its sponsor.
    std::string device_name = "Device";
    td_core::KdfParams kdf = kCheapKdf;
    // Tests shorten single limits to reach a timeout quickly, for example `handshake_ttl` at 300
    // ms for a joiner that stays silent.
    inbound::PairingTimeLimits limits{};
    // False: nobody answers the pairing sessions others open to this device.
    bool run_sponsor = true;
    // Relays the node registers with (and publishes, in place of its direct addresses).
    std::vector<std::string> relay_urls;
    // Where the node listens, and so the address it publishes.
    std::string bind_ip = "127.0.0.1";
    // Called after each write of the key material (secret-store entry or key slot file), with
    // what was written; a crash test stops the process there.
    std::function<void(const std::string&)> after_key_write;
};

// The key stores with a call after every write.
struct WatchedSecrets final : td_core::SecureStoragePort {
    // Both fields must be set before the first write: `inner` is dereferenced without a check, and
    // calling an empty `after` throws `std::bad_function_call`.
    std::shared_ptr<td_core::SecureStoragePort> inner;
    std::function<void(const std::string&)> after;
    std::expected<std::optional<std::vector<std::uint8_t>>, td_core::SecureStorageError> get(std::string_view key) override {
        return inner->get(key);
    }
    std::expected<void, td_core::SecureStorageError> set(std::string_view key, std::span<const std::uint8_t> value) override {
        // The result is kept until the hook has run and then returned unchanged. The hook also
        // runs when the inner store reported an error, so a call means that a write was attempted,
        // not that it succeeded.
        auto r = inner->set(key, value);
        after("set " + std::string(key));
        return r;
    }
    std::expected<void, td_core::SecureStorageError> remove(std::string_view key) override {
        auto r = inner->remove(key);
        after("remove " + std::string(key));
        return r;
    }
    std::expected<std::vector<std::string>, td_core::SecureStorageError> list_keys(std::string_view prefix) override {
        return inner->list_keys(prefix);
    }
};
struct WatchedSlots final : td_core::KeySlotStore {
    std::shared_ptr<td_core::KeySlotStore> inner;
    std::function<void(const std::string&)> after;
    // Tells the two slot files apart in the hook's text: a store is reported as "store slot" for
    // the current file and "store staged slot" for the staged one.
    std::string name = "slot";
    boost::asio::awaitable<std::expected<td_core::KeySlotFile, td_core::EncryptionError>> load() override {
        co_return co_await inner->load();
    }
    boost::asio::awaitable<std::expected<void, td_core::EncryptionError>> store(const td_core::KeySlotFile& file) override {
        // The inner write is awaited to its end before the hook is called, so a process stopped in
        // the hook has already been through that write. The hook itself is an ordinary call and
        // holds up this coroutine while it runs.
        auto r = co_await inner->store(file);
        after("store " + name);
        co_return r;
    }
    boost::asio::awaitable<std::expected<void, td_core::EncryptionError>> remove() override {
        auto r = co_await inner->remove();
        after("remove " + name);
        co_return r;
    }
};

// Owns the whole wiring of one device. It is built on a caller's runtime, whose executor runs the
// orchestrator, so the runtime has to outlive it.
class PairingDevice {
public:
    // Results are unwrapped with `.value()`, so a store, database, settings write or bind that
    // fails throws here and no half-wired device reaches a test. The destructor does not run in
    // that case.
    PairingDevice(tdlib::async::Runtime& rt, const std::filesystem::path& dir, const std::string& rendezvous_url,
                  const std::filesystem::path& rendezvous_ca, DeviceOptions options)
        : dir_(dir), options_(std::move(options)) {
        // An existing directory is accepted, so a second device can be built on the profile of an
        // earlier one. Its settings are then overwritten below, while the other files are opened
        // as they are.
        std::filesystem::create_directories(dir_);
        secrets = td_platform::secure_storage::create_secure_storage(
                      td_platform::capability::SecureStorageCapability::FileBasedKeystore, dir_)
                      .value();
        fingerprints = std::make_shared<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter>();
        identity = std::make_shared<td_infra::network::identity_store::IdentityStore>(secrets, fingerprints);
        std::shared_ptr<td_core::KeySlotStore> slots = std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(
            td_infra::fs::key_slot_store::FileKeySlotStore::path_for_vault(dir_ / "vault"));
        std::shared_ptr<td_core::KeySlotStore> staged_slots =
            std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(dir_ / "vault" / "keyslot.next.json");
        // Only the key material service gets this pointer. The identity store above keeps the bare
        // `secrets`, so its writes do not reach the hook.
        std::shared_ptr<td_core::SecureStoragePort> key_secrets = secrets;
        if (options_.after_key_write) {
            auto watched_secrets = std::make_shared<WatchedSecrets>();
            watched_secrets->inner = secrets;
            watched_secrets->after = options_.after_key_write;
            key_secrets = watched_secrets;
            auto watched_slots = std::make_shared<WatchedSlots>();
            // `inner` has to take the bare store before `slots` is replaced two lines down; the
            // other way round the wrapper would forward to itself without end.
            watched_slots->inner = slots;
            watched_slots->after = options_.after_key_write;
            slots = watched_slots;
            auto watched_staged = std::make_shared<WatchedSlots>();
            watched_staged->inner = staged_slots;
            watched_staged->after = options_.after_key_write;
            watched_staged->name = "staged slot";
            staged_slots = watched_staged;
        }
        space_access = std::make_shared<td_infra::security::space_access_adapter::SpaceAccessAdapter>(
            std::make_shared<td_infra::security::key_material::KeyMaterialService>(key_secrets, slots, staged_slots),
            std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>(), session,
            options_.kdf);
        // The callback captures a copy instead of `this`, so the proof service holds no pointer
        // into the device. For it to follow the session's generation, copies of the session have
        // to share their state.
        auto s = session;
        proof = std::make_shared<td_application::proof::HmacProofService>(space_access,
                                                                          [s] { return s.generation(); });
        // Filled before the three repositories, which dereference it.
        pool.emplace(td_infra::db::init_db_pool((dir_ / "tandrel.db").string()).value());
        members = std::make_shared<td_infra::db::repositories::SqliteSpaceMemberRepository>(*pool);
        trusted = std::make_shared<td_infra::db::repositories::SqliteTrustedPeerRepository>(*pool);
        addresses = std::make_shared<td_infra::db::repositories::SqlitePeerAddressRepository>(*pool);
        setup_status = std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(dir_ / ".setup_status");
        settings = std::make_shared<td_infra::settings::repository::FileSettingsRepository>(dir_ / "settings.json");
        td_core::Settings initial;
        initial.general.device_name = options_.device_name;
        (void)settings->save_now(initial).value();
        device = std::make_shared<td_infra::system::device_id::FixedDeviceId>(td_core::DeviceId(options_.device_id));
        // The clock starts at the present and then moves only when a test sets it. That is how the
        // expiry case works: it sets the clock to exactly `expires_at`, and the code is refused.
        clock->set_ms(tdlib::async::SystemClock().now_ms());

        pn::PeerNodeConfig config;
        config.bind_ip = options_.bind_ip;
        config.rendezvous_override = rendezvous_url;
        config.rendezvous_ca_file = rendezvous_ca;
        config.relay_urls = options_.relay_urls;
        node = rt.block_on(pn::bind(config, *identity)).value();
        // Pairing is installed before the node is spawned, so that a node already running is not
        // without it.
        pairing = pn::install_pairing(node, config);
        pn::spawn(node);

        // Wired as the composition root wires it.
        rendezvous = std::make_shared<td_infra::rendezvous::RendezvousInvitationAdapter>(
            td_infra::rendezvous::RendezvousInvitationAdapter::current_address_of(node.endpoint), device, settings,
            pairing.rendezvous);
        // Takes the same `holder` that the ports get below. The orchestrator recognises a code
        // only through it: a test that clears the holder after issuing sees the joiner told that
        // the sponsor did not recognise the code.
        issue = std::make_shared<td_application::usecases::pairing::issue_invitation::IssueInvitationUseCase>(
            rendezvous, device, clock, holder);
        inbound::PairingPorts ports{
            .events = pairing.transport,
            .transport = pairing.transport,
            .holder = holder,
            .rendezvous = rendezvous,
            .setup_status = setup_status,
            .settings = settings,
            .space_access = space_access,
            .proof = proof,
            .local_identity = identity,
            .device_identity = device,
            .clock = clock,
            .members = members,
            .trusted_peers = trusted,
            .peer_addresses = addresses,
            .fingerprints = fingerprints,
            .local_device_id = td_core::DeviceId(options_.device_id),
            .switch_pause = switch_pause,
        };
        // Only the event source is replaced. The transport stays real, so this device can still
        // dial as a joiner, and a test can subscribe to the transport itself and play the sponsor
        // by hand. It must happen before `ports` is moved away.
        if (!options_.run_sponsor) ports.events = std::make_shared<NoEvents>();
        handles.emplace(inbound::PairingInboundOrchestrator::spawn(rt.executor(), std::move(ports), options_.limits));
        // Comes after the orchestrator because it takes the `redeem` side of its handles. The null
        // arguments are dependencies that issuing and redeeming an invitation do without.
        facade = std::make_shared<td_application::facade::space_setup::facade::SpaceSetupFacade>(
            setup_status, space_access, nullptr, nullptr, nullptr, issue, handles->redeem);
    }
    // Runs before the members are destroyed, so the endpoint is closed while the orchestrator's
    // handles and the stores still exist.
    ~PairingDevice() { node.endpoint->close(); }
    // A copy would share the endpoint, and whichever object went first would close it for the
    // other. No move is generated either, so tests hold devices by `std::unique_ptr`.
    PairingDevice(const PairingDevice&) = delete;
    PairingDevice& operator=(const PairingDevice&) = delete;

    // Creates the space with `passphrase` and marks setup completed in it.
    void create_space(tdlib::async::Runtime& rt, const std::string& space_id, const std::string& passphrase) {
        (void)rt.block_on(space_access->initialize(td_core::SpaceId(space_id), passphrase)).value();
        (void)setup_status->set_status_now({.has_completed = true, .space_id = space_id}).value();
    }

    td_infra::pairing::PairingSessionTransport& transport() { return *pairing.transport; }
    const std::string& device_id() const { return options_.device_id; }
    const std::filesystem::path& dir() const { return dir_; }

    std::shared_ptr<td_core::SecureStoragePort> secrets;
    std::shared_ptr<td_infra::security::identity_fingerprint::IdentityFingerprintAdapter> fingerprints;
    std::shared_ptr<td_infra::network::identity_store::IdentityStore> identity;
    td_infra::security::session::EncryptionSession session;
    std::shared_ptr<td_infra::security::space_access_adapter::SpaceAccessAdapter> space_access;
    std::shared_ptr<td_core::ProofPort> proof;
    // Empty until the constructor body opens the database. Declared ahead of the repositories, so
    // it is destroyed after these members.
    std::optional<td_infra::db::DbPool> pool;
    std::shared_ptr<td_infra::db::repositories::SqliteSpaceMemberRepository> members;
    std::shared_ptr<td_infra::db::repositories::SqliteTrustedPeerRepository> trusted;
    std::shared_ptr<td_infra::db::repositories::SqlitePeerAddressRepository> addresses;
    std::shared_ptr<td_infra::setup_status::FileSetupStatusRepository> setup_status;
    std::shared_ptr<td_infra::settings::repository::FileSettingsRepository> settings;
    std::shared_ptr<td_infra::system::device_id::FixedDeviceId> device;
    // Created by its initializer, as are `holder` and `switch_pause`, so it already exists when
    // the constructor body wires it into other parts.
    std::shared_ptr<tdlib::async::ManualClock> clock = std::make_shared<tdlib::async::ManualClock>();
    pn::PeerNode node;
    pn::PairingInstallation pairing;
    std::shared_ptr<td_application::pairing_invitation::PairingInvitationHolder> holder =
        std::make_shared<td_application::pairing_invitation::PairingInvitationHolder>();
    std::shared_ptr<td_infra::rendezvous::RendezvousInvitationAdapter> rendezvous;
    std::shared_ptr<td_application::usecases::pairing::issue_invitation::IssueInvitationUseCase> issue;
    // Held by a switch of this device's space (a test holds it as one does).
    std::shared_ptr<td_core::SpaceSwitchPause> switch_pause = std::make_shared<td_core::SpaceSwitchPause>();
    // Optional because the orchestrator can be spawned only once its ports exist. Tests reach its
    // parked sessions and completion notices through here.
    std::optional<inbound::PairingInboundHandles> handles;
    std::shared_ptr<td_application::facade::space_setup::facade::SpaceSetupFacade> facade;

private:
    // Stands in for the event source of a device that does not serve as sponsor.
    struct NoEvents final : td_core::pairing::PairingEventSource {
        boost::asio::awaitable<std::expected<td_core::pairing::PairingEventReceiver, td_core::pairing::PairingSubscribeError>>
        subscribe() override {
            // The orchestrator gets an error in place of a receiver, so it has no source of
            // incoming sessions to serve.
            co_return std::unexpected(td_core::pairing::PairingSubscribeError{"not a sponsor"});
        }
    };

    std::filesystem::path dir_;
    DeviceOptions options_;
};

}  // namespace td_pairing_test
