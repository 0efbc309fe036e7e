#include "velorin/autotune/testing/CalibrantInstrument.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "corekit/MSStrings.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/com/server.h"
#include "rawscribe/Rawscribe.h"
#include "velorin/autotune/AutotuneRun.h"
#include "tunecal/VelorinCalibration.h"

namespace {

// An acquisition keeps at most this many scans.
constexpr size_t kMaxAcquiredScans = 2000;

// The method's one scan event as the raw file's header describes it.
int32_t oneScanEvent(int32_t row, int32_t, int32_t key, double* value) {
    if (row != 0) {
        if (key == 0) *value = 0;
        return key == 0 ? 0 : 1;
    }
    static const double answers[] = {1, 1, 3, 0, 0, 2, -1, -1, 1, -1, 1, 0, 2000};
    if (key < 0 || key > 12 || answers[key] < 0) return 1;
    *value = answers[key];
    return 0;
}

struct RawWriter {
    CreateRawFileFn create = nullptr;
    WriteRawScanAndIndexFn write = nullptr;
    CloseRawFileFn close = nullptr;
    GetRawFileNameFn name = nullptr;
    RawWriter() {
        void* lib = dlopen(zx::com::moduleFilePath("Rawscribe.DLL").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        create = reinterpret_cast<CreateRawFileFn>(dlsym(lib, "CreateRawFile"));
        write = reinterpret_cast<WriteRawScanAndIndexFn>(dlsym(lib, "WriteRawScanAndIndex"));
        close = reinterpret_cast<CloseRawFileFn>(dlsym(lib, "CloseRawFile"));
        name = reinterpret_cast<GetRawFileNameFn>(dlsym(lib, "GetRawFileName"));
    }
};

RawWriter& rawWriter() {
    static RawWriter w;
    return w;
}

}  // namespace

std::string WriteRawFile(const std::string& path, const std::vector<CMSIOScanEvent>& scans) {
    RawWriter& w = rawWriter();
    if (!w.create || !w.write || !w.close || !w.name) return {};
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(zx::mapPath(path)).parent_path(), ec);
    const std::u16string p = zx::toUtf16(path);
    IXRawStore* store = nullptr;
    IXVirMS* ms = nullptr;
    if (w.create(p.c_str(), &store, &ms, 1.0, u"Zorvexion", u"ZX", u"1", u"S", oneScanEvent) != 1) return {};
    bool ok = true;
    for (const CMSIOScanEvent& scan : scans) {
        MBS_ScanIndex index = scan.GetScanIndex();
        const std::vector<uint8_t>& data = scan.GetData();
        ok = w.write(ms, 0, data.data(), static_cast<LONG>(data.size()), &index) == 1 && ok;
    }
    char16_t buffer[1024] = {};
    w.name(store, buffer, 1024);
    ok = w.close(store, ms) == 1 && ok;
    return ok ? zx::toUtf8(buffer) : std::string();
}

CCalibrantInstrument::CCalibrantInstrument(CFakeMSIOHelper& fake, CEngineClock& clock, calibrant::Model m)
    : model(std::move(m)), m_Fake(fake), m_Clock(clock) {
    std::lock_guard lock(m_Fake.lock());
    m_AutosaveBlocks = m_Fake.controlBlocks;
    m_AutosaveEvents = m_Fake.scanEvents;
    m_Fake.onCall = [this](const CFakeMSIOHelper::Call& c) { react(c); };
}

CCalibrantInstrument::CCalibrantInstrument(CFakeMSIOHelper& fake, CFastEngineClock& clock, calibrant::IonWindow ions)
    : CCalibrantInstrument(fake, static_cast<CEngineClock&>(clock), calibrant::Model{}) {
    model.ions = ions;
    m_pSleepClock = &clock;
    clock.onSleep = [this](uint32_t ms) { advance(ms); };
}

CCalibrantInstrument::~CCalibrantInstrument() {
    if (m_pSleepClock) m_pSleepClock->onSleep = nullptr;
    std::lock_guard lock(m_Fake.lock());
    m_Fake.onCall = nullptr;
}

std::vector<std::string> CCalibrantInstrument::RawFilesWritten() const {
    std::lock_guard lock(m_Fake.lock());
    return m_RawFiles;
}

