#pragma once
// Plain values of the content-addressed blob store: hashes, formats, tags, what is present of a
// blob, and the store's error.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tdlib::blobs {

using Bytes = std::vector<std::uint8_t>;

// The BLAKE3 hash of a blob's bytes.
struct Hash {
    std::array<std::uint8_t, 32> bytes{};

    std::string to_hex() const;
    // The first 5 bytes as 10 lowercase hexadecimal digits, for log lines.
    std::string short_hex() const;
    static std::optional<Hash> from_hex(std::string_view hex);
    friend auto operator<=>(const Hash&, const Hash&) = default;
};

Hash hash_of(std::span<const std::uint8_t> bytes);

// Raw: the blob is the content. HashSeq: the blob is a list of 32-byte hashes, each naming a blob
// that belongs with it (kept alive and downloaded together).
enum class BlobFormat : std::uint8_t { Raw = 0, HashSeq = 1 };

struct HashAndFormat {
    Hash hash;
    BlobFormat format = BlobFormat::Raw;
    friend auto operator<=>(const HashAndFormat&, const HashAndFormat&) = default;
};

struct TagEntry {
    std::string name;  // any bytes; tags sort by them
    HashAndFormat value;
    friend bool operator==(const TagEntry&, const TagEntry&) = default;
};

// The half-open range [from, to) of tag names beginning with `prefix`.
std::pair<std::string, std::string> prefix_range(std::string_view prefix);

// Blobs are observed in chunks of this many bytes.
inline constexpr std::uint64_t kChunkBytes = 1024;

// A run of present chunks [start, end); no end: every chunk from `start` on.
struct ChunkRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// What the store holds of a blob. Unknown: size 0, no ranges. Partial: the size the download
// announced and the chunks received so far. Complete: its size and the single open range from
// chunk 0 (so an empty blob is told apart from an unknown one).
struct Bitfield {
    std::uint64_t size = 0;
    std::vector<ChunkRange> ranges;

    bool is_complete() const;
    friend bool operator==(const Bitfield&, const Bitfield&) = default;
};

struct StoreError {
    enum class Kind {
        Io,            // a file operation failed
        Database,      // the index failed
        NotFound,      // no complete blob with that hash
        Busy,          // another download of the same blob is running
        HashMismatch,  // received bytes do not hash to what was asked for
        InvalidInput,  // a path or argument the store refuses
        ShutDown,      // the store is closed
    };
    Kind kind = Kind::Io;
    std::string message;

    std::string to_string() const;
};

template <class T>
using Result = std::expected<T, StoreError>;

enum class ImportMode {
    Copy,          // the store copies the content into its own file
    TryReference,  // the same here: the store never takes over or points at outside files
};

enum class ExportMode {
    Copy,          // a byte copy
    TryReference,  // a reflink (shared extents) where the file system offers one, else a copy
};

struct ExportOptions {
    ExportMode mode = ExportMode::Copy;
    // Fail when the target exists (never following a symbolic link there) instead of replacing it.
    bool create_new = false;
};

}  // namespace tdlib::blobs
