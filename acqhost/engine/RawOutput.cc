// Raw data output: uploaded scans to the host's raw file through the raw
// data writer module, loaded by file name on first use.
//
// Every operation runs with the data lock held. The callback that answers
// the writer's questions about the method's scan events runs inside
// CreateRawFile on the calling thread; it reaches this engine through a
// process-wide pointer that only that call sets.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "acqhost/engine/MSIO.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/debug.h"
#include "platform/base/paths.h"
#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "rawscribe/Rawscribe.h"
#include "tunecal/FilePath.h"

struct CMSIO::RawEntryPoints {
    CreateRawFileFn createRawFile = nullptr;
    GetRawFileNameFn getRawFileName = nullptr;
    GetVirtualMSFileNameFn getVirtualMSFileName = nullptr;
    CloseRawFileFn closeRawFile = nullptr;
    WriteRawScanAndIndexFn writeRawScanAndIndex = nullptr;
};

namespace {

constexpr uint32_t kErrRawscribeMissing = 58005;
constexpr uint32_t kErrRawscribeVersion = 58006;
constexpr const char* kRawscribeMissing =
    "Unable to access Rawscribe.DLL\nPlease make sure that Vantoram has been installed on this "
    "system.";
constexpr const char* kRawscribeVersion =
    "The version of Rawscribe.DLL loaded does not support\nthe methods required to acquire data.";
constexpr const char* kRawFileFailed =
    "Unable to create raw file. The file path might be write protected.\nChange the raw file "
    "path in the Options dialog.";
constexpr const char* kWriterFailed = "Unable to create raw file %s.\n%s";
constexpr const char* kWriteFailed = "Unable to write raw file %s.\n%s";
constexpr int kFileNameChars = 260;
constexpr int32_t kNotAvailable = static_cast<int32_t>(0x80004005);  // E_FAIL

// The engine and block of the callback, valid while CreateRawFile runs.
CMSIO* g_pCallbackEngine = nullptr;
int g_nCallbackType = -1;
unsigned g_nCallbackBlock = 0;

struct FixedTuneField {
    const char* label;
    MBS_DataTypes type;
    int32_t precision;
};
constexpr FixedTuneField kFixedTuneFields[] = {
    {"Lowest Calibrated Mass", MBS_DataTypes(11), 8},
    {"Highest Calibrated Mass", MBS_DataTypes(11), 8},
    {"Number of Coeffs", MBS_DataTypes(9), 4},
    {"Coeff 0", MBS_DataTypes(11), 8},
    {"Coeff 1", MBS_DataTypes(11), 8},
    {"Coeff 2", MBS_DataTypes(11), 8},
    {"Calibration S.Deviation", MBS_DataTypes(11), 8},
    {"Calibration Delta RMS", MBS_DataTypes(11), 8},
};
constexpr unsigned kFixedTuneBytes = 8 + 8 + 4 + 5 * 8;

void putBytes(uint8_t*& cursor, const void* value, size_t size) {
    std::memcpy(cursor, value, size);
    cursor += size;
}

// The time of a scan's status-log record: the scan's start time, at or just
// below it in single precision, so that the record found for the scan's
// time (the last one at or before it) is the scan's own.
float statusLogTime(double startTime) {
    float t = static_cast<float>(startTime);
    if (static_cast<double>(t) > startTime) t = std::nextafter(t, -HUGE_VALF);
    return t;
}

}  // namespace

// ---- the module ------------------------------------------------------------------------

