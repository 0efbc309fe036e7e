// The calibration report (the report document, the run log's summary, the
// server's tune report text) and the status log of a run without a page.
#include <ctime>

#include "corekit/MSStrings.h"
#include "diagsheet/TuneReport.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/link/ServerLink.h"
#include "widgetry/core/TextFile.h"

namespace {

// The instrument parameters of the report, read from control block 0 in
// this order; a row without a log format writes no run-log line.
struct ParameterRow {
    MSIOCBDataMember member;
    // A pointer to member, so one loop can store every reading in its own field of the report's
    // parameters.
    double CTuneParameters::*field;
    // Gets one double, so a format needs exactly one floating-point conversion. Null skips only
    // the log line; the value is still read and stored.
    const char* logFormat;
    bool inverted = false;
};
using P = CTuneParameters;
// The LC report keeps the source temperature in the probe-temperature
// fields (its keys "SPSourceTemp" and "RBSourceTemp").
const ParameterRow kParameterRows[] = {
    {CBLCNeedle, &P::SPNeedleVoltage, "Needle Voltage Set Point      : %3.2f (kV)\n"},
    {CBLCNeedleRdbk, &P::RBNeedleVoltage, "Needle Voltage Read Back      : %3.2f (kV)\n"},
    {CBLCSourceTemp, &P::SPProbeTemp, "Source Temprature Set Point   : %3.2f (\u00b0C)\n"},
    {CBLCSourceTempRdbk, &P::RBProbeTemp, "Source Temprature Read Back   : %3.2f (\u00b0C)\n"},
    {CBLCConeDAC, &P::SPLCCone, "Cone DAC Set Point            : %3.2f (kV)\n"},
    {CBLCConeRdbk, &P::RBLCCone, "Cone DAC Read Back     : %3.2f (kV)\n"},
    {CBDetector, &P::SPDetectorVolts, "DetectorVolts Set Point         : %3.2f\n"},
    {CBDetectorRdbk, &P::RBDetectorVolts, nullptr, true},
    {MCBRFFrequency, &P::RFFrequency, "RF Frequency Set Point         : %3.2f\n"},
    {MCBLinearityAdjust, &P::LinearityAdjust, "Linearity Adjust Set Point     : %3.2f\n"},
    {MCBLMResMidPoint, &P::LMResMidPoint, "LM Res Mid Set Point           : %3.2f\n"},
    {MCBHMResMidPoint, &P::HMResMidPoint, "HM Res Mid Set Point           : %3.2f\n"},
    {CBLMRes, &P::SPLoMassRes, "Low Mass Resolution Set Point   : %3.2f\n"},
    {CBHMRes, &P::SPHiMassRes, "High Mass Resolution Set Point   : %3.2f\n"},
    {CBLCRFLensBias, &P::SPRFLensBias, "RF Lens Bias Set Point          : %3.2f (V)\n"},
    {CBLCRFLensBiasRdbk, &P::RBRFLensBias, "RF Lens Bias Read Back          : %3.2f (V)\n"},
    {CBIonEnergy, &P::SPIonEnergy, "Ion Energy Set Point\t\t\t: %3.2f (V)\n"},
    {CBIonEnergyRamp, &P::SPIonEnergyRamp, "Ion Energy Ramp Set Point\t\t: %3.2f (mV/amu)\n"},
};

// Twelve digits of local time with a two-digit year: 5 March 2024, 14:07:09 gives 240305140709.
// Two calls within the same second return the same text.
std::string localStamp() {
    const time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    char text[32] = {};
    ::strftime(text, sizeof text, "%y%m%d%H%M%S", &local);
    return text;
}

// The laboratory of the report: the system's registered organisation, at
// most 32 characters; empty when it cannot be read or is longer; nothing
// changes when the key cannot be opened.
void readLab(std::string& lab) {
    CRegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion", false) != ERROR_SUCCESS)
        return;
    std::string value;
    // The size is looked at only after a successful read. A name of 32 characters is kept; one of
    // 33 clears the field instead of being cut.
    if (key.Read("RegisteredOrganization", value) != ERROR_SUCCESS || value.size() > 32)
        lab.clear();
    else
        lab = value;
}

}  // namespace

