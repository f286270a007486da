#pragma once
// Deleting one history entry: its rows, the files its file list placed in the daemon's own file
// cache, its search document, its blob tag and the plaintext copies of its staged
// representations. The clean-ups are best effort.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td_core/ports/clipboard_history.hpp"
#include "td_core/ports/history_cleanup.hpp"

namespace td_application::usecases::clipboard_history {

struct DeleteEntryError {
    enum class Kind { Repository, NotFound, DeleteSelection, DeleteEntry, DeleteEvent };
    Kind kind;
    std::string detail;
    std::string to_string() const;
    friend bool operator==(const DeleteEntryError&, const DeleteEntryError&) = default;
};

struct HistoryDeleteParts {
    std::optional<std::filesystem::path> file_cache_dir;  // without it no cache file is removed
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries;
    std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> selections;
    std::shared_ptr<td_core::ports::ClipboardEventWriterPort> events;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations;
    std::shared_ptr<td_core::ports::SearchIndexPort> search_index;     // optional
    std::shared_ptr<td_core::ports::BlobTransferPort> blob_transfer;  // optional
    // Optional: without it the plaintext copies of staged representations wait for the spool's
    // own clean-up.
    std::shared_ptr<td_core::ports::StagedPayloadPort> staged_payloads;
};

class DeleteClipboardEntryUseCase {
public:
    explicit DeleteClipboardEntryUseCase(HistoryDeleteParts parts) : parts_(std::move(parts)) {}

    boost::asio::awaitable<std::expected<void, DeleteEntryError>> execute(const std::string& entry_id);

private:
    boost::asio::awaitable<void> cleanup_cache_files(
        const std::vector<td_core::clipboard::SnapshotRepresentation>& representations);
    boost::asio::awaitable<void> discard_staged_payloads(
        const std::vector<td_core::clipboard::SnapshotRepresentation>& representations);

    HistoryDeleteParts parts_;
};

// The local path a file-list line names: a file URL with an empty or "localhost" host, or the
// line itself when it is not a file URL; nothing for a file URL that does not convert.
std::optional<std::string> file_list_line_path(std::string_view line);

}  // namespace td_application::usecases::clipboard_history
