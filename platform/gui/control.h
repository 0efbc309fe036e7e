// The seam between a control object and the host that places it: a host
// creates a control by ProgID or CLSID through the component layer, asks it
// through this interface for its window as a child of a widget of its own
// and tells it whether the host runs (user mode) or is being designed.
#pragma once
#include "platform/com/unknown.h"

class QWidget;

struct IWidgetControl : IUnknown {
    static constexpr IID iid = zx::com::guid("{6E1F3C52-8A47-4D0B-9B1E-2F7C5D9A4E10}");
    // Creates the control's window under parent (null: a top-level window)
    // on the first call and answers it; later calls re-parent the same
    // window. The parent owns the window; releasing the control destroys it.
    virtual HRESULT CreateControlWindow(QWidget* parent, QWidget** window) = 0;
    // The window, or null (S_FALSE) before CreateControlWindow.
    virtual HRESULT GetControlWindow(QWidget** window) = 0;
    // The host's ambient user mode: TRUE while it runs (the default), FALSE
    // while its page is being designed.
    virtual HRESULT SetUserMode(BOOL run) = 0;
};
