// Arbitrary bytes as an entry's representations (plain text, HTML, URI lists, other MIME types)
// through the search projection and the text pipeline. Beyond not crashing: the content is valid
// UTF-8, postings are sorted with unique tags, frequencies at least 1, masks within the five field
// bits, and a second run gives the same entry.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td_application/facade/search/projection.hpp"
#include "td_infra/search/pipeline.hpp"
#include "td_infra/search/text_extractor.hpp"
#include "td_infra/search/tokenizer.hpp"
#include "tdlib/text/utf8.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr const char* kMimeTypes[] = {"text/plain", "Text/Plain; charset=utf-8", "text/html", "text/uri-list",
                                      "file/uri-list", "image/png", "TEXT/HTML", "application/json"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using td_core::clipboard::PayloadState;
    using td_core::clipboard::SnapshotRepresentation;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Chunks separated by NUL: the first byte of each picks its MIME type (or none), the rest is
    // its inline data; the first chunk is the preview representation.
    std::vector<SnapshotRepresentation> reps;
    std::size_t start = 0;
    while (start < input.size() && reps.size() < 8) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        const std::string_view chunk = input.substr(start, end - start);
        start = end + 1;
        if (chunk.empty()) continue;
        const auto pick = static_cast<unsigned char>(chunk[0]) % (std::size(kMimeTypes) + 1);
        std::optional<std::string> mime;
        if (pick < std::size(kMimeTypes)) mime = kMimeTypes[pick];
        const std::string_view body = chunk.substr(1);
        auto rep = SnapshotRepresentation::create(td_core::RepresentationId("r" + std::to_string(reps.size())), "f",
                                                  mime, static_cast<std::int64_t>(body.size()),
                                                  td_core::Bytes(body.begin(), body.end()), std::nullopt,
                                                  PayloadState(PayloadState::Kind::Inline), std::nullopt);
        check(rep.has_value());
        reps.push_back(std::move(*rep));
    }

    td_core::clipboard::ClipboardEntry entry;
    entry.entry_id = td_core::EntryId("entry");
    entry.event_id = td_core::EventId("event");
    entry.title = "title";
    const auto content = td_application::facade::search::projection::build_searchable_content(
        entry, td_core::RepresentationId("r0"), reps);

    static constexpr std::array<std::uint8_t, 32> key{7};
    const td_infra::search::pipeline::SearchPipeline pipeline([] { return std::int64_t{0}; });
    if (content) {
        if (content->text) check(tdlib::text::is_valid_utf8(*content->text));
        if (content->html) check(tdlib::text::is_valid_utf8(*content->html));
        for (const auto* list : {&content->urls, &content->file_paths, &content->file_names})
            for (const auto& s : *list) check(tdlib::text::is_valid_utf8(s));
        auto a = pipeline.build_entry(*content, key);
        auto b = pipeline.build_entry(*content, key);
        check(a && b && *a == *b);
        for (std::size_t i = 0; i < a->postings.size(); ++i) {
            const auto& p = a->postings[i];
            check(p.term_freq >= 1 && p.field_mask >= 1 && p.field_mask <= 31);
            if (i > 0) check(a->postings[i - 1].term_tag < p.term_tag);
        }
    }

    // The text functions on the raw bytes, as lossy query text.
    const std::string text = tdlib::text::decode_utf8_lossy(input);
    (void)td_infra::search::text_extractor::html_to_text(text);
    for (const auto& [term, n] : td_infra::search::tokenizer::count_terms(text, true)) check(n >= 1 && !term.empty());
    return 0;
}
