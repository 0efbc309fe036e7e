// The axis control's two tip windows: small framed child dialogs in the
// tool-tip colours. The scan tip shows the times of the bar, solvent delay
// or contact period being pressed or dragged; the spectrum tip the spectrum
// of the display raw file at a retention time.
#pragma once
#include <memory>
#include <string>

#include "platform/gui/window.h"
#include "widgetry/ui/DataAxes.h"

class QLabel;

namespace widgetry {

class CTipDlg : public zx::gui::Dialog {
public:
    explicit CTipDlg(QWidget* parent = nullptr) : Dialog(parent) {}
    // Creates the tip from its template (dialog id) as a hidden child of
    // parent; false when it cannot be made.
    bool Create(UINT id, QWidget* parent);

    // Gives a child control the tip's colours (info text on info
    // background) and answers the one info-background brush.
    virtual const zx::gui::Brush& CtlColor(QWidget* child);
    // Moves the tip to (x, y) in its parent's client coordinates, keeping
    // its size, and brings it to the top.
    virtual void MoveTo(int x, int y);
    // The frame, its shadow and the separator under the title.
    virtual void DrawFrame(zx::gui::DC* dc);

    static zx::gui::COLORREF InfoBk();
    static zx::gui::COLORREF InfoText();

protected:
    // Builds the template's controls.
    virtual void BuildControls() = 0;
    QLabel* AddLabel(int id, const char* text, int x, int y, int w, int h);
    void SetItemText(int id, const std::string& text);
    bool OnEraseBkgnd(zx::gui::DC& dc) override;
    void OnPaint(zx::gui::DC& dc) override { DrawFrame(&dc); }
};

// Dialog 203.
class CScanTipDlg : public CTipDlg {
public:
    static constexpr UINT IDD = 203;
    static constexpr int IDC_TITLE = 221, IDC_NAME = 220, IDC_START = 203, IDC_END = 201, IDC_DURATION = 204;

    void SetStartTime(double t, int decimals);
    void SetEndTime(double t, int decimals);
    void SetScanName(const std::string& text) { SetItemText(IDC_NAME, text); }
    void SetTitle(const std::string& text) { SetItemText(IDC_TITLE, text); }
    std::string ItemText(int id) const;

protected:
    void BuildControls() override;

private:
    void UpdateDuration();
    double start_ = 0, end_ = 0;
    int startDecimals_ = 1, endDecimals_ = 1;
};

// Dialog 208.
class CSpectrumTipDlg : public CTipDlg {
public:
    static constexpr UINT IDD = 208;
    static constexpr int IDC_NOSPECTRUM = 225, IDC_RT = 223, IDC_SCAN = 230, IDC_MASSES = 227, IDC_INTENSITIES = 228;
    ~CSpectrumTipDlg() override;

    void CreatePlot();
    void DeletePlot();
    // Reads the spectrum of file at rt (minutes) and shows it with its 20
    // largest peaks; false when any step fails ("No spectrum to display"
    // stays).
    bool ShowSpectrum(const std::string& file, double rt);
    bool SpectrumShown() const { return shown_; }
    CDataAxes* Plot() const { return plot_.get(); }

protected:
    void BuildControls() override;
    void OnPaint(zx::gui::DC& dc) override;

private:
    bool showSpectrum(const std::string& file, double rt);
    std::unique_ptr<CDataAxes> plot_;
    bool shown_ = false;
};

}  // namespace widgetry
