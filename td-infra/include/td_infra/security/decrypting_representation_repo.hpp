#pragma once
// Opens sealed inline data on the way out of the representation repository.

#include <memory>
#include <vector>

#include "td_core/ports/clipboard_history.hpp"
#include "td_core/security/cipher_ports.hpp"
#include "tdlib/error/error.hpp"

namespace td_infra::security::decrypting_representation_repo {

// The last error of a representation whose sealed inline data does not open (another space's
// key, a locked session); such a representation is reported Failed, in memory only.
inline constexpr const char* kUndecryptable = "inline data could not be decrypted";

class DecryptingRepresentationRepository final : public td_core::ports::ClipboardRepresentationRepository {
public:
    DecryptingRepresentationRepository(std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> inner,
                                       std::shared_ptr<td_core::BlobCipherPort> cipher)
        : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

    using SnapshotRepresentation = td_core::clipboard::SnapshotRepresentation;
    template <class T>
    using Task = td_core::ports::Task<T>;

    Task<std::optional<SnapshotRepresentation>> get_representation(const td_core::EventId& event_id,
                                                                   const td_core::RepresentationId& id) override;
    // Inline data comes back sealed: the event id is unknown here.
    Task<std::optional<SnapshotRepresentation>> get_representation_by_id(const td_core::RepresentationId& id) override;
    Task<std::optional<SnapshotRepresentation>> get_representation_by_blob_id(const td_core::BlobId& blob_id) override;
    Task<void> update_blob_id(const td_core::RepresentationId& id, const td_core::BlobId& blob_id) override;
    Task<bool> update_blob_id_if_none(const td_core::RepresentationId& id, const td_core::BlobId& blob_id) override;
    Task<td_core::clipboard::ProcessingUpdateOutcome> update_processing_result(
        const td_core::RepresentationId& id, const std::vector<td_core::clipboard::PayloadState>& expected_states,
        const std::optional<td_core::BlobId>& blob_id, const td_core::clipboard::PayloadState& new_state,
        const std::optional<std::string>& last_error) override;
    Task<std::vector<SnapshotRepresentation>> get_representations_for_event(const td_core::EventId& event_id) override;
    Task<void> update_mime_type(const td_core::RepresentationId& id, const std::string& mime_type) override;
    Task<std::vector<td_core::RepresentationId>> list_staged_ids() override;

private:
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> inner_;
    std::shared_ptr<td_core::BlobCipherPort> cipher_;
};

// Opens one representation's sealed inline data / an event's representations as the reads above do;
// the batch reader opens its pages the same way.
boost::asio::awaitable<std::expected<td_core::clipboard::SnapshotRepresentation, tdlib::error::Error>> open_representation(
    td_core::BlobCipherPort& cipher, const td_core::EventId& event_id, const td_core::clipboard::SnapshotRepresentation& r);
boost::asio::awaitable<std::expected<std::vector<td_core::clipboard::SnapshotRepresentation>, tdlib::error::Error>>
open_event_representations(td_core::BlobCipherPort& cipher, const td_core::EventId& event_id,
                           std::vector<td_core::clipboard::SnapshotRepresentation> read);

}  // namespace td_infra::security::decrypting_representation_repo