bool CMSIO::LoadRawDataWriter() {
    if (m_hRawscribe) return true;
    const std::string path = zx::com::moduleFilePath("Rawscribe.DLL");
    void* h = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        m_dwRawError = kErrRawscribeMissing;
        zx::debugOutput("Rawscribe.DLL could not be loaded.\n");
        return false;
    }
    auto fns = std::make_shared<RawEntryPoints>();
    fns->createRawFile = reinterpret_cast<CreateRawFileFn>(dlsym(h, "CreateRawFile"));
    fns->getRawFileName = reinterpret_cast<GetRawFileNameFn>(dlsym(h, "GetRawFileName"));
    fns->getVirtualMSFileName =
        reinterpret_cast<GetVirtualMSFileNameFn>(dlsym(h, "GetVirtualMSFileName"));
    fns->closeRawFile = reinterpret_cast<CloseRawFileFn>(dlsym(h, "CloseRawFile"));
    fns->writeRawScanAndIndex =
        reinterpret_cast<WriteRawScanAndIndexFn>(dlsym(h, "WriteRawScanAndIndex"));
    if (!fns->createRawFile || !fns->getRawFileName || !fns->getVirtualMSFileName ||
        !fns->closeRawFile || !fns->writeRawScanAndIndex) {
        m_dwRawError = kErrRawscribeVersion;
        dlclose(h);
        return false;
    }
    m_hRawscribe = h;
    m_pRawFns = std::move(fns);
    return true;
}

bool CMSIO::UnloadRawDataWriter() {
    CLightWeightCS data(m_DataLock);
    if (!m_hRawscribe) return true;
    CloseRawOutput();
    if (dlclose(m_hRawscribe) != 0) zx::debugOutput("Rawscribe.DLL could not be unloaded.\n");
    m_hRawscribe = nullptr;
    m_pRawFns.reset();
    return true;
}

// ---- opening and closing ------------------------------------------------------------------

bool CMSIO::CreateRawFile(double runTime) {
    CLightWeightCS data(m_DataLock);
    return OpenRawOutput(m_strTuneRawFileName, runTime, m_bHostFileFlag);
}

bool CMSIO::OpenRawOutput(const std::string& rawFileName, double runTime, bool hostFile) {
    CLightWeightCS data(m_DataLock);
    if (m_pRawWriter) return rawFileName == m_strTuneRawFileName;
    m_bHostFileFlag = hostFile;
    if (!LoadRawDataWriter()) {
        m_strRawOpenFailure = m_dwRawError == kErrRawscribeVersion ? kRawscribeVersion : kRawscribeMissing;
        PostAppThreadMessage(kMsgDisplayBaloonIcon, 3, m_strRawOpenFailure);
        m_dwRawError = 0;
        return false;
    }
    const std::u16string software = zx::toUtf16(CMSStrings::GetSoftwareVersion());
    const std::u16string model = zx::toUtf16(CMSStrings::GetInstrumentModel());
    const std::u16string instrument =
        CMSStrings::GetInstrumentId() == 1 ? u"Ondrelion" : u"Zorvexion";
    const std::u16string serial = zx::toUtf16(m_strSerialNumber);
    const bool tuneMode =
        !m_ControlBlocks.empty() && static_cast<int>(m_ControlBlocks[0].GetValue(MCBAcquMode)) == 0;
    m_bHeadersWritten = false;
    m_strRawOpenFailure.clear();
    m_bRawWriteFailed = false;
    m_bRawWriteBroke = false;
    m_strRawWriteFailure.clear();
    m_nOutputScans = 0;
    m_dOutputLastTime = 0;
    m_nOutputOutOfOrder = 0;
    m_nTuneRecords = 0;
    m_nTuneRecordLimit = 1;
    m_StatusMembers.clear();
    m_TuneMembers.clear();

    const std::u16string name = zx::toUtf16(rawFileName);
    // The name of the file being written is this one's or none: never the
    // last run's.
    m_strAcquisitionFileName.clear();
    // What the writer reports about a failure, and nothing older.
    zx::com::clearErrorInfo();
    IXRawStore* rawFile = nullptr;
    IXVirMS* writer = nullptr;
    g_pCallbackEngine = this;
    g_nCallbackType = GetInstrumentTypeID();
    g_nCallbackBlock = 0;
    int created = 0;
    if (hostFile) {
        std::string messages;
        CheckFilePath(rawFileName, messages);  // makes a missing folder
        created = m_pRawFns->createRawFile(name.c_str(), &rawFile, &writer, runTime,
                                           instrument.c_str(), model.c_str(), software.c_str(),
                                           serial.c_str(), tuneMode ? nullptr : RawScanEventCallback);
    } else {
        created = m_pRawFns->createRawFile(name.c_str(), nullptr, &writer, runTime,
                                           instrument.c_str(), model.c_str(), software.c_str(),
                                           serial.c_str(), tuneMode ? nullptr : RawScanEventCallback);
    }
    g_pCallbackEngine = nullptr;
    m_pRawFile = rawFile;
    m_pRawWriter = writer;
    if (created && writer) {
        char16_t buffer[kFileNameChars] = {};
        if (rawFile)
            m_pRawFns->getRawFileName(rawFile, buffer, kFileNameChars);
        else
            m_pRawFns->getVirtualMSFileName(writer, buffer, kFileNameChars);
        m_strAcquisitionFileName = zx::toUtf8(buffer);
        m_bRawWriterHeld = true;
        return true;
    }
    // A writer that says what failed (no space, a file another server
    // writes, a component it could not create) is quoted, to the tune
    // program, the host (PrepareForRun's failure) and the error log;
    // otherwise the file itself could not be made.
    zx::com::ErrorInfo why;
    const bool described = zx::com::takeErrorInfo(&why) && !why.description.empty();
    if (rawFile || writer) CloseRawOutput();
    SetValue(0, MCBAcquControl, MSIO_VI_POSTRUN);
    setSourceSaverDisabled(false);
    const std::string path = zx::mapPath(rawFileName);
    if (hostFile)
        PostAppThreadMessage(kMsgUIMessageBox, 0,
                             described ? zx::cformat(kWriterFailed, path.c_str(), why.description.c_str())
                                       : std::string(kRawFileFailed));
    if (described) {
        m_strRawOpenFailure = zx::cformat("The raw file %s could not be created: %s", path.c_str(),
                                          why.description.c_str());
        CMSStrings::WriteLog(0, "%s.", m_strRawOpenFailure.c_str());
    } else {
        m_strRawOpenFailure = kRawFileFailed;
        zx::debugOutput("The raw file " + path + " could not be created\n");
    }
    return false;
}

