/*
 * Puts encryption between callers and the stores for clipboard data: inline bytes and titles are
 * sealed on the way in and opened on the way out, around an inner port. Representations are bound
 * to event id plus representation id, titles to the entry id, so reading needs the ids that
 * writing used. The history batch repository has no cipher code of its own and reuses the opening
 * functions of the other two readers. A failed decrypt is an error for a single representation, a
 * failed state within an event's list, and a missing title for an entry.
 */
#include "td_infra/security/inline_decorators.hpp"

#include "td_core/associated_data.hpp"
#include "td_core/security/key_records_json.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::security {

namespace {

using td_core::clipboard::SnapshotRepresentation;
using tdlib::error::Error;
using Bytes = std::vector<std::uint8_t>;

// Gives a view and not a copy, so the text must outlive each use of the result, also across a
// co_await.
std::span<const std::uint8_t> bytes_of(std::string_view s) { return tdlib::crypto::as_bytes(s); }

// Representations are rebuilt through create instead of being edited, so a rejection by create
// surfaces here as an error. Only the inline bytes change. size_bytes is carried over, so a sealed
// representation still reports the size it had before and not the ciphertext length. Passing
// nullopt yields a representation without inline bytes.
std::expected<SnapshotRepresentation, Error> with_inline(const SnapshotRepresentation& r, std::optional<Bytes> data) {
    auto rebuilt = SnapshotRepresentation::create(r.id(), r.format_id(), r.mime_type(), r.size_bytes(), std::move(data),
                                                  r.blob_id(), r.payload_state(), r.last_error());
    if (!rebuilt) return std::unexpected(Error::from(rebuilt.error()));
    return std::move(*rebuilt);
}

// Judges by form alone: the bytes count as sealed when they parse as an encrypted blob in JSON. No
// key is involved, so the answer does not depend on whether the cipher is unlocked. Ordinary text
// such as hello does not parse and counts as plaintext.
bool looks_sealed(std::span<const std::uint8_t> data) {
    return td_core::encrypted_blob_from_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
        .has_value();
}

}  // namespace

// ---- event writer --------------------------------------------------------------------------------

namespace encrypting_clipboard_event_writer {

namespace {
constexpr const char* kTarget = "td_infra::security::encrypting_clipboard_event_writer";
}

// Builds the full sealed list first and calls the inner writer last. An encrypt or rebuild error
// returns early, so the inner writer is given either the complete list or nothing.
td_core::ports::Task<void> EncryptingClipboardEventWriter::insert_event(
    const td_core::clipboard::ClipboardEvent& event, const std::vector<SnapshotRepresentation>& reps) {
    std::vector<SnapshotRepresentation> out;
    out.reserve(reps.size());
    // These counters feed the debug message only and have no effect on what is stored.
    std::size_t encrypted = 0, total_plain = 0, total_sealed = 0;
    for (const auto& r : reps) {
        if (!r.inline_data()) {
            auto copy = with_inline(r, std::nullopt);
            if (!copy) co_return std::unexpected(std::move(copy.error()));
            out.push_back(std::move(*copy));
            continue;
        }
        // The two opening functions below compute the same value from the same ids. If either side
        // changed alone, rows already written would no longer decrypt.
        const auto aad = td_core::representation_inline_aad(event.event_id, r.id());
        auto sealed = co_await cipher_->encrypt(td_core::scope_label_space(), *r.inline_data(), bytes_of(aad));
        if (!sealed) co_return std::unexpected(Error::from(sealed.error()).context("failed to encrypt inline_data"));
        TD_TRACE(kTarget, "Encrypted inline_data via BlobCipherPort", {"representation_id", r.id().str()},
                 {"plaintext_bytes", r.inline_data()->size()}, {"ciphertext_bytes", sealed->size()});
        ++encrypted;
        total_plain += r.inline_data()->size();
        // Has to come before the rebuild, which moves the sealed bytes out.
        total_sealed += sealed->size();
        auto rebuilt = with_inline(r, std::move(*sealed));
        if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
        out.push_back(std::move(*rebuilt));
    }
    // An event whose representations all lack inline bytes logs no summary.
    if (encrypted > 0) {
        TD_DEBUG(kTarget, "Encrypted inline_data for event via BlobCipherPort", {"event_id", event.event_id.str()},
                 {"representations", reps.size()}, {"encrypted", encrypted}, {"total_plaintext_bytes", total_plain},
                 {"total_ciphertext_bytes", total_sealed});
    }
    co_return co_await inner_->insert_event(event, out);
}

td_core::ports::Task<void> EncryptingClipboardEventWriter::delete_event(const td_core::EventId& event_id) {
    co_return co_await inner_->delete_event(event_id);
}

}  // namespace encrypting_clipboard_event_writer

