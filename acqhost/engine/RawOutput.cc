// Raw data output: uploaded scans to the host's raw file through the raw
// data writer module, loaded by file name on first use.
//
// The engine's side: what the output is asked to do is handed, under the
// data lock, to the output's writer (RawWriter.h), which does it on a
// thread of its own; what came of it is taken here (serviceRawOutput) and
// acted on as the output did when its work was done under the data lock. A
// caller that must know the outcome (a preparation asks whether its file
// could be made) waits for the writer with no engine lock held.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "acqhost/engine/MSIO.h"
#include "acqhost/engine/RawWriter.h"
#include "corekit/MSStrings.h"
#include "platform/base/debug.h"
#include "platform/base/paths.h"
#include "platform/base/cnum.h"
#include "platform/base/text.h"

namespace {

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

// How far behind the disk is, as the reasons say it.
std::string bytesText(size_t bytes) {
    if (bytes >= (size_t(1) << 20) && bytes % (size_t(1) << 20) == 0) return zx::cformat("%zu MiB", bytes >> 20);
    return zx::cformat("%zu bytes", bytes);
}
std::string secondsText(uint32_t ms) {
    if (ms % 1000 == 0) return zx::cformat("%u s", unsigned(ms / 1000));
    return zx::cformat("%u ms", unsigned(ms));
}

}  // namespace

// ---- the writer ----------------------------------------------------------------------------

void CMSIO::SetRawQueueBound(uint32_t ms, size_t bytes) {
    CLightWeightCS data(m_DataLock);
    m_dwRawDiskLimit = ms ? ms : kRawDiskLimitMs;
    m_nRawQueueLimit = bytes ? bytes : kRawQueueBytes;
}

bool CMSIO::WaitForRawOutput() {
    // Nothing that the link needs is held while the disk is waited for.
    if (m_DataLock.HeldByCurrentThread() || m_MethodLock.HeldByCurrentThread()) {
        zx::debugOutput("CMSIO: the raw output is not waited for under an engine lock.\n");
        return false;
    }
    CRawWriter& w = *m_pRawQueue;
    const bool done = w.WaitDone(w.LastHandedOver(), rawWriterStalled());
    serviceRawOutput();
    return done;
}

std::function<bool()> CMSIO::rawWriterStalled() {
    uint32_t limit = 0;
    bool left = false;
    {
        CLightWeightCS data(m_DataLock);
        limit = m_dwRawDiskLimit;
        left = m_bRawWriterLeft;
    }
    if (left) return [] { return true; };  // given up once already
    // Given up only when the writer has done nothing for the disk's bound:
    // a slow disk that goes on is waited for.
    struct Progress {
        uint64_t done;
        uint32_t since;
    };
    auto seen = std::make_shared<Progress>(Progress{m_pRawQueue->DoneCount(), GetTickCount()});
    return [this, limit, seen] {
        const uint64_t done = m_pRawQueue->DoneCount();
        if (done != seen->done) *seen = Progress{done, GetTickCount()};
        return GetTickCount() - seen->since >= limit;
    };
}

bool CMSIO::UnloadRawDataWriter() {
    {
        CLightWeightCS data(m_DataLock);
        queueRawClose();
    }
    if (!WaitForRawOutput()) {
        // The server ends all the same: what the writer had not written is
        // lost, what it wrote stays.
        {
            CLightWeightCS data(m_DataLock);
            if (std::exchange(m_bRawWriterLeft, true)) return false;
        }
        // What it was doing: with no scan waiting and a file being
        // completed, every scan is in its file (the disk has its sync).
        uint32_t since = 0;
        CRawWriter::Work work = CRawWriter::kWriting;
        const bool busy = m_pRawQueue->BusySince(&since, &work);
        if (m_pRawQueue->ScanBytes() == 0 && (!busy || work == CRawWriter::kClosing || work == CRawWriter::kFiles))
            CMSStrings::WriteLog(0,
                                 "The raw output's writer was still waiting for the disk after %s as the server "
                                 "ended: every scan had been written to its raw file, and no scan is lost.",
                                 secondsText(m_dwRawDiskLimit).c_str());
        else
            CMSStrings::WriteLog(0,
                                 "The raw output's writer has done nothing for %s: the scans it had not written "
                                 "are lost; each raw file keeps those written before.",
                                 secondsText(m_dwRawDiskLimit).c_str());
        return false;
    }
    return m_pRawQueue->Unload();
}

