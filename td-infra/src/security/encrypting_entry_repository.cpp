/*
 * Keeps entry titles encrypted in the wrapped repository while callers work with plain text.
 * Saving seals the title on a copy of the entry; get and list pass what they read through
 * open_title, which replaces the title in place. Associated data made from the entry id links the
 * two directions, so a title opens only under the entry it was saved for. Titles that do not parse
 * as a sealed blob are returned as stored, and the remaining calls are forwarded unchanged.
 */
#include "td_infra/security/encrypting_entry_repository.hpp"

#include "security/inline_seal.hpp"
#include "td_core/associated_data.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::security {

using td_core::clipboard::SnapshotRepresentation;
using tdlib::error::Error;
using namespace inline_seal;

namespace encrypting_entry_repository {

namespace {
constexpr const char* kTarget = "td_infra::security::encrypting_entry_repository";
}

using Repo = EncryptingEntryRepository;

// Both save_entry and open_title take their associated data from here, which keeps the two sides
// in step.
std::string title_aad(const td_core::EntryId& entry_id) { return td_core::entry_title_aad(entry_id); }

Repo::Task<void> Repo::save_entry(const td_core::clipboard::ClipboardEntry& entry,
                                  const td_core::clipboard::ClipboardSelection& selection) {
    if (!entry.title) co_return co_await inner_->save_entry(entry, selection);
    const auto aad = title_aad(entry.entry_id);
    auto sealed = co_await cipher_->encrypt(td_core::scope_label_space(), bytes_of(*entry.title), bytes_of(aad));
    if (!sealed) co_return std::unexpected(Error::from(sealed.error()).context("failed to encrypt title"));
    // The caller's entry is const and keeps its plain title; this copy carries the ciphertext,
    // held as raw bytes in a string.
    auto stored = entry;
    stored.title = std::string(sealed->begin(), sealed->end());
    co_return co_await inner_->save_entry(stored, selection);
}

boost::asio::awaitable<void> open_title(td_core::BlobCipherPort& cipher, td_core::clipboard::ClipboardEntry& entry) {
    if (!entry.title || !looks_sealed(bytes_of(*entry.title))) co_return;
    // A named local, because bytes_of gives a view that must stay valid while decrypt is
    // suspended.
    const auto aad = title_aad(entry.entry_id);
    auto plain = co_await cipher.decrypt(td_core::scope_label_space(), bytes_of(*entry.title), bytes_of(aad));

    if (plain) {
        entry.title = std::string(plain->begin(), plain->end());
        co_return;
    }
    // NotUnlocked drops the title without a warning; other failures are logged first.
    if (plain.error().kind != td_core::BlobCipherError::Kind::NotUnlocked) {
        TD_WARN(kTarget, "entry title could not be decrypted", {"entry_id", entry.entry_id.str()},
                {"error", plain.error().to_string()});
    }
    // Ciphertext must not be shown as a title, so the entry comes back without one; the stored row
    // is not touched.
    entry.title.reset();
}

Repo::Task<std::optional<td_core::clipboard::ClipboardEntry>> Repo::get_entry(const td_core::EntryId& entry_id) {
    auto found = co_await inner_->get_entry(entry_id);
    if (found && *found) co_await open_title(*cipher_, **found);
    co_return found;
}

Repo::Task<std::vector<td_core::clipboard::ClipboardEntry>> Repo::list_entries(std::uint64_t limit, std::uint64_t offset) {
    auto page = co_await inner_->list_entries(limit, offset);
    if (page) {
        for (auto& e : *page) co_await open_title(*cipher_, e);
    }
    co_return page;
}

Repo::Task<bool> Repo::touch_entry(const td_core::EntryId& entry_id, std::int64_t active_time_ms) {
    co_return co_await inner_->touch_entry(entry_id, active_time_ms);
}

Repo::Task<std::uint64_t> Repo::delete_entry(const td_core::EntryId& entry_id) { co_return co_await inner_->delete_entry(entry_id); }

Repo::Task<std::optional<td_core::EntryId>> Repo::find_entry_by_snapshot_hash(const std::string& snapshot_hash) {
    co_return co_await inner_->find_entry_by_snapshot_hash(snapshot_hash);
}

}  // namespace encrypting_entry_repository

}  // namespace td_infra::security