void CCalibrantInstrument::setReadback(MSIOCBDataMember member, double value) {
    if (!m_Fake.controlBlocks.empty()) m_Fake.controlBlocks[0].SetValue(member, value);
}

// The instrument's own read-backs as time goes by.
void CCalibrantInstrument::step() {
    setReadback(MCBVacStatusRdbk, vacuumOK ? 3 : 1);
    setReadback(MCBVacOKRdbk, vacuumOK ? 1 : 0);
    if (m_nAutoMode == 1 && m_Fake.controlBlocks[0].GetValue(MCBAutoModeStatusRdbk) == 1 &&
        m_Clock.Now() - m_nSearchStart >= model.rfSearchMs) {
        setReadback(MCBAutoModeRdbk, model.rfOptimum);
        setReadback(MCBAutoModeStatusRdbk, rfSearchEndStatus);
    }
}

void CCalibrantInstrument::react(const CFakeMSIOHelper::Call& c) {
    std::lock_guard lock(m_Fake.lock());
    if (m_Fake.controlBlocks.empty() || m_Fake.scanEvents.empty()) return;
    step();
    CMSIOControlBlock& cb0 = m_Fake.controlBlocks[0];
    if (c.op == "SetControlBlockValue" && c.args.size() == 3 && c.args[0] == 0) {
        const int member = static_cast<int>(c.args[1]);
        const double v = c.args[2];
        switch (member) {
        case MCBAutoMode:
            m_nAutoMode = static_cast<int>(v);
            m_nSearchStart = m_Clock.Now();
            if (autoModeResponds && (m_nAutoMode != 0 || autoModeStops))
                setReadback(MCBAutoModeStatusRdbk, m_nAutoMode == 0 ? 0 : 1);
            break;
        case MCBAcquMode:
            setReadback(MCBAcquModeRdbk, v);
            // The server opens the acquisition's raw file at once.
            if (int(v) == MSIO_ACQU_TUNEFILE && m_Fake.rawOutputFile.empty()) {
                m_strAcquisitionFile = m_Fake.acquisitionFilename;
                m_Fake.rawOutputFile = m_strAcquisitionFile;
            }
            break;
        case MCBAcquControl:
            if (int(v) == MSIO_VI_RUNNING && !acquisitionStarts) break;
            setReadback(MCBAcquControlRdbk, v);
            if (int(v) == MSIO_VI_RUNNING && int(cb0.GetValue(MCBAcquMode)) == MSIO_ACQU_TUNEFILE) {
                m_bAcquiring = true;
                m_nAcquired = 0;
                m_AcquiredScans.clear();
            } else if (int(v) == MSIO_VI_POSTRUN) {
                m_bEnding = m_bAcquiring || !m_Fake.rawOutputFile.empty();
            }
            break;
        case CBLCSourceTemp: setReadback(CBLCSourceTempRdbk, v - sourceTemperatureLag); break;
        case CBLCRFLensBias:
            if (model.ions) setReadback(CBLCRFLensBiasRdbk, v);
            break;
        case CBDetector:
            if (model.ions) setReadback(CBDetectorRdbk, -v);  // a negative supply
            break;
        default: break;
        }
    } else if (c.op == "UpdateCalibration") {
        CAcqhostCalibration cal;
        int from = 0, to = 0;
        CAcqhostCalibration::GetTableMassRange(from, to);
        std::vector<int32_t> table(static_cast<size_t>(cal.GetMassCalibrationTable({})));
        if (!table.empty() && cal.GetMassCalibrationTable(table) == static_cast<int>(table.size())) {
            m_Correction = std::move(table);
            m_nCorrectionFrom = from;
        }
    } else if (c.op == "AutoTuneMethodReset" && c.args.size() >= 7) {
        m_Fake.scanEvents.resize(1);
        m_Fake.controlBlocks.resize(1);
        CMSIOScanEvent& se = m_Fake.scanEvents[0];
        se.SetValue(SELoMass, c.args[0]);
        se.SetValue(SEHiMass, c.args[1]);
        se.SetValue(SEScan, 0);
        se.SetValue(DMZoom, 10);
        cb0.SetValue(MCBLastScanEvent, 0);
        cb0.SetValue(CBProfileRes, 64);
        cb0.SetValue(CBPeakFormat, MSIO_PEAK_PROFILE);
        cb0.SetValue(CBScanTime, 1);
        cb0.SetValue(CBLCSourceTemp, c.args[2]);
        setReadback(CBLCSourceTempRdbk, c.args[2] - sourceTemperatureLag);
        cb0.SetValue(CBDetector, c.args[3]);
        cb0.SetValue(SEQLCPressuriseTime, c.args[5]);
    } else if (c.op == "ImportTuneFile") {
        // As the server: the settings saved first into the default tune file
        // when asked, then the tune loaded: the autosave tune (the method the
        // instrument was built on) or the default tune file (what was saved
        // in it); a tune that cannot be loaded leaves the instrument as it
        // was.
        if (!c.args.empty() && c.args[0] != 0) {
            m_DefaultBlocks = m_Fake.controlBlocks;
            m_DefaultEvents = m_Fake.scanEvents;
        }
        if (!m_Fake.importResult) return;
        if (c.text.find("autosave.tune") != std::string::npos)
            load(m_AutosaveBlocks, m_AutosaveEvents);
        else if (!m_DefaultBlocks.empty())
            load(m_DefaultBlocks, m_DefaultEvents);
    } else if (c.op == "ExportTuneCopy") {
        if (!m_Fake.exportCopyResult) return;
        m_CopyBlocks = m_Fake.controlBlocks;
        m_CopyEvents = m_Fake.scanEvents;
    } else if (c.op == "ImportTuneCopy") {
        // The kept tune, with the scan events added to it since.
        if (!m_Fake.importCopyResult || m_CopyBlocks.empty()) return;
        std::vector<CMSIOScanEvent> events = m_CopyEvents;
        for (int i = 0; i < scanEventsAddedToTheTuneFile; ++i) {
            events.emplace_back();
            events.back().Initialise(static_cast<unsigned>(events.size() - 1));
        }
        load(m_CopyBlocks, events);
        m_Fake.controlBlocks[0].SetValue(MCBLastScanEvent, double(events.size() - 1));
    }
}