// ---- opening and closing ------------------------------------------------------------------

bool CMSIO::OpenRawOutput(const std::string& rawFileName, double runTime, bool hostFile) {
    if (m_DataLock.HeldByCurrentThread() || m_MethodLock.HeldByCurrentThread()) {
        zx::debugOutput("CMSIO: a raw file is not made under an engine lock.\n");
        return false;
    }
    unsigned output = 0;
    {
        CLightWeightCS data(m_DataLock);
        if (m_bRawOutputOpen) return rawFileName == m_strTuneRawFileName;
        output = queueRawOpen(rawFileName, runTime, hostFile, nullptr);
    }
    const bool done = WaitForRawOutput();
    CLightWeightCS data(m_DataLock);
    if (!done) rawOpenTooLate(output, diskTookTooLong());
    return rawOutputHeldFor(output);
}

std::string CMSIO::diskTookTooLong() const { return "the disk took more than " + secondsText(m_dwRawDiskLimit); }

bool CMSIO::rawOutputHeldFor(unsigned output) {
    CLightWeightCS data(m_DataLock);
    if (!m_bRawOutputOpen || m_nRawOutput != output || !m_bRawOutputMade) return false;
    m_bRawWriterHeld = true;
    return true;
}

void CMSIO::rawOpenTooLate(unsigned output, const std::string& reason) {
    CLightWeightCS data(m_DataLock);
    if (!m_bRawOutputOpen || m_nRawOutput != output || m_bRawOutputMade) return;
    RawOutcome late;
    late.kind = RawOutcome::kOpenFailed;
    late.output = output;
    late.fileName = m_strRawOutputName;
    late.hostFile = m_bRawOutputHostFile;
    late.reason = reason;
    rawOpenFailed(late);
    // Made after all: closed and removed (no run was set up on it).
    m_pRawQueue->Close(output, false, GetTickCount(), true);
    if (output == m_nRunOutput) preparationFileFailed(m_strRawOpenFailure);
}

unsigned CMSIO::queueRawOpen(const std::string& rawFileName, double runTime, bool hostFile, uint64_t* handedOver) {
    CLightWeightCS data(m_DataLock);
    m_bHostFileFlag = hostFile;
    RawOpenJob job;
    job.fileName = rawFileName;
    job.runTime = runTime;
    job.hostFile = hostFile;
    job.software = zx::toUtf16(CMSStrings::GetSoftwareVersion());
    job.model = zx::toUtf16(CMSStrings::GetInstrumentModel());
    job.instrument = CMSStrings::GetInstrumentId() == 1 ? u"Ondrelion" : u"Zorvexion";
    job.serial = zx::toUtf16(m_strSerialNumber);
    const bool tuneMode =
        !m_ControlBlocks.empty() && static_cast<int>(m_ControlBlocks[0].GetValue(MCBAcquMode)) == 0;
    if (!tuneMode && !m_ControlBlocks.empty()) {
        // The writer's questions about the method's scan events are answered
        // from the method as it stands now.
        auto answers = std::make_shared<RawScanEventAnswers>();
        answers->type = GetInstrumentTypeID();
        answers->blockCount = m_ControlBlocks.size();
        for (unsigned n = 0; n <= lastControl() && n < m_ControlBlocks.size(); ++n)
            answers->blocks.push_back(m_ControlBlocks[n]);
        for (unsigned row = 0; row <= lastScanEvent(); ++row) {
            RawScanEventAnswers::Row r;
            GetScanEventValue(row, SEControl, &r.block);
            GetScanEventValue(row, SEGroupFlag, &r.groupFlag);
            GetScanEventValue(row, SEGroupMembers, &r.groupMembers);
            GetScanEventValue(row, SELoMass, &r.lowMass);
            GetScanEventValue(row, SEHiMass, &r.highMass);
            answers->rows.push_back(r);
        }
        job.answers = std::move(answers);
    }
    m_strRawOpenFailure.clear();
    m_bRawWriteFailed = false;
    m_bRawWriteBroke = false;
    m_strRawWriteFailure.clear();
    m_nOutputScans = 0;
    m_dOutputLastTime = 0;
    m_nOutputOutOfOrder = 0;
    // The name of the file being written is this one's: never the last
    // run's. The writer gives its own once it has made it.
    m_strAcquisitionFileName = rawFileName;
    m_bRawOutputOpen = true;
    m_nRawOutput = ++m_nRawOutputsMade;
    m_bRawOutputMade = false;
    m_bRawOutputAsked = false;
    m_strRawOutputName = rawFileName;
    m_bRawOutputHostFile = hostFile;
    m_bRawDiskBehind = false;
    const uint64_t n = m_pRawQueue->Open(m_nRawOutput, std::move(job), GetTickCount());
    if (handedOver) *handedOver = n;
    return m_nRawOutput;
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
    queueRawClose();
    if (!m_DataLock.HeldByCurrentThread() && !m_MethodLock.HeldByCurrentThread()) WaitForRawOutput();
    return true;
}

