#pragma once
// Inline clipboard data is stored only sealed: this writer sits in front of the event writer and
// seals each representation's inline data before it is stored.

#include <memory>

#include "td_core/ports/clipboard_history.hpp"
#include "td_core/security/cipher_ports.hpp"

namespace td_infra::security::encrypting_clipboard_event_writer {

class EncryptingClipboardEventWriter final : public td_core::ports::ClipboardEventWriterPort {
public:
    EncryptingClipboardEventWriter(std::shared_ptr<td_core::ports::ClipboardEventWriterPort> inner,
                                   std::shared_ptr<td_core::BlobCipherPort> cipher)
        : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

    td_core::ports::Task<void> insert_event(const td_core::clipboard::ClipboardEvent& event,
                                            const std::vector<td_core::clipboard::SnapshotRepresentation>& reps) override;
    td_core::ports::Task<void> delete_event(const td_core::EventId& event_id) override;

private:
    std::shared_ptr<td_core::ports::ClipboardEventWriterPort> inner_;
    std::shared_ptr<td_core::BlobCipherPort> cipher_;
};

}  // namespace td_infra::security::encrypting_clipboard_event_writer
