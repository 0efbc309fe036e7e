/*
 * Builds, colours and paints two tip windows as hidden children of a host widget. Create attaches
 * the tip to its parent and calls the subclass's BuildControls; after that, text reaches the
 * labels through their control ids. The scan tip keeps a start and an end time and reworks the
 * duration whenever either is set. The spectrum tip reads one scan from a raw file, fills a plot
 * and two text columns from it, and leaves the drawing of the plot to OnPaint.
 */
#include "widgetry/axisctrl/TipDlg.h"

#include <QApplication>
#include <QLabel>
#include <algorithm>

#include "platform/base/cnum.h"
#include "widgetry/axisctrl/RawRead.h"

namespace widgetry {

using namespace zx::gui;

namespace {

COLORREF fromQt(const QColor& c) {
    return rgb(c.red(), c.green(), c.blue());
}

QColor toQt(COLORREF c) {
    return QColor(getR(c), getG(c), getB(c));
}

// "%0.<decimals>f mins"
std::string minutes(double t, int decimals) {
    // The first pass only builds the format: 2 decimals give "%0.2f mins", which turns 1.5 into
    // "1.50 mins". The clamp keeps the precision from going negative.
    const std::string fmt = zx::cformat("%%0.%df mins", std::clamp(decimals, 0, 15));
    return zx::cformat(fmt.c_str(), t);
}

}  // namespace

// ------------------------------------------------------------------ tip

COLORREF CTipDlg::InfoBk() {
    return fromQt(QApplication::palette().color(QPalette::ToolTipBase));
}

COLORREF CTipDlg::InfoText() {
    return fromQt(QApplication::palette().color(QPalette::ToolTipText));
}

bool CTipDlg::Create(UINT id, QWidget* parent) {
    if (!parent) return false;
    setParent(parent, Qt::Widget);
    setObjectName(QString::number(id));
    setModal(false);
    // BuildControls is virtual, so it is called from here; during the base constructor it would
    // not reach the subclass.
    BuildControls();
    // An explicit hide keeps the tip hidden when its parent is shown later.
    hide();
    return true;
}

const Brush& CTipDlg::CtlColor(QWidget* child) {
    // Static because a reference to it is returned; it takes the colour found at the first call.
    static const Brush brush = Brush::solid(InfoBk());
    if (child) {
        QPalette p = child->palette();
        p.setColor(QPalette::WindowText, toQt(InfoText()));
        p.setColor(QPalette::Window, toQt(InfoBk()));
        child->setPalette(p);
    }
    return brush;
}

void CTipDlg::MoveTo(int x, int y) {
    move(x, y);
    raise();
}

bool CTipDlg::OnEraseBkgnd(DC& dc) {
    dc.fillSolidRect(GetClientRect(), InfoBk());
    return true;
}

void CTipDlg::DrawFrame(DC* dc) {
    const int w = width(), h = height();
    const Brush old = dc->selectBrush(Brush::solid(InfoBk()));
    dc->rectangle(Rect{0, 0, w - 1, h - 1});
    dc->selectBrush(old);
    // The shadow lies on the last column and row, starting 2 pixels in: x = 169 and y = 95 for a
    // 170 x 96 tip. The end points lie past the edge so that the corner is covered.
    dc->moveTo(2, h - 1);
    dc->lineTo(w + 1, h - 1);
    dc->moveTo(w - 1, 2);
    dc->lineTo(w - 1, h + 1);
    dc->moveTo(0, 25);
    dc->lineTo(w - 1, 25);
}

QLabel* CTipDlg::AddLabel(int id, const char* text, int x, int y, int w, int h) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    l->setGeometry(x, y, w, h);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont f("Verdana");
    f.setPixelSize(11);
    l->setFont(f);
    // Id 0 marks a fixed caption that is not looked up again. The tip owns the label as its Qt
    // parent.
    if (id) setControlId(l, id);
    CtlColor(l);
    return l;
}

void CTipDlg::SetItemText(int id, const std::string& text) {
    if (auto* l = qobject_cast<QLabel*>(GetDlgItem(id))) l->setText(QString::fromStdString(text));
}

// ------------------------------------------------------------- scan tip

void CScanTipDlg::BuildControls() {
    resize(170, 96);
    AddLabel(IDC_TITLE, "Full Scan:", 6, 5, 158, 16);
    AddLabel(IDC_NAME, "", 6, 30, 158, 16);
    AddLabel(0, "Start time:", 6, 48, 70, 14);
    AddLabel(IDC_START, "0.0 mins", 80, 48, 84, 14);
    AddLabel(0, "End time:", 6, 63, 70, 14);
    AddLabel(IDC_END, "0.0 mins", 80, 63, 84, 14);
    AddLabel(0, "Duration:", 6, 78, 70, 14);
    AddLabel(IDC_DURATION, "0.0 mins", 80, 78, 84, 14);
}

std::string CScanTipDlg::ItemText(int id) const {
    auto* l = qobject_cast<QLabel*>(GetDlgItem(id));
    return l ? l->text().toStdString() : std::string();
}

// Either end may be set alone: the duration uses the last time given for the other one, 0 at
// first.
void CScanTipDlg::SetStartTime(double t, int decimals) {
    start_ = t;
    startDecimals_ = decimals;
    SetItemText(IDC_START, minutes(t, decimals));
    UpdateDuration();
}

void CScanTipDlg::SetEndTime(double t, int decimals) {
    end_ = t;
    endDecimals_ = decimals;
    SetItemText(IDC_END, minutes(t, decimals));
    UpdateDuration();
}

