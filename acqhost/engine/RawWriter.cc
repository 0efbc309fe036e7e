#include "acqhost/engine/RawWriter.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/ElapsedTicks.h"
#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "rawscribe/Rawscribe.h"
#include "tunecal/FilePath.h"

namespace {

constexpr int kFileNameChars = 260;
constexpr int32_t kNotAvailable = static_cast<int32_t>(0x80004005);  // E_FAIL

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

// The answers of the creation in hand on this thread (the callback has no
// argument of its own).
thread_local RawScanEventAnswers* tAnswers = nullptr;

int32_t scanEventCallback(int32_t row, int32_t index, int32_t key, double* value) {
    if (!tAnswers || !value) return kNotAvailable;
    return tAnswers->answer(row, index, key, value);
}

bool isMaster(int member) { return member >= MCBFirst && member <= MCBLast; }

}  // namespace

// ---- the questions about the method's scan events -------------------------------------------

int32_t RawScanEventAnswers::answer(int32_t row, int32_t index, int32_t key, double* value) {
    if (blocks.empty()) return kNotAvailable;
    // As the engine reads its values: 0 for a member or block it does not
    // give, master members from block 0.
    auto cbValue = [&](int member) {
        if (member < 0 || member >= CBMembers || block_ >= blocks.size()) return 0.0;
        if (!CMSIOControlBlock::GetMemberProps(member).getter) return 0.0;
        return blocks[isMaster(member) ? 0 : block_].GetValue(member);
    };
    const Row none;
    const Row& r = row >= 0 && size_t(row) < rows.size() ? rows[size_t(row)] : none;
    const bool gc = type == MSIO_TYPE_GC;
    const int format = static_cast<int>(cbValue(CBPeakFormat));
    switch (key) {
        case 0: {
            if (row < 0 || size_t(row) >= rows.size()) return kNotAvailable;
            if (!(r.block >= 0) || r.block >= double(blockCount)) return kNotAvailable;
            block_ = static_cast<unsigned>(r.block);
            if (type == -1) return kNotAvailable;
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
            const int flag = static_cast<int>(r.groupFlag);
            *value = flag == 0 ? 1 : flag == 1 ? r.groupMembers : flag;
            return 0;
        }
        case 11: *value = r.lowMass; return 0;
        case 12: *value = r.highMass; return 0;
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

// ---- the writer's state ---------------------------------------------------------------------

struct CRawWriter::Job {
    enum Kind { kOpen, kScan, kClose, kFiles } kind;
    unsigned output;
    uint32_t handedOver;
    size_t bytes;  // a scan's
    Job(Kind k, unsigned out, uint32_t at = 0, size_t scanBytes = 0)
        : kind(k), output(out), handedOver(at), bytes(scanBytes) {}
    RawOpenJob open;
    RawScanJob scan;
    bool runSaysIt = false;
    bool discard = false;
    std::function<void()> files;
};

namespace {
CRawWriter::Work workOf(int kind) {
    switch (kind) {
        case 0: return CRawWriter::kCreating;
        case 1: return CRawWriter::kWriting;
        case 2: return CRawWriter::kClosing;
        default: return CRawWriter::kFiles;
    }
}
}  // namespace

struct CRawWriter::Module {
    void* handle = nullptr;
    CreateRawFileFn createRawFile = nullptr;
    GetRawFileNameFn getRawFileName = nullptr;
    GetVirtualMSFileNameFn getVirtualMSFileName = nullptr;
    CloseRawFileFn closeRawFile = nullptr;
    WriteRawScanAndIndexFn writeRawScanAndIndex = nullptr;
};

// The file open now and its records.
struct CRawWriter::Output {
    unsigned id = 0;
    std::string fileName;
    IXRawStore* file = nullptr;
    IXVirMS* writer = nullptr;
    bool headersWritten = false;
    bool failed = false;  // a write was refused: nothing more goes to the file
    std::string writeFailure;
    unsigned written = 0;
    unsigned tuneRecords = 0, tuneRecordLimit = 1;
    unsigned long statusRecordSize = 0, tuneRecordSize = 0;
    std::vector<int> statusMembers, tuneMembers;
};

std::shared_ptr<CRawWriter> CRawWriter::Start(std::function<void()> wake) {
    std::shared_ptr<CRawWriter> w(new CRawWriter);
    w->m_Wake = std::move(wake);
    // The thread keeps the writer while it runs: one the disk holds past
    // the engine's end finishes on its own.
    w->m_Thread = std::thread([self = w] { self->Run(); });
    return w;
}

CRawWriter::~CRawWriter() {
    if (m_Thread.joinable()) {
        if (m_Thread.get_id() == std::this_thread::get_id())
            m_Thread.detach();
        else
            m_Thread.join();
    }
}

uint64_t CRawWriter::push(Job job) {
    std::lock_guard lock(m_Lock);
    if (job.kind == Job::kScan) m_nScanBytes += job.bytes;
    m_Jobs.push_back(std::move(job));
    m_Changed.notify_all();
    return ++m_nHandedOver;
}

uint64_t CRawWriter::Open(unsigned output, RawOpenJob open, uint32_t now) {
    Job job{Job::kOpen, output, now};
    job.open = std::move(open);
    return push(std::move(job));
}

uint64_t CRawWriter::Scan(unsigned output, RawScanJob scan, uint32_t now) {
    Job job{Job::kScan, output, now, scan.data.size()};
    job.scan = std::move(scan);
    return push(std::move(job));
}

uint64_t CRawWriter::Close(unsigned output, bool runSaysIt, uint32_t now, bool discard) {
    Job job{Job::kClose, output, now};
    job.runSaysIt = runSaysIt;
    job.discard = discard;
    return push(std::move(job));
}

uint64_t CRawWriter::Files(unsigned token, std::function<void()> work, uint32_t now) {
    Job job{Job::kFiles, token, now};
    job.files = std::move(work);
    return push(std::move(job));
}

uint64_t CRawWriter::LastHandedOver() {
    std::lock_guard lock(m_Lock);
    return m_nHandedOver;
}

uint64_t CRawWriter::DoneCount() {
    std::lock_guard lock(m_Lock);
    return m_nDone;
}

bool CRawWriter::WaitDone(uint64_t number, const std::function<bool()>& giveUp) {
    std::unique_lock lock(m_Lock);
    for (;;) {
        if (m_nDone >= number) return true;
        if (m_Changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return m_nDone >= number; })) return true;
        lock.unlock();
        const bool stop = giveUp && giveUp();
        lock.lock();
        if (stop) return m_nDone >= number;
    }
}

