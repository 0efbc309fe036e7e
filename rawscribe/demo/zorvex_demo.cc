// zorvex-demo: one simulated acquisition from end to end, on the machine
// root in ZORVEX_ROOT, done the way the instrument server's run does it:
// install, write an instrument method file, read it back and apply it to the
// tune parameters, create the raw file through Rawscribe, acquire simulated
// scans, close the file and read it back through the host data bridge.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "corekit/StorageEnh.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/MSIdentity.h"
#include "instlink/MSME_Method.h"
#include "instlink/MethodDocument.h"
#include "instlink/MethodTarget.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "rawscribe/demo/RawSide.h"

namespace {

constexpr int kCycles = 20;
constexpr double kAnalysisTime = 5.0;  // minutes

[[noreturn]] void fail(const std::string& step, const std::string& why) {
    std::fprintf(stderr, "zorvex-demo: %s failed: %s\n", step.c_str(), why.c_str());
    std::exit(1);
}

void step(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(zx::mapPath(path).c_str(), &st) == 0;
}

std::string storageName() {
    std::string name;
    CMSStrings::GetStorageName(name);
    return name;
}

// ---- the method document ----------------------------------------------------

CMethodScan fullScan(const std::string& name, double lo, double hi, const char* format,
                     double scanTime) {
    return {name,
            {{"SE_LO_MASS", FormatScanValue(lo)},
             {"SE_HI_MASS", FormatScanValue(hi)},
             {"SE_LO_TIME", FormatScanValue(0)},
             {"SE_HI_TIME", FormatScanValue(kAnalysisTime)},
             {"PEAKFORMAT", format},
             {"SCANTIME", FormatScanValue(scanTime)},
             {"NEGATIVE", "+ve"},
             {"DMLCLOCONE", FormatScanValue(20)}}};
}

CMethodScan simScan(const std::string& name, double mass, double dwell) {
    return {name,
            {{"DMCENTREMASS", FormatScanValue(mass)},
             {"DMCENTRESPAN", FormatScanValue(1)},
             {"SE_LO_TIME", FormatScanValue(0)},
             {"SE_HI_TIME", FormatScanValue(kAnalysisTime)},
             {"SCANTIME", FormatScanValue(dwell)},
             {"NEGATIVE", "+ve"},
             {"DMLCLOCONE", FormatScanValue(25)}}};
}

std::string demoMethodDocument() {
    CMethodDocumentContent c;
    c.analysisTime = kAnalysisTime;
    c.useDefaultTuneFile = true;
    c.fullScans = {fullScan("Full profile", 100, 200, "Profile", 0.5),
                   fullScan("Full centroid", 50, 500, "Centroid", 0.5)};
    c.simGroups = {
        {"SIM group",
         {simScan("SIM 1", 150, 0.1), simScan("SIM 2", 250.5, 0.1), simScan("SIM 3", 350, 0.1)}}};
    return BuildMethodDocument(c);
}

// ---- the writer's questions about the method's scan events -------------------

CMSMethodFile* gMethod = nullptr;
CMSIOControlBlock* gRowBlock = nullptr;

// Answers as the server does for an LC instrument: rows are the method's
// scan events, the block is the one the row's scan event names.
int32_t scanEventCallback(int32_t row, int32_t index, int32_t key, double* value) {
    CMSMethodFile& m = *gMethod;
    if (row < 0 || static_cast<unsigned long>(row) >= m.GetSECount() || !value) return E_FAIL;
    const CMSIOScanEvent& se = *m.LockSE(static_cast<unsigned long>(row));
    if (key == 0) {
        gRowBlock = m.LockCB(se.GetControlBlock());
        if (!gRowBlock) return E_FAIL;
        *value = 1;
        return 0;
    }
    if (!gRowBlock) return E_FAIL;
    const CMSIOControlBlock& cb = *gRowBlock;
    const int format = static_cast<int>(cb.GetCBPeakFormat());
    const double lo = cb.GetDMLCLoCone(), hi = cb.GetDMLCHiCone();
    switch (key) {
        case 1:
            *value = cb.GetCBNegative() == 0 ? 1 : 0;
            return 0;
        case 2:
            *value = cb.GetCBLCSourceMode() == 1 ? 4 : 3;
            return 0;
        case 3:
            *value = format == MSIO_PEAK_SIM ? 2 : 0;
            return 0;
        case 4:
            *value = format == MSIO_PEAK_CENTROID || format == MSIO_PEAK_SIM ? 0 : 1;
            return 0;
        case 5:
            *value = 0;
            return 0;
        case 6:
            *value = cb.GetCBDetector();
            return 0;
        case 7:
            *value = cb.GetCBLCNeedle() == 0 ? 1 : 0;
            return 0;
        case 8:
            *value = 0;
            return 0;
        case 9:
            *value = format == MSIO_PEAK_SIM ? 3 : lo == hi ? 1 : 2;
            return 0;
        case 10: {
            const double flag = se.GetSEGroupFlag();
            *value = flag == 0 ? 1 : flag == 1 ? se.GetSEGroupMembers() : flag;
            return 0;
        }
        case 11:
            *value = se.GetSELoMass();
            return 0;
        case 12:
            *value = se.GetSEHiMass();
            return 0;
        case 13:
            *value = format == MSIO_PEAK_SIM || lo == hi ? lo : index % 2 ? hi : lo;
            return 0;
        default:
            return E_FAIL;
    }
}

// ---- writing a scan as the server does ------------------------------------------

// The status-log header before the first scan (the members the identity has
// and the status log asks for), a status-log record with every scan, then
// the scan with a copy of its index. The simulated instrument counts the
// scans of each scan event apart, and the raw file refuses a scan number it
// already holds: the scans are numbered in run order.
struct RawOutput {
    CMSIdentity identity;
    std::vector<int> statusMembers;
    unsigned long statusSize = 0;
    bool headersWritten = false;
    int32_t scans = 0;

