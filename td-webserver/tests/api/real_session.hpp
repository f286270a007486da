#pragma once
// The encryption facade over the real setup-status file and the real space-access adapter (key
// slot file, in-memory secret store with a failure switch, cheap key derivation).

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "support/memory_secrets.hpp"
#include "td_application/facade/encryption/facade.hpp"
#include "td_infra/fs/key_slot_store.hpp"
#include "td_infra/security/default_current_profile.hpp"
#include "td_infra/security/space_access_adapter.hpp"
#include "td_infra/setup_status.hpp"
#include "tdlib/async/runtime.hpp"

namespace td_webserver_test {

struct RealSession {
    explicit RealSession(const std::filesystem::path& dir)
        : setup(std::make_shared<td_infra::setup_status::FileSetupStatusRepository>(dir / ".setup_status")),
          access(std::make_shared<td_infra::security::space_access_adapter::SpaceAccessAdapter>(
              std::make_shared<td_infra::security::key_material::KeyMaterialService>(
                  secrets, std::make_shared<td_infra::fs::key_slot_store::FileKeySlotStore>(
                               td_infra::fs::key_slot_store::FileKeySlotStore::path_for_vault(dir / "vault"))),
              std::make_shared<td_infra::security::default_current_profile::DefaultCurrentProfile>("default"),
              td_infra::security::session::EncryptionSession{}, td_core::KdfParams{"Argon2id", {256, 1, 4}})),
          facade(std::make_shared<td_application::facade::encryption::EncryptionFacade>(setup, access)) {}

    // A space as first-time setup leaves it: key slot, stored key, unlocked session, setup completed.
    void set_up_space(tdlib::async::Runtime& rt) {
        ASSERT_TRUE(rt.block_on(access->initialize(td_core::SpaceId("space"), "pw")).has_value());
        ASSERT_TRUE(rt.block_on(setup->set_status({true, "space"})).has_value());
    }
    void lock(tdlib::async::Runtime& rt) { ASSERT_TRUE(rt.block_on(access->lock(td_core::SpaceId("space"))).has_value()); }

    std::shared_ptr<td_infra_test::MemorySecrets> secrets = std::make_shared<td_infra_test::MemorySecrets>();
    std::shared_ptr<td_infra::setup_status::FileSetupStatusRepository> setup;
    std::shared_ptr<td_infra::security::space_access_adapter::SpaceAccessAdapter> access;
    std::shared_ptr<td_application::facade::encryption::EncryptionFacade> facade;
};

}  // namespace td_webserver_test