size_t CRawWriter::ScanBytes() {
    std::lock_guard lock(m_Lock);
    return m_nScanBytes;
}

bool CRawWriter::BusySince(uint32_t* since, Work* work, uint64_t* number) {
    std::lock_guard lock(m_Lock);
    uint32_t from = m_dwBusySince;
    Work what = m_BusyWork;
    if (!m_bBusy) {
        // The next work, while the thread has not taken it yet: it was
        // handed to a writer that had nothing to do (the thread takes the
        // next work as soon as it is done with one).
        if (m_Jobs.empty()) return false;
        const Job& next = m_Jobs.front();
        from = next.handedOver;
        what = workOf(next.kind);
    }
    if (since) *since = from;
    if (work) *work = what;
    // The work is done in the order handed over.
    if (number) *number = m_nDone + 1;
    return true;
}

std::vector<RawOutcome> CRawWriter::TakeOutcomes() {
    std::lock_guard lock(m_Lock);
    m_bOutcomes = false;
    return std::exchange(m_Outcomes, {});
}

void CRawWriter::outcome(RawOutcome o) {
    {
        std::lock_guard lock(m_Lock);
        m_Outcomes.push_back(std::move(o));
        m_bOutcomes = true;
    }
    std::lock_guard wake(m_WakeLock);
    if (m_Wake) m_Wake();
}

bool CRawWriter::Unload() {
    std::lock_guard lock(m_Lock);
    if (m_bBusy || !m_Jobs.empty() || m_pOutput) return false;
    if (m_pModule && m_pModule->handle && dlclose(m_pModule->handle) != 0)
        zx::debugOutput("Rawscribe.DLL could not be unloaded.\n");
    m_pModule.reset();
    return true;
}

