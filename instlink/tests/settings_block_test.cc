/*
 * Checks the settings block that server and tune program processes share, and the helper functions
 * around it. Tests that need a second process start one of the ZX_CHILD_MAIN bodies, which loads
 * the library in a given role and reports through its exit code; the parent then reads the block
 * to see what the child changed. ServerTest cases run with a block in place, NoBlockTest without
 * one. The remaining tests cover rounding, tune view modes, process roles and the log file.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "instlink/MSIOControlBlock.h"
#include "instlink_fixture.h"
#include "platform/kobj/kobj.h"
#include "platform/testkit/testkit.h"

namespace {

// Opened by the parent and by the child that holds the mutex, so both must use this same name.
constexpr const char* kReady = "Global\\Instlink_Test_Ready";

// Compared as a whole, line breaks and leading space included, with both the message box text and
// the stored load error.
const char* const kNoServerText =
    "INSTLINK.DLL Cannot map the shared memory due to Acqhost.exe is not running.\n"
    " Make sure Zorvex is configured and Valdor Plinthos Acquisition Service is started.\n";

}  // namespace

// A tune program: reads the link type the server wrote, then switches
// single-step mode on for the server to see.
ZX_CHILD_MAIN(tune_reads_and_writes) {
    // Exit code 2 means that loading failed and 3 that the link type differs from the one passed
    // as argument, so a failing parent shows which half broke.
    LoadedAs tune(kRoleTuneProgram);
    if (!tune.ok) return 2;
    if (GetMSIOType() != std::stoi(args.at(0))) return 3;
    SetSingleStepMode(TRUE);
    return 0;
}

// A tune program started while no server runs.
ZX_CHILD_MAIN(tune_without_server) {
    std::string shown;
    // Installed before the load, because the message is raised while LoadedAs runs.
    SetInstlinkMessageBoxHandler([&](const std::string& text) { shown = text; });
    LoadedAs tune(kRoleTuneProgram);
    if (tune.ok) return 2;
    return shown == kNoServerText && InstlinkLoadError() == kNoServerText ? 0 : 3;
}

// A tune program that takes the block mutex and is killed holding it.
ZX_CHILD_MAIN(tune_holds_mutex) {
    LoadedAs tune(kRoleTuneProgram);
    auto ready = zx::NamedEvent::open(kReady, zx::OpenMode::OpenOrCreate, true);
    if (!tune.ok || !ready || !GetSharedMemoryMutex()) return 2;
    // Signalled only once the mutex is held, so the parent's kill is certain to hit a process that
    // owns it.
    ready->set();
    // pause() returns after a handled signal, hence the loop. The body never gets to release the
    // mutex.
    for (;;) pause();
}

// A second start of the server.
ZX_CHILD_MAIN(server_starts) {
    LoadedAs server(kRoleServer);
    return server.ok ? 0 : 2;
}

TEST_F(ServerTest, ServerAndTuneProgramShareTheBlock) {
    // The setter returns the type now in force. The child gets the same number as its argument and
    // compares it with what it reads from the block.
    EXPECT_EQ(SetMSIOType(1), 1);
    EXPECT_FALSE(GetSingleStepMode());
    ASSERT_EQ(zx::test::runChild("tune_reads_and_writes", {"1"}), 0);
    EXPECT_TRUE(GetSingleStepMode());
}

TEST(SettingsBlock, TuneProgramWithoutServerFailsWithTheMessage) {
    zx::test::TempRoot root;
    EXPECT_EQ(zx::test::runChild("tune_without_server"), 0);
}

TEST_F(ServerTest, TuneProgramKilledHoldingTheMutexDoesNotWedgeTheOthers) {
    // The parent opens the event before it starts the child, so the signal cannot be missed.
    auto ready = zx::NamedEvent::open(kReady, zx::OpenMode::OpenOrCreate, true);
    ASSERT_NE(ready, nullptr);
    const pid_t pid = zx::test::spawnChild("tune_holds_mutex");
    ASSERT_EQ(ready->wait(10000), zx::WaitResult::Signaled);
    ::kill(pid, SIGKILL);
    // Waits until the child is really gone, so that the calls below meet an abandoned mutex and
    // not one with a living owner.
    zx::test::waitChild(pid);
    // The next waiter takes the abandoned mutex over and goes on; so do
    // the processes after it.
    EXPECT_EQ(SetMSIOType(2), 2);
    EXPECT_EQ(GetMSIOType(), 2);
    EXPECT_EQ(zx::test::runChild("tune_reads_and_writes", {"2"}), 0);
    EXPECT_TRUE(GetSingleStepMode());
}

TEST_F(ServerTest, EveryServerStartResetsTheSettingsButKeepsTheBlock) {
    // Created before the second server start and used again after it: reading the reset 10 instead
    // of 30 through the same object shows that the block was reset in place, not replaced.
    CMSIOControlBlock cb;
    SetMSIOType(1);
    SetSingleStepMode(TRUE);
    ASSERT_TRUE(cb.SetSEQGCPumpRefTime(30));
    ASSERT_TRUE(CMSIOControlBlock::SetSource(CBScanTime, MSIO_SOURCE_CORE));
    ASSERT_EQ(zx::test::runChild("server_starts"), 0);
    EXPECT_EQ(GetMSIOType(), 0);
    EXPECT_FALSE(GetSingleStepMode());
    EXPECT_EQ(cb.GetSEQGCPumpRefTime(), 10);
    EXPECT_EQ(CMSIOControlBlock::GetSource(CBScanTime), 0x101u);
}

TEST_F(ServerTest, StartValuesAndImageLayout) {
    SharedSettingsBlock b;
    ASSERT_TRUE(ReadSharedBlock(b));
    EXPECT_EQ(b.linkType, 0u);
    // The block holds 2001 for both mass ranges, while GetMassMax below reports 2000.
    EXPECT_EQ(b.cbMassRange, 2001u);
    EXPECT_EQ(b.seMassRange, 2001u);
    EXPECT_EQ(b.gcPumpRefTime, 10u);
    EXPECT_EQ(b.instrumentTypeId, 0);
    for (int m = 0; m < CBMembers; ++m)
        EXPECT_EQ(b.valueSource[m], CMSIOControlBlock::m_sDevice[m].defaultSource) << m;
    EXPECT_EQ(CMSIOControlBlock::GetMassMax(), 2000);

    // Source changes keep the attribute bits.
    ASSERT_TRUE(CMSIOControlBlock::SetSource(CBLCNitrogen, MSIO_SOURCE_LOCAL));
    EXPECT_EQ(CMSIOControlBlock::GetSource(CBLCNitrogen), 0x301u);
}

TEST_F(NoBlockTest, ProcessWithoutBlockReadsStartValuesAndWritesNothing) {
    CMSIOControlBlock cb;
    EXPECT_FALSE(HasSharedBlock());
    // The return value is only the accepted type, not proof of storage: without a block, the next
    // read still gives 0. SetSEQGCPumpRefTime below does report the lost write, by returning
    // false.
    EXPECT_EQ(SetMSIOType(1), 1);
    EXPECT_EQ(GetMSIOType(), 0);
    SetSingleStepMode(TRUE);
    EXPECT_FALSE(GetSingleStepMode());
    EXPECT_EQ(CMSIOControlBlock::GetMassMax(), 2000);
    EXPECT_EQ(cb.GetSEQGCPumpRefTime(), 10);
    EXPECT_EQ(cb.GetGCInletConfig(), 0);
    EXPECT_FALSE(cb.SetSEQGCPumpRefTime(30));
    for (int m : {0, int(CBScanTime), int(CBLCNitrogen), int(SEQGCProbeRamp)})
        EXPECT_EQ(CMSIOControlBlock::GetSource(m), CMSIOControlBlock::m_sDevice[m].defaultSource);
}

TEST_F(ServerTest, LinkTypeOtherValuesMeanUsb) {
    // Pairs of input and expected result. Only 1 and 2 are kept; 7 and -1 become 0, both in the
    // return value and in the block.
    for (auto [in, out] : {std::pair{1, 1}, {2, 2}, {7, 0}, {-1, 0}, {0, 0}}) {
        EXPECT_EQ(SetMSIOType(in), out);
        EXPECT_EQ(GetMSIOType(), out);
    }
}

TEST(SettingsHelpers, RoundHalfUp) {
    // Halves go towards plus infinity, not away from zero: -2.5 becomes -2, where std::round would
    // give -3. 1.25 is exact in binary, so it is a true tie and goes up to 1.3.
    EXPECT_DOUBLE_EQ(Round(1.25, 1), 1.3);
    EXPECT_DOUBLE_EQ(Round(-2.5, 0), -2);
    EXPECT_DOUBLE_EQ(Round(2.345, 2), 2.35);
}

TEST(SettingsHelpers, TuneViewModesAndSuperUser) {
    zx::test::TempRoot root;  // the settings and logs it touches
    EXPECT_EQ(GetMasterUserTuneViewMode(), 3);
    // Setting the master mode also sets the current user's mode, but not the other way round:
    // after the current mode becomes 2, the master mode is still 1.
    EXPECT_EQ(SetMasterUserTuneViewMode(1), 1);
    EXPECT_EQ(GetCurrentUserTuneViewMode(), 1);
    EXPECT_EQ(SetCurrentUserTuneViewMode(2), 2);
    EXPECT_EQ(GetMasterUserTuneViewMode(), 1);
    SetMasterUserTuneViewMode(3);
    EXPECT_TRUE(SetSuperUserMode(true));
    EXPECT_TRUE(GetSuperUserMode());
    SetSuperUserMode(false);
}

TEST(SettingsHelpers, ProcessRoleByExecutableNameAndOverride) {
    // Case and the .exe ending do not matter, but the rest of the name must match in full: one
    // extra digit turns a tune program into kRoleOther.
    const std::pair<const char*, int> cases[] = {{"ACQHOST.EXE", kRoleServer}, {"acqhost", kRoleServer},
                                                 {"Velorin.exe", kRoleTuneProgram}, {"Velorin2.exe", kRoleOther}};
    for (const auto& [name, role] : cases) EXPECT_EQ(HostProcessRoleOf(name), role) << name;
    EXPECT_EQ(GetHostProcessRole(), kRoleOther);  // the test program
    SetHostProcessRoleOverride(kRoleServer);
    EXPECT_EQ(GetHostProcessRole(), kRoleServer);
    // -1 removes the override, and the role comes from the executable name again. Left in place,
    // it would make later tests in this process run as the server.
    SetHostProcessRoleOverride(-1);
    EXPECT_EQ(GetHostProcessRole(), kRoleOther);
}

TEST(SettingsHelpers, DatedLogFile) {
    zx::test::TempDir dir;
    WriteMSLogFile("lost");  // nothing open: nothing happens
    CloseMSLogFile();
    // The prefix in the host's form (backslashes) names the same folder, as
    // it does for every other log of the system.
    std::string prefix = dir.path() + "/tune";
    std::replace(prefix.begin(), prefix.end(), '/', '\\');
    ASSERT_TRUE(OpenMSLogFile(prefix));
    WriteMSLogFile("one\ntwo");
    CloseMSLogFile();
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path());
    // Exactly one file in this folder shows that the backslashes were converted; here they would
    // otherwise be ordinary characters of a file name.
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // The prefix, 12 added characters and the 4 of ".log": 4 + 12 + 4 = 20 for "tune".
    EXPECT_EQ(name.size(), std::string("tune").size() + 12 + 4) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".log");
    const std::string text = zx::test::readFile(files[0].string());
    EXPECT_EQ(text.rfind("File created at : ", 0), 0u) << text;
    // Each \n is written as \r\n, a blank line separates the header from the text, and closing
    // ends the last line before adding its own.
    EXPECT_NE(text.find("\r\n\r\none\r\ntwo\r\nFile closed at : "), std::string::npos) << text;
    // A missing folder is not created; the open fails instead.
    EXPECT_FALSE(OpenMSLogFile(dir.path() + "/missing/folder/x"));
}