    bool writeScan(unsigned event, const std::vector<uint8_t>& data, const _fi_scan_index& index,
                   const CMSIOControlBlock& cb) {
        bool ok = true;
        if (!headersWritten) {
            std::vector<demo::StatusField> fields;
            for (int member = 0; member < CBMembers; ++member)
                if (cb.IsAvailable(member, identity.GetSystemID(), identity.GetSourceID(),
                                   identity.GetDetectorID()) &&
                    CMSIOControlBlock::RequiredForStatusLog(member)) {
                    statusMembers.push_back(member);
                    fields.push_back(
                        {CMSIOControlBlock::GetDescriptionStr(member),
                         CMSIOControlBlock::GetGenericDataType(member),
                         static_cast<int32_t>(CMSIOControlBlock::SizeOfGenericDataType(member))});
                }
            ok = demo::WriteStatusHeader(fields, statusSize);
            headersWritten = true;
        }
        std::vector<uint8_t> record(statusSize, 0);
        uint8_t* cursor = record.data();
        for (int member : statusMembers) {
            if (cursor + CMSIOControlBlock::SizeOfGenericDataType(member) >
                record.data() + record.size())
                break;
            cb.AddMemberValueToDataList(cursor, member);
        }
        return demo::WriteScan(static_cast<float>(index.m_dStartTime), record, event, ++scans, data,
                               &index) &&
               ok;
    }
};

}  // namespace