// Fills the report object first, then opens its file, logs a verdict for each calibration held,
// and only then calls WriteReport, so whatever the document needs has to be set before that call.
// The return value is true on every path; the outcome of the run is in header.Pass.
bool CAutotuneRun::WriteCalibrationReport() {
    CAutotune& s = *m_pSettings;
    const uint32_t failure = s.m_dwFailureWord;
    // A job that failed without a bit of its own (its setup, a server
    // error) is no pass either.
    const bool failed = failure != 0 || m_bJobFailed;
    SetOutput("Preparing Calibration Report ...");
    FlushOutput();

    CTuneHeader& header = m_pReport->GetHeader();
    m_pReport->GetDiagMessages().SendMessageW(failure);
    header.Pass = !failed;
    CTuneReportFile::GetCurrentDateTimeString(header.TuneDate);

    WriteMSLogFile(zx::cformat("Instrument Mass Range %d - %d (amu).\n\n",
                               static_cast<int>(CMSIOScanEvent::GetInternalMin(SELoMass)),
                               static_cast<int>(CMSIOScanEvent::GetInternalMax(SEHiMass))));
    // In mode 2 the parameters are neither read nor logged, and this method marks neither them nor
    // the three peaks active.
    if (m_nRunMode != 2) {
        CTuneParameters& params = m_pReport->GetParameters();
        params.Active = true;
        for (const ParameterRow& row : kParameterRows) {
            // A value that cannot be read keeps the field's previous value.
            guarded([&] {
                // Read into a local first: when the call throws, the assignment below is not
                // reached and the field stays as it was.
                double v = 0;
                MSIOHelper().GetControlBlockValue(0, row.member, v);
                params.*row.field = row.inverted ? -v : v;
            });
            // Stands outside the guarded call, so the line is written after a failed read too,
            // then with the value the field already held.
            if (row.logFormat) WriteMSLogFile(zx::cformat(row.logFormat, params.*row.field));
        }
        for (DWORD i = 0; i < 3; ++i) m_pReport->GetPeak(i).Active = true;
    }

    m_strReportPath = s.m_strInstallPath + "\\cali\\report\\Calibration_" + localStamp() + ".zorvexreport";
    m_pReport->OpenReport(m_strReportPath, CTuneReportFile::kOpenCreate | CTuneReportFile::kOpenReplace);
    readLab(header.Lab);

    const CRegistryKey& calKey = s.KeyOf(CAutotune::Key::Calibration);
    // A type without a calibration is skipped, so a run that holds none logs no verdict.
    for (int i = 0; i < CAutotune::kTypes; ++i) {
        const CVelorinCalibration* cal = s.m_pCalibration[static_cast<size_t>(i)].get();
        if (!cal) continue;
        // The verdict is that of the whole run: neither the failure nor the mode depends on the
        // type, so every calibration held takes the same branch.
        if (!failed && m_nRunMode == 3) {
            WriteMSLogFile("\n ##### Ion abundance check successful #####\n\n");
        } else if (!failed) {
            WriteMSLogFile("\n ##### Calibration attempt successful #####\n\n");
            const std::string line = zx::cformat("MissedRefPeaks                : %d\n", cal->GetMissedRefPeaks());
            WriteMSLogFile(line);
            // Reads the text, appends and writes it back, so lines already there stay and each
            // further calibration adds one. Guarded, so an error here does not keep the report
            // from being written.
            guarded([&] { MSIOHelper().SetTuneReport(MSIOHelper().GetTuneReport() + line); });
            WriteMSLogFile(zx::cformat("Standard Deviation            : %.3f\n", cal->GetSDev()));
            WriteMSLogFile(zx::cformat("Sqr Root of Mean Square Error : %.3f\n", cal->GetDeltaRMS()));
            WriteMSLogFile(zx::cformat("Max Abs. Residual Error       : %.3f\n\n", cal->GetMaxAbsResidual()));
            WriteMSLogFile(zx::cformat("Number of Co-efficients       : %d\n", int(cal->GetCoeffNum(i))));
            // The range comes from the one calibration key, not from the calibration object, so
            // every type logs the same pair.
            double minRef = 0, maxRef = 0;
            calKey.Read("MinCalRefMass", minRef);
            calKey.Read("MaxCalRefMass", maxRef);
            WriteMSLogFile(zx::cformat("Valid Calibration Range: %7.2lf to %7.2lf AMU\n", minRef, maxRef));
        } else if (m_nRunMode == 3) {
            WriteMSLogFile("\n ##### Ion abundance check failed #####\n\n");
            WriteMSLogFile(cal->GetResultMessage());
        } else {
            WriteMSLogFile("\n ##### Calibration attempt failed #####\n\n");
            // A value equal to its maximum is not reported as exceeding it. The two limits are
            // tested independently, so one run can log both lines.
            const double maxResidual = setting("PassMaxAbsResidual"), maxSDev = setting("PassMaxSDev");
            if (cal->GetMaxAbsResidual() > maxResidual)
                WriteMSLogFile(zx::cformat("Maximum absolute residual error of %.3f exceeds allowed maximum of %.3f\r\n",
                                           cal->GetMaxAbsResidual(), maxResidual));
            if (cal->GetSDev() > maxSDev)
                WriteMSLogFile(zx::cformat("Maximum absolute SDev of %.3f exceeds allowed maximum of %.3f\r\n",
                                           cal->GetSDev(), maxSDev));
            else
                WriteMSLogFile(cal->GetResultMessage());
        }
    }
    m_pReport->WriteReport(static_cast<eMSIO_InstrumentTypeID>(m_nInstrumentTypeID));
    m_pClock->Sleep(5000, m_bStop, SleepKind::Pause);
    SetOutput("Calibration Report Ready.");
    FlushOutput();
    CloseMSLogFile();
    return true;
}

// With start set, opens a fresh log and ignores the text; otherwise writes the text as one line to
// the log opened before.
void CAutotuneRun::WriteStatusLog(bool start, const std::string& text) {
    if (start) {
        if (m_pStatusLog) m_pStatusLog->Close();
        m_pStatusLog = std::make_unique<CTextFile>();
        m_pStatusLog->Open(m_pSettings->m_strInstallPath + "\\Cali\\report\\status.log",
                           CTextFile::modeCreate | CTextFile::modeWrite | CTextFile::shareDenyNone |
                               CTextFile::typeText);
        return;
    }
    // Text that arrives before a start, or after an open that failed, is dropped without an error.
    if (!m_pStatusLog || !m_pStatusLog->IsOpen()) return;
    m_pStatusLog->WriteTextString(text.c_str(), nullptr);
    m_pStatusLog->WriteTextString("\n", nullptr);
    // Flushed after every line, so a reader of the file can follow the status while the run goes
    // on.
    m_pStatusLog->Flush();
}
