// The raw data writer: creates the raw file and the MS writer through the
// host data bridge, pulls the method's scan events from the caller, writes
// scans with their index packets and closes both objects at the end.
#include "rawscribe/Rawscribe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/com/comerror.h"
#include "platform/com/server.h"

using zx::com::Bstr;
using zx::com::ComPtr;

namespace {

// The cap is inclusive: 1024 events are accepted, and the creation fails when the callback offers
// one more. It also ends the loop for a callback that keeps answering.
constexpr int kMaxScanEvents = 1024;

// Resolves the ProgID, creates the object as IUnknown and then queries it for I. Since *out is
// cleared first, a failed lookup or creation leaves it null. On success the caller holds the
// reference from QueryInterface, while unk drops its own at the return.
template <class I>
HRESULT createByProgIdOnly(const char* progId, I** out) {
    *out = nullptr;
    CLSID clsid;
    std::u16string name = zx::toUtf16(progId);
    HRESULT hr = CLSIDFromProgID(name.c_str(), &clsid);
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> unk;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IUnknown::iid, unk.putVoid());
    if (FAILED(hr)) return hr;
    return unk->QueryInterface(I::iid, reinterpret_cast<void**>(out));
}

// Creates the object; a component that cannot be created is reported to the
// caller as the thread's error information, with its name and the reason
// (the caller shows it: nothing else is wrong then, the path least of all).
template <class I>
HRESULT createByProgId(const char* progId, I** out) {
    const HRESULT hr = createByProgIdOnly(progId, out);
    if (FAILED(hr)) {
        // The first code is the lookup's answer for a ProgID that is not registered, the second
        // the creation's answer for a class that is not. Other codes get their own message text.
        const bool unknown = hr == CO_E_CLASSSTRING || hr == REGDB_E_CLASSNOTREG;
        zx::com::setErrorInfo({I::iid, "Rawscribe",
                               std::string("The component \"") + progId + "\" could not be created: " +
                                   (unknown ? std::string("it is not registered") : zx::com::errorMessageOf(hr)) +
                                   zx::cformat(" (0x%08X).", unsigned(hr))});
    }
    return hr;
}

