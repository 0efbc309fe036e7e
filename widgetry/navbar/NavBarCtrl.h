// The navigation bar: a narrow control showing one of two upward captions
// with an arrow, switching between them when clicked and telling its host
// through ChangedState; in context-help mode a click asks for help instead.
#pragma once
#include "platform/gui/window.h"
#include "widgetry/module/ControlBase.h"
#include "widgetry/ui/MultiLineString.h"

namespace widgetry {

class CNavBarCtrl final : public CControlBase {
public:
    CNavBarCtrl(IUnknown* outer, zx::com::ModuleLock* lock);

    // Dispatch members.
    HRESULT get_GetContextHelp(LONG* v);
    HRESULT put_GetContextHelp(LONG v);
    HRESULT get_BarState(int16_t* v);
    HRESULT CreateNavBar(BSTR captionTrue, int16_t leftArrowTrue, BSTR captionFalse, int16_t leftArrowFalse,
                         int16_t state);
    HRESULT ToggleState();

    // Window handlers.
    void OnDraw(zx::gui::DC& dc, const zx::gui::Rect& rc);
    void OnLButtonDown();
    Qt::CursorShape Cursor() const;

    static const zx::gui::Bitmap& LeftArrow();
    static const zx::gui::Bitmap& RightArrow();
    static constexpr zx::gui::COLORREF kFill = zx::gui::rgb(90, 90, 90);

protected:
    std::span<const zx::com::DispMember> Members() const override;
    void* DispatchObject() override { return this; }
    QWidget* OnCreateWindow(QWidget* parent) override;

private:
    int16_t barState() const { return state_ ? 0 : 1; }
    void updateCursor();

    bool contextHelp_ = false;
    bool created_ = false;
    bool state_ = true;
    bool leftArrowTrue_ = false;
    bool leftArrowFalse_ = false;
    std::string captionTrue_;
    std::string captionFalse_;
    CMultiLineString caption_;
};

}  // namespace widgetry
