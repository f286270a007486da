/*
 * One object implements six repository ports over shared in-memory containers, so a test can pass
 * the same pointer for several ports and have them agree. A test seeds rows with add(), then edits
 * the public maps to break a link or sets a fail switch before running the use case. An entry id
 * leads to its selection, its event id to the representations, and a representation id to a
 * thumbnail. Failures travel as error values in the Task result, not as exceptions. Operations
 * without in-memory behaviour answer with unused() or with an empty or default result.
 */
#pragma once
// In-memory history repositories for the use-case tests, with switches that make calls fail.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "td_core/ports/clipboard_history.hpp"
#include "td_core/ports/file_transfer.hpp"
#include "td_test/run.hpp"

namespace td_application_test {

using namespace td_core;
using namespace td_core::clipboard;
// The result of a Task<T> is an expected value, which is why the coroutines below can co_return a
// plain value, std::nullopt or std::unexpected.
template <class T>
using Task = td_core::ports::Task<T>;
using tdlib::error::Error;

using td_test::run;

// Converts to the error side of a Task result whatever its T, so a use case that reaches such a
// call gets a visible "unused" error instead of a silent success.
inline std::unexpected<Error> unused() { return std::unexpected(Error::msg("unused")); }

// Copies byte for byte without checking UTF-8, so a test can store an invalid sequence such as a
// lone \xff.
inline Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The payload state is passed on independently of the data, so a test can build a Staged row with
// or without a preview text. If create() refuses the combination, value() throws and the test
// stops there.
inline SnapshotRepresentation rep(std::string id, std::optional<std::string> mime, std::optional<std::string> inline_text,
                                  PayloadState state = PayloadState::Kind::Inline, std::optional<std::string> blob = {},
                                  std::int64_t size = -1, std::string format = "fmt") {
    std::optional<Bytes> data;
    // An empty string still gives engaged, zero-length data; std::nullopt alone means that no
    // inline bytes exist.
    if (inline_text) data = bytes(*inline_text);
    // A negative size asks for the real length: "hello" gives 5 and no text gives 0. Blob and
    // staged rows pass a size themselves, such as 4096, because their bytes are not inline.
    if (size < 0) size = inline_text ? static_cast<std::int64_t>(inline_text->size()) : 0;
    std::optional<BlobId> blob_id;
    if (blob) blob_id = BlobId(*blob);
    return SnapshotRepresentation::create(RepresentationId(id), std::move(format), std::move(mime), size, std::move(data),
                                          std::move(blob_id), state, std::nullopt)
        .value();
}

// Lookups through the ports hand out copies, so changing a result leaves the stored row alone.
// Edits that a test makes to the containers are seen by the next call.
class FakeHistory final : public ports::ClipboardEntryRepositoryPort,
                          public ports::ClipboardEventWriterPort,
                          public ports::ClipboardRepresentationRepository,
                          public ports::ClipboardSelectionRepositoryPort,
                          public ports::ThumbnailRepositoryPort,
                          public ports::FileTransferRepositoryPort {
public:
    // Nothing here sorts this vector: list_entries returns it in stored order, and touch_entry
    // changes a time without moving the row.
    std::vector<ClipboardEntry> entries;  // kept newest active time first by the tests
    // Keyed by entry id. Erasing a key leaves the entry listed but without a selection.
    std::map<std::string, ClipboardSelection> selections;
    std::map<std::string, std::vector<SnapshotRepresentation>> reps;  // by event id
    // Filled by add() and emptied by delete_event, so a test can check whether an event was
    // removed.
    std::set<std::string> events;
    std::map<std::string, RepresentationThumbnail> thumbs;
    std::map<std::string, EntryTransferStatus> statuses;
    // The thumbnail set holds representation ids such as "img2"; the other three hold entry ids
    // such as "e4".
    std::set<std::string> fail_selection_of, fail_thumb_of, fail_status_of, fail_delete_entry_of;
    bool fail_list = false;
    bool fail_touch = false;
    std::optional<std::string> fail_get_entry;  // error text of every get_entry
    // Counts failed calls too, since it is raised before fail_list is looked at.
    int list_calls = 0;

    // One text entry newest so far: entry "e{n}", event "ev{n}", representation "r{n}".
    void add(const std::string& n, SnapshotRepresentation r, std::optional<std::string> title = {},
             std::int64_t active = 0) {
        // The size is read here, and the id two lines down, while r is still intact; r is moved
        // from only in the last step.
        ClipboardEntry e{EntryId("e" + n), EventId("ev" + n), 1000, active, std::move(title), r.size_bytes()};
        // Position comes from the order of the add() calls, not from active: adding "1" and then
        // "2" lists e2 before e1.
        entries.insert(entries.begin(), e);
        // One representation fills the roles set here and the {} stays empty; tests redirect a
        // role or append secondaries afterwards.
        selections["e" + n] = ClipboardSelection{e.entry_id, r.id(), {}, r.id(), r.id()};
        events.insert("ev" + n);
        reps["ev" + n].push_back(std::move(r));
    }

    Task<void> save_entry(const ClipboardEntry&, const ClipboardSelection&) override { co_return unused(); }
    Task<std::optional<ClipboardEntry>> get_entry(const EntryId& id) override {
        // Checked before the search, so the error wins whether or not the id exists.
        if (fail_get_entry) co_return std::unexpected(Error::msg(*fail_get_entry));
        for (const auto& e : entries)
            if (e.entry_id == id) co_return e;
        // A missing entry is a successful empty result, which lets callers tell "not found" from a
        // storage failure.
        co_return std::nullopt;
    }
    Task<std::vector<ClipboardEntry>> list_entries(std::uint64_t limit, std::uint64_t offset) override {
        ++list_calls;
        if (fail_list) co_return std::unexpected(Error::msg("disk I/O error"));
        std::vector<ClipboardEntry> out;
        // An offset past the end or a limit of 0 gives an empty page. With 5 entries, limit 2 and
        // offset 4 return one row.
        for (std::uint64_t i = offset; i < entries.size() && out.size() < limit; ++i) out.push_back(entries[i]);
        co_return out;
    }
    Task<bool> touch_entry(const EntryId& id, std::int64_t active_ms) override {
        if (fail_touch) co_return std::unexpected(Error::msg("database is locked"));
        for (auto& e : entries) {
            if (e.entry_id != id) continue;
            e.active_time_ms = active_ms;
            co_return true;
        }
        co_return false;
    }
    Task<std::uint64_t> delete_entry(const EntryId& id) override {
        if (fail_delete_entry_of.contains(id.str())) co_return std::unexpected(Error::msg("locked"));
        // Returns the number of rows removed, 0 for an unknown id. The selection, event and
        // representations stay until their own delete calls are made.
        co_return static_cast<std::uint64_t>(std::erase_if(entries, [&](const ClipboardEntry& e) { return e.entry_id == id; }));
    }
    // For assertions: it ignores fail_get_entry and throws on an unknown id. The reference must
    // not be kept across add() or delete_entry, which shift the vector.
    const ClipboardEntry& get_entry_sync(const std::string& id) const {
        for (const auto& e : entries)
            if (e.entry_id.str() == id) return e;
        throw std::out_of_range(id);
    }
    Task<std::optional<EntryId>> find_entry_by_snapshot_hash(const std::string&) override { co_return std::nullopt; }

    Task<void> insert_event(const ClipboardEvent&, const std::vector<SnapshotRepresentation>&) override {
        co_return unused();
    }
    // Drops the event together with its representations, and succeeds for an unknown id as well.
    Task<void> delete_event(const EventId& id) override {
        events.erase(id.str());
        reps.erase(id.str());
        co_return std::expected<void, Error>{};
    }

    Task<std::optional<SnapshotRepresentation>> get_representation(const EventId& ev, const RepresentationId& id) override {
        // The search stays within one event, so an id stored under another event is not found. For
        // an unknown event, operator[] creates an empty list and the lookup ends in std::nullopt.
        for (const auto& r : reps[ev.str()])
            if (r.id() == id) co_return r;
        co_return std::nullopt;
    }
    Task<std::optional<SnapshotRepresentation>> get_representation_by_id(const RepresentationId&) override {
        co_return std::nullopt;
    }
    Task<std::optional<SnapshotRepresentation>> get_representation_by_blob_id(const BlobId&) override {
        co_return std::nullopt;
    }
    Task<void> update_blob_id(const RepresentationId&, const BlobId&) override { co_return unused(); }
    Task<bool> update_blob_id_if_none(const RepresentationId&, const BlobId&) override { co_return false; }
    Task<ProcessingUpdateOutcome> update_processing_result(const RepresentationId&, const std::vector<PayloadState>&,
                                                          const std::optional<BlobId>&, const PayloadState&,
                                                          const std::optional<std::string>&) override {
        co_return ProcessingUpdateOutcome{};
    }
    Task<std::vector<SnapshotRepresentation>> get_representations_for_event(const EventId& ev) override {
        co_return reps[ev.str()];
    }
    Task<void> update_mime_type(const RepresentationId&, const std::string&) override { co_return unused(); }
    Task<std::vector<RepresentationId>> list_staged_ids() override { co_return unused(); }

    // Three outcomes can be staged: an error through fail_selection_of, no selection by erasing
    // the key, or a copy of the stored one.
    Task<std::optional<ClipboardSelection>> get_selection(const EntryId& id) override {
        if (fail_selection_of.contains(id.str())) co_return std::unexpected(Error::msg("selection broken"));
        auto it = selections.find(id.str());
        if (it == selections.end()) co_return std::nullopt;
        co_return it->second;
    }
    Task<void> delete_selection(const EntryId& id) override {
        selections.erase(id.str());
        co_return std::expected<void, Error>{};
    }

    Task<std::optional<RepresentationThumbnail>> get_thumbnail(const RepresentationId& id) override {
        if (fail_thumb_of.contains(id.str())) co_return std::unexpected(Error::msg("thumb broken"));
        auto it = thumbs.find(id.str());
        if (it == thumbs.end()) co_return std::nullopt;
        co_return it->second;
    }
    Task<void> insert_thumbnail(const RepresentationThumbnail&) override { co_return unused(); }

    Task<void> insert_pending_transfers(const std::vector<PendingFileTransfer>&) override { co_return unused(); }
    Task<void> backfill_announce_metadata(const std::string&, std::int64_t, const std::string&) override {
        co_return unused();
    }
    Task<bool> mark_transferring(const std::string&, std::int64_t) override { co_return false; }
    Task<void> touch_transfer(const std::string&, std::int64_t) override { co_return unused(); }
    Task<bool> mark_completed(const std::string&, const std::optional<std::string>&, std::int64_t) override {
        co_return false;
    }
    Task<void> mark_failed(const std::string&, const std::string&, std::int64_t) override { co_return unused(); }
    Task<std::vector<InFlightTransfer>> list_expired_in_flight(std::int64_t, std::int64_t) override { co_return std::vector<InFlightTransfer>{}; }
    Task<std::vector<InFlightTransfer>> fail_orphaned_in_flight(const std::string&, std::int64_t) override {
        co_return std::vector<InFlightTransfer>{};
    }
    Task<std::optional<EntryTransferStatus>> get_entry_transfer_status(const std::string& id) override {
        if (fail_status_of.contains(id)) co_return std::unexpected(Error::msg("status broken"));
        auto it = statuses.find(id);
        if (it == statuses.end()) co_return std::nullopt;
        co_return it->second;
    }
    Task<std::vector<FileTransfer>> list_transfers_for_entry(const std::string&) override { co_return std::vector<FileTransfer>{}; }
    Task<std::optional<std::string>> get_entry_id_for_transfer(const std::string&) override { co_return std::nullopt; }
    Task<std::optional<FileTransfer>> get_transfer(const std::string&) override { co_return std::nullopt; }
};

}  // namespace td_application_test
