// Who holds the instrument: the server's share read from control block 0,
// and the order in which the tune program's own share comes before it.
#include <gtest/gtest.h>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "velorin/autotune/Holder.h"
#include "velorin/autotune/PutBack.h"

using autotune::Holder;

TEST(Holder, TheServersHolderFollowsItsAcquisitionModeAndARunsControlState) {
    struct Case {
        int mode, control;
        Holder want;
    };
    const Case cases[] = {
        {MSIO_ACQU_TUNE, MSIO_VI_RUNNING, Holder::Nobody},
        {MSIO_ACQU_TUNE, MSIO_VI_STANDBY, Holder::Nobody},
        {MSIO_ACQU_TUNEFILE, MSIO_VI_RUNNING, Holder::TuneAcquisition},
        {MSIO_ACQU_CALIBRATION, MSIO_VI_RUNNING, Holder::Nobody},
        {MSIO_ACQU_ACQUISITION, MSIO_VI_DOWNLOADING, Holder::HostRunWaiting},
        {MSIO_ACQU_ACQUISITION, MSIO_VI_PREPARINGFORRUN, Holder::HostRunWaiting},
        {MSIO_ACQU_ACQUISITION, MSIO_VI_READYFORRUN, Holder::HostRunWaiting},
        {MSIO_ACQU_ACQUISITION, MSIO_VI_WAITINGFORCONTACTCLOSURE, Holder::HostRunRunning},
        {MSIO_ACQU_ACQUISITION, MSIO_VI_RUNNING, Holder::HostRunRunning},
        {MSIO_ACQU_ACQUISITION, MSIO_VI_POSTRUN, Holder::HostRunRunning},
    };
    for (const Case& c : cases) {
        CMSIOControlBlock block;
        block.SetValue(MCBAcquMode, c.mode);
        block.SetValue(MCBAcquControl, c.control);
        EXPECT_EQ(autotune::ServerHolder(block), c.want) << "mode " << c.mode << ", control " << c.control;
        EXPECT_EQ(autotune::ServerHolder(c.mode, c.control), c.want);
    }
}

TEST(Holder, AJobComesFirstThenAHostRunThenAWaitingPutBackThenTheServersOwn) {
    EXPECT_EQ(autotune::WhoHolds(true, Holder::HostRunRunning), Holder::Job);
    EXPECT_EQ(autotune::WhoHolds(false, Holder::HostRunWaiting), Holder::HostRunWaiting);
    EXPECT_EQ(autotune::WhoHolds(false, Holder::TuneAcquisition), Holder::TuneAcquisition);
    EXPECT_EQ(autotune::WhoHolds(false, Holder::Nobody), Holder::Nobody);
    autotune::PendingPutBack::Keep([](const autotune::Guard&) {});
    EXPECT_EQ(autotune::WhoHolds(false, Holder::Nobody), Holder::PutBackWaiting);
    EXPECT_EQ(autotune::WhoHolds(false, Holder::HostRunRunning), Holder::HostRunRunning);
    EXPECT_EQ(autotune::WhoHolds(true, Holder::Nobody), Holder::Job);
    autotune::PendingPutBack::Abandon();
    EXPECT_EQ(autotune::WhoHolds(false, Holder::Nobody), Holder::Nobody);
    // Who keeps the operator's commands out: everyone but nobody and the
    // operator's own acquisition.
    for (Holder h : {Holder::Job, Holder::HostRunWaiting, Holder::HostRunRunning, Holder::PutBackWaiting})
        EXPECT_TRUE(autotune::KeepsOperatorOut(h)) << autotune::HolderName(h);
    for (Holder h : {Holder::Nobody, Holder::TuneAcquisition})
        EXPECT_FALSE(autotune::KeepsOperatorOut(h)) << autotune::HolderName(h);
}
