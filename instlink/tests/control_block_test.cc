/*
 * Tests the control block object: how the setters pack values into its four records, which flags
 * they raise, and how one setting forces another. Most tests set a member, then look at both the
 * raw bytes and the value read back, because the byte layout is what is passed on when records are
 * uploaded into another block. Setters answer whether the stored content changed, so many checks
 * depend on the calls before them. The later tests cover start values, upload, comparison,
 * enumerated texts and status log records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "instlink/MSIOControlBlock.h"
#include "instlink_fixture.h"
#include "platform/testkit/testkit.h"

using C = CMSIOControlBlock;

namespace {

// Copies the bytes because the offset need not be a multiple of four; the status log test reads a
// word at offset 13. The result is in the byte order of the machine.
uint32_t word(const uint8_t* bytes, int offset) {
    uint32_t w;
    std::memcpy(&w, bytes + offset, 4);
    return w;
}

struct InFolder {
    // The old folder is stored in the initialiser list, before the body changes it; the destructor
    // can then go back even when a test returns early.
    explicit InFolder(const std::string& dir) : old(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(old); }
    std::filesystem::path old;
};

using ControlBlockTest = ServerTest;

}  // namespace

TEST_F(ControlBlockTest, NeedleVoltageBytes) {
    C cb;
    EXPECT_TRUE(cb.SetCBLCNeedle(4.0));
    // The needle count is the sum of two bytes, the first filled up before the second is used: 4.0
    // * 102 = 408 = 255 + 153. Lowering the value must clear the second byte again, as the check
    // with 1.0 shows.
    EXPECT_EQ(cb.GetValues().bytes[9], 255);
    EXPECT_EQ(cb.GetValues().bytes[10], 153);
    EXPECT_EQ(cb.GetCBLCNeedle(), 4.0);
    EXPECT_TRUE(cb.GetFlags() & C::kFlagValueChanged);
    EXPECT_FALSE(cb.SetCBLCNeedle(4.0));
    EXPECT_TRUE(cb.SetCBLCNeedle(1.0));  // 102: one byte
    EXPECT_EQ(cb.GetValues().bytes[9], 102);
    EXPECT_EQ(cb.GetValues().bytes[10], 0);
}

TEST_F(ControlBlockTest, FieldsLandAtTheirBits) {
    struct Case {
        int member;
        double value;
        int record;  // 0 master values, 2 values
        int offset;
        uint32_t expected;
    } cases[] = {
        {CBGCRepeller, 20, 2, 0, 0u << 13},  // inverted 12 to -12: 20 clamps to 12, count 0
        {CBGCRepeller, -12, 2, 0, 255u << 13},
        {CBScanTime, 0.5, 2, 0, 500},
        {CBGain, 1023, 2, 4, 1023u << 22},
        {CBDebugParam, 4294967295.0, 2, 24, 0xFFFFFFFFu},
        {MCBLastGroupSE, 5, 0, 12, 5},
        {MCBLastScanEvent, 5, 0, 0, 5u << 9},
        {MCBHMResMidPoint, 16383, 0, 0, 16383u << 18},
        {MCBRFFreq_kHz, 1500, 0, 4, 1500u << 18},
    };
    for (const Case& c : cases) {
        // A new block for each case keeps the other fields of the word at 0, so the whole word can
        // be compared and a value spilling into a neighbouring field is noticed.
        C cb;
        cb.SetValue(c.member, c.value);
        const uint8_t* bytes = c.record == 0 ? cb.GetMasterValues().bytes : cb.GetValues().bytes;
        EXPECT_EQ(word(bytes, c.offset), c.expected)
            << C::GetXMLElement(c.member) << " " << c.value;
        // A count of 0 is what the new block already holds, so that case raises no flag.
        if (c.expected != 0) {
            EXPECT_TRUE(cb.GetFlags() &
                        (c.record == 0 ? C::kFlagMasterChanged : C::kFlagValueChanged));
        }
    }
    C cb;
    cb.SetCBGCRepeller(20);
    EXPECT_EQ(cb.GetCBGCRepeller(), 12.0);
}

TEST_F(ControlBlockTest, IonCountingThresholdKeepsItsTopValue) {
    C cb;
    EXPECT_TRUE(cb.SetMCBIonCountingThresh(128));
    // The count is the value plus 128. For 128 that gives 256, one more than a byte holds, so it
    // has to be clamped to 255, which reads back as 127.
    EXPECT_EQ(cb.GetMasterValues().bytes[10], 255);  // not 0, which reads -128
    EXPECT_EQ(cb.GetMCBIonCountingThresh(), 127);
    // Setting the general threshold also sets the SIM and centroid ones.
    EXPECT_EQ(cb.GetMCBIonCountingThreshSIM(), 127);
    EXPECT_EQ(cb.GetMCBIonCountingThreshCentroid(), 127);
    EXPECT_TRUE(cb.GetFlags() & C::kFlagMasterChanged);
    EXPECT_TRUE(cb.SetMCBIonCountingThresh(-128));
    EXPECT_EQ(cb.GetMCBIonCountingThreshSIM(), -128);
}

TEST_F(ControlBlockTest, NotANumberChangesNothing) {
    C cb;
    cb.SetCBScanTime(0.5);
    // Cleared after the scan time is set, so that the check for no flags below sees only what the
    // loop did.
    cb.ClearFlags(0xFFFFFFFF);
    const double nan = std::nan("");
    for (int m = 1; m < CBMembers; ++m) {
        if (m == MCBDisablePrePulse || m == MCBDisablePrescan || m == MCBAutoModeRdbk ||
            m == DigiBoardTestModeEnabled)
            continue;  // their setters compare, they do not convert
        EXPECT_FALSE(cb.SetValue(m, nan)) << C::GetXMLElement(m);
    }
    EXPECT_EQ(cb.GetCBScanTime(), 0.5);
    EXPECT_EQ(cb.GetFlags(), 0u);
    // Whole-unit words: clamped, never a wrapped cast.
    EXPECT_TRUE(cb.SetSEQGCPumpRefTime(-5));
    EXPECT_EQ(cb.GetSEQGCPumpRefTime(), 0);
    EXPECT_TRUE(cb.SetSEQGCPumpRefTime(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(cb.GetSEQGCPumpRefTime(), 4294967295.0);
    EXPECT_TRUE(cb.SetGCInletConfig(2.9));
    // Whole-unit words drop the fraction and do not round, so 2.9 becomes 2.
    EXPECT_EQ(cb.GetGCInletConfig(), 2);
}

TEST_F(ControlBlockTest, BipolarReadbacks) {
    C cb;
    EXPECT_FALSE(cb.SetCBDetectorRdbk(0));  // mid-scale: field 0, as it was
    EXPECT_EQ((word(cb.GetReadbacks().bytes, 4) >> 8) & 0xFFF, 0u);
    // 2048 * 2.2998046875 is exactly 4710, so field 0 reads as 0 V. The stored number is signed
    // around mid-scale, and a zeroed record therefore shows 0 and not -4710.
    EXPECT_EQ(cb.GetCBDetectorRdbk(), -4710 + 2048 * 2.2998046875);
    EXPECT_TRUE(cb.SetCBDetectorRdbk(1e9));  // no wrap to the bottom
    EXPECT_EQ((word(cb.GetReadbacks().bytes, 4) >> 8) & 0xFFF, 0x7FFu);
    EXPECT_GT(cb.GetCBDetectorRdbk(), 4700);
    EXPECT_TRUE(cb.SetCB0RefRdbk(-10));
    // The low end is count -2048, which is 0x800 in 12-bit two's complement.
    EXPECT_EQ(word(cb.GetReadbacks().bytes, 68) >> 12, 0x800u);
    EXPECT_EQ(cb.GetCB0RefRdbk(), -10);
    EXPECT_TRUE(cb.GetFlags() & C::kFlagValueChanged);
}

TEST_F(ControlBlockTest, ScanTimeAndPeakFormatInterlocks) {
    C cb;
    cb.SetCBPeakFormat(MSIO_PEAK_PROFILE);
    cb.SetCBScanTime(0.05);
    // Profile peaks need at least 0.08 s, so 0.05 is raised. The limit depends on the format in
    // force when the time is set, hence the format is set first.
    EXPECT_DOUBLE_EQ(cb.GetCBScanTime(), 0.08);
    cb.SetCBPeakFormat(MSIO_PEAK_CENTROID);
    cb.SetCBScanTime(0.05);
    EXPECT_DOUBLE_EQ(cb.GetCBScanTime(), 0.05);
    cb.ClearFlags(0xFFFFFFFF);
    // The limit also works the other way round: choosing a format that needs 0.08 s lifts the scan
    // time already stored.
    EXPECT_TRUE(cb.SetCBPeakFormat(MSIO_PEAK_MCA));
    EXPECT_DOUBLE_EQ(cb.GetCBScanTime(), 0.08);
    cb.SetCBPeakFormat(MSIO_PEAK_PROFILE);
    EXPECT_TRUE(cb.SetCBProfileRes(129));  // a raw mode needs centroid
    EXPECT_EQ(cb.GetCBPeakFormat(), MSIO_PEAK_CENTROID);
    EXPECT_EQ(cb.GetCBProfileRes(), 129);
}

TEST_F(ControlBlockTest, OperateAndNitrogenInterlocks) {
    C cb;
    EXPECT_TRUE(cb.SetCBOperate(1));
    // The two settings are tied in both directions: switching operate on brings the nitrogen on,
    // and switching the nitrogen off ends operate.
    EXPECT_EQ(cb.GetCBLCNitrogen(), 1);
    EXPECT_TRUE(cb.GetFlags() & C::kFlagValueChanged);
    EXPECT_TRUE(cb.SetCBLCNitrogen(0));
    EXPECT_EQ(cb.GetCBOperate(), 0);
}

TEST_F(ControlBlockTest, SourceModesGoToTheBlock) {
    C cb;
    cb.SetCBLCSourceMode(1);
    // Availability follows the source mode just set: in mode 1 the corona is offered and the
    // needle is not, with system and source unchanged.
    EXPECT_FALSE(cb.IsAvailable(CBLCNeedle, 13, 2, 0));
    EXPECT_TRUE(cb.IsAvailable(CBLCCorona, 13, 2, 0));
    cb.SetCBGCSourceMode(1);
    cb.SetCBGCCIGasFlow(5);
    EXPECT_EQ(cb.GetCBGCCIGasFlow(), 5);
    EXPECT_TRUE(cb.SetCBGCSourceMode(0));  // back to EI: no CI gas
    EXPECT_EQ(cb.GetCBGCCIGasFlow(), 0);
    SharedSettingsBlock b;
    ASSERT_TRUE(ReadSharedBlock(b));
    // The LC and GC source modes share this one word, so it holds the last one set, here EI = 0,
    // and nothing of the LC mode 1 set at the start.
    EXPECT_EQ(b.sourceMode, 0u);
}

TEST_F(ControlBlockTest, PrePulseAndPrescanAreStoredInverted) {
    C cb;
    // The stored bits mean disabled, so a block full of zeros has both functions enabled.
    EXPECT_EQ(cb.GetMCBEnablePrePulse(), 1.0);
    EXPECT_TRUE(cb.SetMCBEnablePrePulse(0));
    // Checked before the prescan is switched off: bit 31 would then be set as well and the shift
    // by 30 would give 3.
    EXPECT_EQ(word(cb.GetMasterValues().bytes, 4) >> 30, 1u);
    EXPECT_EQ(cb.GetMCBEnablePrePulse(), 0.0);
    EXPECT_TRUE(cb.SetMCBEnablePrescan(0));
    EXPECT_EQ(word(cb.GetMasterValues().bytes, 4) >> 31, 1u);
}

TEST_F(ControlBlockTest, InitialiseForLC) {
    C cb(12, 2, 1);
    EXPECT_EQ(cb.GetInstrumentTypeID(), 0);
    EXPECT_EQ(cb.GetValues().bytes[16], 60);  // detector 700 V
    EXPECT_EQ(cb.GetValues().bytes[8], 136);  // source 350 degrees
    EXPECT_EQ(cb.GetCBLCNeedle(), 3.0);
    EXPECT_EQ(cb.GetCBLCCorona(), 10.0);
    EXPECT_EQ(cb.GetDMLCLoConeMass(), 100);
    EXPECT_EQ(cb.GetDMLCHiConeMass(), 600);
    EXPECT_EQ(cb.GetDMLCLoCone(), 75);
    // The low cone and the cone DAC value are kept equal, also at start-up.
    EXPECT_EQ(cb.GetCBLCConeDAC(), 75);
    EXPECT_EQ(cb.GetMCBRFFrequency(), 240000000.0);
    EXPECT_EQ(cb.GetMCBHMResMidPoint(), 13500);
    EXPECT_EQ(cb.GetMCBVacOKRdbk(), 1);
    EXPECT_EQ(word(cb.GetMasterReadbacks().bytes, 0) & (1u << 13), 1u << 13);
    EXPECT_DOUBLE_EQ(cb.GetSEQLCInjectionTime(), 2.5);
    EXPECT_EQ(cb.GetSEQLCPressuriseTime(), 15);
    EXPECT_EQ(cb.GetMCBIonCountingThreshSIM(), 0);
    EXPECT_EQ(cb.GetRefInletStep(), 0);
    // These three bits together are kFlagUpdated; initialising a block raises them all.
    EXPECT_EQ(cb.GetFlags() & 0x70000u, 0x70000u);
    // Missing autotune values were written back.
    CRegistryKey autotune;
    ASSERT_EQ(autotune.Open(HKEY_LOCAL_MACHINE, productKey("\\Autotune"), false), 0);
    double rf = 0;
    EXPECT_EQ(autotune.Read("RFFrequency", rf), 0);
    EXPECT_EQ(rf, 240000000.0);
}

TEST_F(ControlBlockTest, InitialiseForGC) {
    C cb(13, 1, 0);
    EXPECT_EQ(cb.GetInstrumentTypeID(), 1);
    EXPECT_EQ(cb.GetGCMultiplier(), 200);
    EXPECT_EQ(cb.GetCBGCEEnergy(), 70);
    EXPECT_EQ(cb.GetCBGCLens2(), 120);
}

TEST_F(ControlBlockTest, RecordsRoundTripUnchanged) {
    C cb(12, 2, 1);
    // The values are spread over the four records, so that each upload below has something to
    // carry and a record left out would show.
    cb.SetCBScanTime(1.25);
    cb.SetCBDetector(1500);
    cb.SetCBIonEnergy(-3.2);
    cb.SetCBLCNeedle(4.2);
    cb.SetMCBLastControl(17);
    cb.SetMCBAcquRTRdbk(12.5);
    cb.SetCBPos15Rdbk(14.9);
    cb.SetMCBAutoModeRdbk(2.75);

    C copy;
    copy.UploadInternal(cb.GetMasterValues());
    copy.UploadInternal(cb.GetMasterReadbacks());
    copy.UploadInternal(cb.GetValues());
    copy.UploadInternal(cb.GetReadbacks());
    // Compares the raw bytes as well as the values, since bits that belong to no member would not
    // show up in GetValue().
    EXPECT_EQ(std::memcmp(&copy.GetMasterValues(), &cb.GetMasterValues(), 20), 0);
    EXPECT_EQ(std::memcmp(&copy.GetMasterReadbacks(), &cb.GetMasterReadbacks(), 20), 0);
    EXPECT_EQ(std::memcmp(&copy.GetValues(), &cb.GetValues(), 28), 0);
    EXPECT_EQ(std::memcmp(&copy.GetReadbacks(), &cb.GetReadbacks(), 72), 0);
    for (int m = CBScanTime; m <= MCBAcquRTRdbk; ++m)
        EXPECT_EQ(copy.GetValue(m), cb.GetValue(m)) << C::GetXMLElement(m);
    EXPECT_EQ(copy.GetFlags() & 0x70000u, C::kFlagUpdated);
}

TEST_F(ControlBlockTest, UploadWidensTheShortAutoModeFloat) {
    tagCeMSIOMasterControlBlockRdbk r{};
    const float f = 1.5f;
    std::memcpy(r.bytes + 12, &f, 4);
    // The value takes bytes 12 to 19 as a double, but a short record fills only the first four,
    // with a float. Taken as one double on a little-endian machine, these bytes would be not a
    // number.
    std::memset(r.bytes + 16, 0xFF, 4);
    C cb;
    cb.UploadInternal(r);
    EXPECT_EQ(cb.GetMCBAutoModeRdbk(), 1.5);
}

TEST_F(ControlBlockTest, DeviceLinkUploadMirrorsReadbacks) {
    SetMSIOType(2);
    C cb;
    cb.SetCBScanTime(0.5);
    cb.SetCBScanTimeRdbk(0.3);
    cb.SetMCBVacuum(1);
    cb.ClearFlags(0xFFFFFFFF);
    // With link type 2 the block acts as the instrument: uploaded set points are copied to their
    // read-backs, so 0.3 becomes 0.5 and the vacuum reads OK. Only the value flag is raised, as
    // the master values are the same as before.
    cb.UploadInternal(cb.GetMasterValues());
    EXPECT_TRUE(cb.GetFlags() & C::kFlagValueChanged);
    EXPECT_FALSE(cb.GetFlags() & C::kFlagMasterChanged);
    EXPECT_EQ(cb.GetCBScanTimeRdbk(), 0.5);
    EXPECT_EQ(cb.GetMCBVacOKRdbk(), 1);
}

// A block's own scan time (a SIM scan's 0.1 s) arrives in its control
// values, after the master values in the same packet: the simulated
// instrument reads it back then, and the changed read-back goes to the host.
TEST_F(ControlBlockTest, DeviceLinkScanTimeReadBackFollowsTheControlValues) {
    SetMSIOType(2);
    C host;
    host.SetCBScanTime(0.1);
    C device;
    device.UploadInternal(host.GetMasterValues());
    // Clears what the master values raised, so that the flag checked next can come only from the
    // control values.
    device.ClearFlags(0xFFFFFFFF);
    device.UploadInternal(host.GetValues());
    EXPECT_EQ(device.GetCBScanTimeRdbk(), 0.1);
    EXPECT_TRUE(device.GetFlags() & C::kFlagValueChanged);
    // Nothing changed: nothing to send.
    device.ClearFlags(0xFFFFFFFF);
    device.UploadInternal(host.GetValues());
    EXPECT_FALSE(device.GetFlags() & C::kFlagValueChanged);
    // Other links take the values as they are.
    SetMSIOType(1);
    C client;
    const double before = client.GetCBScanTimeRdbk();
    client.UploadInternal(host.GetValues());
    EXPECT_EQ(client.GetCBScanTimeRdbk(), before);
    EXPECT_NE(before, 0.1);
}

TEST_F(ControlBlockTest, ComparisonAndAssignment) {
    C a(12, 2, 1), b(12, 2, 1);
    a.SetName("tune");
    b.SetName("tune");
    b.SetCBPos15Rdbk(12);    // read-backs are not compared
    b.SetMCBLastControl(3);  // nor the master records
    EXPECT_TRUE(a == b);
    b.SetName("Tune");
    // Names are compared with case, so "Tune" and "tune" make two blocks different.
    EXPECT_TRUE(a != b);
    b.SetName("tune");
    b.SetDMLCLoConeMass(200);  // cone masses count in LC
    EXPECT_TRUE(a != b);

    C c;
    // Shows that assignment raises the update flags in the target itself: they are cleared in the
    // source here, yet set in c afterwards.
    a.ClearFlags(0xFFFFFFFF);
    a.SetSEQLCInjectFromRefInlet(1);
    c = a;
    EXPECT_TRUE(c == a);
    EXPECT_EQ(c.GetName(), "tune");
    EXPECT_EQ(c.GetRefInletStep(), 1);
    EXPECT_EQ(c.GetSEQLCInjectFromRefInlet(), 1);
    EXPECT_EQ(c.GetFlags() & 0x70000u, 0x70000u);
    C d(c);
    EXPECT_TRUE(d == c);
    EXPECT_EQ(std::memcmp(&d.GetMasterValues(), &c.GetMasterValues(), 20), 0);
}

TEST_F(ControlBlockTest, InjectRequestSetsTheStep) {
    C cb;
    EXPECT_TRUE(cb.SetSEQLCInjectFromRefInlet(1));
    EXPECT_EQ(cb.GetRefInletStep(), 1);
    EXPECT_FALSE(cb.SetSEQLCInjectFromRefInlet(1));
    EXPECT_TRUE(cb.SetSEQLCInjectFromRefInlet(0));
    // Withdrawing the request puts 255 in the step, not the 0 of a new block, so code that tests
    // for no injection has to expect both. The step is kept outside the records and raises no
    // value flag.
    EXPECT_EQ(cb.GetRefInletStep(), 255);
    EXPECT_FALSE(cb.GetFlags() & C::kFlagValueChanged);
}

TEST_F(ControlBlockTest, ConesFollowTheDacValues) {
    C cb(12, 2, 1);
    EXPECT_TRUE(cb.SetCBLCConeDAC(100));
    EXPECT_EQ(cb.GetDMLCLoCone(), 100);
    EXPECT_TRUE(cb.SetCBLCConeRampDAC(50));
    // The high cone is the DAC value plus the ramp, 100 + 50 = 150. Setting the DAC values also
    // spreads the cone masses over the full range, 1 to 2000, in place of the start values 100 and
    // 600.
    EXPECT_EQ(cb.GetDMLCHiCone(), 150);
    EXPECT_EQ(cb.GetDMLCLoConeMass(), 1);
    EXPECT_EQ(cb.GetDMLCHiConeMass(), 2000);
    // Setting the low cone by itself works backwards: the DAC value follows to 40, the ramp drops
    // to 0 and the high cone comes down to 40 with it.
    EXPECT_TRUE(cb.SetDMLCLoCone(40));
    EXPECT_EQ(cb.GetCBLCConeDAC(), 40);
    EXPECT_EQ(cb.GetCBLCConeRampDAC(), 0);
    EXPECT_EQ(cb.GetDMLCHiCone(), 40);
}

TEST_F(ControlBlockTest, BoardTestModeReadbacks) {
    C cb;
    cb.SetCBLCNeedleRdbk(5);
    const double plainCone = cb.GetCBLCConeRdbk();
    ASSERT_TRUE(cb.SetDigiBoardTestModeEnabled(1));
    // The cone reads the needle's field (5 V) on the needle's row, times 20.
    EXPECT_DOUBLE_EQ(cb.GetCBLCConeRdbk(), 100);
    EXPECT_NE(cb.GetCBLCConeRdbk(), plainCone);
    cb.SetDigiBoardTestModeEnabled(0);
    // Switching the mode off leaves the needle rows at one decimal. The table belongs to the
    // process and outlives this test, so the two decimals are put back for the tests after it.
    C::SetDPs(CBLCNeedle, 2);
    C::SetDPs(CBLCNeedleRdbk, 2);
}

TEST(ControlBlockTexts, EnumeratedTextsBothWays) {
    zx::test::TempRoot root;  // the settings and logs it touches
    std::string text = "unchanged";
    EXPECT_TRUE(C::GetTextFromValue(CBPeakFormat, 1, text));
    EXPECT_EQ(text, "Profile");
    EXPECT_TRUE(C::GetTextFromValue(CBProfileRes, 133, text));
    EXPECT_EQ(text, "Raw Mode 5");
    text = "unchanged";
    // True only says that the member has texts. A value without a text of its own leaves the
    // string as it was, so callers should fill it beforehand.
    EXPECT_TRUE(C::GetTextFromValue(CBProfileRes, 7, text));
    EXPECT_EQ(text, "unchanged");
    EXPECT_FALSE(C::GetTextFromValue(CBScanTime, 1, text));
    EXPECT_FALSE(C::GetTextFromValue(-3, 1, text));
    EXPECT_EQ(C::GetValueFromText(CBGCSourceMode, "CI-"), 2);
    EXPECT_EQ(C::GetValueFromText(GCInletConfig, "DIP"), 2);
    // Several texts may stand for one value: this one and "Profile" both mean 1.
    EXPECT_EQ(C::GetValueFromText(CBPeakFormat, "Mini-Profile"), 1);
    EXPECT_EQ(C::GetValueFromText(CBNegative, "-VE"), 0);
    EXPECT_EQ(C::GetValueFromText(CBScanTime, "1.5"), 1.5);
    EXPECT_EQ(C::GetValueFromText(CBScanTime, "none"), 0);

    zx::test::TempDir dir;
    // An unknown text is logged to a file in the current folder, so the test moves into a
    // temporary one. The guard is declared after the folder and so is destroyed first, which
    // leaves the folder before it is removed.
    InFolder in(dir.path());
    EXPECT_EQ(C::GetValueFromText(CBPeakFormat, "Spiky"), 0);
    // A find() result of 0 means that the log begins with the unknown text.
    EXPECT_EQ(zx::test::readFile(dir.path() + "/ZorvexError.log").find("Spiky"), 0u);
}

TEST_F(ControlBlockTest, StatusLogRecord) {
    C cb(12, 2, 1);
    cb.SetCBOperate(1);
    uint8_t buf[32] = {};
    uint8_t* cursor = buf;
    // Each call writes at the cursor and moves it on by the size of the member's data type.
    // Nothing is padded: the values lie at offsets 0, 8, 9 and 13, and the total is 17 bytes.
    cb.AddMemberValueToDataList(cursor, CBScanTime);            // DOUBLE
    cb.AddMemberValueToDataList(cursor, CBOperate);             // ONOFF
    cb.AddMemberValueToDataList(cursor, MCBLastControl);        // NULL: nothing
    cb.AddMemberValueToDataList(cursor, MCBIonCountingThresh);  // LONG
    cb.AddMemberValueToDataList(cursor, CBProfileRes);          // ULONG
    ASSERT_EQ(cursor - buf, 8 + 1 + 4 + 4);
    double scan;
    std::memcpy(&scan, buf, 8);
    EXPECT_EQ(scan, 0.5);
    EXPECT_EQ(buf[8], 1);
    int32_t thresh;
    std::memcpy(&thresh, buf + 9, 4);
    EXPECT_EQ(thresh, 0);
    EXPECT_EQ(word(buf, 13), 64u);
}

TEST_F(ControlBlockTest, UnsupportedMemberReadsZeroAndAcceptsWrites) {
    C cb;
    // True here does not mean stored: the member reads 0 afterwards and no flag is raised.
    EXPECT_TRUE(cb.SetValue(DMCBName, 5));
    EXPECT_EQ(cb.GetValue(DMCBName), 0);
    EXPECT_EQ(cb.GetFlags(), 0u);
    double v = 3;
    // This overload answers whether the caller's variable changed: 3 becomes 0, so true, and the
    // second call finds 0 already there.
    EXPECT_TRUE(cb.GetValue(CBScanTime, v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(cb.GetValue(CBScanTime, v));
}
