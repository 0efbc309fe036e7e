// The method plug-in object on real method files: opening, the properties,
// adding and removing scans, and closing with and without the report. The
// streams written are read back with an independent compound-file reader,
// and the edited document is read the way the editor and the server read
// it.
#include <gtest/gtest.h>

#include <fstream>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSME_Method.h"
#include "instlink/MSMethod.h"
#include "instlink/MethodDocument.h"
#include "instlink/MethodTarget.h"
#include "methplug/XVelorinMethZorvex.h"
#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"

using zx::com::Bstr;
using zx::com::ComPtr;

namespace {

zx::com::ModuleLock gLock;

CMethodScan fullScan(const std::string& name, const std::string& lo, const std::string& hi, const std::string& tHi,
                     const std::string& format, const std::string& scanTime, const std::string& polarity) {
    return {name,
            {{"SE_LO_MASS", lo},
             {"SE_HI_MASS", hi},
             {"SE_LO_TIME", "0.00"},
             {"SE_HI_TIME", tHi},
             {"PEAKFORMAT", format},
             {"SCANTIME", scanTime},
             {"NEGATIVE", polarity},
             {"DMLCLOCONE", "20.00"}}};
}

CMethodScan simScan(const std::string& name, const std::string& mass, const std::string& tHi) {
    return {name,
            {{"DMCENTREMASS", mass},
             {"DMCENTRESPAN", "0.50"},
             {"SE_LO_TIME", "0.00"},
             {"SE_HI_TIME", tHi},
             {"SCANTIME", "0.10"},
             {"NEGATIVE", "+ve"},
             {"DMLCLOCONE", "25.00"}}};
}

// Scans 0 F1, 1 F2 (full), 2 G1a, 3 G1b (group G1), 4 S1 (single SIM).
CMethodDocumentContent sample() {
    CMethodDocumentContent c;
    c.analysisTime = 10;
    c.systemValues = {{"LCSOURCEMODE", "APCI"}, {"LCSOURCETEMP", "100.0"}};
    c.fullScans = {fullScan("F1", "100.00", "500.00", "5.00", "Centroid", "0.50", "+ve"),
                   fullScan("F2", "150.00", "600.00", "8.00", "Profile", "1.00", "-ve")};
    c.simGroups = {{"G1", {simScan("G1a", "200.00", "4.00"), simScan("G1b", "210.00", "4.00")}}};
    c.simSingles = {simScan("S1", "300.00", "6.00")};
    return c;
}

std::string storageName() {
    std::string name;
    CMSStrings::GetStorageName(name);
    return name;
}

void writeMethodFile(const std::string& path, const std::string& xml) {
    CStorageEnh storage;
    ASSERT_TRUE(storage.Open(path, storageName(), true, false));
    CMSME_MethodFile file;
    file.SetXMLMethod(xml);
    ASSERT_TRUE(file.Write(storage, true));
    storage.Close();
}

// The instrument streams as an independent reader sees them: "Data" as its
// counted UTF-16 text, "Text" as UTF-16 text.
struct Streams {
    std::string data;
    std::string text;
};

Streams readStreams(const std::string& path) {
    const std::string script =
        "import sys, struct, olefile\n"
        "o = olefile.OleFileIO(sys.argv[1])\n"
        "d = o.openstream(['Pathmere Zorvex', 'Data']).read()\n"
        "n, = struct.unpack_from('<I', d, 0)\n"
        "sys.stdout.buffer.write(d[4:4 + 2 * n].decode('utf-16-le').encode() + b'\\0')\n"
        "sys.stdout.buffer.write(o.openstream(['Pathmere Zorvex', 'Text']).read().decode('utf-16-le').encode())\n";
    const std::string file = path + ".py";
    std::ofstream(file) << script;
    std::string out;
    EXPECT_EQ(zx::test::runCommand("/usr/bin/python3 '" + file + "' '" + path + "'", &out), 0);
    const size_t zero = out.find('\0');
    if (zero == std::string::npos) return {};
    return {out.substr(0, zero), out.substr(zero + 1)};
}

class Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        std::string key;
        CMSStrings::GetRegistryKey(key);
        CRegistryKey settings(HKEY_LOCAL_MACHINE, key + "\\Settings");
        ASSERT_EQ(settings.Write("InstallPath", zx::installDir()), 0);
        ASSERT_EQ(zx::com::createObject<CXVelorinMethZorvex>(nullptr, &gLock, IXVelorinMethZorvex::iid, m.putVoid()),
                  S_OK);
        // No header object is registered here: its box is answered.
        zx::prompt::setAnswerHook([this](const zx::prompt::Request& r) -> std::optional<int> {
            boxes.push_back(r.text);
            return zx::prompt::IDOK;
        });
    }
    void TearDown() override { zx::prompt::setAnswerHook({}); }

    std::string makeFile(const std::string& xml, const std::string& name = "m.meth") {
        std::string p = dir.path() + "/" + name;
        writeMethodFile(p, xml);
        return p;
    }
    HRESULT open(const std::string& p) { return m->Open(Bstr(p).get()); }
    HRESULT select(int16_t scan) { return m->put_CurrentScanEventIndex(scan); }
    double number(HRESULT (IXVelorinMethZorvex::*get)(double*)) {
        double v = -1;
        EXPECT_EQ((m.get()->*get)(&v), S_OK);
        return v;
    }
    LONG integer(HRESULT (IXVelorinMethZorvex::*get)(LONG*)) {
        LONG v = -1;
        EXPECT_EQ((m.get()->*get)(&v), S_OK);
        return v;
    }
    int16_t scanCount() {
        int16_t n = -1;
        EXPECT_EQ(m->get_MaxScanEventIndex(&n), S_OK);
        return n;
    }
    int16_t current() {
        int16_t n = -1;
        EXPECT_EQ(m->get_CurrentScanEventIndex(&n), S_OK);
        return n;
    }

    zx::test::TempRoot root;
    zx::test::TempDir dir;
    ComPtr<IXVelorinMethZorvex> m;
    std::vector<std::string> boxes;
};

