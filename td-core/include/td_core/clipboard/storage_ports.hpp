#pragma once
// Ports of the capture and payload-storage side: who caused a clipboard change, how a
// representation is held (inline or staged), the in-memory cache of staged bytes, the spool
// hand-off and where a stored representation's bytes are now.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "td_core/bytes.hpp"
#include "td_core/clipboard/representation.hpp"
#include "td_core/clipboard/snapshot_representation.hpp"
#include "td_core/ids.hpp"
#include "tdlib/error/error.hpp"

namespace td_core::clipboard {

// Fixed storage configuration, built once at start; nothing changes it.
struct ClipboardStorageConfig {
    std::int64_t inline_threshold_bytes = 16384;
    std::uint64_t cache_max_entries = 1000;
    std::uint64_t cache_max_bytes = 104'857'600;
    std::uint64_t spool_max_bytes = 1'000'000'000;
    std::uint32_t spool_ttl_days = 7;
    std::uint64_t worker_retry_base_delay_ms = 250;
    std::uint32_t worker_max_attempts = 5;
};

// What follows a write of the daemon's own once the clipboard holds it (a restored entry made the
// newest). It runs where the watcher claims the write's change, after every change made before it
// has been taken, and never when a later change replaced the write before it was seen.
using OwnWriteHeld = std::function<boost::asio::awaitable<void>()>;

// Announced writes of the daemon's own, and the question "who caused this change?".
class ClipboardChangeOriginPort {
public:
    virtual ~ClipboardChangeOriginPort() = default;
    // A write of the daemon's own is about to take the clipboard with `origin`; the answer names
    // the write to end_own_write. Only the change that write causes claims it, and runs `held`
    // (when set) before resolve_owner answers.
    virtual boost::asio::awaitable<std::uint64_t> begin_own_write(ClipboardChangeOrigin origin, OwnWriteHeld held) = 0;
    // The write took the clipboard at the server time `owned_since`, or failed (nothing);
    // `replaced`: another program's content it replaced, when it read one.
    virtual boost::asio::awaitable<void> end_own_write(std::uint64_t write, std::optional<std::uint32_t> owned_since,
                                                       std::optional<ClipboardContent> replaced) = 0;
    // Who caused the change the watcher saw with this owner and content (kind by kind, as
    // holds_same_content compares it):
    // one of the daemon's own window is the write that took the clipboard at that time; another
    // client's change is the user's copy, unless it holds what the daemon's last write put there
    // and the user has copied nothing else since (a program taking the write over).
    virtual boost::asio::awaitable<ClipboardChangeOrigin> resolve_owner(ClipboardOwner owner, ClipboardContent content) = 0;
    // Whether `content` is what the daemon's last claimed write put on the clipboard, with no copy
    // of other content since (kind by kind, as resolve_owner judges a program taking it over).
    virtual bool holds_last_write(const ClipboardContent& content) const {
        (void)content;
        return false;
    }
    // Waits until the change of this write has been claimed through resolve_owner (and what
    // follows it has run), or `limit` has passed: what the watcher reported before it has been
    // handled by then. False when a later change has been seen since (or the write's own change
    // never will be): the clipboard holds something else now.
    virtual boost::asio::awaitable<bool> wait_claimed(std::uint64_t write, std::chrono::milliseconds limit) {
        (void)write;
        (void)limit;
        co_return true;
    }
    // Whether a watcher reports the clipboard's changes through resolve_owner, from when it
    // starts watching until it stops: while none does, no write's change is ever claimed.
    virtual void set_watched(bool watched) { (void)watched; }
    virtual bool watched() const { return true; }
};

// Decides inline, staged-with-preview or staged for one representation.
class ClipboardNormalizerPort {
public:
    virtual ~ClipboardNormalizerPort() = default;
    virtual boost::asio::awaitable<std::expected<SnapshotRepresentation, SnapshotRepresentationError>> normalize(
        const ClipboardRepresentation& representation) = 0;
};

// How far the spooling of a cached representation has come.
enum class CachedBytesStatus : std::uint8_t { Pending = 0, Spooling = 1, Spooled = 2 };

// Bounded in-memory bytes of staged representations, shared with the capture that read them. No
// operation fails.
class RepresentationCachePort {
public:
    virtual ~RepresentationCachePort() = default;
    virtual boost::asio::awaitable<void> put(const RepresentationId& id, SharedBytes bytes) = 0;
    // Null when the cache does not hold the representation.
    virtual boost::asio::awaitable<SharedBytes> get(const RepresentationId& id) = 0;
    virtual boost::asio::awaitable<void> mark_spooled(const RepresentationId& id) = 0;
    virtual boost::asio::awaitable<void> mark_spooling(const RepresentationId& id) = 0;
    virtual boost::asio::awaitable<void> remove(const RepresentationId& id) = 0;
};

// The full bytes of one staged representation, on their way to the spool.
struct SpoolRequest {
    RepresentationId representation_id;
    SharedBytes bytes;
};

class SpoolQueuePort {
public:
    virtual ~SpoolQueuePort() = default;
    // Returns once the spool file is written and on disk, so a row that names it may be committed.
    virtual boost::asio::awaitable<std::expected<void, tdlib::error::Error>> write(SpoolRequest request) = 0;
    // Tells the blob worker, without waiting, that the row of a written representation is committed.
    virtual void notify(const RepresentationId& representation_id) = 0;
};

// Where a stored representation's bytes are now: in hand, or in a stored blob.
struct ResolvedInlineBytes {
    Bytes bytes;
    std::string mime_type;
    friend bool operator==(const ResolvedInlineBytes&, const ResolvedInlineBytes&) = default;
};
struct ResolvedStoredBlob {
    BlobId blob_id;
    std::string mime_type;
    friend bool operator==(const ResolvedStoredBlob&, const ResolvedStoredBlob&) = default;
};
using ResolvedPayload = std::variant<ResolvedInlineBytes, ResolvedStoredBlob>;

class PayloadResolverPort {
public:
    virtual ~PayloadResolverPort() = default;
    virtual boost::asio::awaitable<std::expected<ResolvedPayload, tdlib::error::Error>> resolve(
        const SnapshotRepresentation& representation) = 0;
};

// This device's id, read once at start.
class DeviceIdentityPort {
public:
    virtual ~DeviceIdentityPort() = default;
    virtual DeviceId current_device_id() const = 0;
};

// The BLAKE3 content hash of a byte string.
class ContentHashPort {
public:
    virtual ~ContentHashPort() = default;
    virtual std::expected<ContentHash, tdlib::error::Error> hash_bytes(std::span<const std::uint8_t> bytes) const = 0;
};

}  // namespace td_core::clipboard
