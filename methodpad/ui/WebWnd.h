// The editor window: reads and writes the host's method storage, keeps the
// modified flag and prints the method. The page views live inside it.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "instlink/MSME_Method.h"
#include "methodpad/ui/MethodPrint.h"
#include "methodpad/ui/MethodpadApp.h"
#include "platform/gui/window.h"
#include "platform/storage/storage.h"

class CWebWnd : public zx::gui::Wnd {
public:
    explicit CWebWnd(CMethodpadApp& app, QWidget* parent = nullptr);
    ~CWebWnd() override;

    // Reads the method from the host's storage (stream "Data"). A storage
    // that cannot be read answers E_FAIL and leaves no method behind: the
    // previous method is dropped, so it can never be saved into this file.
    HRESULT LoadMethod(zx::IStorage* storage);
    // Brings the method up to date from the page, then writes it.
    HRESULT SaveMethod(zx::IStorage* storage);
    // Writes streams "Data" and "Text"; true clears the modified flag. With
    // no method held (a failed load) nothing is written.
    bool WriteMethod(zx::IStorage* storage);

    // The host's new method: the default method (the first template), not
    // modified.
    void NewMethod();

    bool IsModified() const { return m_modified; }
    bool IsOpenPending() const { return m_openPending; }
    int InstrumentId() const { return m_instrumentId; }

    int GetPageCount() { return m_print.GetPageCount(); }
    bool PrintPage(zx::gui::DC* dc, const zx::gui::Rect* rect, int page) { return m_print.PrintPage(dc, rect, page); }

    // Runs a script in the editor page once it is ready; false when there is
    // no ready page.
    bool ExecScript(std::string_view script, std::string_view language);

protected:
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override;

private:
    CMethodpadApp& m_app;
    bool m_modified = false;
    bool m_openPending = false;
    bool m_hasMethod = true;
    int m_instrumentId = -1;
    CMSME_MethodFile m_methodFile;
    CMethodPrint m_print;
};
