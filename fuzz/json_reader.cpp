// The strict JSON reader over arbitrary bytes: parse, and decode as a few typed shapes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tdlib/json/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = tdlib::json::parse(text);
    if (!v) return 0;
    (void)tdlib::json::decode<std::map<std::string, std::vector<std::uint8_t>>>(*v);
    (void)tdlib::json::decode<std::vector<std::int64_t>>(*v);
    (void)v->describe();
    return 0;
}
