#include "methodpad/ui/WebWnd.h"

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "methodpad/ui/CorekitCtrl.h"

CWebWnd::CWebWnd(CMethodpadApp& app, QWidget* parent)
    : zx::gui::Wnd(parent), m_app(app), m_print([&app] { return app.m_methodXml; }) {
    // Read at creation, so a method the host loads before any new method
    // prints with its instrument's tables.
    m_instrumentId = CMSStrings::GetInstrumentId();
    m_print.SetInstrumentId(m_instrumentId);
    m_app.m_editorWindow = this;
}

CWebWnd::~CWebWnd() {
    if (m_app.m_editorWindow == this) m_app.m_editorWindow = nullptr;
}

HRESULT CWebWnd::LoadMethod(zx::IStorage* storage) {
    CStorageEnh wrapper;
    if (!storage || !wrapper.Open(storage) || !m_methodFile.Read(wrapper)) {
        wrapper.Close();
        m_app.m_methodXml.clear();
        m_methodFile.SetXMLMethod(std::string());
        m_hasMethod = false;
        m_openPending = false;
        m_modified = false;
        return E_FAIL;
    }
    m_app.m_methodXml = m_methodFile.GetXMLMethod();
    if (m_app.m_methodXml.empty()) LoadDefaultMethod(m_app.m_methodXml);
    m_hasMethod = true;
    m_openPending = true;
    m_modified = false;
    wrapper.Close();
    return S_OK;
}

void CWebWnd::NewMethod() {
    if (m_app.m_previewMode) m_app.m_previewMode = false;
    m_instrumentId = CMSStrings::GetInstrumentId();
    m_print.SetInstrumentId(m_instrumentId);
    LoadDefaultMethod(m_app.m_methodXml);
    m_hasMethod = true;
    m_modified = false;
}

HRESULT CWebWnd::SaveMethod(zx::IStorage* storage) {
    ExecScript("ForceXMLUpdate()", "JScript");  // without a page the last XML handed over is written
    return WriteMethod(storage) ? S_OK : E_FAIL;
}

bool CWebWnd::WriteMethod(zx::IStorage* storage) {
    if (!m_hasMethod || !storage) return false;
    m_methodFile.SetXMLMethod(m_app.m_methodXml);
    CStorageEnh wrapper;
    bool ok = wrapper.Open(storage) && m_methodFile.Write(wrapper, true);
    wrapper.Close();
    if (ok) m_modified = false;
    return ok;
}

bool CWebWnd::ExecScript(std::string_view, std::string_view) { return false; }

LRESULT CWebWnd::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    if (msg == UWM_XML_MODIFIED()) {
        m_modified = true;
        m_hasMethod = true;  // the page handed over a method of its own
        return 0;
    }
    return zx::gui::Wnd::WindowProc(msg, w, l);
}
