// The seam between a control object and the host that places it: a host
// creates a control by ProgID or CLSID through the component layer, asks it
// through this interface for its window as a child of a widget of its own
// and tells it whether the host runs (user mode) or is being designed. A
// control names its property pages (ISpecifyPropertyPages); the host creates
// each page by class id and shows it in a widget of its own (IPropertyPage).
#pragma once
#include "platform/com/bstr.h"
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

// A counted array of class ids in task memory (the caller frees pElems with
// CoTaskMemFree).
struct CAUUID {
    ULONG cElems;
    GUID* pElems;
};

// The property pages a control offers its host, by class id.
struct ISpecifyPropertyPages : IUnknown {
    static constexpr IID iid = zx::com::guid("{B196B28B-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT GetPages(CAUUID* pages) = 0;
};

// What a property page tells its host before it is shown: its title (task
// memory, the caller frees it) and its size in pixels.
struct PROPPAGEINFO {
    ULONG cb;
    LPOLESTR pszTitle;
    LONG cx, cy;
};

// A property page as a host shows it: given the objects it edits, it makes
// its window as a child of a widget of the host's (Activate), answers
// whether it holds unapplied changes and applies them to the objects.
struct IPropertyPage : IUnknown {
    static constexpr IID iid = zx::com::guid("{B196B28D-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
    virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;
    // Creates the page's window under parent (shown); *window answers it.
    virtual HRESULT Activate(QWidget* parent, QWidget** window) = 0;
    // Destroys the page's window.
    virtual HRESULT Deactivate() = 0;
    // S_OK when changes wait to be applied, S_FALSE otherwise.
    virtual HRESULT IsPageDirty() = 0;
    virtual HRESULT Apply() = 0;
};
