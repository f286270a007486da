#pragma once
// The blob transfer adapter: publishes content into the peer node's blob store under the tag of
// the clipboard entry it belongs to, issues fetch tickets naming this device as the provider, and
// fetches blobs by ticket from the device that provides them, retrying a failed download.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "td_core/ports/blob_transfer.hpp"
#include "td_infra/network/blob_ticket.hpp"
#include "td_infra/network/member_check.hpp"

namespace tdlib::blobs {
class Store;
class Downloader;
class TempTag;
}  // namespace tdlib::blobs

namespace tdlib::p2p {
class Endpoint;
}  // namespace tdlib::p2p

namespace td_infra::network::blobs {

// Download attempts of one fetch.
inline constexpr unsigned kMaxAttempts = 4;
// A progress checkpoint is logged every this many bytes of an attempt.
inline constexpr std::uint64_t kCheckpointBytes = 4'194'304;
// A progress sink hears of at least this many new bytes, unless its interval has passed.
inline constexpr std::uint64_t kSinkMinBytes = 262'144;

struct BlobTransferConfig {
    // Pauses before attempts 2, 3 and 4.
    std::array<std::chrono::milliseconds, kMaxAttempts - 1> retry_pauses{
        std::chrono::milliseconds(200), std::chrono::milliseconds(800), std::chrono::milliseconds(2000)};
    // The smallest interval between two sink calls that report fewer than kSinkMinBytes new bytes.
    std::chrono::milliseconds sink_min_interval{200};
    // A provider that sends nothing for this long fails the attempt.
    std::chrono::milliseconds stall_timeout{60'000};
};

// The name of the store tag that names an entry's latest blob.
std::string entry_tag_name(const td_core::EntryId& entry_id);
// The name of the store tag that keeps one blob of an entry alive until the entry is untagged.
std::string entry_blob_tag_name(const td_core::EntryId& entry_id, const td_core::BlobDigest& hash);

class BlobTransferAdapter final : public td_core::ports::BlobTransferPort {
public:
    // Blobs are fetched only from providers `provider_check` accepts (none without one).
    BlobTransferAdapter(std::shared_ptr<tdlib::blobs::Store> store, std::shared_ptr<tdlib::p2p::Endpoint> endpoint,
                        MemberCheck provider_check, BlobTransferConfig config = {});

    td_core::ports::BlobTransferResult<td_core::BlobDigest> publish(std::shared_ptr<const td_core::Bytes> bytes,
                                                                    td_core::EntryId entry_id) override;
    td_core::ports::BlobTransferResult<td_core::BlobDigest> publish_path(const std::filesystem::path& path,
                                                                         td_core::EntryId entry_id) override;
    td_core::ports::BlobTransferResult<td_core::ports::BlobFetchTicket> issue_ticket(const td_core::BlobDigest& hash) override;
    td_core::ports::BlobTransferResult<std::shared_ptr<const td_core::Bytes>> fetch(
        const td_core::ports::BlobFetchTicket& ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
        td_core::ports::BlobFetchProgressSink* progress) override;
    td_core::ports::BlobTransferResult<td_core::BlobDigest> fetch_to_path(
        const td_core::ports::BlobFetchTicket& ticket, td_core::EntryId entry_id, std::uint64_t max_bytes,
        const std::filesystem::path& target, td_core::ports::BlobFetchProgressSink* progress) override;
    td_core::ports::BlobTransferResult<bool> has(const td_core::BlobDigest& hash) override;
    td_core::ports::BlobTransferResult<void> tag(const td_core::BlobDigest& hash, td_core::EntryId entry_id) override;
    td_core::ports::BlobTransferResult<void> untag(td_core::EntryId entry_id) override;
    std::expected<td_core::BlobDigest, td_core::BlobTransferError> ticket_hash(
        const td_core::ports::BlobFetchTicket& ticket) const override;

private:
    struct Fetch;
    td_core::ports::BlobTransferResult<void> set_raw_tag(std::string name, const td_core::BlobDigest& hash);
    // Gives the blob the entry's tag of its own, which later blobs of the entry leave in place.
    td_core::ports::BlobTransferResult<void> keep_for_entry(const td_core::BlobDigest& hash, const td_core::EntryId& entry_id);
    // Decodes the ticket, protects its blob with `held`, brings it into the local store and tags
    // it for the entry while `held` still protects it.
    td_core::ports::BlobTransferResult<TicketFields> fetch_held(const td_core::ports::BlobFetchTicket& ticket,
                                                                const td_core::EntryId& entry_id, std::uint64_t max_bytes,
                                                                td_core::ports::BlobFetchProgressSink* progress,
                                                                tdlib::blobs::TempTag& held);
    // Brings the ticket's blob into the local store, unless it is there already.
    td_core::ports::BlobTransferResult<void> fetch_into_store(const TicketFields& ticket, std::uint64_t max_bytes,
                                                              td_core::ports::BlobFetchProgressSink* progress);
    // Created by the first download and shared by every later one.
    std::shared_ptr<tdlib::blobs::Downloader> downloader();

    std::shared_ptr<tdlib::blobs::Store> store_;
    std::shared_ptr<tdlib::p2p::Endpoint> endpoint_;
    MemberCheck provider_check_;
    BlobTransferConfig config_;
    std::once_flag downloader_once_;
    std::shared_ptr<tdlib::blobs::Downloader> downloader_;
};

}  // namespace td_infra::network::blobs
