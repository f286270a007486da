// Decoding what another client hands us through a selection, without an X server.
#include "clipboard/platform/linux/selection_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace clipboard_selection_data_test {

namespace x11 = td_platform::clipboard::platform::linux;

namespace {

// Turns words into bytes with the lowest byte first, whatever the host's byte order: 1001 (0x3E9)
// becomes E9 03 00 00.
std::vector<std::uint8_t> le32(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    return out;
}

// The stray byte makes 13 bytes: three whole items and a remainder that must neither become a
// fourth atom nor spoil the first three.
TEST(SelectionData, TargetsAnswerIsReadOnlyAsWholeThirtyTwoBitItems) {
    auto bytes = le32({7, 9, 11});
    EXPECT_EQ(x11::atoms_of_targets(32, bytes), (std::vector<std::uint32_t>{7, 9, 11}));
    bytes.push_back(0xff);  // a stray byte after the last item
    EXPECT_EQ(x11::atoms_of_targets(32, bytes), (std::vector<std::uint32_t>{7, 9, 11}));
    // The bytes still hold three valid items here, so an empty result can come only from the
    // format.
    for (std::uint8_t format : {0, 8, 16}) EXPECT_TRUE(x11::atoms_of_targets(format, bytes).empty()) << int(format);
    EXPECT_TRUE(x11::atoms_of_targets(32, {}).empty());
}

// Feeds a transfer as the reader does: each chunk's size first, its bytes only when wanted.
struct Fed {
    x11::IncrReassembly::Outcome outcome;
    std::vector<std::uint8_t> kept;
    std::size_t total;
    // Kept apart from total, which also counts chunks that were refused.
    std::size_t fetched;  // bytes handed over by the reader
};
Fed feed(x11::IncrReassembly r, const std::vector<std::uint8_t>& announcement,
         const std::vector<std::vector<std::uint8_t>>& chunks) {
    r.start(announcement);
    std::size_t fetched = 0;
    for (const auto& c : chunks) {
        // A refused chunk is skipped without ending the loop: later sizes must still be told to r,
        // or its total would stop short.
        if (!r.wants(c.size())) continue;
        fetched += c.size();
        r.keep(c);
    }
    const auto outcome = r.end();
    // Read before take(), which gives up r as an rvalue.
    const std::size_t total = r.total();
    return {outcome, std::move(r).take(), total, fetched};
}

TEST(SelectionData, IncrKeepsChunksUpToTheCapAndNeverFetchesPastIt) {
    using O = x11::IncrReassembly::Outcome;
    // Sizes 4, 6 and 1: a and b fill a cap of 10 exactly, and c is the byte too many.
    const std::vector<std::uint8_t> a{1, 2, 3, 4}, b{5, 6, 7, 8, 9, 10}, c{11};
    std::vector<std::uint8_t> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    struct Case {
        const char* name;
        // The hold limits only unannounced transfers: announced rows with hold 0 still complete.
        // An announcement is no upper limit either, as 6 announced and 10 received is Complete.
        std::size_t max, hold;
        std::vector<std::uint8_t> announcement;
        std::vector<std::vector<std::uint8_t>> chunks;
        O outcome;
        std::vector<std::uint8_t> kept;
        std::size_t fetched;
    } cases[] = {
        {"announced, within the cap", 10, 0, le32({6}), {a, b}, O::Complete, ab, 10},
        {"announced, the eleventh byte", 10, 0, le32({6}), {a, b, c}, O::TooLarge, {}, 10},
        {"announced above the cap: nothing fetched", 1000, 1000, le32({1001}), {a, b}, O::TooLarge, {}, 0},
        {"announced at the cap", 1000, 0, le32({1000}), {a}, O::Complete, a, 4},
        {"unannounced, within the hold", 10, 10, {}, {a}, O::Complete, a, 4},
        {"unannounced, past the hold: counted", 10, 5, {}, {a, b}, O::ReadAgain, {}, 4},
        {"unannounced, past the hold and the cap", 10, 5, {}, {a, b, c, a}, O::TooLarge, {}, 4},
        {"unannounced, a chunk above the cap", 3, 3, {}, {a}, O::TooLarge, {}, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const Fed f = feed(x11::IncrReassembly(t.max, t.hold), t.announcement, t.chunks);
        EXPECT_EQ(f.outcome, t.outcome);
        EXPECT_EQ(f.kept, t.kept);
        // Separates refusing from discarding: in the eleventh-byte row 10 bytes were fetched
        // before c was refused, yet none are kept.
        EXPECT_EQ(f.fetched, t.fetched);
    }
    // Read again with the counted size: everything up to the cap is kept.
    const Fed counted = feed(x11::IncrReassembly(10, 5), {}, {a, b});
    // Only the 4 bytes of a were fetched; the 6 of b were counted by size, giving the size for the
    // second read.
    EXPECT_EQ(counted.total, 10u);
    // The hold is still 5, so it is the third argument, 10, that lets b through this time.
    const Fed again = feed(x11::IncrReassembly(10, 5, counted.total), {}, {a, b});
    EXPECT_EQ(again.outcome, O::Complete);
    EXPECT_EQ(again.kept, ab);
}

}  // namespace

}  // namespace clipboard_selection_data_test
