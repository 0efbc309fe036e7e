/*
 * Holds the editor's shared state object and three registered window message numbers, each in a
 * function-local static set up by the first call and reused after.
 */
#include "methodpad/ui/MethodpadApp.h"

#include "platform/gui/messages.h"

CMethodpadApp& CMethodpadApp::Instance() {
    static CMethodpadApp app;
    return app;
}

UINT UWM_XML_MODIFIED() {
    static const UINT msg = zx::gui::registerWindowMessage("UWM_XML_MODIFIED");
    return msg;
}

UINT UWM_CHANGEPAGE() {
    static const UINT msg = zx::gui::registerWindowMessage("UWM_CHANGEPAGE");
    return msg;
}

UINT UWM_PAGE_TWO_VISIBLE() {
    static const UINT msg = zx::gui::registerWindowMessage("UWM_PAGE_TWO_VISIBLE");
    return msg;
}
