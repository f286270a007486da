/*
 * Keeps blobs as files named by their hash and an SQLite index that says which of them count. New
 * content is written to a file outside data/, synced, renamed into data/ and only then recorded,
 * so a crash leaves at worst a stray file, which the next open removes. Work on the index after
 * opening happens under `db_mu`, and the methods ending in `_locked` expect their caller to hold
 * it. A download goes through begin_download, appends and finish, and its hash stays in
 * `downloading` until its PartialWork is dropped. Garbage collection spares what tags, temporary
 * tags and running downloads name, and deletes rows before files.
 */
#include "core.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "tdlib/crypto/crypto.hpp"
#include "tdlib/fs/fs.hpp"
#include "tdlib/text/encoding.hpp"

namespace tdlib::blobs::detail {

namespace fsys = std::filesystem;

// The error number comes in as an argument, so callers read errno before the formatting here, or a
// cleanup that follows, can change it.
StoreError io_error(std::string_view what, const fsys::path& path, int err) {
    return {StoreError::Kind::Io, fmt::format("{} {}: {}", what, path.string(), std::strerror(err))};
}

StoreError db_error(const sqlite::Error& e) { return {StoreError::Kind::Database, "blob index: " + e.message}; }

namespace {

// The unit of buffered reads and writes, 1 MiB. An import holds three such buffers, and a fallback
// copy or a prefix hash holds one at most.
constexpr std::size_t kIoChunk = 1 << 20;

// Unwraps a database result into a new variable `var`, or returns its error as a StoreError from
// the enclosing function. It expands to several statements and also declares `var_r`, so it needs
// a braced scope where neither name is taken.
#define TD_BLOBS_DB(var, expr)                                            \
    auto var##_r = (expr);                                                \
    if (!var##_r) return std::unexpected(db_error(var##_r.error()));      \
    auto var = std::move(*var##_r)
// For database calls whose value is not needed. The do/while makes it one statement, so unlike
// TD_BLOBS_DB it may stand alone under an `if`.
#define TD_BLOBS_DB_CHECK(expr)                                            \
    do {                                                                   \
        auto td_r_ = (expr);                                               \
        if (!td_r_) return std::unexpected(db_error(td_r_.error()));       \
    } while (0)
// The same check for results that already carry a StoreError, which is passed on unchanged.
#define TD_BLOBS_CHECK(expr)                                               \
    do {                                                                   \
        auto td_r_ = (expr);                                               \
        if (!td_r_) return std::unexpected(std::move(td_r_.error()));      \
    } while (0)
// The StoreError counterpart of TD_BLOBS_DB, with the same limits on where it may stand.
#define TD_BLOBS_TRY(var, expr)                                           \
    auto var##_r = (expr);                                                \
    if (!var##_r) return std::unexpected(std::move(var##_r.error()));     \
    auto var = std::move(*var##_r)

// Views for binding to statements: they borrow the hash or string, which must outlive them. Tag
// names go through here too, so they are stored as BLOBs and SQLite compares them byte by byte,
// with no text encoding involved.
std::span<const std::uint8_t> blob_of(const Hash& h) { return h.bytes; }
std::span<const std::uint8_t> blob_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Syncing a file does not make its directory entry durable. After a rename the directory itself
// has to be synced, or a power loss could bring back the old name.
Result<void> sync_dir(const fsys::path& dir) {
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error("open directory", dir, errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(io_error("sync directory", dir, errno));
    return {};
}

// pwrite may write less than asked, so the loop goes on from where it stopped and retries when a
// signal interrupts. The explicit offset leaves the descriptor's own position alone.
Result<void> write_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t offset, const fsys::path& path) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error("write", path, errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return {};
}

// Fills `buf` from `offset`; fewer bytes only at the end of the file.
Result<std::size_t> read_full(int fd, std::uint8_t* buf, std::size_t n, std::uint64_t offset, const fsys::path& path) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error("read", path, errno));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Feeds the first `len` bytes to `hasher` in steps of at most 1 MiB: 2.5 MiB goes in as 1, 1 and
// 0.5. With `len` 0 the buffer is empty and the loop never runs. A file shorter than `len` is an
// error, because the hash state would then stand for fewer bytes than the caller assumes.
Result<void> hash_prefix(int fd, std::uint64_t len, blake3::Hasher& hasher, const fsys::path& path) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, kIoChunk)));
    std::uint64_t off = 0;
    while (off < len) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len - off, buf.size()));
        TD_BLOBS_TRY(got, read_full(fd, buf.data(), want, off, path));
        if (got != want) return std::unexpected(StoreError{StoreError::Kind::Io, "file shrank while read: " + path.string()});
        hasher.update(std::span<const std::uint8_t>(buf.data(), got));
        off += got;
    }
    return {};
}

