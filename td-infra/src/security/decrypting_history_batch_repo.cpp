/*
 * Decrypts what the inner history repository returns, so that callers see titles, previews and
 * representations in the clear. read_page and get_delete_targets open the data they return and
 * keep a failure with the item it belongs to, while read_previews and delete_entries pass straight
 * through. page_totals opens previews only to learn which entries count, spreading the work over
 * several tasks that share one read-only list. The inner repository and the cipher are shared by
 * these calls.
 */
#include "td_infra/security/decrypting_history_batch_repo.hpp"

#include <algorithm>

#include "td_infra/security/decrypting_representation_repo.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"
#include "security/inline_seal.hpp"
#include "td_core/associated_data.hpp"
#include "tdlib/async/task.hpp"
#include "tdlib/log/log.hpp"

namespace td_infra::security {

using td_core::clipboard::SnapshotRepresentation;
using tdlib::error::Error;
using namespace inline_seal;

namespace decrypting_history_batch_repo {

using Repo = DecryptingHistoryBatchRepository;

// A failed read is returned as it is. Otherwise the items are changed in place, one after another,
// so their order and number stay as the inner repository gave them.
td_core::ports::Task<std::vector<td_core::ports::HistoryPageItem>> Repo::read_page(std::uint64_t limit,
                                                                                  std::uint64_t offset) {
    auto page = co_await inner_->read_page(limit, offset);
    if (!page) co_return page;
    for (auto& item : *page) {
        co_await encrypting_entry_repository::open_title(*cipher_, item.entry);
        // Skips a preview that already carries an error, which is kept, and an item that has no
        // preview.
        if (!item.preview || !*item.preview) continue;
        auto opened = co_await decrypting_representation_repo::open_representation(*cipher_, item.entry.event_id,
                                                                                  **item.preview);
        if (opened) {
            item.preview = std::optional(std::move(*opened));
        } else {
            // The error replaces this item's preview alone, so one entry that cannot be opened
            // does not cost the caller the whole page.
            item.preview = std::unexpected(std::move(opened.error()));
        }
    }
    co_return page;
}

namespace {

using Previews = std::vector<td_core::ports::HistoryPreview>;

// How many previews one task opens: enough that a task's start costs little beside its opens,
// few enough that a statistics call over thousands of entries uses every runtime thread.
constexpr std::size_t kPreviewsPerTask = 256;

// The totals of previews [first, last): an entry counts when its preview opens as read_page opens
// it (one without an inline preview always counts, as the page lists it).
boost::asio::awaitable<td_core::ports::HistoryTotals> open_and_count(std::shared_ptr<td_core::BlobCipherPort> cipher,
                                                                   std::shared_ptr<const Previews> previews,
                                                                   std::size_t first, std::size_t last) {
    td_core::ports::HistoryTotals totals;
    for (std::size_t i = first; i < last; ++i) {
        const auto& p = (*previews)[i];
        if (p.inline_data) {
            // The same associated data as open_representation uses, built from event id and
            // representation id; if the two differed, this count would drop entries that read_page
            // can show.
            const auto aad = td_core::representation_inline_aad(p.event_id, p.representation_id);
            auto plain = co_await cipher->decrypt(td_core::scope_label_space(), *p.inline_data, bytes_of(aad));
            // An entry that does not open adds neither to the item count nor to the size. The
            // plaintext itself is not used.
            if (!plain) continue;
        }
        ++totals.items;
        totals.size_bytes += p.size_bytes;
    }
    co_return totals;
}

}  // namespace

// Reads the previews once, splits them into ranges, counts each range in its own task and adds up
// the parts.
td_core::ports::Task<td_core::ports::HistoryTotals> Repo::page_totals(std::uint64_t limit) {
    auto read = co_await inner_->read_previews(limit);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Shared and const: the tasks read it at the same time without a lock, and each holds a
    // reference, so the list outlives this coroutine if it returns early.
    auto previews = std::make_shared<const Previews>(std::move(*read));
    // The opens run as tasks of their own, side by side on the runtime's threads.
    const auto ex = co_await boost::asio::this_coro::executor;
    std::vector<tdlib::async::JoinHandle<td_core::ports::HistoryTotals>> parts;
    // 600 previews give the ranges [0, 256), [256, 512) and [512, 600); std::min cuts the last one
    // short. With no previews no task starts and the totals stay zero.
    for (std::size_t first = 0; first < previews->size(); first += kPreviewsPerTask) {
        auto part = open_and_count(cipher_, previews, first, std::min(previews->size(), first + kPreviewsPerTask));
        parts.push_back(tdlib::async::spawn(ex, std::move(part)));
    }
    td_core::ports::HistoryTotals totals;
    for (auto& part : parts) {
        auto counted = co_await part.join();
        // A task that failed makes the whole call fail, since a sum without its range would be too
        // low. Previews that merely do not open are no failure here.
        if (!counted) co_return std::unexpected(Error::msg("counting the history failed: " + counted.error().to_string()));
        totals.items += counted->items;
        totals.size_bytes += counted->size_bytes;
    }
    co_return totals;
}

// Inline data comes back as stored, not opened.
td_core::ports::Task<std::vector<td_core::ports::HistoryPreview>> Repo::read_previews(std::uint64_t limit) {
    co_return co_await inner_->read_previews(limit);
}

td_core::ports::Task<std::vector<td_core::ports::HistoryDeleteTarget>> Repo::get_delete_targets(
    const std::vector<td_core::EntryId>& entry_ids) {
    auto targets = co_await inner_->get_delete_targets(entry_ids);
    if (!targets) co_return targets;
    for (auto& t : *targets) {
        if (!t.representations) continue;
        // The result, error included, goes into this target alone, so the other targets stay
        // usable. The event id must come from the target's key, because the inline data is bound
        // to it.
        t.representations = co_await decrypting_representation_repo::open_event_representations(
            *cipher_, t.key.event_id, std::move(*t.representations));
    }
    co_return targets;
}

td_core::ports::Task<std::vector<td_core::EntryId>> Repo::delete_entries(const std::vector<td_core::ports::HistoryEntryKey>& entries) {
    co_return co_await inner_->delete_entries(entries);
}

}  // namespace decrypting_history_batch_repo

}  // namespace td_infra::security
