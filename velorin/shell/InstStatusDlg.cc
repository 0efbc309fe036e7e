/*
 * Puts the scan status grid in a modeless window sized around its contents. The constructor makes
 * the grid without a parent; Initialise fills it from the document, sets the banner and measures
 * both. CreateControls later gives the grid its own window and ResizeControls places it, while
 * scan events pass straight through to it. An application-wide event filter offers key presses
 * inside the dialog to the main window's shortcuts first.
 */
#include "velorin/shell/InstStatusDlg.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QStyle>
#include <algorithm>
#include <memory>

#include "platform/base/strtable.h"
#include "platform/gui/accel.h"
#include "platform/gui/app.h"
#include "platform/gui/fonts.h"
#include "platform/gui/qtdc.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneLists.h"

using namespace zx::gui;

namespace {
constexpr int kMargin = 5;           // around the grid, as the base lays it out
constexpr int kCellPadding = 10;     // a cell's text from its edges
constexpr int kTitleBarRoom = 160;   // the desktop's icon and buttons beside the title
constexpr int kGridFrame = 6;        // the grid's border and a little air below its last row
constexpr int kMaxWidth = 800;
// Measured but never shown: it stands for the value column, so the width does not depend on the
// values present at that moment.
constexpr const char* kWidestValue = "0000.00-0000.00";
}  // namespace

CInstStatusDlg::CInstStatusDlg(QWidget* parent) : CDialogPlusEx(IDD_INSTSTATUS, parent), m_pList(new CTuneInstStatusList) {
    RegisterVelorinResources();
    setWindowTitle(QString::fromStdString(zx::loadString(kVelorinResources, IDS_INSTSTATUS_TITLE)));
    SetResizable(true);
    qApp->installEventFilter(this);
}

CInstStatusDlg::~CInstStatusDlg() {
    // Once the grid has a parent, Qt deletes it with that parent; a grid without one has to be
    // deleted here.
    if (!m_pList->parent()) delete m_pList;
}

bool CInstStatusDlg::Initialise(CVelorinDoc* doc) {
    m_pList->Initialise(doc);
    tagDPEXTRA extra;
    extra.flags = DPEXTRA_BANNER;
    extra.wallpaperId = 0;
    extra.bannerFillId = IDB_INSTSTATUS_BANNER_FILL;
    extra.bannerId = IDB_INSTSTATUS_BANNER;
    extra.bannerText = zx::loadString(kVelorinResources, IDS_INSTSTATUS_BANNER);
    CDialogPlusEx::Initialise(kVelorinResources, "InstStatusDlg", &extra);
    // Comes last, since it measures the rows filled above and the banner text in m_sExtra.
    FitToContents();
    return true;
}

void CInstStatusDlg::FitToContents() {
    // The grid's fonts and row height as it paints them.
    std::unique_ptr<QtDC> dc = QtDC::memory(8, 8, logicalDpiX(), logicalDpiY());
    m_pList->RenderToDC(dc.get(), Rect{0, 0, 8, 8});
    // An empty grid still gets the room of one row.
    const int rows = std::max(1, m_pList->GetRows());
    const int rowHeight = m_pList->GetRowHeight();
    // Each column as wide as its widest text (titles are bold), the values
    // with room for a mass range of four-digit masses.
    dc->selectFont(m_pList->GetTitleFont());
    int description = 0;
    for (int r = 0; r < rows; ++r)
        if (const auto* cell = dynamic_cast<const CCellText*>(m_pList->GetCell(0, r)))
            description = std::max(description, dc->textExtent(cell->GetText()).cx);
    const int value = dc->textExtent(kWidestValue).cx;
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // The columns share the grid 70 to 30, so the one that needs more sets the width. A
    // description of 200 needs 210 * 100 / 70 = 300 and a value of 110 needs 120 * 100 / 30 = 400:
    // the grid takes 400 plus the scroll bar and 2.
    const int grid = std::max((description + kCellPadding) * 100 / 70, (value + kCellPadding) * 100 / 30) + scrollBar + 2;
    int w = grid + 2 * kMargin;

    // The title beside the desktop's window buttons, and the banner's text
    // in the lines that the banner's height holds.
    const QFontMetrics fm(font());
    w = std::max(w, fm.horizontalAdvance(windowTitle()) + kTitleBarRoom);
    const std::string& banner = m_sExtra.bannerText;
    dc->selectFont(fromQFont(font(), dc->deviceCaps(DeviceCap::LogPixelsY)));
    const TextMetric tm = dc->textMetrics();
    // Widens by 10 until the wrapped banner text fits the banner's height. kMaxWidth ends only
    // this search: a grid or title that is already wider keeps its width.
    for (; w < kMaxWidth; w += 10) {
        Rect text{0, 0, w - GetBannerWidth() - tm.aveCharWidth, 0};
        dc->drawText(banner, text, DT_CALCRECT | DT_WORDBREAK);
        if (tm.ascent / 3 + text.height() <= GetBannerHeight()) break;
    }
    resize(w, GetBannerHeight() + 2 * kMargin + rows * rowHeight + kGridFrame);
}

bool CInstStatusDlg::Create(QWidget* parent) {
    const bool ok = CDialogPlusEx::Create(IDD_INSTSTATUS, parent);
    hide();
    return ok;
}

void CInstStatusDlg::OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) {
    m_pList->OnScanEventData(index, event, block);
}

void CInstStatusDlg::CreateControls(const Rect& rect) {
    m_pList->Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE | CListDisplay::WS_BORDER |
                        CListDisplay::WS_VSCROLL,
                    rect, this, IDC_INSTSTATUS_LIST);
}

void CInstStatusDlg::ResizeControls(const Rect& rect) {
    if (!m_pList->HasWindow()) return;
    m_pList->setGeometry(rect.left, rect.top, rect.width(), rect.height());
    m_pList->Invalidate();
}

bool CInstStatusDlg::HandleOnToolTipNeedText(UINT id, std::string& text, int& result) {
    result = 0;
    if (id != IDC_INSTSTATUS_LIST || !m_pList->HasWindow()) return false;
    const QPoint p = m_pList->mapFromGlobal(QCursor::pos());
    text = m_pList->HandleOnToolTipNeedText(Point{p.x(), p.y()});
    // An empty text still counts as handled, with result 0.
    result = text.empty() ? 0 : 1;
    return true;
}

bool CInstStatusDlg::PreTranslateMessage(QEvent* e) {
    if (e->type() != QEvent::KeyPress || !m_bModeless) return false;
    QWidget* main = mainWindow();
    return main && TranslateAccelerator(main, static_cast<QKeyEvent*>(e));
}

bool CInstStatusDlg::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        auto* w = qobject_cast<QWidget*>(watched);
        // The filter sees the events of the whole application, so keys for other windows must be
        // left alone here. Returning true ends the event, and the focused control never gets a key
        // that a shortcut took.
        if (w && (w == this || isAncestorOf(w)) && PreTranslateMessage(e)) return true;
    }
    return CDialogPlusEx::eventFilter(watched, e);
}
