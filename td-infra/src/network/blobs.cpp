/*
 * Moves blobs between the local store and peers, and uses tags named after clipboard entries to
 * keep them. Publishing adds bytes or a file to the store and tags the result; a ticket is issued
 * only for a blob that is complete here. A fetch decodes its ticket, holds the blob with a
 * temporary tag, downloads it unless it is already present, tags it for the entry, and only then
 * reads or exports it. The store and the endpoint are shared by these steps, and one downloader,
 * built on first use, serves the fetches.
 */
#include "td_infra/network/blobs.hpp"
#include "td_infra/network/staggered_connect.hpp"

#include <fmt/format.h>

#include "tdlib/async/clock.hpp"
#include "tdlib/blobs/p2p.hpp"
#include "tdlib/blobs/protocol.hpp"
#include "tdlib/blobs/store.hpp"
#include "tdlib/blobs/transfer.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/log/span.hpp"
#include "tdlib/p2p/endpoint.hpp"

namespace td_infra::network::blobs {
namespace {

constexpr const char* kTarget = "td_infra::network::blobs";

using td_core::BlobDigest;
using td_core::BlobTransferError;
using td_core::ports::BlobTransferResult;
using Clock = std::chrono::steady_clock;
using Kind = tdlib::blobs::DownloadEvent::Kind;

// Returns only the unexpected part, which converts to an expected of any value type, so one helper
// serves all the methods here.
std::unexpected<BlobTransferError> failure(BlobTransferError::Kind kind, std::string detail = {}) {
    return std::unexpected(BlobTransferError{kind, std::move(detail)});
}

std::unexpected<BlobTransferError> internal(const tdlib::blobs::StoreError& e) {
    return failure(BlobTransferError::Kind::Internal, e.to_string());
}

tdlib::blobs::Hash store_hash(const BlobDigest& d) { return tdlib::blobs::Hash{d.bytes}; }

// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t ms_since(Clock::time_point start) {
    // The steady clock does not run backwards, so the difference is not negative for a start
    // already taken and the cast to unsigned cannot wrap.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// How the endpoint reaches the provider now, for log lines.
std::string connection_label(const tdlib::p2p::Endpoint& endpoint, const tdlib::p2p::EndpointId& provider) {
    const auto paths = endpoint.paths(provider);
    if (!paths) return "unknown";
    return staggered_connect::connection_type_label(paths);
}

}  // namespace

// Entry "e1" gives "td-clipboard-entry:e1". Untagging finds tags by this name alone, so a changed
// prefix would leave tags already stored out of its reach.
std::string entry_tag_name(const td_core::EntryId& entry_id) { return fmt::format("td-clipboard-entry:{}", entry_id.str()); }

// Adds "/" and the full hash in hex to the entry's tag name. The slash matters: untag deletes by
// the prefix that ends in it.
std::string entry_blob_tag_name(const td_core::EntryId& entry_id, const BlobDigest& hash) {
    return fmt::format("{}/{}", entry_tag_name(entry_id), store_hash(hash).to_hex());
}

BlobTransferAdapter::BlobTransferAdapter(std::shared_ptr<tdlib::blobs::Store> store,
                                         std::shared_ptr<tdlib::p2p::Endpoint> endpoint, MemberCheck provider_check,
                                         BlobTransferConfig config)
    : store_(std::move(store)),
      endpoint_(std::move(endpoint)),
      provider_check_(std::move(provider_check)),
      config_(config) {}

// Adds the bytes under the entry's tag, then gives the blob a tag of its own. If the second step
// fails the caller gets that error, although the bytes are already in the store.
BlobTransferResult<BlobDigest> BlobTransferAdapter::publish(std::shared_ptr<const td_core::Bytes> bytes,
                                                            td_core::EntryId entry_id) {
    // A null pointer is published as an empty blob, so the code below always has an object to
    // measure and hand on.
    if (!bytes) bytes = std::make_shared<const td_core::Bytes>();
    // Taken now because the pointer is moved into the store call, while the log line after it
    // still needs the size.
    const std::uint64_t length = bytes->size();
    auto span = TD_INFO_SPAN(kTarget, "publish", {"bytes", length});
    auto entered = span.enter();
    std::optional<std::string> tag = entry_tag_name(entry_id);
    const auto start = Clock::now();
    auto adding = store_->add_bytes(std::move(bytes), *tag);
    auto added = co_await std::move(adding);
    if (!added) co_return internal(added.error());
    TD_INFO(kTarget, "blob publish: add_bytes completed", {"bytes", length}, {"add_bytes_ms", ms_since(start)},
            {"blob_hash", added->hash.short_hex()}, {"tag", *tag});
    const BlobDigest digest{added->hash.bytes};
    auto kept = co_await keep_for_entry(digest, entry_id);
    if (!kept) co_return std::unexpected(kept.error());
    co_return digest;
}

BlobTransferResult<BlobDigest> BlobTransferAdapter::publish_path(const std::filesystem::path& path,
                                                                 td_core::EntryId entry_id) {
    auto span = TD_INFO_SPAN(kTarget, "publish_path", {"path", path.string()});
    auto entered = span.enter();
    std::optional<std::string> tag = entry_tag_name(entry_id);
    const auto start = Clock::now();
    // The parameter is a reference, so the caller must keep the path alive until this copy is
    // made; the store gets the copy.
    std::filesystem::path owned = path;
    auto importing = store_->import_path(std::move(owned), tdlib::blobs::ImportMode::Copy, *tag);
    auto imported = co_await std::move(importing);
    if (!imported) co_return internal(imported.error());
    TD_INFO(kTarget, "blob publish: add_path completed (streaming)", {"add_path_ms", ms_since(start)}, {"mode", "Copy"},
            {"blob_hash", imported->hash.short_hex()}, {"tag", *tag});
    const BlobDigest digest{imported->hash.bytes};
    auto kept = co_await keep_for_entry(digest, entry_id);
    if (!kept) co_return std::unexpected(kept.error());
    co_return digest;
}

// False sends a fetch to the network and makes issue_ticket answer NotFound, so a partly
// downloaded blob is never offered to a peer.
BlobTransferResult<bool> BlobTransferAdapter::has(const BlobDigest& hash) {
    auto span = TD_INFO_SPAN(kTarget, "has");
    auto entered = span.enter();
    auto observed = co_await store_->observe(store_hash(hash));
    if (!observed) co_return internal(observed.error());
    // A blob the store does not know has no chunks; a partial one lacks some.
    co_return observed->is_complete();
}

// Builds a ticket from the endpoint's addresses at the time of the call. Later address changes do
// not reach tickets already given out.
BlobTransferResult<td_core::ports::BlobFetchTicket> BlobTransferAdapter::issue_ticket(const BlobDigest& hash) {
    auto span = TD_INFO_SPAN(kTarget, "issue_ticket");
    auto entered = span.enter();
    auto present = co_await has(hash);
    if (!present) co_return std::unexpected(present.error());
    if (!*present) co_return failure(BlobTransferError::Kind::NotFound);

    // The provider as it is reachable now: its id alone while it knows no address yet.
    const PeerDialAddress self = to_peer_dial_address(endpoint_->dial_address());
    TicketFields fields;
    fields.provider = self.id;
    for (const auto& a : self.addrs) {
        // The ticket has room for one relay, so the first one wins. With relay A, relay B and one
        // IP address, the ticket carries A and the IP address: B fails this test, is no socket
        // address either, and is passed over.
        if (const auto* relay = std::get_if<RelayUrl>(&a); relay && !fields.relay) {
            fields.relay = *relay;
        } else if (const auto* ip = std::get_if<SocketAddress>(&a)) {
            SocketAddress plain = *ip;
            plain.scope_id = 0;  // not carried by the ticket
            fields.direct.insert(plain);
        }
    }
    fields.format = TicketFormat::Raw;
    fields.hash = hash;
    co_return encode_ticket(fields);
}

// The name is taken by value and moved into the store. The hash is a reference, but it is copied
// into the tag's value before the first suspension.
BlobTransferResult<void> BlobTransferAdapter::set_raw_tag(std::string name, const BlobDigest& hash) {
    const tdlib::blobs::HashAndFormat value{store_hash(hash), tdlib::blobs::BlobFormat::Raw};
    auto setting = store_->set_tag(std::move(name), value);
    auto set = co_await std::move(setting);
    if (!set) co_return internal(set.error());
    co_return std::expected<void, BlobTransferError>{};
}

BlobTransferResult<void> BlobTransferAdapter::keep_for_entry(const BlobDigest& hash, const td_core::EntryId& entry_id) {
    // The entry tag names one hash and the next blob of the same entry moves it; a tag of its
    // own keeps each blob until the entry lets them all go.
    auto setting = set_raw_tag(entry_blob_tag_name(entry_id, hash), hash);
    co_return co_await std::move(setting);
}

// Sets the blob's own tag before the entry's tag. If the second step fails, the blob is still kept
// by the first, and untag will find it.
BlobTransferResult<void> BlobTransferAdapter::tag(const BlobDigest& hash, td_core::EntryId entry_id) {
    auto span = TD_INFO_SPAN(kTarget, "tag");
    auto entered = span.enter();
    auto kept = co_await keep_for_entry(hash, entry_id);
    if (!kept) co_return std::unexpected(kept.error());
    auto setting = set_raw_tag(entry_tag_name(entry_id), hash);
    co_return co_await std::move(setting);
}

// Lets go of all blobs of the entry by deleting its tag and the tags below it. Finding none is a
// success, so a repeated call does no harm.
BlobTransferResult<void> BlobTransferAdapter::untag(td_core::EntryId entry_id) {
    auto span = TD_INFO_SPAN(kTarget, "untag");
    auto entered = span.enter();
    const std::string name = entry_tag_name(entry_id);
    // [name, name + "\0") holds that one name and no longer one that begins with it; the
    // blobs' own tags all begin with name + "/", which no other entry's names do (entry ids
    // hold no "/").
    std::pair<std::string, std::string> ranges[] = {{name, name + '\0'}, tdlib::blobs::prefix_range(name + '/')};
    std::uint64_t removed = 0;
    // For entry "e1" the first round deletes "td-clipboard-entry:e1" and leaves
    // "td-clipboard-entry:e12" alone; the second deletes the names that start with
    // "td-clipboard-entry:e1/". A failure in the second round does not bring back what the first
    // removed.
    for (auto& [from, to] : ranges) {
        auto deleting = store_->delete_tags(std::move(from), std::move(to));
        auto deleted = co_await std::move(deleting);
        if (!deleted) co_return internal(deleted.error());
        removed += *deleted;
    }
    TD_DEBUG(kTarget, "blob tag removed", {"removed", removed});
    co_return std::expected<void, BlobTransferError>{};
}

// Works on the ticket alone, without store or network. The whole ticket is decoded, so a bad
// address in it gives InvalidTicket even though only the hash is wanted.
std::expected<BlobDigest, BlobTransferError> BlobTransferAdapter::ticket_hash(
    const td_core::ports::BlobFetchTicket& ticket) const {
    auto fields = decode_ticket(ticket.bytes);
    if (!fields) return failure(BlobTransferError::Kind::InvalidTicket);
    return fields->hash;
}

// The common part of both fetches: decode, hold, download, tag. The hold goes out through a
// parameter because the caller still has to read or export the blob after this returns; the
// decoded fields are handed back so the caller need not decode the ticket again.
BlobTransferResult<TicketFields> BlobTransferAdapter::fetch_held(const td_core::ports::BlobFetchTicket& ticket,
                                                                 const td_core::EntryId& entry_id, std::uint64_t max_bytes,
                                                                 td_core::ports::BlobFetchProgressSink* progress,
                                                                 tdlib::blobs::TempTag& held) {
    auto fields = decode_ticket(ticket.bytes);
    if (!fields) co_return failure(BlobTransferError::Kind::InvalidTicket);
    // Keeps the blob from the store's collection until the caller is done with it.
    held = store_->temp_tag({store_hash(fields->hash), tdlib::blobs::BlobFormat::Raw});
    auto fetched = co_await fetch_into_store(*fields, max_bytes, progress);
    if (!fetched) co_return std::unexpected(fetched.error());
    // The entry's tag first: a collection between dropping `held` and tagging would take the blob.
    auto tagged = co_await tag(fields->hash, entry_id);
    if (!tagged) co_return std::unexpected(tagged.error());
    co_return std::move(*fields);
}

BlobTransferResult<std::shared_ptr<const td_core::Bytes>> BlobTransferAdapter::fetch(
    const td_core::ports::BlobFetchTicket& ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
    td_core::ports::BlobFetchProgressSink* progress) {
    auto span = TD_INFO_SPAN(kTarget, "fetch");
    auto entered = span.enter();
    // Lives in this frame, so the blob stays held until it has been read back, and is let go on
    // every way out.
    tdlib::blobs::TempTag held;
    auto fields = co_await fetch_held(ticket, entry_id, max_bytes, progress, held);
    if (!fields) co_return std::unexpected(fields.error());
    auto bytes = co_await store_->read_all(store_hash(fields->hash));
    // A failed read counts as Unavailable here, while a failed export in fetch_to_path counts as
    // Internal; callers that act on the kind will see the difference.
    if (!bytes) co_return failure(BlobTransferError::Kind::Unavailable, bytes.error().to_string());
    co_return std::make_shared<const td_core::Bytes>(std::move(*bytes));
}

BlobTransferResult<BlobDigest> BlobTransferAdapter::fetch_to_path(const td_core::ports::BlobFetchTicket& ticket,
                                                                  td_core::EntryId entry_id, std::uint64_t max_bytes,
                                                                  const std::filesystem::path& target,
                                                                  td_core::ports::BlobFetchProgressSink* progress) {
    auto span = TD_INFO_SPAN(kTarget, "fetch_to_path", {"target", target.string()});
    auto entered = span.enter();
    tdlib::blobs::TempTag held;
    auto fields = co_await fetch_held(ticket, entry_id, max_bytes, progress, held);
    if (!fields) co_return std::unexpected(fields.error());
    const auto start = Clock::now();
    // The target is read only after the download, so the caller must keep the referenced path
    // alive for that long.
    std::filesystem::path owned = target;
    auto exporting = store_->export_blob(store_hash(fields->hash), std::move(owned),
                                         tdlib::blobs::ExportOptions{.mode = tdlib::blobs::ExportMode::TryReference});
    auto exported = co_await std::move(exporting);
    if (!exported) co_return internal(exported.error());
    TD_INFO(kTarget, "blob fetch_to_path: export completed (TryReference)", {"hash", store_hash(fields->hash).short_hex()},
            {"bytes", *exported}, {"export_ms", ms_since(start)});
    co_return fields->hash;
}

// Fetches that start together get the same downloader: one builds it while the others wait. If
// building throws, the flag stays unset and the next call tries again. The stall timeout is fixed
// by that first build.
std::shared_ptr<tdlib::blobs::Downloader> BlobTransferAdapter::downloader() {
    std::call_once(downloader_once_, [this] {
        downloader_ = std::make_shared<tdlib::blobs::Downloader>(
            store_, std::make_shared<tdlib::blobs::EndpointDialer>(endpoint_),
            tdlib::blobs::DownloaderOptions{.stall_timeout = config_.stall_timeout});
    });
    return downloader_;
}

// The state of one fetch's download: the attempt's counters for the log lines and what the
// progress sink heard last.
struct BlobTransferAdapter::Fetch {
    // The endpoint here and the sink below are not owned, so both must stay alive for as long as
    // events can arrive.
    const tdlib::p2p::Endpoint& endpoint;
    tdlib::p2p::EndpointId provider;
    std::string hash;  // short form
    td_core::ports::BlobFetchProgressSink* sink;
    std::chrono::milliseconds sink_min_interval;