using I = IXVelorinMethZorvex;

TEST(PluginErrors, HResultsFromCodes) {
    EXPECT_EQ(CError::HResultFromCode(0), S_OK);
    EXPECT_EQ(CError::HResultFromCode(10003), ZX_HR(0x80002713));
    EXPECT_EQ(CError::HResultFromCode(10019), ZX_HR(0x80002723));
}

TEST_F(Plugin, OpenFailsWithoutTheMethodStream) {
    const std::string noFile = dir.path() + "/missing.meth";
    const std::string noStorage = dir.path() + "/other.meth";
    {
        CStorageEnh s;
        ASSERT_TRUE(s.Open(noStorage, "Someone Else", true, false));
        s.Close();
    }
    const std::string noData = dir.path() + "/nodata.meth";
    {
        CStorageEnh s;
        ASSERT_TRUE(s.Open(noData, storageName(), true, false));
        ASSERT_TRUE(s.OpenStream("Text", true));
        s.Close();
    }
    for (const std::string& p : {noFile, noStorage, noData}) EXPECT_EQ(open(p), ZX_HR(0x80002713)) << p;

    // Before any document: members fail without touching their output, and
    // Close writes nothing.
    double v = 7;
    EXPECT_EQ(m->get_ScanTime(&v), E_FAIL);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(m->put_ScanTime(1), E_FAIL);
    EXPECT_EQ(m->Close(1), S_OK);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Plugin, OpenCountsScansWithContentAndKeepsADiagnosticCopy) {
    std::string xml = BuildMethodDocument(sample());
    xml.insert(xml.find("</FULL_SCANS>"), "<SINGLE_SCAN><FULL_SCAN></FULL_SCAN></SINGLE_SCAN>");
    ASSERT_EQ(open(makeFile(xml)), S_OK);
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(scanCount(), 5);  // the empty FULL_SCAN is not counted
    EXPECT_EQ(zx::test::readFile(zx::installDir() + "/methods/LastMethod.xml"), xml);
}

