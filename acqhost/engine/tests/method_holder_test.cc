#include <filesystem>
#include <fstream>
#include <functional>

#include "corekit/StorageEnh.h"
#include "engine_fixture.h"
#include "instlink/MethodDocument.h"
#include "platform/com/server.h"

namespace {

const std::string kSub = "Pathmere Zorvex";

CMethodScan fullScan(const std::string& name, double lo, double hi) {
    return {name,
            {{"SE_LO_MASS", FormatScanValue(lo)},
             {"SE_HI_MASS", FormatScanValue(hi)},
             {"SE_LO_TIME", FormatScanValue(0)},
             {"SE_HI_TIME", FormatScanValue(10)},
             {"PEAKFORMAT", "Profile"},
             {"SCANTIME", FormatScanValue(1)}}};
}
CMethodScan simScan(const std::string& name, double mass) {
    return {name,
            {{"DMCENTREMASS", FormatScanValue(mass)},
             {"DMCENTRESPAN", FormatScanValue(1)},
             {"SE_LO_TIME", FormatScanValue(0)},
             {"SE_HI_TIME", FormatScanValue(10)},
             {"SCANTIME", FormatScanValue(0.2)}}};
}

// Two full scans, a group of three SIM scans, system values "APCI".
std::string methodDocument(const std::string& tuneFile = "") {
    CMethodDocumentContent c;
    c.analysisTime = 12.5;
    c.useDefaultTuneFile = tuneFile.empty();
    c.tuneFile = tuneFile;
    c.stopAfterInstr = true;
    c.systemValues = {{"LCSOURCEMODE", "APCI"}};
    c.fullScans = {fullScan("Full 1", 50, 500), fullScan("Full 2", 100, 1000)};
    c.simGroups = {
        {"Group", {simScan("Ion A", 150), simScan("Ion B", 250), simScan("Ion C", 350)}}};
    return BuildMethodDocument(c);
}

bool writeMethodFile(const std::string& path, const std::string& xml) {
    CStorageEnh st;
    if (!st.Open(path, kSub, true, false)) return false;
    CMSME_MethodFile doc;
    doc.SetXMLMethod(xml);
    const bool ok = doc.Write(st, false);
    st.Close();
    return ok;
}

struct HolderTest : EngineTest {
    zx::test::TempDir dir;
    std::string file(const std::string& name) const { return dir.path() + "/" + name; }

    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(msio->Initialise());  // no default tune file yet: one "FS 1:" scan event
        // No link and no instrument: a prepared host run is never failed by
        // the link's watch (it stays down), however long a case takes on a
        // loaded machine. The preparation's files are taken as the I/O
        // thread would take them (MSIOTestAccess::waitForPreparation).
        msio->KillThread();
        log.take();
    }
    double seValue(unsigned se, int member) {
        double v = -1;
        EXPECT_TRUE(msio->GetScanEventValue(se, member, &v)) << se << " " << member;
        return v;
    }
    std::string name(unsigned se) {
        std::string n;
        msio->GetScanEventName(se, n);
        return n;
    }
    // The engine's settings saved as a tune file, and a method file at path
    // that names it.
    bool writeMethodNamingTune(const std::string& path, const std::string& tune) {
        {
            HeldMethod method(*msio);
            if (!method->ExportTuneFile(tune)) return false;
        }
        return writeMethodFile(path, methodDocument(tune));
    }
    // A host run prepared as the host prepares it, with its raw file (the
    // raw data writer creates its objects through the bridge).
    // The host's preparation, its files then waited for (the disk keeps
    // up): whether the run is set up with its file; failure says why a
    // method could not be loaded (empty for any other failure).
    bool prepare(const std::string& raw, const std::string& method, std::string* failure) {
        CoInitialize(nullptr);
        EXPECT_EQ(zx::com::registerModule("Hostbridge.dll"), S_OK);
        if (failure) failure->clear();
        if (!msio->PrepareForRun(raw, method, 0, false)) return false;
        MSIOTestAccess::waitForPreparation(*msio);
        msio->WaitForRawOutput();  // and the kept tune's file written (or put back)
        const std::string why = MSIOTestAccess::prepareFailure(*msio);
        if (failure && why.rfind("The method file ", 0) == 0) *failure = why;
        return msio->GetRunMode() == MSIO_ACQU_ACQUISITION;
    }
    std::vector<uint32_t> messageIds() {
        std::vector<uint32_t> ids;
        for (const AppMessage& m : log.take()) ids.push_back(m.message);
        return ids;
    }

