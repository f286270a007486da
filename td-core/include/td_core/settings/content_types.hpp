#pragma once
// The six content-kind switches shared by the settings and a member's sync preferences; one JSON
// form for both: an object of six booleans, all required.

#include <optional>

#include "tdlib/json/record.hpp"

namespace td_core {

// A change to some of the six switches: a present value replaces the switch, an absent one keeps it.
struct ContentTypesPatch {
    std::optional<bool> text;
    std::optional<bool> image;
    std::optional<bool> link;
    std::optional<bool> file;
    std::optional<bool> code_snippet;
    std::optional<bool> rich_text;
    friend bool operator==(const ContentTypesPatch&, const ContentTypesPatch&) = default;
};

struct ContentTypes {
    bool text = true;
    bool image = true;
    bool link = true;
    bool file = true;
    bool code_snippet = true;
    bool rich_text = true;

    void apply_patch(const ContentTypesPatch& patch) {
        if (patch.text) text = *patch.text;
        if (patch.image) image = *patch.image;
        if (patch.link) link = *patch.link;
        if (patch.file) file = *patch.file;
        if (patch.code_snippet) code_snippet = *patch.code_snippet;
        if (patch.rich_text) rich_text = *patch.rich_text;
    }
    friend bool operator==(const ContentTypes&, const ContentTypes&) = default;
};

inline auto json_record(tdlib::json::Tag<ContentTypes>) {
    using tdlib::json::field;
    return tdlib::json::record<ContentTypes>(
        "ContentTypes", field("text", &ContentTypes::text), field("image", &ContentTypes::image),
        field("link", &ContentTypes::link), field("file", &ContentTypes::file),
        field("code_snippet", &ContentTypes::code_snippet), field("rich_text", &ContentTypes::rich_text));
}

}  // namespace td_core
