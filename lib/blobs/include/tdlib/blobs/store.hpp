#pragma once
// The content-addressed blob store: files named by their BLAKE3 hash under one directory, indexed
// in "blobs.db" (SQLite, WAL) together with the named tags that keep blobs alive. The store works
// on its own threads; every operation here is a request handed to them.
//
// Layout: data/<hex> complete blobs, partial/<hex> downloads in progress, tmp/ files being
// written (cleared when the store opens), blobs.db the index.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/blobs/types.hpp"

namespace tdlib::blobs {

namespace detail {
struct Core;
struct Threads;
}  // namespace detail

struct StoreOptions {
    // Garbage collection runs this often; zero turns it off (gc() still works).
    std::chrono::milliseconds gc_interval{std::chrono::hours(1)};
    // Threads of the store's own pool.
    std::size_t threads = 4;
};

struct GcStats {
    std::uint64_t blobs_removed = 0;
    std::uint64_t bytes_removed = 0;
};

// Protects a blob (and, for a hash sequence, the blobs it lists) from garbage collection while it
// is held. Movable, not copyable; dropping it releases the protection.
class TempTag {
public:
    TempTag() = default;
    TempTag(std::shared_ptr<detail::Core> core, HashAndFormat value);
    TempTag(TempTag&& other) noexcept;
    TempTag& operator=(TempTag&& other) noexcept;
    TempTag(const TempTag&) = delete;
    TempTag& operator=(const TempTag&) = delete;
    ~TempTag();

    const HashAndFormat& value() const { return value_; }

private:
    void release() noexcept;
    std::shared_ptr<detail::Core> core_;
    HashAndFormat value_;
};

class PartialBlob;

class Store {
public:
    // Opens (creating when missing) the store in `dir`: the directory and its subdirectories
    // are made private (0700), files are 0600. Blocking: call it off the I/O threads.
    static Result<std::shared_ptr<Store>> open(const std::filesystem::path& dir, StoreOptions options = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& dir() const;

    // Stores `bytes` as a raw blob; with a tag, the tag names it from the same transaction that
    // makes the blob complete.
    boost::asio::awaitable<Result<HashAndFormat>> add_bytes(std::shared_ptr<const Bytes> bytes,
                                                            std::optional<std::string> tag = std::nullopt);
    // Streams a regular file (never a symbolic link) into the store as a raw blob.
    boost::asio::awaitable<Result<HashAndFormat>> import_path(std::filesystem::path path, ImportMode mode,
                                                              std::optional<std::string> tag = std::nullopt);

    // Points the tag at `value`, replacing what it named.
    boost::asio::awaitable<Result<void>> set_tag(std::string name, HashAndFormat value);
    // Deletes the tags whose names lie in [from, to) and says how many went.
    boost::asio::awaitable<Result<std::uint64_t>> delete_tags(std::string from, std::string to);
    // Every tag, by name.
    boost::asio::awaitable<Result<std::vector<TagEntry>>> list_tags();
    TempTag temp_tag(HashAndFormat value);

    boost::asio::awaitable<Result<Bitfield>> observe(Hash hash);
    boost::asio::awaitable<Result<bool>> has(Hash hash);
    // The whole content of a complete blob.
    boost::asio::awaitable<Result<Bytes>> read_all(Hash hash);
    // Writes a complete blob to `target` (a new file; never a hard link) and says how many bytes.
    // The file appears whole or not at all.
    boost::asio::awaitable<Result<std::uint64_t>> export_blob(Hash hash, std::filesystem::path target,
                                                              ExportOptions options = {});

    // One garbage collection pass: removes every blob, complete or partial, that no tag and no
    // temporary tag protects.
    boost::asio::awaitable<Result<GcStats>> gc();

    // Starts receiving a blob of `size` bytes (announced by its sender), resuming what an earlier
    // download left. Nothing when the blob is already complete.
    boost::asio::awaitable<Result<std::optional<PartialBlob>>> begin_download(Hash hash, std::uint64_t size);
    // Bytes an earlier download of `hash` left (0 when none): where a new one should start.
    boost::asio::awaitable<Result<std::uint64_t>> resume_offset(Hash hash);

    // Serving a complete blob: its size, and reads of its bytes from an offset.
    class Reader;
    boost::asio::awaitable<Result<std::shared_ptr<Reader>>> open_reader(Hash hash);

    const std::shared_ptr<detail::Core>& core() const { return core_; }

private:
    Store(std::shared_ptr<detail::Core> core, std::unique_ptr<detail::Threads> threads);
    std::shared_ptr<detail::Core> core_;
    std::unique_ptr<detail::Threads> threads_;
};

// A complete blob opened for reading.
class Store::Reader {
public:
    virtual ~Reader() = default;
    virtual std::uint64_t size() const = 0;
    // Up to `max` bytes from `offset` (fewer only at the end). The result may take over the
    // memory of `reuse`, so a caller reading chunk after chunk allocates nothing new.
    virtual boost::asio::awaitable<Result<Bytes>> read_at(std::uint64_t offset, std::size_t max, Bytes reuse = {}) = 0;
};

// A download in progress. Bytes are appended in order and hashed as they arrive; `finish` marks
// the blob complete only when every byte is there and the hash matches, and otherwise discards
// what was received. Dropping it without finishing keeps the bytes for a later resume.
class PartialBlob {
public:
    struct State;
    explicit PartialBlob(std::shared_ptr<State> s);
    PartialBlob(PartialBlob&&) noexcept;
    PartialBlob& operator=(PartialBlob&&) noexcept;
    ~PartialBlob();

    const Hash& hash() const;
    std::uint64_t size() const;
    // Bytes present so far: where the sender should resume.
    std::uint64_t offset() const;

    boost::asio::awaitable<Result<void>> append(std::shared_ptr<const Bytes> bytes);
    boost::asio::awaitable<Result<void>> finish();

private:
    std::shared_ptr<State> s_;
};

}  // namespace tdlib::blobs