    // The engine as the fixture's method leaves it. Tune files keep no
    // group numbers (each scan event reads back as its own group); the
    // flags and member counts stay.
    void expectFixtureMethod(bool groupNumbers = true) {
        EXPECT_EQ(value(0, MCBLastScanEvent), 4);
        EXPECT_EQ(value(0, MCBLastControl), 4);
        const char* names[] = {"FS 1:Full 1", "FS 2:Full 2", "SIM 3:Ion A", "SIM 4:Ion B",
                               "SIM 5:Ion C"};
        const double flags[] = {0, 0, 1, 2, 3};
        const double groups[] = {0, 1, 2, 2, 2};
        const double members[] = {0, 0, 3, 0, 0};
        for (unsigned s = 0; s < 5; ++s) {
            SCOPED_TRACE(s);
            EXPECT_EQ(seValue(s, SEControl), s);
            EXPECT_EQ(seValue(s, SEGroupFlag), flags[s]);
            EXPECT_EQ(seValue(s, SEGroup), groupNumbers ? groups[s] : s);
            EXPECT_EQ(seValue(s, SEGroupMembers), members[s]);
            EXPECT_EQ(name(s), names[s]);
            EXPECT_EQ(value(s, CBPeakFormat), s < 2 ? MSIO_PEAK_PROFILE : MSIO_PEAK_SIM);
            EXPECT_EQ(value(s, CBLCSourceMode), 1);  // "APCI" from the system values
            // Everything is to be downloaded.
            EXPECT_TRUE(seFlags(s) & CMSIOScanEvent::kFlagValueChanged);
            EXPECT_TRUE(cbFlags(s) & CMSIOControlBlock::kFlagValueChanged);
        }
        EXPECT_EQ(seValue(0, SELoMass), 50);
        EXPECT_EQ(seValue(1, SEHiMass), 1000);
        EXPECT_NEAR(seValue(3, DMCentreMass), 250, 0.02);
        EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_DOWNLOADING);
    }
};

}  // namespace

TEST_F(HolderTest, MethodFileLoadedAndAppliedThenThroughATuneFile) {
    const std::string path = file("run.meth");
    const std::string xml = methodDocument();
    ASSERT_TRUE(writeMethodFile(path, xml));
    MSIOTestAccess::clearFlags(*msio);
    {
        HeldMethod method(*msio);
        ASSERT_TRUE(method->LoadMethodFile(path)) << method->GetLoadFailure();
        ASSERT_TRUE(method->ApplyToMSIO());
    }
    expectFixtureMethod();
    EXPECT_EQ(msio->GetAnalysisStopTime(), 12.5);
    EXPECT_TRUE(msio->GetStopAfterOtherDevice());
    EXPECT_FALSE(msio->GetStopAfterAnalysisTime());
    EXPECT_EQ(zx::test::readFile(zx::installDir() + "/methods/LastMethod.xml"), xml);

    // Out to a tune file, the engine back to a single scan, and in again.
    const std::string tune = file("round.tune");
    {
        HeldMethod method(*msio);
        ASSERT_TRUE(method->ExportTuneFile(tune));
    }
    ASSERT_TRUE(msio->SetScanEventValue(MaxScanEvents, SEControl, 0));
    ASSERT_TRUE(msio->SetValue(0, MCBAcquControl, MSIO_VI_DOWNLOADING));
    ASSERT_EQ(value(0, MCBLastScanEvent), 0);
    MSIOTestAccess::clearFlags(*msio);
    log.take();
    {
        HeldMethod method(*msio);
        ASSERT_TRUE(method->ImportTuneFile(tune, false));
    }
    expectFixtureMethod(false);
    EXPECT_EQ(messageIds(), (std::vector<uint32_t>{kMsgOnMethodChanged, kMsgReinitAndUpdateLists}));
}

// The document's tune file becomes the engine's settings at once and names
// the tune program's title.
TEST_F(HolderTest, MethodFileNamingATuneFile) {
    const std::string tune = file("named.tune"), path = file("run.meth");
    ASSERT_TRUE(writeMethodNamingTune(path, tune));
    HeldMethod method(*msio);
    ASSERT_TRUE(method->LoadMethodFile(path)) << method->GetLoadFailure();
    const std::vector<AppMessage> posted = log.take();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].message, kMsgOnMethodChanged);
    EXPECT_EQ(posted[1], (AppMessage{kMsgSetUITitle, 0, tune + " - Velorin"}));
}

// Mended: a host run's method names the tune program's title only once the
// run holds the instrument (a tune program that looks at the holder when
// the title comes sees the run, and keeps the name); a preparation that
// fails names none.
TEST_F(HolderTest, AHostRunsTitleComesOnceTheRunHoldsTheInstrument) {
    const std::string tune = file("named.tune"), path = file("run.meth");
    ASSERT_TRUE(writeMethodNamingTune(path, tune));
    std::vector<std::pair<AppMessage, int>> posted;  // with the run mode as it came
    msio->SetAppMessageSink([&](const AppMessage& m) { posted.emplace_back(m, msio->GetRunMode()); });
    auto titles = [&] {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& [m, mode] : posted)
            if (m.message == kMsgSetUITitle) out.emplace_back(m.text.value_or(""), mode);
        return out;
    };
    std::ofstream(file("blocked")) << "not a folder";
    std::string failure;
    EXPECT_FALSE(prepare(file("blocked/run.raw"), path, &failure));
    EXPECT_TRUE(titles().empty());
    ASSERT_TRUE(prepare(file("run.raw"), path, &failure)) << failure;
    EXPECT_EQ(titles(), (std::vector<std::pair<std::string, int>>{{tune + " - Velorin", MSIO_ACQU_ACQUISITION}}));
    ASSERT_TRUE(msio->ChangeOperatingMode(3));
    msio->SetAppMessageSink(log.sink());
}

