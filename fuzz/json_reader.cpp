// The strict JSON reader over arbitrary bytes: parse, and decode as the typed records that the
// daemon reads from its files (settings, state files), a few generic shapes, and a nested record
// with arrays, maps, an enumeration and array forms, whose failures carry a path and a class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td_core/settings/settings.hpp"
#include "td_core/settings/setup_status.hpp"
#include "td_infra/migration_state.hpp"
#include "tdlib/json/record.hpp"

namespace shapes {

enum class Mode { Fast, Slow };
inline constexpr tdlib::json::EnumText<Mode> mode_texts[] = {{Mode::Fast, "fast"}, {Mode::Slow, "slow"}};
inline tdlib::json::EnumDesc<Mode> json_enum(tdlib::json::Tag<Mode>) { return {"Mode", mode_texts}; }

struct Leaf {
    std::uint8_t level = 0;
    std::optional<Mode> mode;
    std::optional<std::string> label;
    bool operator==(const Leaf&) const = default;
};
inline auto json_record(tdlib::json::Tag<Leaf>) {
    using tdlib::json::field;
    return tdlib::json::record<Leaf>("Leaf", field("level", &Leaf::level), field("mode", &Leaf::mode),
                                     field("label", &Leaf::label))
        .accept_array()
        .array_may_end_after(1);
}

struct Branch {
    std::vector<Leaf> leaves;
    std::map<std::string, Leaf> named;
    std::int64_t weight = 0;
    bool operator==(const Branch&) const = default;
};
inline auto json_record(tdlib::json::Tag<Branch>) {
    using tdlib::json::field;
    return tdlib::json::record<Branch>("Branch", field("leaves", &Branch::leaves),
                                       field("named", &Branch::named).otherwise({}), field("weight", &Branch::weight).otherwise(0))
        .accept_array();
}

struct Root {
    std::optional<Branch> branch;
    std::vector<Branch> more;
    std::uint64_t size = 0;
    bool operator==(const Root&) const = default;
};
inline auto json_record(tdlib::json::Tag<Root>) {
    using tdlib::json::field;
    return tdlib::json::record<Root>("Root", field("branch", &Root::branch), field("more", &Root::more).otherwise({}),
                                     field("size", &Root::size).otherwise(0));
}

}  // namespace shapes

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = tdlib::json::parse(text);
    (void)td_infra::migration_state::read_phase(text);
    if (!v) {
        if (!v.error().is_syntax() || !v.error().path.empty()) std::abort();
        return 0;
    }
    (void)tdlib::json::decode<std::map<std::string, std::vector<std::uint8_t>>>(*v);
    (void)tdlib::json::decode<std::vector<std::int64_t>>(*v);
    (void)tdlib::json::decode<td_core::SetupStatus>(*v);
    if (auto s = tdlib::json::decode<td_core::Settings>(*v)) (void)td_core::write_settings_json(*s);
    (void)v->describe();

    auto root = tdlib::json::decode<shapes::Root>(*v);
    if (!root) {
        // Every reader failure says where it is.
        if (root.error().line == 0) std::abort();
        (void)root.error().to_string();
        return 0;
    }
    // What was read writes and reads back the same.
    auto written = tdlib::json::write_compact(*root);
    if (!written) std::abort();  // parsed texts are UTF-8, so writing them cannot fail
    auto again = tdlib::json::read<shapes::Root>(*written);
    if (!again || !(*again == *root)) std::abort();
    return 0;
}
