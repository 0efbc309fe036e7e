// The file box: the instrument-method templates ("*.xml" under
// "\methods\templates" of the install folder) as icons, the name of the
// item last chosen in a status line, and events for clicks and double
// clicks. Display mode 1 (recent files) lists nothing.
#pragma once
#include <string>
#include <vector>

#include "platform/gui/window.h"
#include "widgetry/module/ControlBase.h"

class QListWidget;

namespace widgetry {

class CFileBoxCtrl final : public CControlBase {
public:
    CFileBoxCtrl(IUnknown* outer, zx::com::ModuleLock* lock);
    ~CFileBoxCtrl() override { DestroyControlWindow(); }

    HRESULT get_DisplayMode(int16_t* v);
    HRESULT put_DisplayMode(int16_t v);
    HRESULT get_CurSelection(BSTR* v);
    HRESULT put_ReadOnly(VARIANT);
    HRESULT get_NumItems(int16_t* v);
    HRESULT get_TemplateDir(BSTR* v);

    // The folder of the templates, the Windows way.
    static std::string TemplateDir();
    const std::string& StatusText() const { return status_; }

    // List notifications (index -1: no item hit).
    void OnItemChanged(int index);
    void OnClick(int index);
    void OnDoubleClick(int index);
    void OnDraw(zx::gui::DC& dc, const zx::gui::Rect& rc);
    void OnSize(int cx, int cy);

    static constexpr int kStatusHeight = 15;

protected:
    std::span<const zx::com::DispMember> Members() const override;
    void* DispatchObject() override { return this; }
    QWidget* OnCreateWindow(QWidget* parent) override;
    void DoPropExchange(PropExchange& px) override;

private:
    void fillList();

    int16_t displayMode_ = 1;
    std::vector<std::string> paths_;
    QListWidget* list_ = nullptr;
    std::string status_;
};

}  // namespace widgetry