// Copies `len` bytes between descriptors: a reflink when asked and offered, else the kernel's
// copy, else reads and writes.
Result<void> copy_contents(int from, int to, std::uint64_t len, bool try_reflink, const fsys::path& to_path) {
    // FICLONE shares the whole source file whatever `len` is, so the caller must know beforehand
    // that the file is exactly that long; open_complete checks it. A refusal is no error, and the
    // copy below takes over.
    if (try_reflink && ::ioctl(to, FICLONE, from) == 0) return {};
    std::uint64_t done = 0;
    bool kernel_copy = true;
    std::vector<std::uint8_t> buf;
    while (done < len) {
        if (kernel_copy) {
            // Both offsets are passed explicitly and start at `done`, so the file positions play
            // no part and the fallback below can pick up at the same place.
            loff_t in_off = static_cast<loff_t>(done), out_off = static_cast<loff_t>(done);
            ssize_t n = ::copy_file_range(from, &in_off, to, &out_off, static_cast<std::size_t>(std::min<std::uint64_t>(len - done, 1u << 30)), 0);
            if (n > 0) {
                done += static_cast<std::uint64_t>(n);
                continue;
            }
            // The source ended early. Leaving the loop lets the length check at the end report it.
            if (n == 0) break;
            if (errno == EINTR) continue;
            // These codes mean the kernel cannot copy between these two files, for instance
            // because they lie on different file systems. Other codes, such as a full disk, would
            // hit plain writes as well and end the copy.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return std::unexpected(io_error("copy to", to_path, errno));
            kernel_copy = false;
            buf.resize(kIoChunk);
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, buf.size()));
        TD_BLOBS_TRY(got, read_full(from, buf.data(), want, done, to_path));
        if (got == 0) break;
        TD_BLOBS_CHECK(write_all(to, buf.data(), got, done, to_path));
        done += got;
    }
    if (done != len) return std::unexpected(StoreError{StoreError::Kind::Io, "blob file shorter than its index says"});
    return {};
}

// Eight random bytes give 16 hexadecimal digits. Should a name collide all the same, create_temp
// fails on it instead of overwriting.
std::string random_stem() {
    return tdlib::text::hex_encode(tdlib::crypto::random_array<8>());
}

}  // namespace

