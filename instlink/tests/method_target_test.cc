#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "corekit/StorageEnh.h"
#include "instlink/MethodTarget.h"
#include "instlink_fixture.h"
#include "method_fixture.h"

namespace {

const std::string kSub = "Pathmere Zorvex";
const CMSIdentity kConfigured(12, 2, 1);  // the configured identity of a fresh machine

bool writeTune(CMSMethodFile& m, const std::string& file) {
    CStorageEnh st;
    if (!st.Open(file, kSub, true, false)) return false;
    const bool ok = m.Write(st, false);
    st.Close();
    return ok;
}

std::vector<uint8_t> dataStream(const std::string& file) {
    CStorageEnh st;
    std::vector<uint8_t> out;
    if (!st.Open(file, kSub, false, true) || !st.OpenStream("Data", false)) return out;
    uint8_t buf[4096];
    ULONG n = 0;
    while (st.Read(buf, sizeof buf, &n) && n) out.insert(out.end(), buf, buf + n);
    return out;
}

CMSIOControlBlock& global(CMSMethod& m) {
    return *m.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false);
}

// A method of count scan events, each on its own control block, with
// values that no document sets.
void fill(CMSMethodFile& m, unsigned count, const CMSIdentity& identity = kConfigured) {
    ASSERT_TRUE(m.Initialise(identity));
    unsigned long i = 0;
    for (unsigned n = 0; n < count; ++n) {
        m.AddSE(i);
        m.LockSE(i)->SetName("tuned " + std::to_string(i));
        m.LockSE(i)->SetDMZoom(4 + i);
        m.LockSE(i)->SetSEControl(double(i));
        m.AddCB(i);
        m.LockCB(i)->SetCBLCNeedle(1 + i);
        m.LockCB(i)->SetCBScanTime(3);
    }
    global(m).SetCBDetector(900);
    global(m).SetCBLCSourceTemp(120);
}

struct MethodTargetTest : ServerTest {
    zx::test::TempDir dir;
    std::string file(const std::string& name) const { return dir.path() + "/" + name; }

    // Everything the method holds, as its tune file stores it.
    std::vector<uint8_t> snapshot(CMSMethodFile& m) {
        const std::string path = file("snapshot" + std::to_string(snapshots++) + ".tune");
        EXPECT_TRUE(writeTune(m, path));
        return dataStream(path);
    }
    std::string documentWithTune(const std::string& tune) {
        CMethodDocumentContent c = fixture::method();
        c.useDefaultTuneFile = false;
        c.tuneFile = tune;
        return BuildMethodDocument(c);
    }
    int snapshots = 0;
};

}  // namespace

