#pragma once
// Fills a migrated database with `entries` one-text history entries through plain SQL: entry ids
// "fill-{i}", active time i, each with one inline "text/plain" representation holding `text`.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "td_infra/db/pool.hpp"

namespace td_bench {

inline void fill_history(const td_infra::db::DbPool& pool, std::int64_t entries, const std::string& text = "hi") {
    auto conn = pool.get().value();
    (void)conn->execute_batch("BEGIN");
    auto ev = conn->prepare("INSERT INTO clipboard_event VALUES (?, ?, 'dev', ?)").value();
    auto rep = conn->prepare("INSERT INTO clipboard_snapshot_representation (id, event_id, format_id, mime_type, "
                             "size_bytes, inline_data, payload_state) VALUES (?, ?, 'text', 'text/plain', ?, "
                             "CAST(? AS BLOB), 'Inline')").value();
    auto en = conn->prepare("INSERT INTO clipboard_entry (entry_id, event_id, created_at_ms, title, total_size, "
                            "active_time_ms) VALUES (?, ?, ?, 'title', ?, ?)").value();
    auto sel = conn->prepare("INSERT INTO clipboard_selection VALUES (?, ?, '', ?, ?, 'v1')").value();
    const auto size = static_cast<std::int64_t>(text.size());
    for (std::int64_t i = 0; i < entries; ++i) {
        const auto id = fmt::format("fill-{}", i);
        (void)ev.bind_all("ev-" + id, i, "blake3v1:" + id);
        (void)ev.execute();
        (void)ev.reset();
        (void)rep.bind_all("r-" + id, "ev-" + id, size, text);
        (void)rep.execute();
        (void)rep.reset();
        (void)en.bind_all(id, "ev-" + id, i, size, i);
        (void)en.execute();
        (void)en.reset();
        (void)sel.bind_all(id, "r-" + id, "r-" + id, "r-" + id);
        (void)sel.execute();
        (void)sel.reset();
    }
    (void)conn->execute_batch("COMMIT");
}

}  // namespace td_bench
