/*
 * Checks the holder of the open master key. Copies of a session are handles to one shared slot, so
 * a key set or cleared through one copy is seen through the others, and a generation number counts
 * these changes.
 */
#include "td_infra/security/session.hpp"

#include <gtest/gtest.h>

namespace security_session_test {

using td_infra::security::session::EncryptionSession;

namespace {
td_core::MasterKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> a;
    a.fill(fill);
    return td_core::MasterKey(a);
}
}  // namespace

TEST(EncryptionSession, EmptySetReplaceClear) {
    EncryptionSession s;
    EXPECT_FALSE(s.is_ready());
    ASSERT_FALSE(s.get_master_key());
    EXPECT_EQ(s.get_master_key().error().to_string(), "encryption is not initialized");

    s.set_master_key(key_of(1));
    // Setting a key over another replaces it; no clear is needed in between.
    s.set_master_key(key_of(2));
    ASSERT_TRUE(s.get_master_key());
    EXPECT_EQ(*s.get_master_key(), key_of(2));

    s.clear();
    EXPECT_FALSE(s.is_ready());
    s.clear();  // clearing an empty session is allowed
    EXPECT_FALSE(s.is_ready());
}

TEST(EncryptionSession, HandlesShareOneSlot) {
    EncryptionSession a;
    EncryptionSession b = a;
    // Read before the changes, so that the check below does not depend on where the count starts.
    const auto g0 = a.generation();
    a.set_master_key(key_of(9));
    ASSERT_TRUE(b.is_ready());
    EXPECT_EQ(*b.get_master_key(), key_of(9));
    b.clear();
    EXPECT_FALSE(a.is_ready());
    // One step for the set through a and one for the clear through b, so both handles move the
    // same counter.
    EXPECT_EQ(a.generation(), g0 + 2);
    EXPECT_FALSE(EncryptionSession().is_ready()) << "a new session has its own slot";
}

}  // namespace security_session_test
