/*
 * Runs the blocking work of a blob store on the store's own threads so that coroutines can await
 * it. A request is packed into a job that holds a shared Core handle and its arguments by value,
 * and on_pool hands the job's Result back to the awaiting caller. Downloads go through
 * begin_download, then appends made one after another, then finish; serving goes through
 * open_reader and read_at. Both kinds of handle share the thread pool, so they can outlive the
 * Store, but their calls then end in a ShutDown error.
 */
#include "tdlib/blobs/store.hpp"

#include <condition_variable>
#include <thread>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/text/encoding.hpp"

namespace tdlib::blobs {

namespace asio = boost::asio;
using detail::Core;

// ---- values ----------------------------------------------------------------------------------

std::string Hash::to_hex() const { return text::hex_encode(bytes); }
// 5 of the 32 bytes give 10 hex digits: enough to show, but two blobs can share them, so this is
// no key.
std::string Hash::short_hex() const { return text::hex_encode(std::span<const std::uint8_t>(bytes).first(5)); }

std::optional<Hash> Hash::from_hex(std::string_view hex) {
    // 64 digits decode to exactly the 32 bytes of the array. The copy below does not check its
    // bounds and relies on this.
    if (hex.size() != 64) return std::nullopt;
    auto b = text::hex_decode(hex);
    if (!b) return std::nullopt;
    Hash h;
    std::copy(b->begin(), b->end(), h.bytes.begin());
    return h;
}

Hash hash_of(std::span<const std::uint8_t> bytes) { return Hash{blake3::hash(bytes)}; }

std::pair<std::string, std::string> prefix_range(std::string_view prefix) {
    // The smallest name above every name with the prefix: drop trailing 0xFF bytes and increment
    // the last one; an all-0xFF prefix reaches to the end of the name space, which a name of
    // 0xFF bytes longer than any stored one stands in for.
    std::string to(prefix);
    while (!to.empty() && static_cast<unsigned char>(to.back()) == 0xFF) to.pop_back();
    // This is where an empty prefix ends up too, so it covers all names from the empty one on.
    if (to.empty()) return {std::string(prefix), std::string(4096, '\xFF')};
    // The last byte is below 0xFF here, so adding one cannot wrap. "ab" gives the range "ab" to
    // "ac", and "a\xFF" gives "a\xFF" to "b".
    to.back() = static_cast<char>(static_cast<unsigned char>(to.back()) + 1);
    return {std::string(prefix), to};
}

// Ranges count chunks while size counts bytes. A range without an end is open and runs on past the
// last chunk.
bool Bitfield::is_complete() const {
    if (ranges.empty()) return false;
    // An empty blob has no chunks, so the test below would accept whatever ranges are listed. It
    // has to be exactly one open range from 0.
    if (size == 0) return ranges.size() == 1 && ranges[0].start == 0 && !ranges[0].end;
    // Rounds up, so a last chunk that is only partly filled counts as well.
    const std::uint64_t chunks = (size + kChunkBytes - 1) / kChunkBytes;
    // Ranges are sorted and disjoint: complete when they join up from 0 past the last chunk.
    std::uint64_t covered = 0;
    for (const auto& r : ranges) {
        // A gap. With [0,1) and [2,3), covered is 1 when the range starting at 2 comes up, so
        // chunk 1 is missing.
        if (r.start > covered) return false;
        if (!r.end) return true;
        covered = std::max(covered, *r.end);
    }
    return covered >= chunks;
}

std::string StoreError::to_string() const { return message; }

// ---- temporary tags --------------------------------------------------------------------------

TempTag::TempTag(std::shared_ptr<Core> core, HashAndFormat value) : core_(std::move(core)), value_(value) {
    // Each add_temp is matched by one remove_temp in release(), made by whichever object holds
    // core_ at that time.
    if (core_) core_->add_temp(value_);
}

// Moving leaves the other's core_ null, so its destructor does not give back the hold that has
// passed to this tag.
TempTag::TempTag(TempTag&& other) noexcept : core_(std::move(other.core_)), value_(other.value_) {}

TempTag& TempTag::operator=(TempTag&& other) noexcept {
    // Assigning a tag to itself must not run release(), which would drop the hold it is meant to
    // keep.
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        value_ = other.value_;
    }
    return *this;
}

