// What another X client hands us through a selection, without an X server: the TARGETS answer of
// any format and length, an INCR transfer chunk by chunk against a cap and a hold size, and text/uri-list data
// with the file URL helpers.
//
// Input: [format][cap: 2 bytes][announcement: 4 bytes]{[chunk length][chunk]}… — the same bytes
// are also read whole as a TARGETS value and as uri-list text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "clipboard/file_urls.hpp"
#include "clipboard/platform/linux/selection_data.hpp"

namespace x11 = td_platform::clipboard::platform::linux;
namespace urls = td_platform::clipboard::detail;

namespace {

bool has_dot_segment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg == "." || seg == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

void incr(std::span<const std::uint8_t> in) {
    if (in.size() < 6) return;
    const std::size_t cap = std::size_t{in[0]} | (std::size_t{in[1]} << 8);
    const std::size_t hold = cap / 2;
    x11::IncrReassembly r(cap, hold);
    r.start(in.subspan(2, 4));
    in = in.subspan(6);
    std::size_t total = 0, kept = 0;
    while (!in.empty()) {
        const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
        const auto chunk = in.subspan(1, n);
        in = in.subspan(1 + n);
        if (chunk.empty()) break;
        total += chunk.size();
        if (!r.wants(chunk.size())) continue;
        if (total > cap) std::abort();  // a chunk past the cap was fetched
        r.keep(chunk);
        kept += chunk.size();
    }
    const auto outcome = r.end();
    if (outcome == x11::IncrReassembly::Outcome::Complete && total > cap) std::abort();
    if (outcome == x11::IncrReassembly::Outcome::ReadAgain && (total > cap || r.total() != total)) std::abort();
    const auto out = std::move(r).take();
    if (out.size() > cap || (outcome == x11::IncrReassembly::Outcome::Complete && out.size() != kept)) std::abort();
    if (outcome != x11::IncrReassembly::Outcome::Complete && !out.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (!in.empty()) {
        const auto atoms = x11::atoms_of_targets(in[0], in.subspan(1));
        if (in[0] != 32 && !atoms.empty()) std::abort();
        if (in[0] == 32 && atoms.size() != (size - 1) / 4) std::abort();
    }
    incr(in);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::string& path : urls::local_paths_of_uri_list(text)) {
        (void)urls::path_extension(path);
        // A path we read back from a URL must make a URL that reads back as the same path.
        if (path.empty() || path.front() != '/' || has_dot_segment(path)) continue;
        auto url = urls::path_to_file_url(path);
        if (!url) continue;
        auto back = urls::url_to_local_path(*url, true);
        if (!back || *back != path) std::abort();
    }
    // Every local file named is one of the entries kept, as a file URL.
    const auto named = urls::files_of_uri_list(text);
    if (named.paths.size() > named.lines.size()) std::abort();
    for (std::string_view line : urls::split_lines(text)) {
        (void)urls::url_to_local_path(line, false);
        (void)urls::path_to_file_url(line);
    }
    return 0;
}
