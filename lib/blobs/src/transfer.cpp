/*
 * Moves blobs between peers over byte streams, with one request on each stream. Provider::serve
 * checks the peer once, then gives each accepted stream a task that answers with a header and the
 * blob's bytes from the requested offset. Downloader::download sets up a Run: run() fetches the
 * requested blob and, for a hash sequence, its children in order, fetch_blob() goes through the
 * providers, and fetch_from() carries out one transfer, resuming from what the store holds. Both
 * sides overlap store work with the network by one chunk. Failures travel up as return values, and
 * download() reports the final one to the sink.
 */
#include "tdlib/blobs/transfer.hpp"

#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tdlib/async/task.hpp"
#include "tdlib/blobs/protocol.hpp"
#include "tdlib/text/encoding.hpp"

namespace tdlib::blobs {

namespace asio = boost::asio;

namespace {

// Fills `into` unless the stream ends first; how many bytes came.
asio::awaitable<IoResult<std::size_t>> read_up_to(ByteStream& s, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        auto r = co_await s.read(into.subspan(got));
        if (!r) co_return std::unexpected(std::move(r.error()));
        // An empty optional marks the end of the stream, so a short count is a result and not an
        // error.
        if (!*r) break;
        got += **r;
    }
    co_return got;
}

// How a bounded read failed: the stream failed (`text`), or no byte came for the stall time
// (after `got` bytes).
struct ReadFailure {
    // When set, text stays empty. got then tells how much of the caller's buffer is filled, and
    // fetch_from still stores those bytes.
    bool stalled = false;
    std::string text;
    std::size_t got = 0;
};

// Like read_up_to, but giving up when no byte arrives within `stall`. Nothing is lost by giving
// up: a stream hands bytes only to a read that completes.
asio::awaitable<std::expected<std::size_t, ReadFailure>> read_up_to_within(ByteStream& s, std::span<std::uint8_t> into,
                                                                           std::chrono::milliseconds stall) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    std::size_t got = 0;
    while (got < into.size()) {
        // A new timer for every read: the limit is on silence, not on the whole transfer. With a
        // stall of 1000 ms, a peer sending one byte every 900 ms is never cut off.
        asio::steady_timer timer(ex, stall);
        auto read = s.read(into.subspan(got));
        auto expiry = timer.async_wait(asio::use_awaitable);
        // The first to finish cancels the other. Index 0 is the read, index 1 the timer.
        auto r = co_await (std::move(read) || std::move(expiry));
        if (r.index() == 1) co_return std::unexpected(ReadFailure{true, {}, got});
        auto& n = std::get<0>(r);
        if (!n) co_return std::unexpected(ReadFailure{false, std::move(n.error()), got});
        if (!*n) break;
        got += **n;
    }
    co_return got;
}

// Runs detached, so it takes its arguments by value, and its failures end the stream without being
// reported to anyone.
asio::awaitable<void> serve_stream(std::shared_ptr<Store> store, ProviderOptions options,
                                   std::unique_ptr<ByteStream> stream) {
    std::array<std::uint8_t, protocol::kRequestBytes> buf{};
    auto got = co_await read_up_to(*stream, buf);
    if (!got) co_return;
    // A request cut short by the end of the stream is answered like a malformed one. If the stream
    // itself failed, there is no answer at all.
    auto request = *got == buf.size() ? protocol::decode_request(buf) : std::nullopt;
    // Set by encode_response_header to the part of its buffer in use, as the header's length
    // depends on the status.
    std::size_t len = 0;
    if (!request) {
        auto h = protocol::encode_response_header({protocol::Status::BadRequest}, len);
        (void)co_await stream->write_all(std::span(h).first(len));
        (void)stream->finish();
        co_return;
    }
    auto reader = co_await store->open_reader(request->hash);
    // Whatever kept the blob from opening, the peer is told NotFound, which makes our downloader
    // move on to its next provider.
    if (!reader) {
        auto h = protocol::encode_response_header({protocol::Status::NotFound}, len);
        (void)co_await stream->write_all(std::span(h).first(len));
        (void)stream->finish();
        co_return;
    }
    const std::uint64_t size = (*reader)->size();
    auto h = protocol::encode_response_header({protocol::Status::Found, size}, len);
    if (!co_await stream->write_all(std::span(h).first(len))) co_return;
    const auto ex = co_await asio::this_coro::executor;
    // An offset past the end is cut to the size: the peer gets the header and then no bytes.
    std::uint64_t offset = std::min(request->offset, size);
    // The next chunk is read from the file while the current one is written to the stream.
    auto next = async::spawn(ex, (*reader)->read_at(offset, options.chunk_bytes));
    Bytes spare;  // the chunk sent last: its memory holds the one after next
    while (offset < size) {
        // Fails on three levels: the task, the read, and an empty chunk, which would leave offset
        // where it is and loop forever.
        auto chunk = co_await next.join();
        if (!chunk || !*chunk || (*chunk)->empty()) co_return;  // dropping the stream cuts the blob short
        Bytes bytes = std::move(**chunk);
        offset += bytes.size();
        // Started before the write below so that the two overlap. With 250 bytes and chunks of
        // 100, reads start at 0, 100 and 200; at 250 no further one is started.
        if (offset < size) next = async::spawn(ex, (*reader)->read_at(offset, options.chunk_bytes, std::move(spare)));
        if (!co_await stream->write_all(bytes)) co_return;
        spare = std::move(bytes);
    }
    (void)stream->finish();
}

}  // namespace

