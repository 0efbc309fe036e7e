/*
 * Paints dialog decorations and keeps a dialog's position between runs. Initialise loads the
 * bitmaps and sets the flags that the painting and layout methods test, so it has to run before
 * the dialog is shown. OnInitDialog then restores the stored position, sets the minimum size and
 * calls the layout hooks, in that order, and OnDestroy writes the position back to the same
 * profile section. A modeless dialog is hidden instead of closed and deletes itself in
 * PostNcDestroy.
 */
#include "corekit/ui/DialogPlus.h"

#include <QAbstractScrollArea>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextEdit>
#include <algorithm>

#include "corekit/ui/DblBufferDC.h"
#include "platform/base/strtable.h"
#include "platform/gui/app.h"
#include "platform/gui/fonts.h"

using namespace zx::gui;

namespace {

// The default wallpaper: a quiet light grey weave (corekit/ui/res).
constexpr BitmapEntry kCorekitBitmaps[] = {
    {CDialogPlus::IDB_DEFAULT_WALLPAPER, ":/corekit/ui/wallpaper.png"},
};

// The comma expression registers the table during static initialisation and yields true.
const bool kRegistered = (registerBitmaps("corekit", kCorekitBitmaps), true);

// OnInitDialog reads and OnDestroy writes under these names; changing one loses the positions
// already stored.
const char* const kProfileLeft = "WindowPosLeft";
const char* const kProfileTop = "WindowPosTop";
const char* const kProfileRight = "WindowPosRight";
const char* const kProfileBottom = "WindowPosBottom";

}  // namespace

// ---- CDialogPlus -------------------------------------------------------------------------

CDialogPlus::CDialogPlus(UINT templateId, QWidget* parent) : Dialog(parent), m_nIDTemplate(templateId) {
    (void)kRegistered;
}

// The qualified name makes plain that this class's Release runs: an override in a subclass is out
// of reach once destruction gets here.
CDialogPlus::~CDialogPlus() { CDialogPlus::Release(); }

void CDialogPlus::Initialise(std::string_view module, const tagDPEXTRA* extra) {
    // Clears the flags of an earlier call, so a null record leaves the dialog undecorated.
    Release();
    m_bInitialised = true;
    m_hResInstance = std::string(module);
    if (extra) {
        m_sExtra = *extra;
        if (m_sExtra.flags & DPEXTRA_WALLPAPER) {
            if (m_sExtra.wallpaperId != 0) {
                m_bmpWallpaper = loadBitmap(module, m_sExtra.wallpaperId);
            } else {
                // The resource search of the current module, then our own.
                m_bmpWallpaper = loadBitmap(resourceModule(), IDB_DEFAULT_WALLPAPER);
                if (m_bmpWallpaper.isNull()) m_bmpWallpaper = loadBitmap("corekit", IDB_DEFAULT_WALLPAPER);
            }
            if (!m_bmpWallpaper.isNull()) m_brWallpaper = Brush::fromBitmap(m_bmpWallpaper);
        }
        if (m_sExtra.flags & DPEXTRA_BANNER) {
            m_bmpBannerFill = loadBitmap(module, m_sExtra.bannerFillId);
            m_bmpBanner = loadBitmap(module, m_sExtra.bannerId);
            // The banner bitmap alone sets the strip's size, which CalcClientRect and
            // RepositionControls use as their offset.
            m_nBannerWidth = m_bmpBanner.width();
            m_nBannerHeight = m_bmpBanner.height();
        }
    }
    // Has to follow the default wallpaper lookup, which still searches the module that was current
    // on entry.
    setResourceModule(appModule());
}

bool CDialogPlus::HandleOnToolTipNeedText(UINT, std::string&, int& result) {
    result = 0;
    return false;
}

void CDialogPlus::Release() {
    if (m_bInitialised) {
        m_brWallpaper = Brush::null();
        m_bmpWallpaper = Bitmap();
        m_bmpBannerFill = Bitmap();
        m_bmpBanner = Bitmap();
    }
    // The other fields of m_sExtra keep their old values; the methods here read them only behind a
    // flag.
    m_sExtra.flags = 0;
    m_nBannerWidth = 0;
    m_nBannerHeight = 0;
}

void CDialogPlus::CalcClientRect(Rect& rect) const {
    rect = Rect{0, 0, width(), height()};
    if (m_sExtra.flags & DPEXTRA_BANNER) {
        rect.top += m_nBannerHeight;
        // A dialog shorter than its banner gets an empty rectangle, not a negative height: height
        // 10 under a banner of 12 gives top and bottom 12.
        rect.bottom = std::max(rect.bottom, rect.top);
    }
}

