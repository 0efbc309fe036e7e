/*
 * Runs a wizard: the pages sit stacked in one area, and the active index decides which of them is
 * visible, what the header shows and which page the row's buttons talk to. Create builds the
 * widgets and activates the start page; from then on a button press asks the active page's
 * handler, targetOf turns the answer into an index and SetActivePage makes the move. The waiting
 * count is shared by the four presses, so a press that arrives while a handler is still running is
 * dropped. Pages are to be added before Create, because the layout reads the page list once.
 */
#include "platform/gui/propsheet.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>

namespace zx::gui {

namespace {
// 0 means that no depth is reported and the screen is asked, so a depth of 0 cannot itself be
// simulated.
std::atomic<int> gReportedDepth{0};
}

int ScreenBitsPerPixel() {
    // One load serves both the test and the result, so a change from another thread cannot slip in
    // between them. Without a primary screen the answer is 0.
    if (const int bits = gReportedDepth.load()) return bits;
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->depth() : 0;
}

void SetScreenBitsPerPixelForTesting(int bits) { gReportedDepth = bits; }

// ---- pages ------------------------------------------------------------------------------

PropertyPage::PropertyPage(int dialogId, QWidget* parent) : Dialog(parent), m_nDialogId(dialogId) {
    // A page lives inside its sheet, never as a window of its own.
    setWindowFlags(Qt::Widget);
}

PropertyPage::~PropertyPage() = default;

// Hands the key to the sheet instead of closing the page by itself; a page that was never added to
// a sheet ignores it.
void PropertyPage::reject() {
    if (m_pSheet) m_pSheet->PressCancel();
}

// ---- the sheet ----------------------------------------------------------------------------

PropertySheet::PropertySheet(std::string caption, int startPage)
    : m_strCaption(std::move(caption)), m_nStartPage(startPage) {}

PropertySheet::~PropertySheet() {
    // The pages are the owner's: those still in the sheet's window (pages
    // that outlive the sheet; members of a subclass are gone already) leave
    // it before it goes, so Qt does not delete them with it.
    if (!m_pPageArea) return;
    // layOut makes the pages direct children of the page area, so a direct search finds them. The
    // search goes through Qt's child list and not m_Pages, whose pointers may already dangle here.
    for (PropertyPage* p : m_pPageArea->findChildren<PropertyPage*>(Qt::FindDirectChildrenOnly)) {
        p->hide();
        p->setParent(nullptr);
    }
}

// The position in the list is the page's index, so the order of the calls is the order of Next and
// Back. The back pointer set here is what lets Escape in the page reach the sheet.
void PropertySheet::AddPage(PropertyPage* page) {
    if (!page) return;
    page->m_pSheet = this;
    m_Pages.push_back(page);
}

// An index out of range gives null, and callers rely on that: the initial active index of -1 means
// no page, and a step past the last page finds nothing.
PropertyPage* PropertySheet::GetPage(int index) const {
    return index >= 0 && index < GetPageCount() ? m_Pages[size_t(index)] : nullptr;
}

int PropertySheet::GetPageIndex(const PropertyPage* page) const {
    for (int i = 0; i < GetPageCount(); ++i)
        if (m_Pages[size_t(i)] == page) return i;
    return -1;
}

bool PropertySheet::Create(QWidget* parent) {
    // A second call changes nothing and reports success, so the layout is built once.
    if (m_bCreated) return true;
    if (parent) setParent(parent);
    setWindowTitle(QString::fromStdString(m_strCaption));
    layOut();
    // The size that holds every page with the header: pages without it only
    // have more room.
    setMinimumSize(sizeHint());
    // Set before the start page is activated, since SetActivePage shows a page only when the sheet
    // is created.
    m_bCreated = true;
    m_bDestroyed = false;
    show();
    if (!OnInitDialog()) return false;
    // A start page out of range goes to the nearest page: 5 with three pages becomes 2. With no
    // pages the index is 0, which SetActivePage refuses.
    SetActivePage(std::clamp(m_nStartPage, 0, std::max(0, GetPageCount() - 1)));
    adjustSize();
    return true;
}

void PropertySheet::DestroyWindow() {
    if (m_bDestroyed) return;
    // Set before the handlers run, so a call to DestroyWindow from OnDestroy returns at once.
    // PostNcDestroy comes last because the sheet may delete itself there; nothing may touch the
    // members after it.
    m_bDestroyed = true;
    hide();
    OnDestroy();
    PostNcDestroy();
}

void PropertySheet::layOut() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_pHeader = new QWidget(this);
    m_pHeader->setAutoFillBackground(true);
    QPalette pal = m_pHeader->palette();
    pal.setColor(QPalette::Window, Qt::white);
    m_pHeader->setPalette(pal);
    auto* header = new QHBoxLayout(m_pHeader);
    auto* texts = new QVBoxLayout;
    m_pTitle = new QLabel(m_pHeader);
    QFont bold = m_pTitle->font();
    bold.setBold(true);
    m_pTitle->setFont(bold);
    // Keeps the line's height even while a page has an empty title.
    m_pTitle->setMinimumHeight(m_pTitle->fontMetrics().lineSpacing());
    m_pSubTitle = new QLabel(m_pHeader);
    m_pSubTitle->setContentsMargins(16, 0, 0, 0);
    // The header keeps one size: room for a subtitle of two lines, as wide
    // as the widest of the pages'.
    const QFontMetrics fm = m_pSubTitle->fontMetrics();
    m_pSubTitle->setMinimumHeight(2 * fm.lineSpacing());
    // Each subtitle is measured in a box far larger than the text needs, so that its natural width
    // counts. The 16 added below is the label's left margin.
    int widest = 0;
    for (const PropertyPage* p : m_Pages)
        widest = std::max(widest, fm.boundingRect(QRect(0, 0, 4000, 400), Qt::AlignLeft,
                                                  QString::fromStdString(p->GetHeaderSubTitle())).width());
    m_pSubTitle->setMinimumWidth(widest + 16);
    m_pSubTitle->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    texts->addWidget(m_pTitle);
    texts->addWidget(m_pSubTitle);
    header->addLayout(texts, 1);
    m_pHeaderPicture = new QLabel(m_pHeader);
    if (HasHeaderBitmap()) m_pHeaderPicture->setPixmap(QPixmap::fromImage(*m_HeaderBitmap.image()));
    m_pHeaderPicture->setVisible(HasHeaderBitmap());
    header->addWidget(m_pHeaderPicture);
    outer->addWidget(m_pHeader);

