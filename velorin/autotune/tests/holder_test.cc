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

// Mended: while a failed job's page was still up and a host run held the
// instrument, the title named the operator's tune file or the autotune
// method over the run's. What the window shows: a host run's method first,
// a job's page up or not; then the last job's settings waiting to be put
// back; then a job; then the server's own.
TEST(Holder, TheTitleShowsAHostRunsMethodThenAWaitingPutBackThenAJob) {
    struct Case {
        bool jobRuns;
        Holder server;
        bool putBackWaits;
        Holder shown;
    };
    const Case cases[] = {
        {true, Holder::HostRunWaiting, false, Holder::HostRunWaiting},
        {true, Holder::HostRunRunning, true, Holder::HostRunRunning},
        {false, Holder::HostRunWaiting, true, Holder::HostRunWaiting},
        {true, Holder::Nobody, true, Holder::PutBackWaiting},
        {false, Holder::Nobody, true, Holder::PutBackWaiting},
        {true, Holder::Nobody, false, Holder::Job},
        {true, Holder::TuneAcquisition, false, Holder::Job},
        {false, Holder::TuneAcquisition, false, Holder::TuneAcquisition},
        {false, Holder::Nobody, false, Holder::Nobody},
    };
    for (const Case& c : cases) {
        if (c.putBackWaits) autotune::PendingPutBack::Keep([](const autotune::Guard&) {});
        EXPECT_EQ(autotune::ShownHolder(c.jobRuns, c.server), c.shown)
            << "job " << c.jobRuns << ", server " << autotune::HolderName(c.server) << ", put-back waits "
            << c.putBackWaits;
        autotune::PendingPutBack::Abandon();
    }
}
