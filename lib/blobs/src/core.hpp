#pragma once
// The store's shared state and its blocking operations. Everything here runs on the store's own
// threads (or the garbage collector's), never on an I/O thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "tdlib/blake3/blake3.hpp"
#include "tdlib/blobs/store.hpp"
#include "tdlib/fs/unique_fd.hpp"
#include "tdlib/sqlite/sqlite.hpp"

namespace tdlib::blobs::detail {

struct Core;

// Starts writeback of a file being written front to back as it grows, and waits for the part
// before last: a long write keeps the disk busy all along, the final fsync has little left to
// do, and dirty pages stay bounded however large the file. Failures show at that fsync.
class WriteBehind {
public:
    explicit WriteBehind(std::uint64_t from = 0) : started_(from), waited_(from) {}
    // Bytes up to `end` have been written to `fd`.
    void wrote(int fd, std::uint64_t end);

private:
    std::uint64_t started_;
    std::uint64_t waited_;
};

// The blocking half of a download in progress.
struct PartialWork {
    std::shared_ptr<Core> core;
    Hash hash;
    std::uint64_t size = 0;
    fs::UniqueFd fd;
    blake3::Hasher hasher;
    std::uint64_t offset = 0;
    WriteBehind write_behind;
    bool finished = false;

    // Writes the next bytes; digest() takes the same bytes, and the two may run at once.
    Result<void> append(std::span<const std::uint8_t> bytes);
    void digest(std::span<const std::uint8_t> bytes) { hasher.update(bytes); }
    Result<void> finish();
    ~PartialWork();
};

struct Core : std::enable_shared_from_this<Core> {
    std::filesystem::path dir, data_dir, partial_dir, tmp_dir;

    // Guards the index and every change of a blob's state (file moves into data/, deletions),
    // so a collection never races a blob becoming complete.
    std::mutex db_mu;
    sqlite::Connection db;
    std::set<Hash> downloading;

    std::mutex temp_mu;
    std::map<HashAndFormat, std::size_t> temp_tags;

    static Result<std::shared_ptr<Core>> open(const std::filesystem::path& dir);

    std::filesystem::path data_path(const Hash& h) const { return data_dir / h.to_hex(); }
    std::filesystem::path partial_path(const Hash& h) const { return partial_dir / h.to_hex(); }

    Result<HashAndFormat> add_bytes(std::span<const std::uint8_t> bytes, const std::optional<std::string>& tag);
    Result<HashAndFormat> import_file(const std::filesystem::path& path, const std::optional<std::string>& tag);
    Result<void> set_tag(const std::string& name, const HashAndFormat& value);
    Result<std::uint64_t> delete_tags(const std::string& from, const std::string& to);
    Result<std::vector<TagEntry>> list_tags();
    Result<std::vector<TagEntry>> list_tags_locked();
    Result<Bitfield> observe(const Hash& h);
    Result<Bytes> read_all(const Hash& h);
    Result<std::uint64_t> export_blob(const Hash& h, const std::filesystem::path& target, const ExportOptions& options);
    Result<GcStats> gc();
    Result<std::shared_ptr<PartialWork>> begin_download(const Hash& h, std::uint64_t size);
    Result<std::uint64_t> resume_offset(const Hash& h);
    // An open descriptor and size of a complete blob.
    Result<std::pair<fs::UniqueFd, std::uint64_t>> open_complete(const Hash& h);

    void add_temp(const HashAndFormat& v);
    void remove_temp(const HashAndFormat& v);

    // Moves a finished temporary file into data/ and records the blob complete (and the tag),
    // under db_mu. A blob that became complete meanwhile keeps its file; the temporary goes.
    Result<void> commit_file(const std::filesystem::path& temp, const Hash& h, std::uint64_t size,
                             const std::optional<std::string>& tag);
    // Size of the complete blob `h`, if it is complete. Caller holds db_mu.
    Result<std::optional<std::uint64_t>> complete_size_locked(const Hash& h);
    Result<void> set_tag_locked(const std::string& name, const HashAndFormat& value);
    // A fresh private file in tmp/.
    Result<std::pair<fs::UniqueFd, std::filesystem::path>> create_temp(const std::filesystem::path& in_dir,
                                                                     const std::string& stem);
};

StoreError io_error(std::string_view what, const std::filesystem::path& path, int err);
StoreError db_error(const sqlite::Error& e);

}  // namespace tdlib::blobs::detail
