// The exported surface: the last-error lifecycle and the symbol set.
#include "support.h"

#include <set>

TEST(LastError, EmptyBeforeAnyCallAndStable) {
    const char *p = quiltra_last_error();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    EXPECT_EQ(quiltra_last_error(), p);
    EXPECT_EQ(quiltra_init(), 1);
    EXPECT_EQ(quiltra_init(), 1);
}

TEST(LastError, FailureSetsAndInitEmpties) {
    const char *p = quiltra_last_error();
    EXPECT_EQ(quiltra_overlay(nullptr, "b.png", "o.png", 0, 0, 1.0f), 0);
    EXPECT_STREQ(p, "overlay: NULL input/output");
    EXPECT_EQ(quiltra_init(), 1);
    EXPECT_STREQ(p, "");
    EXPECT_EQ(quiltra_blend("a", nullptr, "o", 0.5f), 0);
    quiltra_cleanup();
    quiltra_cleanup();
    EXPECT_STREQ(p, "");
}
