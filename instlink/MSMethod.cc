/*
 * Holds an instrument method in memory and turns it into a versioned byte image and back, with the
 * storage calls around that. Reading runs in two stages: the parse functions take the whole image
 * apart into Stored structures, checking counts, ids and values, and ReadImage applies the result
 * to the live method once the last check has passed. Check, CheckImage and SetControlBlockValues
 * share the first stage and leave out the second, so they need no method object. Writing builds
 * the complete image in memory before a stream gets it, and its field order has to match
 * parseMethod exactly. Applying a file also sets the value sources, which are static in
 * CMSIOControlBlock and so shared between methods.
 */
#include "instlink/MSMethod.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/ByteStream.h"
#include "platform/base/cnum.h"
#include "platform/storage/stgerror.h"
#include "platform/storage/storage.h"

namespace {

// The stream and each control block carry their own version. Both are 2 today but are checked
// separately, and a reader takes exactly this number, neither older nor newer.
constexpr int32_t kDataVersion = 2;
constexpr int32_t kCBBlockVersion = 2;
constexpr const char* kDataStream = "Data";
constexpr const char* kTextStream = "Text";

// The member values of one stored object.
using MemberValues = std::vector<std::pair<uint32_t, double>>;

// A control block parsed but not yet applied. Its offsets count from the start of the image the
// reader was given, so they mean something only together with that image.
struct StoredCB {
    std::string name;
    MemberValues values;
    // Where the block lies in the stream: its member count, each member's
    // value (in the order of values) and the end of its member list.
    size_t countAt = 0, endAt = 0;
    // Runs parallel to values: valueAt[i] is where the eight bytes of values[i].second begin, just
    // after the member id.
    std::vector<size_t> valueAt;
};
// The number stays a double as stored; storedNumber turns it into a scan-event number when the
// event is applied.
struct StoredSE {
    double number = 0;
    std::string name;
    MemberValues values;
};

// Smallest stored sizes, to bound counts before anything is read.
constexpr size_t kPairSize = 4 + 8;
// Version, the length of an empty name and a member count of zero: 12 bytes.
constexpr size_t kMinCBBlock = 4 + 4 + 4;
// Number, the length of an empty name and a member count of zero: 16 bytes.
constexpr size_t kMinSEBlock = 8 + 4 + 4;

// The limits a member's values are judged by.
using LimitFn = double (*)(int member);

// How far beyond its limits a stored value may lie, in widths of the
// limits: a device field may carry more than its display limits show, so
// only values no instrument could hold (1e30 volts) are refused.
constexpr double kFarBeyondLimits = 1000;

// Whether a stored value is one the member could hold: a number, and not
// far outside the member's limits (limits that name no range judge
// nothing).
bool plausible(uint32_t id, double value, LimitFn min, LimitFn max, std::string& why) {
    // Tested before the limits, because a member without a usable range is accepted below and
    // would let a NaN or an infinity through.
    if (!std::isfinite(value)) {
        why = zx::cformat("member %u holds a value that is not a number", unsigned(id));
        return false;
    }
    const double a = min(int(id)), b = max(int(id));
    // The two limits may come in either order. For limits 0 and 100 the span is 100, so values
    // from -100000 to 100100 pass.
    const double lo = std::min(a, b), hi = std::max(a, b), span = hi - lo;
    // Written as !(span > 0) so that a NaN span, from limits that are not numbers, also ends here
    // and not in the comparisons below, which would refuse the value.
    if (!(span > 0) || !std::isfinite(span)) return true;
    if (value >= lo - kFarBeyondLimits * span && value <= hi + kFarBeyondLimits * span) return true;
    why = zx::cformat("member %u holds %g, far outside its limits %g to %g", unsigned(id), value, lo, hi);
    return false;
}

// Reads a count and that many id and value pairs. When it returns false, why holds the reason and
// out may be partly filled, so callers must drop it. An id that occurs twice is kept twice, in
// stream order.
bool parseMembers(CByteReader& in, uint32_t members, LimitFn min, LimitFn max, MemberValues& out,
                  std::string& why, std::vector<size_t>* valueAt = nullptr) {
    uint32_t n = 0;
    if (!in.Get(n)) return why = "the file ends inside a member list", false;
    if (n > members) return why = "a member count exceeds the members there are", false;
    // Bounds the count before memory is reserved for it: with 100 bytes left, at most 8 pairs of
    // 12 bytes fit. It also means the reads in the loop cannot run short, which is why their
    // results are not tested.
    if (n > in.Left() / kPairSize) return why = "a member count exceeds the bytes left", false;
    out.clear();
    out.reserve(n);
    if (valueAt) valueAt->clear();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id = 0;
        double value = 0;
        in.Get(id);
        // Taken between the id and the value, so the offset points at the value itself.
        if (valueAt) valueAt->push_back(in.Consumed());
        in.Get(value);
        if (id >= members) return why = "a member id is out of range", false;
        if (!plausible(id, value, min, max, why)) return false;
        out.emplace_back(id, value);
    }
    return true;
}

