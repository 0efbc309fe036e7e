// The animated bitmap control: a white area with the text "Animate Bitmap"
// and the standard about box; no events.
#pragma once
#include "platform/gui/window.h"
#include "widgetry/module/ControlBase.h"

namespace widgetry {

class CAnimateBitmapCtrlCtrl final : public CControlBase {
public:
    CAnimateBitmapCtrlCtrl(IUnknown* outer, zx::com::ModuleLock* lock);
    HRESULT AboutBox();
    void OnDraw(zx::gui::DC& dc, const zx::gui::Rect& rc);

protected:
    std::span<const zx::com::DispMember> Members() const override;
    void* DispatchObject() override { return this; }
    QWidget* OnCreateWindow(QWidget* parent) override;
};

// Shows a control's about box (title "About <name>", line "<name>, Version 1.0").
void ShowAboutBox(QWidget* parent, const std::string& name);

}  // namespace widgetry
