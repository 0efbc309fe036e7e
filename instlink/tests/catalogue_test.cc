/*
 * Tests the member table behind the control block: names, columns, availability, and the
 * conversion between display values and stored counts. Conversions are checked both directly and
 * by a sweep that sends each range through a real block. The table is shared by the whole process,
 * so tests that rewrite its rows run in child programs, which report through their exit code with
 * 0 for success. Within a child the order of calls counts, since later checks see the rows as the
 * earlier calls left them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "instlink/MSIOControlBlock.h"
#include "instlink_fixture.h"
#include "platform/testkit/testkit.h"

using C = CMSIOControlBlock;

namespace {

// Relies on the bipolar read-backs standing next to each other in the member enumeration; a member
// inserted between these two would be given the bipolar tolerance in the sweep.
bool isBipolarReadback(int m) { return m >= CBDetectorRdbk && m <= CBLCRFLensGainRdbk; }

// Members whose setter does more than store the value's count (the high
// cone follows the low cone).
bool skipInSweep(int m) {
    return m == DMCBName || m == DMLCHiCone || m == MCBDisablePrePulse || m == MCBDisablePrescan ||
           m == DigiBoardTestModeEnabled;
}

}  // namespace

TEST(Catalogue, NamesAreUniqueShortAndFoundAgain) {
    std::set<std::string> names;
    for (int m = 0; m < CBMembers; ++m) {
        const std::string xml = C::GetXMLElement(m);
        EXPECT_FALSE(xml.empty()) << m;
        EXPECT_LE(xml.size(), 21u) << xml;
        // insert() answers false in .second for a name already in the set. A duplicate would also
        // break the look-up by name, which can give back one member only.
        EXPECT_TRUE(names.insert(xml).second) << "duplicate " << xml;
        EXPECT_EQ(C::GetMSIOCBDataMember(xml), m) << xml;
        EXPECT_FALSE(C::GetDescriptionStr(m).empty()) << m;
    }
    // Spellings as the method documents carry them.
    EXPECT_EQ(C::GetXMLElement(CBLCConeDAC), "LCCONDDAC");
    EXPECT_EQ(C::GetXMLElement(CBVacGaugeRdbk), "VACGAUGERBK");
    EXPECT_EQ(C::GetXMLElement(CBGCLens1), "GCLEN1");
    EXPECT_EQ(C::GetDescriptionStr(CBLCCalResPress), "Calibrant Resevoir");
}

TEST(Catalogue, UnknownNamesAndIdsStayInsideTheTable) {
    // The look-up is exact: lower case or a trailing blank is enough to miss. CBMembers, one past
    // the last member, is the answer for a name not found.
    for (const char* name : {"", "scantime", "SCANTIME ", "NO_SUCH_MEMBER_AT_ALL_IN_THE_TABLE"})
        EXPECT_EQ(C::GetMSIOCBDataMember(name), CBMembers) << name;
    C cb;
    for (int m : {-1, int(CBMembers), 100000}) {
        EXPECT_EQ(C::GetMin(m), 0.0);
        EXPECT_EQ(C::GetPrec(m), 0.0);
        EXPECT_EQ(C::GetXMLElement(m), "");
        EXPECT_EQ(C::GetGenericDataType(m), MBS_DataTypes_NULL);
        EXPECT_EQ(cb.GetValue(m), 0.0);
        EXPECT_FALSE(cb.SetValue(m, 1.0));
        EXPECT_FALSE(cb.IsAvailable(m, 12, 2, 1));
        C::SetDPs(m, 3);  // ignored
    }
}

TEST(Catalogue, ColumnsOfSomeRows) {
    EXPECT_EQ(C::GetDPs(CBLCNeedle), 2u);
    EXPECT_EQ(C::GetInternalDPs(MCBAcquRTRdbk), 5u);
    EXPECT_EQ(C::GetPrec(CBLCSourceTemp), 0.3893129770992366);
    EXPECT_EQ(C::GetMin(CBGCRepeller), 12);
    // This row is inverted, its minimum above its maximum, so code that clamps to a range must not
    // assume that GetMin() is the smaller end.
    EXPECT_EQ(C::GetMax(CBGCRepeller), -12);
    EXPECT_EQ(C::GetSourceChoice(CBLCSourceMode), 3u);
    EXPECT_EQ(C::GetTuneView(CBProfileRes), 0u);
    EXPECT_EQ(C::GetGenericDataType(MCBVacOKRdbk), MBS_DataTypes_YESNO);
    EXPECT_TRUE(C::RequiredForStatusLog(CBScanTime));
    EXPECT_FALSE(C::RequiredForTuneLog(CBScanTime));
    EXPECT_TRUE(C::RequiredForTuneLog(CBOperate));
    EXPECT_EQ(C::m_sDevice[MCBRFLensRamp].flags, uint32_t(MBS_DataTypes_DOUBLE) | 0x40u);
    EXPECT_EQ(C::GetMax(MCBAutoModeRdbk), std::numeric_limits<double>::max());
    EXPECT_EQ(C::SizeOfGenericDataType(CBScanTime), 8u);
    EXPECT_EQ(C::SizeOfGenericDataType(CBOperate), 1u);
    EXPECT_EQ(C::SizeOfGenericDataType(MCBIonCountingThresh), 4u);
    EXPECT_EQ(C::SizeOfGenericDataType(MCBLastControl), 0u);
}

TEST(Catalogue, AvailabilityByIdentity) {
    zx::test::TempRoot root;  // the settings and logs it touches
    struct Case {
        int member, system, source, detector;
        bool available;
    } cases[] = {
        {CBScanTime, 12, 3, 0, true},
        {CBScanTime, 14, 2, 0, false},
        {CBLCNeedle, 13, 2, 0, true},
        {CBLCNeedle, 13, 0, 0, false},
        {CBGCLens1, 13, 1, 0, true},
        {CBGCLens1, 12, 0, 0, false},
        {CBGCProbeLockVac, 13, 0, 0, false},
        {CBLCCorona, 12, 2, 0, true},    // the prototype has every LC source
        {CBLCCorona, 13, 2, 0, false},   // block source mode 0 is ESI
        {CBGCTrapRdbk, 13, 0, 0, true},  // block source mode 0 is EI
        {CBGCCIGasFlow, 13, 1, 0, false},
        {CBGCProbeCurrent, 13, 0, 0, false},  // inlet configuration 0 is GC
    };
    C cb;
    for (const Case& c : cases)
        EXPECT_EQ(cb.IsAvailable(c.member, c.system, c.source, c.detector), c.available)
            << C::GetXMLElement(c.member) << " " << c.system << "/" << c.source;
    EXPECT_TRUE(C::NotAvailableOnGCPosOnly(13, 2, 0));
    EXPECT_FALSE(C::NotAvailableOnGCPosOnly(13, 0, 0));
    EXPECT_TRUE(C::NotAvailableOnLCPrototype(13, 0, 0));
    // The type is 0 for LC and 1 for GC. System 12 gives 0 even with source 3, while the same
    // source on system 13 gives -1, no known type.
    EXPECT_EQ(C::InstrumentTypeID(12, 3, 0), 0);
    EXPECT_EQ(C::InstrumentTypeID(13, 2, 0), 0);
    EXPECT_EQ(C::InstrumentTypeID(13, 1, 0), 1);
    EXPECT_EQ(C::InstrumentTypeID(13, 3, 0), -1);
}

// Every member's range goes through its field: the ends and the middle read
// back within a count, never wrapped to the other end of the field.
TEST_F(ServerTest, EveryRowsCountRangeFitsItsField) {
    for (int m = 0; m < CBMembers; ++m) {
        if (skipInSweep(m)) continue;
        const double lo = C::GetInternalMin(m), hi = C::GetInternalMax(m);
        const double s = C::GetPrec(m);
        const double k = std::pow(10.0, -double(C::GetInternalDPs(m)));
        // The scale means opposite things in the two kinds of row. Bipolar read-backs hold units
        // per count, so one count is |s|; the others hold counts per unit, so one count is 1 /
        // |s|. At 0.389 counts per degree a count is about 2.57 degrees and the tolerance 1.5
        // counts, about 3.85, plus one step of the last internal decimal.
        double tol = isBipolarReadback(m) ? std::fabs(s) * 1.01 : 1.5 / std::fabs(s) + k;
        if (m == MCBAutoModeRdbk) tol = 0;
        for (double x : {lo, hi, (lo + hi) / 2}) {
            if (m == MCBAutoModeRdbk && x == hi) continue;
            C cb;
            // The result is not checked, because a value equal to what the new block already holds
            // counts as no change and gives false.
            cb.SetValue(m, x);
            EXPECT_NEAR(cb.GetValue(m), x, tol) << C::GetXMLElement(m) << " at " << x;
        }
    }
}

TEST(Catalogue, CountsOfTheLimitsAsDocumented) {
    zx::test::TempRoot root;  // the settings and logs it touches
    uint32_t n;
    ASSERT_TRUE(C::ConvertToInternal(CBLCSourceTemp, 350, n));
    // 350 * 0.3893 = 136.26 is stored as 136. Going back, 136 / 0.3893 = 349.33 is shown as 349,
    // so a set value need not read back exactly.
    EXPECT_EQ(n, 136u);
    EXPECT_EQ(C::ConvertFromInternal(CBLCSourceTemp, 136), 349);
    ASSERT_TRUE(C::ConvertToInternal(CBDetector, 700, n));
    EXPECT_EQ(n, 60u);
    EXPECT_EQ(C::ConvertFromInternal(CBDetector, 60), 706);
    // The row has 6000 counts per unit and five internal decimals: 1 / 6000 = 0.000167 rounds to
    // 0.00017, and the top count 16777215 / 6000 is 2796.2025.
    EXPECT_DOUBLE_EQ(C::ConvertFromInternal(MCBAcquRTRdbk, 1), 0.00017);
    EXPECT_DOUBLE_EQ(C::ConvertFromInternal(MCBAcquRTRdbk, 0xFFFFFF), 2796.2025);
    ASSERT_TRUE(C::ConvertToInternal(DMLCLoConeMass, 1000, n));
    // Counts start at the low end of the range, mass 1, with 64 to a mass unit; hence 999 * 64 and
    // not 1000 * 64.
    EXPECT_EQ(n, 999u * 64u);
    ASSERT_TRUE(C::ConvertToInternal(DMLCLoConeMass, 5000, n));
    EXPECT_EQ(n, 1999u * 64u);                         // mass range 2001: 1 to 2000
    ASSERT_TRUE(C::ConvertToInternal(CBHMRes, 5, n));  // inverted 25 to 0
    // Counting runs down from 25, with 255 counts over the range: (25 - 5) * 255 / 25 = 204.
    EXPECT_EQ(n, 204u);
}

TEST(Catalogue, NotANumberIsRefusedAndInfinityClamped) {
    const double inf = std::numeric_limits<double>::infinity();
    uint32_t n = 7;
    EXPECT_FALSE(C::ConvertToInternal(CBScanTime, std::nan(""), n));
    // A refused value still writes the output: the 7 put in before the call is replaced by 0.
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(C::ConvertToInternal(CBScanTime, inf, n));
    EXPECT_EQ(n, 8000u);
    ASSERT_TRUE(C::ConvertToInternal(CBScanTime, -inf, n));
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(C::ConvertToInternal(CBDebugParam, 1e300, n));
    EXPECT_EQ(n, 0xFFFFFFFFu);
    int32_t f = 0;
    EXPECT_FALSE(C::ConvertToInternalMAX197Bipolar(CBDetectorRdbk, std::nan(""), f));
    // Beyond the converter's range the end step is taken; no wrap.
    ASSERT_TRUE(C::ConvertToInternalMAX197Bipolar(CBDetectorRdbk, 1e12, f));
    // The field is a signed 12-bit number, -2048 to 2047. One step more at the top would turn into
    // the most negative reading.
    EXPECT_EQ(f, 2047);
    ASSERT_TRUE(C::ConvertToInternalMAX197Bipolar(CBDetectorRdbk, -inf, f));
    EXPECT_EQ(f, -2048);
    ASSERT_TRUE(C::ConvertToInternalMAX197Bipolar(CBDetectorRdbk, 0, f));
    EXPECT_EQ(f, 0);
}

// Rewrites the instrument-specific rows again and again while readers check
// that range and scale of a row always belong to one instrument type.
ZX_CHILD_MAIN(catalogue_rewrite_while_reading) {
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            // Range and scale must come from one GetMemberProps() call. Separate getter calls
            // could fall on either side of a rewrite and mix two instrument types even when each
            // rewrite is done as a whole.
            const C::MemberProps p = C::GetMemberProps(CBDCGen1Rdbk);
            const double lo = p.internalMin(), hi = p.internalMax(), s = p.scale();
            // The scale is the range over 4096 steps: 928 / 4096 = 0.2265625 here and 4020 / 4096
            // = 0.9814453125 below. The numbers are exact in binary, so they can be compared with
            // ==.
            const bool lc = lo == -464 && hi == 464 && s == 0.2265625;
            const bool gc = lo == -2510 && hi == 1510 && s == 0.9814453125;
            if (!lc && !gc) ++torn;
        }
    });
    for (int i = 0; i < 3000; ++i) C::ResetInstrumentSpecificParameters(i % 2);
    // The reader loops until it sees this flag, so it has to be set before join() or the child
    // would never end.
    stop = true;
    reader.join();
    return torn == 0 ? 0 : 1;
}

TEST(Catalogue, RunTimeRewritesAreNeverSeenHalfDone) {
    zx::test::TempRoot root;
    EXPECT_EQ(zx::test::runChild("catalogue_rewrite_while_reading"), 0);
}

// The GC rows for the operator and for the super user.
ZX_CHILD_MAIN(catalogue_gc_rows) {
    LoadedAs server(kRoleServer);
    const bool super = args.at(0) == "super";
    // Set ahead of the reset, since the limits that the reset puts into the rows depend on the
    // user mode.
    SetSuperUserMode(super);
    C::ResetInstrumentSpecificParameters(1);
    C cb;
    int bad = 0;
    auto expect = [&](bool ok) { bad += ok ? 0 : 1; };
    expect(cb.GetGCInletConfig() == 0);
    expect(C::GetInternalMin(CBPrefilterRdbk) == -65 &&
           C::GetPrec(CBPrefilterRdbk) == 0.0263671875);
    expect(C::GetMax(CBGCInterfaceTemp) == 419 && C::GetTuneView(CBIonEnergyRamp) == 2);
    expect(C::GetMin(CBGCLens1) == 0 && C::GetMax(CBGCLens2) == 220);
    if (super) {
        expect(C::GetMin(CBGCSourceTempRdbk) == 1319 && C::GetMax(CBGCSourceTempRdbk) == -614);
        expect(C::GetMin(CBPos15Rdbk) == -20 && C::GetMax(CBNeg15Rdbk) == 20);
    } else {
        expect(C::GetMin(CBGCSourceTempRdbk) == 20 && C::GetMax(CBGCSourceTempRdbk) == 300);
        expect(C::GetMin(CBPos15Rdbk) == 0 && C::GetMax(CBNeg15Rdbk) == 0);
    }
    // The reset also publishes the instrument type in the shared block, where other processes find
    // it.
    SharedSettingsBlock b;
    expect(ReadSharedBlock(b) && b.instrumentTypeId == 1);
    C::ResetInstrumentSpecificParameters(0);
    expect(C::GetInternalMin(CBPrefilterRdbk) == -10 && C::GetTuneView(CBIonEnergyRamp) == 1);
    expect(C::GetMin(CBVacGaugeRdbk) == -100);
    return bad;
}

TEST(Catalogue, InstrumentTypeRewritesTheRows) {
    zx::test::TempRoot root;
    EXPECT_EQ(zx::test::runChild("catalogue_gc_rows", {"operator"}), 0);
    EXPECT_EQ(zx::test::runChild("catalogue_gc_rows", {"super"}), 0);
}

ZX_CHILD_MAIN(catalogue_board_test_mode) {
    LoadedAs server(kRoleServer);
    C cb;
    int bad = 0;
    bad += cb.SetDigiBoardTestModeEnabled(1.0) ? 0 : 1;
    bad += C::GetDPs(CBLCNeedle) == 2 && C::GetDPs(CBLCNeedleRdbk) == 2 ? 0 : 1;
    bad += cb.GetDigiBoardTestModeEnabled() == 1.0 ? 0 : 1;
    bad += cb.SetDigiBoardTestModeEnabled(1.0) ? 1 : 0;  // no change
    // The result tells whether the mode changed, not whether it is on: 0.5 counts as off, the mode
    // was on, so this gives true. The needle rows then go to one decimal, not to the two they
    // start with.
    bad += cb.SetDigiBoardTestModeEnabled(0.5) ? 0 : 1;  // only exactly 1 is on
    bad += C::GetDPs(CBLCNeedle) == 1 ? 0 : 1;
    return bad;
}

TEST(Catalogue, BoardTestModeSetsTheNeedleDecimals) {
    zx::test::TempRoot root;
    EXPECT_EQ(zx::test::runChild("catalogue_board_test_mode"), 0);
}

TEST(Catalogue, TableSettersChangeOneColumn) {
    // Run in a child: the change is process-wide.
    zx::test::TempRoot root;
    EXPECT_EQ(zx::test::runChild("catalogue_table_setters"), 0);
}

ZX_CHILD_MAIN(catalogue_table_setters) {
    C::SetDispMax(CBScanTime, [] { return 4.0; });
    C::SetPrec(CBScanTime, [] { return 100.0; });
    C::SetTuneView(CBScanTime, 1);
    uint32_t n = 0;
    C::ConvertToInternal(CBScanTime, 2.0, n);
    // With 100 counts per unit in place of 1000, 2.0 becomes 200. The minimum keeps its 0.02,
    // which shows that the other columns are left alone. The stored tuneView is 3 while the getter
    // gives 1, so the raw column must not be read as the view number.
    const bool ok = C::GetMax(CBScanTime) == 4.0 && C::GetMin(CBScanTime) == 0.02 && n == 200 &&
                    C::GetTuneView(CBScanTime) == 1 && C::m_sDevice[CBScanTime].tuneView == 3;
    return ok ? 0 : 1;
}