TempTag::~TempTag() { release(); }

// The reset makes a second call do nothing, so moves, assignment and the destructor can all go
// through here.
void TempTag::release() noexcept {
    if (core_) core_->remove_temp(value_);
    core_.reset();
}

// ---- store -----------------------------------------------------------------------------------

namespace detail {

// The store's own threads: a pool for requests and a thread for periodic collection.
struct Threads {
    // Shared because PartialBlob and FileReader keep using the pool on their own.
    std::shared_ptr<async::BlockingPool> pool;
    std::thread gc_thread;
    // Guards stopping; cv is waited on with it.
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
};

// fn is taken by value and so lives in the coroutine's frame until it is handed over. R has to be
// a Result: a pool that no longer takes jobs is reported through it, next to the errors fn itself
// returns.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(async::BlockingPool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    auto r = co_await async::run_blocking(pool, std::move(fn));
    if (!r) co_return R(std::unexpected(StoreError{StoreError::Kind::ShutDown, "blob store is shut down"}));
    co_return std::move(*r);
}

}  // namespace detail

Store::Store(std::shared_ptr<Core> core, std::unique_ptr<detail::Threads> threads)
    : core_(std::move(core)), threads_(std::move(threads)) {}

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& dir, StoreOptions options) {
    auto core = Core::open(dir);
    if (!core) return std::unexpected(std::move(core.error()));
    auto threads = std::make_unique<detail::Threads>();
    // An option of 0 threads is raised to 1, as a pool without threads would never run a job.
    threads->pool = std::make_shared<async::BlockingPool>(
        async::BlockingPool::Options{.max_threads = std::max<std::size_t>(options.threads, 1)});
    // With an interval of zero or less no thread is started, and collection runs only when gc() is
    // called.
    if (options.gc_interval.count() > 0) {
        // The thread uses Threads through a plain pointer, which holds because ~Store joins it
        // before threads_ is destroyed. The core handle is a copy of its own.
        threads->gc_thread = std::thread([t = threads.get(), core = *core, interval = options.gc_interval] {
            std::unique_lock lk(t->mu);
            for (;;) {
                // True means stopping was set, false that the interval ran out and it is time to
                // collect. The predicate also covers spurious wakeups and a stop requested before
                // the wait began.
                if (t->cv.wait_for(lk, interval, [&] { return t->stopping; })) return;
                // Collection runs unlocked, so ~Store can set stopping meanwhile; its join still
                // waits for the running collection to end.
                lk.unlock();
                (void)core->gc();
                lk.lock();
            }
        });
    }
    return std::shared_ptr<Store>(new Store(std::move(*core), std::move(threads)));
}

Store::~Store() {
    {
        // Without the lock the flag could change between the thread's check and its wait. The
        // notify would then be lost and the join would last a whole interval.
        std::lock_guard lk(threads_->mu);
        threads_->stopping = true;
    }
    threads_->cv.notify_all();
    if (threads_->gc_thread.joinable()) threads_->gc_thread.join();
    threads_->pool->shutdown();
}

const std::filesystem::path& Store::dir() const { return core_->dir; }

asio::awaitable<Result<HashAndFormat>> Store::add_bytes(std::shared_ptr<const Bytes> bytes, std::optional<std::string> tag) {
    // An awaitable's body starts only once it is awaited, so the store must still be alive then.
    // The bytes are shared with the job, not copied.
    auto job = [core = core_, bytes = std::move(bytes), tag = std::move(tag)] {
        return core->add_bytes(*bytes, tag);
    };
    co_return co_await detail::on_pool(*threads_->pool, std::move(job));
}

asio::awaitable<Result<HashAndFormat>> Store::import_path(std::filesystem::path path, ImportMode, std::optional<std::string> tag) {
    auto job = [core = core_, path = std::move(path), tag = std::move(tag)] {
        return core->import_file(path, tag);
    };
    co_return co_await detail::on_pool(*threads_->pool, std::move(job));
}