// Starts writing dirty pages out once 8 MiB have gathered, and waits for the stretch before that.
// A write reaching 8 MiB starts 0-8; one reaching 16 MiB starts 8-16 and waits for 0-8. Unwritten
// data thus stays bounded, and the final fsync has little left to do. That fsync is still
// required: sync_file_range makes neither file metadata nor the disk's own cache durable, and its
// failures are ignored here.
void WriteBehind::wrote(int fd, std::uint64_t end) {
    constexpr std::uint64_t kStep = 8 << 20;
    if (end < started_ + kStep) return;
    (void)::sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(end - started_), SYNC_FILE_RANGE_WRITE);
    if (started_ > waited_) {
        (void)::sync_file_range(fd, static_cast<off_t>(waited_), static_cast<off_t>(started_ - waited_),
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    // Must come before `started_` moves on: the stretch begun last time is the one to wait for
    // next time.
    waited_ = started_;
    started_ = end;
}

// O_EXCL refuses a name that already exists, a symbolic link included, so the descriptor is a file
// made by this call. The umask can take bits away from the mode given to open, and fchmod then
// sets exactly 0600.
Result<std::pair<fs::UniqueFd, fsys::path>> Core::create_temp(const fsys::path& in_dir, const std::string& stem) {
    fsys::path p = in_dir / stem;
    fs::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(io_error("create", p, errno));
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(io_error("set mode of", p, errno));
    return std::pair{std::move(fd), std::move(p)};
}

Result<std::shared_ptr<Core>> Core::open(const fsys::path& dir) {
    auto core = std::make_shared<Core>();
    core->dir = dir;
    core->data_dir = dir / "data";
    core->partial_dir = dir / "partial";
    core->tmp_dir = dir / "tmp";
    for (const auto& d : {core->dir, core->data_dir, core->partial_dir, core->tmp_dir}) {
        if (auto r = fs::create_private_dir(d); !r)
            return std::unexpected(StoreError{StoreError::Kind::Io, r.error().to_string()});
    }
    // Leftovers of writes that never finished.
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(core->tmp_dir, ec)) fsys::remove(e.path(), ec);

    const fsys::path db_path = dir / "blobs.db";
    {
        // The index file is private from its first byte.
        fs::UniqueFd fd(::open(db_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return std::unexpected(io_error("open", db_path, errno));
        // An index left by an earlier run may have wider permissions, since the mode given to open
        // applies only to a file it creates.
        if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(io_error("set mode of", db_path, errno));
    }
    TD_BLOBS_DB(db, sqlite::Connection::open(db_path.string()));
    core->db = std::move(db);
    // synchronous=FULL syncs the write-ahead log at every commit, so a committed row survives a
    // power loss. That is why files must be durable in data/ before their row is committed. Both
    // tables are keyed by BLOBs, which gives tag ranges and listings plain byte order.
    TD_BLOBS_DB_CHECK(core->db.execute_batch(
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=FULL;"
        "PRAGMA busy_timeout=5000;"
        "CREATE TABLE IF NOT EXISTS blobs ("
        "  hash BLOB PRIMARY KEY NOT NULL,"
        "  size INTEGER NOT NULL,"
        "  complete INTEGER NOT NULL"
        ") WITHOUT ROWID;"
        "CREATE TABLE IF NOT EXISTS tags ("
        "  name BLOB PRIMARY KEY NOT NULL,"
        "  hash BLOB NOT NULL,"
        "  format INTEGER NOT NULL"
        ") WITHOUT ROWID;"));
    // The batch above has made SQLite open its side files, which may also be left over from an
    // earlier run with other permissions.
    for (const char* suffix : {"-wal", "-shm"}) {
        fsys::path p = db_path.string() + suffix;
        if (fsys::exists(p, ec)) ::chmod(p.c_str(), 0600);
    }

    // Files the index does not know (a crash between moving a file into place and recording it)
    // cannot be trusted: they go.
    std::set<std::string> complete, partial;
    {
        TD_BLOBS_DB(s, core->db.prepare("SELECT hash, complete FROM blobs"));
        for (;;) {
            TD_BLOBS_DB(row, s.step());
            if (!row) break;
            TD_BLOBS_DB(h, s.get_blob(0));
            TD_BLOBS_DB(c, s.get_i64(1));
            (c ? complete : partial).insert(tdlib::text::hex_encode(h));
        }
    }
    // A file must sit in the directory that matches its row's state. After a crash in
    // PartialWork::finish between the rename and the update, the row still says partial while the
    // file is in data/: the file is removed, and the next download starts from 0.
    for (const auto& [d, known] : {std::pair{core->data_dir, &complete}, std::pair{core->partial_dir, &partial}}) {
        for (const auto& e : fsys::directory_iterator(d, ec))
            if (!known->contains(e.path().filename().string())) fsys::remove(e.path(), ec);
    }
    return core;
}

// Nothing for an unknown blob and for one that is only partly downloaded. A value of 0 means a
// complete, empty blob.
Result<std::optional<std::uint64_t>> Core::complete_size_locked(const Hash& h) {
    TD_BLOBS_DB(s, db.prepare("SELECT size FROM blobs WHERE hash = ? AND complete = 1"));
    TD_BLOBS_DB_CHECK(s.bind(1, blob_of(h)));
    TD_BLOBS_DB(row, s.step());
    if (!row) return std::optional<std::uint64_t>{};
    TD_BLOBS_DB(size, s.get_i64(0));
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(size)};
}

// Inserts the tag or repoints it in one statement. Nothing requires the hash to be in `blobs`, so
// a tag can name a blob that has yet to arrive.
Result<void> Core::set_tag_locked(const std::string& name, const HashAndFormat& value) {
    TD_BLOBS_DB(s, db.prepare("INSERT INTO tags (name, hash, format) VALUES (?, ?, ?) "
                              "ON CONFLICT (name) DO UPDATE SET hash = excluded.hash, format = excluded.format"));
    TD_BLOBS_DB_CHECK(s.bind_all(blob_of(name), blob_of(value.hash), static_cast<std::int64_t>(value.format)));
    TD_BLOBS_DB_CHECK(s.execute());
    return {};
}

// Takes over a temporary that is already synced and closed. The lookup is repeated here under the
// lock because another thread may have stored the same content since the caller looked; the
// temporary is then dropped and only the tag is written. On failure the caller removes `temp`,
// which does nothing if the rename has already taken place.
Result<void> Core::commit_file(const fsys::path& temp, const Hash& h, std::uint64_t size,
                               const std::optional<std::string>& tag) {
    std::lock_guard lk(db_mu);
    TD_BLOBS_TRY(existing, complete_size_locked(h));
    std::error_code ec;
    if (existing) {
        fsys::remove(temp, ec);
    } else {
        const fsys::path target = data_path(h);
        if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(io_error("move into place", target, errno));
        TD_BLOBS_CHECK(sync_dir(data_dir));
    }
    // The blob's row and its tag are committed together, so a crash cannot leave the blob recorded
    // without the tag meant to keep it. Immediate takes SQLite's write lock at the start instead
    // of at the first write.
    TD_BLOBS_DB(tx, sqlite::Transaction::begin(db, sqlite::Behavior::Immediate));
    if (!existing) {
        TD_BLOBS_DB(s, db.prepare("INSERT INTO blobs (hash, size, complete) VALUES (?, ?, 1) "
                                  "ON CONFLICT (hash) DO UPDATE SET size = excluded.size, complete = 1"));
        TD_BLOBS_DB_CHECK(s.bind_all(blob_of(h), static_cast<std::int64_t>(size)));
        TD_BLOBS_DB_CHECK(s.execute());
    }
    if (tag) {
        TD_BLOBS_CHECK(set_tag_locked(*tag, {h, BlobFormat::Raw}));
    }
    TD_BLOBS_DB_CHECK(tx.commit());
    // A download of the same blob left behind is now worthless.
    if (!existing && !downloading.contains(h)) fsys::remove(partial_path(h), ec);
    return {};
}

Result<HashAndFormat> Core::add_bytes(std::span<const std::uint8_t> bytes, const std::optional<std::string>& tag) {
    const Hash h = hash_of(bytes);
    {
        // Content already present costs no file write. The lock is released before the slow
        // writing below, and commit_file looks again.
        std::lock_guard lk(db_mu);
        TD_BLOBS_TRY(existing, complete_size_locked(h));
        if (existing) {
            if (tag) {
                TD_BLOBS_CHECK(set_tag_locked(*tag, {h, BlobFormat::Raw}));
            }
            return HashAndFormat{h, BlobFormat::Raw};
        }
    }
    TD_BLOBS_TRY(temp, create_temp(tmp_dir, random_stem()));
    auto& [fd, path] = temp;
    // Each failure from here on must go through this, or the temporary stays until the store is
    // next opened.
    auto fail = [&](StoreError e) {
        std::error_code ec;
        fsys::remove(path, ec);
        return std::unexpected(std::move(e));
    };
    if (auto w = write_all(fd.get(), bytes.data(), bytes.size(), 0, path); !w) return fail(w.error());
    if (::fsync(fd.get()) != 0) return fail(io_error("sync", path, errno));
    if (fd.close() != 0) return fail(io_error("close", path, errno));
    if (auto c = commit_file(path, h, bytes.size(), tag); !c) return fail(c.error());
    return HashAndFormat{h, BlobFormat::Raw};
}

Result<HashAndFormat> Core::import_file(const fsys::path& path, const std::optional<std::string>& tag) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then
    // checked on the descriptor, not the path, so the file inspected is the file read, even if the
    // path is replaced meanwhile.
    fs::UniqueFd src(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (src.get() < 0) return std::unexpected(io_error("open", path, errno));
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return std::unexpected(io_error("inspect", path, errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(StoreError{StoreError::Kind::InvalidInput, "not a regular file: " + path.string()});

    TD_BLOBS_TRY(temp, create_temp(tmp_dir, random_stem()));
    auto& [dst, temp_path] = temp;
    auto fail = [&](StoreError e) {
        std::error_code ec;
        fsys::remove(temp_path, ec);
        return std::unexpected(std::move(e));
    };

    // One pass over the source, so the stored bytes are exactly the hashed ones: this thread reads
    // and hashes while a writer thread writes the previous buffer.
    constexpr std::size_t kBuffers = 3;
    // The buffers form a ring: block n uses slot n % 3, and produced - consumed blocks are full.
    // With produced 4 and consumed 2, the writer works on slot 2, slot 0 waits, and the reader
    // fills slot 1. The two threads therefore never touch the same slot, and the bytes can be
    // read, hashed and written without holding `mu`, which guards only the counters, lengths and
    // flags.
    std::array<std::vector<std::uint8_t>, kBuffers> bufs;
    for (auto& b : bufs) b.resize(kIoChunk);
    std::array<std::size_t, kBuffers> lens{};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t produced = 0, consumed = 0;
    bool done = false;
    std::optional<StoreError> write_err;
    std::uint64_t total = 0;

    std::thread writer([&] {
        std::uint64_t off = 0;
        WriteBehind behind;
        for (;;) {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return consumed < produced || done || write_err; });
            // Reached with nothing left to write only once `done` is set. While full blocks
            // remain, the writer keeps draining them even after `done`.
            if (consumed == produced) return;
            const std::size_t slot = consumed % kBuffers;
            const std::size_t len = lens[slot];
            lk.unlock();
            auto w = write_all(dst.get(), bufs[slot].data(), len, off, temp_path);
            off += len;
            if (w) behind.wrote(dst.get(), off);
            lk.lock();
            if (!w) {
                // The reader may be waiting for a free slot that will never come, so the error is
                // published under the lock and wakes it.
                write_err = w.error();
                cv.notify_all();
                return;
            }
            ++consumed;
            cv.notify_all();
        }
    });

    blake3::Hasher hasher;
    std::optional<StoreError> read_err;
    for (;;) {
        std::unique_lock lk(mu);
        // Waits while all three slots are full. Once this passes, the slot at `produced` belongs
        // to this thread until the counter moves.
        cv.wait(lk, [&] { return produced - consumed < kBuffers || write_err; });
        if (write_err) break;
        const std::size_t slot = produced % kBuffers;
        lk.unlock();
        auto got = read_full(src.get(), bufs[slot].data(), kIoChunk, total, path);
        if (!got) {
            read_err = got.error();
            break;
        }
        // Only an empty read ends the input. A file of 1 MiB and 1 byte arrives as 1048576, 1 and
        // 0 bytes, and the size recorded is the count of bytes read, not what fstat reported.
        if (*got == 0) break;
        hasher.update(std::span<const std::uint8_t>(bufs[slot].data(), *got));
        total += *got;
        lk.lock();
        lens[slot] = *got;
        ++produced;
        cv.notify_all();
    }
    {
        std::lock_guard lk(mu);
        // Set under the lock so that the change cannot fall between the writer's test of its
        // condition and its going to sleep, which would lose the wake-up.
        done = true;
        cv.notify_all();
    }
    // Comes before every return below: the writer uses this function's locals and the temporary
    // file, and destroying a thread that is still joinable ends the process. After the join,
    // `write_err` can be read without the lock.
    writer.join();
    if (read_err) return fail(*read_err);
    if (write_err) return fail(*write_err);
    if (::fsync(dst.get()) != 0) return fail(io_error("sync", temp_path, errno));
    if (dst.close() != 0) return fail(io_error("close", temp_path, errno));
    const Hash h{hasher.finalize()};
    if (auto c = commit_file(temp_path, h, total, tag); !c) return fail(c.error());
    return HashAndFormat{h, BlobFormat::Raw};
}

Result<void> Core::set_tag(const std::string& name, const HashAndFormat& value) {
    std::lock_guard lk(db_mu);
    return set_tag_locked(name, value);
}

// `from` is included and `to` is not, so equal bounds delete nothing. The count is that of the
// rows removed.
Result<std::uint64_t> Core::delete_tags(const std::string& from, const std::string& to) {
    std::lock_guard lk(db_mu);
    TD_BLOBS_DB(s, db.prepare("DELETE FROM tags WHERE name >= ? AND name < ?"));
    TD_BLOBS_DB_CHECK(s.bind_all(blob_of(from), blob_of(to)));
    TD_BLOBS_DB(n, s.execute());
    return static_cast<std::uint64_t>(n);
}

Result<std::vector<TagEntry>> Core::list_tags() {
    std::lock_guard lk(db_mu);
    return list_tags_locked();
}

Result<std::vector<TagEntry>> Core::list_tags_locked() {
    TD_BLOBS_DB(s, db.prepare("SELECT name, hash, format FROM tags ORDER BY name"));
    std::vector<TagEntry> out;
    for (;;) {
        TD_BLOBS_DB(row, s.step());
        if (!row) break;
        TD_BLOBS_DB(name, s.get_blob(0));
        TD_BLOBS_DB(hash, s.get_blob(1));
        TD_BLOBS_DB(format, s.get_i64(2));
        // Checked before the copy into a 32-byte hash and the cast to BlobFormat. One bad row
        // fails the whole listing, which gc relies on.
        if (hash.size() != 32 || format < 0 || format > 1)
            return std::unexpected(StoreError{StoreError::Kind::Database, "blob index: malformed tag row"});
        TagEntry e;
        e.name.assign(name.begin(), name.end());
        std::copy(hash.begin(), hash.end(), e.value.hash.bytes.begin());
        e.value.format = static_cast<BlobFormat>(format);
        out.push_back(std::move(e));
    }
    return out;
}

// An unknown blob gives an empty bitfield. For a partial one, the chunks present are derived from
// the length of its file in partial/, since the index keeps only the announced size.
Result<Bitfield> Core::observe(const Hash& h) {
    std::lock_guard lk(db_mu);
    TD_BLOBS_DB(s, db.prepare("SELECT size, complete FROM blobs WHERE hash = ?"));
    TD_BLOBS_DB_CHECK(s.bind(1, blob_of(h)));
    TD_BLOBS_DB(row, s.step());
    if (!row) return Bitfield{};
    TD_BLOBS_DB(size_i, s.get_i64(0));
    TD_BLOBS_DB(complete, s.get_i64(1));
    const auto size = static_cast<std::uint64_t>(size_i);
    if (complete) return Bitfield{size, {ChunkRange{0, std::nullopt}}};
    struct stat st {};
    std::uint64_t present = 0;
    if (::lstat(partial_path(h).c_str(), &st) == 0 && S_ISREG(st.st_mode)) present = static_cast<std::uint64_t>(st.st_size);
    // Received bytes are unverified until the download finishes, so a partial blob never shows
    // its last chunk, even when every byte is there.
    std::uint64_t chunks = present / kChunkBytes;
    // (size - 1) / 1024 is the index of the last chunk, used here as an upper bound on the count.
    // With size and present both 2048, two chunks fit but the bound is 1, so only chunk 0 shows.
    // With 2049 the bound is 2, and the one-byte third chunk is withheld. The test for 0 keeps
    // size - 1 from wrapping around.
    if (size > 0) chunks = std::min(chunks, (size - 1) / kChunkBytes);
    Bitfield b{size, {}};
    if (chunks > 0) b.ranges.push_back({0, chunks});
    return b;
}

// Lookup and open share one hold of `db_mu`, so a collection cannot delete the file in between.
// Once open, the descriptor keeps the content readable even if the name is removed later.
Result<std::pair<fs::UniqueFd, std::uint64_t>> Core::open_complete(const Hash& h) {
    std::lock_guard lk(db_mu);
    TD_BLOBS_TRY(size, complete_size_locked(h));
    if (!size) return std::unexpected(StoreError{StoreError::Kind::NotFound, "blob not found: " + h.to_hex()});
    const fsys::path p = data_path(h);
    fs::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error("open", p, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error("inspect", p, errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != *size)
        return std::unexpected(StoreError{StoreError::Kind::Io, "blob file has the wrong size: " + p.string()});
    return std::pair{std::move(fd), *size};
}

Result<Bytes> Core::read_all(const Hash& h) {
    std::uint64_t size = 0;
    {
        // Held only for the lookup, so reading a large blob does not block other work on the
        // index.
        std::lock_guard lk(db_mu);
        TD_BLOBS_TRY(known, complete_size_locked(h));
        if (!known) return std::unexpected(StoreError{StoreError::Kind::NotFound, "blob not found: " + h.to_hex()});
        size = *known;
    }
    const fsys::path p = data_path(h);
    // The recorded size also serves as the read limit, so a file that is too long is refused here
    // and one that is too short is caught by the comparison below.
    auto out = fs::read_file_bytes(p, size);
    if (!out && out.error() == fs::ReadFault::TooLarge) {
        return std::unexpected(StoreError{StoreError::Kind::Io, "blob file has the wrong size: " + p.string()});
    }
    if (!out) return std::unexpected(StoreError{StoreError::Kind::Io, fmt::format("read {}: {}", p.string(), out.error().message())});
    if (out->size() != size) return std::unexpected(StoreError{StoreError::Kind::Io, "blob file shrank: " + h.to_hex()});
    return std::move(*out);
}

Result<std::uint64_t> Core::export_blob(const Hash& h, const fsys::path& target, const ExportOptions& options) {
    // Such targets name a directory or nothing at all, so there is no file name to build the
    // temporary's name from.
    if (target.filename().empty() || target.filename() == "." || target.filename() == "..")
        return std::unexpected(StoreError{StoreError::Kind::InvalidInput, "not a file path: " + target.string()});
    TD_BLOBS_TRY(opened, open_complete(h));
    const fsys::path dir = target.has_parent_path() ? target.parent_path() : fsys::path(".");
    // The temporary's name must fit where the target's does (255 bytes): only a head of the
    // target's name goes into it.
    const std::string head = target.filename().string().substr(0, 200);
    // Made beside the target because a rename cannot cross file systems. The longest name is 1 +
    // 200 + 1 + 16 + 4 = 222 bytes.
    TD_BLOBS_TRY(temp, create_temp(dir, "." + head + "." + random_stem() + ".tmp"));
    auto& [dst, temp_path] = temp;
    auto fail = [&](StoreError e) {
        std::error_code ec;
        fsys::remove(temp_path, ec);
        return std::unexpected(std::move(e));
    };
    if (auto c = copy_contents(opened.first.get(), dst.get(), opened.second, options.mode == ExportMode::TryReference, temp_path); !c)
        return fail(c.error());
    if (::fsync(dst.get()) != 0) return fail(io_error("sync", temp_path, errno));
    if (dst.close() != 0) return fail(io_error("close", temp_path, errno));
    // With RENAME_NOREPLACE the kernel tests for an existing target and moves the file in one
    // step, so nothing can appear in between. Without it the rename replaces the target, and a
    // symbolic link there is itself replaced, not followed.
    const unsigned flags = options.create_new ? RENAME_NOREPLACE : 0;
    if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, target.c_str(), flags) != 0)
        return fail(io_error(errno == EEXIST ? "refusing to replace" : "move into place", target, errno));
    // The file already has its final name here, so there is no temporary left to remove and the
    // error is returned directly.
    if (auto s = sync_dir(dir); !s) return std::unexpected(s.error());
    return opened.second;
}

