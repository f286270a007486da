#pragma once
// The key slot file "keyslot.json": indented JSON, replaced durably with mode 0600.

#include <filesystem>

#include "td_core/security/key_slot_store.hpp"

namespace td_infra::fs::key_slot_store {

class FileKeySlotStore final : public td_core::KeySlotStore {
public:
    // `path` is the file. A directory found at the path is read through (its "keyslot.json") but
    // never removed: storing over it fails, and deleting removes it only once it is empty.
    explicit FileKeySlotStore(std::filesystem::path path) : path_(std::move(path)) {}
    // The composition root's rule: "keyslot.json" appended unless the path already ends in it.
    static std::filesystem::path path_for_vault(const std::filesystem::path& vault);

    boost::asio::awaitable<std::expected<td_core::KeySlotFile, td_core::EncryptionError>> load() override;
    boost::asio::awaitable<std::expected<void, td_core::EncryptionError>> store(const td_core::KeySlotFile& file) override;
    boost::asio::awaitable<std::expected<void, td_core::EncryptionError>> remove() override;

    std::expected<td_core::KeySlotFile, td_core::EncryptionError> load_now() const;
    std::expected<void, td_core::EncryptionError> store_now(const td_core::KeySlotFile& file) const;
    std::expected<void, td_core::EncryptionError> remove_now() const;

private:
    std::filesystem::path resolve() const;
    std::filesystem::path path_;
};

}  // namespace td_infra::fs::key_slot_store