void CMSIO::QueueFileWork(std::function<void()> work) {
    m_pRawQueue->Files(0, std::move(work), GetTickCount());
}

void CMSIO::queueRawClose() {
    CLightWeightCS data(m_DataLock);
    if (m_bRawOutputOpen && m_nOutputOutOfOrder > 0)
        CMSStrings::WriteLog(0, "Scans left out of %s for coming before the last one written: %u.",
                             zx::mapPath(m_strAcquisitionFileName).c_str(), m_nOutputOutOfOrder);
    m_nOutputOutOfOrder = 0;
    if (m_bRawOutputOpen) {
        // A host run given up before it ran leaves no empty raw file.
        const bool discard = m_nRawOutput == m_nRunOutput && m_bRunGivenUpDiscards && m_nOutputScans == 0;
        m_pRawQueue->Close(m_nRawOutput, m_bRunSaysRawClose, GetTickCount(), discard);
        m_bRawOutputOpen = false;
        m_bHostFileFlag = true;
    }
    m_bRawWriterHeld = false;
}

// ---- what came of the writer's work -----------------------------------------------------------

void CMSIO::serviceRawOutput() {
    CLightWeightCS data(m_DataLock);
    bool runClosed = false;
    if (m_pRawQueue->HasOutcomes()) {
        for (const RawOutcome& o : m_pRawQueue->TakeOutcomes()) {
            const bool current = m_bRawOutputOpen && o.output == m_nRawOutput;
            switch (o.kind) {
                case RawOutcome::kOpened:
                    if (current) {
                        m_bRawOutputMade = true;
                        m_strAcquisitionFileName = o.fileName;
                        if (o.output == m_nRunOutput) preparationFileMade();
                    }
                    break;
                case RawOutcome::kOpenFailed:
                    m_nRawOutputDone = std::max(m_nRawOutputDone, o.output);
                    rawOpenFailed(o);
                    if (o.output == m_nRunOutput) preparationFileFailed(m_strRawOpenFailure);
                    break;
                case RawOutcome::kWriteFailed:
                    // One that failed as it closed is said with its close.
                    if (current) rawWriteFailed(o.reason);
                    break;
                case RawOutcome::kFilesDone:
                    if (o.output != 0) preparationFilesRead(o.output);
                    break;
                case RawOutcome::kClosed:
                    m_nRawOutputDone = std::max(m_nRawOutputDone, o.output);
                    if (o.output == m_nRunOutput) {
                        m_nRunScansWritten = o.written;
                        m_strRunWriteFailure = o.writeFailure;
                    }
                    if (!o.completed) rawCloseFailed(o);
                    if (m_RunEnd.pending && o.output == m_RunEnd.output)
                        finishRunEnd();
                    else if (o.output == m_nRunOutput && o.runSaysIt)
                        runClosed = true;
                    break;
            }
        }
    }
    // The host run's output closed by the run's end: a run the instrument
    // and the host have seen end ends now (READYTODOWNLOAD), one whose file
    // could not be completed fails.
    if (runClosed && hostRunHoldsInstrument() && rawFileCompleted() && m_nReportedState == MSIO_VI_POSTRUN)
        stepHostRun(static_cast<int>(m_ControlBlocks[0].GetValue(MCBAcquControlRdbk)));
    // How far behind the disk is: the scan in hand was handed over this
    // long ago, other work was taken up this long ago (BusySince). A close
    // is not bounded: every scan of its file is written by then, and
    // nothing of the instrument waits for it (the run's end waits for it,
    // and says so).
    uint32_t since = 0;
    CRawWriter::Work work = CRawWriter::kWriting;
    const bool busy = m_pRawQueue->BusySince(&since, &work);
    // A preparation whose method and tune files the disk has not read (or
    // whose kept tune it has not written) within the bound is taken back;
    // the bound counts its own work alone, not its wait behind the work
    // handed over before it (the last run's file being completed).
    if (busy && work == CRawWriter::kFiles) {
        uint32_t own = 0;
        if (preparationWaits(&own) == PreparationWait::kOwnWork &&
            GetTickCount() - own >= m_dwRawDiskLimit)
            preparationFileFailed("The run's method and tune files could not be read: " + diskTookTooLong());
    } else if (busy && work != CRawWriter::kClosing && GetTickCount() - since >= m_dwRawDiskLimit)
        rawDiskBehind(work == CRawWriter::kWriting
                          ? "the disk fell more than " + secondsText(m_dwRawDiskLimit) + " behind the instrument"
                          : diskTookTooLong(),
                      work);
    if (m_bRawWriteBroke && !m_ControlBlocks.empty()) rawWriteBroke();
}