// ---- representation reader -------------------------------------------------------------------------

namespace decrypting_representation_repo {

namespace {
constexpr const char* kTarget = "td_infra::security::decrypting_representation_repo";
}

using Repo = DecryptingRepresentationRepository;

// The strict way to open one representation: a decrypt failure becomes an error, without the
// looks_sealed test that open_event_representations applies. The event id must be the one the row
// was written under, because it is part of the associated data. The representation passed in is
// left unchanged; the result is a rebuilt one.
boost::asio::awaitable<std::expected<SnapshotRepresentation, Error>> open_representation(
    td_core::BlobCipherPort& cipher, const td_core::EventId& event_id, const SnapshotRepresentation& r) {
    if (!r.inline_data()) co_return with_inline(r, std::nullopt);
    const auto aad = td_core::representation_inline_aad(event_id, r.id());
    auto plain = co_await cipher.decrypt(td_core::scope_label_space(), *r.inline_data(), bytes_of(aad));
    if (!plain) co_return std::unexpected(Error::from(plain.error()).context("failed to decrypt inline_data"));
    TD_TRACE(kTarget, "Decrypted inline_data for representation via BlobCipherPort", {"representation_id", r.id().str()},
             {"bytes", plain->size()});
    co_return with_inline(r, std::move(*plain));
}

// Opens all representations of one event and keeps their order and count. An item without inline
// bytes passes through, a decrypted one is rebuilt, a sealed one that will not open is replaced by
// a failed one, and plaintext passes through. Only a rejection by create fails the whole call. For
// example, an item without inline bytes, a good ciphertext and an old plaintext row give three
// results with decrypted at 1.
boost::asio::awaitable<std::expected<std::vector<SnapshotRepresentation>, Error>> open_event_representations(
    td_core::BlobCipherPort& cipher, const td_core::EventId& event_id, std::vector<SnapshotRepresentation> read) {
    std::vector<SnapshotRepresentation> out;
    out.reserve(read.size());
    std::size_t decrypted = 0, decrypted_bytes = 0;
    for (auto& r : read) {
        if (!r.inline_data()) {
            out.push_back(std::move(r));
            continue;
        }
        const auto aad = td_core::representation_inline_aad(event_id, r.id());
        // Decryption is tried before the form of the bytes is examined, so looks_sealed runs only
        // after a failure, to tell unreadable ciphertext from old plaintext.
        auto plain = co_await cipher.decrypt(td_core::scope_label_space(), *r.inline_data(), bytes_of(aad));
        if (plain) {
            ++decrypted;
            decrypted_bytes += plain->size();
            auto rebuilt = with_inline(r, std::move(*plain));
            if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
            out.push_back(std::move(*rebuilt));
        } else if (looks_sealed(*r.inline_data())) {
            // Sealed bytes must never pass for content: report the representation failed
            // (in memory only; the row is left as it is).
            TD_WARN(kTarget, "inline data could not be decrypted; reporting representation as failed",
                    {"representation_id", r.id().str()}, {"event_id", event_id.str()},
                    {"error", plain.error().to_string()});
            // create is called directly because with_inline would carry over the old payload state
            // and error. The blob id is kept, so the reference to a separately stored blob
            // survives the failure.
            auto failed = SnapshotRepresentation::create(r.id(), r.format_id(), r.mime_type(), r.size_bytes(), std::nullopt,
                                                         r.blob_id(), td_core::clipboard::PayloadState::failed(kUndecryptable),
                                                         std::string(kUndecryptable));
            if (!failed) co_return std::unexpected(Error::from(failed.error()));
            out.push_back(std::move(*failed));
        } else {
            // Rows written before encryption hold plaintext; they pass through.
            out.push_back(std::move(r));
        }
    }
    if (decrypted > 0) {
        // read.size() is still the full count here: the loop moved elements out of the vector but
        // did not shrink it.
        TD_DEBUG(kTarget, "Decrypted representations for event via BlobCipherPort", {"event_id", event_id.str()},
                 {"representations", read.size()}, {"decrypted", decrypted}, {"decrypted_bytes", decrypted_bytes});
    }
    co_return out;
}

// The caller supplies the event id, so the inline bytes can be opened. A storage error or a
// missing row is returned as it came, while a row that cannot be opened becomes an error and not
// an empty result, which keeps the two cases apart.
Repo::Task<std::optional<SnapshotRepresentation>> Repo::get_representation(const td_core::EventId& event_id,
                                                                           const td_core::RepresentationId& id) {
    auto found = co_await inner_->get_representation(event_id, id);
    if (!found || !*found) co_return found;
    auto opened = co_await open_representation(*cipher_, event_id, **found);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::optional<SnapshotRepresentation>(std::move(*opened));
}

// Only the representation id is known here, and the associated data also needs the event id, so
// inline bytes come back as stored and may still be sealed. A caller that needs the content has to
// use get_representation or get_representations_for_event.
Repo::Task<std::optional<SnapshotRepresentation>> Repo::get_representation_by_id(const td_core::RepresentationId& id) {
    auto found = co_await inner_->get_representation_by_id(id);
    if (found && *found && (*found)->inline_data()) {
        TD_TRACE(kTarget, "Skipping inline_data decryption: event_id unavailable", {"representation_id", id.str()});
    }
    co_return found;
}

// Bound by the same limit as the lookup by representation id: whatever inline bytes the inner
// repository read are handed on unopened.
Repo::Task<std::optional<SnapshotRepresentation>> Repo::get_representation_by_blob_id(const td_core::BlobId& blob_id) {
    auto found = co_await inner_->get_representation_by_blob_id(blob_id);
    if (found && *found && (*found)->inline_data()) {
        TD_TRACE(kTarget, "Skipping inline_data decryption: event_id unavailable", {"blob_id", blob_id.str()});
    }
    co_return found;
}

// The update calls from here on carry no inline bytes, so there is nothing to seal and they are
// forwarded as they are.
Repo::Task<void> Repo::update_blob_id(const td_core::RepresentationId& id, const td_core::BlobId& blob_id) {
    co_return co_await inner_->update_blob_id(id, blob_id);
}

Repo::Task<bool> Repo::update_blob_id_if_none(const td_core::RepresentationId& id, const td_core::BlobId& blob_id) {
    co_return co_await inner_->update_blob_id_if_none(id, blob_id);
}

// The expected states are not looked at here; the outcome is whatever the inner repository
// reports.
Repo::Task<td_core::clipboard::ProcessingUpdateOutcome> Repo::update_processing_result(
    const td_core::RepresentationId& id, const std::vector<td_core::clipboard::PayloadState>& expected_states,
    const std::optional<td_core::BlobId>& blob_id, const td_core::clipboard::PayloadState& new_state,
    const std::optional<std::string>& last_error) {
    co_return co_await inner_->update_processing_result(id, expected_states, blob_id, new_state, last_error);
}

// The whole list is opened under this one event id. A read error returns before the cipher is
// used.
Repo::Task<std::vector<SnapshotRepresentation>> Repo::get_representations_for_event(const td_core::EventId& event_id) {
    auto read = co_await inner_->get_representations_for_event(event_id);
    if (!read) co_return read;
    co_return co_await open_event_representations(*cipher_, event_id, std::move(*read));
}

Repo::Task<void> Repo::update_mime_type(const td_core::RepresentationId& id, const std::string& mime_type) {
    co_return co_await inner_->update_mime_type(id, mime_type);
}

}  // namespace decrypting_representation_repo