// ---- provider --------------------------------------------------------------------------------

Provider::Provider(std::shared_ptr<Store> store, AccessCheck access, ProviderOptions options)
    : store_(std::move(store)), access_(std::move(access)), options_(options) {}

asio::awaitable<void> Provider::serve(std::shared_ptr<PeerConnection> conn) {
    // Keeps the provider alive across the awaits, so it has to be owned by a shared_ptr.
    auto self = shared_from_this();
    // Without an access check every peer is turned away. The check covers the whole connection, so
    // streams are not checked again.
    if (!access_ || !co_await access_(conn->remote_id())) {
        conn->close(1, "access denied");
        co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await conn->accept_stream();
        // The connection is over. Tasks already started for its streams are not waited for.
        if (!stream) break;
        // Detached: the task owns the store handle and the stream.
        (void)async::spawn(ex, serve_stream(self->store_, self->options_, std::move(*stream)));
    }
}

// ---- downloader ------------------------------------------------------------------------------

DownloadEvent make_event(DownloadEvent::Kind kind, const NodeId& provider, std::uint64_t bytes,
                         std::vector<std::string> causes = {}) {
    DownloadEvent e;
    e.kind = kind;
    e.provider = provider;
    e.bytes = bytes;
    e.causes = std::move(causes);
    return e;
}

// A braced list would copy the strings, because its elements are const; push_back can move them.
std::vector<std::string> two(std::string a, std::string b) {
    std::vector<std::string> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
}

// Below, events, strings and other such arguments are built in statements of their own before
// they are awaited (HACKING.md).
struct Downloader::Run {
    std::shared_ptr<Store> store;
    std::shared_ptr<Dialer> dialer;
    DownloaderOptions options;
    DownloadSink sink;
    std::vector<NodeId> providers;
    // Those passed in by the caller and those dialed on the way, kept so that all blobs of a
    // request share one connection per provider.
    std::map<NodeId, std::shared_ptr<PeerConnection>> connections;
    // Blobs already in the store count as well. Progress events add the current blob's received
    // bytes to it.
    std::uint64_t done_bytes = 0;  // bytes of the request's blobs finished so far

    // How a try at one provider ended.
    struct Failure {
        // The store failed, or the provider stalled: the download ends here with an error.
        bool fatal = false;
        // Never empty: fetch_blob takes the first entry as the summary for its final error.
        std::vector<std::string> causes;
    };

    Failure stalled() const {
        return Failure{true, two("the provider stalled",
                                 fmt::format("no data arrived for {} ms", options.stall_timeout.count()))};
    }

    asio::awaitable<void> emit(const DownloadEvent& e) {
        // The sink is optional. When there is one it is awaited, so a slow sink holds up the
        // download.
        if (!sink) co_return;
        auto delivered = sink(e);
        co_await std::move(delivered);
    }

    DownloadEvent local_error(std::vector<std::string> causes) const {
        return make_event(DownloadEvent::Kind::Error, NodeId{}, done_bytes, std::move(causes));
    }