// A method file the loader cannot use is reported to the caller as a
// failure, and the method stays as it was (the run restores the default).
TEST_F(HolderTest, LoaderReportsWhatItCouldNotRead) {
    const std::string noData = file("nodata.meth");
    {
        CStorageEnh st;
        ASSERT_TRUE(st.Open(noData, kSub, true, false));
        st.Close();
    }
    const std::string broken = file("broken.meth");
    ASSERT_TRUE(writeMethodFile(broken, "<INSTRUMENT_METHOD><DATA>"));
    const std::string badTune = file("badtune.meth");
    ASSERT_TRUE(writeMethodFile(badTune, methodDocument(file("missing.tune"))));
    struct Case {
        std::string path;
        int error;  // the error number left, 0 for none
    } cases[] = {
        {file("missing.meth"), kErrOpenForRead},
        {noData, kErrRead},
        {broken, 0},  // sound behaviour: a document that does not parse is a failure
        {badTune, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HeldMethod method(*msio);
        method->CopyFromMSIO();
        method->GetMethod()->LockSE(0)->SetName("kept");
        EXPECT_FALSE(method->LoadMethodFile(c.path));
        EXPECT_FALSE(method->GetLoadFailure().empty());
        if (c.error) {
            EXPECT_EQ(method->GetLastError(), c.error);
        }
        ASSERT_EQ(method->GetMethod()->GetSECount(), 1u);
        EXPECT_EQ(method->GetMethod()->LockSE(0)->GetName(), "kept");
    }
}

// Tune files that cannot be used: the tune program hears of it as the
// system does it (a message box and a balloon when the file could be
// opened), and an import applies the default tune file instead.
TEST_F(HolderTest, ImportOfAnUnusableTuneFileAppliesTheDefault) {
    {
        HeldMethod method(*msio);
        method->SaveCurrentTune();  // the default: one full scan
    }
    build({0, 1, 2});
    const std::string otherSource = file("ei.tune");
    {
        CMSMethodFile m;
        m.Initialise(CMSIdentity(MSIO_ID_LCPROTOTYPE, MSIO_ID_EI, MSIO_ID_POSNEG));
        unsigned long i = 0;
        m.AddSE(i);
        m.AddCB(i);
        CStorageEnh st;
        ASSERT_TRUE(st.Open(otherSource, kSub, true, false));
        ASSERT_TRUE(m.Write(st, false));
        st.Close();
    }
    const std::string garbage = file("garbage.tune");
    {
        CStorageEnh st;
        ASSERT_TRUE(st.Open(garbage, kSub, true, false));
        ASSERT_TRUE(st.OpenStream("Data", true));
        ASSERT_TRUE(st.Write(int{7}));
        st.Close();
    }
    const std::string boxText =
        " cannot be opened. The file version is not \ncompatible with with this release of "
        "software.";
    struct Case {
        std::string path;
        std::vector<AppMessage> posted;
        int error;
    } cases[] = {
        {otherSource,
         {{kMsgOnMethodChanged, 0, {}},
          {kMsgUIMessageBox, 0, "Tune parameter file " + otherSource + boxText},
          {kMsgDisplayBaloonIcon, 3,
           "Method's source ID does not match the current configuration."},
          {kMsgOnMethodChanged, 0, {}}},
         0},
        {garbage,
         {{kMsgOnMethodChanged, 0, {}},
          {kMsgUIMessageBox, 0, "Tune parameter file " + garbage + boxText},
          {kMsgDisplayBaloonIcon, 3, CVelorinMethod::GetErrorText(kErrRead)},
          {kMsgOnMethodChanged, 0, {}}},
         0},
        // Nothing but the result for a file that cannot be opened.
        {file("missing.tune"), {{kMsgOnMethodChanged, 0, {}}}, kErrOpenForRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        build({0, 1, 2});
        log.take();
        HeldMethod method(*msio);
        EXPECT_FALSE(method->ImportTuneFile(c.path, false));
        EXPECT_EQ(log.take(), c.posted);
        EXPECT_EQ(method->GetLastError(), c.error);
        EXPECT_EQ(value(0, MCBLastScanEvent), 0);  // the default tune file's one scan
        EXPECT_EQ(name(0), "FS 1:");
    }
}

TEST_F(HolderTest, ValidationOfTheRunsTuneFile) {
    const std::string tune = file("valid.tune");
    {
        HeldMethod method(*msio);
        ASSERT_TRUE(method->ExportTuneFile(tune));
    }
    struct Case {
        std::string xml;
        bool valid;
    } cases[] = {
        {"<M><USE_DEFAULT_TUNE_FILE>YES</USE_DEFAULT_TUNE_FILE><TUNE_FILE>/no/such.tune</"
         "TUNE_FILE></M>",
         true},
        {"<M><USE_DEFAULT_TUNE_FILE>NO</USE_DEFAULT_TUNE_FILE></M>", false},
        {"<M><TUNE_FILE></TUNE_FILE></M>", true},
        {"<M><TUNE_FILE>" + defaultTuneFile() + "</TUNE_FILE></M>", true},
        {"<M><TUNE_FILE>" + tune + "</TUNE_FILE></M>", true},
        {"<M><TUNE_FILE>" + file("missing.tune") + "</TUNE_FILE></M>", false},
        {"<M><TUNE_FILE>", false},
    };
    for (const Case& c : cases) {
        HeldMethod method(*msio);
        EXPECT_EQ(method->ValidateTuneFile(c.xml), c.valid) << c.xml;
    }
}

TEST_F(HolderTest, FailedWritesAreSilent) {
    HeldMethod method(*msio);
    EXPECT_FALSE(method->ExportTuneFile(file("no/such/folder/x.tune")));
    EXPECT_EQ(method->GetLastError(), kErrOpenForWrite);
    EXPECT_TRUE(log.take().empty());
    // Before any default tune file exists there is nothing to restore.
    EXPECT_FALSE(method->RestoreDefaultMethod());
    EXPECT_EQ(method->GetLastError(), kErrOpenForRead);
}

TEST_F(HolderTest, CopyFromTheEngine) {
    build({0, 1, 1});
    ASSERT_TRUE(msio->SetValue(1, CBPeakFormat, MSIO_PEAK_SIM));
    ASSERT_TRUE(msio->SetValue(0, CBLCNeedle, 2.5));
    HeldMethod method(*msio);
    ASSERT_TRUE(method->CopyFromMSIO());
    CMSMethodFile& m = *method->GetMethod();
    EXPECT_EQ(m.GetSECount(), 3u);
    EXPECT_EQ(m.GetCBCount(), 2u);
    EXPECT_EQ(m.GetSimScans(), 2u);
    EXPECT_NEAR(
        m.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false)->GetCBLCNeedle(), 2.5,
        0.01);
}

// A tune file keeps every member of every block, but the settings saved
// while a run goes on keep no run state: each block's control state is the
// one a block starts in, while the engine runs on.
TEST_F(HolderTest, SavedSettingsKeepNoRunState) {
    build({0, 1});
    ASSERT_TRUE(msio->SetValue(0, CBLCNeedle, 2.5));
    MSIOTestAccess::setRaw(*msio, 0, MCBAcquControl, MSIO_VI_RUNNING);
    {
        HeldMethod method(*msio);
        method->SaveCurrentTune();
    }
    EXPECT_EQ(value(0, MCBAcquControl), MSIO_VI_RUNNING);
    CMSMethodFile saved;
    CStorageEnh st;
    ASSERT_TRUE(st.Open(defaultTuneFile(), kSub, false, true));
    ASSERT_TRUE(saved.Read(st));
    st.Close();
    ASSERT_EQ(saved.GetCBCount(), 2u);
    std::vector<const CMSIOControlBlock*> blocks = {
        saved.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false), saved.LockCB(0),
        saved.LockCB(1)};
    for (const CMSIOControlBlock* cb : blocks) {
        ASSERT_NE(cb, nullptr);
        EXPECT_EQ(cb->GetValue(MCBAcquControl), MSIO_VI_INITIALIZING);
    }
    EXPECT_NEAR(blocks[0]->GetCBLCNeedle(), 2.5, 0.01);  // the settings stay
}