std::string CMSIO::GetRawOpenFailure() {
    CLightWeightCS data(m_DataLock);
    return m_strRawOpenFailure;
}

void CMSIO::GetAcquisitionFileName(std::string& name) {
    CLightWeightCS data(m_DataLock);
    name = m_strAcquisitionFileName;
}

bool CMSIO::CloseRawOutput() {
    CLightWeightCS data(m_DataLock);
    if (m_pRawWriter && m_nOutputOutOfOrder > 0)
        CMSStrings::WriteLog(0, "Scans left out of %s for coming before the last one written: %u.",
                             zx::mapPath(m_strAcquisitionFileName).c_str(), m_nOutputOutOfOrder);
    m_nOutputOutOfOrder = 0;
    if (m_pRawWriter) {
        // What the writer says about a file it could not complete, and
        // nothing older.
        zx::com::clearErrorInfo();
        const std::string file = zx::mapPath(m_strAcquisitionFileName);
        const bool completed = !LoadRawDataWriter() || m_pRawFns->closeRawFile(m_pRawFile, m_pRawWriter);
        m_pRawFile = nullptr;
        m_pRawWriter = nullptr;
        m_bHostFileFlag = true;
        if (!completed) rawCloseFailed(file);
    }
    m_bRawWriterHeld = false;
    return true;
}