    // Success means the blob is complete in the store, whoever completed it. A failure that is not
    // fatal lets fetch_blob go on to the next provider.
    asio::awaitable<std::expected<void, Failure>> fetch_from(PeerConnection& conn, const Hash& hash,
                                                             std::uint64_t max_bytes) {
        auto provider_failed = [](std::string why) { return std::unexpected(Failure{false, {std::move(why)}}); };
        auto read_failed = [&](ReadFailure f) {
            if (f.stalled) return std::unexpected(stalled());
            return std::unexpected(Failure{false, {"reading the response failed: " + f.text}});
        };
        auto local_failed = [&](std::string what, const StoreError& e) {
            return std::unexpected(Failure{true, two(std::move(what), e.to_string())});
        };
        const NodeId remote = conn.remote_id();
        // A resumed download asks for what it lacks; when the store then finds the partial bytes
        // unusable (another size announced), it asks once more from where the store stands.
        for (int round = 0; round < 2; ++round) {
            // Asked again in each round, because begin_download may have changed where the partial
            // blob stands.
            auto offset = co_await store->resume_offset(hash);
            if (!offset) co_return local_failed("reading the partial blob failed", offset.error());
            auto stream = co_await conn.open_stream();
            if (!stream) co_return provider_failed("opening a stream failed: " + stream.error());
            const auto req = protocol::encode_request({hash, *offset});
            if (auto w = co_await (*stream)->write_all(req); !w) co_return provider_failed("sending the request failed: " + w.error());
            (void)(*stream)->finish();

            std::array<std::uint8_t, protocol::kFoundHeaderBytes> hb{};
            const auto stall = options.stall_timeout;
            // The first byte is the status, which decides how long the header is, so it is read
            // alone.
            auto first = co_await read_up_to_within(**stream, std::span(hb).first(1), stall);
            if (!first) co_return read_failed(std::move(first.error()));
            if (*first == 0) co_return provider_failed("the provider closed the stream without a response");
            auto hlen = protocol::response_header_length(hb[0]);
            if (!hlen) co_return provider_failed(fmt::format("unknown response status {}", hb[0]));
            // For a status whose header is a single byte this asks for nothing and returns 0 at
            // once.
            auto rest = co_await read_up_to_within(**stream, std::span(hb).subspan(1, *hlen - 1), stall);
            if (!rest) co_return read_failed(std::move(rest.error()));
            // Only the bytes that arrived are passed on, so a header cut short fails to decode
            // instead of being read with zeros at its end.
            auto header = protocol::decode_response_header(std::span(hb).first(1 + *rest));
            if (!header) co_return provider_failed("the response header was cut short");
            if (header->status == protocol::Status::NotFound) co_return provider_failed("the provider does not have the blob");
            if (header->status != protocol::Status::Found) co_return provider_failed("the provider refused the request");
            // The size comes from the provider: nothing is reserved or written for more than the
            // caller expects (the hash check would only refuse it once it is all on disk).
            if (header->size > max_bytes) {
                co_return provider_failed(
                    fmt::format("the provider announced {} bytes, more than the {} expected", header->size, max_bytes));
            }

            auto partial = co_await store->begin_download(hash, header->size);
            if (!partial) co_return local_failed("starting the download failed", partial.error());
            if (!*partial) co_return std::expected<void, Failure>{};  // completed meanwhile
            PartialBlob& blob = **partial;
            // The provider sends from the offset in the request, so the bytes would land in the
            // wrong place. If 4096 was requested and the store starts over at 0, the next round
            // requests 0 on a new stream.
            if (blob.offset() != *offset) continue;

            // A chunk of 0 bytes would never move received forward, and the loop would not end.
            const std::size_t chunk = std::max<std::size_t>(options.chunk_bytes, 1);
            const auto ex = co_await asio::this_coro::executor;
            // While one chunk is appended on the store's threads, the next arrives.
            std::optional<async::JoinHandle<Result<void>>> pending;
            // Set by settle(), so it has to be checked after every call to it.
            std::optional<StoreError> store_error;
            // Waits for the append under way, if there is one. PartialBlob takes only one append
            // at a time, so this comes before each new append and before finish.
            auto settle = [&]() -> asio::awaitable<void> {
                if (!pending) co_return;
                auto r = co_await pending->join();
                pending.reset();
                if (!r) store_error = StoreError{StoreError::Kind::ShutDown, r.error().to_string()};
                else if (!*r) store_error = r->error();
            };
            // Starts at the resume offset and not at 0, so it can be compared with the size of the
            // whole blob.
            std::uint64_t received = blob.offset();
            // Why the transfer ended early. It is reported only after the last append has settled,
            // so that the bytes received before it are stored.
            std::optional<std::string> cut;
            bool stalled_here = false;
            // Two buffers take turns: one is being appended while the other fills. A buffer the
            // store's threads still hold is never reused.
            std::array<std::shared_ptr<Bytes>, 2> buffers;
            auto free_buffer = [&]() -> std::shared_ptr<Bytes> {
                for (auto& b : buffers) {
                    if (!b) b = std::make_shared<Bytes>();
                    // A count of 1 means that only the array holds the buffer. A pool job can keep
                    // its reference for a moment after its result is in, so both may be taken; a
                    // buffer outside the array then steps in.
                    if (b.use_count() == 1) return b;
                }
                return std::make_shared<Bytes>();
            };
            while (received < header->size) {
                // Never reads past the blob's end: with 200 of 250 bytes received and chunks of
                // 100, it asks for 50.
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, header->size - received));
                auto buf = free_buffer();
                buf->resize(want);
                auto n = co_await read_up_to_within(**stream, *buf, stall);
                if (!n && !n.error().stalled) {
                    cut = "receiving the blob failed: " + n.error().text;
                    break;
                }
                // A stall keeps the bytes that came before it.
                stalled_here = !n;
                const std::size_t got = n ? *n : n.error().got;
                // Cuts off the unfilled rest, which would otherwise be hashed and written as
                // zeros.
                buf->resize(got);
                // The previous append must be done before the next is started. This also bounds
                // memory: a fast provider cannot pile up chunks ahead of a slow disk.
                co_await settle();
                if (store_error) co_return local_failed("storing the blob failed", *store_error);
                if (got > 0) {
                    received += got;
                    std::shared_ptr<const Bytes> piece = std::move(buf);
                    auto append = blob.append(std::move(piece));
                    pending.emplace(async::spawn(ex, std::move(append)));
                    // Counts bytes as they are received; their append has only just been started.
                    const auto event = make_event(DownloadEvent::Kind::Progress, remote, done_bytes + received);
                    co_await emit(event);
                }
                if (stalled_here) break;
                // No stall and yet less than asked for: the stream ended before the announced
                // size.
                if (got < want) {
                    cut = fmt::format("the stream ended after {} of {} bytes", received, header->size);
                    break;
                }
            }
            // Each break leads here with an append possibly still running. It uses the partial
            // blob, which is destroyed on return, so it has to end first.
            co_await settle();
            // A store error goes before a stall or a cut: it is fatal, and trying another provider
            // would not help.
            if (store_error) co_return local_failed("storing the blob failed", *store_error);
            // What came stays for a resume.
            if (stalled_here) co_return std::unexpected(stalled());
            if (cut) co_return provider_failed(*cut);
            auto fin = co_await blob.finish();
            if (!fin) {
                // Wrong data is the provider's doing, so the next one gets a try. Other errors
                // here come from the store and end the download.
                if (fin.error().kind == StoreError::Kind::HashMismatch) co_return provider_failed(fin.error().to_string());
                co_return local_failed("completing the blob failed", fin.error());
            }
            co_return std::expected<void, Failure>{};
        }
        // Reached when the offsets disagreed in both rounds. Another provider may still succeed.
        co_return provider_failed("the partial blob changed during the download");
    }

    // Fetches one blob from the providers in order. A failure is returned, not yet reported.
    asio::awaitable<std::expected<void, DownloadEvent>> fetch_blob(const Hash& hash, std::uint64_t max_bytes) {
        auto present = co_await store->observe(hash);
        if (!present) co_return std::unexpected(local_error(two("checking the store failed", present.error().to_string())));
        // Nothing is requested and no event is sent. max_bytes does not apply, since it limits
        // only what providers announce.
        if (present->is_complete()) {
            done_bytes += present->size;
            co_return std::expected<void, DownloadEvent>{};
        }
        std::vector<std::string> failures;
        for (const auto& provider : providers) {
            // Each provider tried gives TryingProvider, then PartComplete or ProviderFailed; a
            // fatal failure skips the latter and ends in an Error event.
            const auto trying = make_event(DownloadEvent::Kind::TryingProvider, provider, done_bytes);
            co_await emit(trying);
            std::shared_ptr<PeerConnection> conn;
            std::vector<std::string> why;
            if (auto it = connections.find(provider); it != connections.end()) {
                conn = it->second;
            } else if (dialer) {
                auto c = co_await dialer->connect(provider);
                if (c) {
                    conn = *c;
                    // Only successful connects are remembered, so a provider that could not be
                    // reached is dialed again for the next blob.
                    connections.emplace(provider, conn);
                } else {
                    why.push_back("connecting failed: " + c.error());
                }
            } else {
                why.push_back("no connection to the provider");
            }
            if (conn) {
                auto r = co_await fetch_from(*conn, hash, max_bytes);
                if (r) {
                    auto size = co_await store->observe(hash);
                    // The blob is complete by now, so a failed lookup only leaves the byte count
                    // short.
                    if (size) done_bytes += size->size;
                    const auto complete = make_event(DownloadEvent::Kind::PartComplete, provider, done_bytes);
                    co_await emit(complete);
                    co_return std::expected<void, DownloadEvent>{};
                }
                if (r.error().fatal) co_return std::unexpected(local_error(std::move(r.error().causes)));
                why = std::move(r.error().causes);
            }
            // Copied before why is moved into the event below. The final DownloadError carries
            // this one line for each provider, the ProviderFailed event all causes.
            failures.push_back(why.front());
            const auto failed = make_event(DownloadEvent::Kind::ProviderFailed, provider, done_bytes, std::move(why));
            co_await emit(failed);
        }
        if (failures.empty()) failures.push_back("no providers");
        co_return std::unexpected(make_event(DownloadEvent::Kind::DownloadError, NodeId{}, done_bytes, std::move(failures)));
    }

    asio::awaitable<std::expected<void, DownloadEvent>> run(const DownloadRequest& request) {
        const bool is_seq = request.format == BlobFormat::HashSeq;
        // The sequence blob has a limit of its own. For a hash sequence, request.max_bytes then
        // applies to each child separately and not to their sum.
        if (auto r = co_await fetch_blob(request.hash, is_seq ? options.max_hash_seq_bytes : request.max_bytes); !r) co_return r;
        if (!is_seq) co_return std::expected<void, DownloadEvent>{};
        auto seq_size = co_await store->observe(request.hash);
        if (!seq_size)
            co_return std::unexpected(local_error(two("reading the hash sequence failed", seq_size.error().to_string())));
        // A sequence that was already in the store has passed no size limit, so it is checked
        // before read_all brings it into memory. 96 bytes hold 3 hashes; 100 are refused, as 4
        // would be left over.
        if (seq_size->size % 32 != 0 || seq_size->size > options.max_hash_seq_bytes)
            co_return std::unexpected(local_error(two("reading the hash sequence failed",
                                                      fmt::format("a blob of {} bytes is not a hash sequence", seq_size->size))));
        auto seq = co_await store->read_all(request.hash);
        if (!seq) co_return std::unexpected(local_error(two("reading the hash sequence failed", seq.error().to_string())));
        // An empty sequence has no children and succeeds. A hash listed twice is found complete
        // the second time and its size is counted again.
        for (std::size_t i = 0; i + 32 <= seq->size(); i += 32) {
            Hash child;
            std::copy_n(seq->begin() + static_cast<std::ptrdiff_t>(i), 32, child.bytes.begin());
            // The first child that fails ends the download. Children finished before it stay in
            // the store, so a later download skips them.
            if (auto r = co_await fetch_blob(child, request.max_bytes); !r) co_return r;
        }
        co_return std::expected<void, DownloadEvent>{};
    }
};

Downloader::Downloader(std::shared_ptr<Store> store, std::shared_ptr<Dialer> dialer, DownloaderOptions options)
    : store_(std::move(store)), dialer_(std::move(dialer)), options_(options) {}

asio::awaitable<std::expected<void, DownloadEvent>> Downloader::download(
    DownloadRequest request, std::vector<NodeId> providers, DownloadSink sink,
    std::vector<std::shared_ptr<PeerConnection>> connections) {
    // Lives in this coroutine's frame. The nested coroutines refer to it, and all of them are
    // awaited before it goes away.
    Run run;
    run.store = store_;
    run.dialer = dialer_;
    run.options = options_;
    run.sink = std::move(sink);
    run.providers = std::move(providers);
    // Null handles are skipped. If two connections lead to the same peer, the first is kept, as
    // emplace does not replace an entry.
    for (auto& c : connections)
        if (c) run.connections.emplace(c->remote_id(), std::move(c));
    auto result = co_await run.run(request);
    if (!result) co_await run.emit(result.error());  // the download error, or the local error
    co_return result;
}

}  // namespace tdlib::blobs