// Leaves the reader just behind the block, so that blocks can be read one after another; nothing
// in the block states its length in bytes.
bool parseCB(CByteReader& in, StoredCB& cb, std::string& why) {
    int32_t version = 0;
    if (!in.Get(version)) return why = "the file ends inside a control block", false;
    if (version != kCBBlockVersion) return why = "a control block is not of version 2", false;
    if (!in.String(cb.name)) return why = "a control-block name does not fit the file", false;
    // The name before the count varies in length, so the offset of the count has to be recorded
    // while reading.
    cb.countAt = in.Consumed();
    if (!parseMembers(in, CBMembers, &CMSIOControlBlock::GetMin, &CMSIOControlBlock::GetMax, cb.values, why,
                      &cb.valueAt))
        return false;
    cb.endAt = in.Consumed();
    return true;
}

bool parseSE(CByteReader& in, StoredSE& se, std::string& why) {
    if (!in.Get(se.number)) return why = "the file ends inside a scan event", false;
    if (!in.String(se.name)) return why = "a scan-event name does not fit the file", false;
    // Negative numbers pass this test; storedNumber maps them to kUnassigned when the event is
    // applied.
    if (!std::isfinite(se.number)) return why = "a scan-event number is not a number", false;
    return parseMembers(in, SEMembers, &CMSIOScanEvent::GetMin, &CMSIOScanEvent::GetMax, se.values, why);
}

bool parseList(CByteReader& in, std::vector<int32_t>& list, std::string& why) {
    uint32_t n = 0;
    if (!in.Get(n)) return why = "the file ends inside a settings list", false;
    // Keeps a damaged count from driving the resize below: 40 bytes left allow at most 10 ids. A
    // count of zero is a valid, empty list.
    if (n > in.Left() / 4) return why = "a settings list is longer than the file", false;
    list.resize(n);
    in.Bytes(list.data(), size_t(n) * 4);
    // The ids are stored signed, so both ends are checked; they are later used as member numbers.
    for (int32_t id : list)
        if (id < 0 || id >= CBMembers) return why = "a settings list holds an unknown member", false;
    return true;
}

bool parseValueSources(CByteReader& in, std::vector<std::pair<uint32_t, uint32_t>>& sources) {
    uint32_t n = 0;
    // With the count held to 8 bytes per pair, the unchecked reads in the loop cannot run past the
    // end. The source itself is not judged, only the member id.
    if (!in.Get(n) || n > uint32_t(CBMembers) || n > in.Left() / 8) return false;
    sources.clear();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id = 0, source = 0;
        in.Get(id);
        in.Get(source);
        if (id >= uint32_t(CBMembers)) return false;
        sources.emplace_back(id, source);
    }
    return true;
}

// Writes every member in ascending id order, whether or not the instrument has it. A block written
// here is therefore complete, and SetControlBlockValues finds each member in place and has nothing
// to append.
void writeCB(CByteWriter& out, const CMSIOControlBlock& cb) {
    out.Put(kCBBlockVersion);
    out.String(cb.GetName());
    out.Put(static_cast<uint32_t>(CBMembers));
    for (uint32_t id = 0; id < uint32_t(CBMembers); ++id) {
        out.Put(id);
        out.Put(cb.GetValue(static_cast<int>(id)));
    }
}

// Mirrors parseSE: number, name, count, pairs. The scan-event number is widened to a double
// because that is its stored type.
void writeSE(CByteWriter& out, const CMSIOScanEvent& se) {
    out.Put(static_cast<double>(se.GetScanEvent()));
    out.String(se.GetName());
    out.Put(static_cast<uint32_t>(SEMembers));
    for (uint32_t id = 0; id < uint32_t(SEMembers); ++id) {
        out.Put(id);
        out.Put(se.GetValue(static_cast<int>(id)));
    }
}

// A stored control block applied to cb: the name, the update bit and every
// member available for the configured identity.
void applyCB(const StoredCB& stored, CMSIOControlBlock& cb, const CMSIdentity& configured) {
    cb.SetName(stored.name);
    cb.SetFlags(CMSIOControlBlock::kFlagUpdated);
    // A member the configured instrument lacks is skipped and keeps the value cb already had. The
    // identity judged by is the one passed in, which callers take from the configuration and not
    // from the file.
    for (const auto& [id, value] : stored.values)
        if (cb.IsAvailable(int(id), configured.GetSystemID(), configured.GetSourceID(),
                           configured.GetDetectorID()))
            cb.SetValue(int(id), value);
}

// Turns a stored number into a scan-event number. Casting a double that is out of range is
// undefined in C++, so the range is settled first: -1 and NaN fail number >= 0 and give
// kUnassigned, a huge number is capped at kUnassigned, and 3.7 becomes 3.
unsigned long storedNumber(double number) {
    if (!(number >= 0)) return CMSIOScanEvent::kUnassigned;
    return number >= CMSIOScanEvent::kUnassigned ? CMSIOScanEvent::kUnassigned
                                                 : static_cast<unsigned long>(number);
}