void CMSIO::rawCloseFailed(const std::string& file) {
    zx::com::ErrorInfo why;
    m_strRawCloseReason = zx::com::takeErrorInfo(&why) && !why.description.empty()
                              ? why.description
                              : std::string("the writer could not finish it");
    m_strRawCloseFailure = "the raw file could not be completed: " + m_strRawCloseReason;
    // Where the scans are, when the file is there with its log beside it
    // (a file removed under its writer has neither), in a line of its own.
    std::error_code ec;
    m_strRawCloseNote.clear();
    if (std::filesystem::exists(file, ec) && std::filesystem::exists(file + "-wal", ec))
        m_strRawCloseNote = zx::cformat("The scans of %s are in the log beside it (%s-wal) until there is room.",
                                        file.c_str(), std::filesystem::path(file).filename().c_str());
    if (m_bRunSaysRawClose) return;
    // No run's end says it: said here, once. An acquisition whose write failed
    // says that failure in its own box; the close adds where the scans are.
    const std::string said = takeRawCloseFailure();
    if (!m_bRawWriteFailed) {
        CMSStrings::WriteLog(0, "The acquisition failed: %s; the file is %s.", said.c_str(), file.c_str());
        PostAppThreadMessage(kMsgUIMessageBox, 0,
                             zx::cformat(kWriteFailed, file.c_str(),
                                         (said + (m_strRawCloseNote.empty() ? "" : "\n") + m_strRawCloseNote).c_str()));
    }
    if (!m_strRawCloseNote.empty()) CMSStrings::WriteLog(0, "%s", m_strRawCloseNote.c_str());
}

// ---- records and scans -------------------------------------------------------------------------

bool CMSIO::writeRecordHeaders(const CMSIOControlBlock& cb, const CMSIdentity& id) {
    IXVirMS* w = m_pRawWriter;
    m_StatusMembers.clear();
    m_TuneMembers.clear();
    for (int m = 0; m < CBMembers; ++m) {
        if (!cb.IsAvailable(m, id.GetSystemID(), id.GetSourceID(), id.GetDetectorID())) continue;
        if (CMSIOControlBlock::RequiredForStatusLog(m)) m_StatusMembers.push_back(m);
        if (CMSIOControlBlock::RequiredForTuneLog(m)) m_TuneMembers.push_back(m);
    }
    w->SetStatusLogHeaderNumFields(static_cast<LONG>(m_StatusMembers.size()));
    w->SetTuneDataHeaderNumFields(static_cast<LONG>(std::size(kFixedTuneFields) + m_TuneMembers.size()));
    LONG index = 0;
    for (const FixedTuneField& f : kFixedTuneFields) {
        std::u16string label = zx::toUtf16(f.label);
        w->SetTuneDataHeaderField(index++, label.data(), f.type, f.precision);
    }
    LONG statusIndex = 0;
    for (int m = 0; m < CBMembers; ++m) {
        const bool status = std::find(m_StatusMembers.begin(), m_StatusMembers.end(), m) !=
                            m_StatusMembers.end();
        const bool tune =
            std::find(m_TuneMembers.begin(), m_TuneMembers.end(), m) != m_TuneMembers.end();
        if (!status && !tune) continue;
        std::u16string label = zx::toUtf16(CMSIOControlBlock::GetDescriptionStr(m));
        const MBS_DataTypes type = CMSIOControlBlock::GetGenericDataType(m);
        const LONG size = static_cast<LONG>(CMSIOControlBlock::SizeOfGenericDataType(m));
        if (status) w->SetStatusLogHeaderField(statusIndex++, label.data(), type, size);
        if (tune) w->SetTuneDataHeaderField(index++, label.data(), type, size);
    }
    ULONG statusSize = 0, tuneSize = 0;
    w->get_StatusBufferSize(&statusSize);
    w->get_TuneBufferSize(&tuneSize);
    m_ulStatusRecordSize = statusSize;
    m_ulTuneRecordSize = tuneSize;
    return true;
}

