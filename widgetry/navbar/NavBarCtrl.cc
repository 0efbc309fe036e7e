/*
 * Ties a child window, a dispatch table and the drawing of a clickable bar together. The window
 * passes paints and left clicks to the control, whose flags decide the picture, the cursor and the
 * event fired. CreateNavBar fills both caption and arrow pairs; until it has run, only the fill
 * colour is drawn. From then on state_ picks the pair to show, and BarState reports that flag
 * inverted: 0 while it is true, 1 while it is false.
 */
#include "widgetry/navbar/NavBarCtrl.h"

#include "platform/com/bstr.h"
#include "widgetry/module/Module.h"
#include "widgetry/navbar/DrawTransparentBitmap.h"

namespace widgetry {
namespace {

using namespace zx::gui;

class NavBarWnd final : public Wnd {
public:
    NavBarWnd(CNavBarCtrl* ctl, QWidget* parent) : Wnd(parent), ctl_(ctl) {
        // Qt does not clear an opaque widget before painting it, so OnDraw has to cover the whole
        // client rectangle, which its opening fill does.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setCursor(Qt::ArrowCursor);
    }
    bool OnEraseBkgnd(DC&) override { return true; }
    void OnPaint(DC& dc) override { ctl_->OnDraw(dc, GetClientRect()); }
    void OnLButtonDown(UINT, Point) override { ctl_->OnLButtonDown(); }
    // Choosing the cursor again on each entry picks up a changed ambient user mode, and brings
    // back the help cursor after a help click has replaced it with the arrow.
    void enterEvent(QEnterEvent* e) override {
        setCursor(ctl_->Cursor());
        Wnd::enterEvent(e);
    }

private:
    CNavBarCtrl* ctl_;
};

}  // namespace

CNavBarCtrl::CNavBarCtrl(IUnknown* outer, zx::com::ModuleLock* lock)
    : CControlBase(outer, lock, CLSID_NavBar, DIID__DNavBar, DIID__DNavBarEvents, true) {}

// Bitmaps 210 and 211 (widgetry/navbar/res): 5 x 9 triangles in white on
// black, black being the transparent colour.
const Bitmap& CNavBarCtrl::LeftArrow() {
    static const Bitmap b = Bitmap::fromFile(":/widgetry/navbar/left-arrow.png");
    return b;
}

const Bitmap& CNavBarCtrl::RightArrow() {
    static const Bitmap b = Bitmap::fromFile(":/widgetry/navbar/right-arrow.png");
    return b;
}

std::span<const zx::com::DispMember> CNavBarCtrl::Members() const {
    using zx::com::dispGet;
    using zx::com::dispMethod;
    using zx::com::dispPut;
    // Static because the returned span only points at the table. The get and put entries of one
    // property share an id.
    static const zx::com::DispMember table[] = {
        dispGet<&CNavBarCtrl::get_GetContextHelp>(1, "GetContextHelp"),
        dispPut<&CNavBarCtrl::put_GetContextHelp>(1, "GetContextHelp"),
        dispGet<&CNavBarCtrl::get_BarState>(2, "BarState"),
        dispMethod<&CNavBarCtrl::CreateNavBar>(3, "CreateNavBar"),
        dispMethod<&CNavBarCtrl::ToggleState>(4, "ToggleState"),
        dispMethod<&CControlBase::Refresh>(DISPID_REFRESH, "Refresh"),
        dispGet<&CControlBase::get_BackColor>(DISPID_BACKCOLOR, "BackColor"),
        dispPut<&CControlBase::put_BackColor>(DISPID_BACKCOLOR, "BackColor"),
    };
    return table;
}

QWidget* CNavBarCtrl::OnCreateWindow(QWidget* parent) {
    return new NavBarWnd(this, parent);
}

HRESULT CNavBarCtrl::get_GetContextHelp(LONG* v) {
    *v = contextHelp_ ? 1 : 0;
    return S_OK;
}

HRESULT CNavBarCtrl::put_GetContextHelp(LONG v) {
    contextHelp_ = v != 0;
    if (!contextHelp_) InvalidateControl();
    updateCursor();
    return S_OK;
}

HRESULT CNavBarCtrl::get_BarState(int16_t* v) {
    *v = barState();
    return S_OK;
}

HRESULT CNavBarCtrl::CreateNavBar(BSTR captionTrue, int16_t leftArrowTrue, BSTR captionFalse,
                                  int16_t leftArrowFalse, int16_t state) {
    captionTrue_ = zx::com::bstrToUtf8(captionTrue);
    leftArrowTrue_ = leftArrowTrue != 0;
    captionFalse_ = zx::com::bstrToUtf8(captionFalse);
    leftArrowFalse_ = leftArrowFalse != 0;
    state_ = state != 0;
    created_ = true;
    InvalidateControl();
    return S_OK;
}

HRESULT CNavBarCtrl::ToggleState() {
    // In context-help mode the state stays; the event still carries the
    // value the switch would have given.
    if (!contextHelp_) {
        // Flipped before barState() is read, so the event carries the new value: state_ going from
        // true to false sends 1.
        state_ = !state_;
        InvalidateControl();
        FireEvent(1, {vShort(barState())});
    } else {
        FireEvent(1, {vShort(state_ ? 1 : 0)});
    }
    return S_OK;
}

void CNavBarCtrl::OnLButtonDown() {
    if (contextHelp_) {
        // The click leaves contextHelp_ set; only put_GetContextHelp changes it.
        FireEvent(2);
        if (Window()) Window()->setCursor(Qt::ArrowCursor);
        return;
    }
    ToggleState();
}

Qt::CursorShape CNavBarCtrl::Cursor() const {
    if (contextHelp_) return Qt::WhatsThisCursor;
    return AmbientUserMode() ? Qt::PointingHandCursor : Qt::ArrowCursor;
}

void CNavBarCtrl::updateCursor() {
    if (Window()) Window()->setCursor(Cursor());
}

void CNavBarCtrl::OnDraw(DC& dc, const Rect& rc) {
    dc.fillSolidRect(rc, kFill);
    if (!created_) return;
    dc.setBkMode(BkMode::Transparent);
    const std::string& text = state_ ? captionTrue_ : captionFalse_;
    const bool left = state_ ? leftArrowTrue_ : leftArrowFalse_;
    const Bitmap& bmp = left ? LeftArrow() : RightArrow();
    // One offset serves both axes, centring the arrow across the bar and leaving the same gap
    // above it: a width of 30 gives (30 - 5) / 2 = 12.
    const int16_t b = static_cast<int16_t>((rc.width() - bmp.width()) / 2);
    DrawTransparentBitmap(dc, bmp, b, b, rgb(0, 0, 0));

    caption_.SetText(text);
    Font f;
    f.face = "Verdana";
    f.height = 12;
    // Counted in tenths of a degree, so 900 makes the text run upward; Draw is given the same
    // angle.
    f.escapement = 900;
    const Font old = dc.selectFont(f);
    const COLORREF oldColor = dc.setTextColor(rgb(255, 255, 255));
    caption_.Draw(&dc, rc, CMultiLineString::Left, 900);
    dc.setTextColor(oldColor);
    dc.selectFont(old);
}

}  // namespace widgetry