// ---- entry titles ---------------------------------------------------------------------------------

namespace encrypting_entry_repository {

namespace {
constexpr const char* kTarget = "td_infra::security::encrypting_entry_repository";
}

using Repo = EncryptingEntryRepository;

// An entry id of e1 gives td:title:v1|e1. The text goes into both sealing and opening, so changing
// it, even just the version part, would leave titles already stored unreadable.
std::string title_aad(const td_core::EntryId& entry_id) { return "td:title:v1|" + entry_id.str(); }

Repo::Task<void> Repo::save_entry(const td_core::clipboard::ClipboardEntry& entry,
                                  const td_core::clipboard::ClipboardSelection& selection) {
    // Without a title the cipher is not called, so such an entry can be saved whatever state the
    // cipher is in.
    if (!entry.title) co_return co_await inner_->save_entry(entry, selection);
    // The temporary associated-data string lives to the end of this full expression, which
    // includes the co_await, so the view given to encrypt stays valid while it is suspended.
    auto sealed = co_await cipher_->encrypt(td_core::scope_label_space(), bytes_of(*entry.title),
                                            bytes_of(title_aad(entry.entry_id)));
    if (!sealed) co_return std::unexpected(Error::from(sealed.error()).context("failed to encrypt title"));
    // The ciphertext goes into a copy, since the caller's entry is const and must keep its
    // readable title.
    auto stored = entry;
    stored.title = std::string(sealed->begin(), sealed->end());
    co_return co_await inner_->save_entry(stored, selection);
}

// Works in place and reports no error. Afterwards the title is decrypted text, an unsealed title
// exactly as stored, or absent. One unreadable title therefore cannot fail a whole get_entry,
// list_entries or read_page call.
boost::asio::awaitable<void> open_title(td_core::BlobCipherPort& cipher, td_core::clipboard::ClipboardEntry& entry) {
    // A title stored as plaintext has to leave here. If it reached decrypt and failed there, the
    // reset at the end would throw it away.
    if (!entry.title || !looks_sealed(bytes_of(*entry.title))) co_return;
    auto plain = co_await cipher.decrypt(td_core::scope_label_space(), bytes_of(*entry.title),
                                           bytes_of(title_aad(entry.entry_id)));
    if (plain) {
        entry.title = std::string(plain->begin(), plain->end());
        co_return;
    }
    // NotUnlocked is left out of the log, as a locked cipher would otherwise warn once for each
    // sealed title on a page.
    if (plain.error().kind != td_core::BlobCipherError::Kind::NotUnlocked) {
        TD_WARN(kTarget, "entry title could not be decrypted", {"entry_id", entry.entry_id.str()},
                {"error", plain.error().to_string()});
    }
    // Clearing the title keeps ciphertext from being displayed; only this entry in memory changes.
    entry.title.reset();
}

Repo::Task<std::optional<td_core::clipboard::ClipboardEntry>> Repo::get_entry(const td_core::EntryId& entry_id) {
    auto found = co_await inner_->get_entry(entry_id);
    if (found && *found) co_await open_title(*cipher_, **found);
    co_return found;
}

// Titles are opened one after another, and the page keeps the length and order the inner
// repository gave it.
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

Repo::Task<void> Repo::delete_entry(const td_core::EntryId& entry_id) { co_return co_await inner_->delete_entry(entry_id); }

// The hash is passed on as given, and the result is just an id, so there is no title to open.
Repo::Task<std::optional<td_core::EntryId>> Repo::find_entry_by_snapshot_hash(const std::string& snapshot_hash) {
    co_return co_await inner_->find_entry_by_snapshot_hash(snapshot_hash);
}

}  // namespace encrypting_entry_repository