bool CMSIO::WriteRawScan(unsigned scanEvent, const unsigned char* data, unsigned long size,
                         MBS_ScanIndex* index, const CMSIOControlBlock& cb) {
    CLightWeightCS lock(m_DataLock);
    if (!m_pRawWriter || !m_pRawFns || !index) return false;
    // After a write that failed nothing more goes to this output: the file
    // keeps the scans before it, whole and without a gap.
    if (m_bRawWriteFailed) return false;
    // The file's scans are in time order, as its readers find them. A scan
    // from before its last one (an instrument whose clock went back without
    // its read-backs showing a new run) cannot be written as it is; it is
    // left out and said, and the acquisition goes on with the scans after
    // it. No disk failed: the file stays open.
    if (m_nOutputScans > 0 && index->m_dStartTime < m_dOutputLastTime) {
        if (m_nOutputOutOfOrder++ == 0)
            CMSStrings::WriteLog(0,
                                 "A scan that started at %.4f min came after one that started at %.4f "
                                 "min in %s: it is left out, and the acquisition goes on.",
                                 index->m_dStartTime, m_dOutputLastTime,
                                 zx::mapPath(m_strAcquisitionFileName).c_str());
        return false;
    }
    IXVirMS* w = m_pRawWriter;
    zx::com::clearErrorInfo();
    // The first write the writer refuses ends this scan (and the output).
    auto refused = [&](HRESULT hr) {
        if (SUCCEEDED(hr)) return false;
        rawWriteFailed();
        return true;
    };
    const CMSIdentity id = GetIdentity();
    const int32_t keptType = index->m_nlScanTypeIndex;
    index->m_nlScanTypeIndex = static_cast<int32_t>(scanEvent);
    bool ok = true;
    const bool first = !m_bHeadersWritten;
    if (first) writeRecordHeaders(cb, id);

    // The records are sized from the fields they carry; a writer whose
    // record size differs would read past them or leave a gap.
    unsigned long statusBytes = 0;
    for (int m : m_StatusMembers) statusBytes += CMSIOControlBlock::SizeOfGenericDataType(m);
    unsigned long tuneBytes = kFixedTuneBytes;
    for (int m : m_TuneMembers) tuneBytes += CMSIOControlBlock::SizeOfGenericDataType(m);

    if (m_nTuneRecords < m_nTuneRecordLimit) {
        ++m_nTuneRecords;
        if (tuneBytes != m_ulTuneRecordSize) {
            ok = false;
        } else {
            std::vector<uint8_t> record(tuneBytes);
            uint8_t* cursor = record.data();
            std::string key;
            CMSStrings::GetRegistryKey(key);
            CRegistryKey cal;
            cal.Open(HKEY_LOCAL_MACHINE, key + "\\Calibration", false);
            auto readDouble = [&](const char* name) {
                double v = 0;
                if (cal.Read(name, v) != ERROR_SUCCESS) v = 0;
                putBytes(cursor, &v, sizeof v);
            };
            readDouble("MinCalRefMass");
            readDouble("MaxCalRefMass");
            DWORD coeffs = 0;
            if (cal.Read("CoeffNum_CALIBRATION_SLOW", coeffs) != ERROR_SUCCESS) coeffs = 0;
            const uint32_t n = coeffs;
            putBytes(cursor, &n, sizeof n);
            readDouble("Coeff_CALIBRATION_SLOW_0");
            readDouble("Coeff_CALIBRATION_SLOW_1");
            readDouble("Coeff_CALIBRATION_SLOW_2");
            readDouble("SDev");
            readDouble("dDeltaRMS");
            for (int m : m_TuneMembers) cb.AddMemberValueToDataList(cursor, m);
            if ((first && refused(w->WriteTuneDataHeader())) || refused(w->WriteTuneData(record.data()))) {
                index->m_nlScanTypeIndex = keptType;
                return false;
            }
        }
    }

    if (statusBytes != m_ulStatusRecordSize) {
        ok = false;
    } else {
        std::vector<uint8_t> record(statusBytes);
        uint8_t* cursor = record.data();
        for (int m : m_StatusMembers) cb.AddMemberValueToDataList(cursor, m);
        // Stamped with the scan's own start time, not with the run time read
        // back when the upload arrived: a SIM group comes whole after its
        // last member, and the host finds a scan's record by the scan's time.
        if ((first && refused(w->WriteStatusLogHeader())) ||
            refused(w->WriteStatusLog(statusLogTime(index->m_dStartTime), record.data()))) {
            index->m_nlScanTypeIndex = keptType;
            return false;
        }
    }
    m_bHeadersWritten = true;

    MBS_ScanIndex copy = *index;
    copy.m_ulDataOffset = 0;
    // The file numbers its scans 1, 2, 3 ... in the order written. The
    // instrument counts every member of a SIM group, which the file keeps as
    // one scan, so its numbers would leave gaps that a host walking from the
    // first scan to the last cannot step over.
    LONG written = 0;
    if (SUCCEEDED(w->get_NumSpectra(&written)) && written >= 0 && written < INT32_MAX)
        copy.m_nScanNumber = written + 1;
    if (m_pRawFns->writeRawScanAndIndex(w, static_cast<int>(scanEvent), data,
                                        static_cast<LONG>(size), &copy)) {
        ++m_nRunScans;
        ++m_nOutputScans;
        m_dOutputLastTime = index->m_dStartTime;
    } else {
        rawWriteFailed();
        ok = false;
    }
    index->m_nlScanTypeIndex = keptType;
    return ok;
}

