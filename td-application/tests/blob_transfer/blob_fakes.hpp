/*
 * Implements the hasher, blob transfer and reference ports with maps, counters and failure
 * switches that tests read and set directly. Publishing goes through Store::store, which files the
 * content under its digest and tags the entry. A ticket then carries that digest, and both ways of
 * fetching turn it back into the digest, look up the blob and tag the local entry. Hasher and
 * Store derive different hashes from the same content, so a plaintext hash and a blob digest
 * cannot be mixed up unnoticed. publish_usecase joins the fakes into a real use case over shared
 * instances.
 */
#pragma once
// An in-memory blob store and reference cache for the tests of publishing and of the dispatch
// that publishes.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "td_application/usecases/blob_transfer/publish_blob.hpp"
#include "tdlib/async/clock.hpp"
#include "tdlib/blake3/blake3.hpp"

namespace td_test::blob_fakes {

using boost::asio::awaitable;
using td_core::BlobDigest;
using td_core::BlobTransferError;
using td_core::Bytes;
using td_core::EntryId;
using td_core::ports::BlobFetchTicket;

struct Hasher final : td_core::ports::PlaintextHasherPort {
    std::expected<td_core::PlaintextHash, tdlib::error::Error> hash(std::span<const std::uint8_t> b) const override {
        return td_core::PlaintextHash{tdlib::blake3::hash(b)};
    }
};

// Digest = BLAKE3 of "blob:" and the content; a file's content is its path text.
struct Store final : td_core::ports::BlobTransferPort {
    // Guards blobs and tags; the counters, switches and record vectors are changed by the fetch
    // and publish calls without it. It is not recursive, so a method that holds it must not call
    // store, has, tag or untag.
    std::mutex mu;
    std::map<std::array<std::uint8_t, 32>, Bytes> blobs;
    std::map<std::string, BlobDigest> tags;
    // Goes up in store, so a test that seeds a blob by calling store directly raises it as well,
    // and storing the same content twice counts twice.
    int publishes = 0;
    // Counts publish, publish_path, issue_ticket, has and tag. A fetch adds to it through the tag
    // call at its end; untag and ticket_hash leave it alone.
    int calls = 0;
    bool ticket_fails = false;
    // A fetch reports a quarter of the content first and lets other tasks run, as a download does.
    bool stepwise = false;
    // Paths whose import fails.
    std::vector<std::string> unreadable;