// A Core member: each control block gets the value of the default block
// that the method's default selection, the block's source mode and its
// polarity pick. A member outside the method (bit 0x200) is not sent.
TEST_F(HolderTest, CoreMembersTakeEachBlocksOwnDefault) {
    CMSIOControlBlock::SetSource(CBLCNeedle, MSIO_SOURCE_CORE);
    const double detectorBefore = value(0, CBDetector);
    HeldMethod method(*msio);
    CMSMethodFile& m = *method->GetMethod();
    m.Initialise(CMSConfig().GetIdentity());
    unsigned long i = 0;
    for (int n = 0; n < 2; ++n) {
        m.AddSE(i);
        m.LockSE(i)->SetSEControl(double(i));
        m.AddCB(i);
        m.LockCB(i)->SetCBDetector(detectorBefore + 500);
    }
    m.LockCB(1)->SetCBNegative(1);
    m.SetDefault(MSIO_DEFAULT_MANUALTUNE);
    m.LockDefaultCB(MSIO_DEFAULT_MANUALTUNE, MSIO_SOURCEMODE_ESI_EI, false)->SetCBLCNeedle(2.0);
    m.LockDefaultCB(MSIO_DEFAULT_MANUALTUNE, MSIO_SOURCEMODE_ESI_EI, true)->SetCBLCNeedle(3.0);
    ASSERT_TRUE(method->ApplyToMSIO());
    EXPECT_NEAR(value(0, CBLCNeedle), 2.0, 0.01);
    EXPECT_NEAR(value(1, CBLCNeedle), 3.0, 0.01);
    EXPECT_EQ(CMSIOControlBlock::GetSource(CBLCNeedle) & 0xFF, MSIO_SOURCE_CORE);
    EXPECT_EQ(value(1, CBDetector), detectorBefore);  // 0x304: never taken from a method
}

namespace {

// The tune program's view of the value sources: the child opens the
// settings block as the tune program does and, once the parent has made the
// member Core, watches its source until the parent is done; exit code 1 when
// it ever read anything but Core.
ZX_CHILD_MAIN(watch_core_source) {
    SetHostProcessRoleOverride(kRoleTuneProgram);
    CMSStrings logs;  // the system logs in the install folder
    if (!InstlinkInit()) return 3;
    const std::string flagDir = args.at(0);
    std::ofstream(flagDir + "/ready").put('1');
    bool armed = false, sawOther = false;
    unsigned reads = 0;
    while (zx::test::readFile(flagDir + "/done").empty()) {
        const bool core = (CMSIOControlBlock::GetSource(CBLCNeedle) & 0xFF) == MSIO_SOURCE_CORE;
        armed = armed || core;
        if (armed && !core) sawOther = true;
        reads += armed;
    }
    InstlinkTerm();
    return sawOther ? 1 : (reads ? 0 : 2);
}

}  // namespace