void CMSIO::rawWriteFailed() {
    zx::com::ErrorInfo why;
    m_strRawWriteFailure = zx::com::takeErrorInfo(&why) && !why.description.empty()
                               ? why.description
                               : std::string("the writer refused the scan");
    m_bRawWriteFailed = true;
    m_bRawWriteBroke = true;
}

bool CMSIO::rawWriteBroke() {
    if (!std::exchange(m_bRawWriteBroke, false)) return false;
    const std::string why = "the raw file could not be written: " + m_strRawWriteFailure;
    if (hostRunHoldsInstrument()) {
        failRun(MSIO_VI_ERROR, why.c_str());
        m_strRunFailure = why;
        return true;
    }
    // A tune program's acquisition ends as one whose raw file could not be
    // made, keeping what it wrote: not opened again until it has ended.
    const std::string path = zx::mapPath(m_strTuneRawFileName);
    CMSStrings::WriteLog(0, "The acquisition failed: %s; the scans before stay in %s.", why.c_str(),
                         path.c_str());
    m_bAcquiring = true;
    FlushAndCloseRawFile();
    m_bRawOpenFailed = true;
    SetValue(0, MCBAcquControl, MSIO_VI_POSTRUN);
    setSourceSaverDisabled(false);
    PostAppThreadMessage(kMsgUIMessageBox, 0,
                         zx::cformat(kWriteFailed, path.c_str(), m_strRawWriteFailure.c_str()));
    return true;
}

std::span<const uint8_t> CMSIO::RawScanData(const CMSIOScanEvent& scan) {
    const std::vector<uint8_t>& held = scan.GetData();
    const _fi_scan_index& ix = scan.GetScanIndex();
    const uint64_t n = ix.m_nNumberPackets > 0 ? uint64_t(ix.m_nNumberPackets) : 0;
    // A profile scan is held behind one leading word.
    if (ix.m_nPacketType == 0 && n > 0 && held.size() == 4 * (n + 1))
        return {held.data() + 4, size_t(4 * n)};
    // A SIM group's buffer has room for every member; the peaks gathered
    // come first.
    if (ix.m_nPacketType == 1 && n > 0 && held.size() >= 8 * n) return {held.data(), size_t(8 * n)};
    return {held.data(), held.size()};
}

void CMSIO::FlushAndCloseRawFile() {
    CLightWeightCS lock(m_DataLock);
    if (!m_bAcquiring || m_ControlBlocks.empty()) return;
    const double t = m_ControlBlocks[0].GetValue(MCBAcquRTRdbk);
    const unsigned last = lastScanEvent();
    for (unsigned i = 0; i <= last && i < m_ScanEvents.size(); ++i) {
        CMSIOScanEvent& se = m_ScanEvents[i];
        // The MCA test is on the block the scan event runs on.
        const unsigned block = se.GetControlBlock();
        const std::span<const uint8_t> data = RawScanData(se);
        if (block < m_ControlBlocks.size() && m_pRawWriter && !data.empty() &&
            static_cast<int>(m_ControlBlocks[block].GetValue(CBPeakFormat)) == MSIO_PEAK_MCA) {
            MBS_ScanIndex index = se.GetScanIndex();
            index.m_dStartTime = t;
            CMSIOControlBlock cb = m_ControlBlocks[block];
            cb.CopyMasterRecords(m_ControlBlocks[0]);
            WriteRawScan(i, data.data(), data.size(), &index, cb);
        }
        se.EmptyInternalScanData();
    }
    CloseRawOutput();
    m_bAcquiring = false;
}

