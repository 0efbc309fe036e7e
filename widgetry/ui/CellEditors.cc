/*
 * Provides the windows that edit a grid cell and the ways they report back to it. The in-place
 * editor runs typed characters through a style-driven filter, posts navigation keys to its parent,
 * and sends a stop message when it loses the focus while visible. The popups push each list or
 * slider change to the cell through changed(). OK, Cancel, a close request and deactivation all
 * end in finish(), which hides the popup and makes one last call to the cell. Callers fill the
 * controls and place the popup themselves.
 */
#include "widgetry/ui/CellEditors.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include "platform/gui/fonts.h"
#include "widgetry/ui/Keys.h"

using namespace zx::gui;
using namespace zx::widgetry;

namespace {

QColor qc(COLORREF c) { return QColor(getR(c), getG(c), getB(c)); }

bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Keys the editor hands to the grid instead of handling them.
bool isGridKey(UINT vk) {
    // Left, Right, Home, End and Delete are not listed, so they keep working inside the text.
    switch (vk) {
    case VK_TAB:
    case VK_RETURN:
    case VK_ESCAPE:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_UP:
    case VK_DOWN:
    case VK_F2: return true;
    default: return false;
    }
}

}  // namespace

// ---- CTextEdit ---------------------------------------------------------------------------

CTextEdit::CTextEdit(CWnd* parent) : QLineEdit(parent), m_pParent(parent), m_crBk(sysColor(SysColor::Window)) {
    setFrame(false);
    applyColours();
}

CTextEdit::~CTextEdit() = default;

void CTextEdit::SetTextColor(COLORREF c) {
    m_crText = c;
    applyColours();
}

void CTextEdit::SetBkColor(COLORREF c) {
    m_crBk = c;
    applyColours();
}

void CTextEdit::applyColours() {
    QPalette p = palette();
    p.setColor(QPalette::Text, qc(m_crText));
    p.setColor(QPalette::Base, qc(m_crBk));
    setPalette(p);
}

bool CTextEdit::AcceptChar(WORD style, const std::u16string& text, char16_t ch, bool* beep) {
    if (beep) *beep = false;
    // Backspace passes whatever the style, so text can be deleted even where nothing may be typed.
    if (ch == 0x08) return true;
    UINT cls = 0;
    if (ch < 0x20) {
        // Class 0 matches no style bit, so the other control characters are refused under every
        // style.
        cls = 0;
    } else {
        // Only the text after the last comma counts, so each list element gets its own decimal
        // point: after "1.5,2" a dot sees the part "2" with no dots.
        const size_t comma = text.rfind(u',');
        const std::u16string part = comma == std::u16string::npos ? text : text.substr(comma + 1);
        if (isAsciiLetter(ch) || (ch > 0x7F && QChar(ch).isLetter())) {
            cls = 0x04;
        } else if ((ch >= u'0' && ch <= u'9') || ch == u'-') {
            // A digit or minus takes the class the style offers, so either bit, 0x01 or 0x02, is
            // enough to admit it.
            cls = (style & 0x02) ? 0x02 : 0x01;
        } else if (ch == u'.') {
            const auto dots = std::count(part.begin(), part.end(), u'.');
            // The first dot of a part needs 0x02, the second 0x10, and later ones 0x08. After
            // "1.2" another dot is therefore class 0x10.
            cls = dots == 0 ? 0x02 : dots == 1 ? 0x10 : 0x08;
        } else if (ch == u',') {
            const bool digit = std::any_of(part.begin(), part.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
            // A comma is a separator only after a part holding a digit. After "1," the part is
            // empty, so a second comma falls to class 0x08 and needs that bit.
            cls = ((style & 0x20) && digit) ? 0x20 : 0x08;
        } else {
            cls = 0x08;
        }
    }
    if (cls & style) return true;
    if (beep) *beep = !(ch == 0x09 || ch == 0x0D || ch == 0x1B || ch == 33 || ch == 34);
    return false;
}

void CTextEdit::OnChar(char16_t ch) {
    bool beep = false;
    if (!AcceptChar(m_wParseStyle, text().toStdU16String(), ch, &beep)) {
        if (beep) MessageBeep(0xFFFFFFFF);
        return;
    }
    // insert() and backspace() change the text directly without passing through keyPressEvent, so
    // a character is filtered once.
    if (ch == 0x08)
        backspace();
    else
        insert(QString(QChar(ch)));
}

void CTextEdit::keyPressEvent(QKeyEvent* e) {
    const UINT vk = VirtualKeyFromQt(e->key());
    if (isGridKey(vk)) {
        // The grid moves or ends the edit; the editor neither moves its caret nor changes its text.
        const UINT flags = UINT(e->modifiers() & Qt::ShiftModifier ? 1 : 0);
        // The low word is always 1 and bit 16 carries Shift, so Shift+Tab arrives with 0x10001 and
        // plain Tab with 1.
        postMessage(m_pParent, WM_KEYDOWN, vk, LPARAM(1 | (flags << 16)));
        return;
    }
    const QString t = e->text();
    // Ctrl combinations and keys without text, such as the arrows left to the editor, go to
    // QLineEdit. Backspace is picked by key code, whatever text the event carries.
    if (vk == VK_BACK || (!t.isEmpty() && !(e->modifiers() & Qt::ControlModifier))) {
        if (vk == VK_BACK)
            OnChar(0x08);
        else
            for (QChar c : t) OnChar(c.unicode());
        return;
    }
    QLineEdit::keyPressEvent(e);
}

void CTextEdit::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    if (!m_bStopSent && isVisible()) {
        // Set before sending, because the parent's reaction may take the focus again and re-enter
        // here. Nothing resets the flag, so one editor object reports at most one stop.
        m_bStopSent = true;
        sendMessage(m_pParent, CCell::s_wmCELL_STOPEDIT, 0, 0);
    }
}

