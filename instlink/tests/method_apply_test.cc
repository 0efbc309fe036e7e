/*
 * Checks how a method document is applied to a target: what is set, what is left alone and in
 * which order. A recording fake takes the calls; some of its fields begin at -1, so that an
 * untouched field can be told from one that was set. The last test stores a probe ramp and reads
 * it back from the registry.
 */
#include "instlink/MethodApply.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/testkit/testkit.h"

namespace {

struct FakeScanEvent {
    std::string name;
    std::map<std::string, double> values;
    CMethodScanPlacement placement;
};

// A method as the server holds it, recording what the rules did to it (the
// real one is CMethodTarget).
class FakeMethod : public IMethodDocumentTarget {
public:
    // Leaves a single scan event named "from tune", so a load that came after the document's scans
    // were set would show in the count.
    bool LoadTuneFile(const std::string& path) override {
        loadedTune.push_back(path);
        scans.assign(1, FakeScanEvent{"from tune", {}, {}});
        blocks.assign(1, CMSIOControlBlock(12, 3, 0));
        return true;
    }
    std::string GetDefaultTuneFile() const override { return "C:\\methods\\default.tune"; }
    CMSIdentity GetIdentity() const override { return CMSIdentity(instrumentId == 0 ? 12 : 13, instrumentId == 0 ? 3 : 0, 0); }
    int GetInstrumentId() const override { return instrumentId; }
    void SetAnalysisTime(double m) override { analysisTime = m; }
    void SetStopAfterInstr(bool on) override { stopAfterInstr = on; }
    void SetGCInletConfig(double v) override { inlet = v; }
    double GetGCInletConfig() const override { return inlet; }
    void SetProbeRamp(int config, const std::vector<CProbeRampStage>& stages) override {
        rampConfig = config;
        ramp = stages;
    }
    CMSIOControlBlock& DefaultControlBlock() override { return global; }
    // Has to run before the calls that take an index, since those use at() and throw beyond the
    // count. Shrinking keeps the leading entries as they were.
    void SetScanEventCount(unsigned count) override {
        scans.resize(count);
        blocks.resize(count, CMSIOControlBlock(12, 3, 0));
    }
    CMSIOControlBlock& ControlBlock(unsigned i) override { return blocks.at(i); }
    void SetScanEventName(unsigned i, const std::string& name) override { scans.at(i).name = name; }
    void SetScanEventPlacement(unsigned i, const CMethodScanPlacement& p) override { scans.at(i).placement = p; }
    bool SetScanEventValue(unsigned i, std::string_view element, double value) override {
        // The transparent std::less<> lets contains() take the string_view without building a
        // string first.
        static const std::set<std::string, std::less<>> known{"SE_LO_MASS", "SE_HI_MASS",   "SE_LO_TIME",
                                                               "SE_HI_TIME", "DMCENTREMASS", "DMCENTRESPAN"};
        if (!known.contains(element)) return false;
        scans.at(i).values[std::string(element)] = value;
        return true;
    }

    int instrumentId = 0;
    std::vector<std::string> loadedTune;
    double analysisTime = -1;
    bool stopAfterInstr = false;
    double inlet = 0;
    int rampConfig = -1;
    std::vector<CProbeRampStage> ramp;
    CMSIOControlBlock global{12, 3, 0};
    // Three events to begin with, so that a document with one scan or none visibly changes the
    // count.
    std::vector<FakeScanEvent> scans{3};
    std::vector<CMSIOControlBlock> blocks{3, CMSIOControlBlock(12, 3, 0)};
};

bool applyText(const std::string& xml, FakeMethod& m, std::string* error = nullptr) {
    std::string e;
    bool ok = ApplyMethodDocument(xml, m, e);
    if (error) *error = e;
    return ok;
}

}  // namespace

