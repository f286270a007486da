/*
 * Runs representations of chosen size and mime type through the normalizer and checks which of
 * three results comes out: the whole payload inline, a staged row with a short preview, or a
 * staged row without bytes. The choice depends on size first and on the mime type only above the
 * inline bound. A second test measures the preview itself, which is counted in characters for
 * valid UTF-8 and in bytes for anything else.
 */
#include "td_infra/clipboard/normalizer.hpp"

#include <gtest/gtest.h>

namespace clipboard_normalizer_test {


namespace {

using td_core::Bytes;
using td_core::RepresentationId;
using td_core::clipboard::ClipboardRepresentation;
using td_core::clipboard::PayloadState;
using td_infra::clipboard::normalizer::ClipboardNormalizer;

// Uses the default configuration, so the 16384-byte bound in the table is the default one.
ClipboardNormalizer make() {
    return ClipboardNormalizer(std::make_shared<td_core::clipboard::ClipboardStorageConfig>());
}

// Names the result by its state and by whether it carries bytes. Anything that is not Inline
// counts as staged here, so the state itself is not checked further.
std::string strategy(const td_core::clipboard::SnapshotRepresentation& r) {
    if (r.payload_state().is(PayloadState::Kind::Inline)) return "inline";
    return r.inline_data() ? "staged_with_preview" : "staged";
}

TEST(Normalizer, StrategyByTheSizeAndTheMimeType) {
    struct Case {
        std::size_t size;
        std::optional<std::string> mime;
        std::string format;
        std::string expected;
    };
    // The bound is inclusive: 16384 bytes stay inline and 16385 do not. Above it, the mime type
    // decides on the preview and is matched by case, so "TEXT/PLAIN" gets none. A missing type
    // gets none either, even when the format is "text".
    const Case cases[] = {
        {16384, "text/plain", "text", "inline"},
        {0, std::nullopt, "text", "inline"},
        {16385, "text/plain", "text", "staged_with_preview"},
        {20000, "application/json", "json", "staged_with_preview"},
        {20000, "image/svg+xml", "image", "staged_with_preview"},
        {20000, "application/xhtml+xml", "html", "staged_with_preview"},
        {20000, "application/octet-stream", "bin", "staged"},
        {20000, "TEXT/PLAIN", "text", "staged"},
        {20000, "Text/Plain", "text", "staged"},
        {20000, std::nullopt, "text", "staged"},
    };
    auto n = make();
    for (const auto& c : cases) {
        ClipboardRepresentation rep(RepresentationId("r1"), c.format, Bytes(c.size, 'a'), c.mime);
        auto out = n.normalize_now(rep);
        ASSERT_TRUE(out) << c.size;
        EXPECT_EQ(strategy(*out), c.expected) << c.size << " " << c.mime.value_or("-");
        // The row reports the full payload size even when it holds only a preview or nothing.
        EXPECT_EQ(out->size_bytes(), static_cast<std::int64_t>(c.size));
        EXPECT_EQ(out->mime_type(), c.mime);
        EXPECT_FALSE(out->blob_id());
        EXPECT_FALSE(out->last_error());
        if (c.expected == "inline") {
            EXPECT_EQ(out->inline_data()->size(), c.size);
        }
    }
}

TEST(Normalizer, PreviewCountsCharactersOfValidTextAndBytesOtherwise) {
    auto n = make();
    // 600 three-byte characters, then ASCII: 500 characters are 1500 bytes.
    std::string text;
    // 600 characters of 3 bytes take 1800 bytes, more than the 500-character preview reaches, so
    // the ASCII filler never enters it.
    for (int i = 0; i < 600; ++i) text += "\xE2\x82\xAC";
    text += std::string(20000 - text.size(), 'x');
    ClipboardRepresentation html(RepresentationId("h"), "html", Bytes(text.begin(), text.end()), "text/html");
    auto out = n.normalize_now(html);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->inline_data()->size(), 1500u);
    EXPECT_TRUE(out->payload_state().is(PayloadState::Kind::Staged));

    // Not UTF-8: the first 500 raw bytes, unchanged.
    Bytes raw(20000);
    // Yields the values 0xFF down to 0xF9, none of which can occur in UTF-8, so decoding fails at
    // the first byte.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xFF - i % 7);
    ClipboardRepresentation utf16(RepresentationId("u"), "text", raw, "text/plain; charset=utf-16");
    out = n.normalize_now(utf16);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out->inline_data(), Bytes(raw.begin(), raw.begin() + 500));

    // Shorter valid text than the preview length is kept whole (only reachable with a low bound).
    auto low = ClipboardNormalizer(std::make_shared<td_core::clipboard::ClipboardStorageConfig>(
        td_core::clipboard::ClipboardStorageConfig{.inline_threshold_bytes = 10}));
    // 20 bytes exceed the bound of 10 and are staged, yet fall short of 500 characters, so the
    // preview is the whole text.
    ClipboardRepresentation shortish(RepresentationId("s"), "text", Bytes(20, 'q'), "text/plain");
    out = low.normalize_now(shortish);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->inline_data()->size(), 20u);
}

}  // namespace

}  // namespace clipboard_normalizer_test