void CMSIO::rawOpenFailed(const RawOutcome& failed) {
    const bool current = m_bRawOutputOpen && failed.output == m_nRawOutput;
    if (current) {
        m_bRawOutputOpen = false;
        m_bRawWriterHeld = false;
        m_strAcquisitionFileName.clear();
        // A tune program's acquisition does not try (nor report) it again
        // until it has ended.
        if (m_bRawOutputAsked) m_bRawOpenFailed = true;
    }
    if (failed.output == m_nRawOutputMadeAgain) {
        // The same file is being made again: what becomes of that creation
        // is said, once.
        zx::debugOutput("The raw file " + zx::mapPath(failed.fileName) +
                        " could not be created before it was made again: " + failed.reason + "\n");
        return;
    }
    if (failed.moduleError) {
        m_strRawOpenFailure = failed.moduleError == kErrRawscribeVersion ? kRawscribeVersion : kRawscribeMissing;
        PostAppThreadMessage(kMsgDisplayBaloonIcon, 3, m_strRawOpenFailure);
        return;
    }
    // A writer that says what failed (no space, a file another server
    // writes, a component it could not create) is quoted, to the tune
    // program, the host (PrepareForRun's failure) and the error log;
    // otherwise the file itself could not be made. A host run's preparation
    // says it in the error log as it is taken back (preparationFileFailed).
    const bool described = !failed.reason.empty();
    const bool preparation = failed.output == m_nRunOutput && m_bRunFilePending &&
                             m_PendingPreparation && m_PendingPreparation->filesRead &&
                             !m_PendingPreparation->takenBack;
    if (current) {
        SetValue(0, MCBAcquControl, MSIO_VI_POSTRUN);
        setSourceSaverDisabled(false);
    }
    const std::string path = zx::mapPath(failed.fileName);
    if (failed.hostFile)
        PostAppThreadMessage(kMsgUIMessageBox, 0,
                             described ? zx::cformat(kWriterFailed, path.c_str(), failed.reason.c_str())
                                       : std::string(kRawFileFailed));
    if (described) {
        m_strRawOpenFailure =
            zx::cformat("The raw file %s could not be created: %s", path.c_str(), failed.reason.c_str());
        if (!preparation) CMSStrings::WriteLog(0, "%s.", m_strRawOpenFailure.c_str());
    } else {
        m_strRawOpenFailure = kRawFileFailed;
        zx::debugOutput("The raw file " + path + " could not be created\n");
    }
}

void CMSIO::rawCloseFailed(const RawOutcome& closed) {
    const std::string failure = "the raw file could not be completed: " + closed.reason;
    if (closed.runSaysIt) {
        // The run's end says it, with where the scans are.
        m_strRawCloseReason = closed.reason;
        m_strRawCloseFailure = failure;
        m_strRawCloseNote = closed.note;
        return;
    }
    // No run's end says it: said here, once. An acquisition whose write failed
    // says that failure in its own box; the close adds where the scans are.
    if (closed.writeFailure.empty()) {
        CMSStrings::WriteLog(0, "The acquisition failed: %s; the file is %s.", failure.c_str(), closed.path.c_str());
        PostAppThreadMessage(kMsgUIMessageBox, 0,
                             zx::cformat(kWriteFailed, closed.path.c_str(),
                                         (failure + (closed.note.empty() ? "" : "\n") + closed.note).c_str()));
    }
    if (!closed.note.empty()) CMSStrings::WriteLog(0, "%s", closed.note.c_str());
}

