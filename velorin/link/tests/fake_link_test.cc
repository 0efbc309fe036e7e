#include <gtest/gtest.h>

#include <string>

#include "platform/com/comerror.h"
#include "velorin/link/fake/FakeMSIOHelper.h"
#include "velorin/link/MSIOHelper.h"

// Without a connection the real link never calls through an empty pointer:
// operations raise the disconnected error, the poll answers false and the
// exit question answers true.
TEST(ServerLink, WithoutAConnectionOperationsRaiseTheDisconnectedError) {
    CMSIOHelper link;
    EXPECT_FALSE(link.IsConnected());
    double v = 0;
    try {
        link.GetControlBlockValue(0, CBScanTime, v);
        // FAIL returns from the test, so the checks after the try block run only once the expected
        // error was caught.
        FAIL() << "no error raised";
    } catch (const zx::com::ComError& e) {
        EXPECT_EQ(e.Error(), RPC_E_DISCONNECTED);
        EXPECT_STREQ(e.what(), "The object invoked has disconnected from its clients.");
    }
    uint32_t se = 7;
    CMSIOScanEvent event;
    EXPECT_FALSE(link.GetNextUploadDirtyScanEvent(se, event));
    EXPECT_TRUE(link.CanTuneExit());
}

TEST(ServerLink, ATestLinkTakesTheGlobalPlaceForItsLife) {
    IMSIOHelper* real = &MSIOHelper();
    {
        CFakeMSIOHelper fake;
        // Declared after the fake and so destroyed before it: the global place never refers to a
        // dead link.
        ScopedServerLink use(fake);
        EXPECT_EQ(&MSIOHelper(), &fake);
        {
            CFakeMSIOHelper inner;
            ScopedServerLink useInner(inner);
            EXPECT_EQ(&MSIOHelper(), &inner);
        }
        EXPECT_EQ(&MSIOHelper(), &fake);
    }
    EXPECT_EQ(&MSIOHelper(), real);
}

TEST(FakeServerLink, KeepsValuesRecordsCallsAndScriptedFailures) {
    CFakeMSIOHelper fake;
    ScopedServerLink use(fake);
    IMSIOHelper& link = MSIOHelper();

    EXPECT_TRUE(link.SetControlBlockValue(0, CBScanTime, 0.5));
    double v = 0;
    EXPECT_TRUE(link.GetControlBlockValue(0, CBScanTime, v));
    EXPECT_DOUBLE_EQ(v, 0.5);
    ASSERT_EQ(fake.CountOf("SetControlBlockValue"), 1u);
    // The log holds every argument as a double, the member's enum value included; the read in
    // between is logged under its own name.
    EXPECT_EQ(fake.CallsOf("SetControlBlockValue")[0].args, (std::vector<double>{0, CBScanTime, 0.5}));

    // Names beyond the model answer no string and leave the text alone.
    std::string name = "kept";
    EXPECT_FALSE(link.GetScanEventName(3, name));
    EXPECT_EQ(name, "kept");

    CMSIOScanEvent e;
    e.Initialise(2);
    // Index 2 lies beyond the model's single scan event; the queue hands back index and record as
    // given.
    fake.QueueUpload(2, e);
    uint32_t se = 0;
    CMSIOScanEvent got;
    EXPECT_TRUE(link.GetNextUploadDirtyScanEvent(se, got));
    EXPECT_EQ(se, 2u);
    EXPECT_FALSE(link.GetNextUploadDirtyScanEvent(se, got));

    fake.FailNext("GetModifiedFlag", E_FAIL);
    EXPECT_THROW(link.GetModifiedFlag(), zx::com::ComError);
    EXPECT_NO_THROW(link.GetModifiedFlag());

    fake.FailAll(RPC_E_DISCONNECTED);
    EXPECT_THROW(link.LockInstMethod(), zx::com::ComError);
    EXPECT_FALSE(link.GetNextUploadDirtyScanEvent(se, got));
    EXPECT_TRUE(link.CanTuneExit());
}