// A null text stays a null Bstr, so a null result for a text that was not null can only mean that
// the allocation failed. GetTraceDataPoints relies on this.
Bstr copy(const char16_t* s) {
    return s ? Bstr(std::u16string_view(s)) : Bstr();
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A mass stored with two decimals, cut toward zero.
double twoDecimals(double m) {
    // 100.259 becomes 10025 and then 100.25; -1.239 becomes -1.23.
    double c = std::trunc(m * 100.0);
    // The negated test also catches NaN, which fails both comparisons. Without it the cast below
    // would be undefined for NaN or for values outside int32_t; such masses become 0.
    if (!(c > -2147483648.0 && c < 2147483647.0)) c = 0;
    return static_cast<int32_t>(c) / 100.0;
}

// Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and values outside the int32_t range
// give 0 instead of an undefined cast.
int32_t asInt(double v) {
    double t = std::trunc(v);
    return t > -2147483648.0 && t < 2147483647.0 ? static_cast<int32_t>(t) : 0;
}

// Reads the method's scan events from the callback into the writer.
HRESULT writeMethodScanEvents(IXVirMS* ms, ScanEventInfoCallback cb) {
    HRESULT hr = ms->InitMethodScanEvents();
    if (FAILED(hr)) return hr;
    // r counts the callback's rows and k the events written. They drift apart because an event
    // takes one row per mass range: after a first event with 3 ranges, the second is asked for at
    // row 3 but stored as event 1.
    int32_t r = 0;
    int k = 0;
    for (;;) {
        double v = 0;
        // Key 0 asks whether an event starts at this row. A refusal or a 0 ends the list, and v
        // starts at 0 so that an answer without a stored value ends it too.
        if (cb(r, 0, 0, &v) != 0 || v == 0) break;
        if (k >= kMaxScanEvents) return E_FAIL;
        MBS_ScanEvent e;
        std::memset(&e, 0, sizeof e);
        if (FAILED(hr = ms->InitializeScanEvent(&e))) return hr;
        // True when the callback answered. A field whose question is refused keeps what
        // InitializeScanEvent left in it. v is shared by the questions, so a callback that returns
        // 0 must store a value, or the previous answer would be taken again.
        auto ask = [&](int32_t row, int32_t index, int32_t key, double* out) { return cb(row, index, key, out) == 0; };
        if (ask(r, 0, 1, &v)) e.ePolarity = static_cast<MBS_Polarity>(asInt(v));
        if (ask(r, 0, 2, &v)) e.eIonizationMode = static_cast<MBS_IonizationMode>(asInt(v));
        if (ask(r, 0, 3, &v)) e.eScanType = static_cast<MBS_ScanType>(asInt(v));
        if (ask(r, 0, 4, &v)) e.eScanData = static_cast<MBS_ScanData>(asInt(v));
        e.eMSOrder = MBS_ms;
        e.eDependent = MBS_NotDependent;
        e.eTurboScan = MBS_TurboScanOff;
        e.bCustom = 0;
        if (ask(r, 0, 5, &v)) e.eDetector = static_cast<MBS_Detector>(asInt(v));
        // The value is asked for only when a particular detector is demanded; the same pattern
        // holds for the source CID type below.
        if (e.eDetector != MBS_AcceptAnyDetector && ask(r, 0, 6, &v)) e.dDetectorValue = v;
        // Electrospray fixes the corona to off, and key 7 is then not asked at all.
        if (e.eIonizationMode == MBS_Electrospray)
            e.eCorona = MBS_CoronaOff;
        else if (ask(r, 0, 7, &v))
            e.eCorona = static_cast<MBS_Corona>(asInt(v));
        if (ask(r, 0, 8, &v)) e.eSourceCID = static_cast<MBS_SourceCID>(asInt(v));
        if (e.eSourceCID != MBS_AcceptAnySourceCID && ask(r, 0, 9, &v))
            e.eSourceCIDType = static_cast<MBS_SourceCIDType>(asInt(v));
        // The range count must be answered, at least 1 (each scan event
        // takes a row, so the list ends) and within the record's arrays.
        if (!ask(r, 0, 10, &v)) return E_FAIL;
        int32_t n = asInt(v);
        if (n < 1 || n > MBS_MAX_NUM_MASS_RANGES) return E_INVALIDARG;
        int32_t kind = e.eSourceCIDType;
        // Types 1 and 3 take one energy per mass range, type 2 takes two, and others take none.
        // With 3 ranges that makes 3, 6 or 0 energies, checked against the record's limit before
        // the arrays are allocated.
        int32_t energies = kind == 1 || kind == 3 ? n : kind == 2 ? 2 * n : 0;
        if (energies > MBS_MAX_SOURCE_FRAGMENTATION_ENERGIES) return E_INVALIDARG;
        // Both arrays start at zero, so a refused question leaves a 0 in its place. They must
        // outlive the SetMethodScanEvent call, because the event record points into them.
        std::vector<MBS_MassRange> ranges(static_cast<size_t>(n), MBS_MassRange{0.0, 0.0});
        std::vector<double> values(static_cast<size_t>(energies), 0.0);
        for (int32_t j = 0; j < n; ++j) {
            double ignored = 0;
            // The answer is dropped, so a 0 for key 0 on a range's row does not end the event as
            // it would end the list above.
            cb(r + j, 0, 0, &ignored);
            if (ask(r + j, j, 11, &v)) ranges[static_cast<size_t>(j)].dLowMass = twoDecimals(v);
            if (ask(r + j, j, 12, &v)) ranges[static_cast<size_t>(j)].dHighMass = twoDecimals(v);
            if (kind == 1 || kind == 3) {
                if (ask(r + j, j, 13, &v)) values[static_cast<size_t>(j)] = v;
            } else if (kind == 2) {
                // The two energies of a range lie side by side: range 1 uses indexes 2 and 3, both
                // asked on row r + 1.
                if (ask(r + j, 2 * j, 13, &v)) values[static_cast<size_t>(2 * j)] = v;
                if (ask(r + j, 2 * j + 1, 13, &v)) values[static_cast<size_t>(2 * j + 1)] = v;
            }
        }
        e.nNumMassRanges = n;
        e.arrMassRanges = ranges.data();
        e.nNumSourceFragmentationEnergies = energies;
        e.arrSourceFragmentationEnergies = values.empty() ? nullptr : values.data();
        e.nNumMassCalibrationValues = 0;
        e.bIsValid = 1;
        if (FAILED(hr = ms->SetMethodScanEvent(0, k, &e))) return hr;
        ++k;
        // Skips the rows of this event's ranges. As n is at least 1, the row always advances.
        r += n;
    }
    // Without any event the write is left out, and that counts as success.
    if (k > 0) return ms->WriteMethodScanEvents();
    return S_OK;
}

// Returns the full length of the name even when the buffer is too small or null, so a caller can
// ask for the length first. A null object, a failed call or an exception gives 0 and leaves the
// buffer untouched.
template <class I>
int fileName(I* object, char16_t* buffer, int length) {
    if (!object) return 0;
    try {
        Bstr name;
        if (FAILED(object->GetFileName(name.put()))) return 0;
        int n = static_cast<int>(name.length());
        if (buffer && length > 0) {
            // Keeps one place for the terminator: a name of 12 characters and a length of 10 copy
            // 9 characters, while 12 is still returned.
            int c = std::min(n, length - 1);
            if (c > 0) std::memcpy(buffer, name.get(), static_cast<size_t>(c) * sizeof(char16_t));
            buffer[c] = 0;
        }
        return n;
    } catch (...) {
        return 0;
    }
}

}  // namespace

