// Calibration acquisition, calibration passes and their sequence, the
// check of their reference files, the tune-peak reinjection check, the
// ion-abundance check.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <span>
#include <thread>

#include "corekit/MSStrings.h"
#include "diagsheet/TuneReport.h"
#include "hostbridge/hostfile/rawclaim.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/com/server.h"
#include "platform/kobj/process.h"
#include "rawscribe/Calibration.h"
#include "tunecal/AutotuneTables.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/link/ServerLink.h"

using namespace autotune;

namespace {

// The calibration types in the order of their passes.
std::span<const int> calibrationOrder(bool lowMassOption) {
    static constexpr int kLowMassOrder[] = {3, 2, 5, 4, 1, 0};
    static constexpr int kStandardOrder[] = {3, 5, 1, 0};
    return lowMassOption ? std::span<const int>(kLowMassOrder) : std::span<const int>(kStandardOrder);
}

// Whether the first line of the file at path names an ionisation mode
// (the reader's keywords, without case). The reader's flags cannot tell a
// first line without any from one that names all eight.
bool firstLineNamesAMode(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return false;
    std::string line(buffer, size_t(n));
    line = line.substr(0, line.find('\n'));
    for (char& c : line)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* keyword : {"EI+", "EI-", "CI+", "CI-", "ES+", "ES-", "AI+", "AI-"})
        if (line.find(keyword) != std::string::npos) return true;
    return false;
}

// Why the reference file at path (a native path) cannot be used by a
// calibration on this instrument type between low and high amu; empty when
// it can. It is read as the calibration reads it (the raw data writer's
// GetReferenceFileInfo), after it is found to be a file that has something
// to read: a pipe or a device is never opened for reading.
std::string referenceFileFault(const std::string& path, int instrumentType, double low, double high,
                               GetReferenceFileInfoFn read) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    const int statError = errno;
    ::close(fd);
    if (!stated) return std::strerror(statError);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file (a pipe or a device)";
    if (st.st_size == 0) return "the file is empty";
    if (!read) return "the raw data writer (Rawscribe) that reads it cannot be loaded; check the installation";
    int32_t flags = 0;
    const std::u16string name = zx::toUtf16(path);
    if (read(name.c_str(), &low, &high, &flags, nullptr) != S_OK)
        return zx::cformat("it holds no reference peak (a line of a mass and an intensity) between %.0f and %.0f amu",
                           low, high);
    // Without a keyword the reader reports every mode: the file names none.
    if (flags == REFFILE_NO_KEYWORD && !firstLineNamesAMode(path)) flags = 0;
    if (instrumentType == 0 && !(flags & 0xF0))
        return "its first line names no LC ionisation mode (ES+, ES-, AI+ or AI-)";
    if (instrumentType == 1 && !(flags & 0x0F))
        return "its first line names no GC ionisation mode (EI+, EI-, CI+ or CI-)";
    return {};
}

// A file as the page names it: as this machine names it ('/' between its
// folders), whatever way the setting holds it.
std::string shownFile(const std::string& file) { return file.empty() ? file : zx::mapPath(file); }

}  // namespace

void CAutotuneRun::waitUnstoppable(uint32_t ms) {
    static const std::atomic<bool> never{false};
    m_pWatched->Unwatched().Sleep(ms, never, SleepKind::Poll);
}