// Counts holders per value: two tags on one value need two releases before gc may take the blob.
// The format is part of the key, so the same hash held as Raw and as HashSeq is counted
// separately.
void Core::add_temp(const HashAndFormat& v) {
    std::lock_guard lk(temp_mu);
    ++temp_tags[v];
}

void Core::remove_temp(const HashAndFormat& v) {
    std::lock_guard lk(temp_mu);
    auto it = temp_tags.find(v);
    if (it != temp_tags.end() && --it->second == 0) temp_tags.erase(it);
}

Result<GcStats> Core::gc() {
    // Held for the whole pass, so no blob, tag or download can be added between working out what
    // is live and deleting the rest. `temp_mu` is taken inside it; add_temp and remove_temp take
    // only `temp_mu`.
    std::lock_guard lk(db_mu);
    // A malformed tag row fails the collection rather than letting what it names go.
    TD_BLOBS_TRY(tags, list_tags_locked());
    std::set<HashAndFormat> roots;
    for (const auto& t : tags) roots.insert(t.value);
    {
        std::lock_guard tl(temp_mu);
        for (const auto& [v, n] : temp_tags) roots.insert(v);
    }
    // A running download counts as live even when no tag names it yet.
    std::set<Hash> live(downloading.begin(), downloading.end());
    for (const auto& r : roots) {
        live.insert(r.hash);
        if (r.format != BlobFormat::HashSeq) continue;
        // The children of a complete hash sequence live with it.
        fs::UniqueFd fd(::open(data_path(r.hash).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) continue;
        // The size is a multiple of 32 and read_full fills the buffer except at the end of the
        // file, so no hash is split across two reads.
        std::array<std::uint8_t, 32 * 1024> buf;
        std::uint64_t off = 0;
        for (;;) {
            auto got = read_full(fd.get(), buf.data(), buf.size(), off, data_path(r.hash));
            if (!got || *got == 0) break;
            // A trailing piece shorter than a hash is ignored: 100 bytes give hashes at 0, 32 and
            // 64, and the last 4 bytes are skipped. Children are kept as single blobs; one that is
            // itself a sequence is not followed further.
            for (std::size_t i = 0; i + 32 <= *got; i += 32) {
                Hash child;
                std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(i), 32, child.bytes.begin());
                live.insert(child);
            }
            off += *got;
        }
    }
    struct Victim {
        Hash hash;
        std::uint64_t size;
        bool complete;
    };
    std::vector<Victim> victims;
    {
        TD_BLOBS_DB(s, db.prepare("SELECT hash, size, complete FROM blobs"));
        for (;;) {
            TD_BLOBS_DB(row, s.step());
            if (!row) break;
            TD_BLOBS_DB(hash, s.get_blob(0));
            TD_BLOBS_DB(size, s.get_i64(1));
            TD_BLOBS_DB(complete, s.get_i64(2));
            if (hash.size() != 32) continue;
            Hash h;
            std::copy(hash.begin(), hash.end(), h.bytes.begin());
            if (!live.contains(h)) victims.push_back({h, static_cast<std::uint64_t>(size), complete != 0});
        }
    }
    GcStats stats;
    // Leaves without opening a write transaction when there is nothing to remove.
    if (victims.empty()) return stats;
    {
        TD_BLOBS_DB(tx, sqlite::Transaction::begin(db, sqlite::Behavior::Immediate));
        TD_BLOBS_DB(del, db.prepare("DELETE FROM blobs WHERE hash = ?"));
        for (const auto& v : victims) {
            // The statement is prepared once and run per victim, so it has to be reset before it
            // takes a new hash.
            TD_BLOBS_DB_CHECK(del.reset());
            TD_BLOBS_DB_CHECK(del.bind(1, blob_of(v.hash)));
            TD_BLOBS_DB_CHECK(del.execute());
        }
        TD_BLOBS_DB_CHECK(tx.commit());
    }
    // The rows are gone for good by now. If the process stops here, the remaining files are
    // unknown to the index and the next open removes them; the opposite order could leave rows
    // that promise missing files.
    for (const auto& v : victims) {
        std::error_code ec;
        fsys::remove(v.complete ? data_path(v.hash) : partial_path(v.hash), ec);
        ++stats.blobs_removed;
        // Only complete blobs add to the byte count, because a partial one's `size` is what was
        // announced, not what was received. `blobs_removed` counts both.
        if (v.complete) stats.bytes_removed += v.size;
    }
    return stats;
}

