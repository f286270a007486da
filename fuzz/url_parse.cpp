// Fuzzes the URL parser, file URL conversion and form decoding with arbitrary bytes. Checks that a
// serialised URL parses back to itself and that file paths survive the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tdlib/url/form.hpp"
#include "tdlib/url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto url = tdlib::url::Url::parse(input)) {
        auto again = tdlib::url::Url::parse(url->href());
        if (!again || again->href() != url->href()) std::abort();
        (void)url->query_pairs();
        if (auto path = tdlib::url::file_url_to_path(*url)) {
            auto back = tdlib::url::path_to_file_url(*path);
            if (!back) std::abort();
            auto reparsed = tdlib::url::file_url_to_path(*back);
            if (!reparsed || *reparsed != *path) std::abort();
        }
    }
    (void)tdlib::url::decode_form(input);
    (void)tdlib::url::decode_form_strict(input);

    if (!input.empty() && input[0] == '/') {
        // Any absolute path comes back unchanged, unless it holds NUL or dot segments.
        if (auto url = tdlib::url::path_to_file_url(input)) {
            auto path = tdlib::url::file_url_to_path(*url);
            bool has_dot_segment = false;
            for (std::size_t i = 0; i < input.size(); ++i) {
                if (input[i] != '/') continue;
                auto rest = input.substr(i + 1);
                auto seg = rest.substr(0, rest.find('/'));
                if (seg == "." || seg == "..") has_dot_segment = true;
            }
            if (input.find('\0') == std::string_view::npos && !has_dot_segment && (!path || *path != input)) std::abort();
        }
    }
    return 0;
}
