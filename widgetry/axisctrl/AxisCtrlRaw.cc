// The axis control's raw-file traces: the display raw file read once
// through the host data bridge, and its chromatogram summed per mass range.
#include <QApplication>
#include <algorithm>
#include <filesystem>

#include "corekit/MSStrings.h"
#include "hostbridge/RawInterfaces.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/com/bstr.h"
#include "platform/com/server.h"
#include "platform/gui/prompts.h"
#include "widgetry/axisctrl/AxisCtrl.h"
#include "widgetry/axisctrl/RawRead.h"

namespace widgetry {

namespace {

// Turns a raw file into the chromatogram shown in the plot. DisplayRawFile is the entry: it has
// loadScans read the file if no scans are held, has computeChromatogram sum each scan's peaks
// within a mass range, and copies times and sums into the plot's dataset. The scans stay in
// memory, so a new range costs only a new sum. They do not record which file they came from, so a
// change of file needs dropLoadedScans before the next call.
constexpr CLSID kClsidXRawStore = zx::com::guid("{F709991C-35FD-4A95-9432-ACEBD7E248EF}");

// The points of a mass list as the bridge answers it: a two-dimensional
// array of doubles, 2 entries by the point count, at least size points.
// Anything else gives no points.
MassList massListPoints(const VARIANT& v, LONG size) {
    MassList out;
    if (v.vt != (VT_ARRAY | VT_R8) || !v.parray || size <= 0) return out;
    SAFEARRAY* psa = v.parray;
    if (SafeArrayGetDim(psa) != 2) return out;
    LONG lo1 = 0, hi1 = -1, lo2 = 0, hi2 = -1;
    if (FAILED(SafeArrayGetLBound(psa, 1, &lo1)) || FAILED(SafeArrayGetUBound(psa, 1, &hi1)) ||
        FAILED(SafeArrayGetLBound(psa, 2, &lo2)) || FAILED(SafeArrayGetUBound(psa, 2, &hi2)))
        return out;
    // Computed in 64 bits, because the difference of two extreme LONG bounds would overflow.
    const int64_t pairs = int64_t(hi2) - lo2 + 1;
    if (int64_t(hi1) - lo1 + 1 != 2 || size > pairs) return out;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &data))) return out;
    const double* d = static_cast<const double*>(data);
    out.reserve(size_t(size));
    // A SAFEARRAY stores its first dimension contiguously, so each pair lies together: point 3 has
    // its mass at d[6] and its intensity at d[7].
    for (LONG i = 0; i < size; ++i) out.emplace_back(d[2 * i], static_cast<int32_t>(d[2 * i + 1]));
    SafeArrayUnaccessData(psa);
    return out;
}

}  // namespace

// Qt stacks override cursors, so nested objects work as long as each is undone once by its
// destructor. Without a QApplication the cast gives null and nothing is done.
WaitCursor::WaitCursor() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::setOverrideCursor(Qt::WaitCursor);
}

WaitCursor::~WaitCursor() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::restoreOverrideCursor();
}

// A failure at any step gives an empty pointer. After success the caller closes the file, as
// loadScans does.
zx::com::ComPtr<IXRawStore> OpenRawFile(const std::string& path) {
    zx::com::ComPtr<IXRawStore> raw;
    if (FAILED(CoCreateInstance(kClsidXRawStore, nullptr, CLSCTX_ALL, IXRawStore::iid, raw.putVoid()))) return {};
    zx::com::Bstr p{std::string_view(path)};
    if (FAILED(raw->Open(p.get())) || FAILED(raw->SetCurrentController(0, 1))) return {};
    return raw;
}

// False means that the call itself failed. An answer of an unexpected shape gives an empty list
// and true, so one such scan does not end the loading. The call gets the address of this
// function's own copy of the scan number, so the caller's loop counter cannot be altered.
bool ReadMassList(IXRawStore* raw, LONG scan, MassList& out) {
    zx::com::Variant masses;
    zx::com::Bstr filter{std::string_view()};
    LONG size = 0;
    double width = 0;
    if (FAILED(raw->GetMassListFromScanNum(&scan, filter.get(), 0, 0, 0, 0, &width, &masses, nullptr, &size)))
        return false;
    out = massListPoints(masses, size);
    return true;
}

// The saved sums match the scans by index, so the two must be dropped together.
void CAxisCtrlCtrl::dropLoadedScans() {
    scans_.clear();
    fullChromatogram_.clear();
    fullSaved_ = false;
}

