// The property page of each control of the module: the page "General",
// one line of static text and no bound property, shown by a host through
// IPropertyPage.
#pragma once
#include "platform/com/server.h"
#include "platform/gui/control.h"

namespace widgetry {

// The page class of a control class, null when it has none.
const CLSID* PropertyPageOf(const CLSID& control);

// Creates the page object of class page (a class of the module's table).
HRESULT CreatePropPage(const CLSID& page, IUnknown* outer, zx::com::ModuleLock* lock, REFIID riid, void** ppv);

template <const CLSID& Page>
HRESULT createPropPage(IUnknown* outer, zx::com::ModuleLock* lock, REFIID riid, void** ppv) {
    return CreatePropPage(Page, outer, lock, riid, ppv);
}

}  // namespace widgetry