void CTextEdit::Show(const Rect& rect, UINT msg, UINT wParam, UINT) {
    setGeometry(rect.left, rect.top, rect.width(), rect.height());
    show();
    setFocus(Qt::OtherFocusReason);
    if (msg == WM_CHAR) {
        const char16_t ch = char16_t(wParam);
        // Queued, so the character is handled after this call returns to the event loop, and still
        // passes the filter. With this as context, Qt drops the call if the editor is destroyed
        // first.
        QMetaObject::invokeMethod(this, [this, ch] { OnChar(ch); }, Qt::QueuedConnection);
    } else if (msg == WM_KEYDOWN && wParam == VK_END) {
        QMetaObject::invokeMethod(this, [this] { end(false); }, Qt::QueuedConnection);
    }
}

// ---- CColoredListBox --------------------------------------------------------------------------

CColoredListBox::CColoredListBox(QWidget* parent) : QListWidget(parent) {}

// Colours are keyed by row number and do not follow items that move. Call this after AddString,
// which paints its new row black.
void CColoredListBox::SetItemColor(int item, COLORREF c) {
    m_Colors[item] = c;
    if (QListWidgetItem* it = this->item(item)) it->setForeground(qc(c));
}

COLORREF CColoredListBox::GetItemColor(int item) const {
    auto it = m_Colors.find(item);
    return it == m_Colors.end() ? 0 : it->second;
}

int CColoredListBox::AddString(const std::string& text, DWORD data) {
    // Passing the list as parent appends the item and gives the list ownership, which is why the
    // new row is count() - 1.
    auto* it = new QListWidgetItem(QString::fromStdString(text), this);
    it->setData(Qt::UserRole, QVariant::fromValue<quint32>(data));
    it->setForeground(qc(0));
    return count() - 1;
}

DWORD CColoredListBox::GetItemData(int item) const {
    const QListWidgetItem* it = this->item(item);
    // A row that does not exist gives 0, the same answer as an item whose stored data is 0.
    return it ? it->data(Qt::UserRole).value<quint32>() : 0;
}

std::string CColoredListBox::GetText(int item) const {
    const QListWidgetItem* it = this->item(item);
    return it ? it->text().toStdString() : std::string();
}

// ---- popups --------------------------------------------------------------------------------------

CCellPopup::CCellPopup(CWnd* owner, CCell* cell, const Rect& cellRect)
    : Dialog(owner), m_pCell(cell), m_rcOwner(cellRect), m_rcCell(cellRect) {
    // m_rcOwner stays in client coordinates for the calls to the cell; only m_rcCell is moved to
    // the screen. With the owner's origin at (100, 50), a cell at (10, 20) starts at (110, 70).
    if (owner) {
        const QPoint tl = owner->mapToGlobal(QPoint(cellRect.left, cellRect.top));
        m_rcCell = Rect{tl.x(), tl.y(), tl.x() + cellRect.width(), tl.y() + cellRect.height()};
    }
    setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    // Closing must not delete the popup; its lifetime belongs to whoever holds it.
    setAttribute(Qt::WA_DeleteOnClose, false);
}

