/*
 * Checks which representation of a clipboard snapshot is chosen for pasting and which for
 * previewing, and how a single representation is classed. Rows of plain strings become a
 * ClipboardSnapshot through snapshot_of, the policy ranks it, and ids turns the leftover ids back
 * into strings for comparison. The class test skips the snapshot and hands one representation at a
 * time to classify_representation. Both tests are tables, so a new rule usually needs just a new
 * row.
 */
#include "td_platform/clipboard/selection_policy.hpp"

#include <gtest/gtest.h>

namespace clipboard_selection_policy_test {

namespace {

using namespace td_platform::clipboard;
using td_core::RepresentationId;

struct R {
    std::string id, format;
    std::optional<std::string> mime;
    std::string data;
};

// Keeps the row's order. Several rows list the winner last, so a policy that simply took the first
// representation would fail.
ClipboardSnapshot snapshot_of(const std::vector<R>& reps) {
    ClipboardSnapshot s;
    for (const auto& r : reps) {
        // The constructor takes the bytes before the MIME type, the reverse of the field order in
        // R.
        s.representations.emplace_back(RepresentationId(r.id), r.format, td_core::Bytes(r.data.begin(), r.data.end()), r.mime);
    }
    return s;
}

std::vector<std::string> ids(const std::vector<RepresentationId>& v) {
    std::vector<std::string> out;
    for (const auto& i : v) out.push_back(i.str());
    return out;
}

// Each tie-break is isolated by making all earlier ones equal. With "same" under both "text" and
// "TEXT", b wins although its id is larger, since uppercase letters sort before lowercase and the
// format is compared before the id.
TEST(SelectRepresentationPolicyV1, PicksByScoreThenSizeFormatAndId) {
    // Small enough to preview ahead of html, while the 300,000-byte image in a later row loses the
    // preview even to plain text.
    const std::string png100k(100'000, 'p');
    struct Case {
        const char* name;
        std::vector<R> reps;
        std::string paste, preview;
        // Whatever is not pasted, best first. The previewed one stays in it when it differs from
        // the pasted one, as "i" does in the first row; empty representations are left out.
        std::vector<std::string> secondary;
    } cases[] = {
        {"html beats text beats image-from-file; small image-from-file previews",
         {{"t", "text", "text/plain", std::string(10, 't')}, {"h", "html", "text/html", std::string(400, 'h')},
          {"i", "image-from-file", "image/png", png100k}},
         "h", "i", {"t", "i"}},
        {"equal plain text: the smaller wins",
         {{"a", "text", "text/plain", "longer"}, {"b", "text", "text/plain", "short"}}, "b", "b", {"a"}},
        {"equal size: the smaller format id",
         {{"a", "text", "text/plain", "same"}, {"b", "TEXT", "text/plain", "same"}}, "b", "b", {"a"}},
        {"equal format and size: the smaller id",
         {{"z", "text", "text/plain", "same"}, {"y", "text", "text/plain", "same"}}, "y", "y", {"z"}},
        {"one image file named: an image previews over the file list",
         {{"f", "files", "text/uri-list", "file:///tmp/x.PNG"}, {"i", "image", "image/png", "img"}},
         "f", "i", {"i"}},
        {"two files named: the file list keeps the preview",
         {{"f", "files", "text/uri-list", "file:///tmp/x.png\nfile:///tmp/y.png"}, {"i", "image", "image/png", "img"}},
         "f", "f", {"i"}},
        {"empty representations are no candidates",
         {{"e", "html", "text/html", ""}, {"t", "text", "text/plain", "x"}}, "t", "t", {}},
        {"large image-from-file previews at 80, below plain text",
         {{"i", "image-from-file", "image/png", std::string(300'000, 'p')}, {"t", "text", "text/plain", "x"}},
         "t", "t", {"i"}},
        {"raw targets score lowest; links above them",
         {{"r", "STRING", std::nullopt, "x"}, {"l", "url", "application/x-url", "http://a"}}, "l", "l", {"r"}},
    };
    const SelectRepresentationPolicyV1 policy;
    for (const auto& c : cases) {
        auto s = policy.select(snapshot_of(c.reps));
        // Stops the test on failure, because the lines below dereference s.
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->paste_rep_id.str(), c.paste) << c.name;
        // The primary is expected to equal the paste choice in every row, even where the preview
        // differs.
        EXPECT_EQ(s->primary_rep_id.str(), c.paste) << c.name;
        EXPECT_EQ(s->preview_rep_id.str(), c.preview) << c.name;
        EXPECT_EQ(ids(s->secondary_rep_ids), c.secondary) << c.name;
    }
    // Both have a usable format and MIME type, so only their lack of data can cause the error.
    auto none = policy.select(snapshot_of({{"a", "text", "text/plain", ""}, {"b", "html", "text/html", ""}}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "no usable representations in snapshot");
}

TEST(SelectRepresentationPolicyV1, ClassifiesByMimeThenFormat) {
    struct Case {
        // "x" matches no format rule, leaving the MIME type to decide. The rows with "files" and
        // "my-uri-list" carry application/octet-stream, which settles nothing, so the format
        // decides there.
        std::string format;
        std::optional<std::string> mime;
        RepresentationClass want;
    } cases[] = {
        {"x", std::nullopt, RepresentationClass::Other},
        {"x", "TEXT/URI-LIST", RepresentationClass::FileList},
        {"x", "text/uri-list;charset=utf-8", RepresentationClass::FileList},
        {"x", "image/jpeg", RepresentationClass::Image},
        {"x", "Image/jpeg", RepresentationClass::Other},  // prefix tests are case-sensitive
        {"x", "TEXT/HTML", RepresentationClass::Rich},
        {"x", "text/rtf", RepresentationClass::Rich},
        {"x", "Text/Plain", RepresentationClass::PlainText},
        {"x", "application/x-moz-url", RepresentationClass::Link},
        {"files", "application/octet-stream", RepresentationClass::FileList},
        {"my-uri-list", "application/octet-stream", RepresentationClass::FileList},
        {"x", "application/octet-stream", RepresentationClass::Other},
        {"x", "text/csv", RepresentationClass::PlainText},
    };
    for (const auto& c : cases) {
        // Built without data, as the class has to come from the MIME type and format alone.
        td_core::clipboard::ClipboardRepresentation r(RepresentationId("i"), c.format, {}, c.mime);
        EXPECT_EQ(classify_representation(r), c.want) << c.format << " " << c.mime.value_or("-");
    }
}

}  // namespace

}  // namespace clipboard_selection_policy_test
