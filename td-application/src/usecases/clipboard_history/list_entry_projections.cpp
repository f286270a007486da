/*
 * Builds the rows of the clipboard history list, and totals over it, from stored entries. Items
 * come either from a batch port in one read or, without it, from separate repositories entry by
 * entry; both give the same item type, which build_rows turns into rows. Entries whose selection
 * or preview cannot be read are skipped with a warning, and page reads on to fill the gap. File
 * sizes are looked up last, in one job on the blocking pool. The end of the code holds a separate
 * helper that walks a list of URLs for host names.
 */
#include "td_application/usecases/clipboard_history/list_entry_projections.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "td_core/clipboard/representation.hpp"
#include "tdlib/async/runtime.hpp"
#include "tdlib/log/log.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/url/url.hpp"

namespace td_application::usecases::clipboard_history {
namespace {

constexpr const char* kTarget = "td_application::usecases::clipboard_history::list_entry_projections";

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char holds for bytes above 127 on platforms where it is signed.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_absolute_url(std::string_view text) { return tdlib::url::Url::parse(text).has_value(); }

// A view into the given bytes without a copy or a check of the encoding. The bytes must outlive
// it.
std::string_view as_text(const td_core::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Stat-ed on the blocking pool, after the rows are built.
std::int64_t local_file_size(std::string_view entry) {
    // Gives -1 for whatever has no size to show: a line that is not a file URL, a URL without a
    // local path, or a file that cannot be stat-ed. The value 0 is thus left for files that are
    // really empty. It blocks, so it belongs in a pool job.
    auto url = tdlib::url::Url::parse(entry);
    if (!url || url->scheme() != "file") return -1;
    auto path = tdlib::url::file_url_to_path(*url);
    if (!path) return -1;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

// The detail for InvalidLimit is the sentence made by check_limit, for Repository the underlying
// error's text.
std::string ListEntryProjectionsError::to_string() const {
    switch (kind) {
        case Kind::InvalidLimit: return "Invalid limit: " + detail;
        case Kind::Repository: return "Repository error: " + detail;
    }
    return detail;
}

// Returns a copy, so the result may outlive the text it was taken from.
std::optional<std::string> first_non_empty_line_owned(std::string_view text) {
    auto line = td_core::clipboard::first_non_empty_line(text);
    if (!line) return std::nullopt;
    return std::string(*line);
}

// The content type must be lower case already, as build_rows passes it. A URI list gives its
// entries without the file ones. Plain text counts as links only if every non-blank line is a URL
// without whitespace: two URLs with a blank line between them give two links, while a further line
// "see also" makes the result empty.
std::optional<std::vector<std::string>> link_urls_for(std::string_view content_type_lower, std::string_view text) {
    if (content_type_lower.starts_with("text/uri-list")) {
        std::vector<std::string> links;
        for (auto& e : td_core::clipboard::parse_uri_list(text)) {
            if (!e.starts_with("file://")) links.push_back(std::move(e));
        }
        // A list of nothing but files has no links; the result is then absent, not an empty
        // vector.
        if (links.empty()) return std::nullopt;
        return links;
    }
    if (!content_type_lower.starts_with("text/plain")) return std::nullopt;
    std::vector<std::string> lines;
    bool all_urls = true;
    std::size_t start = 0;
    // The start may equal the size after a trailing newline. That last pass sees an empty line,
    // adds nothing and leaves by the break.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        const std::string_view line = tdlib::text::trim(raw);
        if (!line.empty()) {
            // The scan goes on after a miss, but one such line is enough to rule out the list as a
            // whole.
            if (tdlib::text::contains_whitespace(line) || !is_absolute_url(line)) all_urls = false;
            lines.emplace_back(line);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (!lines.empty() && all_urls) return lines;
    const std::string_view whole = tdlib::text::trim(text);
    if (!whole.empty() && !tdlib::text::contains_whitespace(whole) && is_absolute_url(whole)) {
        return std::vector<std::string>{std::string(whole)};
    }
    return std::nullopt;
}

ListEntryProjectionsUseCase::ListEntryProjectionsUseCase(
    std::shared_ptr<td_core::ports::ClipboardEntryRepositoryPort> entries,
    std::shared_ptr<td_core::ports::ClipboardSelectionRepositoryPort> selections,
    std::shared_ptr<td_core::ports::ClipboardRepresentationRepository> representations,
    std::shared_ptr<td_core::ports::ThumbnailRepositoryPort> thumbnails,
    std::shared_ptr<td_core::ports::FileTransferRepositoryPort> transfers,
    std::shared_ptr<td_core::ports::ClipboardHistoryBatchPort> pages, std::uint64_t max_limit)
    : entries_(std::move(entries)),
      selections_(std::move(selections)),
      representations_(std::move(representations)),
      thumbnails_(std::move(thumbnails)),
      transfers_(std::move(transfers)),
      pages_(std::move(pages)),
      max_limit_(max_limit) {}

namespace {

// Accepts 1 up to and including the maximum. With a maximum of 200, the limits 1 and 200 pass
// while 0 and 201 are refused.
std::optional<ListEntryProjectionsError> check_limit(std::uint64_t limit, std::uint64_t max_limit) {
    using Error = ListEntryProjectionsError;
    if (limit == 0) return Error{Error::Kind::InvalidLimit, fmt::format("Must be at least 1, got {}", limit)};
    if (limit > max_limit) return Error{Error::Kind::InvalidLimit, fmt::format("Must be at most {}, got {}", max_limit, limit)};
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<EntryProjection>, ListEntryProjectionsError>>
ListEntryProjectionsUseCase::execute(std::uint64_t limit, std::uint64_t offset) {
    // The rows of page without its next offset, so a caller that continues from here cannot see
    // how many stored entries were skipped.
    auto listed = co_await page(limit, offset);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return std::move(listed->rows);
}

boost::asio::awaitable<std::expected<EntryProjectionPage, ListEntryProjectionsError>> ListEntryProjectionsUseCase::page(
    std::uint64_t limit, std::uint64_t offset) {
    using Error = ListEntryProjectionsError;
    if (auto refused = check_limit(limit, max_limit_)) co_return std::unexpected(std::move(*refused));
    EntryProjectionPage out;
    // Counts stored entries read, not rows returned, so that the next page starts after the
    // skipped entries too.
    out.next_offset = offset;
    // A page short of its limit only at the end of the history: a client that stops at a short
    // page must not miss the entries after one that does not open.
    while (out.rows.size() < limit) {
        // Only the gap is read. With a limit of 10 and 2 of the first 10 entries skipped, the
        // second round asks for 2 more from 10 places further on.
        const std::uint64_t wanted = limit - out.rows.size();
        std::vector<td_core::ports::HistoryPageItem> items;
        if (pages_) {
            auto read = co_await pages_->read_page(wanted, out.next_offset);
            // An error in a later round fails the whole page, and rows built in earlier rounds are
            // dropped.
            if (!read) co_return std::unexpected(Error{Error::Kind::Repository, read.error().to_string()});
            items = std::move(*read);
        } else {
            auto listed = co_await entries_->list_entries(wanted, out.next_offset);
            if (!listed) co_return std::unexpected(Error{Error::Kind::Repository, listed.error().to_string()});
            items = co_await read_entry_by_entry(std::move(*listed));
        }
        // Taken before the items are moved into build_rows, and from the items and not the rows,
        // since skipped entries must advance the offset as well.
        const std::uint64_t read_count = items.size();
        out.next_offset += read_count;
        auto rows = co_await build_rows(std::move(items));
        std::move(rows.begin(), rows.end(), std::back_inserter(out.rows));
        // Fewer items than asked for means that the storage has run out. Comparing rows instead
        // would end the page at the first skipped entry.
        if (read_count < wanted) break;
    }
    TD_DEBUG(kTarget, "Listed clipboard entry projections", {"limit", limit}, {"offset", offset},
             {"projections", out.rows.size()});
    co_return out;
}

boost::asio::awaitable<std::expected<td_core::ports::HistoryTotals, ListEntryProjectionsError>>
ListEntryProjectionsUseCase::totals(std::uint64_t limit) {
    using Error = ListEntryProjectionsError;
    // The same bounds as for page, so both calls accept the same limits.
    if (auto refused = check_limit(limit, max_limit_)) co_return std::unexpected(std::move(*refused));
    if (!pages_) {
        // Over the newest `limit` entries in storage, as the batched count does: a page's refill
        // past entries that do not open is no part of what they hold.
        auto listed = co_await entries_->list_entries(limit, 0);
        if (!listed) co_return std::unexpected(Error{Error::Kind::Repository, listed.error().to_string()});
        auto read = co_await read_entry_by_entry(std::move(*listed));
        // Built as full rows so that entries that page would skip are left out of the count and of
        // the sum.
        auto rows = co_await build_rows(std::move(read));

        td_core::ports::HistoryTotals out;
        out.items = static_cast<std::int64_t>(rows.size());
        // Adds up the size of the preview representation, the same figure a row shows.
        for (const auto& row : rows) out.size_bytes += row.size_bytes;
        co_return out;
    }
    auto totals = co_await pages_->page_totals(limit);
    if (!totals) co_return std::unexpected(Error{Error::Kind::Repository, totals.error().to_string()});
    co_return *totals;
}

boost::asio::awaitable<std::vector<td_core::ports::HistoryPageItem>> ListEntryProjectionsUseCase::read_entry_by_entry(
    std::vector<td_core::clipboard::ClipboardEntry> entries) {
    std::vector<td_core::ports::HistoryPageItem> items;
    items.reserve(entries.size());
    for (auto& entry : entries) {
        // The entry is moved in first, so the lookups below must use item.entry and not the
        // emptied loop variable.
        td_core::ports::HistoryPageItem item{std::move(entry), {}, {}, {}, {}};
        item.selection = co_await selections_->get_selection(item.entry.entry_id);
        // Both layers are tested: the lookup has to succeed and has to find a selection. If not,
        // the preview stays at its empty default.
        if (item.selection && *item.selection) {
            item.preview = co_await representations_->get_representation(item.entry.event_id,
                                                                         (*item.selection)->preview_rep_id);
        }
        if (item.preview && *item.preview) {
            const auto& rep = **item.preview;
            // Thumbnails are asked for images alone, which saves a query for the other entries;
            // build_rows reads the field under the same condition.
            if (lower(rep.mime_type().value_or("")).starts_with("image/")) {
                item.thumbnail = co_await thumbnails_->get_thumbnail(rep.id());
            }
            // Asked only when there is a preview, because an entry without one gets no row that
            // could show the status.
            item.transfer = co_await transfers_->get_entry_transfer_status(item.entry.entry_id.str());
        }
        items.push_back(std::move(item));
    }
    co_return items;
}

boost::asio::awaitable<std::vector<EntryProjection>> ListEntryProjectionsUseCase::build_rows(
    std::vector<td_core::ports::HistoryPageItem> items) {
    std::vector<EntryProjection> rows;
    rows.reserve(items.size());
    // The file-list entries whose sizes are looked up afterwards, by row.
    std::vector<std::pair<std::size_t, std::vector<std::string>>> file_lists;
    // Skipped entries make the rows fewer than the items, so positions in one do not match
    // positions in the other.
    for (const auto& item : items) {
        const auto& entry = item.entry;
        const std::string& entry_id = entry.entry_id.str();
        if (!item.selection) {
            TD_WARN(kTarget, "Skipping entry due to selection lookup failure", {"entry_id", entry_id},
                    {"error", item.selection.error().to_string()});
            continue;
        }
        if (!*item.selection) {
            TD_WARN(kTarget, "Skipping entry without selection while listing projections", {"entry_id", entry_id});
            continue;
        }
        const auto& preview_id = (*item.selection)->preview_rep_id;
        // Checked after the selection, as the preview was looked up through it; an absent
        // selection would leave this field without meaning.
        if (!item.preview) {
            TD_WARN(kTarget, "Skipping entry due to preview representation lookup failure",
                    {"event_id", entry.event_id.str()}, {"preview_rep_id", preview_id.str()},
                    {"error", item.preview.error().to_string()});
            continue;
        }
        if (!*item.preview) {
            TD_WARN(kTarget, "Skipping entry because preview representation is missing",
                    {"event_id", entry.event_id.str()}, {"preview_rep_id", preview_id.str()});
            continue;
        }
        const auto& rep = **item.preview;
        // Used for comparisons only. The row itself shows the type in its stored spelling.
        const std::string mime_lower = lower(rep.mime_type().value_or(""));
        const bool is_image = mime_lower.starts_with("image/");

        EntryProjection row;
        row.id = entry_id;
        if (rep.inline_data()) {
            // The decoded text is a temporary, so the trimmed part is copied out within the same
            // expression. Invalid bytes do not cost the row its preview.
            row.preview = std::string(tdlib::text::trim(tdlib::text::decode_utf8_lossy(as_text(*rep.inline_data()))));
        } else if (is_image) {
            row.preview = fmt::format("Image ({} bytes)", rep.size_bytes());
        } else if (entry.title && !tdlib::text::trim(*entry.title).empty()) {
            row.preview = std::string(tdlib::text::trim(*entry.title));
        } else {
            row.preview = "Text content (full payload in background processing)";
        }
        row.content_type = rep.mime_type().value_or("unknown");

        if (is_image) {
            const auto& thumb = item.thumbnail;
            // Unlike a missing preview, a failed thumbnail lookup keeps the row; it merely goes
            // without a picture address and dimensions.
            if (!thumb) {
                TD_ERROR(kTarget, "Failed to fetch thumbnail metadata", {"error", thumb.error().to_string()},
                         {"entry_id", entry_id});
            } else if (*thumb) {
                row.thumbnail_url = fmt::format("/clipboard/thumbnails/{}", preview_id.str());
                row.image_width = static_cast<std::uint32_t>((*thumb)->original_width);
                row.image_height = static_cast<std::uint32_t>((*thumb)->original_height);
            }
        }

        if (rep.inline_data()) {
            const std::string_view text = as_text(*rep.inline_data());
            // The preview above tolerates bad bytes, but links and file lists are taken only from
            // valid UTF-8, where a replaced character would turn an address into a different one.
            const bool valid = tdlib::text::is_valid_utf8(text);
            if (valid) row.link_urls = link_urls_for(mime_lower, text);
            if (mime_lower.starts_with("text/uri-list")) {
                // Set for every inline URI list, also one with invalid text, whose sizes then stay
                // empty. For other types the field remains unset.
                row.file_sizes.emplace();
                // The row is not in the vector yet, but rows.size() is the index it will get:
                // nothing between here and the push_back skips the entry.
                if (valid) file_lists.emplace_back(rows.size(), td_core::clipboard::parse_uri_list(text));
            }
        }

        const auto state = rep.payload_state().kind();
        using Kind = td_core::clipboard::PayloadState::Kind;
        // There is more to load than the row shows if the content lies in a blob or is still
        // staged or being processed.
        row.has_detail = rep.blob_id().has_value() || state == Kind::Staged || state == Kind::Processing;

        // A failed status query costs the row its transfer fields and nothing else.
        const auto& status = item.transfer;
        if (!status) {
            TD_WARN(kTarget, "Failed to query file transfer summary for entry in list", {"entry_id", entry_id},
                    {"error", status.error().to_string()});
        } else if (*status) {
            row.file_transfer_status = std::string((*status)->status.as_str());
            row.file_transfer_reason = (*status)->failure_reason;
            row.file_transfers = (*status)->transfer_ids;
        }

        row.size_bytes = rep.size_bytes();
        row.captured_at = entry.created_at_ms;
        // Takes the creation time, as no other time of change is read from the entry; activity is
        // reported separately in active_time.
        row.updated_at = entry.created_at_ms;
        row.active_time = entry.active_time_ms;
        rows.push_back(std::move(row));
    }
    // Without file lists the trip to the pool is saved. The lists are copied into the job because
    // they are needed again below if it does not run.
    if (!file_lists.empty()) {
        // Every file of the page in one trip to the blocking pool; the job owns the lists.
        auto stat_all = [lists = file_lists] {
            std::vector<std::vector<std::int64_t>> sizes;
            sizes.reserve(lists.size());
            for (const auto& list : lists) {
                auto& of_list = sizes.emplace_back();
                // One size per line and in the same order, with -1 for lines that are not files,
                // so that a client can match sizes to lines by position.
                for (const auto& e : list.second) of_list.push_back(local_file_size(e));
            }
            return sizes;
        };
        auto sized = co_await tdlib::async::run_blocking(std::move(stat_all));
        for (std::size_t i = 0; i < file_lists.size(); ++i) {
            // The optional is dereferenced unchecked, which holds because a row enters file_lists
            // only after its file_sizes was set.
            auto& out = *rows[file_lists[i].first].file_sizes;
            if (sized) {
                out = std::move((*sized)[i]);
            } else {
                // The length still matches the list: three lines give three times -1.
                out.assign(file_lists[i].second.size(), -1);  // the pool is shutting down: sizes unknown
            }
        }
    }
    co_return rows;
}

}  // namespace td_application::usecases::clipboard_history

namespace td_application::usecases::list_entries {

// Returns the host of the next URL that has one, not the URL itself. Strings that do not parse and
// URLs without a host are passed over. The iterator is the caller's and is moved along, so
// repeated calls walk through the list.
std::optional<std::string> first_parsable_url(std::vector<std::string>::const_iterator& it,
                                              std::vector<std::string>::const_iterator end) {
    for (; it != end; ++it) {
        auto url = tdlib::url::Url::parse(*it);
        if (!url) continue;
        auto host = url->host();
        if (!host) continue;
        // Steps past the match before returning; otherwise the next call would find the same host
        // again.
        ++it;
        return std::string(*host);
    }
    // The iterator equals the end here, so a further call returns nothing as well.
    return std::nullopt;
}

}  // namespace td_application::usecases::list_entries