// Sound behaviour: applying a Core member does not switch its value source
// in the settings block the tune program shares, so the tune program never
// sees the member as Local.
TEST_F(HolderTest, CoreApplyIsInvisibleToTheTuneProgram) {
    const pid_t child = zx::test::spawnChild("watch_core_source", {dir.path()});
    ASSERT_TRUE(
        zx::test::waitUntil([&] { return !zx::test::readFile(dir.path() + "/ready").empty(); }));
    // The tune program's start reset the sources; Core from here on.
    CMSIOControlBlock::SetSource(CBLCNeedle, MSIO_SOURCE_CORE);
    build({0, 1, 2});
    {
        HeldMethod method(*msio);
        method->CopyFromMSIO();
        method->GetMethod()->SetDefault(0);
        for (int i = 0; i < 30; ++i) method->ApplyToMSIO();
    }
    std::ofstream(dir.path() + "/done").put('1');
    EXPECT_EQ(zx::test::waitChild(child), 0);
}

// The host's method check reads the method file without taking it from the
// host, which keeps it open meanwhile; a document that does not parse is a
// failure.
TEST_F(HolderTest, MethodValidationReadsTheFileWhileTheHostHoldsIt) {
    const std::string good = file("good.met"), broken = file("broken.met"), bare = file("bare.met");
    ASSERT_TRUE(writeMethodFile(good, methodDocument()));
    ASSERT_TRUE(writeMethodFile(broken, "<INSTRUMENT_METHOD><DATA>"));
    {
        CStorageEnh st;
        ASSERT_TRUE(st.Open(bare, "Other Device", true, false));
        st.Close();
    }
    CStorageEnh hostHoldsIt;
    ASSERT_TRUE(hostHoldsIt.Open(good, kSub, false, true));
    const struct {
        std::string path, answer;
    } cases[] = {
        {good, ""},
        {broken, "Loading XML from Method File."},
        {bare, "Method file invalid: failed to open Pathmere Zorvex storage"},
        {file("none.met"), "Method file not found."},
    };
    for (const auto& c : cases) EXPECT_EQ(msio->ValidateMethodFile(c.path), c.answer) << c.path;
}

