// The axis control: an instrument method on a time axis. The method's scan
// events are coloured bars over the chromatogram of an optional display raw
// file, with the solvent delays and contact-closure periods of the method;
// the host edits the method by dragging the active bar and the delays, and
// reads the values back through the dispatch members.
#pragma once
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/window.h"
#include "widgetry/module/ControlBase.h"
#include "widgetry/ui/DataAxes.h"

namespace widgetry {

class CScanTipDlg;
class CSpectrumTipDlg;

class CAxisCtrlCtrl final : public CControlBase {
public:
    CAxisCtrlCtrl(IUnknown* outer, zx::com::ModuleLock* lock);
    ~CAxisCtrlCtrl() override;

    struct PreviewBar {
        std::string name;  // at most 239 characters
        double start = 0, end = 0;
        int16_t type = 0;
    };
    // One scan of the display raw file: its retention time, its whole mass
    // list and its summed intensity over the last mass range. Kept in scan
    // order, so equal retention times stay apart.
    struct Scan {
        double rt = 0;
        std::vector<std::pair<double, int32_t>> peaks;
        int32_t sum = 0;
    };

    enum DragMode : int {
        BarMove = 0, BarRight = 1, BarLeft = 2, DelayEnd = 3, DelayStart = 4, DelayMove = 5,
        ContactStartMode = 6, ContactEndMode = 7, None = 99
    };

    // ---- properties
    HRESULT get_HeaderLines(int16_t* v) { *v = headerLines_; return S_OK; }
    HRESULT put_HeaderLines(int16_t v);
    HRESULT get_HeaderFont(BSTR* v);
    HRESULT put_HeaderFont(BSTR v);
    HRESULT get_HeaderFontSize(int16_t* v) { *v = headerFontSize_; return S_OK; }
    HRESULT put_HeaderFontSize(int16_t v);
    HRESULT get_HeaderFontColour(LONG* v) { *v = headerFontColour_; return S_OK; }
    HRESULT put_HeaderFontColour(LONG v);
    HRESULT get_DataColour(LONG* v) { *v = dataColour_; return S_OK; }
    HRESULT put_DataColour(LONG v);
    HRESULT get_FillTrace(LONG* v) { *v = fillTrace_; return S_OK; }
    HRESULT put_FillTrace(LONG v);
    HRESULT get_ShowFullYData(LONG* v) { *v = showFullYData_; return S_OK; }
    HRESULT put_ShowFullYData(LONG v);
    HRESULT get_CurXAxis(int16_t* v) { *v = curXAxis_; return S_OK; }
    HRESULT put_CurXAxis(int16_t v);
    HRESULT get_CurYAxis(int16_t* v) { *v = curYAxis_; return S_OK; }
    HRESULT put_CurYAxis(int16_t v);
    HRESULT get_XLabel(BSTR* v);
    HRESULT put_XLabel(BSTR v);
    HRESULT get_YLabel(BSTR* v);
    HRESULT put_YLabel(BSTR v);
    HRESULT get_AllowRedraw(LONG* v) { *v = allowRedraw_; return S_OK; }
    HRESULT put_AllowRedraw(LONG v);
    HRESULT get_PreviewBarHeight(int16_t* v) { *v = previewBarHeight_; return S_OK; }
    HRESULT put_PreviewBarHeight(int16_t v);
    HRESULT get_ShowPreviewBars(LONG* v) { *v = showPreviewBars_; return S_OK; }
    HRESULT put_ShowPreviewBars(LONG v);
    HRESULT get_AxesFont(BSTR* v);
    HRESULT put_AxesFont(BSTR v);
    HRESULT get_AxisFontSize(int16_t* v) { *v = axisFontSize_; return S_OK; }
    HRESULT put_AxisFontSize(int16_t v);
    HRESULT get_GetContextHelp(LONG* v) { *v = contextHelp_; return S_OK; }
    HRESULT put_GetContextHelp(LONG v);
    HRESULT get_FileLoaded(LONG* v) { *v = fileLoaded_; return S_OK; }
    HRESULT put_FileLoaded(LONG v);
    HRESULT get_XBasePeak(double* v);
    HRESULT get_YBasePeak(double* v);
    HRESULT get_PreviewBarCount(int16_t* v) { *v = static_cast<int16_t>(bars_.size()); return S_OK; }
    HRESULT get_IsReady(LONG* v) { *v = plot_ ? 1 : 0; return S_OK; }
    HRESULT get_DisplayFile(BSTR* v);
    HRESULT put_DisplayFile(BSTR v);
    HRESULT get_GetXStart(double* v) { *v = xStart_; return S_OK; }
    HRESULT get_GetXEnd(double* v) { *v = xEnd_; return S_OK; }
    HRESULT get_DisplayMode(int16_t* v) { *v = configShown_ ? 0 : 1; return S_OK; }
    HRESULT get_TuneFile(BSTR* v);
    HRESULT put_TuneFile(BSTR v);
    HRESULT get_StopAfterInstr(BSTR* v);
    HRESULT put_StopAfterInstr(BSTR v);
    HRESULT get_SelectedTuneFile(BSTR* v);
    HRESULT put_SelectedTuneFile(BSTR v);
    HRESULT get_UseDefaultTuneFile(BSTR* v);
    HRESULT get_GetSpectraMaxRT(double* v) { *v = spectraMaxRT_; return S_OK; }
    HRESULT get_GetSpectraMinRT(double* v) { *v = 0; return S_OK; }
    HRESULT put_ReadOnly(VARIANT);