// Everything left in the storage's open stream.
bool readStream(CStorageEnh& storage, std::vector<uint8_t>& out) {
    out.clear();
    return zx::bytes::ReadChunks(out, [&storage](uint8_t* p, uint32_t n, uint32_t& got) {
        ULONG read = 0;
        const bool ok = storage.Read(p, n, &read);
        got = read;
        return ok;
    });
}

// A short write counts as a failure even when the storage reports success.
bool writeStream(CStorageEnh& storage, const std::vector<uint8_t>& image) {
    ULONG written = 0;
    return storage.Write(image.data(), static_cast<ULONG>(image.size()), &written) &&
           written == image.size();
}

std::string storageName() {
    std::string name;
    CMSStrings::GetStorageName(name);
    return name;
}
std::string defaultStorage() {
    std::string path;
    CMSStrings::GetDefaultStorage(path);
    return path;
}

}  // namespace

// ---- the method ------------------------------------------------------------------

CMSMethod::CMSMethod() : m_pGlobalDefault(std::make_unique<CMSIOControlBlock>()) {}

// The qualified call states what happens anyway: during destruction a virtual call does not reach
// a derived class. CMSMethodFile makes its own call in its own destructor.
CMSMethod::~CMSMethod() { CMSMethod::Release(); }

void CMSMethod::Release() {
    m_ScanEvents.clear();
    m_ControlBlocks.clear();
}

bool CMSMethod::Initialise(const CMSIdentity& identity) {
    CMSMethod::Release();
    // For an unchanged identity the scan events and control blocks are gone, but the nine default
    // blocks keep their present values. The settings lists and the SIM scan count are not reset in
    // either case.
    if (identity == m_Identity) return true;
    m_Identity = identity;
    const int sys = identity.GetSystemID(), src = identity.GetSourceID(), det = identity.GetDetectorID();
    m_pGlobalDefault->Initialise(sys, src, det);
    for (auto& cb : m_ManualTuneDefaults) cb.Initialise(sys, src, det);
    for (auto& cb : m_AutoTuneDefaults) cb.Initialise(sys, src, det);
    return true;
}

bool CMSMethod::AddSE(unsigned long& index) {
    // The count before the push is the index the new event gets, and also the number it is
    // constructed with.
    index = GetSECount();
    m_ScanEvents.push_back(std::make_unique<CMSIOScanEvent>(index));
    return true;
}

bool CMSMethod::AddCB(unsigned long& index) {
    index = GetCBCount();
    auto cb = std::make_unique<CMSIOControlBlock>(
        m_Identity.GetSystemID(), m_Identity.GetSourceID(), m_Identity.GetDetectorID());
    // The name comes from the index, so the first block is "Control0". ReadImage replaces it with
    // the stored name.
    cb->SetName("Control" + std::to_string(index));
    cb->SetFlags(CMSIOControlBlock::kFlagUpdated);
    m_ControlBlocks.push_back(std::move(cb));
    return true;
}

bool CMSMethod::DeleteSE(unsigned long index) {
    if (index >= GetSECount()) return false;
    m_ScanEvents.erase(m_ScanEvents.begin() + static_cast<long>(index));
    // Scan events are numbered by position: after event 1 of 0, 1, 2 is removed, the old event 2
    // becomes number 1.
    for (size_t i = 0; i < m_ScanEvents.size(); ++i) m_ScanEvents[i]->SetSEScanEvent(double(i));
    return true;
}

bool CMSMethod::DeleteCB(unsigned long index) {
    if (index >= GetCBCount()) return false;
    m_ControlBlocks.erase(m_ControlBlocks.begin() + static_cast<long>(index));
    // No scan event may keep an index that now names another block.
    for (auto& se : m_ScanEvents) {
        const uint32_t used = se->GetControlBlock();
        // With four blocks, deleting block 1 leaves a count of 3: an event on 3 goes to 2, on 2 to
        // 1, on 1 to 0, and one on 0 stays. The count is taken after the erase, so used <=
        // GetCBCount() still includes the old last index, while larger numbers, which named no
        // block, are left alone.
        if (used == index)
            se->SetSEControl(0);
        else if (used > index && used <= GetCBCount())
            se->SetSEControl(double(used - 1));
    }
    return true;
}

// The method keeps ownership. The pointer dies with the scan event, so it must not be held across
// DeleteSE, Initialise or the reading of a file.
CMSIOScanEvent* CMSMethod::LockSE(unsigned long index) {
    return index < GetSECount() ? m_ScanEvents[index].get() : nullptr;
}

CMSIOControlBlock* CMSMethod::LockCB(unsigned long index) {
    return index < GetCBCount() ? m_ControlBlocks[index].get() : nullptr;
}