// Mended: a host's validation while another host held the instrument
// answered "Failure attempting to access the tune file." for a good tune
// file, as judging it meant taking it into the held method, which the gate
// refused. Such a validation now reads and judges the tune file without
// taking it (the held method and the value sources stay); the owner's still
// takes it into the method, and a tune file that cannot be read fails
// either.
TEST_F(HolderTest, AValidationByAHostThatDoesNotHoldTheInstrumentJudgesTheTuneFileWithoutTakingIt) {
    const std::string tune = file("named.tune"), good = file("good.met"), missing = file("missing.met");
    const double saved = value(0, CBDetector);
    ASSERT_TRUE(writeMethodNamingTune(good, tune));
    ASSERT_TRUE(writeMethodFile(missing, methodDocument(file("none.tune"))));
    msio->SetValue(0, CBDetector, saved + 100);
    const double held = value(0, CBDetector);
    ASSERT_NE(held, saved);
    auto heldDetector = [&] {
        HeldMethod method(*msio);
        const CMSIOControlBlock* cb = method->GetMethod()->LockCB(0);
        return cb ? cb->GetValue(CBDetector) : -1.0;
    };
    {
        HeldMethod method(*msio);
        method->CopyFromMSIO();
    }
    ASSERT_EQ(heldDetector(), held);
    const CMSIO::HostId owner = CMSIO::NewHostId(), other = CMSIO::NewHostId();
    msio->HostArrives(owner, "owner (process 1)", 1);
    msio->HostArrives(other, "other (process 2)", 2);
    {
        CMSIO::CallerScope call(CMSIO::Caller::Host, owner);
        ASSERT_TRUE(msio->HostLock());
    }
    const struct {
        const char* who;
        CMSIO::HostId host;
        std::string method, answer;
        double detector;  // in the held method after
    } cases[] = {
        {"another host, a good tune file", other, good, "", held},
        {"another host, a missing tune file", other, missing, kMethodTuneFileFailure, held},
        {"the owner, a missing tune file", owner, missing, kMethodTuneFileFailure, held},
        {"the owner, a good tune file", owner, good, "", saved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        CMSIO::CallerScope call(CMSIO::Caller::Host, c.host);
        EXPECT_EQ(msio->ValidateMethodFile(c.method), c.answer);
        EXPECT_FALSE(call.Refused());
        EXPECT_EQ(heldDetector(), c.detector);
    }
}

// Whose calls are the holder's (the files of its calls have room of their
// own among the threads the disk keeps): the virtual instrument that owns
// the host's session, while it owns it; none while nobody holds the
// instrument, and never another virtual instrument.
TEST_F(HolderTest, OnlyTheVirtualInstrumentThatOwnsTheHostsSessionOwnsIt) {
    const CMSIO::HostId owner = CMSIO::NewHostId(), other = CMSIO::NewHostId();
    msio->HostArrives(owner, "owner (process 1)", 1);
    msio->HostArrives(other, "other (process 2)", 2);
    auto as = [&](CMSIO::HostId host, auto act) {
        CMSIO::CallerScope call(CMSIO::Caller::Host, host);
        return act();
    };
    const struct {
        const char* what;
        std::function<void()> step;
        bool ownerOwns, otherOwns;
    } steps[] = {
        {"nobody holds the instrument", [] {}, false, false},
        {"the owner's Lock", [&] { ASSERT_TRUE(as(owner, [&] { return msio->HostLock(); })); }, true, false},
        {"the other's Lock, refused", [&] { ASSERT_FALSE(as(other, [&] { return msio->HostLock(); })); }, true, false},
        {"the owner's Unlock", [&] { ASSERT_TRUE(as(owner, [&] { return msio->HostUnlock(); })); }, false, false},
        {"the other's Lock", [&] { ASSERT_TRUE(as(other, [&] { return msio->HostLock(); })); }, false, true},
        {"the other leaves", [&] { msio->HostLeft(other); }, false, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.step();
        EXPECT_EQ(msio->HostOwnsSession(owner), s.ownerOwns);
        EXPECT_EQ(msio->HostOwnsSession(other), s.otherOwns);
    }
}

// A run prepared with the host's method applies it and plans its run time.
TEST_F(HolderTest, PreparedRunAppliesTheHostsMethod) {
    const std::string path = file("run.met");
    ASSERT_TRUE(writeMethodFile(path, methodDocument()));
    std::string failure;
    EXPECT_TRUE(prepare(file("run.raw"), path, &failure));
    EXPECT_EQ(failure, "");
    EXPECT_EQ(msio->GetReportedState(), MSIO_VI_DOWNLOADING);
    EXPECT_EQ(value(0, MCBAcquMode), MSIO_ACQU_ACQUISITION);
    EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_ACQUISITION);
    EXPECT_EQ(value(0, MCBLastScanEvent), 4);
    EXPECT_EQ(msio->GetAnalysisStopTime(), 12.5);
}

// Sound behaviour: a host run's preparation keeps what the instrument holds
// (unsaved changes too) in a file of the server's own, not in the operator's
// tune file, which stays as they saved it. The run runs on the live settings
// its method does not set, and its end brings them back with the modified
// flag as it was; once the operator opens a tune file the kept one is gone.
TEST_F(HolderTest, AHostRunKeepsTheLiveTuneOutOfTheOperatorsFileAndBringsItBack) {
    const std::string path = file("run.met");
    ASSERT_TRUE(writeMethodFile(path, methodDocument()));
    auto savedNeedle = [&] {
        CMSMethodFile saved;
        CStorageEnh st;
        EXPECT_TRUE(st.Open(defaultTuneFile(), kSub, false, true));
        EXPECT_TRUE(saved.Read(st));
        st.Close();
        return saved.LockDefaultCB(MSIO_DEFAULT_GLOBAL, MSIO_SOURCEMODE_ESI_EI, false)->GetCBLCNeedle();
    };
    for (const bool unsaved : {true, false}) {
        SCOPED_TRACE(unsaved ? "unsaved changes" : "nothing unsaved");
        build({0});
        ASSERT_TRUE(msio->SetValue(0, CBLCNeedle, 1.5));
        {
            HeldMethod method(*msio);
            ASSERT_TRUE(method->ExportTuneFile(defaultTuneFile()));  // the operator saves
        }
        msio->SetModifiedFlag(false);
        const double live = unsaved ? 2.5 : 1.5;
        if (unsaved) {
            ASSERT_TRUE(msio->SetValue(0, CBLCNeedle, live));
        }
        ASSERT_EQ(msio->GetModifiedFlag(), unsaved);

        std::string failure;
        ASSERT_TRUE(prepare(file(unsaved ? "run1.raw" : "run2.raw"), path, &failure));
        ASSERT_EQ(failure, "");
        EXPECT_EQ(value(0, MCBLastScanEvent), 4) << "the run's method";
        EXPECT_NEAR(value(0, CBLCNeedle), live, 0.01) << "the run runs on the live settings";
        EXPECT_NEAR(savedNeedle(), 1.5, 0.01) << "the operator's file as saved";

        ASSERT_TRUE(msio->ChangeOperatingMode(0));
        EXPECT_EQ(value(0, MCBLastScanEvent), 0);
        EXPECT_NEAR(value(0, CBLCNeedle), live, 0.01) << "the live tune comes back";
        EXPECT_EQ(msio->GetModifiedFlag(), unsaved);
        EXPECT_NEAR(savedNeedle(), 1.5, 0.01);

        // The operator takes the saved tune: a later mode change keeps it.
        {
            HeldMethod method(*msio);
            ASSERT_TRUE(method->ImportTuneFile(defaultTuneFile(), false));
        }
        ASSERT_TRUE(msio->ChangeOperatingMode(0));
        EXPECT_NEAR(value(0, CBLCNeedle), 1.5, 0.01);
    }
}

namespace {

// The last value posted with message id, -1 when none was.
long lastPosted(const std::vector<AppMessage>& messages, uint32_t id) {
    long v = -1;
    for (const AppMessage& m : messages)
        if (m.message == id) v = long(m.wParam);
    return v;
}

std::string keptTuneFile() { return zx::installDir() + "/system/temp/RunTune.tune"; }

}  // namespace

// Sound behaviour: a preparation whose raw file cannot be created (here a
// file stands where its folder should be) answers false and says why in
// the status line, and leaves the server as it was before it: out of the
// host run, the host's state, the control state and the acquisition mode
// as they were, the method's scans out and the live tune (unsaved changes,
// modified flag) back, the stop conditions kept, the source saver and the
// display as before, and the tune kept for runs the one kept before (none,
// or an earlier run's). The next preparation is a whole one: its run runs
// in acquisition mode. Mended too: the host's mode change after no run of
// its brings back no tune kept for an earlier run (it replaced the
// operator's tuning since, or a job's put-back, with that run's).
TEST_F(HolderTest, ARawFileThatCannotBeCreatedLeavesTheServerAsItWasBeforeThePreparation) {
    const std::string method = file("run.met");
    ASSERT_TRUE(writeMethodFile(method, methodDocument()));
    std::ofstream(file("blocked")) << "not a folder";
    const std::string blocked = file("blocked/run.raw");
    build({0});
    ASSERT_TRUE(msio->SetValue(0, CBLCNeedle, 2.5));  // unsaved
    ASSERT_TRUE(msio->ChangeOperatingMode(3));        // the host's standby: a state to keep
    msio->SetStopAfterOtherDevice(false);
    msio->SetAnalysisStopTime(7.0);

    std::vector<AppMessage> posted;  // every message so far
    auto failsAndLeavesAllAsItWas = [&](double needle) {
        const int reported = msio->GetReportedState();
        const double control = value(0, MCBAcquControl), mode = value(0, MCBAcquMode);
        const bool modified = msio->GetModifiedFlag(), afterOther = msio->GetStopAfterOtherDevice();
        const double minutes = msio->GetAnalysisStopTime();
        ASSERT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
        for (const AppMessage& m : log.take()) posted.push_back(m);
        const long saverDisabled = lastPosted(posted, kMsgDisableSourceSaver) == 1 ? 1 : 0;
        std::string lineBefore;
        msio->GetStatusText(lineBefore);
        std::string failure;
        EXPECT_FALSE(prepare(blocked, method, &failure));
        EXPECT_EQ(failure, "") << "a raw file's failure is no method's";
        EXPECT_EQ(msio->GetStatus(), MSIO_VI_ERROR) << "the host reads the failure";
        std::string status;
        msio->GetStatusText(status);
        // The state as it was, then why.
        EXPECT_EQ(status.rfind(lineBefore + ": The raw file " + blocked + " could not be created: ", 0), 0u)
            << status;

        EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
        EXPECT_EQ(msio->GetReportedState(), reported);
        EXPECT_EQ(value(0, MCBAcquControl), control);
        EXPECT_EQ(value(0, MCBAcquMode), mode);
        EXPECT_EQ(value(0, MCBLastScanEvent), 0) << "the method's scans out again";
        EXPECT_NEAR(value(0, CBLCNeedle), needle, 0.01);
        EXPECT_EQ(msio->GetModifiedFlag(), modified);
        EXPECT_EQ(msio->GetAnalysisStopTime(), minutes);
        EXPECT_EQ(msio->GetStopAfterOtherDevice(), afterOther);
        const std::vector<AppMessage> messages = log.take();
        EXPECT_EQ(lastPosted(messages, kMsgDisableSourceSaver), saverDisabled);
        EXPECT_EQ(lastPosted(messages, kMsgLockDisplay), 0);
        posted.insert(posted.end(), messages.begin(), messages.end());
    };

    {
        SCOPED_TRACE("no tune kept before");
        failsAndLeavesAllAsItWas(2.5);
        EXPECT_FALSE(std::filesystem::exists(keptTuneFile()));
    }
    // The path mended: a whole run set up, in acquisition mode.
    std::string failure;
    ASSERT_TRUE(prepare(file("good.raw"), method, &failure)) << failure;
    EXPECT_EQ(msio->GetReportedState(), MSIO_VI_DOWNLOADING);
    EXPECT_EQ(value(0, MCBAcquMode), MSIO_ACQU_ACQUISITION);
    std::string status;
    msio->GetStatusText(status);
    EXPECT_EQ(status.find("could not be created"), std::string::npos) << status;
    ASSERT_TRUE(msio->ChangeOperatingMode(3));  // its end brings the live tune back
    ASSERT_NEAR(value(0, CBLCNeedle), 2.5, 0.01);

    {
        SCOPED_TRACE("an earlier run's tune kept");
        const std::string kept = zx::test::readFile(keptTuneFile());
        ASSERT_FALSE(kept.empty());
        ASSERT_TRUE(msio->SetValue(0, CBLCNeedle, 3.5));  // the operator tunes on
        failsAndLeavesAllAsItWas(3.5);
        EXPECT_TRUE(zx::test::readFile(keptTuneFile()) == kept);
        ASSERT_TRUE(msio->ChangeOperatingMode(3));
        EXPECT_NEAR(value(0, CBLCNeedle), 3.5, 0.01)
            << "the operator's tuning since the earlier run stays";
    }
}

// Sound behaviour: a preparation that fails while a host run is set up
// (the host prepares again) leaves the server out of that run, whose raw
// file it closed: the host reads READYTODOWNLOAD, and the tune kept for
// that run is back. One that succeeds there runs its run in acquisition
// mode, though applying its method started control block 0 afresh.
TEST_F(HolderTest, APreparationOverAPreparedRunLeavesItOrRunsInAcquisitionMode) {
    const std::string method = file("run.met");
    ASSERT_TRUE(writeMethodFile(method, methodDocument()));
    build({0});
    ASSERT_TRUE(msio->SetValue(0, CBLCNeedle, 2.5));
    std::string failure;
    ASSERT_TRUE(prepare(file("first.raw"), method, &failure)) << failure;
    ASSERT_EQ(value(0, MCBLastScanEvent), 4);

    std::ofstream(file("blocked")) << "not a folder";
    log.take();
    EXPECT_FALSE(prepare(file("blocked/run.raw"), method, &failure));
    EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_TUNE);
    EXPECT_EQ(msio->GetReportedState(), MSIO_VI_READYTODOWNLOAD);
    EXPECT_EQ(value(0, MCBAcquMode), MSIO_ACQU_TUNE);
    EXPECT_EQ(value(0, MCBLastScanEvent), 0);
    EXPECT_NEAR(value(0, CBLCNeedle), 2.5, 0.01);
    EXPECT_FALSE(msio->IsTuneMutexHeld());
    EXPECT_EQ(lastPosted(log.take(), kMsgLockDisplay), 0);

    ASSERT_TRUE(prepare(file("second.raw"), method, &failure)) << failure;
    ASSERT_TRUE(prepare(file("third.raw"), method, &failure)) << failure;
    EXPECT_EQ(msio->GetRunMode(), MSIO_ACQU_ACQUISITION);
    EXPECT_EQ(msio->GetReportedState(), MSIO_VI_DOWNLOADING);
    EXPECT_EQ(value(0, MCBAcquMode), MSIO_ACQU_ACQUISITION);
    EXPECT_EQ(value(0, MCBLastScanEvent), 4);
    // Mended: the preparation over a prepared run keeps the operator's tune
    // kept for it, not the run's method the instrument holds: the run's end
    // brings the operator's tune back.
    ASSERT_TRUE(msio->ChangeOperatingMode(3));
    EXPECT_EQ(value(0, MCBLastScanEvent), 0);
    EXPECT_NEAR(value(0, CBLCNeedle), 2.5, 0.01);
}

