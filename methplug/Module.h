// The plug-in library's application object: it holds the module object
// that serves the one class and counts the objects alive.
#pragma once
#include "platform/com/server.h"

class CMethplugApp {
public:
    static CMethplugApp& Get();
    zx::com::ServerModule& GetModule() { return m_Module; }

private:
    CMethplugApp();
    zx::com::ServerModule m_Module;
};
