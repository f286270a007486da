#pragma once
// The searchable content of a 1000-character text, as the search benchmarks index it.

#include <string>

#include "td_core/search/search_records.hpp"

namespace td_bench {

inline td_core::SearchableContent thousand_char_text() {
    // Mixed prose: words, camel case, compounds, numbers, some accented and CJK characters.
    const std::string words[] = {"The",      "quarterly", "report-final.pdf", "shows",  "parseHTMLDocument",
                                 "growth",   "of",        "12.5%",            "café",   "東京タワー",
                                 "meeting",  "notes",     "user_id",          "résumé", "https://example.com/a"};
    // Mostly distinct words, as prose has: syllables combined by a fixed pattern.
    const char* syllables[] = {"ka", "lo", "mer", "tis", "van", "qu", "dre", "sol", "nix", "por", "ble"};
    std::string text;
    for (std::size_t i = 0; text.size() < 1100; ++i) {
        if (i % 5 == 4) {
            text += words[(i / 5) % std::size(words)] + " ";
            continue;
        }
        text += std::string(syllables[i % 11]) + syllables[(i * 7 + 3) % 11] + syllables[(i / 11) % 11] + " ";
    }
    td_core::SearchableContent c;
    c.entry_id = td_core::EntryId("entry");
    c.event_id = td_core::EventId("event");
    c.mime_type = "text/plain";
    // Exactly 1000 characters.
    std::string cut;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < 1000; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
        cut += text[i];
        while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) cut += text[++i];
    }
    c.text = cut;
    return c;
}

}  // namespace td_bench