void CAutotuneRun::endAcquisition(bool started) {
    // Each wait for the server takes up to kAcquisitionEndMs; as the program
    // leaves, both together end kLeavingWaitMs after the leave (or their
    // start): nothing on the way out waits for a slow server longer.
    uint32_t sinceLeave = 0;
    auto waitedEnough = [&](uint32_t waited) {
        const bool left = m_bLeaving.load(std::memory_order_acquire) && sinceLeave >= kLeavingWaitMs;
        return waited >= kAcquisitionEndMs || left;
    };
    auto poll = [&] {
        waitUnstoppable(kReadbackPollMs);
        if (m_bLeaving.load(std::memory_order_acquire)) sinceLeave += kReadbackPollMs;
    };
    guarded([&] {
        // Still the job's: the server has not ended it yet (nor has a host
        // run that took the instrument, which runs its own).
        if (!started || int(cbValue(MCBAcquMode)) != MSIO_ACQU_TUNEFILE) return;
        const int control = int(cbValue(MCBAcquControl));
        if (control != MSIO_VI_INITIALIZING && control != MSIO_VI_READYTODOWNLOAD && control < MSIO_VI_POSTRUN)
            setCb(MCBAcquControl, MSIO_VI_POSTRUN);
        // The server closes its raw file, then puts the mode back to tune.
        for (uint32_t waited = 0; !waitedEnough(waited); waited += kReadbackPollMs) {
            poll();
            if (int(cbValue(MCBAcquMode)) != MSIO_ACQU_TUNEFILE) return;
        }
    });
    guarded([&] {
        const std::string& name = m_pSettings->m_strTuneRawFileName;
        for (uint32_t waited = 0;; waited += kReadbackPollMs) {
            MSIOHelper().SetAcquisitionFilename(name);
            std::string held;
            if (!MSIOHelper().GetAcquisitionFilename(held) || held == name) return;
            // A host run that took the instrument writes its own raw file
            // as long as it runs: the job's end tries again (restoreAtEnd).
            if (autotune::HostRunHolds()) return;
            if (waitedEnough(waited)) {
                CMSStrings::WriteLog(0, "Autotune: the instrument server keeps the acquisition file name %s, not %s.",
                                     shownFile(held).c_str(), shownFile(name).c_str());
                return;
            }
            poll();
        }
    });
}