void CCalibrantInstrument::load(const std::vector<CMSIOControlBlock>& blocks, const std::vector<CMSIOScanEvent>& events) {
    // A tune's settings with the instrument's own read-backs.
    const CMSIOControlBlock now = m_Fake.controlBlocks[0];
    m_Fake.controlBlocks = blocks;
    m_Fake.scanEvents = events;
    for (MSIOCBDataMember r : {MCBAutoModeStatusRdbk, MCBAutoModeRdbk, MCBAcquControlRdbk, MCBAcquModeRdbk})
        setReadback(r, now.GetValue(r));
    setReadback(CBLCSourceTempRdbk, m_Fake.controlBlocks[0].GetValue(CBLCSourceTemp) - sourceTemperatureLag);
    step();
}

void CCalibrantInstrument::stopAcquisition() {
    m_bEnding = false;
    m_Fake.rawOutputFile.clear();
    // As the server: the raw file closed, the mode goes back to tune.
    m_Fake.controlBlocks[0].SetValue(MCBAcquMode, MSIO_ACQU_TUNE);
    setReadback(MCBAcquModeRdbk, MSIO_ACQU_TUNE);
    if (!m_bAcquiring) return;
    m_bAcquiring = false;
    std::string written;
    if (writeRawFiles && !m_strAcquisitionFile.empty()) written = WriteRawFile(m_strAcquisitionFile, m_AcquiredScans);
    if (!written.empty()) m_RawFiles.push_back(written);
    m_Fake.diskRawFileName = written;
}

void CCalibrantInstrument::Serve() {
    std::lock_guard lock(m_Fake.lock());
    if (m_bEnding && acquisitionsEnd) stopAcquisition();
}