void CRawWriter::Stop(const std::function<bool()>& giveUp) {
    {
        std::lock_guard wake(m_WakeLock);
        m_Wake = nullptr;
    }
    {
        std::lock_guard lock(m_Lock);
        m_bStop = true;
        m_Changed.notify_all();
    }
    std::unique_lock lock(m_Lock);
    for (;;) {
        if (!m_bBusy && m_Jobs.empty()) break;
        m_Changed.wait_for(lock, std::chrono::milliseconds(50));
        if (!m_bBusy && m_Jobs.empty()) break;
        lock.unlock();
        const bool stop = giveUp && giveUp();
        lock.lock();
        if (stop) break;
    }
    const bool idle = !m_bBusy && m_Jobs.empty();
    lock.unlock();
    if (!m_Thread.joinable() || m_Thread.get_id() == std::this_thread::get_id()) return;
    if (idle)
        m_Thread.join();
    else
        m_Thread.detach();  // the disk holds it: it ends once its work is done
}

// ---- the thread ------------------------------------------------------------------------------

void CRawWriter::Run() {
    std::unique_lock lock(m_Lock);
    for (;;) {
        m_Changed.wait(lock, [&] { return m_bStop || !m_Jobs.empty(); });
        if (m_Jobs.empty()) break;  // stopped with nothing left to do
        Job job = std::move(m_Jobs.front());
        m_Jobs.pop_front();
        m_bBusy = true;
        // A scan is behind the instrument since it was handed over; other
        // work waits for the disk from now on.
        m_dwBusySince = job.kind == Job::kScan ? job.handedOver : GetTickCount();
        m_BusyWork = workOf(job.kind);
        lock.unlock();
        switch (job.kind) {
            case Job::kOpen: doOpen(job); break;
            case Job::kScan: doScan(job); break;
            case Job::kClose: doClose(job); break;
            case Job::kFiles: {
                if (job.files) job.files();
                RawOutcome done;
                done.kind = RawOutcome::kFilesDone;
                done.output = job.output;
                outcome(std::move(done));
                break;
            }
        }
        lock.lock();
        if (job.kind == Job::kScan) m_nScanBytes -= std::min(m_nScanBytes, job.bytes);
        m_bBusy = false;
        ++m_nDone;
        m_Changed.notify_all();
    }
    // Whatever is still open when the engine ends is closed.
    if (m_pOutput) {
        lock.unlock();
        Job close{Job::kClose, m_pOutput->id};
        doClose(close);
    }
}

void CRawWriter::doOpen(Job& job) {
    const RawOpenJob& o = job.open;
    RawOutcome out;
    out.kind = RawOutcome::kOpenFailed;
    out.output = job.output;
    out.fileName = o.fileName;
    out.hostFile = o.hostFile;
    // One file at a time: one still open is closed first.
    if (m_pOutput) {
        Job close{Job::kClose, m_pOutput->id};
        doClose(close);
    }
    if (!m_pModule) {
        const std::string path = zx::com::moduleFilePath("Rawscribe.DLL");
        void* h = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            zx::debugOutput("Rawscribe.DLL could not be loaded.\n");
            out.moduleError = kErrRawscribeMissing;
            return outcome(std::move(out));
        }
        auto m = std::make_shared<Module>();
        m->handle = h;
        m->createRawFile = reinterpret_cast<CreateRawFileFn>(dlsym(h, "CreateRawFile"));
        m->getRawFileName = reinterpret_cast<GetRawFileNameFn>(dlsym(h, "GetRawFileName"));
        m->getVirtualMSFileName = reinterpret_cast<GetVirtualMSFileNameFn>(dlsym(h, "GetVirtualMSFileName"));
        m->closeRawFile = reinterpret_cast<CloseRawFileFn>(dlsym(h, "CloseRawFile"));
        m->writeRawScanAndIndex = reinterpret_cast<WriteRawScanAndIndexFn>(dlsym(h, "WriteRawScanAndIndex"));
        if (!m->createRawFile || !m->getRawFileName || !m->getVirtualMSFileName || !m->closeRawFile ||
            !m->writeRawScanAndIndex) {
            dlclose(h);
            out.moduleError = kErrRawscribeVersion;
            return outcome(std::move(out));
        }
        m_pModule = std::move(m);
    }
    const std::u16string name = zx::toUtf16(o.fileName);
    // What the writer reports about a failure, and nothing older.
    zx::com::clearErrorInfo();
    IXRawStore* rawFile = nullptr;
    IXVirMS* writer = nullptr;
    tAnswers = o.answers.get();
    int created = 0;
    if (o.hostFile) {
        std::string messages;
        CheckFilePath(o.fileName, messages);  // makes a missing folder
        created = m_pModule->createRawFile(name.c_str(), &rawFile, &writer, o.runTime, o.instrument.c_str(),
                                           o.model.c_str(), o.software.c_str(), o.serial.c_str(),
                                           o.answers ? scanEventCallback : nullptr);
    } else {
        created = m_pModule->createRawFile(name.c_str(), nullptr, &writer, o.runTime, o.instrument.c_str(),
                                           o.model.c_str(), o.software.c_str(), o.serial.c_str(),
                                           o.answers ? scanEventCallback : nullptr);
    }
    tAnswers = nullptr;
    if (created && writer) {
        char16_t buffer[kFileNameChars] = {};
        if (rawFile)
            m_pModule->getRawFileName(rawFile, buffer, kFileNameChars);
        else
            m_pModule->getVirtualMSFileName(writer, buffer, kFileNameChars);
        m_pOutput = std::make_unique<Output>();
        m_pOutput->id = job.output;
        m_pOutput->file = rawFile;
        m_pOutput->writer = writer;
        m_pOutput->fileName = zx::toUtf8(buffer);
        out.kind = RawOutcome::kOpened;
        out.fileName = m_pOutput->fileName;
        return outcome(std::move(out));
    }
    // A writer that says what failed (no space, a file another server
    // writes, a component it could not create) is quoted; otherwise the
    // file itself could not be made.
    zx::com::ErrorInfo why;
    if (zx::com::takeErrorInfo(&why)) out.reason = why.description;
    if (rawFile || writer) m_pModule->closeRawFile(rawFile, writer);
    outcome(std::move(out));
}

