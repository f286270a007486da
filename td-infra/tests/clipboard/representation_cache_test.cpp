/*
 * Checks a cache bounded both by entry count and by total bytes, and the helper that finds the
 * first id with a given status in put order. Putting an entry makes it Pending and the newest; its
 * status can then be changed separately. When a put breaks a bound, the status and the put order
 * together decide what is evicted.
 */
#include "td_infra/clipboard/representation_cache.hpp"

#include <gtest/gtest.h>

namespace clipboard_representation_cache_test {

namespace {

using td_core::Bytes;
using td_core::RepresentationId;
using td_infra::clipboard::representation_cache::CachedBytes;
using td_infra::clipboard::representation_cache::CachedBytesStatus;
using td_infra::clipboard::representation_cache::EntryMap;
using td_infra::clipboard::representation_cache::position_with_status;
using td_infra::clipboard::representation_cache::RepresentationCache;

RepresentationId id(int i) { return RepresentationId("r" + std::to_string(i)); }

TEST(PositionWithStatus, CountsIdsMissingFromTheMapAndFindsTheFirstMatch) {
    // id(1) is in the order but left out of the map, to show that a missing entry is passed over
    // and not treated as a match.
    std::deque<RepresentationId> order{id(0), id(1), id(2), id(3)};
    EntryMap entries;
    entries[id(0)] = CachedBytes{{}, CachedBytesStatus::Pending};
    entries[id(2)] = CachedBytes{{}, CachedBytesStatus::Spooled};
    entries[id(3)] = CachedBytes{{}, CachedBytesStatus::Spooled};
    // The result is an index into the order, so the missing id(1) still counts and the first
    // Spooled entry is at 2. id(3) matches too but comes later.
    EXPECT_EQ(position_with_status(order, entries, CachedBytesStatus::Spooled), 2u);
    EXPECT_EQ(position_with_status(order, entries, CachedBytesStatus::Pending), 0u);
    EXPECT_EQ(position_with_status(order, entries, CachedBytesStatus::Spooling), std::nullopt);
    EXPECT_EQ(position_with_status({}, entries, CachedBytesStatus::Pending), std::nullopt);
}

TEST(RepresentationCache, PutReplacesAndStatusOpsIgnoreUnknownIds) {
    RepresentationCache c(10, 100);
    c.put_now(id(1), td_core::share_bytes(Bytes(10, 1)));
    c.put_now(id(2), td_core::share_bytes(Bytes(20, 2)));
    c.set_status_now(id(1), CachedBytesStatus::Spooled);
    c.put_now(id(1), td_core::share_bytes(Bytes(5, 9)));  // back to Pending, now the newest
    EXPECT_EQ(c.status_of(id(1)), CachedBytesStatus::Pending);
    // The replaced entry's 10 bytes are taken off before the new 5 are counted: 20 + 5 = 25.
    EXPECT_EQ(c.current_bytes(), 25u);
    ASSERT_TRUE(c.get_now(id(1)));
    EXPECT_EQ(*c.get_now(id(1)), Bytes(5, 9));

    // Neither call may create an entry for the unknown id, which the size check below confirms.
    c.set_status_now(id(7), CachedBytesStatus::Spooled);
    c.remove_now(id(7));
    EXPECT_EQ(c.get_now(id(7)), nullptr);
    EXPECT_EQ(c.size(), 2u);
    c.remove_now(id(2));
    EXPECT_EQ(c.current_bytes(), 5u);
    EXPECT_EQ(c.get_now(id(2)), nullptr);
}

TEST(RepresentationCache, EvictsSpooledFirstThenOldestByPutOrder) {
    // Entry bound: exactly the bound is fine; one more evicts the oldest.
    RepresentationCache c(3, 1000);
    for (int i = 0; i < 3; ++i) c.put_now(id(i), td_core::share_bytes(Bytes(1, 0)));
    EXPECT_EQ(c.size(), 3u);
    (void)c.get_now(id(0));  // reading does not protect it
    c.put_now(id(3), td_core::share_bytes(Bytes(1, 0)));
    EXPECT_EQ(c.get_now(id(0)), nullptr);

    // A Spooled entry goes before older Pending and Spooling ones.
    c.set_status_now(id(1), CachedBytesStatus::Spooling);
    c.set_status_now(id(3), CachedBytesStatus::Spooled);
    // The cache holds 1 as Spooling, 2 as Pending and 3 as Spooled. The fourth entry breaks the
    // bound of 3, and id(3) goes although it is the newest of them.
    c.put_now(id(4), td_core::share_bytes(Bytes(1, 0)));
    EXPECT_EQ(c.get_now(id(3)), nullptr);
    EXPECT_TRUE(c.get_now(id(1)));
    EXPECT_TRUE(c.get_now(id(2)));
}

TEST(RepresentationCache, ByteBoundIsInclusiveAndAnOversizedPutEmptiesTheCache) {
    // The entry bound is set far out of reach so that only the bytes matter: 60 + 40 = 100 still
    // fits.
    RepresentationCache c(1000, 100);
    c.put_now(id(1), td_core::share_bytes(Bytes(60, 0)));
    c.put_now(id(2), td_core::share_bytes(Bytes(40, 0)));
    EXPECT_EQ(c.size(), 2u);
    c.set_status_now(id(2), CachedBytesStatus::Spooled);
    // The total rises to 201. Dropping the Spooled id(2) leaves 161 and dropping id(1) leaves 101,
    // still over 100, so the new entry has to go as well.
    c.put_now(id(3), td_core::share_bytes(Bytes(101, 0)));
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.current_bytes(), 0u);
    EXPECT_EQ(c.get_now(id(3)), nullptr);
}

}  // namespace

}  // namespace clipboard_representation_cache_test
