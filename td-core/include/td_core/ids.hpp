#pragma once
// Text identifiers of the domain. Each is its own type so an event id cannot be passed where a
// representation id is expected; the text is stored and exchanged unchanged.

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace td_core {

// Rust-style debug rendering of a text: double quotes around it, with \", \\, \n, \r, \t, \0 and
// other control characters escaped. Used where a display text shows a value in its debug form.
std::string debug_quoted(std::string_view text);

template <class Tag>
class TextId {
public:
    TextId() = default;
    explicit TextId(std::string value) : value_(std::move(value)) {}
    explicit TextId(std::string_view value) : value_(value) {}
    explicit TextId(const char* value) : value_(value) {}

    const std::string& str() const noexcept { return value_; }
    std::string into_string() && { return std::move(value_); }
    bool empty() const noexcept { return value_.empty(); }

    // The debug form, e.g. DeviceId("abc").
    std::string debug() const { return std::string(Tag::name) + "(" + debug_quoted(value_) + ")"; }

    friend bool operator==(const TextId&, const TextId&) = default;
    friend auto operator<=>(const TextId&, const TextId&) = default;

private:
    std::string value_;
};

struct DeviceIdTag { static constexpr const char* name = "DeviceId"; };
struct SpaceIdTag { static constexpr const char* name = "SpaceId"; };
struct EntryIdTag { static constexpr const char* name = "EntryId"; };
struct EventIdTag { static constexpr const char* name = "EventId"; };
struct RepresentationIdTag { static constexpr const char* name = "RepresentationId"; };
struct BlobIdTag { static constexpr const char* name = "BlobId"; };

using DeviceId = TextId<DeviceIdTag>;
using SpaceId = TextId<SpaceIdTag>;
using EntryId = TextId<EntryIdTag>;
using EventId = TextId<EventIdTag>;
using RepresentationId = TextId<RepresentationIdTag>;
using BlobId = TextId<BlobIdTag>;

// A new random identifier: a version 4 UUID from the operating system's random source, in
// lower-case hyphenated form (36 characters).
std::string new_random_id();

}  // namespace td_core

template <class Tag>
struct std::hash<td_core::TextId<Tag>> {
    std::size_t operator()(const td_core::TextId<Tag>& id) const noexcept {
        return std::hash<std::string>{}(id.str());
    }
};

// Displays as the plain identifier text.
template <class Tag>
struct fmt::formatter<td_core::TextId<Tag>> : fmt::formatter<std::string_view> {
    auto format(const td_core::TextId<Tag>& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.str(), ctx);
    }
};
