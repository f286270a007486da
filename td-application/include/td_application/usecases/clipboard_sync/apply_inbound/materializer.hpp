#pragma once
// Fetches the blobs an inbound entry refers to: a blob bound to a representation goes back into
// that representation's bytes, a file goes into the local file cache and the entry's file lists
// are rewritten to name the local copies.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "td_application/facade/blob_transfer/blob_fetch_port.hpp"
#include "td_application/usecases/clipboard_sync/apply_inbound/ports.hpp"

namespace td_application::usecases::clipboard_sync::apply_inbound {

inline constexpr std::string_view kPeerBlobsDir = "peer-blobs";

// Replaces "/", ":", "\", U+0000..U+001F and U+007F..U+009F with "_", then trims white space and
// then "." at both ends. May return an empty text.
std::string sanitize_path_component(std::string_view component);

// The cache file name of a file reference: the last path component of `filename`, valid UTF-8,
// sanitized; "blob-<idx>" when that leaves nothing.
std::string blob_file_name(const std::optional<std::string>& filename, std::size_t idx);

// The longest name a file system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `name` (valid UTF-8) cut to at most `max_bytes` at a character boundary, its extension kept
// when the extension leaves room for some of the stem.
std::string shorten_file_name(std::string_view name, std::size_t max_bytes = kMaxFileNameBytes);

class InboundBlobMaterializer final : public BlobMaterializerPort {
public:
    // `file_cache_dir` must be absolute: the file lists name the cached files by file URL.
    InboundBlobMaterializer(std::filesystem::path file_cache_dir, std::shared_ptr<facade::blob_transfer::BlobFetchPort> fetch);

    // Files land in "peer-blobs/<entry_id>/" below the cache directory; `entry_id` is the local
    // entry's own id, so two entries never share a file.
    boost::asio::awaitable<std::expected<td_core::clipboard::ClipboardSnapshot, tdlib::error::Error>> materialize(
        std::string from_device, std::string entry_id, td_core::clipboard::ClipboardSnapshot snapshot,
        std::vector<payload_codec::BlobRef> refs) override;
    boost::asio::awaitable<void> release(std::string entry_id) override;

private:
    std::filesystem::path file_cache_dir_;
    std::shared_ptr<facade::blob_transfer::BlobFetchPort> fetch_;
};

}  // namespace td_application::usecases::clipboard_sync::apply_inbound
