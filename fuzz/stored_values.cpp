// Values read back from the database, which another version, a damaged file or a hand edit may
// have left in any state: sync preferences JSON, identity fingerprints, content and snapshot
// hashes, transfer status, a selection's secondary representation ids and a representation row.
// The whole input is each text; split at NUL bytes it is also the columns of a row. What reads
// back must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "db/repositories/history_rows.hpp"
#include "td_core/clipboard/hash.hpp"
#include "td_core/file_transfer_status.hpp"
#include "td_core/identity_fingerprint.hpp"
#include "td_infra/db/repositories/space_member_repo.hpp"

namespace {

std::vector<std::string> columns(std::string_view text, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() + 1 < n) {
        const auto nul = text.find('\0');
        if (nul == std::string_view::npos) break;
        out.emplace_back(text.substr(0, nul));
        text.remove_prefix(nul + 1);
    }
    out.emplace_back(text);
    out.resize(n);
    return out;
}

template <class Hash>
void hash_round_trip(std::string_view text) {
    auto h = Hash::parse(text);
    if (!h) return;
    auto again = Hash::parse(h->to_string());
    if (!again || *again != *h) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace repos = td_infra::db::repositories;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto prefs = repos::decode_sync_preferences(text)) {
        auto encoded = repos::encode_sync_preferences(*prefs);
        if (!encoded) std::abort();
        auto back = repos::decode_sync_preferences(*encoded);
        if (!back || *back != *prefs) std::abort();
    }
    if (auto fp = td_core::IdentityFingerprint::parse(text)) {
        auto again = td_core::IdentityFingerprint::parse(fp->ungrouped());
        if (!again || *again != *fp || !td_core::IdentityFingerprint::matches(fp->as_str(), text)) std::abort();
    }
    hash_round_trip<td_core::clipboard::ContentHash>(text);
    hash_round_trip<td_core::clipboard::SnapshotHash>(text);
    if (auto status = td_core::FileTransferStatus::parse(text)) {
        if (status->as_str() != text) std::abort();
    }

    (void)repos::rows::selection_from_columns(columns(text, 6));

    auto c = columns(text, 9);
    repos::rows::RepresentationRow row;
    row.id = c[0];
    row.event_id = c[1];
    row.format_id = c[2];
    if (!c[3].empty()) row.mime_type = c[3];
    std::uint64_t n = 0;
    for (unsigned char ch : c[4]) n = n * 31 + ch;
    row.size_bytes = static_cast<std::int64_t>(n);
    if (!c[5].empty()) row.inline_data = tdlib::sqlite::Bytes(c[5].begin(), c[5].end());
    if (!c[6].empty()) row.blob_id = c[6];
    row.payload_state = c[7];
    if (!c[8].empty()) row.last_error = c[8];
    (void)repos::rows::into_representation(std::move(row));
    return 0;
}
