/*
 * The constructor opens one database pool and one keyed session, stacks the ciphering repositories
 * on the SQLite ones, and gives the same shared objects to the use cases and both facades. What a
 * test writes underneath is therefore what the facades read. Entries go in through add(), which
 * writes the event with its representations and then the entry with its selection; put_blob()
 * supplies a blob's file and row, and sql() changes the same database directly. The layers stay
 * public so that a test can work below the facades, and the helpers throw when a write fails.
 */
#pragma once
// The daemon's history storage on a fresh database (sealed rows, encrypted blob files, cache and
// spool, payload resolver) with the history and resource facades over it, as the composition root
// builds them. Header-only: include it only in targets that link td_infra and td_application.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "td_application/facade/app_facade.hpp"
#include "td_application/facade/clipboard_history/facade.hpp"
#include "td_application/facade/resource/facade.hpp"
#include "td_infra/blob/filesystem_store.hpp"
#include "td_infra/clipboard/payload_resolver.hpp"
#include "td_infra/clipboard/staged_payloads.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/db/repositories/clipboard_entry_repo.hpp"
#include "td_infra/db/repositories/clipboard_event_repo.hpp"
#include "td_infra/db/repositories/clipboard_representation_repo.hpp"
#include "td_infra/db/repositories/clipboard_selection_repo.hpp"
#include "td_infra/db/repositories/clipboard_thumbnail_repo.hpp"
#include "td_infra/db/repositories/clipboard_history_batch_repo.hpp"
#include "td_infra/db/repositories/file_transfer_repo.hpp"
#include "td_infra/security/blob_cipher_adapter.hpp"
#include "td_infra/security/decrypting_history_batch_repo.hpp"
#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypted_blob_store.hpp"
#include "td_infra/security/encrypting_clipboard_event_writer.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "td_test/run.hpp"
#include "td_test/temp_dir.hpp"
#include "tdlib/async/mpsc.hpp"

namespace td_test {

class HistoryApi {
public:
    // One representation of an entry as stored.
    struct Rep {
        std::optional<std::string> mime = "text/plain";
        // Unset and empty differ: unset stores no inline data at all, while an empty string stores
        // inline data of zero bytes.
        std::optional<std::string> inline_data;
        // Not derived from the other fields: a representation that has only a blob id still counts
        // as Inline unless the caller sets the state too.
        td_core::clipboard::PayloadState::Kind state = td_core::clipboard::PayloadState::Kind::Inline;
        // add() only records this id; the bytes and the blob row come from put_blob().
        std::optional<std::string> blob_id;
        // "hello" inline with -1 is stored as size 5. Without inline data -1 becomes 0, so a
        // blob's representation needs its size given here.
        std::int64_t size = -1;  // the inline data's size when negative
    };

    // The daemon's connection settings; tests that store thousands of rows one repository call at
    // a time may skip the sync at each commit (`durable` false).
    struct NoSync final : td_infra::db::ConnectionCustomizer {
        std::string_view name() const override { return "NoSync"; }
        tdlib::sqlite::Result<void> on_acquire(tdlib::sqlite::Connection& conn) const override {
            if (auto r = td_infra::db::SqlitePragmaCustomizer().on_acquire(conn); !r) return r;
            // SQLite keeps this setting per connection, not in the database file, so it has to be
            // applied to each connection. Commits still survive a crash of the process, but not a
            // power loss.
            return conn.execute_batch("PRAGMA synchronous = OFF");
        }
    };
    static td_infra::db::InitOptions init_options(bool durable) {
        td_infra::db::InitOptions o;
        if (!durable) o.pool.customizer = std::make_shared<NoSync>();
        return o;
    }

