#pragma once
// Moving blobs between stores: the provider that serves a store's complete blobs, and the
// downloader that fetches blobs from a list of providers into a store, resuming what is there and
// checking every blob's hash before it counts as present.
//
// Both work over a small connection interface (a peer's proven id and bidirectional byte
// streams); the binding to the peer-to-peer endpoint implements it.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tdlib/blobs/store.hpp"

namespace tdlib::blobs {

// A peer's id: the public key its connection handshake proved.
struct NodeId {
    std::array<std::uint8_t, 32> bytes{};
    friend auto operator<=>(const NodeId&, const NodeId&) = default;
};

// Transport failures, as text.
template <class T>
using IoResult = std::expected<T, std::string>;

// One bidirectional stream.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) = 0;
    // Ends the sending side; the peer reads the end after the bytes written.
    virtual IoResult<void> finish() = 0;
    // Some bytes (at most `into.size()`), or nothing at the end of the stream.
    virtual boost::asio::awaitable<IoResult<std::optional<std::size_t>>> read(std::span<std::uint8_t> into) = 0;
};

class PeerConnection {
public:
    virtual ~PeerConnection() = default;
    virtual NodeId remote_id() const = 0;
    virtual boost::asio::awaitable<IoResult<std::unique_ptr<ByteStream>>> open_stream() = 0;
    // The next stream the peer opened; nothing once the connection has ended.
    virtual boost::asio::awaitable<std::optional<std::unique_ptr<ByteStream>>> accept_stream() = 0;
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

// Opens connections to providers on the transfer protocol.
class Dialer {
public:
    virtual ~Dialer() = default;
    virtual boost::asio::awaitable<IoResult<std::shared_ptr<PeerConnection>>> connect(const NodeId& provider) = 0;
};

// Decides whether a peer may fetch anything at all.
using AccessCheck = std::function<boost::asio::awaitable<bool>(const NodeId&)>;

struct ProviderOptions {
    // Bytes read from the store and written to the stream at a time.
    std::size_t chunk_bytes = 1 << 20;
};

// Serves the complete blobs of a store to peers the access check accepts. A refused peer's
// connection is closed before any stream is read.
class Provider : public std::enable_shared_from_this<Provider> {
public:
    Provider(std::shared_ptr<Store> store, AccessCheck access, ProviderOptions options = {});
    // Runs until the connection ends; each stream is served in a task of its own.
    boost::asio::awaitable<void> serve(std::shared_ptr<PeerConnection> conn);

private:
    std::shared_ptr<Store> store_;
    AccessCheck access_;
    ProviderOptions options_;
};

// The largest blob a download accepts unless its caller expects another size.
inline constexpr std::uint64_t kDefaultMaxBlobBytes = 500ull << 20;

struct DownloadRequest {
    Hash hash;
    // HashSeq: the blob and then every blob it lists.
    BlobFormat format = BlobFormat::Raw;
    // The largest size a provider may announce for a blob of the request (for a hash sequence,
    // for each blob it lists): a larger one is refused before a byte of it is written.
    std::uint64_t max_bytes = kDefaultMaxBlobBytes;
};

struct DownloadEvent {
    enum class Kind {
        TryingProvider,  // `provider`
        ProviderFailed,  // `provider`; `causes` says why, for diagnosis
        Progress,        // `bytes`: cumulative bytes present of the request
        PartComplete,    // one blob of the request is complete (`bytes` as in Progress)
        DownloadError,   // every provider failed for a blob: the download failed as a whole
        Error,           // a local failure, or a provider that stalled, ended the download;
                         // `causes` outermost first
    };
    Kind kind = Kind::Progress;
    NodeId provider;
    std::uint64_t bytes = 0;
    std::vector<std::string> causes;
};

// Called for every event in order and awaited before the download goes on.
using DownloadSink = std::function<boost::asio::awaitable<void>(DownloadEvent)>;

struct DownloaderOptions {
    // Bytes read from the stream and appended to the store at a time: with one chunk being
    // written while the next arrives, a download holds about two of them in memory.
    std::size_t chunk_bytes = 1 << 20;
    // The largest hash sequence read (a list of 32-byte hashes).
    std::uint64_t max_hash_seq_bytes = 32ull << 20;
    // A provider that sends nothing for this long while a response is due has stalled: the
    // download ends with an error (keeping what came), so that no provider can hold it for ever
    // while the connection itself stays alive.
    std::chrono::milliseconds stall_timeout{60'000};
};

class Downloader {
public:
    Downloader(std::shared_ptr<Store> store, std::shared_ptr<Dialer> dialer, DownloaderOptions options = {});

    // Downloads `request` from `providers` in order, using an open connection from `connections`
    // for a provider when one is given. Every outcome is also an event: the download succeeded
    // when the result holds a value (the last event was then a part complete, or none when
    // everything was present already).
    boost::asio::awaitable<std::expected<void, DownloadEvent>> download(
        DownloadRequest request, std::vector<NodeId> providers, DownloadSink sink,
        std::vector<std::shared_ptr<PeerConnection>> connections = {});

private:
    struct Run;
    std::shared_ptr<Store> store_;
    std::shared_ptr<Dialer> dialer_;
    DownloaderOptions options_;
};

}  // namespace tdlib::blobs