void CCalibrantInstrument::advance(uint32_t ms) {
    std::lock_guard lock(m_Fake.lock());
    if (!model.ions || stopped || m_Fake.controlBlocks.empty() || m_Fake.scanEvents.empty()) return;
    const CMSIOControlBlock& cb = m_Fake.controlBlocks[0];
    const CMSIOScanEvent& se = m_Fake.scanEvents[0];
    const double scanTime = std::max(0.05, cb.GetValue(CBScanTime));
    m_nSinceScan += ms;
    if (m_nSinceScan < uint64_t(scanTime * 1000)) return;
    m_nSinceScan = 0;
    // Single ions only in raw detector scans: profile at a raw resolution.
    if (se.GetSEScan() == 0 || int(cb.GetValue(CBPeakFormat)) != MSIO_PEAK_PROFILE ||
        cb.GetValue(CBProfileRes) < 128)
        return;
    const double low = se.GetSELoMass(), high = se.GetSEHiMass();
    const auto samples = calibrant::IonScanSamples(*model.ions, low, high, cb.GetValue(CBProfileRes), scanTime,
                                                   cb.GetValue(CBDetector), cb.GetValue(CBLCRFLensBias), m_nSeed);
    CMSIOScanEvent scan = se;
    calibrant::UploadProfile(scan, low, high, samples, 0, 0, ++m_nScans);
    // The latest scan of the scan event is the one waiting.
    auto& uploads = m_Fake.uploads;
    uploads.erase(std::remove_if(uploads.begin(), uploads.end(), [](const auto& u) { return u.first == 0; }),
                  uploads.end());
    uploads.emplace_back(0u, std::move(scan));
}

calibrant::ScanSetup CCalibrantInstrument::CurrentSetup() {
    std::lock_guard lock(m_Fake.lock());
    calibrant::ScanSetup s;
    const CMSIOScanEvent& se = m_Fake.scanEvents[0];
    const CMSIOControlBlock& cb = m_Fake.controlBlocks[0];
    s.lowMass = se.GetValue(SELoMass);
    s.highMass = se.GetValue(SEHiMass);
    s.scanTime = cb.GetValue(CBScanTime);
    s.peakFormat = int(cb.GetValue(CBPeakFormat)) == MSIO_PEAK_CENTROID ? 0 : 1;
    s.profileRes = profileResOverride > 0 ? profileResOverride : cb.GetValue(CBProfileRes);
    s.hmMidPoint = cb.GetValue(MCBHMResMidPoint);
    s.lmMidPoint = cb.GetValue(MCBLMResMidPoint);
    s.linearity = cb.GetValue(MCBLinearityAdjust);
    return s;
}

void CCalibrantInstrument::Pump(CAutotuneRun& run) {
    // The scan is made and handed to the run in one go under the fake's
    // lock, which every call of the run takes: the scan the run takes was
    // made with every setting the run sent before it armed its capture. (A
    // scan made before the run changed a setting and handed over after it
    // armed would be measured as if made with the new setting, on how the
    // two threads happen to run.)
    Serve();
    std::lock_guard lock(m_Fake.lock());
    {
        step();
        // One scan at a time: a scan is made only when the last one was
        // fetched (nothing piles up while the link does not answer).
        if (!m_Fake.scanEvents.empty() && m_Fake.scanEvents[0].GetValue(SEScan) == 1 && m_Fake.uploads.empty()) {
            const calibrant::ScanSetup setup = CurrentSetup();
            const int number = ++m_nScans;
            const double start = m_bAcquiring ? m_nAcquired * setup.scanTime / 60.0 : m_Clock.Now() / 60000.0;
            CMSIOScanEvent scan = m_Fake.scanEvents[0];
            // Shown through the mass correction, as the instrument shows it.
            zx::sim::ScanRequest corrected;
            corrected.massCorrection = m_Correction;
            corrected.massCorrectionFrom = m_nCorrectionFrom;
            zx::sim::ScanSignal signal = calibrant::SignalFor(model, setup);
            for (zx::sim::SimPeak& p : signal.peaks) p.mass = zx::sim::CorrectedMass(corrected, p.mass);
            calibrant::RenderScan(signal, setup, number, start, scan, noisy, &m_nSeed);
            m_Fake.QueueUpload(0, scan);
            if (m_bAcquiring && m_AcquiredScans.size() < kMaxAcquiredScans) {
                m_AcquiredScans.push_back(scan);
                ++m_nAcquired;
            }
        }
    }
    uint32_t index = 0;
    CMSIOScanEvent scan;
    while (m_Fake.GetNextUploadDirtyScanEvent(index, scan)) run.OnScanEventUploaded(index, scan, m_Fake.controlBlocks[0]);
}