extern "C" {

// The raw store is optional and comes first, because the writer is opened under the name that the
// store reports. Instrument data, run header and scan events follow, and the store is saved and
// refreshed last. Failures past the argument check leave through fail, so the caller gets either
// the finished objects or null pointers.
int CreateRawFile(const char16_t* rawFileName, IXRawStore** rawFile, IXVirMS** writer, double expectedRunTime,
                  const char16_t* instrumentName, const char16_t* model, const char16_t* softwareRevision,
                  const char16_t* serialNumber, ScanEventInfoCallback callback) {
    if (!writer) return 0;
    *writer = nullptr;
    if (rawFile) *rawFile = nullptr;
    std::string createdPath;
    // Both references are released before the file is discarded. createdPath stays empty until
    // this call has created a file, so an earlier failure discards nothing.
    auto fail = [&] {
        if (writer && *writer) {
            (*writer)->Release();
            *writer = nullptr;
        }
        if (rawFile && *rawFile) {
            (*rawFile)->Release();
            *rawFile = nullptr;
        }
        // A failed creation leaves no half-made file behind; a file that is
        // written (by another program meanwhile) is kept.
        if (!createdPath.empty()) hostfile::DiscardRawFile(createdPath);
        return 0;
    };
    try {
        Bstr name = copy(rawFileName);
        if (rawFile) {
            if (FAILED(createByProgId("Hostbridge.XRawStore", rawFile))) return fail();
            HRESULT created = (*rawFile)->Create(name.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            // The result of Create only decides whether there is a file to discard later; whether
            // to go on is decided by IsError below.
            if (SUCCEEDED(created)) createdPath = zx::mapPath(name.utf8());
            LONG isError = 0;
            if (FAILED((*rawFile)->IsError(&isError)) || isError) return fail();
            Bstr own;
            if (FAILED((*rawFile)->GetFileName(own.put()))) return fail();
            name = own;
        }
        if (FAILED(createByProgId("Hostbridge.XVirMS", writer))) return fail();
        std::string path = zx::mapPath(name.utf8());
        // Must be asked before the writer's Create, after which the file could exist either way. A
        // file that was there before is thus not discarded on failure.
        bool existed = !name.utf8().empty() && fileExists(path);
        if (FAILED((*writer)->Create(name.get()))) return fail();
        if (!rawFile && !existed) createdPath = path;

        Bstr inst = copy(instrumentName), mdl = copy(model), serial = copy(serialNumber), rev = copy(softwareRevision);
        if (FAILED((*writer)->WriteInstID(inst.get(), mdl.get(), serial.get(), rev.get(), nullptr))) return fail();
        if (FAILED((*writer)->WriteRunHeaderInfo(expectedRunTime, 0.5, nullptr, nullptr))) return fail();
        if (callback && FAILED(writeMethodScanEvents(*writer, callback))) return fail();
        if (rawFile) {
            if (FAILED((*rawFile)->Save(1))) return fail();
            if (FAILED((*rawFile)->RefreshViewOfFile())) return fail();
        }
        return 1;
    } catch (...) {
        return fail();
    }
}

// Writes the scan's data first and its index last. A profile scan gets a second packet, the
// segment list, in between. Returns 1 only when all of these writes succeeded.
int WriteRawScanAndIndex(IXVirMS* writer, int, const unsigned char* data, LONG size, MBS_ScanIndex* index) {
    if (!writer || !index) return 0;
    auto* bytes = const_cast<unsigned char*>(data);
    bool ok = true;
    // A scan whose data could not be written gets no index: the file never
    // holds a scan without its points, and the writer's reason stays the
    // first failure's.
    if (index->m_nPacketType == MBS_PacketTypes_PROF_SP_TYPE) {
        ok = SUCCEEDED(writer->WriteData(bytes, size, MBS_PacketTypes_PROF_SP_TYPE));
        if (!ok) return 0;
        // The segment list: one segment over the scan, then the closing record.
        unsigned char packet[40];
        // Two records of 20 bytes. The first keeps 0 in bytes 0 to 3, then holds the low and high
        // mass as floats and the step as a double at byte 12. The second starts with the byte size
        // of the scan data, and its other 16 bytes stay 0xFF. The fields are copied with memcpy
        // because byte 12 need not be aligned for a double.
        std::memset(packet, 0, 20);
        std::memset(packet + 20, 0xFF, 20);
        float low = static_cast<float>(index->m_dLowMass);
        float high = static_cast<float>(index->m_dHighMass);
        // The mass distance between neighbouring points: 1001 points from 100 to 200 give 100 /
        // 1000 = 0.1. A single point would divide by zero and gets 0.
        double step = index->m_nNumberPackets > 1
                          ? (index->m_dHighMass - index->m_dLowMass) / (index->m_nNumberPackets - 1)
                          : 0.0;
        uint32_t end = static_cast<uint32_t>(size);
        std::memcpy(packet + 4, &low, 4);
        std::memcpy(packet + 8, &high, 4);
        std::memcpy(packet + 12, &step, 8);
        std::memcpy(packet + 20, &end, 4);
        ok = SUCCEEDED(writer->WriteData(packet, 40, MBS_PacketTypes_PROF_INDEX_TYPE));
    } else {
        ok = SUCCEEDED(writer->WriteData(bytes, size, MBS_PacketTypes_LR_SP_TYPE));
    }
    if (!ok) return 0;
    // The index is written with its high mass raised by 0.00005, so 500 goes out as 500.00005. The
    // caller's record gets its own value back whether or not the write succeeded, and the segment
    // list above holds the unraised mass.
    double high = index->m_dHighMass;
    index->m_dHighMass = high + 0.00005;
    HRESULT hr = writer->WriteScanIndex(index);
    index->m_dHighMass = high;
    return SUCCEEDED(hr) ? 1 : 0;
}

// Either pointer may be null. The call gives up the caller's references, so neither pointer may be
// used afterwards, even when 0 is returned. The writer is closed before the store is refreshed and
// saved.
int CloseRawFile(IXRawStore* rawFile, IXVirMS* writer) {
    // A file that could not be completed (the writer's end or the final save
    // failed) is no plain success: 0, with the first failure's reason left
    // as the thread's error information. Both objects are closed and
    // released all the same.
    try {
        bool completed = true;
        zx::com::ErrorInfo first;
        bool said = false;
        auto note = [&](HRESULT hr) {
            if (SUCCEEDED(hr)) return;
            // completed is still true only at the first failure, so a later one cannot replace the
            // reason already taken.
            if (completed) said = zx::com::takeErrorInfo(&first);
            completed = false;
        };
        if (writer) {
            note(writer->Close());
            writer->Release();
        }
        if (rawFile) {
            rawFile->RefreshViewOfFile();
            note(rawFile->Save(0));
            rawFile->Close();
            rawFile->Release();
        }
        // Drops whatever the closing calls left on the thread, so that it ends up with the first
        // failure's reason or with none.
        zx::com::clearErrorInfo();
        if (said) zx::com::setErrorInfo(first);
        return completed ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int GetRawFileName(IXRawStore* rawFile, char16_t* buffer, int length) {
    return fileName(rawFile, buffer, length);
}

int GetVirtualMSFileName(IXVirMS* writer, char16_t* buffer, int length) {
    return fileName(writer, buffer, length);
}

// points is both input and output: the array passed in goes to the reader within a variant, and
// the caller's pointer is replaced only on success.
HRESULT GetTraceDataPoints(const char16_t* rawFileName, const char16_t* massRanges, SAFEARRAY** points) {
    if (!points) return E_POINTER;
    ComPtr<IXRawInfo> info;
    HRESULT hr = createByProgId("Hostbridge.XRawInfo", info.put());
    if (FAILED(hr)) return hr;
    Bstr name = copy(rawFileName), ranges = copy(massRanges);
    if ((rawFileName && !name.get()) || (massRanges && !ranges.get())) return E_OUTOFMEMORY;
    // The variant is not cleared at the end, since VariantClear would destroy the array that the
    // caller goes on using.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY;
    v.parray = *points;
    hr = info->GetTraceDataPoints(name.get(), ranges.get(), &v);
    if (SUCCEEDED(hr)) *points = v.parray;
    return hr;
}

}  // extern "C"
