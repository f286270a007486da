/*
 * Seals the inline bytes of clipboard representations on their way to storage, as a layer around
 * another event writer. An insert builds a second list in which each inline payload is replaced by
 * ciphertext from the cipher port, then hands the event and that list to the inner writer. The
 * inner writer is called only once the whole list is built, so a failed seal or rebuild stores
 * nothing. Deletes go straight through.
 */
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"

#include "security/inline_seal.hpp"
#include "td_core/associated_data.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::security {

using td_core::clipboard::SnapshotRepresentation;
using tdlib::error::Error;
using namespace inline_seal;

namespace encrypting_clipboard_event_writer {

namespace {
constexpr const char* kTarget = "td_infra::security::encrypting_clipboard_event_writer";
}

td_core::ports::Task<void> EncryptingClipboardEventWriter::insert_event(
    const td_core::clipboard::ClipboardEvent& event, const std::vector<SnapshotRepresentation>& reps) {
    std::vector<SnapshotRepresentation> out;
    out.reserve(reps.size());
    std::size_t encrypted = 0, total_plain = 0, total_sealed = 0;
    for (const auto& r : reps) {
        // A representation without inline bytes still takes its place in the list, so order and
        // count match the input.
        if (!r.inline_data()) {
            auto copy = with_inline(r, std::nullopt);
            if (!copy) co_return std::unexpected(std::move(copy.error()));
            out.push_back(std::move(*copy));
            continue;
        }
        // The associated data ties the ciphertext to this event and this representation; a reader
        // has to rebuild it from the same two ids to decrypt.
        const auto aad = td_core::representation_inline_aad(event.event_id, r.id());
        auto sealed = co_await cipher_->encrypt(td_core::scope_label_space(), *r.inline_data(), bytes_of(aad));
        if (!sealed) co_return std::unexpected(Error::from(sealed.error()).context("failed to encrypt inline_data"));
        TD_TRACE(kTarget, "Encrypted inline_data via BlobCipherPort", {"representation_id", r.id().str()},
                 {"plaintext_bytes", r.inline_data()->size()}, {"ciphertext_bytes", sealed->size()});
        ++encrypted;
        total_plain += r.inline_data()->size();
        // The ciphertext size has to be read before the next statement moves the buffer away.
        total_sealed += sealed->size();
        auto rebuilt = with_inline(r, std::move(*sealed));
        if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
        out.push_back(std::move(*rebuilt));
    }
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

}  // namespace td_infra::security