    auto* body = new QHBoxLayout;
    m_pWatermark = new QLabel(this);
    if (HasWatermark()) m_pWatermark->setPixmap(QPixmap::fromImage(*m_Watermark.image()));
    // Hidden until updateHeader finds an active page that hides the header.
    m_pWatermark->setVisible(false);
    body->addWidget(m_pWatermark, 0, Qt::AlignTop);
    m_pPageArea = new QWidget(this);
    auto* pages = new QVBoxLayout(m_pPageArea);
    pages->setContentsMargins(0, 0, 0, 0);
    // The page area takes the largest page, so the sheet keeps one size
    // from page to page.
    QSize largest(0, 0);
    for (PropertyPage* p : m_Pages) {
        p->setParent(m_pPageArea, Qt::Widget);
        p->hide();
        pages->addWidget(p);
        largest = largest.expandedTo(p->sizeHint()).expandedTo(p->minimumSizeHint());
    }
    m_pPageArea->setMinimumSize(largest);
    body->addWidget(m_pPageArea, 1);
    outer->addLayout(body, 1);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    outer->addWidget(line);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(8, 8, 8, 8);
    row->addStretch(1);
    // Makes one button of the row. The click calls the same Press method that code can call
    // directly, so both ways pass the same checks.
    auto button = [&](const char* text, int id, void (PropertySheet::*press)()) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setAutoDefault(false);
        setControlId(b, id);
        QObject::connect(b, &QPushButton::clicked, this, [this, press] { (this->*press)(); });
        row->addWidget(b);
        return b;
    };
    m_pBack = button("< &Back", ID_WIZBACK, &PropertySheet::PressBack);
    m_pNext = button("&Next >", ID_WIZNEXT, &PropertySheet::PressNext);
    m_pFinish = button("Finish", ID_WIZFINISH, &PropertySheet::PressFinish);
    m_pCancel = button("Cancel", IDCANCEL, &PropertySheet::PressCancel);
    outer->addLayout(row);
    // Applies flags that were set before the buttons existed; it must follow the creation of all
    // four.
    updateButtons();
}

bool PropertySheet::SetActivePage(int index) {
    PropertyPage* next = GetPage(index);
    if (!next) return false;
    PropertyPage* current = GetActivePage();
    // Activating the page that is already active skips OnKillActive and the hiding, but still
    // refreshes the header and calls OnSetActive again.
    if (current && current != next) {
        if (!current->OnKillActive()) return false;
        current->hide();
    }
    // The index changes before updateHeader, which reads the active page through it.
    m_nActive = index;
    updateHeader();
    if (m_bCreated) {
        // Set before show, so the page already counts as having a window while its OnInitDialog
        // runs. PressCancel uses this mark to choose the pages to reset.
        next->m_bHasWindow = true;
        next->show();  // the first showing runs OnInitDialog
    }
    next->OnSetActive();
    return true;
}

