/*
 * Holds shared pointers to the application's facades so that callers can be handed one object and
 * pick the facade they need. Four pointers arrive through the constructor and stay fixed; the
 * other eight start null and are filled in by setters while the application is being put together.
 * Nothing here locks, so the setters have to finish before another thread reads the object. Apart
 * from the member listing, which is a coroutine returning its failure as a value, the class only
 * stores and hands out pointers.
 */
#pragma once
// The bundle of application facades that the daemon core and the local API server reach.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <vector>

#include "td_application/errors.hpp"
#include "td_application/facade/clipboard_history/facade.hpp"
#include "td_application/facade/clipboard_restore/facade.hpp"
#include "td_application/facade/device/facade.hpp"
#include "td_application/facade/encryption/facade.hpp"
#include "td_application/facade/lifecycle/facade.hpp"
#include "td_application/facade/resource/facade.hpp"
#include "td_application/facade/roster/facade.hpp"
#include "td_application/facade/search/facade.hpp"
#include "td_application/facade/settings/facade.hpp"
#include "td_application/facade/space_setup/facade.hpp"
#include "td_application/facade/storage/facade.hpp"
#include "td_application/facade/upgrade/facade.hpp"

namespace td_application::facade::app_facade {

// Copying this object copies the pointers, so both copies reach the same facades, but a setter
// called later on one copy does not change the other.
class AppFacade {
public:
    // `roster`, `space_setup`, `clipboard_restore` and `search` are absent when the application
    // was assembled without them.
    explicit AppFacade(std::shared_ptr<roster::facade::MemberRosterFacade> roster,
                       std::shared_ptr<space_setup::facade::SpaceSetupFacade> space_setup = nullptr,
                       std::shared_ptr<clipboard_restore::ClipboardRestoreFacade> clipboard_restore = nullptr,
                       std::shared_ptr<::td_application::facade::search::SearchFacade> search = nullptr)
        : roster_(std::move(roster)),
          space_setup_(std::move(space_setup)),
          clipboard_restore_(std::move(clipboard_restore)),
          search_(std::move(search)) {}

    // The accessors return a reference to the stored pointer, not a new owner. It is valid only
    // while this object lives, so code that may outlast it, such as a suspended coroutine, should
    // copy the shared pointer. None of them checks for null: a caller must test a facade that can
    // be absent before using it.
    const std::shared_ptr<roster::facade::MemberRosterFacade>& roster() const { return roster_; }
    const std::shared_ptr<space_setup::facade::SpaceSetupFacade>& space_setup() const { return space_setup_; }
    const std::shared_ptr<clipboard_restore::ClipboardRestoreFacade>& clipboard_restore() const { return clipboard_restore_; }
    const std::shared_ptr<::td_application::facade::search::SearchFacade>& search() const { return search_; }
    // Null until the matching setter has run, as are the accessors that follow; the constructor
    // does not touch these pointers.
    const std::shared_ptr<lifecycle::LifecycleFacade>& lifecycle() const { return lifecycle_; }
    const std::shared_ptr<upgrade::UpgradeFacade>& upgrade() const { return upgrade_; }
    const std::shared_ptr<settings::facade::SettingsFacade>& settings() const { return settings_; }
    const std::shared_ptr<device::DeviceFacade>& device() const { return device_; }
    const std::shared_ptr<clipboard_history::ClipboardHistoryFacade>& clipboard_history() const { return clipboard_history_; }
    const std::shared_ptr<resource::ResourceFacade>& resource() const { return resource_; }
    // The daemon always sets both; only bare test assemblies lack them.
    const std::shared_ptr<encryption::EncryptionFacade>& encryption() const { return encryption_; }
    const std::shared_ptr<storage::StorageFacade>& storage() const { return storage_; }

    // Set while the application is assembled, before it is shared.
    void set_lifecycle(std::shared_ptr<lifecycle::LifecycleFacade> f) { lifecycle_ = std::move(f); }
    // Each setter takes its pointer by value and moves it in, so a caller that passes a temporary
    // pays for no extra reference count change. A second call replaces the facade and gives up
    // this object's share of the old one, and a reference obtained earlier from the accessor then
    // shows the new pointer. Passing null is accepted and makes the facade absent again.
    void set_upgrade(std::shared_ptr<upgrade::UpgradeFacade> f) { upgrade_ = std::move(f); }
    void set_settings(std::shared_ptr<settings::facade::SettingsFacade> f) { settings_ = std::move(f); }
    void set_device(std::shared_ptr<device::DeviceFacade> f) { device_ = std::move(f); }
    void set_clipboard_history(std::shared_ptr<clipboard_history::ClipboardHistoryFacade> f) {
        clipboard_history_ = std::move(f);
    }
    void set_resource(std::shared_ptr<resource::ResourceFacade> f) { resource_ = std::move(f); }
    void set_encryption(std::shared_ptr<encryption::EncryptionFacade> f) { encryption_ = std::move(f); }
    void set_storage(std::shared_ptr<storage::StorageFacade> f) { storage_ = std::move(f); }

    // The other members of the space with their presence.
    boost::asio::awaitable<std::expected<std::vector<roster::facade::PeerSnapshot>, MemberRosterError>>
    list_members();

private:
    // The first four members have no setter, so what the constructor stored remains until
    // destruction. Members are released in reverse order of declaration, storage first and roster
    // last; a facade is destroyed at that point only if nobody else still holds it.
    std::shared_ptr<roster::facade::MemberRosterFacade> roster_;
    std::shared_ptr<space_setup::facade::SpaceSetupFacade> space_setup_;
    std::shared_ptr<clipboard_restore::ClipboardRestoreFacade> clipboard_restore_;
    std::shared_ptr<::td_application::facade::search::SearchFacade> search_;
    // From here on the members are default-initialised to null, which is what lets the constructor
    // leave them out.
    std::shared_ptr<lifecycle::LifecycleFacade> lifecycle_;
    std::shared_ptr<upgrade::UpgradeFacade> upgrade_;
    std::shared_ptr<settings::facade::SettingsFacade> settings_;
    std::shared_ptr<device::DeviceFacade> device_;
    std::shared_ptr<clipboard_history::ClipboardHistoryFacade> clipboard_history_;
    std::shared_ptr<resource::ResourceFacade> resource_;
    std::shared_ptr<encryption::EncryptionFacade> encryption_;
    std::shared_ptr<storage::StorageFacade> storage_;
};

}  // namespace td_application::facade::app_facade