// The fixture's six scans, applied once on the current tune (a method of
// two scan events grows) and once through a tune file of eight scan events
// (the method shrinks): the same scan events, groups and control blocks,
// and what the document does not set keeps its value.
TEST_F(MethodTargetTest, FixtureGivesScanEventsGroupsControlBlocksAndValues) {
    CMSMethodFile tuned;
    fill(tuned, 8);
    ASSERT_TRUE(writeTune(tuned, file("eight.tune")));

    for (const std::string tune : {"", "eight.tune"}) {
        SCOPED_TRACE(tune);
        CMSMethodFile m;
        fill(m, 2);
        global(m).SetCBDetector(700);
        const double detector = global(tune.empty() ? m : tuned).GetCBDetector();
        CMethodTarget target(m);
        std::string error;
        ASSERT_TRUE(
            ApplyMethodDocument(documentWithTune(tune.empty() ? "" : file(tune)), target, error))
            << error;
        EXPECT_TRUE(target.GetTuneFileError().empty());

        ASSERT_EQ(m.GetSECount(), 6u);
        ASSERT_EQ(m.GetCBCount(), 6u);
        const std::vector<std::tuple<std::string, unsigned, unsigned, unsigned>> expect{
            {"Full 1", 0, 0, 0},  {"Full scan with a long name", 1, 0, 0},
            {"SIM 1", 2, 1, 3},   {"SIM 2", 2, 2, 0},
            {"SIM <3>", 2, 3, 0}, {"Lone SIM", 3, 0, 0}};
        for (unsigned i = 0; i < 6; ++i) {
            const auto& [name, group, flag, members] = expect[i];
            SCOPED_TRACE(name);
            const CMSIOScanEvent& se = *m.LockSE(i);
            EXPECT_EQ(se.GetName(), name);
            EXPECT_EQ(se.GetSEControl(), i);
            EXPECT_EQ(se.GetControlBlock(), i);
            EXPECT_EQ(se.GetSEGroupSE(), group);
            EXPECT_EQ(se.GetSEGroupFlag(), flag);
            EXPECT_EQ(se.GetSEGroupMembers(), members);
            EXPECT_EQ(se.GetSEScan(), 1);
            const bool sim = i >= 2;
            EXPECT_EQ(m.LockCB(i)->GetCBPeakFormat(), sim      ? MSIO_PEAK_SIM
                                                      : i == 0 ? MSIO_PEAK_PROFILE
                                                               : MSIO_PEAK_CENTROID);
        }
        // Scan-event values, through the catalogue.
        EXPECT_EQ(m.LockSE(0)->GetSELoMass(), 50);
        EXPECT_EQ(m.LockSE(0)->GetSEHiMass(), 500);
        EXPECT_EQ(m.LockSE(1)->GetSELoTime(), 10);
        EXPECT_EQ(m.LockSE(1)->GetSEHiTime(), 12.5);
        EXPECT_EQ(m.LockSE(3)->GetDMCentreMass(), 250.5);
        EXPECT_EQ(m.LockSE(3)->GetDMMassSpan(), 0.5);
        EXPECT_EQ(m.LockSE(5)->GetSELoTime(), 5);
        // Control-block values.
        EXPECT_EQ(m.LockCB(0)->GetCBNegative(), 0);
        EXPECT_EQ(m.LockCB(1)->GetCBNegative(), 1);
        EXPECT_EQ(m.LockCB(4)->GetCBNegative(), 1);
        EXPECT_NEAR(m.LockCB(0)->GetDMLCLoCone(), 20, 1);  // "  20.00"
        EXPECT_NEAR(m.LockCB(1)->GetCBScanTime(), 0.5, 0.01);
        EXPECT_NEAR(m.LockCB(5)->GetCBScanTime(), 0.3, 0.01);
        // Kept: scan event and control block 1 from before (the tune file's
        // or the method's own), the new ones at their start values.
        EXPECT_EQ(m.LockSE(1)->GetDMZoom(), 5);
        EXPECT_EQ(m.LockCB(1)->GetCBLCNeedle(), 2);
        if (tune.empty()) {
            EXPECT_EQ(m.LockSE(4)->GetDMZoom(), CMSIOScanEvent(4).GetDMZoom());
            EXPECT_EQ(m.LockCB(4)->GetCBLCNeedle(), CMSIOControlBlock(12, 2, 1).GetCBLCNeedle());
        } else {
            EXPECT_EQ(m.LockSE(4)->GetDMZoom(), 8);
            EXPECT_EQ(m.LockCB(4)->GetCBLCNeedle(), 5);
        }
        // The system values went into the global default block, over the
        // one in force (the tune file's when one was loaded).
        EXPECT_EQ(global(m).GetCBLCSourceMode(), 0);  // "ESI"
        EXPECT_NEAR(global(m).GetCBLCSourceTemp(), 350, 3);
        EXPECT_EQ(global(m).GetCBDetector(), detector);
        // The run options are the caller's to pass on.
        EXPECT_EQ(target.GetRunOptions().analysisTime, 12.5);
        EXPECT_EQ(target.GetRunOptions().stopAfterInstr, true);
        EXPECT_EQ(target.GetRunOptions().probeRampActive, std::nullopt);  // LC instrument
    }
}