    // Across attempts.
    std::uint64_t reported = 0;
    // Empty until the sink has been called once, which lets the first count above zero through
    // without a wait.
    std::optional<Clock::time_point> reported_at;
    std::uint32_t total_tried = 0;

    // Of the current attempt.
    unsigned attempt = 0;
    Clock::time_point attempt_start;
    // The running total from the latest Progress event; the checkpoint below is the total at which
    // progress was last logged.
    std::uint64_t bytes = 0;
    std::uint64_t checkpoint = 0;
    std::uint32_t tried = 0;
    std::uint32_t provider_failures = 0;

    // Asked again for each log line, since the path to the provider can change during a download.
    std::string conn() const { return connection_label(endpoint, provider); }

    // Clears only what belongs to one attempt. What the sink last heard is kept, so a retry that
    // begins again at zero does not make the reported progress go backwards.
    void start_attempt(unsigned n) {
        attempt = n;
        attempt_start = Clock::now();
        bytes = checkpoint = 0;
        tried = provider_failures = 0;
    }

    // Counts, logs and passes progress on. It does not decide the fetch: whether an attempt
    // succeeded comes from the result of download(), not from the error events seen here.
    boost::asio::awaitable<void> on_event(tdlib::blobs::DownloadEvent e) {
        const auto provider_hex = tdlib::p2p::EndpointId{e.provider.bytes}.to_hex();
        switch (e.kind) {
            case Kind::TryingProvider:
                ++tried;
                TD_INFO(kTarget, "blob fetch: trying provider", {"hash", hash}, {"provider", provider_hex},
                        {"elapsed_ms", ms_since(attempt_start)}, {"attempt", attempt}, {"conn", conn()});
                break;
            case Kind::ProviderFailed:
                ++provider_failures;
                TD_WARN(kTarget, "blob fetch: provider failed (the downloader does not pass the cause on)", {"hash", hash},
                        {"provider", provider_hex}, {"elapsed_ms", ms_since(attempt_start)}, {"bytes_downloaded", bytes},
                        {"attempt", attempt}, {"conn", conn()});
                break;
            case Kind::PartComplete:
                TD_INFO(kTarget, "blob fetch: part complete", {"hash", hash}, {"bytes", bytes},
                        {"elapsed_ms", ms_since(attempt_start)}, {"attempt", attempt}, {"conn", conn()});
                break;
            case Kind::Progress:
                // Assigned and not added, because the event carries a total and not an increment.
                bytes = e.bytes;
                // The next mark is counted from the total just logged, not from a fixed grid. If
                // the first event already stands at 2.5 times kCheckpointBytes, one line is logged
                // and the next comes at 3.5 times.
                if (bytes >= checkpoint + kCheckpointBytes) {
                    TD_INFO(kTarget, "blob fetch: progress checkpoint", {"hash", hash}, {"bytes", bytes},
                            {"elapsed_ms", ms_since(attempt_start)}, {"attempt", attempt}, {"conn", conn()});
                    checkpoint = bytes;
                }
                co_await report(bytes);
                break;
            case Kind::DownloadError:
                TD_WARN(kTarget, "blob fetch: DownloadError signalled (split-strategy aggregate failure)", {"hash", hash},
                        {"elapsed_ms", ms_since(attempt_start)}, {"bytes_downloaded", bytes},
                        {"provider_failures", provider_failures}, {"tried_providers", tried}, {"attempt", attempt},
                        {"conn", conn()});
                break;
            case Kind::Error:
                TD_WARN(kTarget, "blob fetch: downloader Error event (error is the innermost cause)", {"hash", hash},
                        {"elapsed_ms", ms_since(attempt_start)}, {"bytes_downloaded", bytes},
                        {"provider_failures", provider_failures}, {"tried_providers", tried}, {"attempt", attempt},
                        {"conn", conn()}, {"error", innermost(e)});
                break;
        }
    }