void CDialogPlus::RepositionControls() {
    if (!(m_sExtra.flags & DPEXTRA_BANNER)) return;
    // Nested widgets are placed relative to their parents, so only direct children move. Each call
    // adds the banner height again, so it must run once per banner.
    for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        w->move(w->x(), w->y() + m_nBannerHeight);
    resize(width(), height() + m_nBannerHeight);
}

void CDialogPlus::OnSize(UINT, int cx, int) {
    if (m_sExtra.flags & DPEXTRA_BANNER)
        InvalidateRect(Rect{m_nBannerWidth, 0, cx, m_nBannerHeight}, true);
}

bool CDialogPlus::OnEraseBkgnd(DC& dc) {
    Rect client{0, 0, width(), height()};
    if (m_sExtra.flags & DPEXTRA_BANNER) {
        // PasteBanner measures and draws with the font selected in the context, so the dialog's
        // font goes in first and the caller's is put back afterwards.
        const Font old = dc.selectFont(fromQFont(font(), dc.deviceCaps(DeviceCap::LogPixelsY)));
        CDblBufferDC::PasteBanner(&dc, client, m_bmpBanner, m_bmpBannerFill,
                                  m_sExtra.bannerText.empty() ? nullptr : m_sExtra.bannerText.c_str());
        dc.selectFont(old);
    }
    Rect rc;
    CalcClientRect(rc);
    if (m_sExtra.flags & DPEXTRA_WALLPAPER)
        CDblBufferDC::PasteWallpaper(&dc, rc, m_bmpWallpaper, true);
    else
        dc.fillSolidRect(rc, sysColor(SysColor::BtnFace));
    return true;
}

void CDialogPlus::OnCtlColor() {
    if (!(m_sExtra.flags & DPEXTRA_WALLPAPER)) return;
    const COLORREF c = sysColor(SysColor::WindowText);
    for (QWidget* w : findChildren<QWidget*>()) {
        // The scroll area test also catches text edits and list views, which derive from that
        // class.
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractScrollArea*>(w) || qobject_cast<QScrollBar*>(w) ||
            qobject_cast<QListView*>(w))
            continue;
        w->setAutoFillBackground(false);
        QPalette pal = w->palette();
        pal.setColor(QPalette::WindowText, QColor(getR(c), getG(c), getB(c)));
        pal.setColor(QPalette::ButtonText, QColor(getR(c), getG(c), getB(c)));
        w->setPalette(pal);
    }
}

bool CDialogPlus::OnInitDialog() {
    OnCtlColor();
    return true;
}

bool CDialogPlus::OnToolTipNeedText(int ctrlId, std::string& text) {
    int result = 0;
    // Id 0 is not looked up: the answer then depends on the hook's result and on whether there is
    // text.
    if (HandleOnToolTipNeedText(UINT(ctrlId), text, result) || ctrlId == 0) return result != 0 || !text.empty();
    text = zx::loadString(m_hResInstance, uint32_t(ctrlId));
    // A control without a string also ends here, with an empty text.
    return true;
}

// ---- CDialogPlusEx ---------------------------------------------------------------------

CDialogPlusEx::CDialogPlusEx(UINT templateId, QWidget* parent) : CDialogPlus(templateId, parent) {}

CDialogPlusEx::~CDialogPlusEx() = default;

void CDialogPlusEx::Initialise(std::string_view module, std::string_view profileSection, const tagDPEXTRA* extra) {
    m_strProfileSection = std::string(profileSection);
    CDialogPlus::Initialise(module, extra);
}

void CDialogPlusEx::CreateControls(const Rect&) {}
void CDialogPlusEx::ResizeControls(const Rect&) {}

bool CDialogPlusEx::Create(UINT templateId, QWidget* parent) {
    m_nIDTemplate = templateId;
    // Set before creation so that OK, Cancel and close take their modeless branches from the
    // start. The dialog later deletes itself, so it must have been made with new.
    m_bModeless = true;
    return Dialog::Create(parent);
}

Rect CDialogPlusEx::LayoutRect() const {
    Rect r;
    CalcClientRect(r);
    r.deflate(5);
    return r;
}

