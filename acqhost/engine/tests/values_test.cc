/*
 * Runs a table of cases against the engine's value calls: reading and writing block, master and
 * scan event members, naming scan events, building a method by structure commands and looking up
 * the calibration range. Each row arranges a state, makes the call under test, and checks first
 * its boolean answer and then the state and messages it left. A new fixture is built per row, with
 * three scan events on blocks 0, 1 and 2, so block n and scan event n belong together unless the
 * row rebuilds the method. Settings held in statics outlive the fixture, so a row that changes one
 * has to put it back.
 */
#include <functional>

#include "engine_fixture.h"
#include "platform/base/registry.h"

namespace {

struct ValuesTest : EngineTest {
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(msio->Initialise());
        build({0, 1, 2});  // three scan events on control blocks 0, 1, 2
        // Drops the messages that building the method posted, so that posted() reports only what a
        // row causes.
        log.take();
    }
    std::string name(unsigned se) {
        std::string n;
        EXPECT_TRUE(msio->GetScanEventName(se, n));
        return n;
    }
    // Takes the log as it searches, so a second call in the same row sees only messages posted
    // since the first. Check for one message per row, or collect the log once.
    bool posted(uint32_t message) {
        for (const AppMessage& m : log.take())
            if (m.message == message) return true;
        return false;
    }
    double seValue(unsigned se, int member) {
        double v = -1;
        EXPECT_TRUE(msio->GetScanEventValue(se, member, &v));
        return v;
    }
};

using Step = std::function<void(ValuesTest&)>;
using Act = std::function<bool(ValuesTest&)>;

// One case. The steps get the fixture as an argument because the table is built before any fixture
// exists, so they can't capture msio.
struct Row {
    const char* what;
    Step arrange;
    Act act;
    bool result;
    Step verify;
};

// Stands in for a step with nothing to do; an empty std::function would throw when the test calls
// it.
void none(ValuesTest&) {}

// Found by GoogleTest through the row's namespace; without it a failing case would be printed as
// raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