CCellPopup::~CCellPopup() = default;

void CCellPopup::PlaceAt(QPoint p) {
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        const QRect work = s->availableGeometry();
        // The max() keeps the left edge visible when the popup is wider than the work area. With
        // right() 1919 and width 109, x = 1900 becomes 1810.
        if (p.x() + width() > work.right()) p.setX(std::max(work.left(), work.right() - width()));
        if (p.y() + height() > work.bottom()) p.setY(std::max(work.top(), work.bottom() - height()));
    }
    move(p);
}

void CCellPopup::changed() {
    // Silent after Detach() or finish(), so a late control signal cannot reach the cell.
    if (m_pCell && !m_bDone) m_pCell->UpdateDataFromCtrl(m_rcOwner, false, true);
}

void CCellPopup::finish() {
    if (m_bDone) return;
    // Set before hide(), since hiding can raise deactivation and lead back here.
    m_bDone = true;
    hide();
    // The window is gone: the cell tells its grid that editing ended.
    if (CCell* c = m_pCell) {
        // Cleared before the call, so whatever the cell triggers on this popup finds no cell to
        // notify again.
        m_pCell = nullptr;
        c->UpdateDataFromCtrl(m_rcOwner, true, true);
    }
}

void CCellPopup::OnOK() {
    UpdateData(true);
    finish();
}

// Changes already passed on by changed() are not taken back here.
void CCellPopup::OnCancel() { finish(); }

void CCellPopup::closeEvent(QCloseEvent* e) {
    // Ignoring the event keeps Qt from closing the widget itself; finish() hides it instead.
    e->ignore();
    finish();
}

bool CCellPopup::event(QEvent* e) {
    if (e->type() == QEvent::WindowDeactivate && isVisible()) {
        finish();
        return true;
    }
    return Dialog::event(e);
}

CMultiChoiceDlg::CMultiChoiceDlg(CWnd* owner, CCell* cell, const Rect& screenRect)
    : CCellPopup(owner, cell, screenRect), m_pList(new CColoredListBox(this)) {
    setControlId(m_pList, IDC_LIST);
    // Integer arithmetic gives 109 by 97 pixels; multiplying before dividing keeps the fraction
    // until the end.
    resize(73 * 3 / 2, 60 * 13 / 8);
    m_pList->setGeometry(0, 0, width(), height());
    // Setting the current row from code fires this too, so a preselection also reaches the cell.
    QObject::connect(m_pList, &QListWidget::currentRowChanged, m_pList, [this](int) { changed(); });
}

void CMultiChoiceDlg::SetListFont(const Font& f) {
    const QFont q = toQFont(f, this, false);
    setFont(q);
    m_pList->setFont(q);
}

void CMultiChoiceDlg::resizeEvent(QResizeEvent* e) {
    CCellPopup::resizeEvent(e);
    m_pList->setGeometry(0, 0, width(), height());
}

CSliderDlg::CSliderDlg(CWnd* owner, CCell* cell, const Rect& screenRect)
    : CCellPopup(owner, cell, screenRect), m_pSlider(new QSlider(Qt::Vertical, this)) {
    setControlId(m_pSlider, IDC_SLIDER);
    // The popup is 22 by 159 pixels and the slider 19 by 156 at (1, 1). No resize handler adjusts
    // the slider later.
    resize(15 * 3 / 2, 98 * 13 / 8);
    m_pSlider->setGeometry(1, 1, 13 * 3 / 2, 96 * 13 / 8);
    m_pSlider->setInvertedAppearance(true);  // position 0 (the maximum) at the top
    QObject::connect(m_pSlider, &QSlider::valueChanged, m_pSlider, [this](int) { changed(); });
}

// ---- CCustomEdit ----------------------------------------------------------------------------------

void CCustomEdit::keyPressEvent(QKeyEvent* e) {
    if (VirtualKeyFromQt(e->key()) == VK_RETURN) {
        postMessage(m_pParent, WM_CUSTOMEDIT_ENTER, 0, 0);
        // Returning here keeps Enter from QLineEdit, so its returnPressed signal is not emitted
        // for this key.
        return;
    }
    QLineEdit::keyPressEvent(e);
}
