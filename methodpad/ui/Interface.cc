/*
 * Answers the host's calls by passing them to one editor window, which CreateEditor makes on
 * demand; until then, loading and saving fail and new-method and print requests do nothing.
 * Configuration and auditing live in two member objects that hand identity and reference counting
 * back to the component. The audit calls work on the method text in the application object, so
 * they first have the page run a script and only then read that text.
 */
#include "methodpad/ui/Interface.h"

#include <QString>

#include "corekit/MSStrings.h"
#include "instlink/ui/MSConfigDlg.h"
#include "methodpad/ui/TuneProgram.h"
#include "platform/com/server.h"

namespace {

// The component's picture for the host (methodpad/ui/res): 70 by 70, the
// instrument's colour on a transparent (pure green) ground.
zx::gui::Bitmap componentPicture(int instrumentId) {
    // Only id 0 selects the LC picture; other ids get the GC one.
    return zx::gui::Bitmap::fromFile(instrumentId == 0 ? ":/methodpad/ui/component-lc.png"
                                                       : ":/methodpad/ui/component-gc.png");
}

}  // namespace

CInterface::CInterface(IUnknown* outer, zx::com::ModuleLock* module) : zx::com::ComObjectBase(outer, module) {
    // Both member objects forward QueryInterface, AddRef and Release through self, so it must be
    // set before either pointer is handed out.
    m_xConfig.self = this;
    m_xAudit.self = this;
    m_imageList.push_back(componentPicture(CMSStrings::GetInstrumentId()));
}

CInterface::~CInterface() = default;

void* CInterface::findInterface(REFIID riid) {
    if (riid == IComponentInterface2::iid) return static_cast<IComponentInterface2*>(this);
    // This is the member's address, not the component's, because each interface has its own
    // function table.
    if (riid == IComponentConfigInterface::iid) return static_cast<IComponentConfigInterface*>(&m_xConfig);
    if (riid == ICFR21Part11_E::iid) return static_cast<ICFR21Part11_E*>(&m_xAudit);
    return nullptr;
}

HWND CInterface::CreateEditor(HWND parent) {
    if (!m_editorCreated) {
        // Set before Create runs, so a failed attempt is not repeated and the parent of a later
        // call is ignored.
        m_editorCreated = true;
        m_editor = std::make_unique<CWebWnd>(CMethodpadApp::Instance(), parent);
        m_editorUsable = m_editor->Create();
        if (m_editorUsable) m_editor->show();
    }
    return m_editorUsable ? m_editor.get() : nullptr;
}

LONG CInterface::NewMethod() {
    if (m_editor) m_editor->NewMethod();
    return 0;
}

HRESULT CInterface::LoadMethod(zx::IStorage* storage) { return m_editor ? m_editor->LoadMethod(storage) : E_FAIL; }

HRESULT CInterface::SaveMethod(zx::IStorage* storage) { return m_editor ? m_editor->SaveMethod(storage) : E_FAIL; }

LONG CInterface::ForwardMessage(MSG*) { return 0; }

LONG CInterface::PrintPage(zx::gui::DC* dc, const zx::gui::Rect* page, LONG pageNumber) {
    if (m_editor) m_editor->PrintPage(dc, page, int(pageNumber));
    return 0;
}

LONG CInterface::XComponentConfigInterface::ShowConfigDialog(HWND owner) {
    // The tune program is asked to close first, and ended only when it does not.
    TerminateProcessesByName("Velorin.exe");
    return CMSConfigDlg::InvokeConfigDlg(owner);
}

void CInterface::updateFromPage() {
    // m_methodXml is read right after this call, so the script has to run first.
    if (m_editor) m_editor->ExecScript("ForceXMLUpdate()", "JScript");  // a failure is ignored
}

HRESULT CInterface::XCFR21Part11Interface::ResetAuditBaseline() {
    self->updateFromPage();
    CMethodpadApp& app = CMethodpadApp::Instance();
    app.m_audit.Rebase(QString::fromStdString(app.m_methodXml).toStdU16String());
    return S_OK;
}

HRESULT CInterface::XCFR21Part11Interface::GetAuditTrail(SAFEARRAY** entries, int16_t rebase) {
    if (entries) *entries = nullptr;
    self->updateFromPage();
    CMethodpadApp& app = CMethodpadApp::Instance();
    const std::u16string xml = QString::fromStdString(app.m_methodXml).toStdU16String();
    const int compared = app.m_audit.Compare(xml, entries);
    // Rebasing must follow Compare, or the text would be compared with itself. Both use the same
    // copy, so the new baseline is exactly the text that was compared.
    if (rebase) app.m_audit.Rebase(xml);
    return compared == 1 ? S_OK : S_FALSE;
}
