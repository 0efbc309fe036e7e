// The host file library: raw files of the data system, written while an
// acquisition runs and read back by the bridge's objects. Only the bridge
// calls it.
//
// A raw file is one SQLite database (journal mode WAL, rule 3). Its tables hold the
// file header, the sequence row and the user labels, the controllers
// (device type and number) with their run headers and instrument identities,
// the status-log, tune-data and trailer headers and records, the error log,
// the method scan events, one scan index per scan (by scan number and by
// start time) with its data packets, and the stored instrument methods.
// Every statement binds its values; no text of a caller becomes SQL.
//
// Rules of this library (the callers fix the rest):
//  1. Creating (CRawfile mode 1) replaces a file that exists at the path,
//     with its -wal and -shm companions. The new file's tables, header and
//     sequence row (and, when a writer makes the file, its controller with
//     run header and identity) are made in one transaction, in a hidden
//     file beside the name that is synced and then renamed to it: the name
//     holds no file or one that opens, whenever the process is killed.
//     When any step fails the connection is closed and the half-made file
//     is removed. A writer that joins an existing file commits its
//     controller at once, so the file opens with it from then on.
//     A file that a store of any process has open for writing (a raw file
//     in mode 1 or a writer) is claimed by a lock beside it: it is never
//     replaced or removed, and a second store that would write it fails.
//     A writer whose file was removed all the same (by hand) fails at its
//     next write.
//  2. Within one process, a CRawfile in mode 1 and the CVirtualMS writers of
//     the same path (compared as absolute paths) share one open store, so a
//     save of the raw file also commits what the writers wrote. Calls on
//     the objects that share a store are serialised, so they may run on
//     different threads. A writer
//     opened on a path that no raw file object of the process holds opens
//     the existing file for writing, or creates it (rule 1) when missing.
//  3. Commit points: every scan index written ends a transaction (the
//     scan's packets and index and the records written since the last
//     commit). The run header row is written with the first scan and every
//     64th after it, with every setting, and at the end of a writer, not
//     with every record; readers add the scans indexed since (at most 64)
//     and the records written since to it, so that the run header they
//     see follows every commit (rule 7), also in a file whose writer was
//     killed. OnFinish commits whatever is pending, and so does the end of
//     a writer; a raw file destroyed with its save flag clear commits
//     nothing (what it wrote since the last commit is dropped when the
//     store closes). OnFinish(0) also clears the in-acquisition
//     indicators, and so does the end of a writer that is the file's only
//     user.
//     Durability: SQLite's own file layer, its log with synchronous mode
//     NORMAL. A commit reaches the operating system at once; a thread of
//     the store syncs the log about once a second while commits come and
//     copies it into the file (rawdb.h: kSyncMs, kCheckpointBytes), and
//     every OnFinish (each save point) and the end of every writer copy it
//     as far as readers let them and sync what is left in it: what they
//     committed is on the disk when they answer, whoever reads the file.
//     What readers kept back at the store's end is copied once they let
//     go, so the file is then complete by itself (rawdb.h,
//     kCompleteRetryMs).
//     No scan's write waits for a copy: it waits only between two scans,
//     about 20 ms at most (twice that when the store's thread is held up
//     between its check and its restart of the log), while the log starts
//     over or the writer outruns the disk (beside SQLite's sync of the
//     log's header, once each time the log starts over). So:
//     - a killed process leaves a file that opens and holds every scan
//       whose index was written;
//     - a power failure never damages the file: it opens and holds at least
//       every scan up to the last save or end of a writer, and loses at
//       most the scans of about the last second;
//     - the log stays within about 16 MiB (rawdb.h: kLogLimitBytes), also
//       with readers that follow the file, while the disk takes the copy
//       of a scan within those 20 ms or the writer pauses between scans now
//       and then; readers that hold each state of the file long, and a
//       writer that writes without pause on a slower disk, let it grow
//       beyond (the writer slowed) until they pause. A file being written
//       needs that much free space beside it.
//     New files have pages of 4 KiB, so that a small scan's commit writes
//     a few pages to the log (its packet, its index, its status-log record
//     and that record's index by time) and a large one about its bytes.
//     A write the disk refuses (full) fails with the system's reason ("No
//     space left on device") and undoes the scan it belonged to; the file
//     keeps every scan committed before it. A sync or copy of the log that
//     fails (a full disk, a failing disk) makes every later write, save and
//     end of a writer fail with its reason. A save or end whose copy of the
//     log failed leaves the file's latest scans in its log (the "-wal" file
//     beside it): the file opens with them while the log stays beside it.
//  4. Readers (CRawfile mode 0) use their own connection and see committed
//     data only. The run headers, the controller list and the file
//     information are read when the file is opened and again at
//     ReMapViewOfFile; scans, indexes and records are read when asked for.
//     So a reader that follows a growing file sees the scan count grow at
//     each ReMapViewOfFile.
//  5. Controllers: the n-th controller of a device type has number n
//     (1 to 64); a 65th of one type is refused.
//  6. Scan indexes: scan numbers start at 1 or above and rise strictly;
//     start times do not fall. An index that breaks either is refused (0)
//     and nothing of it is stored. Packets written before an index belong to
//     that index's scan; each is stored when it is written (in the open
//     transaction), and the index lists them, so a packet is copied once. The data offset of a scan is the sum of the byte
//     sizes of the data packets (types 0 and 1) of all earlier scans.
//  7. The run header follows the scans: first and last spectrum number, the
//     number of spectra, low and high mass (smallest low and largest high
//     mass of the indexes), start and end time (first and last index),
//     maximum intensity (largest base peak intensity, truncated) and maximum
//     integrated intensity (largest TIC); the record counters count what
//     was written.
//  8. A time maps to a scan (FindScanPosition) as the last scan whose start
//     time is at or before it; a time before the first scan maps to the
//     first scan; -1 when the controller has no scan. A time maps to a
//     status-log record the same way (GetStatusLogAtTime).
//  9. Generic data records: a field takes 1 byte for types 1 to 5, 2 for
//     SHORT and USHORT, 4 for LONG, ULONG and FLOAT, 8 for DOUBLE, the
//     precision in bytes for CHAR_STRING and twice the precision for
//     WCHAR_STRING, 0 for NULL. A header has 1 to 1024 fields; a header
//     whose sizes disagree with its types is refused. A record write is
//     refused when no header was written or its size differs from the
//     header's.
// 10. Profile data (packet type 0) is a run of 32-bit words; a word with bit
//     31 set is a point whose intensity is bits 0 to 27; other words (the
//     leading zero word) are skipped. The profile index packet (type 3)
//     lists segments: segment k covers the bytes from its offset to the next
//     record's offset, its points lie at first mass + i x step. Without an
//     index packet the scan is one segment evenly spaced from the index's
//     low to its high mass.
// 11. Centroid data (packet type 1): 8-byte packets, byte 0 flags (bit 7: the
//     intensity is stored divided by 256), bytes 1-3 the 24-bit intensity,
//     bytes 4-5 the integer mass, bytes 6-7 the mass fraction in 1/65536.
// 12. Centroiding a profile segment: every local maximum above zero (greater
//     than the point before it, not less than the point after it) is a
//     peak; its intensity is the apex; its mass is the intensity-weighted
//     mean of the apex and the neighbouring points at or above half the
//     apex, walking out from the apex while the points fall.
// 13. Summing a scan into another: two profile scans whose segments have the
//     same points and masses add point by point; otherwise both are
//     centroided and their peaks merged in mass order, a peak within half
//     the mass resolution of a peak of the sum adding its intensity to it.
// 14. A scan's scan event is the method scan event whose key is the index's
//     scan type index (segment x 65536 + event); without one, the scan has a
//     full-scan event over the index's mass range.
// 15. Bounds: at most 50 mass ranges, 100 reactions and 50 values of a kind
//     in a scan event, 1024 scan events and 64 controllers of a type;
//     16 packets to a scan; packets and records of at most 256 MiB. Every count read back from a
//     file is bounded again before use.
// 16. Texts are stored as UTF-8.
// 17. A stored instrument method is a row of its own: the sub-storage's name,
//     a description and the bytes of a compound file whose root holds that
//     sub-storage alone, copied element by element (streams byte for byte,
//     class ids kept). It is written in the open transaction, so it becomes
//     part of the file at the next commit point.
// 18. Filter texts. A filter is written as words separated by one blank, in
//     this order, each word only for a setting that does not accept any
//     value (an accept-any filter is the empty text):
//       "incomplete"; polarity "+" / "-"; data "c" / "p"; analyzer "ITMS",
//       "TQMS", "SQMS", "TOFMS", "FTMS", "SECTOR"; accurate mass "!AM",
//       "AM", "AMI", "AME"; ionization "EI", "CI", "FAB", "ESI", "APCI",
//       "NSI", "TSP", "FD", "MALDI", "GD"; the two-state settings as a name
//       for on and "!" and the name for off: "corona", "pi", "t" (turbo),
//       "d" (dependent), "w" (wideband), "sa" (supplemental activation),
//       "lock", "u" (ultra), "E" (enhanced); "BSCAN" / "ESCAN"; "ffr1" /
//       "ffr2"; the settings with a value as name=value for on and "!name"
//       for off: "ecd", "mpd", "det" (detector; off is "not used");
//       source fragmentation "sid" and compensation voltage "cv": the name
//       (on) or "!" and the name (off), then, unless the type accepts any
//       and no value is listed, "=" a type ("none", "single", "ramp",
//       "sim", "any"), ":" and the values separated by "," ("*" for a value
//       that accepts any); "sti=N" for a scan type index; scan type "Full",
//       "Z", "SIM", "SRM", "CRM", "Q1MS", "Q3MS"; MS order "ms", "ms2" to
//       "ms10", "pr", "nl", "ng"; per precursor its mass and, for each of
//       its activations, "@", the type ("cid", "mpd", "ecd", "pqd", "etd",
//       "hcd", "any", "sa", "ptr", "netd", "nptr") and the energy when it
//       is given ("400.00@cid35.00@hcd"); last the mass ranges in square
//       brackets, "," between ranges, "low-high" or one mass
//       ("[100.00-200.00,250.00]"). Numbers are written in the "C" locale
//       with two decimals, or as many more as reading them back exactly
//       needs, so a text parses back to the same filter. Parsing takes the
//       words in any order; an unknown word, a bad number, a range whose
//       high end lies below its low end or a second bracket makes the whole
//       text no filter. A value flag of a filter is 0 when the value is
//       given and non-zero when any value passes.
//     The filter of a scan is made from its scan event (rule 14): every
//     setting the event states, its reactions as precursors (from MS order
//     2), its mass ranges; source fragmentation and compensation voltage
//     carry a type and values only when they are on; the scan type index
//     accepts any. The file's filters are those of its scans, each once,
//     in the order of the first scan that has it.
// 19. Trace types by position: MS mass range, TIC, base peak, fragment;
//     MS analog channels 1 to 4; A/D channels 1 to 4; PDA wavelength range,
//     total absorbance, spectrum maximum; UV channels A to D. A position
//     outside the list gives the caller's default. MS controllers and
//     channel detectors (device type 4, uv.h) keep scans in this library;
//     traces of the other devices have no points.
// 20. Combining traces: a point of the first trace takes the second trace's
//     point of the same scan number added (plus) or subtracted (minus); a
//     point without a partner keeps its value. Smoothing replaces each
//     point by the weighted mean of the points within half the smoothing
//     points on either side that exist (fewer at the ends): box weights
//     are all 1, Gauss weights exp(-j^2 / (2 s^2)) with s a quarter of the
//     smoothing points less one.
// 21. The point of a scan in a trace (GetReadingsArrIndex) is the point of
//     that scan number, else the first point of a later scan, else none.
// 22. Subtracting a scan: scans with the same points subtract point by
//     point; otherwise the subtracted scan is centroided and its peaks are
//     merged as in rule 13 with their intensities negated. Intensities may
//     fall below zero (nothing is clipped). Dividing a scan divides every
//     intensity.
// 23. Walking scans: a range of scans is the scan indexes that exist
//     between its first and last number, in scan-number order, whatever
//     numbers lie between; the next (previous) scan of a scan number is
//     the nearest existing scan above (below) it, and with a filter the
//     nearest one that passes it. A scan's peaks are read once per pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "hostbridge/tessfile/Filter.h"
#include "hostbridge/tessfile/GenericData.h"