void PropertySheet::updateHeader() {
    const PropertyPage* p = GetActivePage();
    // Before layOut there are no header widgets; the texts are filled in when Create activates the
    // start page.
    if (!m_pHeader || !p) return;
    const bool hidden = p->HidesHeader();
    m_pHeader->setVisible(!hidden);
    m_pTitle->setText(QString::fromStdString(p->GetHeaderTitle()));
    m_pSubTitle->setText(QString::fromStdString(p->GetHeaderSubTitle()));
    // Pages without the header are the wizard's outer pages: the
    // watermark stands beside them.
    m_pWatermark->setVisible(hidden && HasWatermark());
}

void PropertySheet::SetWizardButtons(DWORD flags) {
    m_dwButtons = flags;
    updateButtons();
}

void PropertySheet::updateButtons() {
    // Before layOut the flags are just kept. As an example, PSWIZB_BACK with PSWIZB_DISABLEDFINISH
    // (0x9) enables Back, hides Next and shows Finish greyed.
    if (!m_pBack) return;
    const bool finish = m_dwButtons & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH);
    m_pBack->setEnabled(m_dwButtons & PSWIZB_BACK);
    m_pNext->setVisible(!finish);
    m_pNext->setEnabled(m_dwButtons & PSWIZB_NEXT);
    m_pFinish->setVisible(finish);
    m_pFinish->setEnabled(m_dwButtons & PSWIZB_FINISH);
}

// Turns a handler's answer into a page index, or -1 for no move. On page 2 an answer of 0 with
// step 1 gives 3. Back on page 0 gives -1 and so stays; Next on the last page gives an index that
// SetActivePage refuses. Since 0 means the neighbour, a page whose dialog id is 0 cannot be named
// as a target.
int PropertySheet::targetOf(LRESULT answer, int step) const {
    if (answer == kStay) return -1;
    if (answer == 0) return m_nActive + step;
    for (int i = 0; i < GetPageCount(); ++i)
        if (m_Pages[size_t(i)]->GetDialogId() == int(answer)) return i;
    return -1;
}

void PropertySheet::PressBack() {
    PropertyPage* p = GetActivePage();
    // The flags are checked here as well as on the button, because the method can be called
    // without a click.
    if (IsWaiting() || !p || !(m_dwButtons & PSWIZB_BACK)) return;
    WaitScope busy(this);
    const int target = targetOf(p->OnWizardBack(), -1);
    if (target >= 0) SetActivePage(target);
}

void PropertySheet::PressNext() {
    PropertyPage* p = GetActivePage();
    if (IsWaiting() || !p || (m_dwButtons & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) || !(m_dwButtons & PSWIZB_NEXT))
        return;
    // Held until the function returns, so it also covers the OnKillActive and OnSetActive calls
    // made by the move.
    WaitScope busy(this);
    const int target = targetOf(p->OnWizardNext(), 1);
    if (target >= 0) SetActivePage(target);
}

void PropertySheet::PressFinish() {
    PropertyPage* p = GetActivePage();
    if (IsWaiting() || !p || !(m_dwButtons & PSWIZB_FINISH)) return;
    WaitScope busy(this);
    if (p->OnWizardFinish()) OnSheetEnded(IDOK);
}

void PropertySheet::PressCancel() {
    PropertyPage* p = GetActivePage();
    if (IsWaiting() || !p) return;
    WaitScope busy(this);
    if (!p->OnQueryCancel()) return;
    // A handler may rebuild or destroy what follows: take the pages first
    // and stop when the sheet is gone.
    QPointer<PropertySheet> self(this);
    // The active page leads the list. Guarded pointers let the loop skip a page that an earlier
    // OnReset deleted.
    std::vector<QPointer<PropertyPage>> pages{QPointer<PropertyPage>(p)};
    for (PropertyPage* q : m_Pages)
        if (q != p && q->HasWindow()) pages.emplace_back(q);
    for (const QPointer<PropertyPage>& q : pages) {
        if (!self) return;
        if (q) q->OnReset();
    }
    if (self) OnSheetEnded(IDCANCEL);
}

void PropertySheet::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        // The key is consumed here even when PressCancel ignores it.
        PressCancel();
        return;
    }
    WindowImpl<QWidget>::keyPressEvent(e);
}

// A count and not a flag, so scopes may nest: a page's own scope inside a running handler brings
// it to 2, and the sheet stays waiting until both have ended.
PropertySheet::WaitScope::WaitScope(PropertySheet* sheet) : m_pSheet(sheet) {
    if (m_pSheet) ++m_pSheet->m_nWaiting;
}

PropertySheet::WaitScope::~WaitScope() {
    // The guarded pointer is null once the sheet is deleted, so a scope may outlive its sheet.
    if (m_pSheet) --m_pSheet->m_nWaiting;
}

}  // namespace zx::gui