    explicit HistoryApi(const std::filesystem::path& dir, bool durable = true)
        : dir_(dir), pool(td_infra::db::init_db_pool((dir / "history.db").string(), init_options(durable)).value()) {
        namespace repos = td_infra::db::repositories;
        namespace sec = td_infra::security;
        // A fixed key, first byte 9 and the other 31 zero, so each HistoryApi has the same one. It
        // is set before the cipher and the blob store are built on the session.
        session.set_master_key(td_core::MasterKey(std::array<std::uint8_t, 32>{9}));
        // One cipher serves both the sealing and the opening side: representations sealed by the
        // event writer are opened by the representation and batch repositories, which works only
        // with the same key.
        cipher = std::make_shared<sec::blob_cipher_adapter::BlobCipherAdapter>(session);
        entries = std::make_shared<sec::encrypting_entry_repository::EncryptingEntryRepository>(
            std::make_shared<repos::SqliteClipboardEntryRepository>(pool), cipher);
        events = std::make_shared<sec::encrypting_clipboard_event_writer::EncryptingClipboardEventWriter>(
            std::make_shared<repos::SqliteClipboardEventRepository>(pool), cipher);
        representations = std::make_shared<sec::decrypting_representation_repo::DecryptingRepresentationRepository>(
            std::make_shared<repos::SqliteRepresentationRepository>(pool), cipher);
        // Selections, thumbnails and transfers use the SQLite repositories directly, with no
        // cipher around them.
        selections = std::make_shared<repos::SqliteClipboardSelectionRepository>(pool);
        thumbnails = std::make_shared<repos::SqliteThumbnailRepository>(pool);
        auto transfers = std::make_shared<repos::SqliteFileTransferRepository>(pool);
        auto batches = std::make_shared<sec::decrypting_history_batch_repo::DecryptingHistoryBatchRepository>(
            std::make_shared<repos::SqliteClipboardHistoryBatchRepository>(pool), cipher);
        blob_files = dir / "blobs";
        blobs = std::make_shared<sec::encrypted_blob_store::EncryptedBlobStore>(
            std::make_shared<td_infra::blob::filesystem_store::FilesystemBlobStore>(blob_files), session);
        cache = std::make_shared<td_infra::clipboard::representation_cache::RepresentationCache>(1000, 100u << 20);
        spool = std::make_shared<td_infra::clipboard::spool_manager::SpoolManager>(dir / "spool", 1u << 30);
        // The resolver gets the sending half of worker_queue, which already exists here because
        // its member initializer runs before the constructor's body.
        auto resolver = std::make_shared<td_infra::clipboard::payload_resolver::PayloadResolver>(cache, spool,
                                                                                                 worker_queue.first);

        namespace uc = td_application::usecases::clipboard_history;
        using td_application::facade::clipboard_history::ClipboardHistoryFacade;
        // Captures by reference, locals included, so it must not outlive the constructor; it is
        // called only while the services are put together below.
        auto listing = [&](std::uint64_t bound) {
            return std::make_shared<uc::ListEntryProjectionsUseCase>(entries, selections, representations, thumbnails,
                                                                    transfers, batches, bound);
        };
        uc::HistoryDeleteParts parts;
        parts.entries = entries;
        parts.selections = selections;
        parts.events = events;
        parts.representations = representations;
        // Shares the cache and spool with the resolver, so deletion and reading work on the same
        // staged payloads.
        parts.staged_payloads = std::make_shared<td_infra::clipboard::StagedPayloads>(cache, spool);
        parts.batches = batches;
        // The arguments go by position. The two listing() results have the same type, so swapping
        // them would still compile but exchange their bounds.
        history = std::make_shared<ClipboardHistoryFacade>(td_application::facade::clipboard_history::ClipboardHistoryServices{
            entries, selections, representations, thumbnails, resolver, blobs, listing(uc::ListEntryProjectionsUseCase::kMaxLimit),
            listing(ClipboardHistoryFacade::kStatsPageSize), std::make_shared<uc::DeleteClipboardEntryUseCase>(parts),
            std::make_shared<uc::ClearHistoryUseCase>(parts)});
        resource = std::make_shared<td_application::facade::resource::ResourceFacade>(representations, thumbnails, blobs);
        app = std::make_shared<td_application::facade::app_facade::AppFacade>(nullptr);
        app->set_clipboard_history(history);
        app->set_resource(resource);
    }

    // Stores an entry "e{n}" (event "ev{n}", representations "r{n}-{i}", the first one the
    // preview) newer than every one before; returns its id.
    std::string add(const std::vector<Rep>& reps, std::optional<std::string> title = std::nullopt) {
        // The number drives the ids, times and hash alike. It is used up even when a later step
        // throws, so a retry gets fresh ids.
        const std::int64_t n = ++count_;
        const std::string id = fmt::format("e{}", n);
        const td_core::EventId event_id(fmt::format("ev{}", n));
        std::vector<td_core::clipboard::SnapshotRepresentation> stored;
        std::int64_t total = 0;
        for (std::size_t i = 0; i < reps.size(); ++i) {
            const auto& r = reps[i];
            std::optional<td_core::Bytes> data;
            if (r.inline_data) data.emplace(r.inline_data->begin(), r.inline_data->end());
            // An explicit size wins even over inline data, and 0 counts as explicit. Inline
            // "hello" at -1 plus a blob of size 2000 makes the entry's total 2005.
            const std::int64_t size = r.size >= 0 ? r.size : static_cast<std::int64_t>(r.inline_data ? r.inline_data->size() : 0);
            total += size;
            std::optional<td_core::BlobId> blob;
            if (r.blob_id) blob.emplace(*r.blob_id);
            // Representations are all built before the first insert, so one that create() refuses
            // leaves no rows behind.
            stored.push_back(td_core::clipboard::SnapshotRepresentation::create(
                                 td_core::RepresentationId(fmt::format("r{}-{}", n, i)), "fmt", r.mime, size,
                                 std::move(data), std::move(blob), r.state, std::nullopt)
                                 .value());
        }
        td_core::clipboard::HashBytes hash{};
        // Spreads the number over the first eight bytes, lowest first, and leaves the rest zero:
        // 258 gives 2, 1, 0 and so on. Each entry so gets a hash of its own, even when two have
        // equal content.
        for (std::size_t i = 0; i < 8; ++i) hash[i] = static_cast<std::uint8_t>(n >> (8 * i));
        const td_core::clipboard::ClipboardEvent event{event_id, 1000 + n, td_core::DeviceId("device"),
                                                       td_core::clipboard::SnapshotHash(hash)};
        // The event and its representations go in first, because the entry and its selection refer
        // to their ids. Nothing here takes them back if saving the entry then fails.
        must(run(events->insert_event(event, stored)));
        // Needs at least one representation: front() of an empty vector is undefined behaviour.
        const auto& preview = stored.front().id();
        const td_core::clipboard::ClipboardEntry entry{td_core::EntryId(id), event_id, 1000 + n, 5000 + n, std::move(title),
                                                       total};
        must(run(entries->save_entry(entry, td_core::clipboard::ClipboardSelection{entry.entry_id, preview, {}, preview,
                                                                                  preview})));
        return id;
    }

