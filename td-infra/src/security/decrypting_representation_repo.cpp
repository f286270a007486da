/*
 * Opens the inline data of representations read from an inner repository and hands writes on
 * unchanged. The inline data is bound to its event id and representation id, so only reads that
 * know the event can decrypt; lookups by representation id or blob id return it as stored. Two
 * helpers do the opening, and they treat failure differently: open_representation returns an
 * error, while open_event_representations keeps going and marks or passes on the single
 * representation. The history batch repository uses both as well.
 */
#include "td_infra/security/decrypting_representation_repo.hpp"

#include "security/inline_seal.hpp"
#include "td_core/associated_data.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::security {

using td_core::clipboard::SnapshotRepresentation;
using tdlib::error::Error;
using namespace inline_seal;

namespace decrypting_representation_repo {

namespace {
constexpr const char* kTarget = "td_infra::security::decrypting_representation_repo";
}

using Repo = DecryptingRepresentationRepository;

// The strict form: inline data that does not decrypt is an error, with no allowance for plaintext
// rows. A caller that must accept those needs open_event_representations.
boost::asio::awaitable<std::expected<SnapshotRepresentation, Error>> open_representation(
    td_core::BlobCipherPort& cipher, const td_core::EventId& event_id, const SnapshotRepresentation& r) {
    if (!r.inline_data()) co_return with_inline(r, std::nullopt);
    // Must match the associated data used when sealing; another event id or representation id
    // makes decryption fail even with the right key.
    const auto aad = td_core::representation_inline_aad(event_id, r.id());
    auto plain = co_await cipher.decrypt(td_core::scope_label_space(), *r.inline_data(), bytes_of(aad));
    if (!plain) co_return std::unexpected(Error::from(plain.error()).context("failed to decrypt inline_data"));
    // Only the id and the length are logged, never the content.
    TD_TRACE(kTarget, "Decrypted inline_data for representation via BlobCipherPort", {"representation_id", r.id().str()},
             {"bytes", plain->size()});
    co_return with_inline(r, std::move(*plain));
}

// Returns one representation for each one read, in the same order, unless rebuilding one fails,
// which ends the call with an error. For example, of three, one without inline data, one that
// opens and one sealed but unreadable, all three come back: unchanged, decrypted and marked
// failed, with `decrypted` at 1.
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
        auto plain = co_await cipher.decrypt(td_core::scope_label_space(), *r.inline_data(), bytes_of(aad));
        // Decryption is tried first and the look of the bytes is judged only after it fails, so
        // data that opens is accepted whatever looks_sealed would say.
        if (plain) {
            ++decrypted;
            decrypted_bytes += plain->size();
            // The original is still needed here, as with_inline takes the other fields from it, so
            // it is not moved from beforehand.
            auto rebuilt = with_inline(r, std::move(*plain));
            if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
            out.push_back(std::move(*rebuilt));
        } else if (looks_sealed(*r.inline_data())) {
            // Sealed bytes must never pass for content: report the representation failed
            // (in memory only; the row is left as it is).
            TD_WARN(kTarget, "inline data could not be decrypted; reporting representation as failed",
                    {"representation_id", r.id().str()}, {"event_id", event_id.str()},
                    {"error", plain.error().to_string()});
            // Keeps the id, format, MIME type, size and blob id, but drops the inline bytes and
            // gives the failure reason both in the state and as the last error.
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
        // `read` still has its full length although some of its elements were moved from, so its
        // size is the number of representations read.
        TD_DEBUG(kTarget, "Decrypted representations for event via BlobCipherPort", {"event_id", event_id.str()},
                 {"representations", read.size()}, {"decrypted", decrypted}, {"decrypted_bytes", decrypted_bytes});
    }
    co_return out;
}

// A failed read and a representation that was not found are both returned as they came. Decryption
// failure is an error here, unlike in get_representations_for_event.
Repo::Task<std::optional<SnapshotRepresentation>> Repo::get_representation(const td_core::EventId& event_id,
                                                                           const td_core::RepresentationId& id) {
    auto found = co_await inner_->get_representation(event_id, id);
    if (!found || !*found) co_return found;
    auto opened = co_await open_representation(*cipher_, event_id, **found);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::optional<SnapshotRepresentation>(std::move(*opened));
}

Repo::Task<std::optional<SnapshotRepresentation>> Repo::get_representation_by_id(const td_core::RepresentationId& id) {
    auto found = co_await inner_->get_representation_by_id(id);
    // Without the event id the associated data cannot be built. The representation is still
    // returned, so a caller must not take its inline data for plaintext; the trace is the only
    // sign of this.
    if (found && *found && (*found)->inline_data()) {
        TD_TRACE(kTarget, "Skipping inline_data decryption: event_id unavailable", {"representation_id", id.str()});
    }
    co_return found;
}

Repo::Task<std::optional<SnapshotRepresentation>> Repo::get_representation_by_blob_id(const td_core::BlobId& blob_id) {
    auto found = co_await inner_->get_representation_by_blob_id(blob_id);
    // As in the lookup by representation id, the inline data stays as stored, and only the trace
    // tells that it was skipped.
    if (found && *found && (*found)->inline_data()) {
        TD_TRACE(kTarget, "Skipping inline_data decryption: event_id unavailable", {"blob_id", blob_id.str()});
    }
    co_return found;
}

Repo::Task<void> Repo::update_blob_id(const td_core::RepresentationId& id, const td_core::BlobId& blob_id) {
    co_return co_await inner_->update_blob_id(id, blob_id);
}

Repo::Task<bool> Repo::update_blob_id_if_none(const td_core::RepresentationId& id, const td_core::BlobId& blob_id) {
    co_return co_await inner_->update_blob_id_if_none(id, blob_id);
}

// Carries no inline data, so there is nothing to seal; the check against the expected states is
// left to the inner repository, and its outcome is returned as it is.
Repo::Task<td_core::clipboard::ProcessingUpdateOutcome> Repo::update_processing_result(
    const td_core::RepresentationId& id, const std::vector<td_core::clipboard::PayloadState>& expected_states,
    const std::optional<td_core::BlobId>& blob_id, const td_core::clipboard::PayloadState& new_state,
    const std::optional<std::string>& last_error) {
    co_return co_await inner_->update_processing_result(id, expected_states, blob_id, new_state, last_error);
}

// Takes the tolerant path, so one unreadable representation does not hide the others of the event.
Repo::Task<std::vector<SnapshotRepresentation>> Repo::get_representations_for_event(const td_core::EventId& event_id) {
    auto read = co_await inner_->get_representations_for_event(event_id);
    if (!read) co_return read;
    co_return co_await open_event_representations(*cipher_, event_id, std::move(*read));
}

Repo::Task<std::vector<td_core::RepresentationId>> Repo::list_staged_ids() { co_return co_await inner_->list_staged_ids(); }

Repo::Task<void> Repo::update_mime_type(const td_core::RepresentationId& id, const std::string& mime_type) {
    co_return co_await inner_->update_mime_type(id, mime_type);
}

}  // namespace decrypting_representation_repo

}  // namespace td_infra::security