int main() {
    if (!std::getenv("ZORVEX_ROOT"))
        fail("start", "ZORVEX_ROOT is not set (run it through scripts/run-demo)");
    std::printf("zorvex-demo: machine root %s\n", zx::machineRoot().c_str());
    // 1. Installation.
    std::string key;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey settings(HKEY_LOCAL_MACHINE, key + "\\Settings");
    std::string installPath;
    if (settings.Read("InstallPath", installPath) != ERROR_SUCCESS || installPath.empty() ||
        installPath == "Unknown") {
        if (settings.Write("InstallPath", zx::installDir()) != ERROR_SUCCESS)
            fail("installation", "cannot store the install path in the registry");
    }
    CMSStrings::GetInstallPath(installPath);
    CMSStrings logs;  // the logs go to the install folder from now on
    if (!InstlinkInit()) fail("installation", "instrument library: " + InstlinkLoadError());
    std::string tunePath;
    CMSStrings::GetDefaultStorage(tunePath);
    const CMSIdentity identity = CMSConfig().GetIdentity();
    if (!exists(tunePath)) {
        std::error_code ec;
        std::filesystem::create_directories(
            std::filesystem::path(zx::mapPath(tunePath)).parent_path(), ec);
        CMSMethodFile tune;
        CStorageEnh st;
        if (!tune.Initialise(identity) || !st.Open(tunePath, storageName(), true, false) ||
            !tune.Write(st, false))
            fail("installation",
                 "cannot write the default tune file " + tunePath + " " + tune.GetLastError());
        st.Close();
        step("[1/7] installed: install path " + installPath +
             ", default tune file written: " + zx::mapPath(tunePath));
    } else {
        step("[1/7] installed: install path " + installPath +
             ", default tune file present: " + zx::mapPath(tunePath));
    }

    // 2. The instrument method file.
    const std::string methodDir = zx::installDir() + "/methods",
                      dataDir = zx::installDir() + "/data";
    std::error_code ec;
    std::filesystem::create_directories(methodDir, ec);
    std::filesystem::create_directories(dataDir, ec);
    const std::string methodPath = methodDir + "/demo.meth", rawPath = dataDir + "/demo.raw";
    {
        CMSME_MethodFile file;
        file.SetXMLMethod(demoMethodDocument());
        CStorageEnh st;
        if (!st.Open(methodPath, storageName(), true, false) || !file.Write(st, true))
            fail("writing the method", "cannot write " + methodPath);
        st.Close();
    }
    step("[2/7] method written: " + methodPath + " (2 full scans, a group of 3 SIM scans)");

    // 3. Read back and applied to the tune parameters.
    CMSMethodFile method;
    double runTime = kAnalysisTime;
    {
        CMSME_MethodFile file;
        CStorageEnh st;
        if (!st.Open(methodPath, storageName(), false, true) || !file.Read(st))
            fail("reading the method", "cannot read " + methodPath);
        st.Close();
        CStorageEnh tune;
        if (!method.Initialise(identity) || !tune.Open(tunePath, storageName(), false, true) ||
            !method.Read(tune))
            fail("loading the tune file", tunePath + ": " + method.GetLastError());
        tune.Close();
        CMethodTarget target(method);
        std::string error;
        if (!ApplyMethodDocument(file.GetXMLMethod(), target, error))
            fail("applying the method", error);
        runTime = target.GetRunOptions().analysisTime.value_or(kAnalysisTime);
    }
    if (method.GetSECount() != 5)
        fail("applying the method",
             "expected 5 scan events, got " + std::to_string(method.GetSECount()));
    step("[3/7] method applied: " + std::to_string(method.GetSECount()) + " scan events, " +
         std::to_string(method.GetCBCount()) + " control blocks");

    // 4. The raw file, through Rawscribe loaded by file name.
    std::string error;
    if (!demo::LoadRawModules(error)) fail("loading the raw data writer", error);
    std::remove(rawPath.c_str());
    gMethod = &method;
    std::string instrument, actualName;
    CMSStrings::GetInstrumentName(instrument);
    if (!demo::CreateRaw(rawPath, runTime, instrument, CMSStrings::GetInstrumentModel(),
                         CMSStrings::GetSoftwareVersion(), CMSStrings::GetSerialNumber(),
                         scanEventCallback, actualName))
        fail("creating the raw file", "CreateRawFile could not create " + rawPath);
    RawOutput out;
    out.identity = identity;
    step("[4/7] raw file created: " + actualName);

    // 5. Acquisition: the simulated instrument makes each scan event's scan,
    // the upload takes it over and the raw output gets it (a SIM group once,
    // assembled from its members).
    std::vector<CMSIOScanEvent> device;
    for (unsigned long i = 0; i < method.GetSECount(); ++i) device.push_back(*method.LockSE(i));
    CMSIOScanEvent group;
    const CMSIOControlBlock* groupBlock = nullptr;
    double t = 0;
    int written = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        for (unsigned long i = 0; i < method.GetSECount(); ++i) {
            CMSIOScanEvent& se = *method.LockSE(i);
            const CMSIOControlBlock& cb = *method.LockCB(se.GetControlBlock());
            const double scanTime = cb.GetCBScanTime();
            if (!device[i].SimulateUploadScanData(cb, t, scanTime))
                fail("simulating a scan", se.GetName());
            t += scanTime / 60;
            std::vector<unsigned char> upload(device[i].GetInternalScanSize());
            device[i].GetInternalScanData(upload.data());
            se.UploadInternalScanData(upload.data(), static_cast<unsigned long>(upload.size()),
                                      static_cast<int>(cb.GetCBPeakFormat()) == MSIO_PEAK_MCA,
                                      true);
            bool ok = true;
            switch (se.GetGroupFlag()) {
                case 0:
                    ok = out.writeScan(se.GetGroupSE(), se.GetData(), se.GetScanIndex(), cb);
                    ++written;
                    break;
                case 1:
                    groupBlock = &cb;
                    group.InitialiseGroupSEData(se);
                    break;
                case 2:
                    ok = group.AppendGroupSEData(se);
                    break;
                case 3:
                    ok = groupBlock && group.AppendGroupSEData(se) &&
                         out.writeScan(group.GetScanEvent(), group.GetData(), group.GetScanIndex(),
                                       *groupBlock);
                    ++written;
                    break;
            }
            if (!ok)
                fail("writing a scan",
                     "cycle " + std::to_string(cycle) + ", scan event " + se.GetName());
        }
        if (cycle % 5 == 0 || cycle == 1)
            step("[5/7] acquiring: cycle " + std::to_string(cycle) + "/" + std::to_string(kCycles) +
                 ", " + std::to_string(written) + " scans written, " + zx::cformat("%.3f", t) +
                 " min");
    }

    // 6. Closed and read back.
    if (!demo::CloseRaw()) fail("closing the raw file", rawPath);
    demo::ReadBack back;
    if (!demo::ReadBackRaw(rawPath, back, error)) fail("reading back", error);
    if (back.count != written)
        fail("reading back", std::to_string(back.count) + " scans in the file, " +
                                 std::to_string(written) + " written");
    step("[6/7] read back through Hostbridge.XRawStore: " + std::to_string(back.count) +
         " scans, " + zx::cformat("%.4f", back.start) + " to " + zx::cformat("%.4f", back.end) +
         " min");
    for (const demo::ScanSummary& s : back.scans)
        step(zx::cformat("      scan %ld at %.4f min: TIC %.0f, base peak %.0f at m/z %.2f",
                         s.number, s.time, s.tic, s.basePeakIntensity, s.basePeakMass));

    // 7. Where things are.
    step("[7/7] files: method " + methodPath + ", raw data " + rawPath + ", tune " +
         zx::mapPath(tunePath));
    step(
        "This ran the acquisition path (method, tune, simulated instrument, raw writer, read-back) "
        "without the instrument server, which is not built yet.");
    InstlinkTerm();
    return 0;
}