CMSIOControlBlock* CMSMethod::LockDefaultCB(MethodDefault which, eMSIO_SourceMode mode, bool negative) {
    // The global set has a single block, so mode and negative are ignored for it and mode is not
    // even range-checked.
    if (which == MSIO_DEFAULT_GLOBAL) return m_pGlobalDefault.get();
    if (mode < 0 || mode >= MSIO_SOURCEMODES) return nullptr;
    // Each source mode has two neighbouring slots, positive first: mode 0 uses 0 and 1, mode 1
    // uses 2 and 3. The same number ends the stream names in the default tune file.
    const size_t i = 2 * size_t(mode) + (negative ? 1 : 0);
    if (which == MSIO_DEFAULT_MANUALTUNE) return &m_ManualTuneDefaults[i];
    if (which == MSIO_DEFAULT_AUTOTUNE) return &m_AutoTuneDefaults[i];
    return nullptr;
}

double CMSMethod::GetTotalRuntime() const {
    // Starting from zero makes an empty method report a runtime of 0.
    double end = 0;
    for (const auto& se : m_ScanEvents) end = std::max(end, se->GetSEHiTime());
    return end;
}

// Exchanges the members of CMSMethod only. The error text and the default streams that
// CMSMethodFile adds stay with their own objects.
void CMSMethod::Swap(CMSMethod& other) {
    using std::swap;
    swap(m_ScanEvents, other.m_ScanEvents);
    swap(m_ControlBlocks, other.m_ControlBlocks);
    swap(m_Identity, other.m_Identity);
    swap(m_pGlobalDefault, other.m_pGlobalDefault);
    swap(m_ManualTuneDefaults, other.m_ManualTuneDefaults);
    swap(m_AutoTuneDefaults, other.m_AutoTuneDefaults);
    swap(m_nMethodDefault, other.m_nMethodDefault);
    swap(m_MasterSettings, other.m_MasterSettings);
    swap(m_SystemSettings, other.m_SystemSettings);
    swap(m_PerScanSettings, other.m_PerScanSettings);
    swap(m_dwSimScans, other.m_dwSimScans);
}

// ---- the tune parameter file -------------------------------------------------------

CMSMethodFile::CMSMethodFile() = default;
CMSMethodFile::~CMSMethodFile() { CMSMethodFile::Release(); }

void CMSMethodFile::Release() { CMSMethod::Release(); }

// Stores and logs the reason and returns false, so that callers can fail in one statement.
bool CMSMethodFile::fail(std::string reason) {
    m_strError = std::move(reason);
    CMSStrings::WriteLog(0, "CMSMethodFile: %s", m_strError.c_str());
    return false;
}

// Not being able to load defaults is no failure here: a block whose stream is missing or damaged
// stays as the base class left it, and the result is still true.
bool CMSMethodFile::Initialise(const CMSIdentity& identity) {
    Release();
    if (!CMSMethod::Initialise(identity)) return false;
    // The mask 7 is 1 + 2 + 4: global, manual-tune and autotune defaults together.
    if (m_pDefaults)
        ApplyDefaults(*m_pDefaults, 7);
    else
        ReadDefaultCB(7);
    return true;
}

bool CMSMethodFile::Read(CStorageEnh& storage) {
    m_strError.clear();
    if (!storage.OpenStream(kDataStream, false))
        return fail("The tune file has no readable \"Data\" stream.");
    return ReadBinary(storage);
}

// The order matters: both streams are written first and the commit comes last, so a failed stream
// returns before anything is committed.
bool CMSMethodFile::Write(CStorageEnh& storage, bool text) {
    m_strError.clear();
    if (!storage.OpenStream(kDataStream, true) || !WriteBinary(storage))
        return fail("The \"Data\" stream could not be written.");
    if (text && (!storage.OpenStream(kTextStream, true) || !WriteText(storage)))
        return fail("The \"Text\" stream could not be written.");
    // A storage without a root has nothing to commit here and counts as written.
    if (zx::IStorage* root = storage.GetStorageRoot(); root && FAILED(root->Commit(zx::STGC_DEFAULT)))
        return fail("The tune file could not be saved.");
    return true;
}

bool CMSMethodFile::ReadCBValueSourceBinary(CByteReader& in,
                                            std::vector<std::pair<uint32_t, uint32_t>>& sources) {
    return parseValueSources(in, sources);
}

void CMSMethodFile::WriteCBValueSourceBinary(CByteWriter& out) const {
    out.Put(static_cast<uint32_t>(CBMembers));
    for (uint32_t id = 0; id < uint32_t(CBMembers); ++id) {
        out.Put(id);
        // Only the low byte goes into the file: a source of 0x102 would be stored as 0x02.
        out.Put(CMSIOControlBlock::GetSource(int(id)) & 0xFFu);
    }
}