bool CDialogPlusEx::GetWindowPlacement(WINDOWPLACEMENT& wp) const {
    // The window's rectangle is its own area; the window manager's frame
    // around it is not the program's to place.
    const QRect g = geometry();
    if (!g.isValid()) return false;
    wp = WINDOWPLACEMENT{};
    wp.showCmd = isMinimized() ? 2 : isMaximized() ? 3 : 1;
    // A maximised or minimised dialog reports the rectangle it would return to, so that is the one
    // OnDestroy stores.
    const QRect n = isMaximized() || isMinimized() ? normalGeometry() : g;
    // Right and bottom are exclusive: x 40 and width 200 give 240, where QRect::right() would give
    // 239.
    wp.rcNormalPosition = RECT{n.left(), n.top(), n.left() + n.width(), n.top() + n.height()};
    return true;
}

bool CDialogPlusEx::OnInitDialog() {
    const std::string& sec = m_strProfileSection;
    // Missing entries read as 0, which makes an empty rectangle, and the position from the
    // constructor then stays.
    Rect stored{profileInt(sec, kProfileLeft, 0), profileInt(sec, kProfileTop, 0),
                profileInt(sec, kProfileRight, 0), profileInt(sec, kProfileBottom, 0)};
    const QRect g = geometry();
    // Taken before the stored position is applied, since this size is the lower limit for both the
    // stored rectangle and the user's resizing.
    m_rcInitialWindow = Rect{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};

    if (stored.width() > 0 && stored.height() > 0) {
        // The size is raised first so that the shifts below work with the final width and height.
        if (stored.width() < m_rcInitialWindow.width()) stored.right = stored.left + m_rcInitialWindow.width();
        if (stored.height() < m_rcInitialWindow.height()) stored.bottom = stored.top + m_rcInitialWindow.height();
        if (stored.left < 0) stored.offset(-stored.left, 0);
        if (stored.top < 0) stored.offset(0, -stored.top);
        const Size screen = fullScreenSize();
        // On a screen 1920 wide, a stored 1870 to 2170 moves by 1919 - 2170 = -251 and becomes
        // 1619 to 1919.
        if (stored.right >= screen.cx) stored.offset(screen.cx - 1 - stored.right, 0);
        if (stored.bottom >= screen.cy) stored.offset(0, screen.cy - 1 - stored.bottom);
        if (m_bResizable)
            setGeometry(stored.left, stored.top, stored.width(), stored.height());
        else
            setGeometry(stored.left, stored.top, width(), height());
    }
    CDialogPlus::OnInitDialog();
    setMinimumSize(m_rcInitialWindow.width(), m_rcInitialWindow.height());

    // Computed after the stored size is applied, so the hooks lay out for the size the dialog
    // really has.
    const Rect layout = LayoutRect();
    CreateControls(layout);
    if (m_bResizable) {
        ResizeControls(layout);
    } else {
        RepositionControls();
        // Fixed only after RepositionControls has added the banner height, so the fixed size
        // includes it.
        setFixedSize(size());
    }
    return true;
}

void CDialogPlusEx::OnSize(UINT type, int cx, int cy) {
    CDialogPlus::OnSize(type, cx, cy);
    if (m_bResizable && m_bInitialised) ResizeControls(LayoutRect());
}

bool CDialogPlusEx::DoDataExchange(bool save) { return CDialogPlus::DoDataExchange(save); }

void CDialogPlusEx::OnOK() {
    if (!m_bModeless) {
        CDialogPlus::OnOK();
        return;
    }
    // When the data exchange fails the dialog stays open with its contents.
    if (UpdateData(true)) hide();
}

void CDialogPlusEx::OnCancel() {
    if (!m_bModeless) CDialogPlus::OnCancel();
    else hide();
}

void CDialogPlusEx::OnClose() {
    if (!m_bModeless) CDialogPlus::OnClose();
    else hide();
}

void CDialogPlusEx::OnDestroy() {
    WINDOWPLACEMENT wp;
    // The position is read before the base class handles the destruction; without a valid
    // rectangle the stored values are left as they are.
    if (GetWindowPlacement(wp)) {
        const std::string& sec = m_strProfileSection;
        writeProfileInt(sec, kProfileLeft, wp.rcNormalPosition.left);
        writeProfileInt(sec, kProfileTop, wp.rcNormalPosition.top);
        writeProfileInt(sec, kProfileRight, wp.rcNormalPosition.right);
        writeProfileInt(sec, kProfileBottom, wp.rcNormalPosition.bottom);
    }
    CDialogPlus::OnDestroy();
}

void CDialogPlusEx::PostNcDestroy() {
    CDialogPlus::PostNcDestroy();
    // Deletion waits for the event loop, so handlers still running on this object can return
    // first.
    if (m_bModeless) deleteLater();
}
