/*
 * Writes synthetic clipboard history straight into the tables, past the repositories. Four
 * statements prepared on one pooled connection run once per entry inside a single transaction,
 * giving each entry an event, a representation, an entry and a selection row tied together by ids
 * built from the same counter. The callback overload does the work; the string overload wraps its
 * text in a callback and forwards to it. Stored sizes are those of the plain text, even when
 * sealing changes the bytes written.
 */
#pragma once
// Fills a migrated database with `entries` one-text history entries through plain SQL: entry ids
// "fill-{i}", active time i, each with one inline "text/plain" representation holding `text` (or
// `text_of(i)`).
// With `seal` the inline data and titles are stored as the daemon stores them: seal(aad, plain).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "td_core/associated_data.hpp"
#include "td_infra/db/pool.hpp"
#include "td_infra/security/encrypting_entry_repository.hpp"

namespace td_bench {

using Seal = std::function<std::string(std::string_view aad, std::string_view plain)>;
using TextOf = std::function<std::string(std::int64_t)>;

// Ids depend on i alone and start at 0 on each call, so a second call on the same database repeats
// the ids of the first.
inline void fill_history(const td_infra::db::DbPool& pool, std::int64_t entries, const TextOf& text_of,
                         const Seal& seal = nullptr) {
    auto conn = pool.get().value();
    (void)conn->execute_batch("BEGIN");
    // There is no column list, so the values must match the table's columns in number and order;
    // the selection insert below has the same tie to the schema.
    auto ev = conn->prepare("INSERT INTO clipboard_event VALUES (?, ?, 'dev', ?)").value();
    // The text is bound as a string; the cast makes SQLite store it as a BLOB and not as TEXT.
    auto rep = conn->prepare("INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, mime_type, "
                             "size_bytes, inline_data, payload_state) VALUES (?, ?, 'text', 'text/plain', ?, "
                             "CAST(? AS BLOB), 'Inline')").value();
    auto en = conn->prepare("INSERT INTO clipboard_entry (entry_id, event_id, created_at_ms, title, total_size, "
                            "active_time_ms) VALUES (?, ?, ?, ?, ?, ?)").value();
    auto sel = conn->prepare("INSERT INTO clipboard_selection VALUES (?, ?, '', ?, ?, 'v1')").value();
    for (std::int64_t i = 0; i < entries; ++i) {
        const std::string text = text_of(i);
        const auto size = static_cast<std::int64_t>(text.size());
        // For i = 7 the rows are "fill-7", "ev-fill-7" and "r-fill-7", with time 7, so the highest
        // i is the newest entry.
        const auto id = fmt::format("fill-{}", i);
        (void)ev.bind_all("ev-" + id, i, "blake3v1:" + id);
        (void)ev.execute();
        (void)ev.reset();
        (void)rep.bind_all("r-" + id, "ev-" + id, size,
                           seal ? seal(td_core::representation_inline_aad(td_core::EventId("ev-" + id),
                                                                         td_core::RepresentationId("r-" + id)),
                                       text)
                                : text);
        (void)rep.execute();
        (void)rep.reset();
        const std::string title =
            seal ? seal(td_infra::security::encrypting_entry_repository::title_aad(td_core::EntryId(id)), "title")
                 : std::string("title");
        (void)en.bind_all(id, "ev-" + id, i, title, size, i);
        (void)en.execute();
        (void)en.reset();
        (void)sel.bind_all(id, "r-" + id, "r-" + id, "r-" + id);
        (void)sel.execute();
        (void)sel.reset();
    }
    (void)conn->execute_batch("COMMIT");
}

// Only this overload has a default text, so fill_history(pool, n) resolves here and stores "hi".
inline void fill_history(const td_infra::db::DbPool& pool, std::int64_t entries, const std::string& text = "hi",
                         const Seal& seal = nullptr) {
    fill_history(pool, entries, TextOf([&text](std::int64_t) { return text; }), seal);
}

}  // namespace td_bench
