#pragma once
// An in-memory blob store and reference cache for the tests of publishing and of the dispatch
// that publishes.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "td_application/usecases/blob_transfer/publish_blob.hpp"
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
    std::mutex mu;
    std::map<std::array<std::uint8_t, 32>, Bytes> blobs;
    std::map<std::string, BlobDigest> tags;
    int publishes = 0;
    int calls = 0;
    bool ticket_fails = false;
    // Paths whose import fails.
    std::vector<std::string> unreadable;

    BlobDigest store(const Bytes& content, const EntryId& entry) {
        std::lock_guard lk(mu);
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
    awaitable<std::expected<std::shared_ptr<const Bytes>, BlobTransferError>> fetch(const BlobFetchTicket&, td_core::ports::BlobFetchProgressSink*) override {
        co_return std::unexpected(BlobTransferError{BlobTransferError::Kind::NotFound, {}});
    }
    awaitable<std::expected<BlobDigest, BlobTransferError>> fetch_to_path(const BlobFetchTicket&, const std::filesystem::path&,
                                                                          td_core::ports::BlobFetchProgressSink*) override {
        co_return std::unexpected(BlobTransferError{BlobTransferError::Kind::NotFound, {}});
    }
    awaitable<std::expected<bool, BlobTransferError>> has(const BlobDigest& d) override {
        ++calls;
        std::lock_guard lk(mu);
        co_return blobs.contains(d.bytes);
    }
    awaitable<std::expected<void, BlobTransferError>> tag(const BlobDigest& d, EntryId entry) override {
        ++calls;
        std::lock_guard lk(mu);
        tags[entry.str()] = d;
        co_return std::expected<void, BlobTransferError>{};
    }
    awaitable<std::expected<void, BlobTransferError>> untag(EntryId) override { co_return std::expected<void, BlobTransferError>{}; }
    std::expected<BlobDigest, BlobTransferError> ticket_hash(const BlobFetchTicket&) const override {
        return std::unexpected(BlobTransferError{BlobTransferError::Kind::InvalidTicket, {}});
    }
};

struct References final : td_core::ports::BlobReferenceRepositoryPort {
    std::map<std::array<std::uint8_t, 32>, BlobDigest> rows;
    int upserts = 0;
    int calls = 0;
    bool broken = false;
    awaitable<std::expected<std::optional<BlobDigest>, std::string>> get_reference(const td_core::PlaintextHash& h) override {
        ++calls;
        if (broken) co_return std::unexpected(std::string("Database error: disk I/O error"));
        auto it = rows.find(h.bytes);
        co_return it == rows.end() ? std::nullopt : std::optional<BlobDigest>(it->second);
    }
    awaitable<std::expected<void, std::string>> upsert_reference(td_core::PlaintextHash h, BlobDigest d) override {
        ++calls;
        ++upserts;
        rows[h.bytes] = d;
        co_return std::expected<void, std::string>{};
    }
    awaitable<std::expected<void, std::string>> delete_reference(const td_core::PlaintextHash&) override {
        co_return std::expected<void, std::string>{};
    }
};

inline std::shared_ptr<td_application::usecases::blob_transfer::publish_blob::PublishBlobUseCase> publish_usecase(
    std::shared_ptr<Store> store, std::shared_ptr<References> refs) {
    namespace pb = td_application::usecases::blob_transfer::publish_blob;
    return std::make_shared<pb::PublishBlobUseCase>(pb::PublishBlobPorts{std::make_shared<Hasher>(), std::move(store), std::move(refs)});
}

}  // namespace td_test::blob_fakes