TEST(MethodApply, DocumentWithoutOptionalElementsIsAppliedWithoutThem) {
    zx::test::TempRoot root;
    FakeMethod m;
    m.global.SetCBLCSourceMode(1);
    m.stopAfterInstr = true;
    // The ramp test below sees ramps set for instrument 1, so rampConfig staying at -1 here comes
    // from the missing ramp element and not from the instrument.
    m.instrumentId = 1;
    m.inlet = 2;
    ASSERT_TRUE(applyText("<INSTRUMENT_METHOD><DATA><FULL_SCANS><SINGLE_SCAN><FULL_SCAN><NAME>only</NAME>"
                      "<SCANTIME>   2.00</SCANTIME><UNKNOWN_LEAF>5</UNKNOWN_LEAF><EMPTY/></FULL_SCAN></SINGLE_SCAN>"
                      "</FULL_SCANS></DATA></INSTRUMENT_METHOD>",
                      m));
    EXPECT_EQ(m.global.GetCBLCSourceMode(), 1);
    EXPECT_TRUE(m.stopAfterInstr);
    EXPECT_EQ(m.analysisTime, -1);
    EXPECT_EQ(m.rampConfig, -1);
    ASSERT_EQ(m.scans.size(), 1u);
    EXPECT_EQ(m.scans[0].name, "only");
    // The fake refuses UNKNOWN_LEAF, yet the document as a whole is still applied. SCANTIME does
    // not appear here either: it ends up in the scan's control block, with its leading blanks
    // skipped.
    EXPECT_TRUE(m.scans[0].values.empty());
    EXPECT_NEAR(m.blocks[0].GetCBScanTime(), 2, 0.01);
}

TEST(MethodApply, TuneFileIsLoadedFirstUnlessItIsTheDefault) {
    zx::test::TempRoot root;
    FakeMethod m;
    ASSERT_TRUE(applyText("<M><TUNE_FILE>C:\\methods\\default.tune</TUNE_FILE></M>", m));
    EXPECT_TRUE(m.loadedTune.empty());
    ASSERT_TRUE(applyText("<M><TUNE_FILE>mine.tune</TUNE_FILE></M>", m));
    EXPECT_EQ(m.loadedTune, std::vector<std::string>{"mine.tune"});
    // This also shows the order: the tune file left one scan event, and the document's count of
    // zero was set after it. Loading last would leave one.
    EXPECT_TRUE(m.scans.empty());  // the document holds no scan elements
}

TEST(MethodApply, ProbeRampOnlyForTheGcInletsDciAndDip) {
    zx::test::TempRoot root;
    std::string ramp = "<GC_PROBE_RAMP>";
    // Seven stages are more than a ramp may have; the target must receive no more than
    // kMaxProbeRampStages of them.
    for (int i = 0; i < 7; ++i) ramp += "<STATE><VALUE>10</VALUE><TIME>1</TIME><RATE>5</RATE></STATE>";
    ramp += "</GC_PROBE_RAMP>";
    struct Case {
        int instrument;
        const char* inlet;
        int expectConfig;
    } cases[] = {{1, "DIP", 2}, {1, "DCI", 1}, {1, "GC", -1}, {1, "bogus", -1}, {0, "DIP", -1}};
    // An inlet or instrument that takes no ramp is not an error: the document is still applied and
    // only the ramp is passed over, leaving rampConfig at -1.
    for (const auto& c : cases) {
        FakeMethod m;
        m.instrumentId = c.instrument;
        ASSERT_TRUE(applyText(std::string("<M><GCINLETCONFIG>") + c.inlet + "</GCINLETCONFIG>" + ramp + "</M>", m));
        EXPECT_EQ(m.rampConfig, c.expectConfig) << c.inlet;
        if (c.expectConfig > 0) {
            EXPECT_EQ(m.ramp.size(), kMaxProbeRampStages);
        }
    }
}

TEST(MethodApply, ProbeRampIsStoredWhereTheSequenceReadsIt) {
    zx::test::TempRoot root;
    std::string base;
    CMSStrings::GetRegistryKey(base);
    const std::string path = base + "\\Probe Control\\" + CMSStrings::GetGCInletConfigString(2);
    // Five stages go in first so that the shorter ramp stored next has old values to clear;
    // otherwise stages 2 to 4 would keep their nines.
    ASSERT_TRUE(StoreProbeRamp(2, std::vector<CProbeRampStage>(5, {9, 9, 9})));
    ASSERT_TRUE(StoreProbeRamp(2, {{150, 1.5, 20}, {250, 2, 0}}));
    CRegistryKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, path, false), ERROR_SUCCESS);
    int n = -1;
    ASSERT_EQ(key.Read("NumStages", n), ERROR_SUCCESS);
    EXPECT_EQ(n, 2);
    // The results of these reads are not checked, but each expected value differs from what v held
    // before, so a read that left v alone would fail the test.
    double v = -1;
    key.Read("Value0", v);
    EXPECT_EQ(v, 150);
    key.Read("Time1", v);
    EXPECT_EQ(v, 2);
    key.Read("Value4", v);
    EXPECT_EQ(v, 0);  // the old fifth stage was reset
}