void CMSIO::rawDiskBehind(const std::string& reason, int work) {
    if (std::exchange(m_bRawDiskBehind, true)) return;
    const char* what = work == CRawWriter::kCreating ? "created" : work == CRawWriter::kWriting ? "written" : "completed";
    const std::string failure = std::string("the raw file could not be ") + what + ": " + reason;
    // A preparation whose file the disk has not made is taken back.
    if (m_bRunFilePending && m_PendingPreparation) {
        rawOpenTooLate(m_nRunOutput, reason);
        return;
    }
    // A host run whose file is not closed yet fails at once with the
    // disk's reason; the scans handed over before are still written.
    if (m_nRunMode == MSIO_ACQU_ACQUISITION && (m_RunEnd.pending || hostRunHoldsInstrument()) && !runOutputClosed()) {
        m_bRawWriteFailed = true;
        if (!m_RunEnd.pending) {
            failRun(MSIO_VI_ERROR, failure.c_str(), true);
        } else if (!m_RunEnd.reported) {
            if (m_RunEnd.whole) {
                m_RunEnd.whole = false;
                m_RunEnd.state = MSIO_VI_NOTCONNECTED;
            }
            m_RunEnd.why += "; " + failure;
            m_RunEnd.saysWhy = true;
        }
        reportRunEnd();
        return;
    }
    if (!m_bRawOutputOpen) {
        zx::debugOutput("CMSIO: " + failure + ".\n");
        return;
    }
    if (!m_bRawOutputMade) {
        // A tune program's acquisition whose file is not made: as one that
        // could not be made (the writer closes it once it is).
        rawOpenTooLate(m_nRawOutput, reason);
        return;
    }
    rawWriteFailed(reason);
}

// ---- records and scans -------------------------------------------------------------------------

bool CMSIO::WriteRawScan(unsigned scanEvent, const unsigned char* data, unsigned long size,
                         MBS_ScanIndex* index, const CMSIOControlBlock& cb) {
    CLightWeightCS lock(m_DataLock);
    if (!m_bRawOutputOpen || !index) return false;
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
    // The scans waiting for the disk are bounded: past that, the disk is
    // too slow for the instrument.
    if (m_pRawQueue->ScanBytes() + size > m_nRawQueueLimit) {
        rawDiskBehind("the disk fell more than " + bytesText(m_nRawQueueLimit) + " behind the instrument",
                      CRawWriter::kWriting);
        return false;
    }
    RawScanJob job;
    job.scanEvent = scanEvent;
    job.data.assign(data, data + size);
    job.index = *index;
    job.block = cb;
    job.identity = GetIdentity();
    m_pRawQueue->Scan(m_nRawOutput, std::move(job), GetTickCount());
    ++m_nRunScans;
    ++m_nOutputScans;
    m_dOutputLastTime = index->m_dStartTime;
    return true;
}

void CMSIO::rawWriteFailed(const std::string& reason) {
    m_strRawWriteFailure = reason.empty() ? std::string("the writer refused the scan") : reason;
    m_bRawWriteFailed = true;
    m_bRawWriteBroke = true;
}

bool CMSIO::rawWriteBroke() {
    if (!std::exchange(m_bRawWriteBroke, false)) return false;
    const std::string why = "the raw file could not be written: " + m_strRawWriteFailure;
    if (m_nRunMode == MSIO_ACQU_ACQUISITION) {
        // A host run's end that waits for its file says it with the close.
        if (hostRunHoldsInstrument()) failRun(MSIO_VI_ERROR, why.c_str(), true);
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
        if (block < m_ControlBlocks.size() && m_bRawOutputOpen && !data.empty() &&
            static_cast<int>(m_ControlBlocks[block].GetValue(CBPeakFormat)) == MSIO_PEAK_MCA) {
            MBS_ScanIndex index = se.GetScanIndex();
            index.m_dStartTime = t;
            CMSIOControlBlock cb = m_ControlBlocks[block];
            cb.CopyMasterRecords(m_ControlBlocks[0]);
            WriteRawScan(i, data.data(), data.size(), &index, cb);
        }
        se.EmptyInternalScanData();
    }
    queueRawClose();
    m_bAcquiring = false;
}