asio::awaitable<Result<void>> Store::set_tag(std::string name, HashAndFormat value) {
    auto job = [core = core_, name = std::move(name), value] { return core->set_tag(name, value); };
    co_return co_await detail::on_pool(*threads_->pool, std::move(job));
}

asio::awaitable<Result<std::uint64_t>> Store::delete_tags(std::string from, std::string to) {
    auto job = [core = core_, from = std::move(from), to = std::move(to)] {
        return core->delete_tags(from, to);
    };
    co_return co_await detail::on_pool(*threads_->pool, std::move(job));
}

asio::awaitable<Result<std::vector<TagEntry>>> Store::list_tags() {
    auto job = [core = core_] { return core->list_tags(); };
    co_return co_await detail::on_pool(*threads_->pool, std::move(job));
}

// Registers the value on the calling thread and not through the pool, so the hold is in place when
// this returns.
TempTag Store::temp_tag(HashAndFormat value) { return TempTag(core_, value); }

asio::awaitable<Result<Bitfield>> Store::observe(Hash hash) {
    auto job = [core = core_, hash] { return core->observe(hash); };
    co_return co_await detail::on_pool(*threads_->pool, std::move(job));
}

// A partly stored blob is false, not an error; only a failed lookup is an error.
asio::awaitable<Result<bool>> Store::has(Hash hash) {
    auto b = co_await observe(hash);
    if (!b) co_return std::unexpected(std::move(b.error()));
    co_return b->is_complete();
}

asio::awaitable<Result<Bytes>> Store::read_all(Hash hash) {
    auto job = [core = core_, hash] { return core->read_all(hash); };
    co_return co_await detail::on_pool(*threads_->pool, std::move(job));
}

asio::awaitable<Result<std::uint64_t>> Store::export_blob(Hash hash, std::filesystem::path target, ExportOptions options) {
    auto job = [core = core_, hash, target = std::move(target), options] {
        return core->export_blob(hash, target, options);
    };
    co_return co_await detail::on_pool(*threads_->pool, std::move(job));
}

asio::awaitable<Result<GcStats>> Store::gc() {
    auto job = [core = core_] { return core->gc(); };
    co_return co_await detail::on_pool(*threads_->pool, std::move(job));
}

// ---- downloads -------------------------------------------------------------------------------

struct PartialBlob::State {
    std::shared_ptr<async::BlockingPool> pool;
    std::shared_ptr<detail::PartialWork> work;
};

PartialBlob::PartialBlob(std::shared_ptr<State> s) : s_(std::move(s)) {}
PartialBlob::PartialBlob(PartialBlob&&) noexcept = default;
PartialBlob& PartialBlob::operator=(PartialBlob&&) noexcept = default;
PartialBlob::~PartialBlob() = default;

// A handle that was moved from has no state, so neither the accessors nor append and finish may be
// called on it.
const Hash& PartialBlob::hash() const { return s_->work->hash; }
std::uint64_t PartialBlob::size() const { return s_->work->size; }
std::uint64_t PartialBlob::offset() const { return s_->work->offset; }

asio::awaitable<Result<void>> PartialBlob::append(std::shared_ptr<const Bytes> bytes) {
    // Hashing and writing run side by side on the store's threads. Appends come one after
    // another, so what the write will refuse is known here and never reaches the hash.
    const auto& work = *s_->work;
    // Comparing with the room left avoids a sum that could overflow. With size 100 and offset 90,
    // 10 bytes pass and 11 are refused.
    if (work.finished || bytes->size() > work.size - work.offset) {
        // The write itself is left to produce the refusal, so its error is the one the caller
        // sees.
        auto refuse = [work = s_->work, bytes = std::move(bytes)] { return work->append(*bytes); };
        co_return co_await detail::on_pool(*s_->pool, std::move(refuse));
    }
    const auto ex = co_await asio::this_coro::executor;
    // Copies the pointer where the write job below moves it: both jobs need the buffer, and it is
    // freed only when both have let go.
    auto hash_job = [work = s_->work, bytes]() -> Result<void> {
        work->digest(*bytes);
        return {};
    };
    auto hash_task = detail::on_pool(*s_->pool, std::move(hash_job));
    auto hashing = async::spawn(ex, std::move(hash_task));
    auto write_job = [work = s_->work, bytes = std::move(bytes)] { return work->append(*bytes); };
    auto written = co_await detail::on_pool(*s_->pool, std::move(write_job));
    // Joined even if the write failed: a digest still running after append returns could overlap
    // the next append or finish.
    auto hashed = co_await hashing.join();
    if (!written) co_return written;
    if (!hashed) co_return std::unexpected(StoreError{StoreError::Kind::ShutDown, hashed.error().to_string()});
    co_return std::move(*hashed);
}

