/*
 * Draws a fixed caption on white in a child window and offers an about box that other controls can
 * share. The window holds no drawing code of its own: each paint is passed back to the control's
 * OnDraw with the full client rectangle.
 */
#include "widgetry/animbitmap/AnimateBitmapCtrl.h"

#include "platform/gui/prompts.h"
#include "widgetry/module/Module.h"

namespace widgetry {
namespace {

using namespace zx::gui;

class AnimWnd final : public Wnd {
public:
    AnimWnd(CAnimateBitmapCtrlCtrl* ctl, QWidget* parent) : Wnd(parent), ctl_(ctl) {}
    // Reports the erase as done, because OnDraw fills the whole rectangle itself.
    bool OnEraseBkgnd(DC&) override { return true; }
    void OnPaint(DC& dc) override { ctl_->OnDraw(dc, GetClientRect()); }

private:
    // Not owned, and OnPaint uses it unchecked, so the control must outlive its window's last
    // paint.
    CAnimateBitmapCtrlCtrl* ctl_;
};

}  // namespace

void ShowAboutBox(QWidget* parent, const std::string& name) {
    messageBox(parent, name + ", Version 1.0", "About " + name, MB_OK);
}

CAnimateBitmapCtrlCtrl::CAnimateBitmapCtrlCtrl(IUnknown* outer, zx::com::ModuleLock* lock)
    : CControlBase(outer, lock, CLSID_AnimateBitmapCtrl, DIID__DAnimateBitmapCtrl, DIID__DAnimateBitmapCtrlEvents,
                   false) {}

std::span<const zx::com::DispMember> CAnimateBitmapCtrlCtrl::Members() const {
    static const zx::com::DispMember table[] = {
        zx::com::dispMethod<&CAnimateBitmapCtrlCtrl::AboutBox>(DISPID_ABOUTBOX, "AboutBox"),
    };
    return table;
}

QWidget* CAnimateBitmapCtrlCtrl::OnCreateWindow(QWidget* parent) {
    return new AnimWnd(this, parent);
}

HRESULT CAnimateBitmapCtrlCtrl::AboutBox() {
    ShowAboutBox(Window(), "AnimateBitmapCtrl Control");
    return S_OK;
}

void CAnimateBitmapCtrlCtrl::OnDraw(DC& dc, const Rect& rc) {
    dc.fillSolidRect(rc, rgb(255, 255, 255));
    dc.textOut(10, 10, "Animate Bitmap");
}

}  // namespace widgetry
