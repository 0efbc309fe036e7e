// The host component "Velorin.EditorInterface": the host creates it and
// drives the editor through its plain interfaces. The editor window is
// created by the first CreateEditor and lives as long as the component.
#pragma once
#include <memory>
#include <vector>

#include "methodpad/ui/HostInterfaces.h"
#include "methodpad/ui/WebWnd.h"

class CInterface : public IComponentInterface2, public zx::com::ComObjectBase {
    // The configuration interface shares the object's identity.
    struct XComponentConfigInterface final : IComponentConfigInterface {
        CInterface* self;
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return self->QueryInterface(riid, ppv); }
        ULONG AddRef() override { return self->AddRef(); }
        ULONG Release() override { return self->Release(); }
        LONG ShowConfigDialog(HWND owner) override;
        HIMAGELIST GetImageList() override { return self->GetImageList(); }
    };

    // The audit interface: the method is first brought up to date from the page.
    struct XCFR21Part11Interface final : ICFR21Part11_E {
        CInterface* self;
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return self->QueryInterface(riid, ppv); }
        ULONG AddRef() override { return self->AddRef(); }
        ULONG Release() override { return self->Release(); }
        HRESULT ResetAuditBaseline() override;
        // *entries is null whenever no array is handed out.
        HRESULT GetAuditTrail(SAFEARRAY** entries, int16_t rebase) override;
    };

public:
    CInterface(IUnknown* outer, zx::com::ModuleLock* module);

    ZX_COM_DELEGATING_UNKNOWN

    HWND CreateEditor(HWND parent) override;
    HIMAGELIST GetImageList() override { return &m_imageList; }
    LONG Reserved5() override { return 0; }
    LONG Reserved6(LONG) override { return 0; }
    LONG Reserved7(LONG) override { return 0; }
    void Reserved8(LONG) override {}
    LONG NewMethod() override;
    HRESULT LoadMethod(zx::IStorage* storage) override;
    HRESULT SaveMethod(zx::IStorage* storage) override;
    // A failed CreateEditor keeps answering null: the half-made window is
    // never handed out.
    LONG IsModified() override { return m_editor && m_editor->IsModified() ? 1 : 0; }
    LONG Reserved13() override { return 1; }
    LONG ForwardMessage(MSG* msg) override;
    LONG PrintPage(zx::gui::DC* dc, const zx::gui::Rect* page, LONG pageNumber) override;
    LONG GetPageCount() override { return m_editor ? m_editor->GetPageCount() : 0; }
    LONG Reserved17() override { return 1; }

protected:
    ~CInterface() override;
    void* findInterface(REFIID riid) override;

private:
    void updateFromPage();

    XComponentConfigInterface m_xConfig;
    XCFR21Part11Interface m_xAudit;
    std::vector<zx::gui::Bitmap> m_imageList;
    std::unique_ptr<CWebWnd> m_editor;
    bool m_editorCreated = false;
    bool m_editorUsable = false;
};
