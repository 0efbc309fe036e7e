#include "velorin/shell/InstStatusDlg.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>

#include "platform/base/strtable.h"
#include "platform/gui/accel.h"
#include "platform/gui/app.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneLists.h"

using namespace zx::gui;

CInstStatusDlg::CInstStatusDlg(QWidget* parent) : CDialogPlusEx(IDD_INSTSTATUS, parent), m_pList(new CTuneInstStatusList) {
    RegisterVelorinResources();
    setWindowTitle(QString::fromStdString(zx::loadString(kVelorinResources, IDS_INSTSTATUS_TITLE)));
    SetResizable(true);
    resize(220, 260);
    qApp->installEventFilter(this);
}

CInstStatusDlg::~CInstStatusDlg() {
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
    return true;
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
        if (w && (w == this || isAncestorOf(w)) && PreTranslateMessage(e)) return true;
    }
    return CDialogPlusEx::eventFilter(watched, e);
}
