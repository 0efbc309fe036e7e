// The calibrant instrument played in process, behind the scripted server
// link (CFakeMSIOHelper): it reacts to the engine's calls as the server and
// the instrument would, and makes the scans the engine captures.
//
//  - Read-backs: the vacuum is pumped and OK; the source temperature
//    follows its set point (less sourceTemperatureLag); the acquisition
//    mode and control follow their set points (RUNNING only while
//    acquisitionStarts); the auto modes as the firmware runs them (1: the RF
//    frequency search, running for the model's rfSearchMs on the engine's
//    clock, then rfSearchEndStatus with the optimum in the auto-mode
//    read-back; 2: running; 0: idle).
//  - The method: AutoTuneMethodReset keeps scan event 0 only and sets its
//    range and the autotune block's values; importing the autosave tune
//    brings back the method the instrument was built on (a snapshot of the
//    fake's model, taken by the constructor); ExportTuneCopy keeps the
//    instrument's tune and ImportTuneCopy loads it again.
//  - The mass calibration: UpdateCalibration makes the instrument take the
//    calibration class's mass correction table from the registry, as the
//    server downloads it, and correct the masses it shows with it.
//  - Scans: every Pump makes one scan of scan event 0 while it scans
//    (SEScan 1) from the model's signal for the current set points, queues
//    it as an upload and hands every waiting upload to the run, as the tune
//    program's poll does. While an acquisition runs the scans are stamped
//    by their number and scan time and kept; the end of the acquisition
//    writes them into the acquisition file through Rawscribe and answers
//    its name as the disk raw file name.
//  - The acquisition's raw output, as the server keeps it: open (the fake's
//    rawOutputFile, under the acquisition file name of that moment) from
//    the moment the mode is set to a tune acquisition; set post run, the
//    acquisition ends at the server's next step (Serve, which every Pump
//    makes first), not at once: its file is written and closed, the mode
//    goes back to tune (unless acquisitionsEnd is false).
//
//  - Ion counting (a model with a weak-signal window, calibrant::IonWindow):
//    the RF lens bias and the detector voltage read-backs follow their set
//    points at once, and the instrument scans on the fast clock's sleeps:
//    every scan time it makes a scan of scan event 0 (while that scans a
//    raw detector scan: profile at a raw profile resolution, as the
//    calibrant instrument program shows ions) from the window's ions for
//    the current bias and voltage, and leaves
//    it as the one upload waiting, as the server keeps the latest scan of
//    a scan event (the detector gain calibration takes its scans itself).
//
// Pump runs on the test's user-interface thread, the reactions on the
// engine's worker; both take the fake's lock. Pump holds it while it makes
// a scan and hands it to the run, so the run never takes a scan made before
// a setting it sent (the run's calls wait meanwhile; it never holds its
// capture's lock while it calls the link).
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "velorin/autotune/EngineClock.h"
#include "velorin/autotune/testing/Calibrant.h"
#include "velorin/link/fake/FakeMSIOHelper.h"

class CAutotuneRun;

// Writes scans into a raw file through Rawscribe, as the server does with
// an acquisition; the file's name as the raw store gives it, empty when it
// could not be written. Needs the host data bridge registered.
std::string WriteRawFile(const std::string& path, const std::vector<CMSIOScanEvent>& scans);

class CCalibrantInstrument {
public:
    CCalibrantInstrument(CFakeMSIOHelper& fake, CEngineClock& clock, calibrant::Model model);
    // Counting ions in this window, scanning on the clock's sleeps.
    CCalibrantInstrument(CFakeMSIOHelper& fake, CFastEngineClock& clock, calibrant::IonWindow ions);
    ~CCalibrantInstrument();
    CCalibrantInstrument(const CCalibrantInstrument&) = delete;
    CCalibrantInstrument& operator=(const CCalibrantInstrument&) = delete;

    // Behaviour (set before the run).
    calibrant::Model model;
    bool vacuumOK = true;
    double sourceTemperatureLag = 0;
    int rfSearchEndStatus = 2;
    // The auto-mode status follows the mode (false: it stays where it is);
    // it returns to idle on mode 0 (false: it stays).
    bool autoModeResponds = true;
    bool autoModeStops = true;
    bool acquisitionStarts = true;
    bool writeRawFiles = true;
    // An acquisition set post run ends at the server's next step (false:
    // never, as with a server that keeps it: its file open, the mode a tune
    // acquisition).
    std::atomic<bool> acquisitionsEnd{true};
    // Scan events someone added during the job to the tune file the job
    // loads again at its end (its copy of the operator's tune).
    int scanEventsAddedToTheTuneFile = 0;
    bool noisy = false;
    // Profile scans with this many points per amu instead of the method's.
    double profileResOverride = 0;
    // The instrument stopped: it counts no more ions (its scans on the
    // clock's sleeps end).
    std::atomic<bool> stopped{false};

    // The scan setup of the method as it stands.
    calibrant::ScanSetup CurrentSetup();
    // Makes a scan when scan event 0 scans and hands the uploads to the run.
    void Pump(CAutotuneRun& run);
    // The server's step without the instrument's scans: an acquisition set
    // post run ends.
    void Serve();

    // What happened.
    std::vector<std::string> RawFilesWritten() const;
    int ScansMade() const { return m_nScans.load(); }

private:
    void react(const CFakeMSIOHelper::Call& call);
    void step();
    void setReadback(MSIOCBDataMember member, double value);
    void stopAcquisition();
    void load(const std::vector<CMSIOControlBlock>& blocks, const std::vector<CMSIOScanEvent>& events);
    // Ion counting: the time goes by ms; a scan when one is due.
    void advance(uint32_t ms);

    CFakeMSIOHelper& m_Fake;
    CEngineClock& m_Clock;
    CFastEngineClock* m_pSleepClock = nullptr;
    uint64_t m_nSinceScan = 0;
    // The mass correction the server downloaded (entry of whole mass m at
    // m - from, 1/64 amu).
    std::vector<int32_t> m_Correction;
    int32_t m_nCorrectionFrom = 0;
    std::vector<CMSIOControlBlock> m_AutosaveBlocks;
    std::vector<CMSIOScanEvent> m_AutosaveEvents;
    // What the server saved into the default tune file (the operator's tune).
    std::vector<CMSIOControlBlock> m_DefaultBlocks;
    std::vector<CMSIOScanEvent> m_DefaultEvents;
    // The copy of the tune a job kept (ExportTuneCopy).
    std::vector<CMSIOControlBlock> m_CopyBlocks;
    std::vector<CMSIOScanEvent> m_CopyEvents;
    int m_nAutoMode = 0;
    uint64_t m_nSearchStart = 0;
    bool m_bAcquiring = false;
    bool m_bEnding = false;  // set post run: ends at the next step
    int m_nAcquired = 0;
    std::vector<CMSIOScanEvent> m_AcquiredScans;
    std::string m_strAcquisitionFile;
    std::vector<std::string> m_RawFiles;
    std::atomic<int> m_nScans{0};
    uint32_t m_nSeed = 12345;
};