    // ---- methods
    HRESULT XExtents(double start, double end, int16_t dp, int16_t zoom, LONG* result);
    HRESULT YExtents(double start, double end, int16_t dp, int16_t zoom, LONG* result);
    HRESULT DisplayRawFile(BSTR file, BSTR massRange, LONG* result);
    HRESULT AddPreviewBar(BSTR name, double start, double end, int16_t type, LONG* result);
    HRESULT ClearPreviewBars();
    HRESULT DeletePreviewBar(BSTR name, LONG* result);
    HRESULT ActivatePreviewBar(BSTR name, double start, double end, int16_t type);
    HRESULT DeactivatePreviewBar();
    HRESULT PositionPreviewToolTip(int16_t x, int16_t y);
    HRESULT ShowConfigControls(LONG show);
    HRESULT AddSolventDelay(double start, double end);
    HRESULT RemoveAllSolventDelays();
    HRESULT RemoveSolventDelay(int16_t index);
    HRESULT AddContact(int16_t closure, double start, double end);
    HRESULT RemoveAllContacts(int16_t closure);
    HRESULT RemoveContact(int16_t closure, int16_t index);
    HRESULT SolventCount(int16_t* result);
    HRESULT Solvent(int16_t index, VARIANT* start, VARIANT* end, LONG* result);
    HRESULT ContactSize(int16_t closure, int16_t* result);
    HRESULT Contact(int16_t closure, int16_t index, VARIANT* start, VARIANT* end, LONG* result);
    HRESULT ContactStart(int16_t closure, int16_t index, double* result);
    HRESULT ContactEnd(int16_t closure, int16_t index, double* result);
    HRESULT SolventStart(int16_t index, double* result);
    HRESULT SolventEnd(int16_t index, double* result);
    HRESULT GetDisplayFileInXML(BSTR* result);
    HRESULT GetTuneFileInXML(BSTR* result);
    HRESULT GetSelectedTuneFileInXML(BSTR* result);
    HRESULT AboutBox();

    // ---- the window
    void OnDraw(zx::gui::DC& dc, const zx::gui::Rect& rc);
    void OnLButtonDown(zx::gui::Point p);
    void OnMouseMove(zx::gui::Point p);
    void OnLButtonUp(zx::gui::Point p);
    void OnLButtonDblClk(zx::gui::Point p);
    void OnRButtonDown(zx::gui::Point p);
    void OnRButtonUp(zx::gui::Point p);
    void OnMouseLeave();
    void OnSize();
    // The configuration panel's edits and check boxes.
    void OnRawFileEditChanged();
    void OnTuneFileEditChanged();
    void OnDefaultTuneClicked();
    void OnStopAfterClicked();

    static zx::gui::COLORREF BarColour(int type);
    // The strip that toggles the configuration panel.
    zx::gui::Rect StripRect() const;
    // Scan reads since the control was made (each raw-file reading counts one).
    int RawReads() const { return rawReads_; }
    const std::vector<PreviewBar>& Bars() const { return bars_; }

    // The browse images of the configuration panel.
    static zx::gui::Rect RawBrowseRect();
    static zx::gui::Rect TuneBrowseRect();