// A period that no longer lasts a hundredth of a minute goes when the
// button is released.
void CScanTipDlg::UpdateDuration() {
    // Both times are cut to whole hundredths before comparing: 2.004 and 2.009 both give 200, so
    // the period counts as gone, as does an end before the start.
    if (static_cast<long long>(start_ * 100) < static_cast<long long>(end_ * 100))
        SetItemText(IDC_DURATION, minutes(end_ - start_, std::max(startDecimals_, endDecimals_)));
    else
        SetItemText(IDC_DURATION, "To be deleted");
}

// --------------------------------------------------------- spectrum tip

CSpectrumTipDlg::~CSpectrumTipDlg() = default;

void CSpectrumTipDlg::BuildControls() {
    // The size comes first because the positions below derive from it: at width 400 the lists
    // start at x = 296, and OnPaint ends the plot at 290.
    resize(400, 330);
    const int w = width(), h = height();
    AddLabel(0, "Spectrum Retention Time:", 6, 5, 140, 16);
    AddLabel(IDC_RT, "0.00", 148, 5, 40, 16);
    AddLabel(0, "minutes", 190, 5, 50, 16);
    AddLabel(0, "Scan", 250, 5, 30, 16);
    AddLabel(IDC_SCAN, "0000", 282, 5, 60, 16);
    AddLabel(IDC_NOSPECTRUM, "No spectrum to display", 20, h / 2 - 8, w - 140, 16)->setAlignment(Qt::AlignCenter);
    AddLabel(0, "Top 20 Spectral Masses", w - 104, 30, 100, 28)->setWordWrap(true);
    AddLabel(0, "M/Z", w - 104, 60, 48, 14);
    AddLabel(0, "Rel. Int.", w - 54, 60, 50, 14);
    AddLabel(IDC_MASSES, "", w - 104, 76, 48, h - 82);
    AddLabel(IDC_INTENSITIES, "", w - 54, 76, 50, h - 82);
}

void CSpectrumTipDlg::CreatePlot() {
    plot_ = std::make_unique<CDataAxes>();
    plot_->Initialise(1, 1);
}

void CSpectrumTipDlg::DeletePlot() {
    plot_.reset();
    shown_ = false;
}

void CSpectrumTipDlg::OnPaint(DC& dc) {
    // The frame fills the tip's area, so the plot must be drawn after it.
    DrawFrame(&dc);
    if (!plot_) return;
    const Rect rc = GetClientRect();
    plot_->Draw(&dc, Rect{rc.left + 10, rc.top + 30, rc.right - 110, rc.bottom - 10});
}

bool CSpectrumTipDlg::ShowSpectrum(const std::string& file, double rt) {
    try {
        return showSpectrum(file, rt);
    } catch (const std::exception&) {
        return false;  // "No spectrum to display" stays
    }
}

bool CSpectrumTipDlg::showSpectrum(const std::string& file, double rt) {
    WaitCursor wait;
    // The notice goes up and the lists are emptied before the file is touched, so a failure
    // further down can simply return.
    if (QWidget* none = GetDlgItem(IDC_NOSPECTRUM)) none->show();
    if (rt < 0) rt = 0;
    SetItemText(IDC_RT, zx::cformat("%0.2f", rt));
    SetItemText(IDC_MASSES, "");
    SetItemText(IDC_INTENSITIES, "");

    zx::com::ComPtr<IXRawStore> raw = OpenRawFile(file);
    if (!raw) return false;
    LONG scan = 0;
    double scanRt = 0;
    MassList peaks;
    // The scan number must be found first, as the later calls take it. An empty list counts as
    // failure, which keeps front() and back() valid below.
    if (FAILED(raw->ScanNumFromRT(rt, &scan)) || FAILED(raw->RTFromScanNum(scan, &scanRt)) ||
        !ReadMassList(raw.get(), scan, peaks) || peaks.empty())
        return false;
    raw.reset();

    if (!plot_) CreatePlot();
    CAxesDataset& d = plot_->Dataset(0, 0);
    const int n = static_cast<int>(peaks.size());
    double* x = nullptr;
    int32_t* y = nullptr;
    if (!d.GetDataBuffer(n, false, &x, &y)) return false;
    int32_t largest = 0;
    for (int i = 0; i < n; ++i) {
        x[i] = peaks[size_t(i)].first;
        y[i] = peaks[size_t(i)].second;
        largest = std::max(largest, y[i]);
    }
    // Taken before the sort, while the peaks are still in scan order; the x axis relies on that
    // order being by ascending mass.
    const double firstMass = peaks.front().first, lastMass = peaks.back().first;
    // The plot's buffers are already filled, so only the text lists see this order. Equal
    // intensities keep their scan order.
    std::stable_sort(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string masses, intensities;
    for (size_t i = 0; i < peaks.size() && i < 20; ++i) {
        masses += zx::cformat("%0.2f\n", peaks[i].first);
        // An intensity of 1000 with a largest of 5000 gives 20.00%. The test avoids dividing by
        // zero when no peak is above 0.
        const double rel = largest < 1e-6 ? 0.0 : peaks[i].second / double(largest) * 100.0;
        intensities += zx::cformat("%0.2f%%\n", rel);
    }
    SetItemText(IDC_MASSES, masses);
    SetItemText(IDC_INTENSITIES, intensities);
    SetItemText(IDC_SCAN, zx::cformat("%d", int(scan)));

    // Leaves 10 mass units on both sides without going below 0: masses 99.5 to 250.5 give 89.5 to
    // 260.5.
    plot_->SetXExtents(0, std::max(0.0, firstMass - 10), lastMass + 10, 2, 0);
    plot_->SetXLabel("M/Z");
    plot_->SetYLabel("Relative Abundance  ");
    d.ReleaseBuffer();
    plot_->SetDrawObjDirty();
    if (QWidget* none = GetDlgItem(IDC_NOSPECTRUM)) none->hide();
    shown_ = true;
    update();
    return true;
}

}  // namespace widgetry
