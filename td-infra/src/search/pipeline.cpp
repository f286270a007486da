#include "td_infra/search/pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "td_infra/search/text_extractor.hpp"
#include "td_infra/search/tokenizer.hpp"
#include "tdlib/crypto/crypto.hpp"
#include "tdlib/text/unicode.hpp"
#include "tdlib/text/utf8.hpp"
#include "tdlib/time/time.hpp"
#include "tdlib/url/url.hpp"

namespace td_infra::search::pipeline {
namespace {

namespace text = tdlib::text;
using td_core::SearchField;

constexpr std::size_t kPreviewChars = 200;

std::optional<tdlib::url::Url> parse_trimmed(std::string_view item) {
    auto url = tdlib::url::Url::parse(text::trim(item));
    if (!url) return std::nullopt;
    return std::move(*url);
}

// Each string of a field is indexed up to the bound of a text.
void add_trimmed(std::vector<std::string>& out, std::string_view s) {
    const std::string_view t = text::trim(s);
    if (!t.empty()) out.emplace_back(text::take_chars(t, td_core::kSearchIndexedChars));
}

// The parts of one link or path (host, segments, query names, directories) share one bound of a
// text between them, as its address does.
class Parts {
public:
    explicit Parts(std::vector<std::string>& out) : out_(out) {}
    void add(std::string_view s) {
        const std::string_view t = text::trim(s);
        if (t.empty() || left_ == 0) return;
        const std::string_view kept = text::take_chars(t, left_);
        left_ -= text::count_chars(kept);
        out_.emplace_back(kept);
    }

private:
    std::vector<std::string>& out_;
    std::size_t left_ = td_core::kSearchIndexedChars;
};

// The links and files of one entry, in the order listed, until their indexed characters reach the
// entry's budget. Only the first characters of each are indexed, its parts taken from them alone:
// a line of any length (a data: URL of megabytes, a page's copy handler can set one) costs the index
// no more than a line of that bound, and a list of any number of lines no more than the budget.
class ListBudget {
public:
    bool spent() const { return left_ == 0; }
    // The part of `item` that is indexed (empty for a blank one).
    std::string_view take(std::string_view item) {
        const std::string_view kept = text::take_chars(text::trim(item), td_core::kSearchIndexedChars);
        left_ -= std::min(left_, text::count_chars(kept));
        return kept;
    }

private:
    std::size_t left_ = td_core::kSearchEntryListChars;
};

// The name, then its stem when it differs, then its extension.
void add_name_parts(std::vector<std::string>& out, std::string_view name) {
    add_trimmed(out, name);
    const auto [stem, ext] = text_extractor::split_extension(name);
    if (!stem.empty() && stem != name) add_trimmed(out, stem);
    if (!ext.empty()) add_trimmed(out, ext);
}

struct TagHash {
    std::size_t operator()(const td_core::SearchTermTag& t) const noexcept {
        std::size_t h;
        std::memcpy(&h, t.data(), sizeof h);  // the tag is already uniformly spread
        return h;
    }
};

}  // namespace

std::expected<td_core::SearchTermTag, td_core::SearchPipelineError> hmac_sha256(td_core::SearchKeyView key,
                                                                                std::span<const std::uint8_t> data) {
    // A 32-byte key always initialises the MAC; the error exists for the interface's sake.
    return tdlib::crypto::hmac_sha256(key, data);
}

SearchFields extract_fields(const td_core::SearchableContent& c) {
    SearchFields f;
    if (c.text) {
        f.text.emplace_back(text::take_chars(*c.text, td_core::kSearchIndexedChars));
    } else if (c.html) {
        const std::string extracted = text_extractor::html_to_text(*c.html);
        if (!extracted.empty()) f.html.emplace_back(text::take_chars(extracted, td_core::kSearchIndexedChars));
    }
    ListBudget budget;
    for (const auto& item : c.urls) {
        if (budget.spent()) break;
        if (!parse_trimmed(item)) continue;
        const std::string_view kept = budget.take(item);
        // The address as copied: a link pasted back, or a part of it, finds its entry.
        f.url.emplace_back(kept);
        // A link cut short may no longer parse (inside its host, say): its address still counts.
        const auto url = parse_trimmed(kept);
        if (!url) continue;
        Parts parts(f.url);
        if (auto host = url->host()) parts.add(*host);
        for (const auto& segment : url->path_segments()) parts.add(segment);
        for (const auto& [name, value] : url->query_pairs()) parts.add(name);
    }
    for (const auto& item : c.file_paths) {
        if (budget.spent()) break;
        const std::string_view kept = budget.take(item);
        if (kept.empty()) continue;
        f.path.emplace_back(kept);
        std::string path(kept);
        std::replace(path.begin(), path.end(), '\\', '/');
        const std::size_t last = path.rfind('/');
        if (last != std::string::npos) {
            Parts parts(f.path);
            std::size_t start = 0;
            while (start <= last) {
                const std::size_t slash = path.find('/', start);
                parts.add(std::string_view(path).substr(start, slash - start));
                start = slash + 1;
            }
        }
        add_name_parts(f.path, last == std::string::npos ? std::string_view(path) : std::string_view(path).substr(last + 1));
    }
    for (const auto& name : c.file_names) {
        if (budget.spent()) break;
        add_name_parts(f.file_name, budget.take(name));
    }
    return f;
}

std::optional<std::string> choose_preview(const td_core::SearchableContent& c) {
    if (c.text_preview) return c.text_preview;
    if (c.text) return std::string(text::take_chars(*c.text, kPreviewChars));
    if (c.html) {
        const std::string extracted = text_extractor::html_to_text(*c.html);
        if (!extracted.empty()) return std::string(text::take_chars(extracted, kPreviewChars));
    }
    if (!c.file_names.empty()) return std::string(text::take_chars(c.file_names.front(), kPreviewChars));
    if (!c.urls.empty()) {
        if (const auto url = parse_trimmed(c.urls.front()))
            if (auto host = url->host()) return std::string(*host);
    }
    return std::nullopt;
}

std::int64_t system_wall_clock_ms() {
    return tdlib::time::UtcDateTime::now().unix_millis();
}

td_core::SearchDocument SearchPipeline::build_document(const td_core::SearchableContent& c) const {
    td_core::SearchDocument d;
    d.entry_id = c.entry_id;
    d.event_id = c.event_id;
    d.active_time_ms = c.active_time_ms;
    d.captured_at_ms = c.captured_at_ms;
    d.file_type = c.file_type;
    d.file_extensions = c.file_extensions;
    std::sort(d.file_extensions.begin(), d.file_extensions.end());
    d.file_extensions.erase(std::unique(d.file_extensions.begin(), d.file_extensions.end()), d.file_extensions.end());
    d.mime_type = c.mime_type;
    d.indexed_at_ms = now_ms_();
    d.index_version = std::string(td_core::kSearchIndexVersion);
    d.text_preview = choose_preview(c);
    return d;
}

std::expected<std::vector<td_core::SearchPosting>, td_core::SearchPipelineError> SearchPipeline::build_postings(
    const td_core::SearchableContent& c, td_core::SearchKeyView key) const {
    const SearchFields fields = extract_fields(c);
    struct Acc {
        std::uint8_t mask = 0;
        std::uint32_t freq = 0;
    };
    std::unordered_map<td_core::SearchTermTag, Acc, TagHash> terms;
    const std::pair<const std::vector<std::string>*, SearchField> order[] = {
        {&fields.text, SearchField::Text}, {&fields.html, SearchField::Html}, {&fields.url, SearchField::Url},
        {&fields.path, SearchField::Path}, {&fields.file_name, SearchField::FileName},
    };
    for (const auto& [strings, field] : order) {
        const bool expand = field != SearchField::Text && field != SearchField::Html;
        for (const auto& s : *strings) {
            for (const auto& [term, count] : tokenizer::count_terms(s, expand, run_pieces_)) {
                auto tag = hmac_sha256(key, tdlib::crypto::as_bytes(term));
                if (!tag) return std::unexpected(tag.error());
                Acc& acc = terms[*tag];
                acc.mask |= static_cast<std::uint8_t>(field);
                acc.freq += count;  // wraps like the stored 32-bit counter
            }
        }
    }
    std::vector<td_core::SearchPosting> out;
    out.reserve(terms.size());
    for (const auto& [tag, acc] : terms) out.push_back({tag, c.entry_id, acc.mask, acc.freq});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.term_tag != b.term_tag ? a.term_tag < b.term_tag : a.field_mask < b.field_mask;
    });
    return out;
}

std::expected<td_core::SearchEntry, td_core::SearchPipelineError> SearchPipeline::build_entry(
    const td_core::SearchableContent& c, td_core::SearchKeyView key) const {
    td_core::SearchDocument document = build_document(c);
    auto postings = build_postings(c, key);
    if (!postings) return std::unexpected(postings.error());
    return td_core::SearchEntry{std::move(document), std::move(*postings)};
}

}  // namespace td_infra::search::pipeline