// ---- the writer's questions -----------------------------------------------------------------------

int32_t CMSIO::RawScanEventCallback(int32_t row, int32_t index, int32_t key, double* value) {
    CMSIO* engine = g_pCallbackEngine;
    if (!engine || !value) return kNotAvailable;
    return engine->answerScanEvent(row, index, key, value);
}

int32_t CMSIO::answerScanEvent(int32_t row, int32_t index, int32_t key, double* value) {
    CLightWeightCS lock(m_DataLock);
    if (m_ControlBlocks.empty()) return kNotAvailable;
    auto cbValue = [&](int member) {
        double v = 0;
        GetValue(g_nCallbackBlock, member, &v);
        return v;
    };
    auto seValue = [&](int member) {
        double v = 0;
        if (row >= 0) GetScanEventValue(static_cast<unsigned>(row), member, &v);
        return v;
    };
    const bool gc = g_nCallbackType == MSIO_TYPE_GC;
    const int format = static_cast<int>(cbValue(CBPeakFormat));
    switch (key) {
        case 0: {
            if (row < 0 || static_cast<unsigned>(row) > lastScanEvent()) return kNotAvailable;
            const double block = seValue(SEControl);
            if (!(block >= 0) || block >= double(m_ControlBlocks.size())) return kNotAvailable;
            g_nCallbackBlock = static_cast<unsigned>(block);
            g_nCallbackType = GetInstrumentTypeID();
            if (g_nCallbackType == -1) return kNotAvailable;
            *value = 1;
            return 0;
        }
        case 1: *value = cbValue(CBNegative) == 0 ? 1 : 0; return 0;
        case 2:
            if (gc)
                *value = static_cast<int>(cbValue(CBGCSourceMode)) == 1 ? 1 : 0;
            else
                *value = static_cast<int>(cbValue(CBLCSourceMode)) == 1 ? 4 : 3;
            return 0;
        case 3: *value = format == MSIO_PEAK_SIM ? 2 : 0; return 0;
        case 4:
            *value = (format == MSIO_PEAK_CENTROID || format == MSIO_PEAK_SIM) ? 0 : 1;
            return 0;
        case 5: *value = 0; return 0;
        case 6: *value = gc ? cbValue(GCMultiplier) : cbValue(CBDetector); return 0;
        case 7:
            if (gc) return kNotAvailable;
            *value = static_cast<int>(cbValue(CBLCNeedle)) == 0 ? 1 : 0;
            return 0;
        case 8:
            if (gc) return kNotAvailable;
            *value = 0;
            return 0;
        case 9:
            if (gc) return kNotAvailable;
            if (format == MSIO_PEAK_SIM)
                *value = 3;
            else
                *value = cbValue(DMLCLoCone) == cbValue(DMLCHiCone) ? 1 : 2;
            return 0;
        case 10: {
            const int flag = static_cast<int>(seValue(SEGroupFlag));
            *value = flag == 0 ? 1 : flag == 1 ? seValue(SEGroupMembers) : flag;
            return 0;
        }
        case 11: *value = seValue(SELoMass); return 0;
        case 12: *value = seValue(SEHiMass); return 0;
        case 13: {
            if (gc) return kNotAvailable;
            const double lo = cbValue(DMLCLoCone), hi = cbValue(DMLCHiCone);
            if (format == MSIO_PEAK_SIM || lo == hi)
                *value = lo;
            else
                *value = (index & 1) ? hi : lo;
            return 0;
        }
        default: return kNotAvailable;
    }
}
