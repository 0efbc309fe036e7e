// Who holds the instrument: the server's share read from control block 0,
// and the order in which the tune program's own share comes before it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/kobj/process.h"
#include "platform/testkit/testkit.h"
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
    zx::test::TempRoot root;  // the settings and logs it touches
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
    zx::test::TempRoot root;  // the settings and logs it touches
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

// Mended: the host was named in the title and the boxes as the server
// worded it, so a newline in its program's name split the box's sentence,
// a 200-character name pushed its pid out of sight, and a host whose
// program is named as the tune program was "velorin (process N): ... close
// that program", which told the operator to close the tune program itself.
// Sound behaviour: the name is data (control characters replaced, a long
// one shortened in its middle, the pid kept), and a host named as this
// program is another program of that name, with its path when it can be
// read. Each host is a running program (the server's words for it are
// processInWords'), but the one that has gone.
TEST(Holder, AHostIsNamedAsDataAndOneNamedAsTheTuneProgramIsAnotherProgramOfThatName) {
    zx::test::TempDir dir;
    std::vector<int> started;
    auto start = [&](const std::string& file) {
        const std::string program = dir.path() + "/" + file;
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const int pid = zx::startProgram({program, "600"}, {}, dir.path() + "/out.log");
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(
            zx::test::waitUntil([&] { return zx::executablePathOf(uint32_t(pid)) == program; }));
        started.push_back(pid);
        return uint32_t(pid);
    };
    const uint32_t plain = start("zorvex-host"), lines = start("two\nlines\tand\x1b[31mred"),
                   own = start("velorin"),
                   longName = start(std::string(100, 'a') + std::string(100, 'z'));
    // A program of the tune program's name that has gone: its path is not there.
    const int gone = zx::startProgram({"/bin/true"}, {}, dir.path() + "/out.log");
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string of = " (process ";
    struct Case {
        std::string said, shown;
    };
    const Case cases[] = {
        {zx::processInWords(plain), "zorvex-host" + of + std::to_string(plain) + ")"},
        {zx::processInWords(lines), "two?lines?and?[31mred" + of + std::to_string(lines) + ")"},
        {zx::processInWords(longName), std::string(23, 'a') + "\xe2\x80\xa6" +
                                           std::string(24, 'z') + of + std::to_string(longName) +
                                           ")"},
        {zx::processInWords(own), "another program named velorin" + of + std::to_string(own) +
                                      ", " + dir.path() + "/velorin)"},
        {"velorin" + of + std::to_string(gone) + ")",
         "another program named velorin" + of + std::to_string(gone) + ")"},
        // This very process is the program it names.
        {"velorin" + of + std::to_string(::getpid()) + ")",
         "velorin" + of + std::to_string(::getpid()) + ")"},
        // Words the server sent as they were (not a process in words, or a
        // name not shown as data).
        {"bell\x07 (process 12)", "bell? (process 12)"},
        {"a host\r\nof another server", "a host??of another server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        EXPECT_EQ(autotune::HostInWords(c.said, "velorin"), c.shown);
        EXPECT_EQ(autotune::HeldByText(c.said).find('\n'), std::string::npos);
    }
    EXPECT_EQ(autotune::HostInWords("", "velorin"), "");
    // The box says it in one sentence, through the same wording.
    EXPECT_EQ(autotune::HeldByText(zx::processInWords(lines)),
              "The instrument is held by two?lines?and?[31mred" + of + std::to_string(lines) +
                  "): to get it back, end its acquisition, or close that program.");
    for (int pid : started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}
