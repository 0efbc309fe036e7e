// The axis control's dispatch surface: properties, methods and persistence.
#include "widgetry/axisctrl/AxisCtrl.h"

#include <algorithm>
#include <cctype>

#include "corekit/MSStrings.h"
#include "platform/com/bstr.h"
#include "widgetry/animbitmap/AnimateBitmapCtrl.h"
#include "widgetry/module/Module.h"

namespace widgetry {

using zx::com::allocBstr;
using zx::com::bstrToUtf8;

namespace {

// The framework's "Invalid property value".
constexpr HRESULT CTL_E_INVALIDPROPERTYVALUE = static_cast<HRESULT>(0x800A017Cu);

// Returns an empty string when the input is empty or all blanks, since then neither search finds a
// character. Otherwise e - b + 1 is the trimmed length: for " yes\n", b is 1 and e is 3, so three
// characters are kept and "YES" comes back.
std::string upperTrimmed(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // bytes of UTF-8 text can be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// The size test has to come first: this form of std::equal reads as many bytes from b as a has,
// and would run past the end of a shorter b. Case is folded byte by byte.
bool equalNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

CAxisCtrlCtrl::CAxisCtrlCtrl(IUnknown* outer, zx::com::ModuleLock* lock)
    : CControlBase(outer, lock, CLSID_AxisCtrl, DIID__DAxisCtrl, DIID__DAxisCtrlEvents, true) {}

// The window has to go here, while the plot and the lists that its handlers use still exist; the
// members are destroyed only after this body has run.
CAxisCtrlCtrl::~CAxisCtrlCtrl() {
    DestroyControlWindow();
}

std::span<const zx::com::DispMember> CAxisCtrlCtrl::Members() const {
    using zx::com::dispGet;
    using zx::com::dispMethod;
    using zx::com::dispPut;
    using C = CAxisCtrlCtrl;
// One name yields the getter, the putter and the dispatch name, so a property's accessors must be
// called exactly get_ and put_ plus the name the host uses.
#define RW(id, name) dispGet<&C::get_##name>(id, #name), dispPut<&C::put_##name>(id, #name)
// A read-only property still gets a put entry, so assigning to it reaches put_ReadOnly and returns
// that method's error.
#define RO(id, name) dispGet<&C::get_##name>(id, #name), dispPut<&C::put_ReadOnly>(id, #name)
    // Static because the returned span only points at the table, which has to outlive the call.
    // The ids and names are what hosts bind to, so an existing entry must keep both.
    static const zx::com::DispMember table[] = {
        RW(1, HeaderLines), RW(2, HeaderFont), RW(3, HeaderFontSize), RW(4, HeaderFontColour),
        RW(5, DataColour), RW(6, FillTrace), RW(7, ShowFullYData), RW(8, CurXAxis), RW(9, CurYAxis),
        RW(10, XLabel), RW(11, YLabel), RW(12, AllowRedraw), RW(13, PreviewBarHeight), RW(14, ShowPreviewBars),
        RW(15, AxesFont), RW(16, AxisFontSize), RW(17, GetContextHelp), RW(18, FileLoaded),
        RO(19, XBasePeak), RO(20, YBasePeak), RO(21, PreviewBarCount), RO(22, IsReady), RW(23, DisplayFile),
        RO(24, GetXStart), RO(25, GetXEnd), RO(26, DisplayMode), RW(27, TuneFile), RW(28, StopAfterInstr),
        RW(29, SelectedTuneFile), RO(30, UseDefaultTuneFile), RO(31, GetSpectraMaxRT), RO(32, GetSpectraMinRT),
        dispMethod<&C::XExtents>(33, "XExtents"),
        dispMethod<&C::YExtents>(34, "YExtents"),
        dispMethod<&C::DisplayRawFile>(35, "DisplayRawFile"),
        dispMethod<&C::AddPreviewBar>(36, "AddPreviewBar"),
        dispMethod<&C::ClearPreviewBars>(37, "ClearPreviewBars"),
        dispMethod<&C::DeletePreviewBar>(38, "DeletePreviewBar"),
        dispMethod<&C::ActivatePreviewBar>(39, "ActivatePreviewBar"),
        dispMethod<&C::DeactivatePreviewBar>(40, "DeactivatePreviewBar"),
        dispMethod<&C::PositionPreviewToolTip>(41, "PositionPreviewToolTip"),
        dispMethod<&C::ShowConfigControls>(42, "ShowConfigControls"),
        dispMethod<&C::AddSolventDelay>(43, "AddSolventDelay"),
        dispMethod<&C::RemoveAllSolventDelays>(44, "RemoveAllSolventDelays"),
        dispMethod<&C::RemoveSolventDelay>(45, "RemoveSolventDelay"),
        dispMethod<&C::AddContact>(46, "AddContact"),
        dispMethod<&C::RemoveAllContacts>(47, "RemoveAllContacts"),
        dispMethod<&C::RemoveContact>(48, "RemoveContact"),
        dispMethod<&C::SolventCount>(49, "SolventCount"),
        dispMethod<&C::Solvent>(50, "Solvent"),
        dispMethod<&C::ContactSize>(51, "ContactSize"),
        dispMethod<&C::Contact>(52, "Contact"),
        dispMethod<&C::ContactStart>(53, "ContactStart"),
        dispMethod<&C::ContactEnd>(54, "ContactEnd"),
        dispMethod<&C::GetDisplayFileInXML>(55, "GetDisplayFileInXML"),
        dispMethod<&C::GetTuneFileInXML>(56, "GetTuneFileInXML"),
        dispMethod<&C::GetSelectedTuneFileInXML>(57, "GetSelectedTuneFileInXML"),
        dispMethod<&C::SolventStart>(58, "SolventStart"),
        dispMethod<&C::SolventEnd>(59, "SolventEnd"),
        dispMethod<&CControlBase::Refresh>(DISPID_REFRESH, "Refresh"),
        dispMethod<&C::AboutBox>(DISPID_ABOUTBOX, "AboutBox"),
        dispGet<&CControlBase::get_BackColor>(DISPID_BACKCOLOR, "BackColor"),
        dispPut<&CControlBase::put_BackColor>(DISPID_BACKCOLOR, "BackColor"),
        dispGet<&CControlBase::get_Enabled>(DISPID_ENABLED, "Enabled"),
        dispPut<&CControlBase::put_Enabled>(DISPID_ENABLED, "Enabled"),
    };
#undef RW
#undef RO
    return table;
}

// The last argument is the default and repeats the member's initialiser in the class, so change
// both together. Labels, file names, preview bars, solvent delays and contact periods are not
// exchanged here.
void CAxisCtrlCtrl::DoPropExchange(PropExchange& px) {
    px.Short("HeaderLines", headerLines_, 0);
    px.Short("HeaderFontSize", headerFontSize_, 10);
    px.Short("CurYAxis", curYAxis_, 0);
    px.Short("CurXAxis", curXAxis_, 0);
    px.Short("PreviewBarHeight", previewBarHeight_, 3);
    px.Short("AxisFontSize", axisFontSize_, 8);
    px.String("HeaderFont", headerFont_, "Verdana");
    // The storage key is "AxisFont" although the dispatch property is AxesFont. Renaming the key
    // would cut off values already saved under it.
    px.String("AxisFont", axesFont_, "Verdana");
    px.Long("HeaderFontColour", headerFontColour_, 0);
    px.Long("DataColour", dataColour_, 0);
    px.Bool("FillTrace", fillTrace_, false);
    px.Bool("ShowFullYData", showFullYData_, false);
    px.Bool("AllowRedraw", allowRedraw_, false);
    px.Bool("ShowPreviewBars", showPreviewBars_, false);
}

void CAxisCtrlCtrl::OnPropertiesLoaded() {
    // Only axis 0 exists; a stored other value reads as 0.
    curXAxis_ = curYAxis_ = 0;
    // Applies the lower limit of put_PreviewBarHeight to stored values, which do not pass through
    // that setter: a stored 0 or -2 becomes 3.
    if (previewBarHeight_ < 1) previewBarHeight_ = 3;
    applyPlotProperties();
}

// Hands the whole set of stored values to the plot in one go. Without a plot it does nothing and
// the values wait in the members, so it can be called again once a plot exists.
void CAxisCtrlCtrl::applyPlotProperties() {
    if (!plot_) return;
    plot_->SetHeaderLines(headerLines_);
    plot_->SetHdrFont(headerFont_.c_str());
    plot_->SetHdrFontSize(headerFontSize_);
    // Colours are stored as the host gave them and translated only on their way to the plot, so
    // the getters return the host's own value.
    plot_->SetHdrTextColor(TranslateColor(headerFontColour_));
    plot_->SetDataColor(TranslateColor(dataColour_));
    plot_->EnableTraceFill(fillTrace_);
    plot_->EnableShowFullYData(showFullYData_);
    plot_->SetXLabel(xLabel_.c_str());
    plot_->SetYLabel(yLabel_.c_str());
    plot_->SetFont(axesFont_.c_str());
    plot_->SetFontSize(axisFontSize_);
    plot_->SetDrawObjDirty();
}

// Takes a VARIANT so that one putter can serve the read-only properties whatever their type; the
// value is ignored.
HRESULT CAxisCtrlCtrl::put_ReadOnly(VARIANT) {
    return CTL_E_SETNOTSUPPORTED;
}

// Lets a host switch AllowRedraw off, make a run of changes without repainting, and get one
// repaint when it switches it on again.
void CAxisCtrlCtrl::redrawIfAllowed() {
    if (allowRedraw_) InvalidateControl();
}

// The modified flag is set before the plot test because most callers have already stored their
// value, which counts as a change even when 20006 is returned. Callers may use plot_ only after
// this succeeds.
HRESULT CAxisCtrlCtrl::plotProperty() {
    SetModifiedFlag();
    if (!plot_) return ThrowError(20006);
    return S_OK;
}

// Each plot property is stored, then passed to the plot when there is one.
#define ZX_PLOT_PROP(expr)              \
    HRESULT hr = plotProperty();        \
    if (FAILED(hr)) return hr;          \
    expr;                               \
    plot_->SetDrawObjDirty();           \
    redrawIfAllowed();                  \
    return S_OK;

// Refused in user mode before anything is stored, so the member and the modified flag keep their
// state.
HRESULT CAxisCtrlCtrl::put_HeaderLines(int16_t v) {
    if (AmbientUserMode()) return ThrowError(20001);
    headerLines_ = v;
    // The macro declares hr and ends in a return, so it can stand only once in a function, as the
    // last statement.
    ZX_PLOT_PROP(plot_->SetHeaderLines(v))
}

// Like the other string getters, this allocates a new BSTR on every call; by COM rules the caller
// frees it.
HRESULT CAxisCtrlCtrl::get_HeaderFont(BSTR* v) {
    *v = allocBstr(headerFont_);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::put_HeaderFont(BSTR v) {
    // The converted text goes into the member first, so the pointer given to the plot refers to a
    // string that lives on after this call.
    headerFont_ = bstrToUtf8(v);
    ZX_PLOT_PROP(plot_->SetHdrFont(headerFont_.c_str()))
}

HRESULT CAxisCtrlCtrl::put_HeaderFontSize(int16_t v) {
    headerFontSize_ = v;
    SetModifiedFlag();
    if (!plot_) return ThrowError(20006);
    if (v < 5) return ThrowError(20009);
    ZX_PLOT_PROP(plot_->SetHdrFontSize(v))
}

HRESULT CAxisCtrlCtrl::put_HeaderFontColour(LONG v) {
    headerFontColour_ = v;
    ZX_PLOT_PROP(plot_->SetHdrTextColor(TranslateColor(v)))
}

HRESULT CAxisCtrlCtrl::put_DataColour(LONG v) {
    dataColour_ = v;
    ZX_PLOT_PROP(plot_->SetDataColor(TranslateColor(v)))
}

// Any non-zero value counts as true and reads back as 1: a host that writes -1 gets 1 from
// get_FillTrace.
HRESULT CAxisCtrlCtrl::put_FillTrace(LONG v) {
    fillTrace_ = v != 0;
    ZX_PLOT_PROP(plot_->EnableTraceFill(fillTrace_))
}

HRESULT CAxisCtrlCtrl::put_ShowFullYData(LONG v) {
    showFullYData_ = v != 0;
    ZX_PLOT_PROP(plot_->EnableShowFullYData(showFullYData_))
}

HRESULT CAxisCtrlCtrl::get_XLabel(BSTR* v) {
    *v = allocBstr(xLabel_);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::put_XLabel(BSTR v) {
    xLabel_ = bstrToUtf8(v);
    ZX_PLOT_PROP(plot_->SetXLabel(xLabel_.c_str()))
}

HRESULT CAxisCtrlCtrl::get_YLabel(BSTR* v) {
    *v = allocBstr(yLabel_);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::put_YLabel(BSTR v) {
    yLabel_ = bstrToUtf8(v);
    ZX_PLOT_PROP(plot_->SetYLabel(yLabel_.c_str()))
}

HRESULT CAxisCtrlCtrl::get_AxesFont(BSTR* v) {
    *v = allocBstr(axesFont_);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::put_AxesFont(BSTR v) {
    axesFont_ = bstrToUtf8(v);
    ZX_PLOT_PROP(plot_->SetFont(axesFont_.c_str()))
}

HRESULT CAxisCtrlCtrl::put_AxisFontSize(int16_t v) {
    axisFontSize_ = v;
    ZX_PLOT_PROP(plot_->SetFontSize(v))
}

// Unlike the setters above, this stores the value only after both tests, so a refused height
// leaves the old one in force. The plot has no part in the height beyond having to exist; a redraw
// is enough to apply it.
HRESULT CAxisCtrlCtrl::put_PreviewBarHeight(int16_t v) {
    SetModifiedFlag();
    if (!plot_) return ThrowError(20006);
    if (v < 1) return ThrowError(20010);
    previewBarHeight_ = v;
    redrawIfAllowed();
    return S_OK;
}
#undef ZX_PLOT_PROP

// The plot has one X and one Y axis: any other index is refused and the
// value stays 0.
static HRESULT refuseAxis() {
    return zx::com::reportError(DIID__DAxisCtrl, "", "Invalid property value.", CTL_E_INVALIDPROPERTYVALUE);
}

HRESULT CAxisCtrlCtrl::put_CurXAxis(int16_t v) {
    if (v != 0) return refuseAxis();
    curXAxis_ = v;
    SetModifiedFlag();
    return S_OK;
}

HRESULT CAxisCtrlCtrl::put_CurYAxis(int16_t v) {
    if (v != 0) return refuseAxis();
    curYAxis_ = v;
    SetModifiedFlag();
    return S_OK;
}

// Only the change from off to on repaints, to catch up with what was altered meanwhile. Writing
// true again while it is already on causes no extra repaint.
HRESULT CAxisCtrlCtrl::put_AllowRedraw(LONG v) {
    const bool was = allowRedraw_;
    allowRedraw_ = v != 0;
    SetModifiedFlag();
    if (allowRedraw_ && !was) InvalidateControl();
    return S_OK;
}

// Either value drops the active bar, together with the flag that says its rectangle is known,
// since that rectangle belonged to the dropped bar. The repaint does not depend on AllowRedraw.
HRESULT CAxisCtrlCtrl::put_ShowPreviewBars(LONG v) {
    showPreviewBars_ = v != 0;
    SetModifiedFlag();
    barActive_ = barRectKnown_ = false;
    activeBar_ = PreviewBar{};
    InvalidateControl();
    return S_OK;
}

HRESULT CAxisCtrlCtrl::put_GetContextHelp(LONG v) {
    contextHelp_ = v != 0;
    SetModifiedFlag();
    // With no window only the flag is kept; the cursor is left for when there is one to set it on.
    if (Window()) Window()->setCursor(contextHelp_ ? Qt::WhatsThisCursor : Qt::ArrowCursor);
    enablePanel();
    if (!contextHelp_) InvalidateControl();
    return S_OK;
}

HRESULT CAxisCtrlCtrl::put_FileLoaded(LONG v) {
    fileLoaded_ = v != 0;
    SetModifiedFlag();
    return S_OK;
}

// Gives 0 without a plot, without a base peak or when the point cannot be read, so a 0 alone does
// not tell the host which case it was. GetDataPoint fills both coordinates, hence the y that is
// not used here.
HRESULT CAxisCtrlCtrl::get_XBasePeak(double* v) {
    *v = 0;
    if (!plot_) return S_OK;
    // Both indices are 0 here, because the setters refuse any other value and OnPropertiesLoaded
    // resets stored ones.
    CAxesDataset& d = plot_->Dataset(curXAxis_, curYAxis_);
    const int i = d.FindBasePeak();
    double x = 0, y = 0;
    if (i >= 0 && d.GetDataPoint(i, x, y)) *v = x;
    return S_OK;
}

HRESULT CAxisCtrlCtrl::get_YBasePeak(double* v) {
    *v = 0;
    if (!plot_) return S_OK;
    CAxesDataset& d = plot_->Dataset(curXAxis_, curYAxis_);
    const int i = d.FindBasePeak();
    double x = 0, y = 0;
    if (i >= 0 && d.GetDataPoint(i, x, y)) *v = y;
    return S_OK;
}

HRESULT CAxisCtrlCtrl::get_DisplayFile(BSTR* v) {
    *v = allocBstr(displayFile_);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::put_DisplayFile(BSTR v) {
    const std::string s = bstrToUtf8(v);
    // Writing the same name again changes nothing, so scans already loaded stay. For a new name
    // they are dropped, as they belong to the old file.
    if (s != displayFile_) {
        displayFile_ = s;
        dropLoadedScans();
        fillEdit(rawEdit_, displayFile_);
        SetModifiedFlag();
    }
    return S_OK;
}

// Empty while the default tune file is in use, whereas get_SelectedTuneFile always gives the
// stored name. On a new control, putting SelectedTuneFile "a" leaves TuneFile empty and
// SelectedTuneFile "a"; putting TuneFile "b" then makes both read "b".
HRESULT CAxisCtrlCtrl::get_TuneFile(BSTR* v) {
    *v = allocBstr(useDefaultTuneFile_ ? std::string() : tuneFile_);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::put_TuneFile(BSTR v) {
    tuneFile_ = bstrToUtf8(v);
    useDefaultTuneFile_ = false;
    return S_OK;
}

HRESULT CAxisCtrlCtrl::get_SelectedTuneFile(BSTR* v) {
    *v = allocBstr(tuneFile_);
    return S_OK;
}

// Leaves useDefaultTuneFile_ alone, which is the difference from put_TuneFile: a name can be
// remembered while the default stays in use.
HRESULT CAxisCtrlCtrl::put_SelectedTuneFile(BSTR v) {
    tuneFile_ = bstrToUtf8(v);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::get_UseDefaultTuneFile(BSTR* v) {
    *v = allocBstr(useDefaultTuneFile_ ? "Yes" : "No");
    return S_OK;
}

HRESULT CAxisCtrlCtrl::get_StopAfterInstr(BSTR* v) {
    *v = allocBstr(stopAfterInstr_ ? "Yes" : "No");
    return S_OK;
}

// Case and surrounding blanks do not matter, so " yes " switches it on. Any other text, such as
// "1", keeps the present setting and still returns S_OK.
HRESULT CAxisCtrlCtrl::put_StopAfterInstr(BSTR v) {
    const std::string s = upperTrimmed(bstrToUtf8(v));
    if (s == "YES") stopAfterInstr_ = true;
    else if (s == "NO") stopAfterInstr_ = false;
    return S_OK;
}

// The start and end that GetXStart and GetXEnd report change only when a plot has taken the new
// range. The result is 0 either way, so a host has to read IsReady to learn whether there was a
// plot.
HRESULT CAxisCtrlCtrl::XExtents(double start, double end, int16_t dp, int16_t zoom, LONG* result) {
    *result = 0;
    if (plot_) {
        plot_->SetXExtents(0, start, end, dp, zoom);
        xStart_ = start;
        xEnd_ = end;
        redrawIfAllowed();
    }
    return S_OK;
}

HRESULT CAxisCtrlCtrl::YExtents(double start, double end, int16_t dp, int16_t zoom, LONG* result) {
    *result = 0;
    if (plot_) {
        plot_->SetYExtents(0, start, end, dp, zoom);
        yStart_ = start;
        yEnd_ = end;
        redrawIfAllowed();
    }
    return S_OK;
}

// Names are unique without regard to case: after "Scan 1", adding "SCAN 1" gives result 0 and
// leaves the first bar as it was. The name is cut before the comparison, so two long names that
// differ only beyond the cut also count as equal.
HRESULT CAxisCtrlCtrl::AddPreviewBar(BSTR name, double start, double end, int16_t type, LONG* result) {
    const std::string n = bstrToUtf8(name).substr(0, 239);
    for (const PreviewBar& b : bars_)
        if (equalNoCase(b.name, n)) {
            *result = 0;
            return S_OK;
        }
    bars_.push_back(PreviewBar{n, start, end, type});
    *result = 1;
    return S_OK;
}

HRESULT CAxisCtrlCtrl::ClearPreviewBars() {
    bars_.clear();
    return S_OK;
}

// Removing the first match is enough, as AddPreviewBar refuses a name that is already in the list.
// The test before erase matters because erasing end() is undefined.
HRESULT CAxisCtrlCtrl::DeletePreviewBar(BSTR name, LONG* result) {
    const std::string n = bstrToUtf8(name);
    auto it = std::find_if(bars_.begin(), bars_.end(), [&](const PreviewBar& b) { return equalNoCase(b.name, n); });
    *result = it != bars_.end() ? 1 : 0;
    if (it != bars_.end()) bars_.erase(it);
    return S_OK;
}

// The active bar is a separate copy and need not be in bars_; clearing or deleting listed bars
// does not touch it. Its rectangle is marked unknown because the last one was worked out for
// another bar or position.
HRESULT CAxisCtrlCtrl::ActivatePreviewBar(BSTR name, double start, double end, int16_t type) {
    activeBar_ = PreviewBar{bstrToUtf8(name).substr(0, 239), start, end, type};
    barActive_ = true;
    barRectKnown_ = false;
    InvalidateControl();
    return S_OK;
}

HRESULT CAxisCtrlCtrl::DeactivatePreviewBar() {
    activeBar_ = PreviewBar{};
    barActive_ = barRectKnown_ = false;
    InvalidateControl();
    return S_OK;
}

// Delays are kept in the order they are added, unsorted and with no check for overlap or for start
// after end. A host's index is therefore the position of the call, counted from 0.
HRESULT CAxisCtrlCtrl::AddSolventDelay(double start, double end) {
    solvents_.emplace_back(start, end);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::RemoveAllSolventDelays() {
    // A delay being dragged is gone: the drag ends here.
    if (drag_ == DelayEnd || drag_ == DelayStart || drag_ == DelayMove) endDrag();
    solvents_.clear();
    redrawIfAllowed();
    return S_OK;
}

HRESULT CAxisCtrlCtrl::RemoveSolventDelay(int16_t) {
    return S_OK;
}

// Closure 1 has its own list, and every other number shares the second one, so closures 2 and 5
// add to the same periods.
HRESULT CAxisCtrlCtrl::AddContact(int16_t closure, double start, double end) {
    contacts(closure).emplace_back(start, end);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::RemoveAllContacts(int16_t closure) {
    // Compares the lists and not the numbers, because different closure numbers can mean the same
    // list: a drag on closure 2 must also end when the host clears closure 5. It has to happen
    // before the clear, as the drag refers to its period by index.
    if ((drag_ == ContactStartMode || drag_ == ContactEndMode) && &contacts(dragClosure_) == &contacts(closure))
        endDrag();
    contacts(closure).clear();
    return S_OK;
}

HRESULT CAxisCtrlCtrl::RemoveContact(int16_t, int16_t) {
    return S_OK;
}

HRESULT CAxisCtrlCtrl::SolventCount(int16_t* result) {
    *result = static_cast<int16_t>(solvents_.size());
    return S_OK;
}

namespace {

// A bad index is not an error: it gives 0 for both values, result 0 and S_OK. With the single pair
// (1.5, 2), index 0 gives 1.5, 2 and result 1, while index 1 gives 0, 0 and result 0. Either
// output may be null.
HRESULT pairOut(const std::vector<std::pair<double, double>>& list, int16_t index, VARIANT* start, VARIANT* end,
                LONG* result) {
    for (VARIANT* v : {start, end}) {
        if (!v) continue;
        // Releases what the host's variant held, such as a string, before it is overwritten. The
        // host must therefore pass initialised variants.
        VariantClear(v);
        v->vt = VT_R8;
        v->dblVal = 0;
    }
    *result = 0;
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return S_OK;
    if (start) start->dblVal = list[size_t(index)].first;
    if (end) end->dblVal = list[size_t(index)].second;
    *result = 1;
    return S_OK;
}

// There is no separate result flag as in pairOut, so -1 is the only sign of an index outside the
// list.
double pairAt(const std::vector<std::pair<double, double>>& list, int16_t index, bool first) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return -1;
    return first ? list[size_t(index)].first : list[size_t(index)].second;
}

}  // namespace

HRESULT CAxisCtrlCtrl::Solvent(int16_t index, VARIANT* start, VARIANT* end, LONG* result) {
    return pairOut(solvents_, index, start, end, result);
}

HRESULT CAxisCtrlCtrl::ContactSize(int16_t closure, int16_t* result) {
    *result = static_cast<int16_t>(contacts(closure).size());
    return S_OK;
}

HRESULT CAxisCtrlCtrl::Contact(int16_t closure, int16_t index, VARIANT* start, VARIANT* end, LONG* result) {
    return pairOut(contacts(closure), index, start, end, result);
}

HRESULT CAxisCtrlCtrl::ContactStart(int16_t closure, int16_t index, double* result) {
    *result = pairAt(contacts(closure), index, true);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::ContactEnd(int16_t closure, int16_t index, double* result) {
    *result = pairAt(contacts(closure), index, false);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::SolventStart(int16_t index, double* result) {
    *result = pairAt(solvents_, index, true);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::SolventEnd(int16_t index, double* result) {
    *result = pairAt(solvents_, index, false);
    return S_OK;
}

HRESULT CAxisCtrlCtrl::GetDisplayFileInXML(BSTR* result) {
    *result = allocBstr(CMSStrings::EscapeXml(displayFile_));
    return S_OK;
}

HRESULT CAxisCtrlCtrl::GetSelectedTuneFileInXML(BSTR* result) {
    *result = allocBstr(CMSStrings::EscapeXml(tuneFile_));
    return S_OK;
}

// Follows get_TuneFile and is empty while the default is in use; GetSelectedTuneFileInXML ignores
// that setting.
HRESULT CAxisCtrlCtrl::GetTuneFileInXML(BSTR* result) {
    *result = allocBstr(useDefaultTuneFile_ ? std::string() : CMSStrings::EscapeXml(tuneFile_));
    return S_OK;
}

HRESULT CAxisCtrlCtrl::AboutBox() {
    ShowAboutBox(Window(), "AxisCtrl Control");
    return S_OK;
}

}  // namespace widgetry