    // Stores `bytes` as blob `id` in the encrypted blob store, with its row.
    void put_blob(const std::string& id, const std::string& bytes) {
        // The file is written before the row, since the row records the path that put() returns.
        auto stored = run(blobs->put(td_core::BlobId(id), td_core::share_bytes(td_core::Bytes(bytes.begin(), bytes.end()))));
        if (!stored) throw std::runtime_error(stored.error().to_string());
        auto conn = pool.get().value();
        // size_bytes is the length of the plain bytes, not of the encrypted file. content_hash is
        // made from the id ("hash-b1" for blob "b1"), so equal bytes under two ids get different
        // values.
        auto row = conn->prepare("INSERT INTO blob (blob_id, storage_path, storage_backend, size_bytes, content_hash, "
                                 "encryption_algo, created_at_ms) VALUES (?, ?, 'fs', ?, ?, 'xchacha20poly1305', 0)").value();
        // A failed bind skips execute(). In either failure the blob's file stays on disk without a
        // row.
        if (!row.bind_all(id, stored->path.string(), static_cast<std::int64_t>(bytes.size()), "hash-" + id) ||
            !row.execute())
            throw std::runtime_error("blob row " + id);
    }

    // Accepts several statements in one text. The exception carries that text, not the database's
    // error message.
    void sql(const std::string& text) const {
        auto conn = pool.get().value();
        if (auto done = conn->execute_batch(text); !done) throw std::runtime_error(text);
    }

    std::filesystem::path dir_;
    td_infra::db::DbPool pool;
    // Declared before the cipher and the blob store built on it, so it is destroyed after those
    // members have let go of them.
    td_infra::security::session::EncryptionSession session;
    std::shared_ptr<td_infra::security::blob_cipher_adapter::BlobCipherAdapter> cipher;
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries;
    std::shared_ptr<td_core::ports::ClipboardEventWriterPort> events;
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations;
    std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> selections;
    std::shared_ptr<td_core::ports::ThumbnailRepositoryPort> thumbnails;
    std::filesystem::path blob_files;
    std::shared_ptr<td_core::BlobStorePort> blobs;
    std::shared_ptr<td_infra::clipboard::representation_cache::RepresentationCache> cache;
    std::shared_ptr<td_infra::clipboard::spool_manager::SpoolManager> spool;
    // The blob worker's queue; nothing takes from it, the resolver's re-queues wait there.
    std::pair<tdlib::async::mpsc::Sender<td_core::RepresentationId>, tdlib::async::mpsc::Receiver<td_core::RepresentationId>>
        worker_queue = tdlib::async::mpsc::channel<td_core::RepresentationId>(1 << 16);
    std::shared_ptr<td_application::facade::clipboard_history::ClipboardHistoryFacade> history;
    std::shared_ptr<td_application::facade::resource::ResourceFacade> resource;
    std::shared_ptr<td_application::facade::app_facade::AppFacade> app;

private:
    // Turns a failed result into an exception carrying its text; it fits any error type that has
    // to_string().
    template <class E>
    static void must(const std::expected<void, E>& r) {
        if (!r) throw std::runtime_error(r.error().to_string());
    }
    // Counts in this object only and is not read from the database: a second HistoryApi on the
    // same directory would start again at "e1".
    std::int64_t count_ = 0;
};

}  // namespace td_test