// A tune file that cannot be used leaves the method, its global default
// block, the value sources and the run options as they were.
TEST_F(MethodTargetTest, UnusableTuneFileChangesNothing) {
    CMSMethodFile good;
    fill(good, 8);
    ASSERT_TRUE(writeTune(good, file("good.tune")));
    const std::vector<uint8_t> bytes = dataStream(file("good.tune"));
    ASSERT_GT(bytes.size(), 100u);

    auto damaged = [&](const std::string& name, std::function<void(std::vector<uint8_t>&)> damage) {
        CMSMethodFile m;
        fill(m, 8);
        ASSERT_TRUE(writeTune(m, file(name)));
        std::vector<uint8_t> b = dataStream(file(name));
        damage(b);
        CStorageEnh st;
        ASSERT_TRUE(st.Open(file(name), kSub, false, false));
        ASSERT_TRUE(st.OpenStream("Data", true));
        ULONG n = 0;
        ASSERT_TRUE(st.Write(b.data(), ULONG(b.size()), &n));
        st.Close();
    };
    damaged("truncated.tune", [](std::vector<uint8_t>& b) { b.resize(b.size() - 9); });
    damaged("version3.tune", [](std::vector<uint8_t>& b) { b[0] = 3; });
    damaged("huge.tune", [](std::vector<uint8_t>& b) {
        b[8] = 0xFF;
        b[9] = 0xFF;
    });  // scan-event count
    {
        // Another ion source, stored with a value source that differs from
        // the one in force.
        const uint32_t scanTimeSource = CMSIOControlBlock::GetSource(CBScanTime);
        CMSIOControlBlock::SetSource(CBScanTime,
                                     (scanTimeSource & 0xFF) == 1 ? 2u : 1u);  // Local or Global
        CMSMethodFile other;
        fill(other, 3, CMSIdentity(12, 0, 1));
        ASSERT_TRUE(writeTune(other, file("other-source.tune")));
        CMSIOControlBlock::SetSource(CBScanTime, scanTimeSource);
    }

    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {{"missing.tune", "Failed to read the method stream"},
                 {"truncated.tune", "damaged"},
                 {"version3.tune", "version 3"},
                 {"huge.tune", "count"},
                 {"other-source.tune", "source ID does not match"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMSMethodFile m;
        fill(m, 2);
        const std::vector<uint8_t> before = snapshot(m);
        std::array<uint32_t, CBMembers> sources{};
        for (int i = 0; i < CBMembers; ++i) sources[i] = CMSIOControlBlock::GetSource(i);

        CMethodTarget target(m);
        std::string error;
        EXPECT_FALSE(ApplyMethodDocument(documentWithTune(file(c.name)), target, error));
        EXPECT_EQ(error, kMethodTuneFileFailure);
        EXPECT_NE(target.GetTuneFileError().find(c.reason), std::string::npos)
            << target.GetTuneFileError();
        EXPECT_EQ(snapshot(m), before);
        EXPECT_EQ(m.GetIdentity(), kConfigured);
        for (int i = 0; i < CBMembers; ++i)
            EXPECT_EQ(CMSIOControlBlock::GetSource(i), sources[i]) << i;
        EXPECT_EQ(target.GetRunOptions(), CMethodRunOptions{});
    }
    // The good file is taken.
    CMSMethodFile m;
    fill(m, 2);
    CMethodTarget target(m);
    std::string error;
    EXPECT_TRUE(ApplyMethodDocument(documentWithTune(file("good.tune")), target, error)) << error;
}

TEST_F(MethodTargetTest, MalformedDocumentChangesNothing) {
    std::string xml = BuildMethodDocument(fixture::method());
    xml.resize(xml.size() - 3);
    for (const std::string& bad :
         {xml, std::string("<INSTRUMENT_METHOD><DATA></INSTRUMENT_METHOD>"), std::string()}) {
        CMSMethodFile m;
        fill(m, 2);
        const std::vector<uint8_t> before = snapshot(m);
        CMethodTarget target(m);
        std::string error;
        EXPECT_FALSE(ApplyMethodDocument(bad, target, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(snapshot(m), before);
        EXPECT_EQ(target.GetRunOptions(), CMethodRunOptions{});
    }
}

// The GC inlet in force until the document sets one, and the probe ramp
// that a GC instrument's document stores.
TEST_F(MethodTargetTest, RunOptionsAndProbeRamp) {
    CMSMethodFile m;
    fill(m, 1);
    CMethodTarget target(m, kConfigured, 2);
    EXPECT_EQ(target.GetGCInletConfig(), 2);
    target.SetGCInletConfig(1);
    EXPECT_EQ(target.GetGCInletConfig(), 1);
    EXPECT_EQ(target.GetRunOptions().gcInletConfig, 1);

    target.SetProbeRamp(1, {{150, 1.5, 20}, {250, 2, 0}});
    EXPECT_EQ(target.GetRunOptions().probeRampActive, true);
    CRegistryKey key;
    ASSERT_EQ(
        key.Open(HKEY_LOCAL_MACHINE,
                 productKey("\\Probe Control\\" + CMSStrings::GetGCInletConfigString(1)), false),
        ERROR_SUCCESS);
    int stages = -1;
    key.Read("NumStages", stages);
    EXPECT_EQ(stages, 2);
    target.SetProbeRamp(1, {});
    EXPECT_EQ(target.GetRunOptions().probeRampActive, false);
    key.Read("NumStages", stages);
    EXPECT_EQ(stages, 0);

    // Scan-event members by their element names; other names are refused.
    EXPECT_TRUE(target.SetScanEventValue(0, "SE_HI_MASS", 321));
    EXPECT_EQ(m.LockSE(0)->GetSEHiMass(), 321);
    EXPECT_FALSE(target.SetScanEventValue(0, "se_hi_mass", 1));
    EXPECT_FALSE(target.SetScanEventValue(0, "PEAKFORMAT", 1));
}