TEST_F(Plugin, GettersAddressTheCurrentScan) {
    ASSERT_EQ(open(makeFile(BuildMethodDocument(sample()))), S_OK);
    ASSERT_EQ(scanCount(), 5);
    struct Case {
        int16_t scan;
        HRESULT (I::*get)(double*);
        double expected;
    } cases[] = {
        {0, &I::get_StartMass, 100}, {0, &I::get_EndMass, 500},        {1, &I::get_EndMass, 600},
        {2, &I::get_StartMass, 200}, {3, &I::get_EndMass, 210},        {4, &I::get_StartMass, 300},
        {1, &I::get_ScanTime, 1.0},  {4, &I::get_EndRetentionTime, 6}, {2, &I::get_StartVoltage, 25},
        {3, &I::get_Analysis, 10},   {0, &I::get_EndVoltage, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(select(c.scan), S_OK);
        EXPECT_EQ(number(c.get), c.expected) << "scan " << c.scan;
    }
    EXPECT_EQ(number(&I::get_AcquisitionTime), 8);
    EXPECT_EQ(integer(&I::get_IonMode), 1);
    EXPECT_EQ(integer(&I::get_StopAtLC), 0);
    ASSERT_EQ(select(1), S_OK);
    EXPECT_EQ(integer(&I::get_IsNegativePolarity), 1);
    EXPECT_EQ(integer(&I::get_ScanType), 1);
    ASSERT_EQ(select(3), S_OK);
    EXPECT_EQ(integer(&I::get_ScanType), 2);
}

TEST_F(Plugin, AcquisitionTypeFromThePeakFormats) {
    struct Case {
        std::vector<std::string> formats;
        bool sim;
        HRESULT hr;
        LONG type;
    } cases[] = {
        {{"Centroid", "Mini-Profile"}, false, S_OK, 4},
        {{"Profile", "Mini-Profile"}, false, S_OK, 1},
        {{"MCA"}, false, S_OK, 3},
        {{"Centroid"}, true, S_OK, 4},  // SIM scans with content
        {{}, true, S_OK, 2},
        {{"Centroid", "profile"}, false, E_FAIL, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        CMethodDocumentContent content;
        for (const std::string& f : c.formats) content.fullScans.push_back(fullScan("F", "1", "2", "3", f, "1", "+ve"));
        if (c.sim) content.simSingles.push_back(simScan("S", "200", "1"));
        ASSERT_EQ(open(makeFile(BuildMethodDocument(content), "t" + std::to_string(n++) + ".meth")), S_OK);
        LONG type = -1;
        EXPECT_EQ(m->get_AcquisitionType(&type), c.hr) << n;
        EXPECT_EQ(type, c.type) << n;
    }
}

TEST_F(Plugin, PuttersWriteTextsAndRefuseBadValues) {
    ASSERT_EQ(open(makeFile(BuildMethodDocument(sample()))), S_OK);
    // A SIM scan's start and end mass are its one centre mass.
    ASSERT_EQ(select(2), S_OK);
    EXPECT_EQ(m->put_StartMass(250), S_OK);
    EXPECT_EQ(number(&I::get_EndMass), 250);
    // Its scan type stays SIM whatever is written.
    EXPECT_EQ(m->put_ScanType(0), S_OK);
    EXPECT_EQ(integer(&I::get_ScanType), 2);

    ASSERT_EQ(select(0), S_OK);
    EXPECT_EQ(m->put_ScanType(2), ZX_HR(0x80002720));
    EXPECT_EQ(m->put_ScanType(7), ZX_HR(0x80002721));
    EXPECT_EQ(m->put_ScanType(3), S_OK);
    EXPECT_EQ(integer(&I::get_ScanType), 3);
    EXPECT_EQ(m->put_IonMode(2), ZX_HR(0x8000271E));
    EXPECT_EQ(m->put_IonMode(0), S_OK);
    EXPECT_EQ(integer(&I::get_IonMode), 0);
    EXPECT_EQ(m->put_IsNegativePolarity(5), S_OK);  // anything but 1 is positive
    EXPECT_EQ(integer(&I::get_IsNegativePolarity), 0);
    EXPECT_EQ(select(5), ZX_HR(0x8000271F));
    EXPECT_EQ(select(-1), ZX_HR(0x8000271F));
    EXPECT_EQ(current(), 0);

    // With the stop flag set, the analysis time follows the latest end time
    // of all scans, not the value just written.
    EXPECT_EQ(m->put_StopAtLC(1), S_OK);
    EXPECT_EQ(number(&I::get_Analysis), 8);
    EXPECT_EQ(m->put_EndRetentionTime(3), S_OK);
    EXPECT_EQ(number(&I::get_Analysis), 8);
    ASSERT_EQ(select(4), S_OK);
    EXPECT_EQ(m->put_EndRetentionTime(9.5), S_OK);
    EXPECT_EQ(number(&I::get_Analysis), 9.5);
    EXPECT_EQ(m->put_StopAtLC(0), S_OK);
    EXPECT_EQ(integer(&I::get_StopAtLC), 0);
    EXPECT_EQ(number(&I::get_Analysis), 9.5);
    EXPECT_EQ(m->put_EndRetentionTime(12), S_OK);
    EXPECT_EQ(number(&I::get_Analysis), 9.5);
}

// Close writes the method whatever SaveChanges says; the report is written
// only when it is non-zero. Numbers are written in the "C" form under a
// comma-decimal locale too.
TEST_F(Plugin, CloseWritesDataAlwaysAndTheReportOnRequest) {
    zx::test::CommaLocale comma;
    const std::string xml = BuildMethodDocument(sample());
    const std::u16string originalReport = CMSME_MethodFile::BuildReport(xml, 0);
    for (LONG save : {0, 1}) {
        SCOPED_TRACE(save);
        const std::string path = makeFile(xml, "save" + std::to_string(save) + ".meth");
        ASSERT_EQ(open(path), S_OK);
        ASSERT_EQ(m->put_ScanTime(2.5), S_OK);
        boxes.clear();
        ASSERT_EQ(m->Close(save), S_OK);
        EXPECT_EQ(boxes, std::vector<std::string>{"Can't create InstMeth object."});

        const Streams s = readStreams(path);
        EXPECT_NE(s.data.find("<SCANTIME>2.50</SCANTIME>"), std::string::npos) << s.data;
        const std::string report = zx::toUtf8(CMSME_MethodFile::BuildReport(s.data, 0));
        EXPECT_EQ(s.text, save ? report : zx::toUtf8(originalReport));
        EXPECT_NE(report, zx::toUtf8(originalReport));

        ASSERT_EQ(open(path), S_OK);
        EXPECT_EQ(number(&I::get_ScanTime), 2.5);
        EXPECT_EQ(zx::test::readFile(zx::installDir() + "/methods/EndMethod.xml"), s.data);
    }
}

// New scans get wrappers of their own; a SIM copy is taken from the scan
// that is current; removal works for scans in a SINGLE_SCAN and in a group;
// the scan count follows every change; the result is read whole by the
// editor's reader and applied by the server's.
TEST_F(Plugin, AddedAndRemovedScansKeepTheDocumentReadable) {
    const std::string path = makeFile(BuildMethodDocument(sample()));
    ASSERT_EQ(open(path), S_OK);

    EXPECT_EQ(m->put_NewFullScan(0), S_OK);
    EXPECT_EQ(scanCount(), 5);
    // While F1 is current the new full scan copies it and becomes current.
    EXPECT_EQ(m->put_NewFullScan(1), S_OK);
    EXPECT_EQ(current(), 2);
    EXPECT_EQ(scanCount(), 6);
    EXPECT_EQ(number(&I::get_StartMass), 100);
    ASSERT_EQ(m->put_ScanTime(0.7), S_OK);  // F3
    // While the first SIM scan (G1a) is current, the copy is G1a itself.
    ASSERT_EQ(select(3), S_OK);
    EXPECT_EQ(m->put_NewSIMScan(1), S_OK);
    EXPECT_EQ(current(), 6);
    EXPECT_EQ(scanCount(), 7);
    EXPECT_EQ(number(&I::get_StartMass), 200);
    // While a SIM scan is current a new full scan copies the last one (F3).
    ASSERT_EQ(select(4), S_OK);
    EXPECT_EQ(m->put_NewFullScan(1), S_OK);
    EXPECT_EQ(current(), 3);
    EXPECT_EQ(number(&I::get_ScanTime), 0.7);
    // 0 F1, 1 F2, 2 F3, 3 F3', 4 G1a, 5 G1b, 6 S1, 7 G1a'
    ASSERT_EQ(scanCount(), 8);

    ASSERT_EQ(select(1), S_OK);
    EXPECT_EQ(m->put_RemoveSIM(1), ZX_HR(0x80002723));
    EXPECT_EQ(m->put_RemoveFullScan(1), S_OK);  // F2, not the last wrapped scan
    EXPECT_EQ(current(), 0);
    EXPECT_EQ(scanCount(), 7);
    ASSERT_EQ(select(4), S_OK);  // G1b, a group member
    EXPECT_EQ(m->put_RemoveFullScan(1), ZX_HR(0x80002723));
    EXPECT_EQ(m->put_RemoveSIM(1), S_OK);
    EXPECT_EQ(current(), 3);
    ASSERT_EQ(select(4), S_OK);  // S1
    EXPECT_EQ(m->put_RemoveSIM(1), S_OK);
    // 0 F1, 1 F3, 2 F3', 3 G1a, 4 G1a'
    EXPECT_EQ(scanCount(), 5);
    ASSERT_EQ(m->Close(0), S_OK);

    const std::string xml = readStreams(path).data;
    zx::xml::Document d;
    ASSERT_TRUE(d.loadXML(xml)) << xml;
    for (const zx::xml::Node& wrapper : d.getElementsByTagName("SINGLE_SCAN"))
        EXPECT_EQ(wrapper.childNodes().size(), 1u) << wrapper.xml();
    EXPECT_EQ(d.getElementsByTagName("GROUP_MEMBERS").front().text(), "1");

    const CMethodDocumentContent editor = ReadMethodDocumentContent(d);
    ASSERT_EQ(editor.fullScans.size(), 3u);
    EXPECT_EQ(editor.fullScans[1].leaves[5], (CMethodScanLeaf{"SCANTIME", "0.70"}));
    EXPECT_EQ(editor.fullScans[2].leaves[5], (CMethodScanLeaf{"SCANTIME", "0.70"}));
    ASSERT_EQ(editor.simGroups.size(), 1u);
    ASSERT_EQ(editor.simGroups[0].members.size(), 1u);
    EXPECT_EQ(editor.simGroups[0].members[0].name, "G1a");
    ASSERT_EQ(editor.simSingles.size(), 1u);
    EXPECT_EQ(editor.simSingles[0].name, "G1a");

    CMSMethodFile method;
    CMethodTarget target(method);
    std::string error;
    ASSERT_TRUE(ApplyMethodDocument(xml, target, error)) << error;
    EXPECT_EQ(method.GetSECount(), 5u);
}

TEST_F(Plugin, GroupMembersAreAddedToTheGroupAndTheLastTakesTheGroup) {
    CMethodDocumentContent c = sample();
    c.simSingles.clear();
    const std::string path = makeFile(BuildMethodDocument(c));
    ASSERT_EQ(open(path), S_OK);
    ASSERT_EQ(select(3), S_OK);  // G1b
    EXPECT_EQ(m->put_NewSIMScan(1), S_OK);
    EXPECT_EQ(current(), 4);
    ASSERT_EQ(m->Close(0), S_OK);

    CMethodDocumentPlan plan;
    std::string error;
    ASSERT_TRUE(ReadMethodDocument(readStreams(path).data, plan, error)) << error;
    ASSERT_EQ(plan.scans.size(), 5u);
    EXPECT_EQ(plan.scans[2].groupMembers, 3u);
    EXPECT_EQ(plan.scans[2].groupFlag, 1u);
    EXPECT_EQ(plan.scans[3].groupFlag, 2u);
    EXPECT_EQ(plan.scans[4].groupFlag, 3u);
    EXPECT_EQ(plan.scans[4].name, "G1b");

    // Removing every member takes the group and its name away.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(select(2), S_OK);
        ASSERT_EQ(m->put_RemoveSIM(1), S_OK);
    }
    EXPECT_EQ(scanCount(), 2);
    ASSERT_EQ(m->Close(0), S_OK);
    const std::string xml = readStreams(path).data;
    EXPECT_EQ(xml.find("GROUP"), std::string::npos) << xml;
}

}  // namespace