bool CAutotuneRun::AcquireCalibrationData(int type) {
    // Nothing of an acquisition (its file name first) goes onto an
    // instrument a host run took between two of them.
    m_pWatched->LookNow();
    const size_t t = static_cast<size_t>(type);
    bool started = false;
    struct End {
        CAutotuneRun& run;
        const bool& started;
        ~End() { run.endAcquisition(started); }
    } end{*this, started};
    // The server says why it ends an acquisition for its raw file (a box of
    // its own): what it says from here on tells that it did.
    const uint64_t serverSaidBefore = MSIOHelper().ServerMessageCount();
    const std::string rawFile = m_pSettings->m_strInstallPath + "\\cali\\data\\" + m_pSettings->m_strTypeRawFile[t];
    m_RawFileBefore[zx::mapPath(rawFile)] = stampOf(zx::mapPath(rawFile));
    m_bAcquisitionFileSet = true;
    MSIOHelper().SetAcquisitionFilename(rawFile);
    SetOutput(std::string(kInjectionStepNames[t]));
    FlushDetailOutput();
    if (IsStopRequested()) return false;

    SendStatus(STAGE_CALIBRATION_INITIALIZING);
    PrepareAutotuneMethod();
    InjectCalibrant();
    if (IsStopRequested()) return false;

    IMSIOHelper& link = MSIOHelper();
    link.SetScanEventValue(0, SEScan, 1);
    link.SetScanEventValue(0, SELoMass, m_dCurrentLowMass);
    link.SetScanEventValue(0, SEHiMass, m_dCurrentHighMass);
    setCb(CBScanTime, m_pSettings->m_dTypeScanTime[t]);
    setCb(CBPeakFormat, m_pSettings->m_nCalibrationPeakFormat);

    double v = 0;
    WaitForControlBlockValue(0, MCBAcquControlRdbk, MSIO_VI_RUNNING, v, 10000);
    // Set running, the acquisition stays so until the job ends it. The
    // server ends one whose raw file it cannot make or write (it sets post
    // run), and an instrument in error ends it too: the job ends then, at
    // the first such file, saying why, not after every pass (as it does when
    // the server made no file for a complete acquisition).
    noteAcquiredRawFile(zx::mapPath(rawFile));
    // Ended: no longer set running, or no longer a tune acquisition (the
    // server puts the mode back to tune once the acquisition is over, and
    // the tune display's run may be set running again by then).
    int cutTo = MSIO_VI_RUNNING;
    bool wasCut = false;
    auto over = [](double mode, double control) {
        return int(mode) != MSIO_ACQU_TUNEFILE || int(control) != MSIO_VI_RUNNING;
    };
    auto cut = [&](const CMSIOControlBlock* held) {
        if (held && !over(held->GetValue(MCBAcquMode), held->GetValue(MCBAcquControl))) return false;
        const double mode = cbValue(MCBAcquMode);
        cutTo = int(cbValue(MCBAcquControl));
        wasCut = over(mode, cutTo);
        return wasCut;
    };
    auto sayCut = [&] {
        // A host run that took the instrument ended it: the job ends saying
        // so, as at every other moment.
        if (autotune::HostRunHolds()) throw InstrumentTaken();
        m_bAcquisitionCut = true;
        // An instrument in error (or lost) shows in its read-back; the
        // server that ended the acquisition because its raw file could not
        // be made or written says so; anything else was set from outside
        // the job (another program of the instrument's).
        const int state = int(cbValue(MCBAcquControlRdbk));
        const bool instrument = cutTo == MSIO_VI_ERROR || state == MSIO_VI_ERROR || state == MSIO_VI_NOTCONNECTED ||
                                state == MSIO_VI_SERVERFAILED;
        if (!instrument) {
            if (const RawFileSaid said = serverSaidOfRawFile(serverSaidBefore); said != RawFileSaid::Nothing)
                return sayNoRawFile(rawFile, said == RawFileSaid::NotWritten);
            if (IsStopRequested()) return false;
            // (The state it was set to is not told: the server moves an
            // ended acquisition on at once.)
            SetOutput(zx::cformat("The acquisition into %s ended before it was complete: it was stopped from outside "
                                  "the job.",
                                  zx::mapPath(rawFile).c_str()));
            FlushOutput();
            return false;
        }
        std::string stateText;
        CMSStrings::GetString(stateText, eMSIO_Control(std::clamp(state, 0, kMSIOControlStates - 1)));
        SetOutput(zx::cformat("The acquisition into %s ended before it was complete: the instrument went to \"%s\".",
                              zx::mapPath(rawFile).c_str(), stateText.c_str()));
        FlushOutput();
        return false;
    };
    // From here on the acquisition is the job's until its end ends it; a
    // host run that takes the instrument meanwhile ended it from outside.
    started = true;
    try {
        setCb(MCBAcquMode, MSIO_ACQU_TUNEFILE);
        setCb(MCBAcquControl, MSIO_VI_READYFORRUN);
        WaitForControlBlockValue(0, MCBAcquControlRdbk, MSIO_VI_READYFORRUN, v, 10000);
        setCb(MCBAcquControl, MSIO_VI_RUNNING);
        if (WaitForControlBlockValue(0, MCBAcquControlRdbk, MSIO_VI_RUNNING, v, 100000, [&] { return cut(nullptr); })) {
            if (IsStopRequested()) return false;
            if (wasCut) return sayCut();
            SetOutput("Timmed out waiting for target to register ... RUNNING\r\nwhile preparing for calibration "
                      "acquisition.");
            FlushOutput();
            return false;
        }

        SendStatus(STAGE_CALIBRATION_IN_PROGRESS);
        const double duration = setting("AutoCalScanHiTime") - setting("AutoCalScanLoTime");
        SetOutput(zx::cformat("\r\nAcquiring data (%.2f mins) ...\r\n", duration));
        FlushDetailOutput();
        arm();
        bool ended = false;
        while (takeCapture()) {
            // The scan's control block tells first; the server confirms. A
            // scan that completes the acquisition after the server ended it
            // does not make the file whole.
            ended = cut(&m_CapturedBlock);
            const bool complete = !ended && Taken().GetSIStartTime() >= duration;
            if (complete || ended) disarm();
            releaseCapture();
            if (complete || ended) break;
        }
        disarm();
        // (Ended by the server after the last scan taken, before the job ends it.)
        if (!ended && !IsStopRequested()) ended = cut(nullptr);
        if (ended) {
            if (IsStopRequested()) return false;
            return sayCut();
        }
        setCb(MCBAcquControl, MSIO_VI_POSTRUN);
        WaitForControlBlockValue(0, MCBAcquModeRdbk, MSIO_ACQU_TUNE, v, 100000);
        if (IsStopRequested()) return false;
        // A complete acquisition the server made no file for: it could not.
        return RecordAcquiredRawFile() || sayNoRawFile(rawFile, false);
    } catch (const InstrumentTaken&) {
        // (The acquisition's end, End, leaves the instrument to the run.)
        disarm();
        throw;
    } catch (const std::exception& e) {
        // The server refused a step: a host run took the instrument.
        if (!IsHostRunRefusal(e)) throw;
        disarm();
        throw InstrumentTaken();
    }
}

