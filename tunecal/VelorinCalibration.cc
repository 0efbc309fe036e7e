// The mass calibration class.
#include "tunecal/VelorinCalibration.h"

#include <dlfcn.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>

#include "corekit/MSStrings.h"
#include "diagsheet/TuneReport.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "platform/com/server.h"
#include "widgetry/core/TextFile.h"

namespace {

constexpr double kFc43[] = {69};
constexpr double kBfb[] = {50, 75, 95, 96, 173, 174, 175, 176, 177};
constexpr double kDftpp[] = {51, 68, 69, 70, 127, 197, 198, 199, 275, 365, 441, 442, 443};

// The built-in spectra of the ion check without a raw file.
constexpr double kBfbSpectrum[][2] = {{50, 40},   {75, 85}, {95, 100}, {96, 9},  {173, 1.99},
                                      {174, 99},  {175, 8}, {176, 99}, {177, 8}};
// Holds the same masses as kDftpp, as the spectrum above does for kBfb. CheckIonAbundance fails as
// soon as one reference ion is missed, so a mass changed in one table has to be changed in the
// other.
constexpr double kDftppSpectrum[][2] = {{51, 20},   {68, 0.5},  {69, 50},   {70, 0.4},  {127, 50},
                                        {197, 0.5}, {198, 100}, {199, 9},   {275, 30},  {365, 0.76},
                                        {441, 23},  {442, 100}, {443, 24}};
constexpr double kFcSpectrum[][2] = {{69, 100}};

// The text of the calibration callbacks, one per process.
std::mutex g_progressLock;
// The callback receives nothing but the text, so it has no object to write to. That is why the
// text and its lock are global and why all CVelorinCalibration objects share them.
std::string g_progress;

void CalibrationProgressText(const char16_t* text) {
    if (!text) return;
    std::lock_guard<std::mutex> lock(g_progressLock);
    g_progress += zx::toUtf8(text);
}

void clearProgress() {
    std::lock_guard<std::mutex> lock(g_progressLock);
    g_progress.clear();
}

std::string typeName(int type) { return CMSStrings::GetCaliTypeName(type); }
// The constructor, StoreResults, the backup and the restore all build their registry value names
// here, so a changed format would lose the coefficients already stored.
std::string coeffName(int type, int i) { return zx::cformat("Coeff_%s_%d", typeName(type).c_str(), i); }
// Coefficients 0, 1, 0 give the polynomial y = x, a calibration that changes nothing.
double identityValue(int i) { return i == 1 ? 1.0 : 0.0; }

// The arrays of one call, destroyed at the end.
struct Arrays {
    SAFEARRAY* reference = nullptr;
    SAFEARRAY* raw = nullptr;
    SAFEARRAY* matches = nullptr;
    SAFEARRAY* coefficients = nullptr;
    SAFEARRAY* residuals = nullptr;
    ~Arrays() {
        // The early returns of Calibrate and CheckIonAbundance rely on this for cleanup. An array
        // that was not created is still null and is skipped.
        for (SAFEARRAY* sa : {reference, raw, matches, coefficients, residuals})
            if (sa) SafeArrayDestroy(sa);
    }
};

SAFEARRAY* pairsArray(const double (*pairs)[2], size_t n) {
    // A SAFEARRAY stores its first dimension fastest, so with bounds 2 by n, pair k lies at
    // elements 2k (mass) and 2k + 1 (intensity). CheckIonAbundance uses the same layout when it
    // rescales a spectrum.
    SAFEARRAYBOUND b[2] = {{2, 0}, {static_cast<ULONG>(n), 0}};
    SAFEARRAY* sa = SafeArrayCreate(VT_R8, 2, b);
    void* d = nullptr;
    // If the data cannot be accessed, the caller gets the array unfilled, or null if it was not
    // created. The caller owns the result in either case.
    if (!sa || FAILED(SafeArrayAccessData(sa, &d))) return sa;
    for (size_t k = 0; k < n; ++k) {
        static_cast<double*>(d)[2 * k] = pairs[k][0];
        static_cast<double*>(d)[2 * k + 1] = pairs[k][1];
    }
    SafeArrayUnaccessData(sa);
    return sa;
}

// Elements of the last dimension of an array.
long lastCount(SAFEARRAY* sa) {
    LONG lo = 0, hi = -1;
    // SAFEARRAY dimensions are numbered from 1, so the dimension count is also the number of the
    // last one. For pairs this gives the number of pairs, for a plain vector its length, and for a
    // null array 0.
    UINT dim = sa ? SafeArrayGetDim(sa) : 0;
    if (!dim || FAILED(SafeArrayGetLBound(sa, dim, &lo)) || FAILED(SafeArrayGetUBound(sa, dim, &hi))) return 0;
    return hi - lo + 1;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// The position in this table is the ion set number: m_nIonCheck, the first digit of an intensity
// text and the set passed to the library all use it. Reordering the entries would change the
// meaning of stored texts.
const std::array<CVelorinCalibration::IonSet, 4> CVelorinCalibration::kIonSets = {{
    {"FC43", kFc43, "0F"},
    {"FC70", kFc43, "1F"},
    {"BFB", kBfb, "2FFFFFFFFFFFFFFFFFF"},
    {"DFTPP", kDftpp, "3FFFFFFFFFFFFFFFFFFFFFFFFFF"},
}};

std::string CalibrationProgressTextSoFar() {
    std::lock_guard<std::mutex> lock(g_progressLock);
    // The copy is made while the lock is held, so another thread can poll the text while the
    // library is still adding to it.
    return g_progress;
}

CVelorinCalibration::CVelorinCalibration(CCalibrationLink* link) : m_pLink(link) {
    CMSStrings::GetInstallPath(m_strInstallPath);
    std::string product;
    CMSStrings::GetRegistryKey(product);
    m_pSettingsKey = std::make_unique<CRegistryKey>();
    m_pCalibrationKey = std::make_unique<CRegistryKey>();
    m_pSettingsKey->Open(HKEY_LOCAL_MACHINE, product + "\\Settings", true);
    m_pCalibrationKey->Open(HKEY_LOCAL_MACHINE, product + CMSStrings::GetCalibrationMassModeRegKey(), true);
    const CRegistryKey& k = *m_pCalibrationKey;

    k.Read("ReferenceFile", m_strReferenceFile);
    k.Read("RawFile", m_strRawFile);
    k.Read("SpecifyRT", m_bSpecifyRT);
    k.Read("RTStart", m_dRTStart);
    k.Read("RTEnd", m_dRTEnd);
    k.Read("PassMaxSDev", m_dPassMaxSDev);
    k.Read("PassMaxAbsResidual", m_dPassMaxAbsResidual);
    k.Read("PassMaxMissedRefPeaks", m_dPassMaxMissedRefPeaks);
    k.Read("IonRawFile", m_strIonRawFile);
    k.Read("IonSpecifyRT", m_bIonSpecifyRT);
    k.Read("IonRTStart", m_dIonRTStart);
    k.Read("IonRTEnd", m_dIonRTEnd);
    k.Read("IonCheck", m_nIonCheck);
    k.Read("MissedRefPeaks", m_nMissedRefPeaks);
    k.Read("SDev", m_dSDev);
    k.Read("dDeltaRMS", m_dDeltaRMS);
    k.Read("dMaxAbsResidual", m_dMaxAbsResidual);
    k.Read("MinCalRefMass", m_dMinCalRefMass);
    k.Read("MaxCalRefMass", m_dMaxCalRefMass);

    // The fit always uses order 2.
    m_nPolynomialOrder = 2;
    k.Write("PolynomialOrder", 2);

    for (int t = 0; t < kTypes; ++t) {
        const std::string flagName = "CoeffFlag_" + typeName(t);
        bool flag = false;
        // A missing flag counts as "not calibrated" and is written back as false, so the value
        // exists from then on.
        if (k.Read(flagName, flag) != ERROR_SUCCESS) {
            flag = false;
            k.Write(flagName, false);
        } else {
            DWORD count = 0;
            bool ok = k.Read("CoeffNum_" + typeName(t), count) == ERROR_SUCCESS;
            // A count the coefficient array cannot hold is as bad as a missing one.
            ok = ok && count <= static_cast<DWORD>(kMaxCoefficients);
            // The read stands before "&& ok" so that it still runs after an earlier failure. With
            // the operands swapped, the first failure would skip the remaining coefficients.
            for (int i = 0; i < kReadCoefficients; ++i) ok = k.Read(coeffName(t, i), m_dCoeff[t][i]) == ERROR_SUCCESS && ok;
            if (ok) m_dwCoeffNum[t] = count;
            // A set flag is trusted only if its count and coefficients could all be read;
            // otherwise the type is demoted to uncalibrated here and reset below.
            if (!ok && flag) {
                flag = false;
                k.Write(flagName, false);
            }
        }
        m_bCoeffFlag[t] = flag;
        // Without a valid flag the type goes back to the identity in memory and in the registry,
        // whatever was stored. This also clears coefficients that the loop above read only in
        // part.
        if (!flag) {
            m_dwCoeffNum[t] = 3;
            k.Write("CoeffNum_" + typeName(t), DWORD{3});
            for (int i = 0; i < kMaxCoefficients; ++i) m_dCoeff[t][i] = 0;
            m_dCoeff[t][1] = 1;
            for (int i = 0; i < kReadCoefficients; ++i) k.Write(coeffName(t, i), identityValue(i));
        }
    }
    // The number indexes kIonSets just below, so an out-of-range registry value has to be replaced
    // first.
    if (m_nIonCheck < 0 || m_nIonCheck > 3) m_nIonCheck = 0;
    if (k.Read("IonIntensities", m_strIonIntensities) != ERROR_SUCCESS)
        m_strIonIntensities = kIonSets[static_cast<size_t>(m_nIonCheck)].defaultIntensities;
    m_strIonIntensitiesKept = m_strIonIntensities;
}

CVelorinCalibration::~CVelorinCalibration() {
    m_pSettingsKey->Close();
    m_pCalibrationKey->Close();
    UnloadRawFileLibrary();
}

void CVelorinCalibration::ReadFileNames() {
    // Calibrate calls this at its start, so file names changed in the registry after construction
    // are used by the next run.
    m_pCalibrationKey->Read("ReferenceFile", m_strReferenceFile);
    m_pCalibrationKey->Read("RawFile", m_strRawFile);
}

bool CVelorinCalibration::LoadRawFileLibrary() {
    // Calibrate and CheckIonAbundance both call this first; once the library is loaded, further
    // calls cost nothing.
    if (m_hRawscribe) return true;
    std::string path = zx::com::moduleFilePath("Rawscribe.DLL");
    void* h = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        OutputDebugWin32Error(126);  // the module was not found
        return false;
    }
    // Set before the lookups, because UnloadRawFileLibrary closes the library through this member
    // if one of the functions is missing.
    m_hRawscribe = h;
    m_pGetReferenceFileInfo = reinterpret_cast<GetReferenceFileInfoFn>(dlsym(h, "GetReferenceFileInfo"));
    m_pGetRawSpectrumInfo = reinterpret_cast<GetRawSpectrumInfoFn>(dlsym(h, "GetRawSpectrumInfo"));
    m_pGetRefRawMatches = reinterpret_cast<GetRefRawMatchesFn>(dlsym(h, "GetRefRawMatches"));
    m_pGetRawMatchesCurveCoeffs = reinterpret_cast<GetRawMatchesCurveCoeffsFn>(dlsym(h, "GetRawMatchesCurveCoeffs"));
    m_pCheckIonAbundanceCriteria =
        reinterpret_cast<CheckIonAbundanceCriteriaFn>(dlsym(h, "CheckIonAbundanceCriteria"));
    // It is all or nothing: with one function missing the library is unloaded again, so the
    // callers need to test only the return value and not each pointer.
    if (!m_pGetReferenceFileInfo || !m_pGetRawSpectrumInfo || !m_pGetRefRawMatches || !m_pGetRawMatchesCurveCoeffs ||
        !m_pCheckIonAbundanceCriteria) {
        UnloadRawFileLibrary();
        return false;
    }
    return true;
}

bool CVelorinCalibration::UnloadRawFileLibrary() {
    if (m_hRawscribe && dlclose(m_hRawscribe) != 0) OutputDebugWin32Error(126);
    // The handle and the pointers are cleared together even if dlclose fails, so no pointer into
    // the closed library remains and a later load starts afresh.
    m_hRawscribe = nullptr;
    m_pGetReferenceFileInfo = nullptr;
    m_pGetRawSpectrumInfo = nullptr;
    m_pGetRefRawMatches = nullptr;
    m_pGetRawMatchesCurveCoeffs = nullptr;
    m_pCheckIonAbundanceCriteria = nullptr;
    return true;
}

int CVelorinCalibration::instrumentType() {
    // The connected instrument is asked first; without a link the configured type is used.
    // Calibrate accepts only 0 and 1 and refuses other values.
    return m_pLink ? m_pLink->GetInstrumentTypeID() : CMSStrings::GetInstrumentId();
}

void CVelorinCalibration::setIdentity(int type) {
    m_dwCoeffNum[type] = 3;
    for (double& c : m_dCoeff[type]) c = 0;
    m_dCoeff[type][1] = 1;
}

void CVelorinCalibration::GetTableMassRange(int& minMass, int& maxMass) {
    // Both limits lose their fraction, so 1.5 to 1200.9 becomes 1 to 1200 and a table of 1200
    // entries. Raising a smaller maximum to the minimum keeps the table at one entry or more.
    minMass = static_cast<int>(std::trunc(CMSIOScanEvent::GetInternalMin(SELoMass)));
    maxMass = static_cast<int>(std::trunc(CMSIOScanEvent::GetInternalMax(SEHiMass)));
    if (maxMass < minMass) maxMass = minMass;
}

uint32_t CVelorinCalibration::Calibrate(int type, CTuneCalibration* record, int mode, double scanRate,
                                        double thresholdFactor) {
    // Failure bits add up while the message holds just the latest text, so a later test can
    // replace an earlier explanation but not remove its bit.
    uint32_t fail = 0;
    bool matched = false;
    if (type < 0 || type >= kTypes) return CALFAIL_INTERNAL;
    // Cleared before anything can fail, so StoreResults cannot store coefficients on the strength
    // of an earlier run.
    m_bPassed[type] = false;
    const int instrument = instrumentType();
    ReadFileNames();
    m_strResultMessage.clear();
    clearProgress();

    double threshold = thresholdFactor;
    // Instrument type 1 uses a fixed threshold and ignores the caller's factor; type 0 uses the
    // factor as given.
    if (instrument == 1) {
        threshold = 0.01;
    } else if (instrument != 0) {
        // Not knowing the instrument is a failure, never a pass.
        m_strResultMessage = "Instrument type cannot be determined; check Vantoram Instrument Config.";
        return CALFAIL_INTERNAL;
    }
    // The limit is stored as a double. Clamping keeps the conversion to int defined for huge
    // values, and truncation makes a limit of 2.7 accept two missed peaks and refuse three.
    const int maxMissed = static_cast<int>(std::trunc(std::clamp(m_dPassMaxMissedRefPeaks, -1e9, 1e9)));
    const double maxSDev = m_dPassMaxSDev;
    if (!LoadRawFileLibrary()) {
        m_strResultMessage = "Cannot link to Vantoram; check installation.";
        return CALFAIL_INTERNAL;
    }
    double low = CMSIOScanEvent::GetInternalMin(SELoMass);
    double high = CMSIOScanEvent::GetInternalMax(SEHiMass);

    Arrays a;
    int32_t flags = 0;
    std::u16string refPath = zx::toUtf16(m_strReferenceFile);
    if (m_pGetReferenceFileInfo(refPath.c_str(), &low, &high, &flags, &a.reference) != S_OK) {
        m_strResultMessage = "Reference file cannot be read; check contents using notepad.";
        fail |= CALFAIL_REFERENCE;
    } else if (instrument == 0 && !(flags & 0xF0)) {
        m_strResultMessage = "Reference file does not support LC ionisation modes.";
        fail |= CALFAIL_REFERENCE;
    } else if (instrument == 1 && !(flags & 0x0F)) {
        m_strResultMessage = "Reference file does not support GC ionisation modes.";
        fail |= CALFAIL_REFERENCE;
    }

    double first = 0, last = 0;
    if (!fail) {
        std::u16string rawPath = zx::toUtf16(m_strRawFile);
        // Without a specified retention time the range 0 to DBL_MAX takes in the whole run.
        double from = m_bSpecifyRT ? m_dRTStart : 0, to = m_bSpecifyRT ? m_dRTEnd : DBL_MAX;
        if (m_pGetRawSpectrumInfo(rawPath.c_str(), from, to, &a.raw, &first, &last, nullptr, 0, 1) != S_OK) {
            m_strResultMessage = "No Raw File";
            fail |= CALFAIL_NO_RAW_FILE;
        }
    }

    // One row for each value the library returns per peak, kMaxPeaks wide. The width is passed
    // along with the rows, and a reference with too many peaks comes back as an error.
    double rows[5][kMaxPeaks] = {};
    double residualPerPeak[kMaxPeaks] = {};
    int32_t matchedCount = 0, missedCount = 0, peakCount = 0;
    double firstRef = 0, lastRef = 0, matchSDev = 0, matchRMS = 0;
    double curveSDev = 0, curveRMS = 0, largest = 0;
    bool fitted = false;
    if (!fail) {
        HRESULT hr = m_pGetRefRawMatches(threshold, 4.0, 2.0, a.reference, a.raw, &a.matches, &matchedCount,
                                         &missedCount, &firstRef, &lastRef, CalibrationProgressText, &peakCount,
                                         kMaxPeaks, rows[0], rows[1], rows[2], rows[3], rows[4], nullptr, &matchSDev,
                                         &matchRMS);
        if (hr == RAWSCRIBE_E_TOO_MANY_PEAKS) {
            m_strResultMessage = "Too many reference peaks in the mass range to calibrate.";
            fail |= CALFAIL_REFERENCE;
            // Reset so that the missed-peaks test further down cannot replace this message with
            // its own.
            missedCount = 0;
        } else if (hr != S_OK) {
            m_strResultMessage = "Acquisition file could not be matched with any reference peaks.";
            fail |= CALFAIL_REFERENCE;
        } else {
            matched = true;
        }
    }
    if (!fail) {
        HRESULT hr = m_pGetRawMatchesCurveCoeffs(0, maxMissed, m_nPolynomialOrder, maxSDev, m_dPassMaxAbsResidual,
                                                 a.reference, a.raw, a.matches, &a.coefficients, &a.residuals,
                                                 &curveSDev, &curveRMS, &largest, CalibrationProgressText,
                                                 residualPerPeak, kMaxPeaks, type);
        // The manual type is judged by how well the fitted curve meets the points, the other types
        // by the deviations of the matched peaks themselves.
        if (type == CALTYPE_MANUAL) {
            m_dSDev = curveSDev;
            m_dDeltaRMS = curveRMS;
            m_dMaxAbsResidual = std::fabs(largest);
        } else {
            m_dSDev = matchSDev;
            m_dDeltaRMS = matchRMS;
        }
        if (hr == S_OK) {
            matched = true;
            fitted = true;
        } else if (hr == RAWSCRIBE_SDEV_TOO_LARGE) {
            // The curve exists and is only too uncertain, so the run still counts as matched and
            // fitted. The failure bit is what keeps its coefficients from being adopted.
            m_strResultMessage = "S.D. of resulting curve coefficients is too large to be acceptable.";
            fail |= CALFAIL_SDEV;
            matched = true;
            fitted = true;
        } else if (hr == RAWSCRIBE_TOO_FEW_POINTS) {
            m_strResultMessage = "Too many unmatched consecutive reference peaks to continue.";
            fail |= CALFAIL_MISSED_PEAKS;
        } else {
            m_strResultMessage = "Internal error";
            fail |= CALFAIL_INTERNAL;
        }
    }
    m_nMissedRefPeaks = missedCount;
    // Tested apart from the fit's own result, so a fit that returned S_OK can still fail here.
    if (missedCount > maxMissed) {
        m_strResultMessage = "Unmatched reference peaks exceeds maximum.";
        fail |= CALFAIL_MISSED_PEAKS;
    }
    if (type != CALTYPE_MANUAL) {
        double worst = 0;
        // Finds the largest deviation by size while skipping peaks marked -1 in the fourth row.
        // Deviations of 0.1, -0.4 and 0.3 give 0.4.
        for (int k = 0; k < peakCount && k < kMaxPeaks; ++k)
            if (rows[3][k] != -1 && std::fabs(rows[4][k]) > std::fabs(worst)) worst = rows[4][k];
        m_dMaxAbsResidual = std::fabs(worst);
        m_dSDev = matchSDev;
        m_dDeltaRMS = matchRMS;
    }
    // This limit is applied here for the slow and fast types only. The fit receives the same limit
    // as an argument for whatever type is being calibrated.
    if ((type == CALTYPE_SLOW || type == CALTYPE_FAST) && m_dMaxAbsResidual > m_dPassMaxAbsResidual) {
        fail |= CALFAIL_RESIDUAL;
        m_strResultMessage = "Residual to large";
    }
    // Failed runs are recorded too, with their failure bits, so the report can show what went
    // wrong. Only the early returns above leave the record untouched.
    if (record) {
        DWORD count = static_cast<DWORD>(std::clamp(peakCount, 0, kMaxPeaks));
        DWORD failType = fail;
        double scan = scanRate;
        // The fifth row is passed twice for the other types, since their deviations also serve as
        // residuals; the manual type passes the residuals of its fit.
        record->ImportPeaks(matched, count, rows[0], rows[1], rows[2], rows[3], rows[4],
                            type == CALTYPE_MANUAL ? residualPerPeak : rows[4], failType, firstRef, lastRef, scan,
                            mode, static_cast<DWORD>(std::max(missedCount, 0)), m_dSDev, m_dDeltaRMS,
                            m_dMaxAbsResidual);
    }
    // Both are 0 when the run failed before the peaks were matched.
    m_dMinCalRefMass = firstRef;
    m_dMaxCalRefMass = lastRef;

    // Only a passing fit becomes the type's calibration; a failed one leaves
    // the type as it was, neither valid nor stored nor downloaded.
    std::vector<double> fittedCoeff;
    if (fitted && a.coefficients) {
        long n = lastCount(a.coefficients);
        void* d = nullptr;
        // The upper bound protects m_dCoeff, which holds kMaxCoefficients values per type. An
        // array outside the bounds leaves fittedCoeff empty, which is reported as an internal
        // error below.
        if (n > 0 && n <= kMaxCoefficients && SUCCEEDED(SafeArrayAccessData(a.coefficients, &d))) {
            fittedCoeff.assign(static_cast<double*>(d), static_cast<double*>(d) + n);
            SafeArrayUnaccessData(a.coefficients);
        }
    }
    if (fail == 0 && !fittedCoeff.empty()) {
        // The fit describes the mass error, while the stored polynomial gives the corrected mass,
        // x minus the error. Each coefficient is therefore negated and 1 is added to the slope: a
        // fit of 0.1, 0.002, 0 is stored as -0.1, 0.998, 0 and turns 100 into 99.7.
        for (double& c : m_dCoeff[type]) c = 0;
        m_dwCoeffNum[type] = static_cast<uint32_t>(fittedCoeff.size());
        for (size_t i = 0; i < fittedCoeff.size(); ++i) m_dCoeff[type][i] = -fittedCoeff[i];
        if (fittedCoeff.size() > 1) m_dCoeff[type][1] += 1;
        else m_dCoeff[type][1] = 1;  // a constant fit keeps the identity slope
        m_bCoeffFlag[type] = true;
        m_bPassed[type] = true;
        if (type == CALTYPE_SCAN_SPEED_OFFSET || type == CALTYPE_SCAN_SPEED_GRADIENT) {
            DWORD count = m_dwCoeffNum[type];
            // Starts from the identity so that terms the fit did not deliver keep neutral values.
            double k[3] = {0, 1, 0};
            for (int i = 0; i < 3 && i < static_cast<int>(count); ++i) k[i] = m_dCoeff[type][i];
            if (count > 5) {
                count = 0;
                m_dwCoeffNum[type] = 0;
            }
            CMSStrings::SetScanSpeedCompensationFormula(type, count, k[0], k[1], k[2]);
        }
    } else if (fail == 0) {
        // Nothing failed, yet there are no usable coefficients; without this branch the run would
        // be reported as a pass.
        m_strResultMessage = "Internal error";
        fail |= CALFAIL_INTERNAL;
    }
    return fail;
}

void CVelorinCalibration::StoreResults(int type) {
    const CRegistryKey& k = *m_pCalibrationKey;
    // The quality figures are written for failed runs as well, so they describe the latest run,
    // while the coefficients below need a pass.
    k.Write("MissedRefPeaks", m_nMissedRefPeaks);
    k.Write("SDev", m_dSDev);
    k.Write("dDeltaRMS", m_dDeltaRMS);
    k.Write("dMaxAbsResidual", m_dMaxAbsResidual);
    k.Write("MinCalRefMass", m_dMinCalRefMass);
    k.Write("MaxCalRefMass", m_dMaxCalRefMass);
    if (type < 0 || type >= kTypes || !m_bPassed[type]) return;
    k.Write("CoeffFlag_" + typeName(type), m_bCoeffFlag[type]);
    k.Write("CoeffNum_" + typeName(type), static_cast<DWORD>(m_dwCoeffNum[type]));
    for (uint32_t i = 0; i < m_dwCoeffNum[type] && i < kMaxCoefficients; ++i)
        k.Write(coeffName(type, static_cast<int>(i)), m_dCoeff[type][i]);
    // The link is told last, once the flag, count and coefficients are all in the registry.
    if (m_pLink) m_pLink->UpdateCalibration();
}

void CVelorinCalibration::BackupAndResetCalibration() {
    // Works on the registry alone: each value is copied to a name ending in "_Backup" before the
    // identity takes its place. The arrays in memory keep their values. RestoreCalibrationBackup
    // is the way back.
    const CRegistryKey& k = *m_pCalibrationKey;
    for (int t = 0; t < kTypes; ++t) {
        const std::string s = typeName(t);
        bool flag = true;
        k.Read("CoeffFlag_" + s, flag);
        k.Write("CoeffFlag_" + s + "_Backup", flag);
        k.Write("CoeffFlag_" + s, false);
        DWORD count = 3;
        k.Read("CoeffNum_" + s, count);
        // Limits a damaged count, which would otherwise drive the loop through an arbitrary number
        // of value names.
        count = std::min<DWORD>(count, kMaxCoefficients);
        k.Write("CoeffNum_" + s + "_Backup", count);
        for (int i = 0; i < static_cast<int>(count); ++i) {
            double v = identityValue(i);
            k.Read(coeffName(t, i), v);
            k.Write(coeffName(t, i) + "_Backup", v);
            k.Write(coeffName(t, i), identityValue(i));
        }
        k.Write("CoeffNum_" + s, DWORD{3});
    }
    if (m_pLink) m_pLink->UpdateCalibration();
}

void CVelorinCalibration::RestoreCalibrationBackup() {
    const CRegistryKey& k = *m_pCalibrationKey;
    for (int t = 0; t < kTypes; ++t) {
        const std::string s = typeName(t);
        // The starting values here and below describe an uncalibrated type: flag off, three
        // coefficients, identity.
        bool flag = false;
        k.Read("CoeffFlag_" + s + "_Backup", flag);
        k.Write("CoeffFlag_" + s, flag);
        DWORD count = 3;
        k.Read("CoeffNum_" + s + "_Backup", count);
        count = std::min<DWORD>(count, kMaxCoefficients);
        for (int i = 0; i < static_cast<int>(count); ++i) {
            double v = identityValue(i);
            k.Read(coeffName(t, i) + "_Backup", v);
            k.Write(coeffName(t, i), v);
        }
        k.Write("CoeffNum_" + s, count);
    }
    if (m_pLink) {
        m_pLink->UpdateCalibration();
        // The scan speed types are among those restored, so their compensation is refreshed along
        // with the calibration.
        m_pLink->UpdateScanSpeedCompensation();
    }
}

SAFEARRAY* CVelorinCalibration::createIonReference(int set) const {
    const IonSet& ions = kIonSets[static_cast<size_t>(set)];
    std::vector<double> flat;
    // Gives each ion of the set the nominal intensity 100. pairsArray copies the values, so the
    // local vector may go out of scope afterwards.
    for (double m : ions.masses) {
        flat.push_back(m);
        flat.push_back(100);
    }
    return pairsArray(reinterpret_cast<const double(*)[2]>(flat.data()), ions.masses.size());
}

bool CVelorinCalibration::CheckIonAbundance(bool computeGains) {
    m_strResultMessage.clear();
    if (!LoadRawFileLibrary()) {
        m_strResultMessage = "Cannot link to Vantoram; check installation.";
        return false;
    }
    const int set = std::clamp(m_nIonCheck, 0, 3);
    const IonSet& ions = kIonSets[static_cast<size_t>(set)];
    Arrays a;
    a.reference = createIonReference(set);
    if (!a.reference) {
        m_strResultMessage = "Ion Abundance Check reference could not created.";
        return false;
    }
    std::string gainText;
    if (m_strIonRawFile.empty()) {
        if (set == 2) a.raw = pairsArray(kBfbSpectrum, std::size(kBfbSpectrum));
        else if (set == 3) a.raw = pairsArray(kDftppSpectrum, std::size(kDftppSpectrum));
        else a.raw = pairsArray(kFcSpectrum, std::size(kFcSpectrum));
        // The built-in spectrum has no acquisition gains of its own, so the default text of the
        // set stands in for them.
        gainText = ions.defaultIntensities;
    } else {
        char16_t text[256] = {};
        std::u16string path = zx::toUtf16(m_strIonRawFile);
        double from = m_bIonSpecifyRT ? m_dIonRTStart : 0, to = m_bIonSpecifyRT ? m_dIonRTEnd : DBL_MAX;
        if (m_pGetRawSpectrumInfo(path.c_str(), from, to, &a.raw, nullptr, nullptr, text, 256, 1) != S_OK) {
            m_strResultMessage = "Acquisition file could be read; check file contains MS data.";
            return false;
        }
        gainText = zx::toUtf8(text);
    }
    // The acquisition's own gains are taken out of the spectrum.
    if (computeGains && !gainText.empty() && a.raw) {
        // BuildIntensityGainTable reads its text from the member and also overwrites m_nIonCheck.
        // Both are saved, the acquisition's text is put in for the two calls, and both are put
        // back so the user's settings survive.
        const std::string saved = m_strIonIntensities;
        const int savedSet = m_nIonCheck;
        m_strIonIntensities = gainText;
        // The first call, with an empty span, returns just the size needed; the second fills the
        // table. Text that cannot be parsed gives n = 0, and the spectrum then stays as it is.
        std::vector<int32_t> g(static_cast<size_t>(BuildIntensityGainTable({})));
        int n = g.empty() ? 0 : BuildIntensityGainTable(g);
        m_strIonIntensities = saved;
        m_nIonCheck = savedSet;
        int minMass = 0, maxMass = 0;
        GetTableMassRange(minMass, maxMass);
        void* d = nullptr;
        if (n > 0 && SUCCEEDED(SafeArrayAccessData(a.raw, &d))) {
            double* p = static_cast<double*>(d);
            for (long k = 0; k < lastCount(a.raw); ++k) {
                // Rounds the mass to the nearest whole number and turns it into a table index.
                // Masses outside the table use its first or last entry.
                double idx = std::trunc(p[2 * k] + 0.5) - minMass;
                int i = static_cast<int>(std::clamp(idx, 0.0, static_cast<double>(n - 1)));
                // A gain of 255 leaves the intensity unchanged, and smaller gains raise it: 155
                // gives (510 - 155) / 255, about 1.39 times, and 0 gives twice the value.
                p[2 * k + 1] = (510 - g[static_cast<size_t>(i)]) * p[2 * k + 1] / 255;
            }
            SafeArrayUnaccessData(a.raw);
        }
    }
    double rows[5][kMaxPeaks];
    int32_t matched = 0, missed = 0, peakCount = 0;
    double first = 0, last = 0, sdev = 0, rms = 0;
    HRESULT hr = m_pGetRefRawMatches(0.001, 0.5, 0.5, a.reference, a.raw, &a.matches, &matched, &missed, &first,
                                     &last, CalibrationProgressText, &peakCount, kMaxPeaks, rows[0], rows[1],
                                     rows[2], rows[3], rows[4], nullptr, &sdev, &rms);
    // Stricter than Calibrate, which tolerates some missed peaks: here a single missing ion ends
    // the check, since the abundance criteria are to be tested on the full set.
    if (hr != S_OK || missed > 0) {
        m_strResultMessage = zx::cformat(
            "Acquisition file could not be matched with all %s, ions; check tune and calibration.", ions.name);
        return false;
    }
    SAFEARRAY* gains = nullptr;
    hr = m_pCheckIonAbundanceCriteria(set, computeGains ? 1 : 0, a.reference, a.raw, a.matches, &gains);
    // Handed over before the result is tested, so the array is released on the failure path too.
    // It must not be destroyed separately.
    a.residuals = gains;  // destroyed with the others
    if (hr != S_OK) {
        m_strResultMessage = zx::cformat("%s ion abundance criteria check failed; check tune and calibration.", ions.name);
        return false;
    }
    if (computeGains && gains) {
        std::vector<int32_t> bytes(static_cast<size_t>(lastCount(gains)));
        void* d = nullptr;
        if (!bytes.empty() && SUCCEEDED(SafeArrayAccessData(gains, &d))) {
            // Copies raw memory, so the library's array has to hold 32-bit integers, one for each
            // ion.
            std::memcpy(bytes.data(), d, bytes.size() * sizeof(int32_t));
            SafeArrayUnaccessData(gains);
        }
        std::string text = FormatIonIntensities(set, bytes);
        // FormatIonIntensities returns an empty text when the number of gains does not fit the
        // set; the previous intensities are then kept.
        if (!text.empty()) {
            m_strIonIntensities = text;
            m_strIonIntensitiesKept = text;
        }
    }
    return true;
}

bool CVelorinCalibration::ParseIonIntensities(const std::string& text, int& set, std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (text.empty()) return false;
    int s = hexDigit(text[0]);
    // The first character selects the ion set, and anything other than 0 to 3 falls back to set 0.
    // The set is written even if the text is refused afterwards, so callers must look at the
    // return value first.
    set = s >= 0 && s <= 3 ? s : 0;
    const size_t ions = kIonSets[static_cast<size_t>(set)].masses.size();
    // One digit for the set plus two for each ion: BFB with nine ions needs exactly 19 characters.
    if (text.size() != 2 * ions + 1) return false;
    for (size_t i = 0; i < ions; ++i) {
        int hi = hexDigit(text[1 + 2 * i]), lo = hexDigit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return false;
        // Two hex digits make one byte, so "7F" becomes 7 * 16 + 15 = 127.
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

std::string CVelorinCalibration::FormatIonIntensities(int set, const std::vector<int32_t>& bytes) {
    // The reverse of ParseIonIntensities. A wrong set or number of gains yields an empty text
    // instead of one that could not be parsed again.
    if (set < 0 || set > 3 || bytes.size() != kIonSets[static_cast<size_t>(set)].masses.size()) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text(1, kHex[set]);
    for (int32_t b : bytes) {
        // Limits each gain to what two hex digits can hold, so 300 is written as "FF".
        const int v = std::clamp(b, 0, 255);
        text.push_back(kHex[v >> 4]);
        text.push_back(kHex[v & 15]);
    }
    return text;
}

bool CVelorinCalibration::fillIntensityGainTable(std::span<int32_t> table, int set,
                                                 const std::vector<uint8_t>& bytes) const {
    int minMass = 0, maxMass = 0;
    GetTableMassRange(minMass, maxMass);
    // The gains run in straight lines from ion to ion, with full gain 255 at both ends of the mass
    // range. The caller must supply one byte per ion, which ParseIonIntensities ensures.
    std::vector<std::pair<int, int>> points{{minMass, 255}};
    const auto& masses = kIonSets[static_cast<size_t>(set)].masses;
    for (size_t i = 0; i < masses.size(); ++i) points.emplace_back(static_cast<int>(masses[i]), bytes[i]);
    points.emplace_back(maxMass, 255);
    auto put = [&](int mass, int value) {
        const long at = static_cast<long>(mass) - minMass;
        // Ions outside the instrument's mass range still shape the lines but are not written, so
        // the table cannot be overrun.
        if (at >= 0 && static_cast<size_t>(at) < table.size()) table[static_cast<size_t>(at)] = value;
    };
    for (size_t p = 0; p < points.size(); ++p) {
        auto [mass, value] = points[p];
        if (p > 0) {
            auto [prevMass, prevValue] = points[p - 1];
            // Multiplying before dividing keeps the integer result accurate: between gain 255 at
            // mass 50 and 155 at mass 75, mass 60 gets 255 + 10 * -100 / 25 = 215. The loop body
            // runs only if the masses differ by at least 2, so the divisor is not zero.
            for (int i = prevMass + 1; i < mass; ++i)
                put(i, prevValue + (i - prevMass) * (value - prevValue) / (mass - prevMass));
        }
        put(mass, value);
    }
    return true;
}

int CVelorinCalibration::BuildIntensityGainTable(std::span<int32_t> table) {
    int minMass = 0, maxMass = 0;
    GetTableMassRange(minMass, maxMass);
    const int n = maxMass - minMass + 1;
    // Call first with an empty table to learn the size, then with one at least that large. A
    // result of 0 means the table was too small or the intensity text could not be parsed.
    if (table.empty()) return n;
    if (table.size() < static_cast<size_t>(n)) return 0;
    int set = 0;
    std::vector<uint8_t> bytes;
    if (!ParseIonIntensities(m_strIonIntensities, set, bytes)) return 0;
    // The set named in the text becomes the current ion check, a side effect that
    // CheckIonAbundance has to undo.
    m_nIonCheck = set;
    return fillIntensityGainTable(table, set, bytes) ? n : 0;
}

double CVelorinCalibration::evaluate(int type, double x) const {
    double y = 0;
    const int n = static_cast<int>(std::min<uint32_t>(m_dwCoeffNum[type], kMaxCoefficients));
    // Horner's scheme, starting at the highest coefficient: -0.1, 0.998, 0 at x = 100 gives 0,
    // then 0.998, then 99.7.
    for (int i = n - 1; i >= 0; --i) y = y * x + m_dCoeff[type][i];
    return y;
}

int CVelorinCalibration::BuildMassCorrectionTable(std::span<int32_t> table) {
    int minMass = 0, maxMass = 0;
    GetTableMassRange(minMass, maxMass);
    const int n = maxMass - minMass + 1;
    if (table.empty()) return n;
    if (table.size() < static_cast<size_t>(n)) return 0;
    // With the identity in place each curve returns its input, so all entries come out as 0 even
    // where a type's flag is set. The coefficients in memory are replaced, those in the registry
    // are not.
    if (CMSStrings::GetCalibrationDisabled())
        for (int t = 0; t < kTypes; ++t) setIdentity(t);
    CTextFile csv;
    csv.Open(m_strInstallPath + "\\cali\\dac.csv", CTextFile::modeCreate | CTextFile::modeWrite | CTextFile::typeText);
    const bool hm = m_bCoeffFlag[CALTYPE_SLOW_HM], lm = m_bCoeffFlag[CALTYPE_SLOW_LM],
               manual = m_bCoeffFlag[CALTYPE_MANUAL];
    int32_t prevD = 0;  // the previous mass's entry
    for (int i = 0; i < n; ++i) {
        const double m = minMass + i;
        double c = m, h = 0, l = 0, u = 0;
        // The curves are chained, each taking the mass the one before it produced. The low-mass
        // curve is applied only together with the high-mass one, and the manual curve comes last.
        if (hm) c = h = evaluate(CALTYPE_SLOW_HM, c);
        if (hm && lm) {
            // The low-mass curve works on the distance below 173, so the mass is mirrored before
            // the evaluation and mirrored back after it. Masses from 173 up pass through
            // unchanged.
            if (m < 173.0) c = l = 173.0 - evaluate(CALTYPE_SLOW_LM, 173.0 - c);
            else l = c;
        }
        if (manual) c = u = evaluate(CALTYPE_MANUAL, c);
        // Entries are in 1/64 of a mass unit: mass 500 corrected to 499.5 gives 32.
        const double raw = std::trunc((m - c) * 64);
        // Converting a non-finite or huge double to an integer is undefined, so such values are
        // replaced or clamped first.
        const int32_t d = std::isfinite(raw) ? static_cast<int32_t>(std::clamp(raw, -1e9, 1e9)) : 0;
        int32_t entry = d;
        if (m >= 2) {
            // An implausible entry is replaced by the previous accepted one: after 32, a value of
            // 200 exceeds 32 + 128 and becomes 32. Sizes over 640, ten mass units, are refused as
            // well. Below mass 2 there is little to fall back on, so 0 is used.
            if (d > std::abs(prevD) + 128 || std::abs(d) > 640) entry = prevD;
        } else if (std::abs(d) > 640) {
            entry = 0;
        }
        prevD = entry;
        table[static_cast<size_t>(i)] = entry;
        // The listing is optional; the table is filled even if the file could not be opened. A
        // curve that was not applied left its variable at 0, so its column shows the mass itself.
        if (csv.IsOpen()) {
            std::string line = zx::cformat("%11.4f,%11.4f,%11.4f,%11.4f,%11.4f,%11.4f,%11.4f,%11.4f\n", m, m - h,
                                           m - l, m, m, m - u, m - c, static_cast<double>(entry));
            csv.WriteTextString(line.c_str(), nullptr);
        }
    }
    return n;
}

int CVelorinCalibration::GetScanSpeedGradient(std::vector<double>* out) const {
    // Copies the first three coefficients whatever the stored count is. Passing null just returns
    // the number of values.
    if (out) out->assign(m_dCoeff[CALTYPE_SCAN_SPEED_GRADIENT], m_dCoeff[CALTYPE_SCAN_SPEED_GRADIENT] + 3);
    return 3;
}