bool CMSMethodFile::WriteBinary(CStorageEnh& storage) {
    std::vector<uint8_t> image;
    WriteImage(image);
    return writeStream(storage, image);
}

// The field order here is the file format. A change needs the same change in parseMethod, and
// files already written would no longer be read under the same version number.
void CMSMethodFile::WriteImage(std::vector<uint8_t>& image) const {
    image.clear();
    CByteWriter out(image);
    out.Put(kDataVersion);
    out.Put(m_nMethodDefault);
    out.Put(static_cast<uint32_t>(m_ScanEvents.size()));
    out.Put(static_cast<uint32_t>(m_ControlBlocks.size()));
    out.Put(m_dwSimScans);
    out.Put(static_cast<uint32_t>(m_Identity.GetSystemID()));
    out.Put(static_cast<uint32_t>(m_Identity.GetSourceID()));
    out.Put(static_cast<uint32_t>(m_Identity.GetDetectorID()));
    // Master list first, then system list. The per-scan list is not written, since ReadImage
    // rebuilds it.
    for (const auto* list : {&m_MasterSettings, &m_SystemSettings}) {
        out.Put(static_cast<uint32_t>(list->size()));
        out.Bytes(list->data(), list->size() * sizeof(int32_t));
    }
    WriteCBValueSourceBinary(out);
    for (const auto& se : m_ScanEvents) writeSE(out, *se);
    writeCB(out, *m_pGlobalDefault);
    for (const auto& cb : m_ControlBlocks) writeCB(out, *cb);
}

bool CMSMethodFile::WriteImageFile(const std::string& path, const std::vector<uint8_t>& image,
                                   std::string& error, bool text, const std::string& into) {
    CStorageEnh storage;
    // Without into the file at path is opened for writing itself; with it, OpenInto keeps the
    // change in the other file.
    if (!(into.empty() ? storage.Open(path, storageName(), true, false) : storage.OpenInto(path, into, storageName()))) {
        error = std::string("it cannot be opened for writing: ") + zx::StgFailureText(storage.GetLastResult());
        return false;
    }
    bool ok = storage.OpenStream(kDataStream, true) && writeStream(storage, image);
    if (!ok) error = std::string("its \"Data\" stream could not be written: ") + zx::StgFailureText(storage.GetLastResult());
    if (ok && text && !storage.OpenStream(kTextStream, true)) {
        error = std::string("its \"Text\" stream could not be written: ") + zx::StgFailureText(storage.GetLastResult());
        ok = false;
    }
    storage.Close();
    // The result is asked for again after Close, because a failure to save may show only then. An
    // earlier stream error keeps its own text, as ok is already false.
    if (ok && FAILED(storage.GetLastResult())) {
        error = std::string("it could not be saved: ") + zx::StgFailureText(storage.GetLastResult());
        ok = false;
    }
    return ok;
}

// Does not report errors directly: a file that cannot be opened leaves opened false, and a stream
// that is missing or cannot be read leaves its optional empty. The contents are not parsed here.
CTuneFileImage CTuneFileImage::Read(const std::string& path) {
    CTuneFileImage file;
    CStorageEnh storage;
    if (!storage.Open(path, storageName(), false, true)) return file;
    file.opened = true;
    std::vector<uint8_t> image;
    auto stream = [&](const std::string& name, std::optional<std::vector<uint8_t>>& into) {
        // Copied and not moved, since the same buffer serves the next stream. The optional is set
        // only after a complete read, so an existing but empty stream differs from a missing one.
        if (storage.OpenStream(name, false) && readStream(storage, image)) into = image;
    };
    stream(kDataStream, file.data);
    stream("CBDefaultGlobal", file.global);
    for (uint32_t i = 0; i < file.manual.size(); ++i) {
        stream("CBDefaultManualTune" + std::to_string(i), file.manual[i]);
        stream("CBDefaultAutoTune" + std::to_string(i), file.autotune[i]);
    }
    storage.Close();
    return file;
}