CAutotuneRun::RawFileSaid CAutotuneRun::serverSaidOfRawFile(uint64_t since) {
    // Its box comes as an event right after it ended the acquisition: a
    // moment is given for it to arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerSaysWithinMs);
    for (;;) {
        for (const std::string& said : MSIOHelper().ServerMessagesSince(since)) {
            if (said.starts_with("Unable to create raw file")) return RawFileSaid::NotMade;
            if (said.starts_with("Unable to write raw file")) return RawFileSaid::NotWritten;
        }
        if (m_bStop || std::chrono::steady_clock::now() >= deadline) return RawFileSaid::Nothing;
        // Real time, whatever the run's clock: the event comes through the
        // bus and the window's thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool CAutotuneRun::sayNoRawFile(const std::string& rawFile, bool made) {
    m_bAcquisitionCut = true;
    // A file the server could not make is not waited for: its writer may
    // still be held by the disk, making a file it will remove.
    if (!made) forgetAcquiredRawFile(zx::mapPath(rawFile));
    SetOutput(zx::cformat("The acquisition into %s ended without its raw file: the instrument server could not make "
                          "or write it (its message says why).",
                          zx::mapPath(rawFile).c_str()));
    FlushOutput();
    return false;
}

bool CAutotuneRun::RecordAcquiredRawFile() {
    std::string name;
    MSIOHelper().GetDiskRawFileName(name);
    // An acquisition the server wrote no file for produced nothing to
    // calibrate on: "RawFile" keeps naming the last real one.
    if (name.empty()) return false;
    // Read once the server's writer has made and closed it (every scan in
    // it): on a busy disk the writer may not have made it yet.
    const std::string file = zx::mapPath(name);
    noteAcquiredRawFile(file);
    const auto before = m_RawFileBefore.find(file);
    waitForRawFileClosed(file, before == m_RawFileBefore.end() ? nullptr : &before->second, true);
    // (The server takes the name back when it could not make the file: it
    // is not waited for again.)
    MSIOHelper().GetDiskRawFileName(name);
    if (name.empty()) {
        forgetAcquiredRawFile(file);
        return false;
    }
    m_strLastRawFile = name;
    m_pSettings->KeyOf(CAutotune::Key::Calibration).Write("RawFile", name);
    SetOutput(zx::cformat("\r\nSetting Acqu file real Name to %s %s\r\n",
                          CMSStrings::GetCalibrationMassModeRegKey().c_str(), shownFile(name).c_str()));
    FlushDetailOutput();
    return true;
}

void CAutotuneRun::noteAcquiredRawFile(const std::string& file) {
    if (std::find(m_AcquiredRawFiles.begin(), m_AcquiredRawFiles.end(), file) ==
        m_AcquiredRawFiles.end())
        m_AcquiredRawFiles.push_back(file);
}

void CAutotuneRun::forgetAcquiredRawFile(const std::string& file) {
    std::erase(m_AcquiredRawFiles, file);
}

CAutotuneRun::RawFileStamp CAutotuneRun::stampOf(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {true, uint64_t(st.st_dev), uint64_t(st.st_ino),
            int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool CAutotuneRun::waitForRawFileClosed(const std::string& file, const RawFileStamp* before, bool named) {
    // Real time, whatever the run's clock: another process makes and
    // closes it.
    const auto start = std::chrono::steady_clock::now();
    const std::filesystem::path path(file);
    const std::string claim = hostfile::RawClaimPath(path.parent_path().string(), path.filename().string());
    // Only the server's writer is waited for: it holds its claim from before
    // it makes the file until it has closed it. A process that only reads
    // the file (a viewer, a copy) holds no claim, and is not waited for.
    // The writer is named by the processes that have the claim's lock file
    // open.
    auto holders = [&]() -> std::string {
        if (!hostfile::RawClaimHeld(claim)) return {};
        std::string who;
        for (int pid : zx::processesHoldingFile(claim))
            who += (who.empty() ? "" : ", ") + zx::processInWords(static_cast<uint32_t>(pid));
        return who.empty() ? "its writer" : who;
    };
    auto made = [&] {
        if (!before) return true;
        const RawFileStamp now = stampOf(file);
        return now.there && !(now == *before);
    };
    // Each reason to wait is said once, as it comes.
    bool saidOpen = false, saidNotMade = false;
    std::string held;
    bool isMade = false;
    // A file is taken as closed once two looks in a row find it made,
    // unclaimed and unchanged: the writer lets go of its claim for a moment
    // when it makes the file again (a calibration's acquisition set to start
    // after scans of the tune display's run went into it), between the first
    // file's close and the new one's creation, and a single look then would
    // take the first file for the acquisition's.
    bool lastFree = false;
    RawFileStamp lastStamp;
    auto look = [&] {
        held = holders();
        isMade = made();
        const bool free = held.empty() && isMade;
        const RawFileStamp stamp = free ? stampOf(file) : RawFileStamp{};
        const bool steady = free && lastFree && stamp == lastStamp;
        lastFree = free;
        lastStamp = stamp;
        if (!held.empty() && !saidOpen) {
            saidOpen = true;
            CMSStrings::WriteLog(0, "Autotune: the raw file %s is still open (%s): the job waits for it to be closed.",
                                 file.c_str(), held.c_str());
        } else if (held.empty() && !isMade && !saidNotMade) {
            saidNotMade = true;
            CMSStrings::WriteLog(
                0, "Autotune: the raw file %s is not made yet: the job waits for the instrument server to make it.",
                file.c_str());
        }
        return steady;
    };
    if (look()) return true;
    for (;;) {
        if (m_bStop.load(std::memory_order_acquire)) return false;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kRawFileClosedMs)) {
            if (!held.empty())
                CMSStrings::WriteLog(0, "Autotune: the raw file %s was still open after %u s (%s): the job goes on.",
                                     file.c_str(), unsigned(kRawFileClosedMs / 1000), held.c_str());
            else
                CMSStrings::WriteLog(0, "Autotune: the raw file %s was not made after %u s: the job goes on.",
                                     file.c_str(), unsigned(kRawFileClosedMs / 1000));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (look()) return true;
        // A file the server said it could not make (it took its name back)
        // is not waited for, though its writer may still hold its claim
        // while the disk holds the creation it gave up.
        if (named) {
            std::string name;
            MSIOHelper().GetDiskRawFileName(name);
            if (name.empty()) return false;
        }
    }
}

void CAutotuneRun::waitForRawFilesClosed() {
    for (const std::string& file : m_AcquiredRawFiles)
        if (!waitForRawFileClosed(file)) return;
}

bool CAutotuneRun::ReinjectAndMeasureTunePeaks() {
    bool result = true;
    CReinjectionSum sums[3] = {CReinjectionSum(1), CReinjectionSum(1), CReinjectionSum(10)};
    SetOutput("Reinjecting prior to acquiring tune peaks");
    FlushDetailOutput();
    InjectCalibrant();
    m_pClock->Sleep(10000, m_bStop, SleepKind::Pause);

    const auto& targets = CAutotune::TuneMassTargets();
    double zeroLevel = 0;
    for (int k = 2; k >= 0; --k) {
        const double m = targets[static_cast<size_t>(k)].targetMass;
        for (int scan = 0; scan < 10; ++scan) {
            arm();
            SetScanWindow(0, 0, MSIO_PEAK_PROFILE, m - 2, m + 2, 0.2, 100);
            for (;;) {
                if (!takeCapture()) return false;
                // A scan still made under the previous window is not counted.
                const bool accepted = Taken().GetSILowMass() + 4 > m && Taken().GetSIHighMass() - 4 < m;
                if (accepted) {
                    sums[k].Add(Taken());
                    // The noise the peaks are compared with: the zero level
                    // of the last scan taken, read from the worker's copy.
                    zeroLevel = Taken().GetSIZeroLevelMean();
                }
                releaseCapture();
                if (accepted) break;
            }
        }
        sums[k].Weigh();
    }
    const uint32_t bits[3] = {FAIL_LOW_MASS_PEAK, FAIL_MID_MASS_PEAK, FAIL_HIGH_MASS_PEAK};
    for (int k = 0; k < 3; ++k) {
        const double m = targets[static_cast<size_t>(k)].targetMass;
        MeasureTunePeak(m, 4.0, k, sums[k].Largest(), sums[k].Samples());
        if (zeroLevel * m_pSettings->m_dNoiseMultiplier > double(sums[k].Largest())) {
            m_pSettings->m_dwFailureWord |= bits[k];
            result = false;
        }
    }
    return result;
}

bool CAutotuneRun::RunIonAbundanceCheck() {
    if (IsStopRequested()) return false;
    CVelorinCalibration& cal = *m_pSettings->m_pCalibration[6];
    const CRegistryKey& key = m_pSettings->KeyOf(CAutotune::Key::Calibration);
    std::string raw;
    bool window = false;
    double from = 0, to = 0;
    key.Read("IonRawFile", raw);
    key.Read("IonSpecifyRT", window);
    key.Read("IonRTStart", from);
    key.Read("IonRTEnd", to);
    SetOutput(zx::cformat("Acquisition File:  %s\r\n", shownFile(raw).c_str()));
    if (window) AppendOutput(zx::cformat("Ion RT Range (Mins):  %.2lf to %.2lf\r\n\r\n", from, to));
    AppendOutput("Checking Ion Abundance...\r\n");
    FlushOutput();
    const bool passed = cal.CheckIonAbundance(true);
    if (passed) {
        SetOutput("Ion Abundance Check successful.");
        FlushOutput();
    } else {
        // A failed check is a failure of the job, and its report says so.
        m_pSettings->m_dwFailureWord |= FAIL_ION_ABUNDANCE;
        SetOutput("Ion Abundance Check failed:");
        FlushOutput();
        SetOutput(cal.GetResultMessage() + "\r\n");
        FlushOutput();
    }
    if (IsStopRequested()) return false;
    return passed;
}

// ---- calibration passes ------------------------------------------------------------------

void CAutotuneRun::SetPassReferenceFile(int type) {
    m_strPassReferenceFile = m_pSettings->m_strTypeReferenceFile[static_cast<size_t>(type)];
    m_pSettings->KeyOf(CAutotune::Key::Calibration).Write("ReferenceFile", m_strPassReferenceFile);
    SetOutput(zx::cformat("\r\nSetting Ref file real Name to %s %s\r\n",
                          CMSStrings::GetCalibrationMassModeRegKey().c_str(),
                          shownFile(m_strPassReferenceFile).c_str()));
    FlushDetailOutput();
}

void CAutotuneRun::ReportPassHeader(int type) {
    CVelorinCalibration& cal = *m_pSettings->m_pCalibration[static_cast<size_t>(type)];
    cal.ReadFileNames();
    SetOutput(zx::cformat("Reference File:  %s\r\n", shownFile(cal.GetReferenceFile()).c_str()));
    AppendOutput(zx::cformat("Acquisition File:  %s\r\n", shownFile(cal.GetRawFile()).c_str()));
    if (cal.GetSpecifyRT())
        AppendOutput(zx::cformat("RT Range (Mins):  %.2lf to %.2lf\r\n\r\n", cal.GetRTStart(), cal.GetRTEnd()));
    AppendOutput("Calibrating...\r\n");
    FlushDetailOutput();
}

bool CAutotuneRun::CalibrationPass(int type, CTuneCalibration& record) {
    const size_t t = static_cast<size_t>(type);
    double rate = 0;
    m_nPassType = type;
    CVelorinCalibration& cal = *m_pSettings->m_pCalibration[t];
    SetPassReferenceFile(type);
    cal.ReadFileNames();
    m_dCurrentLowMass = m_pSettings->m_dTypeLowMass[t];
    m_dCurrentHighMass = m_pSettings->m_dTypeHighMass[t];
    if (m_pSettings->m_dTypeScanTime[t] != 0)
        rate = (m_dCurrentHighMass - m_dCurrentLowMass) / m_pSettings->m_dTypeScanTime[t];
    const bool acquired = AcquireCalibrationData(type);
    if (IsStopRequested()) return false;
    if (!acquired) {
        // Never a fit of another acquisition's data: the pass fails and the
        // type keeps its calibration (an acquisition cut short said why).
        m_pSettings->m_dwFailureWord |= FAIL_ACQUISITION;
        if (!m_bAcquisitionCut) {
            SetOutput("The calibration acquisition did not complete; the type is not calibrated.");
            FlushOutput();
        }
        return true;
    }
    ReportPassHeader(type);
    cal.ReadFileNames();
    m_pSettings->m_dwFailureWord |=
        cal.Calibrate(type, &record, m_nRunMode, rate, setting("IntensityThresholdFactor"));
    cal.StoreResults(type);
    return true;
}

bool CAutotuneRun::CheckReferenceFiles(std::string& reason) {
    reason.clear();
    void* library = nullptr;
    GetReferenceFileInfoFn read = nullptr;
    const std::string module = zx::com::moduleFilePath("Rawscribe.DLL");
    if (!module.empty() && (library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL)))
        read = reinterpret_cast<GetReferenceFileInfoFn>(dlsym(library, "GetReferenceFileInfo"));
    const double low = CMSIOScanEvent::GetInternalMin(SELoMass), high = CMSIOScanEvent::GetInternalMax(SEHiMass);
    std::vector<std::string> checked;
    for (int type : calibrationOrder(m_pSettings->m_bLowMassOption)) {
        const std::string& file = m_pSettings->m_strTypeReferenceFile[static_cast<size_t>(type)];
        if (std::find(checked.begin(), checked.end(), file) != checked.end()) continue;
        checked.push_back(file);
        const std::string path = zx::mapPath(file);
        const std::string fault = referenceFileFault(path, m_nInstrumentTypeID, low, high, read);
        if (fault.empty()) continue;
        reason = zx::cformat("The reference file %s cannot be used: %s.\r\nNothing was acquired; correct or replace "
                             "the file and start the job again.",
                             path.c_str(), fault.c_str());
        break;
    }
    if (library) dlclose(library);
    return reason.empty();
}

bool CAutotuneRun::Calibrate() {
    const std::span<const int> order = calibrationOrder(m_pSettings->m_bLowMassOption);
    CAutotune& s = *m_pSettings;
    bool passResult[CAutotune::kTypes] = {};
    s.m_bCalibrationSuccessful = false;
    for (int type : order) {
        const size_t t = static_cast<size_t>(type);
        if (type == 5) s.m_bScanSpeedCompSuccessful = false;
        CTuneCalibration& record = m_pReport->GetCalibration(static_cast<DWORD>(type));
        record.TuneType = m_nRunMode;
        s.m_pCalibration[t] = std::make_unique<CVelorinCalibration>(m_pCalLink.get());
        if (IsStopRequested()) return false;
        passResult[t] = CalibrationPass(type, record);
        if (type == 5 || type == 4) MSIOHelper().UpdateScanSpeedCompensation();
        // An acquisition that did not complete ends the sequence: the passes
        // after it would wait and fail the same way (and a raw file the
        // server cannot create would be reported to the operator again
        // with every pass).
        if (s.m_dwFailureWord & FAIL_ACQUISITION) break;
    }
    s.m_bScanSpeedCompSuccessful = passResult[1];
    s.m_bCalibrationSuccessful = passResult[0];
    // An acquisition cut short (its raw file could not be written) ends the
    // job at once: no reinjection, and no advice about the calibrant's flow.
    if ((m_nRunMode == 0 || m_nRunMode == 1) && !m_bAcquisitionCut) {
        s.m_bTunePeaksSuccessful = false;
        s.m_bTunePeaksSuccessful = ReinjectAndMeasureTunePeaks();
        if (IsStopRequested()) return false;
    }
    const int last = order.back();
    // No raw file of the job is still open by the server's writer when it
    // says its end.
    waitForRawFilesClosed();
    // The verdict of a job that still holds the instrument.
    m_pWatched->LookNow();
    if (s.m_bCalibrationSuccessful && s.m_bScanSpeedCompSuccessful && s.m_bTunePeaksSuccessful &&
        s.m_dwFailureWord == 0) {
        ReportCalibrationSummary(last);
        SendStatus(STAGE_CALIBRATION_SUCCESSFUL);
        return true;
    }
    ReportCalibrationFailure(last);
    SendStatus(STAGE_CALIBRATION_FAILED);
    if (!m_bAcquisitionCut) {
        SetOutput(AdviceText(Advice::Calibration));
        FlushOutput();
    }
    return false;
}

void CAutotuneRun::ReportCalibrationSummary(int type) {
    const CVelorinCalibration& cal = *m_pSettings->m_pCalibration[static_cast<size_t>(type)];
    SetOutput("Calibration output ...\r\n\r\n");
    AppendOutput(zx::cformat("Missed Reference Peaks\t:  %d\r\n", cal.GetMissedRefPeaks()));
    AppendOutput(zx::cformat("Standard Deviation\t\t:  %.3lf\r\n", cal.GetSDev()));
    AppendOutput(zx::cformat("Delta RMS\t\t:  %.3lf\r\n", cal.GetDeltaRMS()));
    AppendOutput(zx::cformat("Max Abs Residual\t\t:  %.3lf\r\n\r\n", cal.GetMaxAbsResidual()));
    FlushDetailOutput();
    if (setting("DoScanSpeedCompensation") == 0) return;
    DWORD n = 3;
    double k[3] = {0, 1, 0};
    CMSStrings::GetScanSpeedCompensationFormula(4, n, k[0], k[1], k[2]);
    AppendOutput(zx::cformat("Number of Scan Speed Low Mass coefficients    \t\t:  %d\r\n", int(n)));
    AppendOutput(zx::cformat("Scan Speed Low Mass K0\t\t:  %20.20le\r\n", k[0]));
    AppendOutput(zx::cformat("Scan Speed Low Mass K1\t\t:  %20.20le\r\n", k[1]));
    AppendOutput(zx::cformat("Scan Speed Low Mass K2\t\t:  %20.20le\r\n", k[2]));
    n = 3;
    k[0] = 0, k[1] = 1, k[2] = 0;
    CMSStrings::GetScanSpeedCompensationFormula(5, n, k[0], k[1], k[2]);
    AppendOutput(zx::cformat("Number of Scan Speed High Mass coefficients    \t\t:  %d\r\n", int(n)));
    AppendOutput(zx::cformat("Scan Speed Compensation Intercept K0\t\t: %20.20le\r\n", k[0]));
    AppendOutput(zx::cformat("Scan Speed Compensation Intercept K1\t\t: %20.20le\r\n", k[1]));
    AppendOutput(zx::cformat("Scan Speed Compensation Intercept K2\t\t: %20.20le\r\n", k[2]));
    FlushDetailOutput();
}

void CAutotuneRun::ReportCalibrationFailure(int type) {
    const CVelorinCalibration& cal = *m_pSettings->m_pCalibration[static_cast<size_t>(type)];
    const double maxResidual = setting("PassMaxAbsResidual"), maxSDev = setting("PassMaxSDev");
    SetOutput("Calibration output ...\r\n");
    AppendOutput(zx::cformat("Missed Reference Peaks\t:  %d\r\n", cal.GetMissedRefPeaks()));
    if (cal.GetMaxAbsResidual() > maxResidual)
        AppendOutput(zx::cformat("Maximum absolute residual error of %.3f exceeds allowed maximum of %.3f\r\n",
                                 cal.GetMaxAbsResidual(), maxResidual));
    if (cal.GetSDev() > maxSDev)
        AppendOutput(zx::cformat("Maximum SDev of %.3f exceeds allowed maximum of %.3f\r\n", cal.GetSDev(), maxSDev));
    else
        AppendOutput(cal.GetResultMessage() + "\r\n");
    if (setting("DoScanSpeedCompensation") != 0 && !m_pSettings->m_bScanSpeedCompSuccessful)
        AppendOutput("Scan Speed Compensation Unsuccessful\r\n");
    AppendOutput("\r\n\r\n");
    FlushDetailOutput();
}
