/*
 * Words the errors that reading code reports when a JSON value does not fit the type asked for,
 * and turns the writer's tree into text or into a plain nlohmann tree. The error builders format a
 * message and attach a position, taken from the offending value or passed in by the caller. Both
 * text writers go through one guard that converts the JSON library's exceptions into an error
 * result. The plain copy borrows that guard too, so a string that is not UTF-8 gives the same
 * message whichever way a value is written.
 */
#include "tdlib/json/record.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "tdlib/text/utf8.hpp"

namespace tdlib::json {

Error invalid_type(const Value& found, std::string_view expected) {
    return Error::at(fmt::format("invalid type: {}, expected {}", found.describe(), expected), found.position());
}

Error invalid_value(const Value& found, std::string_view expected) {
    return Error::at(fmt::format("invalid value: {}, expected {}", found.describe(), expected), found.position());
}

Error invalid_length(std::size_t length, Position at, std::string_view expected) {
    return Error::at(fmt::format("invalid length {}, expected {}", length, expected), at);
}

// A string is quoted by its bare text, any other kind by its description: "blue" gives `blue`,
// while an object gives `map`.
Error unknown_variant(const Value& found, std::span<const std::string_view> accepted) {
    return unknown_variant(found.is_string() ? found.as_string() : found.describe(), found.position(), accepted);
}

// Two names give `red`, `green`; an empty span gives an empty string.
static std::string quoted_list(std::span<const std::string_view> names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += ", ";
        list += fmt::format("`{}`", names[i]);
    }
    return list;
}

Error unknown_variant(std::string_view found, Position at, std::span<const std::string_view> accepted) {
    return Error::at(fmt::format("unknown variant `{}`, expected one of {}", found, quoted_list(accepted)), at);
}

Error missing_field(std::string_view name, Position at) {
    return Error::at(fmt::format("missing field `{}`", name), at);
}

Error duplicate_field(std::string_view name, Position at) {
    return Error::at(fmt::format("duplicate field `{}`", name), at);
}

Error unknown_field(std::string_view name, Position at, std::span<const std::string_view> expected) {
    return Error::at(fmt::format("unknown field `{}`, expected one of {}", name, quoted_list(expected)), at);
}

// The value supplies only the position; its content stays out of the message.
Error untagged_mismatch(const Value& found, std::string_view enum_name) {
    return Error::at(fmt::format("data did not match any variant of untagged enum {}", enum_name), found.position());
}

namespace {
// dump() throws on text that is not UTF-8. Only the JSON library's own exceptions become errors
// here; others, such as a failed allocation, pass through to the caller.
template <class F>
Result<std::string> guarded_dump(F&& f) {
    try {
        return f();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error{e.what()});
    }
}
}  // namespace

Result<std::string> dump_compact(const Json& j) {
    return guarded_dump([&] { return j.dump(); });
}

Result<std::string> dump_pretty(const Json& j) {
    return guarded_dump([&] { return j.dump(2); });
}

namespace {
// Copies `j` into `out`; false, with the writer's own failure in `error`, at a text that is not
// UTF-8 (a key or a string value).
bool copy_tree(const Json& j, nlohmann::json& out, Error& error) {
    // The check comes first and is cheap to pass. On bad text the string is dumped alone just to
    // obtain the writer's message; the fixed message covers the case where that dump succeeds.
    auto text_ok = [&](const std::string& s) {
        if (tdlib::text::is_valid_utf8(s)) return true;
        auto dumped = guarded_dump([&] { return Json(s).dump(); });
        error = dumped ? Error{"invalid UTF-8 text"} : std::move(dumped.error());
        return false;
    };
    switch (j.type()) {
        case Json::value_t::object:
            out = nlohmann::json::object();
            for (const auto& [key, value] : j.items()) {
                // The key is checked before out[key] creates its slot, and the slot is then filled
                // in place by the recursion. The first failure stops the walk at every level.
                if (!text_ok(key) || !copy_tree(value, out[key], error)) return false;
            }
            return true;
        case Json::value_t::array:
            out = nlohmann::json::array();
            for (const auto& element : j) {
                // A null placeholder is appended and then filled in place. The reference from
                // back() stays valid because nothing more is pushed to this array until the
                // recursion returns.
                out.push_back(nullptr);
                if (!copy_tree(element, out.back(), error)) return false;
            }
            return true;
        case Json::value_t::string:
            if (!text_ok(j.get_ref<const std::string&>())) return false;
            out = j.get_ref<const std::string&>();
            return true;
        case Json::value_t::boolean: out = j.get<bool>(); return true;
        // Signed and unsigned integers are copied at their own type: 18446744073709551615 would
        // not survive a trip through int64_t, nor -1 through uint64_t.
        case Json::value_t::number_integer: out = j.get<std::int64_t>(); return true;
        case Json::value_t::number_unsigned: out = j.get<std::uint64_t>(); return true;
        case Json::value_t::number_float: out = j.get<double>(); return true;
        case Json::value_t::binary:
        case Json::value_t::discarded:
        case Json::value_t::null: out = nullptr; return true;
    }
    return true;
}
}  // namespace

// On failure the partly filled tree is dropped and only the error is returned.
Result<nlohmann::json> plain_tree(const Json& j) {
    nlohmann::json out;
    Error error;
    if (!copy_tree(j, out, error)) return std::unexpected(std::move(error));
    return out;
}

namespace detail {

std::string struct_expected(std::string_view name) { return fmt::format("struct {}", name); }

// A record whose array form may stop early gets a range: shortest 2 of 3 fields gives "struct Tail
// with 2 to 3 elements". When both numbers are equal the count is exact, with "element" for one
// field.
std::string struct_length_expected(std::string_view name, std::size_t shortest, std::size_t fields) {
    if (shortest < fields) return fmt::format("struct {} with {} to {} elements", name, shortest, fields);
    return fmt::format("struct {} with {} {}", name, fields, fields == 1 ? "element" : "elements");
}

}  // namespace detail
}  // namespace tdlib::json
