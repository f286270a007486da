#pragma once
// Entry titles are stored only sealed: sealed on save, opened on read.

#include <memory>

#include "td_core/ports/clipboard_history.hpp"
#include "td_core/security/cipher_ports.hpp"

namespace td_infra::security::encrypting_entry_repository {

// Titles are sealed under "td:title:v1|{entry_id}"; a stored title that is not a sealed record
// (written before) reads back unchanged, and one that does not open reads back absent.
class EncryptingEntryRepository final : public td_core::ports::ClipboardEntryRepositoryPort {
public:
    EncryptingEntryRepository(std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> inner,
                              std::shared_ptr<td_core::BlobCipherPort> cipher)
        : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

    template <class T>
    using Task = td_core::ports::Task<T>;
    Task<void> save_entry(const td_core::clipboard::ClipboardEntry& entry,
                          const td_core::clipboard::ClipboardSelection& selection) override;
    Task<std::optional<td_core::clipboard::ClipboardEntry>> get_entry(const td_core::EntryId& entry_id) override;
    Task<std::vector<td_core::clipboard::ClipboardEntry>> list_entries(std::uint64_t limit, std::uint64_t offset) override;
    Task<bool> touch_entry(const td_core::EntryId& entry_id, std::int64_t active_time_ms) override;
    Task<std::uint64_t> delete_entry(const td_core::EntryId& entry_id) override;
    Task<std::optional<td_core::EntryId>> find_entry_by_snapshot_hash(const std::string& snapshot_hash) override;

private:
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> inner_;
    std::shared_ptr<td_core::BlobCipherPort> cipher_;
};

std::string title_aad(const td_core::EntryId& entry_id);
// Opens a sealed title in place as get_entry does; the batch reader opens its pages' titles the same way.
boost::asio::awaitable<void> open_title(td_core::BlobCipherPort& cipher, td_core::clipboard::ClipboardEntry& entry);

}  // namespace td_infra::security::encrypting_entry_repository