namespace {

// The "Data" stream of a tune file as read, before any of it is applied.
struct StoredMethod {
    int32_t which = 0;
    // The three ids are system, source and detector, in stream order.
    uint32_t simScans = 0, ids[3] = {};
    std::vector<int32_t> master, system;
    std::vector<std::pair<uint32_t, uint32_t>> sources;
    std::vector<StoredSE> scanEvents;
    StoredCB global;
    std::vector<StoredCB> controls;
};

// Reads the whole stream; false with the reason when any of it does not fit.
bool parseMethod(const std::vector<uint8_t>& image, StoredMethod& m, std::string& error) {
    CByteReader in(image.data(), image.size());
    int32_t version = 0;
    uint32_t seCount = 0, cbCount = 0;
    if (!in.Get(version)) return error = "The tune file is empty.", false;
    if (version != kDataVersion)
        return error = "The tune file is of version " + std::to_string(version) + "; only version 2 can be read.",
               false;
    if (!in.Get(m.which) || !in.Get(seCount) || !in.Get(cbCount) || !in.Get(m.simScans) || !in.Get(m.ids[0]) ||
        !in.Get(m.ids[1]) || !in.Get(m.ids[2]))
        return error = "The tune file ends inside its heading.", false;
    // Upper bounds only, to keep the resize calls below in proportion to the file: 160 bytes left
    // allow at most 10 scan events of 16 bytes. Each block is still checked as it is read.
    if (seCount > uint32_t(MaxScanEvents) || seCount > in.Left() / kMinSEBlock)
        return error = "The tune file's scan-event count does not fit the file.", false;
    if (cbCount > uint32_t(MaxControls) || cbCount > in.Left() / kMinCBBlock)
        return error = "The tune file's control-block count does not fit the file.", false;

    std::string why;
    // Captures why by reference, so it reports the text the failed parse has just put there.
    const auto damaged = [&] { return error = "The tune file is damaged: " + why + ".", false; };
    if (!parseList(in, m.master, why) || !parseList(in, m.system, why)) return damaged();
    if (!parseValueSources(in, m.sources)) return error = "The tune file's value sources are damaged.", false;
    m.scanEvents.resize(seCount);
    for (auto& se : m.scanEvents)
        if (!parseSE(in, se, why)) return damaged();
    if (!parseCB(in, m.global, why)) return damaged();
    m.controls.resize(cbCount);
    for (auto& cb : m.controls)
        if (!parseCB(in, cb, why)) return damaged();
    return true;
}

// The file's "Data" stream, read whole and taken apart.
bool readStoredMethod(CStorageEnh& storage, std::vector<uint8_t>& image, StoredMethod& m, std::string& error) {
    if (!storage.OpenStream(kDataStream, false)) {
        error = "The tune file has no readable \"Data\" stream.";
        return false;
    }
    if (!readStream(storage, image)) {
        error = "The \"Data\" stream could not be read.";
        return false;
    }
    return parseMethod(image, m, error);
}

}  // namespace

bool CMSMethodFile::Check(CStorageEnh& storage, CMSIdentity& identity, std::string& error) {
    error.clear();
    std::vector<uint8_t> image;
    StoredMethod m;
    if (!readStoredMethod(storage, image, m, error)) return false;
    // Set only after the whole stream has passed; on failure the caller's identity is untouched.
    identity = CMSIdentity(int(m.ids[0]), int(m.ids[1]), int(m.ids[2]));
    return true;
}

bool CMSMethodFile::CheckImage(const std::vector<uint8_t>& image, CMSIdentity& identity, std::string& error) {
    error.clear();
    StoredMethod m;
    if (!parseMethod(image, m, error)) return false;
    identity = CMSIdentity(int(m.ids[0]), int(m.ids[1]), int(m.ids[2]));
    return true;
}