void CRawWriter::writeFailed() {
    Output& o = *m_pOutput;
    zx::com::ErrorInfo why;
    const std::string reason = zx::com::takeErrorInfo(&why) && !why.description.empty()
                                   ? why.description
                                   : std::string("the writer refused the scan");
    o.failed = true;
    o.writeFailure = reason;
    RawOutcome out;
    out.kind = RawOutcome::kWriteFailed;
    out.output = o.id;
    out.fileName = o.fileName;
    out.reason = std::move(reason);
    outcome(std::move(out));
}

void CRawWriter::writeRecordHeaders(const CMSIOControlBlock& cb, const CMSIdentity& id) {
    Output& o = *m_pOutput;
    IXVirMS* w = o.writer;
    o.statusMembers.clear();
    o.tuneMembers.clear();
    for (int m = 0; m < CBMembers; ++m) {
        if (!cb.IsAvailable(m, id.GetSystemID(), id.GetSourceID(), id.GetDetectorID())) continue;
        if (CMSIOControlBlock::RequiredForStatusLog(m)) o.statusMembers.push_back(m);
        if (CMSIOControlBlock::RequiredForTuneLog(m)) o.tuneMembers.push_back(m);
    }
    w->SetStatusLogHeaderNumFields(static_cast<LONG>(o.statusMembers.size()));
    w->SetTuneDataHeaderNumFields(static_cast<LONG>(std::size(kFixedTuneFields) + o.tuneMembers.size()));
    LONG index = 0;
    for (const FixedTuneField& f : kFixedTuneFields) {
        std::u16string label = zx::toUtf16(f.label);
        w->SetTuneDataHeaderField(index++, label.data(), f.type, f.precision);
    }
    LONG statusIndex = 0;
    for (int m = 0; m < CBMembers; ++m) {
        const bool status = std::find(o.statusMembers.begin(), o.statusMembers.end(), m) != o.statusMembers.end();
        const bool tune = std::find(o.tuneMembers.begin(), o.tuneMembers.end(), m) != o.tuneMembers.end();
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
    o.statusRecordSize = statusSize;
    o.tuneRecordSize = tuneSize;
}

void CRawWriter::doScan(Job& job) {
    // A scan of a file that could not be made, or after a write that
    // failed, goes nowhere: the file keeps the scans before, whole and
    // without a gap.
    if (!m_pOutput || m_pOutput->id != job.output || m_pOutput->failed) return;
    Output& o = *m_pOutput;
    RawScanJob& s = job.scan;
    IXVirMS* w = o.writer;
    zx::com::clearErrorInfo();
    // The first write the writer refuses ends this scan (and the output).
    auto refused = [&](HRESULT hr) {
        if (SUCCEEDED(hr)) return false;
        writeFailed();
        return true;
    };
    s.index.m_nlScanTypeIndex = static_cast<int32_t>(s.scanEvent);
    const bool first = !o.headersWritten;
    if (first) writeRecordHeaders(s.block, s.identity);

    // The records are sized from the fields they carry; a writer whose
    // record size differs would read past them or leave a gap.
    unsigned long statusBytes = 0;
    for (int m : o.statusMembers) statusBytes += CMSIOControlBlock::SizeOfGenericDataType(m);
    unsigned long tuneBytes = kFixedTuneBytes;
    for (int m : o.tuneMembers) tuneBytes += CMSIOControlBlock::SizeOfGenericDataType(m);

    if (o.tuneRecords < o.tuneRecordLimit) {
        ++o.tuneRecords;
        if (tuneBytes == o.tuneRecordSize) {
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
            for (int m : o.tuneMembers) s.block.AddMemberValueToDataList(cursor, m);
            if ((first && refused(w->WriteTuneDataHeader())) || refused(w->WriteTuneData(record.data()))) return;
        }
    }

    if (statusBytes == o.statusRecordSize) {
        std::vector<uint8_t> record(statusBytes);
        uint8_t* cursor = record.data();
        for (int m : o.statusMembers) s.block.AddMemberValueToDataList(cursor, m);
        // Stamped with the scan's own start time, not with the run time read
        // back when the upload arrived: a SIM group comes whole after its
        // last member, and the host finds a scan's record by the scan's time.
        if ((first && refused(w->WriteStatusLogHeader())) ||
            refused(w->WriteStatusLog(statusLogTime(s.index.m_dStartTime), record.data())))
            return;
    }
    o.headersWritten = true;

    MBS_ScanIndex copy = s.index;
    copy.m_ulDataOffset = 0;
    // The file numbers its scans 1, 2, 3 ... in the order written. The
    // instrument counts every member of a SIM group, which the file keeps as
    // one scan, so its numbers would leave gaps that a host walking from the
    // first scan to the last cannot step over.
    LONG written = 0;
    if (SUCCEEDED(w->get_NumSpectra(&written)) && written >= 0 && written < INT32_MAX)
        copy.m_nScanNumber = written + 1;
    if (m_pModule->writeRawScanAndIndex(w, static_cast<int>(s.scanEvent), s.data.data(),
                                        static_cast<LONG>(s.data.size()), &copy))
        ++o.written;
    else
        writeFailed();
}

void CRawWriter::doClose(Job& job) {
    RawOutcome out;
    out.kind = RawOutcome::kClosed;
    out.output = job.output;
    out.runSaysIt = job.runSaysIt;
    if (!m_pOutput || m_pOutput->id != job.output) {
        // Never made: nothing to close.
        return outcome(std::move(out));
    }
    std::unique_ptr<Output> o = std::move(m_pOutput);
    out.fileName = o->fileName;
    out.path = zx::mapPath(o->fileName);
    out.written = o->written;
    out.writeFailure = o->writeFailure;
    // What the writer says about a file it could not complete, and
    // nothing older.
    zx::com::clearErrorInfo();
    out.completed = m_pModule->closeRawFile(o->file, o->writer) != 0;
    if (job.discard && out.completed) {
        std::error_code ec;
        for (const char* part : {"", "-wal", "-shm"}) std::filesystem::remove(out.path + part, ec);
    }
    if (!out.completed) {
        zx::com::ErrorInfo why;
        out.reason = zx::com::takeErrorInfo(&why) && !why.description.empty()
                         ? why.description
                         : std::string("the writer could not finish it");
        // Where the scans are, when the file is there with its log beside it
        // (a file removed under its writer has neither).
        std::error_code ec;
        if (std::filesystem::exists(out.path, ec) && std::filesystem::exists(out.path + "-wal", ec))
            out.note = zx::cformat("The scans of %s are in the log beside it (%s-wal) until there is room.",
                                   out.path.c_str(), std::filesystem::path(out.path).filename().c_str());
    }
    outcome(std::move(out));
}
