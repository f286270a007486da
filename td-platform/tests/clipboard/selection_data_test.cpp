// Decoding what another client hands us through a selection, without an X server.
#include "clipboard/platform/linux/selection_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace x11 = td_platform::clipboard::platform::linux;

namespace {

std::vector<std::uint8_t> le32(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    return out;
}

TEST(SelectionData, TargetsAnswerIsReadOnlyAsWholeThirtyTwoBitItems) {
    auto bytes = le32({7, 9, 11});
    EXPECT_EQ(x11::atoms_of_targets(32, bytes), (std::vector<std::uint32_t>{7, 9, 11}));
    bytes.push_back(0xff);  // a stray byte after the last item
    EXPECT_EQ(x11::atoms_of_targets(32, bytes), (std::vector<std::uint32_t>{7, 9, 11}));
    for (std::uint8_t format : {0, 8, 16}) EXPECT_TRUE(x11::atoms_of_targets(format, bytes).empty()) << int(format);
    EXPECT_TRUE(x11::atoms_of_targets(32, {}).empty());
}

TEST(SelectionData, IncrReassemblesChunksUpToTheCap) {
    x11::IncrReassembly r(10);
    ASSERT_TRUE(r.start(le32({6})));
    const std::vector<std::uint8_t> a{1, 2, 3, 4}, b{5, 6, 7, 8, 9, 10}, c{11};
    EXPECT_EQ(r.add(a), false);
    EXPECT_EQ(r.room(), 6u);
    EXPECT_EQ(r.add(b), false);
    auto over = r.add(c);  // the eleventh byte
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().too_large);

    x11::IncrReassembly whole(10);
    ASSERT_TRUE(whole.start({}));  // no announcement
    EXPECT_EQ(whole.add(a), false);
    EXPECT_EQ(whole.add({}), true);
    EXPECT_EQ(std::move(whole).take(), a);
}

TEST(SelectionData, IncrAnnouncementAboveTheCapIsRefusedBeforeAnyChunk) {
    x11::IncrReassembly r(1000);
    auto started = r.start(le32({1001}));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().too_large);
    EXPECT_TRUE(x11::IncrReassembly(1000).start(le32({1000})));
}

}  // namespace
