// The editor module's one state object: the current method XML that the
// editor page, the preview, the print-out and the audit calls share, whether
// the preview is shown, and the editor's registered window messages.
#pragma once
#include <string>

#include "methodpad/audit/AuditTrail.h"
#include "platform/base/wintypes.h"

class QWidget;

class CMethodpadApp {
public:
    static CMethodpadApp& Instance();

    QWidget* m_editorWindow = nullptr;  // the editor window while one exists
    std::string m_methodXml;            // the current method document
    bool m_previewMode = false;         // the preview is shown instead of the editor page
    CAuditTrail m_audit;                // the audit trail of the method being edited
};

// Registered at first use, once per process.
UINT UWM_XML_MODIFIED();
UINT UWM_CHANGEPAGE();
UINT UWM_PAGE_TWO_VISIBLE();
