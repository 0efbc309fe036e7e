// The tune view's host of the navigation bar control (class id
// {C004AAA0-3824-49CE-9A40-871B4511BC96}): it creates the control through
// the component layer by its class id as a child window, calls its
// CreateNavBar and ToggleState, sets its background colour and passes its
// ChangedState event on.
//
// The control lives in the user-interface controls module; a machine where
// that module is not registered yet gets it registered on first use (the
// module sits beside the program).
#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/unknown.h"
#include "platform/gui/dc.h"

class CNavBar {
public:
    static constexpr const char* kClsid = "{C004AAA0-3824-49CE-9A40-871B4511BC96}";
    static constexpr const char* kEventIid = "{C2077396-87C7-4A72-9341-D160C323A5A4}";
    static constexpr DISPID DISPID_CreateNavBar = 3;
    static constexpr DISPID DISPID_ToggleState = 4;
    static constexpr DISPID DISPID_ChangedState = 1;
    static constexpr DISPID DISPID_BackColor = -501;

    CNavBar();
    ~CNavBar();
    CNavBar(const CNavBar&) = delete;
    CNavBar& operator=(const CNavBar&) = delete;

    // Creates the control as a child of parent with a name, a rectangle and
    // a control id; false when the control cannot be made.
    bool Create(const std::string& windowName, const zx::gui::Rect& rect, QWidget* parent, int id);
    QWidget* GetSafeHwnd() const { return m_pWindow.data(); }

    void CreateNavBar(const std::string& first, bool firstLeftArrow, const std::string& second,
                      bool secondLeftArrow, bool firstVisible);
    void ToggleState();
    void SetBackColor(zx::gui::COLORREF colour);

    // ChangedState (the new state) reaches this handler.
    void OnChangedState(std::function<void(int16_t)> handler) { m_OnChanged = std::move(handler); }

private:
    struct Sink;
    HRESULT Invoke(DISPID id, WORD flags, std::vector<VARIANT>& args);
    void Destroy();

    zx::com::ComPtr<IDispatch> m_pControl;
    zx::com::ComPtr<IConnectionPoint> m_pPoint;
    DWORD m_dwCookie = 0;
    Sink* m_pSink = nullptr;
    QPointer<QWidget> m_pWindow;
    std::function<void(int16_t)> m_OnChanged;
};