// Call it only after the last append has returned, since both work on the same PartialWork.
asio::awaitable<Result<void>> PartialBlob::finish() {
    auto job = [work = s_->work] { return work->finish(); };
    co_return co_await detail::on_pool(*s_->pool, std::move(job));
}

asio::awaitable<Result<std::optional<PartialBlob>>> Store::begin_download(Hash hash, std::uint64_t size) {
    auto pool = threads_->pool;
    auto job = [core = core_, hash, size] { return core->begin_download(hash, size); };
    auto work = co_await detail::on_pool(*pool, std::move(job));
    if (!work) co_return std::unexpected(std::move(work.error()));
    // An empty optional is no failure: there is nothing to download, as the blob is already
    // complete.
    if (!*work) co_return std::optional<PartialBlob>{};
    co_return std::optional<PartialBlob>{PartialBlob(std::make_shared<PartialBlob::State>(pool, std::move(*work)))};
}

asio::awaitable<Result<std::uint64_t>> Store::resume_offset(Hash hash) {
    auto job = [core = core_, hash] { return core->resume_offset(hash); };
    co_return co_await detail::on_pool(*threads_->pool, std::move(job));
}

// ---- serving ---------------------------------------------------------------------------------

namespace {

// Reads a complete blob through its open descriptor, without going back to Core. Each job shares
// File, so the descriptor stays open until the last read is done, even if the reader is dropped.
struct FileReader final : Store::Reader {
    struct File {
        fs::UniqueFd fd;
        std::uint64_t size = 0;
    };
    std::shared_ptr<async::BlockingPool> pool;
    std::shared_ptr<File> file;

    std::uint64_t size() const override { return file->size; }

    asio::awaitable<Result<Bytes>> read_at(std::uint64_t offset, std::size_t max, Bytes reuse) override {
        auto job = [file = file, offset, max, out = std::move(reuse)]() mutable -> Result<Bytes> {
            // Past the end the result is empty, and the subtraction below cannot wrap. With size
            // 100, offset 90 and max 64, 10 bytes are read.
            if (offset >= file->size) return Bytes{};
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, file->size - offset)));
            std::size_t got = 0;
            // pread may return less than asked, so it is repeated until the buffer is full. It
            // leaves the file position alone, so reads sharing the descriptor do not disturb each
            // other.
            while (got < out.size()) {
                ssize_t r = ::pread(file->fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
                if (r < 0 && errno == EINTR) continue;
                // 0 means the file is shorter than the recorded size. That is an error too, so a
                // short result is never passed off as the blob's data.
                if (r <= 0) return std::unexpected(StoreError{StoreError::Kind::Io, "reading a blob file failed"});
                got += static_cast<std::size_t>(r);
            }
            return std::move(out);
        };
        co_return co_await detail::on_pool(*pool, std::move(job));
    }
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<Store::Reader>>> Store::open_reader(Hash hash) {
    auto pool = threads_->pool;
    auto job = [core = core_, hash] { return core->open_complete(hash); };
    auto opened = co_await detail::on_pool(*pool, std::move(job));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto r = std::make_shared<FileReader>();
    r->pool = pool;
    r->file = std::make_shared<FileReader::File>(FileReader::File{std::move(opened->first), opened->second});
    co_return std::shared_ptr<Store::Reader>(std::move(r));
}

}  // namespace tdlib::blobs
