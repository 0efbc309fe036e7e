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

// The clock at its full resolution is the ticks' clock: a tick source is
// followed in nanoseconds, a fine source gives the ticks their milliseconds,
// and the time since a start counts the nanoseconds between two readings.
TEST(ElapsedTicks, FineClockIsTheTicksClockAtFullResolution) {
    uint32_t tick = 42;
    SetTickSource([&] { return tick; });
    EXPECT_EQ(GetFineTickCount(), 42000000u);
    uint64_t fine = 7000123456u;
    SetFineTickSource([&] { return fine; });
    EXPECT_EQ(GetFineTickCount(), 7000123456u);
    EXPECT_EQ(GetTickCount(), 7000u);
    CElapsedTime t;
    fine += 1500;  // 1.5 microseconds: no tick, a time of its own
    EXPECT_EQ(GetTickCount(), 7000u);
    EXPECT_EQ(t.GetMinutesElapsed(), 1500 / 60e9);
    SetFineTickSource({});
    SetTickSource({});
    // The real clock: a tick read between two fine readings lies between
    // their milliseconds (modulo the ticks' wrap).
    const uint64_t before = GetFineTickCount();
    const uint32_t between = GetTickCount();
    const uint64_t after = GetFineTickCount();
    ASSERT_LE(before, after);
    const uint32_t from = uint32_t(before / 1000000u), to = uint32_t(after / 1000000u);
    EXPECT_LE(uint32_t(between - from), uint32_t(to - from));
}