// Mended: StartRun while no host run is set up (its preparation failed, and
// the host starts anyway) answers false at once and leaves the instrument
// as it is (it used to set the tune display running and leave the host
// waiting for a run that never recorded); the error log says why.
TEST_F(HolderTest, StartRunWithoutAPreparedRunIsRefusedAndChangesNothing) {
    const std::string method = file("run.met");
    ASSERT_TRUE(writeMethodFile(method, methodDocument()));
    build({0});
    std::ofstream(file("blocked")) << "not a folder";
    std::string failure;
    for (const bool preparedBefore : {false, true}) {
        SCOPED_TRACE(preparedBefore ? "after a failed preparation" : "without a preparation");
        if (preparedBefore) {
            ASSERT_FALSE(prepare(file("blocked/run.raw"), method, &failure));
        }
        const double control = value(0, MCBAcquControl);
        const int reported = msio->GetReportedState();
        EXPECT_FALSE(msio->StartRun());
        EXPECT_EQ(value(0, MCBAcquControl), control);
        EXPECT_EQ(msio->GetReportedState(), reported);
        const std::string errors = zx::test::readFile(zx::installDir() + "/XERROR.LOG");
        EXPECT_NE(errors.find("StartRun: no run is prepared"), std::string::npos) << errors;
        if (preparedBefore) {
            EXPECT_NE(errors.find("could not be created"), std::string::npos) << errors;
        }
    }
    ASSERT_TRUE(prepare(file("good.raw"), method, &failure)) << failure;
    // A run prepared: its start is taken (and kept until the run is ready).
    EXPECT_TRUE(msio->StartRun());
}

