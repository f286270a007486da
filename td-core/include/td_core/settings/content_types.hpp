#pragma once
// The six content-kind switches shared by the settings and a member's sync preferences; one JSON
// form for both: an object of six booleans, all required.

#include "tdlib/json/record.hpp"

namespace td_core {

struct ContentTypes {
    bool text = true;
    bool image = true;
    bool link = true;
    bool file = true;
    bool code_snippet = true;
    bool rich_text = true;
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