const Row kRows[] = {
    {"the last scan event is refused", none,
     [](ValuesTest& t) { return t.msio->SetValue(0, MCBLastScanEvent, 3); }, false,
     [](ValuesTest& t) { EXPECT_EQ(t.value(0, MCBLastScanEvent), 2); }},
    {"the last control block is refused", none,
     [](ValuesTest& t) { return t.msio->SetValue(1, MCBLastControl, 0); }, false,
     [](ValuesTest& t) { EXPECT_EQ(t.value(0, MCBLastControl), 2); }},
    {"a control block above the method is refused, and the method counts as modified",
     [](ValuesTest& t) { t.msio->SetModifiedFlag(false); },
     [](ValuesTest& t) { return t.msio->SetValue(3, CBLCNeedle, 2); }, false,
     [](ValuesTest& t) {
         double v = 0;
         EXPECT_FALSE(t.msio->GetValue(3, CBLCNeedle, &v));
         EXPECT_TRUE(t.msio->GetModifiedFlag());
     }},
    {"a member outside the catalogue is refused", none,
     [](ValuesTest& t) { return t.msio->SetValue(0, CBMembers, 1); }, false,
     [](ValuesTest& t) {
         double v = 0;
         EXPECT_FALSE(t.msio->GetValue(0, CBMembers, &v));
         EXPECT_FALSE(t.msio->GetValue(0, -1, &v));
     }},
    {"a master member set through block 2 is kept by block 0; block 2 carries the change",
     [](ValuesTest& t) { MSIOTestAccess::clearFlags(*t.msio); },
     [](ValuesTest& t) {
         // The flags are compared around this one call because block 0 stores the value yet must
         // not be marked as changed; the mark goes to the block named in the call.
         const DWORD before = t.cbFlags(0);
         const bool ok = t.msio->SetValue(2, MCBAcquMode, 2);
         EXPECT_EQ(t.cbFlags(0), before);
         return ok;
     },
     true,
     [](ValuesTest& t) {
         EXPECT_EQ(t.value(0, MCBAcquMode), 2);
         EXPECT_EQ(t.value(2, MCBAcquMode), 2);  // read through block 0
         EXPECT_TRUE(t.cbFlags(2) & CMSIOControlBlock::kFlagMasterChanged);
     }},
    {"the current block of a master value is that of the packet in the write buffer",
     [](ValuesTest& t) {
         MSIOTestAccess::clearFlags(*t.msio);
         std::vector<uint8_t>& b = t.msio->WriteChannel().buffer;
         b.assign(32, 0);
         // Byte 12 is the low byte of the word at 4 * 3. Scan event 2 runs on block 2, so that
         // block must get the change mark and block 1 must not.
         b[12] = 2;  // header word 3: scan event 2
     },
     [](ValuesTest& t) { return t.msio->SetMasterValueOnCurrentBlock(MCBAcquMode, 3); }, true,
     [](ValuesTest& t) {
         EXPECT_TRUE(t.cbFlags(2) & CMSIOControlBlock::kFlagMasterChanged);
         EXPECT_FALSE(t.cbFlags(1) & CMSIOControlBlock::kFlagMasterChanged);
     }},
    {"a shared member set to block 0's value changes no block, even one that differs",
     [](ValuesTest& t) {
         // Blocks can differ in a shared member only while it is local, so it is made local for
         // one write: block 1 gets 1 and block 0 stays at 0. The source is static and must be
         // global again before the act, both for this row and for those after it.
         CMSIOControlBlock::SetSource(CBLCSourceMode, MSIO_SOURCE_LOCAL);
         t.msio->SetValue(1, CBLCSourceMode, 1);
         CMSIOControlBlock::SetSource(CBLCSourceMode, MSIO_SOURCE_GLOBAL);
         t.log.take();
     },
     [](ValuesTest& t) { return t.msio->SetValue(2, CBLCSourceMode, 0); }, true,
     [](ValuesTest& t) {
         EXPECT_EQ(t.value(1, CBLCSourceMode), 1);
         EXPECT_FALSE(t.posted(kMsgReinitAndUpdateLists));
     }},
    {"a shared member that differs from block 0 goes to every block and rebuilds the lists", none,
     [](ValuesTest& t) { return t.msio->SetValue(1, CBLCSourceMode, 1); }, true,
     [](ValuesTest& t) {
         // The write named block 1 only; blocks 0 and 2 must follow because the new value differs
         // from block 0's.
         for (unsigned cb : {0u, 1u, 2u}) EXPECT_EQ(t.value(cb, CBLCSourceMode), 1) << cb;
         EXPECT_TRUE(t.posted(kMsgReinitAndUpdateLists));
     }},
    {"a new peak format of block 1 moves scan event 1's name to the SIM prefix",
     [](ValuesTest& t) { t.msio->SetScanEventName(1, "Name"); },
     [](ValuesTest& t) { return t.msio->SetValue(1, CBPeakFormat, MSIO_PEAK_SIM); }, true,
     [](ValuesTest& t) { EXPECT_EQ(t.name(1), "SIM 2:Name"); }},
    {"a name given with the short full-scan prefix is stored with the long one", none,
     [](ValuesTest& t) { return t.msio->SetScanEventName(0, "FS1:Full"); }, true,
     [](ValuesTest& t) {
         // The number in the prefix is the scan event's index plus one, so scan event 0 shows 1.
         // Only the text after the colon is the user's name.
         EXPECT_EQ(t.name(0), "FS 1:Full");
         std::string user;
         t.msio->GetScanEventUserName(0, user);
         EXPECT_EQ(user, "Full");
     }},
    {"a name given with the long prefix is stored once; what follows the prefix stays", none,
     [](ValuesTest& t) { return t.msio->SetScanEventName(0, "FS 1: Full"); }, true,
     [](ValuesTest& t) {
         EXPECT_EQ(t.name(0), "FS 1: Full");
         std::string user;
         t.msio->GetScanEventUserName(0, user);
         EXPECT_EQ(user, " Full");
     }},
    {"on a SIM block the short SIM prefix becomes the long one",
     [](ValuesTest& t) { t.msio->SetValue(0, CBPeakFormat, MSIO_PEAK_SIM); },
     [](ValuesTest& t) { return t.msio->SetScanEventName(0, "S1:Ion"); }, true,
     [](ValuesTest& t) { EXPECT_EQ(t.name(0), "SIM 1:Ion"); }},
    {"the next uploaded scan event from index 5 is 7; from 8 there is none and the index is 0",
     [](ValuesTest& t) {
         // MaxScanEvents in place of a scan event index makes this a structure command, which
         // appends a scan event on the given block. Nine of them give scan events 0 to 8.
         for (int i = 0; i < 9; ++i) t.msio->SetScanEventValue(MaxScanEvents, SEControl, 0);
         t.msio->MarkAllScanEventsUploaded();
         CMSIOScanEvent se;
         // Asking from an index returns that same one if it is still pending, and takes it off the
         // list. After this loop only 2 and 7 are left, so a search from 5 passes 5 and 6 and
         // stops at 7.
         for (unsigned n : {0u, 1u, 3u, 4u, 5u, 6u, 8u}) {
             unsigned index = n;
             ASSERT_TRUE(t.msio->GetNextUploadDirtyScanEvent(&index, se));
             ASSERT_EQ(index, n);
         }
     },
     [](ValuesTest& t) {
         unsigned index = 5;
         CMSIOScanEvent se;
         const bool found = t.msio->GetNextUploadDirtyScanEvent(&index, se);
         EXPECT_EQ(index, 7u);
         EXPECT_EQ(se.GetScanEvent(), 7u);
         return found;
     },
     true,
     [](ValuesTest& t) {
         // The search does not wrap round: 2 is still pending, but from 8 nothing is found and the
         // index goes back to 0, from where the next call finds 2.
         unsigned index = 8;
         CMSIOScanEvent se;
         EXPECT_FALSE(t.msio->GetNextUploadDirtyScanEvent(&index, se));
         EXPECT_EQ(index, 0u);
         index = 0;
         EXPECT_TRUE(t.msio->GetNextUploadDirtyScanEvent(&index, se));
         EXPECT_EQ(index, 2u);
     }},
    {"structure commands 0, 1, 1 after a completed download make a new method", none,
     [](ValuesTest& t) {
         bool ok = true;
         // The call stands before "&& ok" so that every command is sent even if an earlier one
         // failed.
         for (unsigned cb : {0u, 1u, 1u})
             ok = t.msio->SetScanEventValue(MaxScanEvents, SEControl, cb) && ok;
         return ok;
     },
     true,
     [](ValuesTest& t) {
         // The first command discards the old three-block method. Blocks 0, 1, 1 then give scan
         // events 0 to 2 with 1 as the highest block, so block 2 no longer exists.
         EXPECT_EQ(t.value(0, MCBLastControl), 1);
         EXPECT_EQ(t.value(0, MCBLastScanEvent), 2);
         EXPECT_EQ(t.value(0, MCBAcquControl), MSIO_VI_DOWNLOADING);
         EXPECT_EQ(t.msio->GetDownloadPhase(), 0);
         for (unsigned se = 0; se < 3; ++se)
             EXPECT_EQ(t.seValue(se, SEControl), se == 0 ? 0 : 1) << se;
         CMSIOControlBlock cb;
         EXPECT_FALSE(t.msio->GetControlBlock(2, cb));
     }},
    {"completing a structure moves the download phase from 0 to 1 and loads the settings",
     [](ValuesTest& t) {
         // Written before the act, because the voltage is loaded into the blocks when the
         // structure is completed.
         CRegistryKey settings(HKEY_LOCAL_MACHINE, productKey("\\Settings"));
         settings.Write("DetectorVoltage", 850.0);
         t.msio->SetScanEventValue(MaxScanEvents, SEControl, 0);
         t.msio->SetScanEventValue(MaxScanEvents, SEControl, 1);
         ASSERT_EQ(t.msio->GetDownloadPhase(), 0);
     },
     [](ValuesTest& t) { return t.msio->SetValue(0, MCBAcquControl, MSIO_VI_DOWNLOADING); }, true,
     [](ValuesTest& t) {
         // Structure commands already leave the acquisition control at downloading, so it is the
         // write itself, not a change of value, that completes the structure.
         EXPECT_EQ(t.msio->GetDownloadPhase(), 1);
         // Within one device step (11.8 V).
         EXPECT_NEAR(t.value(0, CBDetector), 850, 12);
         EXPECT_NEAR(t.value(1, CBDetector), 850, 12);
     }},
    {"the structure command refuses control block 511", none,
     [](ValuesTest& t) { return t.msio->SetScanEventValue(MaxScanEvents, SEControl, 511); }, false,
     [](ValuesTest& t) { EXPECT_EQ(t.value(0, MCBLastScanEvent), 2); }},
    {"the structure command refuses a negative control block", none,
     [](ValuesTest& t) { return t.msio->SetScanEventValue(MaxScanEvents, SEControl, -1); }, false,
     none},
    // Sound behaviour: the method holds at most 511 scan events; a 512th
    // structure command is refused instead of growing the array past it.
    {"the structure command refuses a 512th scan event",
     [](ValuesTest& t) {
         // The first command starts a new method, so the fixture's three scan events don't count:
         // all 511 commands fit, with indexes 0 to 510.
         for (int i = 0; i < MaxScanEvents; ++i)
             ASSERT_TRUE(t.msio->SetScanEventValue(MaxScanEvents, SEControl, 0));
     },
     [](ValuesTest& t) { return t.msio->SetScanEventValue(MaxScanEvents, SEControl, 0); }, false,
     [](ValuesTest& t) { EXPECT_EQ(t.value(0, MCBLastScanEvent), MaxScanEvents - 1); }},
    {"a scan event's control block and number cannot be set directly", none,
     [](ValuesTest& t) {
         // False only if both writes are refused; one accepted write fails the row.
         return t.msio->SetScanEventValue(1, SEControl, 0) ||
                t.msio->SetScanEventValue(1, SEScanEvent, 0);
     },
     false, [](ValuesTest& t) { EXPECT_EQ(t.seValue(1, SEControl), 1); }},
    {"a scan event above the method is refused", none,
     [](ValuesTest& t) { return t.msio->SetScanEventValue(3, SELoMass, 100); }, false, none},
    {"a new centre mass sets the cone masses of the scan event's block and tells the tune program",
     none, [](ValuesTest& t) { return t.msio->SetScanEventValue(1, DMCentreMass, 300); }, true,
     [](ValuesTest& t) {
         // Compared with the scan event's own limits, not fixed numbers, so the check holds
         // whatever width the scan has around 300.
         EXPECT_EQ(t.value(1, DMLCLoConeMass), t.seValue(1, SELoMass));
         EXPECT_EQ(t.value(1, DMLCHiConeMass), t.seValue(1, SEHiMass));
         EXPECT_TRUE(t.posted(kMsgUpdateCurrentScanEvent));
     }},
    {"the calibration range is unknown without its registry values",
     [](ValuesTest&) {
         // The engine's start heals the autotune settings; take the range out again.
         HKEY cal = nullptr;
         ASSERT_EQ(zx::reg::openKey(HKEY_LOCAL_MACHINE, productKey("\\Calibration"), &cal), 0);
         zx::reg::deleteValue(cal, "MinCalRefMass");
         zx::reg::deleteValue(cal, "MaxCalRefMass");
         zx::reg::closeKey(cal);
     },
     [](ValuesTest& t) {
         // Start at 1 so that the zeros checked below prove the call cleared both outputs.
         double lo = 1, hi = 1;
         const bool in = t.msio->IsScanEventInCalibrationRange(0, &lo, &hi);
         EXPECT_EQ(lo, 0);
         EXPECT_EQ(hi, 0);
         return in;
     },
     false, none},
    {"a scan event inside the calibrated reference range",
     [](ValuesTest& t) {
         CRegistryKey cal(HKEY_LOCAL_MACHINE, productKey("\\Calibration"));
         cal.Write("MinCalRefMass", 100.0);
         cal.Write("MaxCalRefMass", 1000.0);
         t.msio->SetScanEventValue(0, SELoMass, 150);
         t.msio->SetScanEventValue(0, SEHiMass, 900);
         // One limit outside is enough: 50 lies below the reference minimum of 100, while 150 to
         // 900 lies wholly within 100 to 1000.
         t.msio->SetScanEventValue(1, SELoMass, 50);
     },
     [](ValuesTest& t) {
         double lo = 0, hi = 0;
         EXPECT_FALSE(t.msio->IsScanEventInCalibrationRange(1, &lo, &hi));
         const bool in = t.msio->IsScanEventInCalibrationRange(0, &lo, &hi);
         EXPECT_EQ(lo, 100);
         EXPECT_EQ(hi, 1000);
         return in;
     },
     true, none},
};

class ValueAccess : public ValuesTest, public ::testing::WithParamInterface<Row> {};

TEST_P(ValueAccess, Case) {
    const Row& row = GetParam();
    // A failed ASSERT inside a step returns from that lambda only; the act and the verify step
    // still run, so look at the first failure reported.
    row.arrange(*this);
    EXPECT_EQ(row.act(*this), row.result);
    row.verify(*this);
}

// Test names may hold only letters, digits and underscores and must be unique. The row's index in
// front keeps them unique when the text is cut to 60 characters: row 0 becomes
// "0_the_last_scan_event_is_refused". Inserting a row renumbers those after it, which matters to
// test filters.
INSTANTIATE_TEST_SUITE_P(Table, ValueAccess, ::testing::ValuesIn(kRows), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.what; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return std::to_string(info.index) + "_" + n.substr(0, 60);
});

}  // namespace