bool CMSMethodFile::SetControlBlockValues(CStorageEnh& storage, const std::vector<std::pair<int, double>>& values,
                                          std::string& error) {
    error.clear();
    // The values are judged before the storage is touched, by the same test that reading uses, so
    // an edit cannot produce a file that would then be refused for its values.
    for (const auto& [member, value] : values) {
        std::string why;
        if (member < 0 || member >= CBMembers) {
            error = zx::cformat("There is no control-block member %d.", member);
            return false;
        }
        if (!plausible(uint32_t(member), value, &CMSIOControlBlock::GetMin, &CMSIOControlBlock::GetMax, why)) {
            error = "The value to be stored is refused: " + why + ".";
            return false;
        }
    }
    std::vector<uint8_t> image;
    StoredMethod m;
    if (!readStoredMethod(storage, image, m, error)) return false;

    // The new stream: the old one with the values written over their
    // stored ones; a block that lists a member not at all gets it at the
    // end of its list (its count grows). The blocks lie in the stream in
    // this order.
    std::vector<const StoredCB*> blocks{&m.global};
    for (const StoredCB& cb : m.controls) blocks.push_back(&cb);
    std::vector<uint8_t> out;
    // An upper bound, reached if each block lacks each member: 5 blocks and 2 values add at most 5
    // x 2 x 12 = 120 bytes.
    out.reserve(image.size() + blocks.size() * values.size() * kPairSize);
    // Start of the part of the old image that has not been copied yet.
    size_t from = 0;
    for (const StoredCB* cb : blocks) {
        // A member that shares its place in the device's records with one
        // set (the LC and GC names of one field) follows it, as a block
        // holding the values stores it; members listed only.
        CMSIOControlBlock before;
        // Both copies pass through the same object type, so whatever SetValue does to a stored
        // value shows in before and after alike and does not count as a change.
        for (const auto& [id, value] : cb->values) before.SetValue(int(id), value);
        CMSIOControlBlock after = before;
        for (const auto& [member, value] : values) after.SetValue(member, value);
        for (size_t i = 0; i < cb->values.size(); ++i) {
            const int id = int(cb->values[i].first);
            const double was = before.GetValue(id), now = after.GetValue(id);
            // Compares bits and not numbers, so 0.0 and -0.0 differ. A member that did not change
            // is not rewritten and keeps its stored bytes, even where the object would give the
            // value back differently.
            if (std::memcmp(&was, &now, sizeof now) != 0)
                std::memcpy(image.data() + cb->valueAt[i], &now, sizeof now);
        }
        std::vector<uint8_t> added;
        CByteWriter append(added);
        uint32_t appended = 0;
        for (const auto& [member, value] : values) {
            bool listed = false;
            for (size_t i = 0; i < cb->values.size(); ++i)
                if (cb->values[i].first == uint32_t(member)) {
                    // The requested value goes in directly, over whatever the comparison above
                    // wrote. The loop does not stop at the first match, so a member listed twice
                    // is updated in both places.
                    std::memcpy(image.data() + cb->valueAt[i], &value, sizeof value);
                    listed = true;
                }
            if (!listed) {
                append.Put(uint32_t(member));
                append.Put(value);
                ++appended;
            }
        }
        // Appending must not push a list past the number of members, because parseMembers would
        // refuse the result.
        const uint32_t count = uint32_t(cb->values.size()) + appended;
        if (count > uint32_t(CBMembers)) {
            error = "The tune file is damaged: a control block lists more members than there are.";
            return false;
        }
        // Translates the count's offset from the old image to the new one, which is longer by what
        // earlier blocks gained. If the first block ended at 1900 and gained 12 bytes, out.size()
        // is 1912, and a count at 1920 lands at 1912 + (1920 - 1900) = 1932.
        const size_t countAt = out.size() + (cb->countAt - from);
        out.insert(out.end(), image.begin() + long(from), image.begin() + long(cb->endAt));
        // The count is patched in the copy and not in image; the appended pairs follow directly
        // behind the old end of the list.
        std::memcpy(out.data() + countAt, &count, sizeof count);
        out.insert(out.end(), added.begin(), added.end());
        from = cb->endAt;
    }
    // Whatever follows the last block is carried over unchanged.
    out.insert(out.end(), image.begin() + long(from), image.end());

    // The stream is opened for writing only now that the new image is complete, so the refusals
    // above leave the storage as it was.
    if (!storage.OpenStream(kDataStream, true) || !writeStream(storage, out)) {
        error = "The \"Data\" stream could not be written.";
        return false;
    }
    if (zx::IStorage* root = storage.GetStorageRoot(); root) {
        if (const HRESULT hr = root->Commit(zx::STGC_DEFAULT); FAILED(hr)) {
            error = zx::cformat("The tune file could not be saved (0x%08X).", unsigned(hr));
            return false;
        }
    }
    return true;
}

bool CMSMethodFile::ReadBinary(CStorageEnh& storage) {
    std::vector<uint8_t> image;
    if (!readStream(storage, image)) return fail("The \"Data\" stream could not be read.");
    return ReadImage(image);
}

// Parses everything before touching the method, so a damaged image leaves it as it was. Success
// replaces the method's whole content.
bool CMSMethodFile::ReadImage(const std::vector<uint8_t>& image) {
    m_strError.clear();
    StoredMethod stored;
    std::string error;
    if (!parseMethod(image, stored, error)) return fail(error);

    // All of it was there: apply it.
    m_nMethodDefault = stored.which;
    m_dwSimScans = stored.simScans;
    m_MasterSettings = std::move(stored.master);
    m_SystemSettings = std::move(stored.system);
    // Has to come before the blocks are added and the global block is applied: it empties the
    // method and loads the default blocks, which would otherwise overwrite the file's global
    // block. The settings assigned above survive it.
    if (!Initialise(CMSIdentity(int(stored.ids[0]), int(stored.ids[1]), int(stored.ids[2])))) return false;
    // These are static, so the change reaches beyond this method. The per-scan list at the end is
    // built from them and must come later.
    for (const auto& [id, source] : stored.sources) CMSIOControlBlock::SetSource(int(id), source);

    for (const StoredSE& storedSE : stored.scanEvents) {
        unsigned long index = 0;
        AddSE(index);
        CMSIOScanEvent& se = *m_ScanEvents[index];
        se.Initialise(storedNumber(storedSE.number));
        se.SetName(storedSE.name);
        for (const auto& [id, value] : storedSE.values) se.SetValue(int(id), value);
        se.SetSEGroupSE(double(index));  // groups are not kept in tune files
        // Does nothing in this class; as the call is virtual, a derived class can act on the
        // finished event.
        UnlockSE(index, true);
    }
    // Member availability is judged by the configured instrument, which may differ from the
    // identity stored in the file.
    const CMSIdentity configured = CMSConfig().GetIdentity();
    applyCB(stored.global, *m_pGlobalDefault, configured);
    for (const StoredCB& storedCB : stored.controls) {
        unsigned long index = 0;
        AddCB(index);
        applyCB(storedCB, *m_ControlBlocks[index], configured);
        UnlockCB(index, true);
    }
    // Rebuilt and not read: the master list, followed by the members whose source has the
    // MSIO_SOURCE_LOCAL bit, the latter only when there is at least one control block.
    m_PerScanSettings = m_MasterSettings;
    if (!m_ControlBlocks.empty())
        for (int m = 0; m < CBMembers; ++m)
            if (CMSIOControlBlock::GetSource(m) & MSIO_SOURCE_LOCAL) m_PerScanSettings.push_back(m);
    return true;
}

