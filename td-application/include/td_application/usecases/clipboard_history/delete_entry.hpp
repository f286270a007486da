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
#include "td_core/ports/history_batches.hpp"
#include "td_core/ports/history_cleanup.hpp"
#include "td_core/search/search_index_port.hpp"
#include "tdlib/log/span.hpp"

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
    std::shared_ptr<td_core::SearchIndexPort> search_index;     // optional
    std::shared_ptr<td_core::ports::BlobTransferPort> blob_transfer;  // optional
    // Optional: without it the plaintext copies of staged representations wait for the spool's
    // own clean-up.
    std::shared_ptr<td_core::ports::StagedPayloadPort> staged_payloads;
    // Optional: with it the history is cleared many entries per transaction.
    std::shared_ptr<td_core::ports::ClipboardHistoryBatchPort> batches;
};

class DeleteClipboardEntryUseCase {
public:
    using Representations = std::vector<td_core::clipboard::SnapshotRepresentation>;
    using RepresentationListing = std::expected<Representations, tdlib::error::Error>;

    explicit DeleteClipboardEntryUseCase(HistoryDeleteParts parts) : parts_(std::move(parts)) {}

    boost::asio::awaitable<std::expected<void, DeleteEntryError>> execute(const std::string& entry_id);

    // The steps of a delete, for deleting many entries with their rows in one transaction. The
    // best-effort clean-ups before the rows go, given the event's representations or listing them
    // itself; the representations when there are some to finish with.
    boost::asio::awaitable<std::optional<Representations>> clean_up(const std::string& entry_id,
                                                                     const td_core::EventId& event_id,
                                                                     std::optional<RepresentationListing> listed);
    // The span a delete of this entry runs in.
    static tdlib::log::Span execute_span(const std::string& entry_id);
    // The selection, entry and event rows, one at a time.
    boost::asio::awaitable<std::expected<void, DeleteEntryError>> delete_rows(const std::string& entry_id,
                                                                              const td_core::EventId& event_id);
    // Once the rows are gone.
    boost::asio::awaitable<void> finish(const std::string& entry_id, const td_core::EventId& event_id,
                                        const std::optional<Representations>& representations);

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