    static std::string innermost(const tdlib::blobs::DownloadEvent& e) {
        // The last cause is the innermost one. The empty case is tested first because back() on an
        // empty list is undefined.
        return e.causes.empty() ? std::string("unknown error") : e.causes.back();
    }

    // Sink calls at least kSinkMinBytes or the interval apart, never with a count that is not
    // above the last one (so a retried attempt stays silent until it passes it).
    boost::asio::awaitable<void> report(std::uint64_t count) {
        if (!sink) co_return;
        // Held back only when both the bytes and the time fall short. After a report at 100, a
        // count of 100 + kSinkMinBytes goes out at once, while 101 has to wait for the interval.
        if (reported_at && count < reported + kSinkMinBytes && Clock::now() - *reported_at < sink_min_interval) co_return;
        // Still needed once the interval has passed: with 100 reported, a retry that stands at 40
        // would otherwise send a lower number.
        if (count <= reported) co_return;
        co_await sink->on_progress(count, std::nullopt);
        // Recorded after the sink has returned, so the interval runs from the end of its call and
        // a slow sink is not called again straight away.
        reported = count;
        reported_at = Clock::now();
    }
};

// Makes sure the blob is in the store: a local hit ends the work, otherwise the provider is
// checked, connected to once, and asked for the blob in up to kMaxAttempts attempts. Failures of
// the check, the connection and the download are all reported as Unavailable, each with its own
// detail text.
BlobTransferResult<void> BlobTransferAdapter::fetch_into_store(const TicketFields& ticket, std::uint64_t max_bytes,
                                                               td_core::ports::BlobFetchProgressSink* progress) {
    const tdlib::blobs::Hash hash = store_hash(ticket.hash);
    const std::string short_hash = hash.short_hex();
    auto present = co_await has(ticket.hash);
    if (!present) co_return std::unexpected(present.error());
    // Comes before the member check and the connection, so a blob already here needs no provider
    // at all. The progress sink is not called on this path.
    if (*present) {
        TD_INFO(kTarget, "blob fetch: local hit, skipping network", {"hash", short_hash});
        co_return std::expected<void, BlobTransferError>{};
    }

    // Shared because each attempt's event callback holds it too, so the counters last as long as
    // any callback that writes to them.
    auto state = std::make_shared<Fetch>(Fetch{*endpoint_, tdlib::p2p::EndpointId{ticket.provider.bytes}, short_hash,
                                               progress, config_.sink_min_interval});
    // A ticket comes from a peer's message: the device it names must be one of the space's.
    bool member = false;
    // Without a check function the answer stays false, so an adapter set up without one refuses
    // every provider.
    if (provider_check_) {
        auto checking = provider_check_(state->provider);
        member = co_await std::move(checking);
    }
    if (!member) {
        TD_WARN(kTarget, "blob fetch: provider is not a space member; not connecting", {"hash", short_hash},
                {"provider", state->provider.to_hex()});
        co_return failure(BlobTransferError::Kind::Unavailable, "provider is not a space member");
    }
    // One connection, no retry: the download's attempts all use it.
    const auto connect_start = Clock::now();
    auto dialing = endpoint_->connect(to_dial_address(ticket.provider_address()), std::string(tdlib::blobs::protocol::kAlpn));
    auto connected = co_await std::move(dialing);
    if (!connected) {
        const std::string error = connected.error().to_string();
        TD_WARN(kTarget, "blob fetch: endpoint.connect failed", {"hash", short_hash}, {"elapsed_ms", ms_since(connect_start)},
                {"conn", state->conn()}, {"error", error});
        co_return failure(BlobTransferError::Kind::Unavailable, error);
    }
    TD_INFO(kTarget, "blob fetch: endpoint.connect ready, launching download", {"hash", short_hash},
            {"elapsed_ms", ms_since(connect_start)}, {"conn", state->conn()});
    // Wrapped once, outside the loop. Each attempt passes on a copy of the pointer, so the
    // connection is still there for the next attempt after a failure.
    const auto connection = tdlib::blobs::wrap_connection(*connected);

    const auto download_start = Clock::now();
    std::uint64_t last_attempt_ms = 0;
    const tdlib::blobs::DownloadRequest request{
        hash, ticket.format == TicketFormat::HashSeq ? tdlib::blobs::BlobFormat::HashSeq : tdlib::blobs::BlobFormat::Raw,
        max_bytes};
    // The loop has no end condition of its own: it is left by the break on success or by the
    // return after the last failed attempt.
    for (unsigned attempt = 1;; ++attempt) {
        state->start_attempt(attempt);
        auto loader = downloader();
        // The lists are built anew each time because the download call takes them by move.
        std::vector<tdlib::blobs::NodeId> providers{tdlib::blobs::node_id(state->provider)};
        std::vector<std::shared_ptr<tdlib::blobs::PeerConnection>> connections{connection};
        tdlib::blobs::DownloadSink events = [state](tdlib::blobs::DownloadEvent e) { return state->on_event(std::move(e)); };
        auto downloading = loader->download(request, std::move(providers), std::move(events), std::move(connections));
        auto outcome = co_await std::move(downloading);
        last_attempt_ms = ms_since(state->attempt_start);
        // Adds without wrapping: at UINT32_MAX - 1 with 3 more tried, the sum would wrap to 1, so
        // it stays at UINT32_MAX. It comes before the break so that the successful attempt is
        // counted as well.
        state->total_tried = state->total_tried > UINT32_MAX - state->tried ? UINT32_MAX : state->total_tried + state->tried;
        if (outcome) break;

        // A DownloadError is given a fixed text; any other kind is described by its innermost
        // cause.
        const std::string cause = outcome.error().kind == Kind::DownloadError ? std::string("Download error")
                                                                              : Fetch::innermost(outcome.error());
        // Must stay ahead of the lookup below. Attempt 1 reads pause 0 and the last attempt
        // returns here, so retry_pauses needs at least kMaxAttempts - 1 entries.
        if (attempt >= kMaxAttempts) co_return failure(BlobTransferError::Kind::Unavailable, cause);
        const auto pause = config_.retry_pauses[attempt - 1];
        TD_WARN(kTarget, "blob fetch: retrying after Unavailable", {"hash", short_hash}, {"attempt", attempt},
                {"max_attempts", kMaxAttempts}, {"backoff_ms", static_cast<std::uint64_t>(pause.count())}, {"cause", cause});
        co_await tdlib::async::sleep(pause);
    }
    // download_ms covers all attempts and the pauses between them, last_attempt_ms only the final
    // one. A first attempt of 200 ms, a pause of 500 and a second attempt of 300 give about 1000
    // and 300. The byte count is that of the last attempt, while tried_providers adds up all of
    // them.
    TD_INFO(kTarget, "blob fetch: download complete", {"hash", short_hash}, {"bytes", state->bytes},
            {"last_attempt_ms", last_attempt_ms}, {"download_ms", ms_since(download_start)},
            {"connect_ms", static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(download_start - connect_start).count())},
            {"tried_providers", state->total_tried}, {"conn", state->conn()});
    co_return std::expected<void, BlobTransferError>{};
}

}  // namespace td_infra::network::blobs