// Appends to scans_, so the list must be empty on entry.
bool CAxisCtrlCtrl::loadScans(const std::string& path) {
    WaitCursor wait;
    if (path.empty()) return false;
    std::error_code ec;
    // The error_code form answers false on a file system error instead of throwing, which matters
    // because this runs outside the try block.
    if (!std::filesystem::exists(zx::mapPath(path), ec)) return false;
    ++rawReads_;
    try {
        zx::com::ComPtr<IXRawStore> raw = OpenRawFile(path);
        if (!raw) return false;
        LONG first = 0, last = -1;
        if (FAILED(raw->GetFirstSpectrumNumber(&first)) || FAILED(raw->GetLastSpectrumNumber(&last))) return false;
        for (LONG n = first; n <= last; ++n) {
            MassList peaks;
            double rt = 0;
            if (!ReadMassList(raw.get(), n, peaks) || FAILED(raw->RTFromScanNum(n, &rt)))
                break;  // what was read so far stays
            scans_.push_back(Scan{rt, std::move(peaks), 0});
        }
        raw->Close();
    } catch (const std::exception& e) {
        // Out of memory for a file's scans, say: the reading ends, reported.
        zx::gui::messageBox(Window(), e.what(), "", zx::gui::MB_OK | zx::gui::MB_ICONERROR);
        return false;
    }
    // If the very first scan could not be read the list is empty, and the caller treats the file
    // as unread.
    return !scans_.empty();
}

void CAxisCtrlCtrl::computeChromatogram(const std::string& range) {
    if (range.empty() && fullSaved_ && fullChromatogram_.size() == scans_.size()) {
        for (size_t i = 0; i < scans_.size(); ++i) scans_[i].sum = fullChromatogram_[i];
        return;
    }
    // "50-100" sums masses from 50 up to but not including 100. An empty range runs from 0 to one
    // below the instrument's mass range, so 1000 gives masses under 999. Text without a dash
    // leaves both limits 0, and every sum becomes 0.
    double low = 0, high = 0;
    if (range.empty()) {
        high = static_cast<double>(CMSStrings::GetInstrumentMassRange()) - 1;
    } else if (const auto dash = range.find('-'); dash != std::string::npos) {
        low = zx::cstrtod(range.substr(0, dash).c_str());
        high = zx::cstrtod(range.substr(dash + 1).c_str());
    }
    for (Scan& s : scans_) {
        // Summed in 64 bits and then clamped: two peaks of 2,000,000,000 make 4,000,000,000,
        // stored as 2,147,483,647 rather than wrapping to a negative value.
        int64_t sum = 0;
        for (const auto& [m, i] : s.peaks)
            if (m >= low && m < high) sum += i;
        s.sum = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
    }
    // Kept so that going back from a narrow range to the whole one needs no new pass over the
    // peaks.
    if (range.empty() && !fullSaved_) {
        fullChromatogram_.clear();
        for (const Scan& s : scans_) fullChromatogram_.push_back(s.sum);
        fullSaved_ = true;
    }
}

// The result is 1 and the return S_OK on every path, so a caller cannot tell from them whether the
// file was read. The result pointer must not be null.
HRESULT CAxisCtrlCtrl::DisplayRawFile(BSTR fileArg, BSTR rangeArg, LONG* result) {
    *result = 1;
    const std::string file = zx::com::bstrToUtf8(fileArg), range = zx::com::bstrToUtf8(rangeArg);
    if (haveLast_ && file == lastFile_ && range == lastRange_) return S_OK;
    // Nothing is remembered until the work is done, so a call that could
    // not read the file is tried again when it is repeated.
    if (!fileLoaded_ && !range.empty()) return S_OK;
    if (scans_.empty() && !loadScans(file)) return S_OK;
    computeChromatogram(range);
    if (plot_) {
        CAxesDataset& d = plot_->Dataset(curXAxis_, curYAxis_);
        double* x = nullptr;
        int32_t* y = nullptr;
        const int n = static_cast<int>(scans_.size());
        if (n > 0 && d.GetDataBuffer(n, true, &x, &y)) {
            for (int i = 0; i < n; ++i) {
                x[i] = scans_[size_t(i)].rt;
                y[i] = scans_[size_t(i)].sum;
            }
            // A single scan would give a time range of no width, so the previous range stays.
            if (n > 1) {
                rtFirst_ = scans_.front().rt;
                rtLast_ = spectraMaxRT_ = scans_.back().rt;
            }
        }
        d.ReleaseBuffer();
        plot_->SetDrawObjDirty();
        redrawIfAllowed();
    }
    lastFile_ = file;
    lastRange_ = range;
    haveLast_ = true;
    return S_OK;
}

}  // namespace widgetry