    BlobDigest store(const Bytes& content, const EntryId& entry) {
        std::lock_guard lk(mu);
        // The prefix keeps the digest apart from the plain BLAKE3 hash that Hasher gives. Equal
        // content yields an equal digest, so a second store overwrites the blob with the same
        // bytes and merely adds or moves a tag.
        Bytes key = {'b', 'l', 'o', 'b', ':'};
        key.insert(key.end(), content.begin(), content.end());
        BlobDigest d{tdlib::blake3::hash(key)};
        blobs[d.bytes] = content;
        tags[entry.str()] = d;
        ++publishes;
        return d;
    }
    awaitable<std::expected<BlobDigest, BlobTransferError>> publish(std::shared_ptr<const Bytes> bytes, EntryId entry) override {
        ++calls;
        co_return store(*bytes, entry);
    }
    awaitable<std::expected<BlobDigest, BlobTransferError>> publish_path(const std::filesystem::path& path, EntryId entry) override {
        ++calls;
        const auto text = path.string();
        // Checked before store, so a refused path leaves neither blob nor tag, though the call is
        // counted. No file is opened: publishing /home/u/a.pdf stores those 13 characters.
        if (std::find(unreadable.begin(), unreadable.end(), text) != unreadable.end()) {
            co_return std::unexpected(BlobTransferError{BlobTransferError::Kind::Internal, "cannot read " + text});
        }
        co_return store(Bytes(text.begin(), text.end()), entry);
    }
    awaitable<std::expected<BlobFetchTicket, BlobTransferError>> issue_ticket(const BlobDigest& d) override {
        ++calls;
        if (ticket_fails) co_return std::unexpected(BlobTransferError{BlobTransferError::Kind::Internal, "no address"});
        co_return BlobFetchTicket{Bytes(d.bytes.begin(), d.bytes.end())};
    }
    // A fetch finds the blob the ticket names among the stored ones, reports half and then all of
    // it, and records whether it was given a sink.
    std::vector<bool> fetch_sinks;
    std::vector<std::uint64_t> max_bytes_asked;
    bool tag_fails = false;
    bool export_fails = false;
    awaitable<std::expected<std::shared_ptr<const Bytes>, BlobTransferError>> fetch(const BlobFetchTicket& ticket, EntryId entry,
                                                                                    std::uint64_t max_bytes,
                                                                                    td_core::ports::BlobFetchProgressSink* sink) override {
        max_bytes_asked.push_back(max_bytes);
        auto found = co_await fetched(ticket, entry, sink);
        if (!found) co_return std::unexpected(found.error());
        co_return std::make_shared<const Bytes>(found->second);
    }
    awaitable<std::expected<BlobDigest, BlobTransferError>> fetch_to_path(const BlobFetchTicket& ticket, EntryId entry,
                                                                          std::uint64_t max_bytes, const std::filesystem::path& path,
                                                                          td_core::ports::BlobFetchProgressSink* sink) override {
        max_bytes_asked.push_back(max_bytes);
        auto found = co_await fetched(ticket, entry, sink);
        if (!found) co_return std::unexpected(found.error());
        // Comes after fetched has set the tag, so this failure leaves a tagged blob for the caller
        // to clean up.
        if (export_fails) co_return std::unexpected(BlobTransferError{BlobTransferError::Kind::Internal, "disk full"});
        // A path under a missing directory is written nowhere, as if its size could not be read.
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(found->second.data(), 1, found->second.size(), f);
            std::fclose(f);
        }
        co_return found->first;
    }
    // As the real store: the entry's tag is set once the blob is held, before the fetch returns.
    awaitable<std::expected<std::pair<BlobDigest, Bytes>, BlobTransferError>> fetched(const BlobFetchTicket& ticket, const EntryId& entry,
                                                                                      td_core::ports::BlobFetchProgressSink* sink) {
        fetch_sinks.push_back(sink != nullptr);
        const auto digest = ticket_hash(ticket);
        if (!digest) co_return std::unexpected(digest.error());
        Bytes content;
        {
            // The lock ends with this block, before the first co_await. Held further, it would
            // stay locked while other tasks run, and tag, which takes the same mutex, would
            // deadlock. The content is copied out so that the later steps do not depend on the
            // map.
            std::lock_guard lk(mu);
            auto it = blobs.find(digest->bytes);
            if (it == blobs.end()) co_return std::unexpected(BlobTransferError{BlobTransferError::Kind::Unavailable, "provider offline"});
            content = it->second;
        }
        if (sink) {
            if (stepwise) {
                co_await sink->on_progress(content.size() / 4, std::nullopt);
                co_await tdlib::async::sleep(std::chrono::milliseconds(1));
            }
            // Integer division rounds down: 9 bytes report 4 and then 9, 10 bytes report 5 and
            // then 10, preceded by 2 when stepwise. The total is left out until the last call.
            co_await sink->on_progress(content.size() / 2, std::nullopt);
            co_await sink->on_progress(content.size(), content.size());
        }
        auto tagged = co_await tag(*digest, entry);
        if (!tagged) co_return std::unexpected(tagged.error());
        co_return std::pair{*digest, std::move(content)};
    }
    awaitable<std::expected<bool, BlobTransferError>> has(const BlobDigest& d) override {
        ++calls;
        std::lock_guard lk(mu);
        co_return blobs.contains(d.bytes);
    }
    awaitable<std::expected<void, BlobTransferError>> tag(const BlobDigest& d, EntryId entry) override {
        ++calls;
        // Fails before the map is touched, so an earlier tag of the entry stays as it was.
        if (tag_fails) co_return std::unexpected(BlobTransferError{BlobTransferError::Kind::Internal, "tag store closed"});
        std::lock_guard lk(mu);
        tags[entry.str()] = d;
        co_return std::expected<void, BlobTransferError>{};
    }
    awaitable<std::expected<void, BlobTransferError>> untag(EntryId entry) override {
        std::lock_guard lk(mu);
        tags.erase(entry.str());
        co_return std::expected<void, BlobTransferError>{};
    }
    // A ticket is the digest's 32 bytes.
    std::expected<BlobDigest, BlobTransferError> ticket_hash(const BlobFetchTicket& ticket) const override {
        // The length must match exactly, since the copy below writes as many bytes as the ticket
        // holds into the 32-byte digest.
        if (ticket.bytes.size() != 32) return std::unexpected(BlobTransferError{BlobTransferError::Kind::InvalidTicket, {}});
        BlobDigest d;
        std::copy(ticket.bytes.begin(), ticket.bytes.end(), d.bytes.begin());
        return d;
    }
};

struct References final : td_core::ports::BlobReferenceRepositoryPort {
    std::map<std::array<std::uint8_t, 32>, BlobDigest> rows;
    int upserts = 0;
    int calls = 0;
    bool broken = false;
    bool upsert_fails = false;
    awaitable<std::expected<std::optional<BlobDigest>, std::string>> get_reference(const td_core::PlaintextHash& h) override {
        ++calls;
        if (broken) co_return std::unexpected(std::string("Database error: disk I/O error"));
        auto it = rows.find(h.bytes);
        co_return it == rows.end() ? std::nullopt : std::optional<BlobDigest>(it->second);
    }
    awaitable<std::expected<void, std::string>> upsert_reference(td_core::PlaintextHash h, BlobDigest d) override {
        ++calls;
        if (upsert_fails) co_return std::unexpected(std::string("Database error: database is locked"));
        // Counted after the failure check, so upserts holds successful writes, while calls holds
        // attempts and lookups as well.
        ++upserts;
        rows[h.bytes] = d;
        co_return std::expected<void, std::string>{};
    }
    awaitable<std::expected<void, std::string>> delete_reference(const td_core::PlaintextHash&) override {
        co_return std::expected<void, std::string>{};
    }
};

// Takes shared pointers so that the caller can keep its own and inspect the fakes afterwards.
inline std::shared_ptr<td_application::usecases::blob_transfer::publish_blob::PublishBlobUseCase> publish_usecase(
    std::shared_ptr<Store> store, std::shared_ptr<References> refs) {
    namespace pb = td_application::usecases::blob_transfer::publish_blob;
    return std::make_shared<pb::PublishBlobUseCase>(pb::PublishBlobPorts{std::make_shared<Hasher>(), std::move(store), std::move(refs)});
}

}  // namespace td_test::blob_fakes
