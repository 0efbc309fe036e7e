// The raw output's writer: a thread of its own that does every disk
// operation of the raw files the engine writes (loading the raw data writer
// module, a file's creation, each scan with its records, its close), in the
// order they were handed to it. The engine hands work over under its data
// lock and never waits for it there: the thread that reads the instrument
// never waits for the disk.
//
// The writer takes no lock of the engine and reads nothing of it: what a
// job needs (the scan and its records, the answers to the questions the
// raw data writer asks about the method's scan events) comes with the job.
// The raw data writer's objects of a file are used by this thread alone,
// from its creation to its close. What came of the work (a file made or
// not, a write refused, a file closed complete or not) waits, in order,
// until the engine takes it (takeOutcomes); the wake function is called
// whenever some is there.
//
// The work waiting is bounded by the engine (scansBytes and busySince give
// how far the disk is behind).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostbridge/MbsCore.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIdentity.h"

struct IXRawStore;
struct IXVirMS;

// The answers to the raw data writer's questions about the method's scan
// events (its scan event table), as the engine's method stood when the
// file was asked for.
struct RawScanEventAnswers {
    // The instrument type (0 LC, 1 GC, -1 none known).
    int type = -1;
    // The control blocks the engine has, and those in use (0 ... last
    // control block).
    size_t blockCount = 0;
    std::vector<CMSIOControlBlock> blocks;
    // Per scan event in use: its control block, group flag, group
    // members, low and high mass.
    struct Row {
        double block = 0, groupFlag = 0, groupMembers = 0, lowMass = 0, highMass = 0;
    };
    std::vector<Row> rows;
    // 0 when it answered (value set); the writer's "not available" else.
    // The block of the row asked for last with key 0 answers for the
    // block's questions that follow.
    int32_t answer(int32_t row, int32_t index, int32_t key, double* value);

  private:
    unsigned block_ = 0;
};

// One scan for the file: its points or peaks, its index, the control block
// it ran on (with the run's master values) and the instrument's identity.
struct RawScanJob {
    unsigned scanEvent = 0;
    std::vector<uint8_t> data;
    MBS_ScanIndex index{};
    CMSIOControlBlock block;
    CMSIdentity identity;
};

// What a file is created with.
struct RawOpenJob {
    std::string fileName;  // as the engine names it
    double runTime = 0;
    bool hostFile = true;  // a raw file (IXRawStore) besides the writer
    std::u16string instrument, model, software, serial;
    // Null: no scan event table (a tune acquisition).
    std::shared_ptr<RawScanEventAnswers> answers;
};

// What came of the writer's work for one output.
// Why the raw data writer's module cannot serve (RawOutcome::moduleError).
constexpr uint32_t kErrRawscribeMissing = 58005;  // it could not be loaded
constexpr uint32_t kErrRawscribeVersion = 58006;  // a version without the methods

struct RawOutcome {
    // kFilesDone: other disk work (Files) is done; output is its token.
    enum Kind { kOpened, kOpenFailed, kWriteFailed, kClosed, kFilesDone } kind = kOpened;
    unsigned output = 0;
    std::string fileName;  // kOpened: the name the raw data writer gave it; else the name asked for
    bool hostFile = true;
    // kOpenFailed: the module could not be loaded (58005) or is of a
    // version without the methods (58006); 0 when the file could not be made.
    uint32_t moduleError = 0;
    // The raw data writer's reason (kOpenFailed: empty when it said none).
    std::string reason;
    // kClosed: whether the file was completed; where its scans are when
    // not (empty when its log is not there beside it); the file's path;
    // the scans written to it; the reason of its first refused write; and
    // whether the run's own end closed it.
    bool completed = true;
    std::string note;
    std::string path;
    unsigned written = 0;
    std::string writeFailure;
    bool runSaysIt = false;
};

class CRawWriter {
  public:
    // A writer with its thread running; wake is called (on the writer's
    // thread) whenever an outcome is there.
    static std::shared_ptr<CRawWriter> Start(std::function<void()> wake);
    ~CRawWriter();
    CRawWriter(const CRawWriter&) = delete;
    CRawWriter& operator=(const CRawWriter&) = delete;

    // The work handed over; each answers its number in the writer's order
    // (Done tells when it is done). A new output's number is its open's.
    uint64_t Open(unsigned output, RawOpenJob job, uint32_t now);
    uint64_t Scan(unsigned output, RawScanJob job, uint32_t now);
    // discard: the file was made for an acquisition that was given up
    // before it was made (a preparation that waited past the disk's bound):
    // once closed it is removed, and leaves no empty raw file behind.
    uint64_t Close(unsigned output, bool runSaysIt, uint32_t now, bool discard = false);
    // Other disk work of the engine (the files of a run's preparation and
    // of its roll-back: its method file read, the tune kept for the run
    // written): done in its turn, with no engine lock; its outcome
    // (kFilesDone) carries the token.
    uint64_t Files(unsigned token, std::function<void()> work, uint32_t now);

    // The number of the last work handed over, and whether the work up to
    // that number is done.
    uint64_t LastHandedOver();
    uint64_t DoneCount();
    // Waits until the work up to number is done, or until giveUp()
    // (asked every 50 ms) holds; true when done.
    bool WaitDone(uint64_t number, const std::function<bool()>& giveUp);

    // How far the disk is behind: the bytes of the scans waiting, and the
    // work in hand (the oldest not done; false when the writer has nothing
    // to do): since when it is waited for, what it is and its number. A
    // scan is waited for since it was handed over (the disk is that far
    // behind the instrument); any other work since the writer took it up:
    // its wait behind the work before it (a close, which has no bound, or
    // another's files) is not its own.
    enum Work { kCreating, kWriting, kClosing, kFiles };
    size_t ScanBytes();
    bool BusySince(uint32_t* since, Work* work, uint64_t* number = nullptr);

    bool HasOutcomes() const { return m_bOutcomes.load(); }
    std::vector<RawOutcome> TakeOutcomes();

    // Unloads the raw data writer module once nothing is left to do and no
    // file is open; false (left loaded) when that does not hold.
    bool Unload();
    // Ends the thread once its work is done, waiting for it at most until
    // giveUp() holds (asked every 50 ms). A thread that the disk holds
    // longer is left to end on its own; the wake function is not called
    // again either way, and no call of it is still running on return.
    void Stop(const std::function<bool()>& giveUp);

  private:
    CRawWriter() = default;
    struct Job;
    struct Output;
    struct Module;
    void Run();
    uint64_t push(Job job);
    void doOpen(Job& job);
    void doScan(Job& job);
    void doClose(Job& job);
    void writeFailed();
    void writeRecordHeaders(const CMSIOControlBlock& cb, const CMSIdentity& id);
    void outcome(RawOutcome o);

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<Job> m_Jobs;
    uint64_t m_nHandedOver = 0, m_nDone = 0;
    bool m_bBusy = false;
    uint32_t m_dwBusySince = 0;
    Work m_BusyWork = kWriting;
    size_t m_nScanBytes = 0;
    bool m_bStop = false;
    std::vector<RawOutcome> m_Outcomes;
    std::atomic<bool> m_bOutcomes{false};
    // Called under its own lock, so that once Stop has cleared it no call
    // is still running (the engine closes what it wakes).
    std::mutex m_WakeLock;
    std::function<void()> m_Wake;
    std::thread m_Thread;

    // The writer's thread alone (and Unload once it is idle).
    std::shared_ptr<Module> m_pModule;
    std::unique_ptr<Output> m_pOutput;  // the file open now
};