// Reads from the stream the caller has opened; it does not open one itself.
bool CMSMethodFile::ReadCBBinary(CStorageEnh& storage, CMSIOControlBlock& cb) {
    std::vector<uint8_t> image;
    if (!readStream(storage, image)) return false;
    return readCBImage(image, cb);
}

// True when at least one block was taken. Missing or damaged streams do not stop the others, so
// true does not mean that all requested blocks were replaced.
bool CMSMethodFile::ApplyDefaults(const CTuneFileImage& defaults, unsigned long which) {
    bool result = false;
    if ((which & 1) && defaults.global) result = readCBImage(*defaults.global, *m_pGlobalDefault);
    for (uint32_t i = 0; i < m_nDefaults; ++i) {
        // The read stands left of || on purpose: the other way round, one success would skip the
        // reads of all later blocks.
        if ((which & 2) && defaults.manual[i]) result = readCBImage(*defaults.manual[i], m_ManualTuneDefaults[i]) || result;
        if ((which & 4) && defaults.autotune[i]) result = readCBImage(*defaults.autotune[i], m_AutoTuneDefaults[i]) || result;
    }
    return result;
}

// The block is parsed in full before applyCB runs, so damaged bytes leave cb unchanged.
bool CMSMethodFile::readCBImage(const std::vector<uint8_t>& image, CMSIOControlBlock& cb) {
    CByteReader in(image.data(), image.size());
    StoredCB stored;
    std::string why;
    if (!parseCB(in, stored, why)) return fail("A default control block is damaged: " + why + ".");
    applyCB(stored, cb, CMSConfig().GetIdentity());
    return true;
}

bool CMSMethodFile::WriteCBBinary(CStorageEnh& storage, const CMSIOControlBlock& cb) {
    std::vector<uint8_t> image;
    CByteWriter out(image);
    writeCB(out, cb);
    return writeStream(storage, image);
}

// The same selection as ApplyDefaults, but straight from the default tune file. The result is
// false when the file cannot be opened or no requested block could be taken.
bool CMSMethodFile::ReadDefaultCB(unsigned long which) {
    CStorageEnh storage;
    if (!storage.Open(defaultStorage(), storageName(), false, true)) return false;
    bool result = false;
    if (which & 1)
        result = storage.OpenStream("CBDefaultGlobal", false) && ReadCBBinary(storage, *m_pGlobalDefault);
    for (uint32_t i = 0; i < m_nDefaults; ++i) {
        if ((which & 2) && storage.OpenStream("CBDefaultManualTune" + std::to_string(i), false))
            result = ReadCBBinary(storage, m_ManualTuneDefaults[i]) || result;
        if ((which & 4) && storage.OpenStream("CBDefaultAutoTune" + std::to_string(i), false))
            result = ReadCBBinary(storage, m_AutoTuneDefaults[i]) || result;
    }
    storage.Close();
    return result;
}

bool CMSMethodFile::WriteDefaultCB(MethodDefault which, eMSIO_SourceMode mode, bool negative) {
    m_strError.clear();
    // Also serves as the argument check: an unknown set gives null, as does a bad mode for the
    // tune sets. The last branch below can therefore only mean autotune.
    const CMSIOControlBlock* cb = LockDefaultCB(which, mode, negative);
    if (!cb) return fail("There is no such default control block.");
    std::string stream;
    // The same slot number as in LockDefaultCB. For the global set it is computed but not used.
    const unsigned index = 2 * unsigned(mode) + (negative ? 1 : 0);
    if (which == MSIO_DEFAULT_GLOBAL)
        stream = "CBDefaultGlobal";
    else if (which == MSIO_DEFAULT_MANUALTUNE)
        stream = "CBDefaultManualTune" + std::to_string(index);
    else
        stream = "CBDefaultAutoTune" + std::to_string(index);

    CStorageEnh storage;
    if (!storage.Open(defaultStorage(), storageName(), true, false))
        return fail("The default tune file could not be opened for writing.");
    const bool written = storage.OpenStream(stream, true) && WriteCBBinary(storage, *cb);
    storage.Close();
    if (!written) return fail("The stream \"" + stream + "\" could not be written.");
    // Asked after Close, so that a failure to save the file is reported even when the stream
    // itself was written.
    if (FAILED(storage.GetLastResult())) return fail("The default tune file could not be saved.");
    return true;
}
