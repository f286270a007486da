// Clipboard text as other applications write it: text/uri-list entries, the first non-blank line
// the history shows, and the link addresses read out of a text or uri-list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "td_application/usecases/clipboard_history/list_entry_projections.hpp"
#include "td_core/clipboard/representation.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace clip = td_core::clipboard;
    namespace hist = td_application::usecases::clipboard_history;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const std::string& entry : clip::parse_uri_list(text)) {
        if (entry.empty() || entry.front() == '#' || text.find(entry) == std::string_view::npos) std::abort();
    }
    const auto line = clip::first_non_empty_line(text);
    if (line && (line->empty() || !inside(*line, text))) std::abort();
    const auto owned = hist::first_non_empty_line_owned(text);
    if (owned.has_value() != line.has_value()) std::abort();
    (void)clip::contains_whitespace(text);
    (void)hist::link_urls_for("text/uri-list", text);
    (void)hist::link_urls_for("text/plain", text);
    return 0;
}