namespace hostfile {

class RawDb;

// A failure of the library (the bridge answers E_FAIL).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum DeviceType { kMS = 0, kMSAnalog = 1, kAnalog = 2, kPDA = 3, kUV = 4 };
enum PacketType { kProfile = 0, kCentroid = 1, kProfileIndex = 3 };
enum DataType {
    kNull = 0, kChar = 1, kTrueFalse = 2, kYesNo = 3, kOnOff = 4, kUChar = 5, kShort = 6, kUShort = 7,
    kLong = 8, kULong = 9, kFloat = 10, kDouble = 11, kCharString = 12, kWCharString = 13
};
enum HeaderKind { kStatusLog = 0, kTuneData = 1, kTrailer = 2 };

constexpr int kMaxControllersOfType = 64;
constexpr int kMaxFields = 1024;
constexpr int kMaxMassRanges = 50;
constexpr int kMaxValues = 50;
constexpr int kMaxReactions = 100;
constexpr int kMaxScanEvents = 1024;
constexpr uint64_t kMaxBlob = 256u << 20;

// Byte size of a generic data field of that type and precision (rule 9); -1
// for an unknown type or a precision out of range.
int32_t FieldSize(int32_t dataType, long precision);

// The library's scan index (88 bytes; bytes 4 to 71 are laid out as the
// bridge's scan index record).
struct _fi_scan_index {
    uint32_t m_ulDataOffset = 0;
    int32_t m_nlTrailerOffset = 0;
    int32_t m_nlScanTypeIndex = 0;
    int32_t m_nScanNumber = 0;
    int32_t m_nPacketType = 0;
    int32_t m_nNumberPackets = 0;
    double m_dStartTime = 0;
    double m_dTIC = 0;
    double m_dBasePeakIntensity = 0;
    double m_dBasePeakMass = 0;
    double m_dLowMass = 0;
    double m_dHighMass = 0;
    uint8_t m_reserved[16] = {};
};
static_assert(sizeof(_fi_scan_index) == 88);
static_assert(offsetof(_fi_scan_index, m_dStartTime) == 24);
static_assert(offsetof(_fi_scan_index, m_dHighMass) == 64);

// One peak of a scan (32 bytes): intensity, then mass. Plain data: a
// record made without braces holds no values yet (`_fi_data_peak p{}` is
// all zeros).
struct _fi_data_peak {
    double intensity;
    double mass;
    double reserved[2];
};
static_assert(sizeof(_fi_data_peak) == 32);
static_assert(std::is_trivially_default_constructible_v<_fi_data_peak>);

// The storage of a scan's peaks. Growing it leaves the new records to be
// written by whoever grew it (the decoder lays every record down whole), so
// they are not zeroed first; every other way of adding records initialises
// them as a std::vector does.
template <class T>
struct PeakAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = PeakAllocator<U>;
    };
    PeakAllocator() = default;
    template <class U>
    PeakAllocator(const PeakAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PeakVector = std::vector<_fi_data_peak, PeakAllocator<_fi_data_peak>>;

struct CErrorLogItem {
    float time = 0;
    std::string text;
};

struct CInstID {
    int32_t recordField = 0;
    std::string InstName, InstModel, InstSerialNumber, SoftwareRev, HardwareRev, Flags;
    std::vector<std::string> ChannelLabels;
};

struct CMSReaction {
    double precursorMass = 0;
    double energy = 0;
    bool energyValid = false;
    int32_t activationType = 0;
    bool multipleActivation = false;
};

// A scan event of the library. Flags named "...Flag" follow the library's
// convention: 0 on, 1 off.
struct CScanEvent {
    int32_t massAnalyzer = 0;
    int32_t polarityPositive = 1;
    int32_t profile = 1;
    int32_t ionizationMode = 3;
    int32_t sourceCIDFlag = 1;
    int32_t sourceCIDType = 0;
    int32_t cvFlag = 1;
    int32_t cvType = 0;
    int32_t turboScanFlag = 1;
    int32_t dependent = 0;
    int32_t wideband = 0;
    int32_t supplementalActivation = 0;
    int32_t custom = 0;
    int32_t accurateMass = 0;
    int32_t sectorScan = 0, lock = 0, fieldFreeRegion = 0, ultra = 0, enhanced = 0, ecd = 0, corona = 0,
            photoIonization = 0, mpd = 0;
    double ecdValue = 0, mpdValue = 0;
    int32_t scanType = 0;
    int32_t detector = 1;
    double detectorValue = 0;
    int32_t msOrder = 1;
    int32_t valid = 1;
    std::vector<CMSReaction> reactions;
    std::vector<CMassRange> massRanges;
    std::vector<double> sourceFragmentationValues;
    std::vector<double> compensationVoltageValues;
    std::vector<double> massCalibrators;

    std::vector<uint8_t> serialize() const;
    // Throws hostfile::Error for a malformed or over-long record.
    static CScanEvent deserialize(const uint8_t* data, size_t size);
    bool operator==(const CScanEvent&) const = default;
};

// The method scan events of a writer, ordered by key.
class CMSScanEvents {
public:
    // Adds (or replaces) the event under key; false past the bound.
    bool Insert(const CScanEvent& event, int32_t key);
    int NumScanEvents() const { return static_cast<int>(events_.size()); }
    const std::vector<std::pair<int32_t, CScanEvent>>& Events() const { return events_; }

private:
    std::vector<std::pair<int32_t, CScanEvent>> events_;
};

// The run header of a controller.
struct RunHeader {
    int32_t firstSpectrum = 0, lastSpectrum = 0, numSpectra = 0;
    int32_t numStatusLog = 0, numErrorLog = 0, numTrailerExtra = 0, numTuneData = 0;
    double maxIntegratedIntensity = 0, lowMass = 0, highMass = 0, startTime = 0, endTime = 0;
    int32_t maxIntensity = 0, instrumentId = 0;
    int16_t inletId = 0, errorFlag = 0, vialNumber = 0;
    double sampleVolume = 0, sampleWeight = 0, injectionVolume = 0;
    uint8_t flags[8] = {};
    std::string acquisitionFileName, instrumentDescription, acquisitionDate, operatorName, comment1, comment2,
        sampleAmountUnits, injectionAmountUnits, sampleVolumeUnits;
    double massResolution = 0, expectedRunTime = 0;
    int32_t deviceType = 0, deviceIndex = 0;
};

struct CHeader {
    std::string WhoCreatedId;
    uint16_t version = 0;
    uint64_t creationTime = 0;  // FILETIME value
    // Method and sequence files also keep the last changer, the time of the
    // last change, a description and the kind word (filehdr.h).
    std::string WhoChangedId, Description;
    uint64_t changeTime = 0;  // FILETIME value
    uint16_t kind = 0;
    // A new file's header: both times now, the current version.
    void OnCreate();
    void WriteDesc(const std::string& text) { Description = text; }
};

struct CSeqRow {
    int32_t rowNumber = 1, sampleType = 0;
    double injectionVolume = 0, sampleWeight = 0, sampleVolume = 0, istdAmount = 0, dilutionFactor = 1;
    std::string level, SampleName, sampleId, Comment, userText[5], instMethod, procMethod, rawFileName,
        dataPath, vial, calFile;
    // Sequence rows also keep these.
    int32_t revision = 0, barcodeStatus = 0;
    std::string barcode, userTextEx[15];
};

struct ControllerInfo {
    int32_t deviceType = 0;
    int32_t number = 0;
};

// One scan: its peaks (or profile points) in segments.
class CRawScan {
public:
    struct Segment {
        double firstMass = 0, lastMass = 0;
        PeakVector peaks;
    };
    bool profile = false;
    std::vector<Segment> segments;
    double massResolution = 0.5;
    int32_t processingMode = 0;

    void SetMassResolution(double r) { massResolution = r; }
    void ToCentroid();
    CRawScan& operator+=(const CRawScan& other);
    // Subtracts a scan (rule 22).
    CRawScan& operator-=(const CRawScan& other);
    // The scan with every intensity divided by d.
    CRawScan operator/(double d) const;
    size_t NumPeaks() const;
    // The first peak of the segment at or above the mass; the segment's
    // peak count when there is none.
    size_t FindPeakPosition(double mass, size_t segment) const;
};

// The base of the library's file objects.
class CBaseIO {
public:
    virtual ~CBaseIO() = default;
    const std::string& FileName() const { return fileName_; }
    int IsError() const { return error_ ? 1 : 0; }
    long GetErrorCode() const { return errorCode_; }
    const std::string& GetErrorMessage() const { return errorMessage_; }
    const std::string& GetWarningMessage() const { return warningMessage_; }
    int newFile = 0;
    int saveFlag = 0;
    int saveFlag2 = 0;

protected:
    void setError(long code, const std::string& message);
    std::string fileName_;
    bool error_ = false;
    long errorCode_ = 0;
    std::string errorMessage_, warningMessage_;
};

class CVirtualMS;

// A controller's data (readers get one from CRawfile; CVirtualMS writes).
class CVirtualData {
public:
    virtual ~CVirtualData();
    int32_t DeviceType() const { return info_.deviceType; }
    int32_t Number() const { return info_.number; }
    const RunHeader& GetRunHeader() const { return runHeader_; }
    long NumSpectra() const { return runHeader_.numSpectra; }
    const CInstID& GetInstID() const { return instId_; }
    int IsError() const { return error_ ? 1 : 0; }
    long GetErrorCode() const { return errorCode_; }
    const std::string& GetErrorMessage() const { return errorMessage_; }
    const std::string& FileName() const { return fileName_; }
    // The byte size of one record of the kind, from its written header.
    uint32_t RecordSize(HeaderKind kind) const { return recordSize_[kind]; }

    // Reading.
    CGenericDataHeader GetHeader(HeaderKind kind) const;
    // The status-log record for a time (rule 8); false when there is none.
    bool GetStatusLogAtTime(double t, float* time, std::vector<uint8_t>* record) const;
    bool GetErrorLog(long item, CErrorLogItem* out) const;
    bool GetRecord(HeaderKind kind, long n, std::vector<uint8_t>* record) const;

    // Writing (writers only; false when refused or failed).
    bool WriteInstIDData(const CInstID& id);
    bool WriteInstExpectedRunTime(double minutes);
    bool WriteStatusLogHeader(const CGenericDataHeader& header);
    bool WriteStatusLog(float time, const uint8_t* record, size_t size);
    bool WriteErrorLog(const CErrorLogItem& item);
    bool WriteRunHeaderComments(const std::string* comment1, const std::string* comment2);

protected:
    CVirtualData() = default;
    // Holds the shared store for one call (see RawDb::hold).
    std::unique_lock<std::recursive_mutex> hold() const;
    // Opens the writer of a new controller of that device type on the raw
    // file of that name (rule 2); failures set the error state.
    void openWriter(const std::string& fileName, int deviceType);
    // The end of a writer: commits, and a writer that is the file's only
    // user also ends the acquisition and checkpoints. False (with the
    // reason as the error) when that failed; nothing is written after it.
    bool endWriter();
    bool writeHeader(HeaderKind kind, const CGenericDataHeader& header);
    bool writeRecord(HeaderKind kind, const float* time, const uint8_t* record, size_t size);
    void loadCaches();
    bool saveRunHeader();
    template <class F>
    bool writeStep(F&& f);

    void setError(const std::exception& e);
    std::shared_ptr<RawDb> db_;
    std::string fileName_;
    bool error_ = false;
    long errorCode_ = 0;
    std::string errorMessage_;
    int64_t controllerId_ = 0;
    ControllerInfo info_;
    RunHeader runHeader_;
    CInstID instId_;
    bool writable_ = false;
    bool finishFailed_ = false;
    uint32_t recordSize_[3] = {};
    bool headerWritten_[3] = {};
    friend class CRawfile;
};

class CVirtualMS : public CVirtualData {
public:
    // Opens the writer of a new MS controller on the raw file of that name
    // (rule 2). Check IsError.
    CVirtualMS(const std::string& fileName, long, long);
    // Finishes the writer's data.
    ~CVirtualMS() override;
    // Ends the writer's data as its destruction does (rule 3): true when its
    // last commit (and, for the file's only user, the copy of the log into
    // the file) succeeded; otherwise false with the reason (GetErrorMessage).
    // Nothing is written after it.
    bool Finish();
    bool WriteInstMassResolution(double resolution, long);
    bool WriteTuneDataHeader(const CGenericDataHeader& header);
    bool WriteTrailerHeader(const CGenericDataHeader& header);
    bool WriteTuneData(const uint8_t* record, size_t size);
    bool WriteTrailerExtraData(const uint8_t* record, size_t size);
    bool RandomOrder(int on);
    bool WriteScanEventData(const CMSScanEvents& events);
    // Keeps a packet for the next scan index (types 0, 1, 3).
    bool WriteInstData(const uint8_t* data, size_t size, int type);
    // Stores the scan with its packets and commits; 0 when refused.
    int WriteInstScanIndex(const _fi_scan_index& index);

    // Reading.
    bool GetScanIndex(long scanNumber, _fi_scan_index* out) const;
    long FindScanPosition(double time) const;
    std::vector<std::pair<int32_t, CScanEvent>> GetScanEvents() const;
    bool RandomOrderFlag() const;
    // The scan event of a scan (rule 14).
    CScanEvent GetScanEvent(const _fi_scan_index& index) const;
    // Reads and decodes a scan; false when it does not exist.
    bool GetScan(long scanNumber, CRawScan* out) const;
    // The stored packets of a scan, in order, as (type, bytes).
    std::vector<std::pair<int, std::vector<uint8_t>>> GetPackets(long scanNumber) const;

    // Walking the scans (rule 23): the indexes of the scans that exist
    // from first to last, in scan-number order.
    std::vector<_fi_scan_index> GetScanIndexes(long first, long last) const;
    // Reads and decodes a scan into out, reusing its storage; false when
    // the scan does not exist.
    bool ReadScan(const _fi_scan_index& index, CRawScan* out) const;
    // Reads a scan's packets into out, reusing its storage.
    bool ReadPackets(long scanNumber, std::vector<std::pair<int, std::vector<uint8_t>>>* out) const;
    // The scan that exists next after (before) a scan number; -1 when none.
    long NextScanNumber(long scanNumber) const;
    long PrevScanNumber(long scanNumber) const;

private:
    friend class CRawfile;
    CVirtualMS() = default;
    void deletePackets(const std::vector<int64_t>& ids);
    bool readScanIndex(long scanNumber, _fi_scan_index* out, std::vector<int64_t>* packetIds) const;
    // Decodes the stored packets of a scan into out (its storage reused):
    // a scan's one profile packet straight from its row.
    void decodeStored(const _fi_scan_index& index, const std::vector<int64_t>& packetIds, CRawScan* out) const;
    // Packets stored for the next scan index: their row ids and data bytes.
    std::vector<int64_t> pendingIds_;
    uint64_t pendingDataBytes_ = 0;
    uint64_t dataOffset_ = 0;
};

// Decodes one scan's packets (rules 10 and 11).
CRawScan DecodeScan(const _fi_scan_index& index, const std::vector<std::pair<int, std::vector<uint8_t>>>& packets);
// The same into a scan whose storage is reused.
void DecodeScanInto(const _fi_scan_index& index, const std::vector<std::pair<int, std::vector<uint8_t>>>& packets,
                    CRawScan* out);
// The scan event of a scan whose scan type index names no method scan
// event (rule 14).
CScanEvent DefaultScanEvent(const _fi_scan_index& index);
// The same from the bytes of the profile, centroid and profile index
// packets, each type's packets joined in order.
using ByteSpan = std::span<const uint8_t>;
CRawScan DecodeScanBytes(const _fi_scan_index& index, ByteSpan profile, ByteSpan centroid, ByteSpan profileIndex);
// The same into a scan whose storage is reused.
void DecodeScanBytesInto(const _fi_scan_index& index, ByteSpan profile, ByteSpan centroid, ByteSpan profileIndex,
                         CRawScan* out);

// A raw file: mode 0 reads an existing file, mode 1 creates one (rule 1).
class CRawfile : public CBaseIO {
public:
    CRawfile(const std::string& path, int mode);
    ~CRawfile() override;

    const CHeader& Header() const { return header_; }
    CSeqRow& SeqRow() { return seqRow_; }
    const CSeqRow& SeqRow() const { return seqRow_; }
    const std::vector<ControllerInfo>& Controllers() const { return controllers_; }
    long NumberOfVirtualControllers() const { return static_cast<long>(controllers_.size()); }
    long NumberOfVirtualControllersOfType(int type) const;
    std::string UserLabel(int i) const;
    bool InAcquisition() const { return inAcquisition_[0] != 0 || inAcquisition_[1] != 0; }

    // The controller of that type and number, owned by the file (a
    // CVirtualMS for device type 0, a CVirtualUV for 4); null when there is
    // none.
    CVirtualData* SetVirtualDataObject(int type, int number);
    CVirtualMS* GetVirtualMS();
    CVirtualData* Current() const { return current_; }

    // Writes the sequence row (mode 1 only).
    bool SetSampleName(const std::string& s);
    bool SetComment(const std::string& s);
    // Stores the listed sub-storages of a compound file (made by
    // CreateTmpStgFromExistingStg), each as a compound file holding it
    // alone, under its name with the description of the same position
    // (rule 17). Throws Error when the file cannot be read.
    bool StoreMethod(const std::string& tmpStorage, const std::vector<std::string>& descriptions,
                     const std::vector<std::string>& subStorages);
    // The stored methods, in the order stored, as (sub-storage name,
    // description).
    std::vector<std::pair<std::string, std::string>> MethodNames() const;
    // A stored method: the bytes of its compound file, or that file written
    // to a path (replacing what is there only once it is complete).
    bool GetMethod(long item, std::vector<uint8_t>* data) const;
    bool GetMethodFile(long item, const std::string& path) const;

    // Commits; partial 0 also ends the acquisition. Non-zero: saved.
    int OnFinish(int partial);
    // Reloads the cached file information and run headers (rule 4).
    int ReMapViewOfFile();

private:
    std::unique_lock<std::recursive_mutex> holdDb() const;
    void load();
    void storeMethodData(const std::string& name, const std::string& description, const std::vector<uint8_t>& data);
    std::shared_ptr<RawDb> db_;
    int mode_ = 0;
    CHeader header_;
    CSeqRow seqRow_;
    std::vector<ControllerInfo> controllers_;
    std::vector<std::string> userLabels_;
    int inAcquisition_[2] = {};
    std::vector<std::unique_ptr<CVirtualData>> views_;
    CVirtualData* current_ = nullptr;
};

// Copies the listed sub-storages of a method file (those it holds) into a
// new temporary compound file and gives its name; the name stays empty when
// the file holds none of them. The caller removes the file. Throws Error
// when the method file is missing, damaged or cannot be read.
void CreateTmpStgFromExistingStg(const std::string& methodFile, const std::vector<std::string>& subStorages,
                                 std::string* tmpName);

// Removes a raw file with its -wal and -shm companions.
void RemoveRawFile(const std::string& path);
// The same, for a file that a failed creation leaves: the one removal for
// callers. A file that a store of any process holds open for writing is
// kept.
void DiscardRawFile(const std::string& path);
// The absolute form of a path, used to share one store per file.
std::string AbsolutePath(const std::string& path);
// Whether a thread of the process still completes the files of ended
// stores that readers held (rawdb.h, kCompleteRetryMs): a module that holds
// the library is not to be unloaded meanwhile.
bool CompletingRawFiles();
}  // namespace hostfile