// Registers the download under the lock, then opens and hashes the partial file without it, since
// hashing a long prefix takes time. A null pointer means the blob is already complete. On an error
// after registration, dropping `work` takes the hash out of `downloading` again.
Result<std::shared_ptr<PartialWork>> Core::begin_download(const Hash& h, std::uint64_t size) {
    auto work = std::make_shared<PartialWork>();
    const fsys::path p = partial_path(h);
    bool restart = false;
    {
        std::lock_guard lk(db_mu);
        TD_BLOBS_DB(s, db.prepare("SELECT size, complete FROM blobs WHERE hash = ?"));
        TD_BLOBS_DB_CHECK(s.bind(1, blob_of(h)));
        TD_BLOBS_DB(row, s.step());
        if (row) {
            TD_BLOBS_DB(known, s.get_i64(0));
            TD_BLOBS_DB(complete, s.get_i64(1));
            if (complete) return std::shared_ptr<PartialWork>{};
            // Compares the size announced now with the one on record: 5000 before and 6000 now
            // means starting over from byte 0.
            restart = static_cast<std::uint64_t>(known) != size;
        }
        if (downloading.contains(h))
            return std::unexpected(StoreError{StoreError::Kind::Busy, "blob already downloading: " + h.to_hex()});
        TD_BLOBS_DB(up, db.prepare("INSERT INTO blobs (hash, size, complete) VALUES (?, ?, 0) "
                                   "ON CONFLICT (hash) DO UPDATE SET size = excluded.size"));
        TD_BLOBS_DB_CHECK(up.bind_all(blob_of(h), static_cast<std::int64_t>(size)));
        TD_BLOBS_DB_CHECK(up.execute());
        // From here gc and commit_file leave the partial file alone, and a second download of the
        // same hash gets Busy.
        downloading.insert(h);
        work->core = shared_from_this();  // from here on, dropping `work` ends the download
        work->hash = h;
        work->size = size;
    }
    fs::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(io_error("open", p, errno));
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(io_error("set mode of", p, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error("inspect", p, errno));
    std::uint64_t present = static_cast<std::uint64_t>(st.st_size);
    if (restart || present > size) {
        // Another size was announced before: what is there belongs to no download of this one.
        if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(io_error("truncate", p, errno));
        present = 0;
    }
    // The hash covers every byte, so a resumed download hashes what it already has.
    TD_BLOBS_CHECK(hash_prefix(fd.get(), present, work->hasher, p));
    work->fd = std::move(fd);
    work->offset = present;
    // Write-back tracking begins after the resumed bytes, so only newly written ranges are pushed
    // out.
    work->write_behind = WriteBehind(present);
    return work;
}

// Gives 0 for a blob that is unknown or complete, or whose partial file is missing.
Result<std::uint64_t> Core::resume_offset(const Hash& h) {
    std::lock_guard lk(db_mu);
    TD_BLOBS_DB(s, db.prepare("SELECT size FROM blobs WHERE hash = ? AND complete = 0"));
    TD_BLOBS_DB_CHECK(s.bind(1, blob_of(h)));
    TD_BLOBS_DB(row, s.step());
    if (!row) return std::uint64_t{0};
    TD_BLOBS_DB(size, s.get_i64(0));
    struct stat st {};
    if (::lstat(partial_path(h).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::uint64_t{0};
    const auto present = static_cast<std::uint64_t>(st.st_size);
    // A file longer than the recorded size is one begin_download would truncate, so the answer is
    // 0 here too.
    return present <= static_cast<std::uint64_t>(size) ? present : 0;
}

Result<void> PartialWork::append(std::span<const std::uint8_t> bytes) {
    const fsys::path p = core->partial_path(hash);
    if (finished) return std::unexpected(StoreError{StoreError::Kind::InvalidInput, "download already finished"});
    // `offset` never exceeds `size`, so the subtraction cannot wrap, whereas adding the two
    // lengths could overflow. At 90 of 100 bytes, 10 more are accepted and 11 are refused before
    // anything is written.
    if (bytes.size() > size - offset)
        return std::unexpected(StoreError{StoreError::Kind::InvalidInput,
                                          fmt::format("more bytes than the announced {} of blob {}", size, hash.to_hex())});
    TD_BLOBS_CHECK(write_all(fd.get(), bytes.data(), bytes.size(), offset, p));
    // Moves only after the whole write succeeded, so after a failure the next append starts at the
    // same position.
    offset += bytes.size();
    write_behind.wrote(fd.get(), offset);
    return {};
}

Result<void> PartialWork::finish() {
    const fsys::path p = core->partial_path(hash);
    if (finished) return {};
    // Too few bytes is not final: `finished` stays false, and the download can go on or be resumed
    // later.
    if (offset != size)
        return std::unexpected(StoreError{StoreError::Kind::InvalidInput,
                                          fmt::format("download incomplete: {} of {} bytes", offset, size)});
    if (Hash{hasher.finalize()} != hash) {
        // Bytes that do not hash to the name are worthless, resumed or not.
        std::lock_guard lk(core->db_mu);
        std::error_code ec;
        fsys::remove(p, ec);
        // The `complete = 0` condition spares the row if the same blob was stored from local
        // content while this download ran.
        if (auto s = core->db.prepare("DELETE FROM blobs WHERE hash = ? AND complete = 0"); s) {
            (void)s->bind(1, blob_of(hash));
            (void)s->execute();
        }
        finished = true;
        return std::unexpected(StoreError{StoreError::Kind::HashMismatch,
                                          "received bytes do not match blob " + hash.to_hex()});
    }
    // Done before taking the lock, since it can be slow, and before the rename, so that the name
    // in data/ never stands for content that has not reached the disk.
    if (::fsync(fd.get()) != 0) return std::unexpected(io_error("sync", p, errno));
    fd.close();
    std::lock_guard lk(core->db_mu);
    const fsys::path target = core->data_path(hash);
    if (::rename(p.c_str(), target.c_str()) != 0) return std::unexpected(io_error("move into place", target, errno));
    TD_BLOBS_CHECK(sync_dir(core->data_dir));
    // The row turns complete only after the file and its directory entry are durable; until then
    // readers get NotFound.
    TD_BLOBS_DB(s, core->db.prepare("UPDATE blobs SET complete = 1 WHERE hash = ?"));
    TD_BLOBS_DB_CHECK(s.bind(1, blob_of(hash)));
    TD_BLOBS_DB_CHECK(s.execute());
    finished = true;
    return {};
}

// `core` is set only once the hash has been registered. Without that test, an attempt refused as
// Busy would remove the entry of the download that is still running. The partial file and its row
// stay behind for a later resume. As this takes `db_mu`, the last reference must not be dropped
// while holding it.
PartialWork::~PartialWork() {
    if (!core) return;
    std::lock_guard lk(core->db_mu);
    core->downloading.erase(hash);
}

}  // namespace tdlib::blobs::detail