// ---- whole pages and many entries ------------------------------------------------------------------

namespace decrypting_history_batch_repo {

using Repo = DecryptingHistoryBatchRepository;

// Opens a page in place, title first and then preview for each item. Only an error from the inner
// read fails the call; trouble with one item is recorded in that item.
td_core::ports::Task<std::vector<td_core::ports::HistoryPageItem>> Repo::read_page(std::uint64_t limit,
                                                                                  std::uint64_t offset) {
    auto page = co_await inner_->read_page(limit, offset);
    if (!page) co_return page;
    for (auto& item : *page) {
        co_await encrypting_entry_repository::open_title(*cipher_, item.entry);
        // A preview can be an error, an empty optional or a value. The first two have nothing to
        // decrypt and stay as they are.
        if (!item.preview || !*item.preview) continue;
        // The preview is opened under the event id of its entry, so it has to be a representation
        // of that same event.
        auto opened = co_await decrypting_representation_repo::open_representation(*cipher_, item.entry.event_id,
                                                                                  **item.preview);
        if (opened) {
            item.preview = std::optional(std::move(*opened));
        } else {
            // The error replaces this preview alone, and the loop goes on with the next item.
            item.preview = std::unexpected(std::move(opened.error()));
        }
    }
    co_return page;
}

td_core::ports::Task<std::vector<td_core::ports::HistoryDeleteTarget>> Repo::get_delete_targets(
    const std::vector<td_core::EntryId>& entry_ids) {
    auto targets = co_await inner_->get_delete_targets(entry_ids);
    if (!targets) co_return targets;
    for (auto& t : *targets) {
        // Representations that already hold an error keep it, so the caller still sees why they
        // could not be read.
        if (!t.representations) continue;
        // The list is moved in and the whole result, value or error, is assigned back. An error
        // thus stays with its own target and the others are still processed.
        t.representations = co_await decrypting_representation_repo::open_event_representations(
            *cipher_, t.key.event_id, std::move(*t.representations));
    }
    co_return targets;
}

td_core::ports::Task<void> Repo::delete_entries(const std::vector<td_core::ports::HistoryEntryKey>& entries) {
    co_return co_await inner_->delete_entries(entries);
}

}  // namespace decrypting_history_batch_repo

}  // namespace td_infra::security
