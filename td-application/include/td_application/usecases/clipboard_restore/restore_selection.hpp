#pragma once
// Putting a history entry back on the system clipboard: one representation, chosen from the
// entry's selection, read from its own inline bytes or its stored blob and written through the
// write coordinator as a local restore.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "td_application/clipboard_write/coordinator.hpp"
#include "td_core/ports/clipboard_history.hpp"
#include "td_core/security/blob_store_port.hpp"
#include "tdlib/async/clock.hpp"

namespace td_application::usecases::clipboard_restore::restore_selection {

// The kind decides how callers answer; the text is what users and logs see.
struct RestoreSelectionError {
    enum class Kind {
        WritesDisabled,
        EntryNotFound,
        SelectionNotFound,
        RepresentationNotFound,
        NoData,
        BadFileList,
        FileDeleted,
        Repository,
        BlobRead,
        InvalidUtf8,
        Write,
        Internal,
    };
    Kind kind;
    std::string text;

    const std::string& to_string() const noexcept { return text; }
    // The entry or one of the rows it needs is gone.
    bool is_not_found() const noexcept {
        return kind == Kind::EntryNotFound || kind == Kind::SelectionNotFound || kind == Kind::RepresentationNotFound;
    }
    friend bool operator==(const RestoreSelectionError&, const RestoreSelectionError&) = default;
};

struct RestoreServices {
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries;
    std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> selections;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations;
    std::shared_ptr<td_core::BlobReaderPort> blobs;
    std::shared_ptr<clipboard_write::ClipboardWriteCoordinator> writer;
    std::shared_ptr<tdlib::async::ClockPort> clock;
    // Passive clipboard mode: restores are refused.
    bool clipboard_writes_disabled = false;
};

class RestoreSelectionUseCase {
public:
    explicit RestoreSelectionUseCase(RestoreServices services) : s_(std::move(services)) {}

    // What the write left: a copy made just after it may have replaced it already. `held` runs
    // once the clipboard holds the restored content, in the order of the changes before it.
    boost::asio::awaitable<std::expected<td_core::clipboard::ClipboardWriteDone, RestoreSelectionError>> execute(
        const std::string& entry_id, td_core::clipboard::OwnWriteHeld held = {});

    // The one-representation snapshot a restore of the entry writes.
    boost::asio::awaitable<std::expected<td_core::clipboard::ClipboardSnapshot, RestoreSelectionError>> build_snapshot(
        const std::string& entry_id);

private:
    // The content, kind by kind, of the entry's representations other than the one written.
    boost::asio::awaitable<std::expected<td_core::clipboard::ContentByKind, RestoreSelectionError>> entry_content(
        const std::vector<td_core::clipboard::SnapshotRepresentation>& loaded, const td_core::RepresentationId& written);

    RestoreServices s_;
};

// Whether a stored representation counts as plain text for the restore choice.
bool is_plain_text(const td_core::clipboard::SnapshotRepresentation& representation);

}  // namespace td_application::usecases::clipboard_restore::restore_selection
