#include "td_application/facade/search/stored_content.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include "td_application/facade/search/projection.hpp"

namespace td_application::facade::search::stored_content {
namespace {

using td_core::clipboard::PayloadState;
using td_core::clipboard::SnapshotRepresentation;

// The bytes of a stored representation: the row's own for an inline payload, the blob's for one
// stored as a blob; for one not settled yet, the captured bytes or those the cache or spool hold.
// Inline data of an unsettled payload is only its preview, never read as its content.
boost::asio::awaitable<std::expected<std::optional<td_core::Bytes>, std::string>> bytes_of(
    const StoredContentSources& sources, const SnapshotRepresentation& rep,
    const td_core::clipboard::ClipboardSnapshot* captured) {
    using Out = std::expected<std::optional<td_core::Bytes>, std::string>;
    const auto state = rep.payload_state().kind();
    if (state == PayloadState::Kind::Inline) co_return Out(rep.inline_data());
    if (state == PayloadState::Kind::BlobReady && rep.blob_id()) {
        auto blob = co_await sources.blobs->get(*rep.blob_id());
        if (!blob) co_return std::unexpected(blob.error().to_string());
        co_return Out(std::move(*blob));
    }
    if (state != PayloadState::Kind::Staged && state != PayloadState::Kind::Processing) co_return Out(std::nullopt);
    if (captured) {
        const auto& reps = captured->representations;
        const auto it = std::ranges::find_if(reps, [&](const auto& r) { return r.id() == rep.id(); });
        if (it != reps.end()) co_return Out(it->bytes());
    }
    if (!sources.unsettled) co_return Out(std::nullopt);
    auto resolved = co_await sources.unsettled->resolve(rep);
    if (!resolved) co_return std::unexpected(resolved.error().to_string());
    if (auto* inline_bytes = std::get_if<td_core::clipboard::ResolvedInlineBytes>(&*resolved))
        co_return Out(std::move(inline_bytes->bytes));
    // Written to a blob meanwhile.
    auto blob = co_await sources.blobs->get(std::get<td_core::clipboard::ResolvedStoredBlob>(*resolved).blob_id);
    if (!blob) co_return std::unexpected(blob.error().to_string());
    co_return Out(std::move(*blob));
}

}  // namespace

boost::asio::awaitable<LoadedContent> load_searchable_content(const StoredContentSources& sources,
                                                              td_core::clipboard::ClipboardEntry entry,
                                                              const td_core::clipboard::ClipboardSnapshot* captured) {
    auto reps = co_await sources.representations->get_representations_for_event(entry.event_id);
    if (!reps) co_return LoadedContent{std::nullopt, reps.error().to_string()};
    auto selection = co_await sources.selections->get_selection(entry.entry_id);
    if (!selection) co_return LoadedContent{std::nullopt, selection.error().to_string()};
    if (!*selection) co_return LoadedContent{};

    // Only the types the projection reads are worth their bytes (never an image's).
    std::vector<td_core::Bytes> held;
    held.reserve(reps->size());
    std::vector<projection::RepresentationContent> contents;
    contents.reserve(reps->size());
    for (const auto& rep : *reps) {
        std::optional<std::span<const std::uint8_t>> data;
        if (projection::is_searchable_type(rep.mime_type())) {
            auto bytes = co_await bytes_of(sources, rep, captured);
            if (!bytes) co_return LoadedContent{std::nullopt, std::move(bytes.error())};
            if (*bytes) data = held.emplace_back(std::move(**bytes));
        }
        contents.push_back({rep.id(), rep.mime_type(), data});
    }
    // The title is no searchable content of its own.
    entry.title.reset();
    co_return LoadedContent{projection::build_searchable_content(entry, (*selection)->preview_rep_id, contents)};
}

}  // namespace td_application::facade::search::stored_content
