#include <gtest/gtest.h>

#include "instlink/ElapsedTicks.h"
#include "instlink/MSIdentity.h"
#include "instlink_fixture.h"

TEST(Identity, DefaultsAndComparison) {
    CMSIdentity id;
    EXPECT_EQ(id, CMSIdentity(12, 3, 0));
    id.SetSourceID(2);
    EXPECT_NE(id, CMSIdentity(12, 3, 0));
    CMSIdentity copy = id;
    EXPECT_EQ(copy.GetSourceID(), 2);
}

TEST(Config, ReadsTheRegistryOnceAndWritesEachChange) {
    zx::test::TempRoot root;
    EXPECT_EQ(CMSConfig().GetIdentity(), CMSIdentity(12, 2, 1));
    {
        CMSConfig config;
        config.SetSystemID(13);
        config.SetSourceID(0);
        EXPECT_EQ(config.GetIdentity(), CMSIdentity(13, 0, 1));
    }
    CMSConfig again;
    EXPECT_EQ(again.GetIdentity(), CMSIdentity(13, 0, 1));
    CRegistryKey settings(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
    int value = 0;
    EXPECT_EQ(settings.Read("SystemID", value), 0);
    EXPECT_EQ(value, 13);
    EXPECT_NE(settings.Read("DetectorID", value), 0);  // defaults are not written
}

TEST(ElapsedTicks, MeasuresModuloTheWrap) {
    uint32_t now = 0xFFFFFF00u;  // 256 ms before the wrap
    CElapsedTicks t(true, [&] { return now; });
    now = 0x100u;  // 256 ms after it
    EXPECT_EQ(t.GetTimeElapsed(), 512u);
    EXPECT_TRUE(t.TimeElapsed(512));
    EXPECT_EQ(t.GetTimeElapsed(), 0u);  // auto-reset restarted it at now
}

TEST(ElapsedTicks, AutoResetAndExplicitTicks) {
    CElapsedTicks t(true);
    t.Reset(1000);
    EXPECT_FALSE(t.TimeElapsed(1000, 1999));
    EXPECT_TRUE(t.TimeElapsed(1000, 2000));
    EXPECT_FALSE(t.TimeElapsed(1000, 2999));  // restarted at 2000
    t.SetAutoReset(false);
    t.Reset(1000);
    EXPECT_TRUE(t.TimeElapsed(1000, 2000));
    EXPECT_TRUE(t.TimeElapsed(1000, 2000));
}

TEST(ElapsedTicks, ProcessTickSourceCanBeReplaced) {
    uint32_t fake = 42;
    SetTickSource([&] { return fake; });
    EXPECT_EQ(GetTickCount(), 42u);
    CElapsedTicks t;
    fake += 7;
    EXPECT_EQ(t.GetTimeElapsed(), 7u);
    SetTickSource({});
    const uint32_t a = GetTickCount();
    EXPECT_LT(GetTickCount() - a, 1000u);
}