// Mended: after a preparation that failed the status line tells the state
// the server is in, the state it was in before the preparation (the line
// used to put the host run as its subject, "Acquisition: Running: The raw
// file ... could not be created", while nothing of the run went on). A raw
// file that could not be created, or a method that could not be loaded, is
// said after that state, and the line gives no earlier preparation's
// reason.
TEST_F(HolderTest, TheStatusLineAfterAFailedPreparationTellsTheStateTheServerIsIn) {
    const std::string method = file("run.met");
    ASSERT_TRUE(writeMethodFile(method, methodDocument()));
    const std::string missing = file("missing.met");
    build({0});
    std::ofstream(file("blocked")) << "not a folder";
    const std::string blocked = file("blocked/run.raw");
    std::string failure;
    auto readBack = [&](int state) { MSIOTestAccess::setRaw(*msio, 0, MCBAcquControlRdbk, state); };
    struct Case {
        const char* before;
        std::function<void()> setUp;
        const char* state;  // the line of the server's state after the failure
    } cases[] = {
        {"the tune program's acquisition running", [&] { readBack(MSIO_VI_RUNNING); }, "Tune: Running"},
        {"the host's standby",
         [&] {
             ASSERT_TRUE(msio->ChangeOperatingMode(3));
             readBack(MSIO_VI_STANDBY);
         },
         "Tune: Standby"},
        {"a host run prepared (the failed preparation ends it)",
         [&] {
             ASSERT_TRUE(prepare(file("first.raw"), method, &failure)) << failure;
             readBack(MSIO_VI_READYTODOWNLOAD);
         },
         "Tune: Ready To Download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        c.setUp();
        ASSERT_FALSE(prepare(blocked, method, &failure));
        std::string status;
        msio->GetStatusText(status);
        const std::string said = std::string(c.state) + ": The raw file " + blocked + " could not be created: ";
        EXPECT_EQ(status.substr(0, said.size()), said) << status;
        EXPECT_GT(status.size(), said.size()) << "and why";

        // A method that could not be loaded is said the same way (its file
        // is read off the thread that serves calls: the host reads it as
        // it reads a raw file's failure), and no earlier reason with it.
        ASSERT_FALSE(prepare(blocked, missing, &failure));
        EXPECT_FALSE(failure.empty());
        msio->GetStatusText(status);
        EXPECT_EQ(status, std::string(c.state) + ": " + failure);
        ASSERT_TRUE(msio->InitializeInstrument());
    }
}