    static constexpr int kStripHeight = 20;
    // Child control ids.
    static constexpr int IDC_RAWFILE = 19, IDC_TUNEFILE = 20, IDC_DEFAULTTUNE = 13, IDC_STOPAFTER = 14;
    static constexpr size_t kMaxBarsDrawn = 50;

protected:
    std::span<const zx::com::DispMember> Members() const override;
    void* DispatchObject() override { return this; }
    QWidget* OnCreateWindow(QWidget* parent) override;
    void DoPropExchange(PropExchange& px) override;
    void OnPropertiesLoaded() override;

private:
    HRESULT plotProperty();  // 20006 without a plot
    void redrawIfAllowed();
    void dropLoadedScans();
    bool loadScans(const std::string& path);
    void computeChromatogram(const std::string& range);
    void applyPlotProperties();
    std::vector<std::pair<double, double>>& contacts(int16_t closure) { return closure == 1 ? contact1_ : contact2_; }
    double timeAt(int x) const;
    int pixelOf(double t) const;
    int y0Pixel() const;
    // The configuration panel.
    void createPanel(QWidget* wnd);
    void fillEdit(QLineEdit* edit, const std::string& text);
    void enablePanel();
    void browseRawFile();
    void browseTuneFile();
    bool rawFileFromHost();
    void showScanTip(const std::string& title, const std::string& name, double start, double end);
    // What lies under p in the plot's band between 0 and 100: a contact
    // period's edge (closure 1 first) or a solvent delay's zone.
    struct Hit {
        DragMode mode = None;
        int index = -1;
        int16_t closure = 0;
    };
    Hit overlayAt(zx::gui::Point p) const;
    // The preview bar drawn under p (preview view), or -1.
    int previewBarAt(zx::gui::Point p) const;
    zx::gui::Rect previewBarRect(size_t i) const;
    void setToolTip(const std::string& text, zx::gui::Point p);
    void fireConfigChanged() { FireEvent(5); }
    // Ends a drag without applying it.
    void endDrag();

    std::unique_ptr<CDataAxes> plot_;
    // member-backed properties
    int16_t headerLines_ = 0, headerFontSize_ = 10, curXAxis_ = 0, curYAxis_ = 0, previewBarHeight_ = 3,
            axisFontSize_ = 8;
    std::string headerFont_ = "Verdana", axesFont_ = "Verdana", xLabel_, yLabel_;
    LONG headerFontColour_ = 0, dataColour_ = 0;
    bool fillTrace_ = false, showFullYData_ = false, allowRedraw_ = false, showPreviewBars_ = false;
    bool contextHelp_ = false, fileLoaded_ = false;
    // further state
    std::string displayFile_, tuneFile_;
    bool useDefaultTuneFile_ = true, stopAfterInstr_ = true, configShown_ = false;
    double xStart_ = 0, xEnd_ = 20, yStart_ = 0, yEnd_ = 100;
    double spectraMaxRT_ = 0;
    double rtFirst_ = 100, rtLast_ = 0;  // of the loaded chromatogram
    std::vector<PreviewBar> bars_;
    PreviewBar activeBar_;
    bool barActive_ = false, barRectKnown_ = false;
    zx::gui::Rect barRect_;
    std::vector<std::pair<double, double>> solvents_, contact1_, contact2_;
    // drag state
    DragMode drag_ = None;
    int dragIndex_ = -1;
    int16_t dragClosure_ = 0;
    zx::gui::Point last_;
    int xStartPx_ = 0, xEndPx_ = 0, yStartPx_ = 0, yEndPx_ = 0;
    // loaded scans; the last file and range this control worked on
    std::vector<Scan> scans_;
    std::vector<int32_t> fullChromatogram_;
    bool fullSaved_ = false;
    bool haveLast_ = false;
    std::string lastFile_, lastRange_;
    int rawReads_ = 0;
    // child windows
    QPointer<QLineEdit> rawEdit_, tuneEdit_;
    QPointer<QCheckBox> defaultTuneCheck_, stopAfterCheck_;
    QPointer<CScanTipDlg> scanTip_;
    QPointer<CSpectrumTipDlg> spectrumTip_;
    bool filling_ = false;  // the control itself is filling an edit
    bool alternativeHost_ = false;
    std::string toolTip_;
};

}  // namespace widgetry
