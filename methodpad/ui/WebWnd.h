// The editor window: two page views (the editor page and the print
// preview, one shown at a time), the method moved between the host's
// storage and the module, the page's functions run from the host's side,
// the modified flag and the print-out.
#pragma once
#include <QPointer>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "corekit/MSStrings.h"
#include "instlink/MSME_Method.h"
#include "methodpad/ui/MethodPrint.h"
#include "methodpad/ui/MethodpadApp.h"
#include "platform/gui/window.h"
#include "platform/storage/storage.h"

class QWebEngineView;
class QWebChannel;
class CCorekitBridge;
class CPageControls;
namespace methodpad {
class CEditorPage;
}

class CWebWnd : public zx::gui::Wnd {
public:
    static constexpr int kWindowId = 16500, kEditorId = 16501, kPreviewId = 16502;
    static constexpr int kForceXmlUpdateCommand = 16505;
    // Help asked for in the window (F1 in it or in any of its children that
    // leaves the key to it, the page among them).
    static constexpr UINT kWmHelp = 0x0053;
    // How long the window waits for the editor page to be ready, and for a
    // script it runs there to end.
    static constexpr int kPageWaitMs = 5000;

    explicit CWebWnd(CMethodpadApp& app, QWidget* parent = nullptr);
    ~CWebWnd() override;

    // Makes both page views and loads the pages; false when a view cannot
    // be made (the window is then not usable for editing).
    bool Create();
    // Loads the editor page and the preview page afresh.
    void NavigatePages();

    // Reads the method from the host's storage (stream "Data"). A storage
    // that cannot be read answers E_FAIL and leaves no method behind: the
    // previous method is dropped, so it can never be saved into this file.
    // A method that does not parse is kept as it stands and is not handed
    // to the page (which could only rebuild an empty one from it).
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

    // Runs a script in the editor page once it is ready and waits for it to
    // end (a script whose function answers a promise ends when the promise
    // settles). False when the page is not ready within kPageWaitMs, when the
    // script fails or does not end in time, or when the application is asked
    // to quit meanwhile (the request stays for the application's own loop).
    bool ExecScript(std::string_view script, std::string_view language);

    // The window's help: the instrument's help file at its default topic
    // (the LC/MS instrument only); always handled.
    bool OnHelpInfo();
    // The instrument's help file (the host's "HlpFName") at a help context,
    // 0 its default topic, owned by owner (none when null); nothing opens
    // without a help file.
    static void ShowHelp(QWidget* owner, UINT context);

    // Re-renders the preview from the module's method.
    void RefreshPreview();
    // The host's own File Open.
    void RequestFileOpen();
    void OnScriptDone(int token, bool ok);

    // The views, for the host and for tests.
    QWebEngineView* EditorView() const { return m_editorView; }
    QWebEngineView* PreviewView() const { return m_previewView; }
    methodpad::CEditorPage* EditorPage() const { return m_editorPage; }
    methodpad::CEditorPage* PreviewPage() const { return m_previewPage; }
    CPageControls* Controls() const { return m_controls; }
    bool IsEditorReady() const { return m_editorReady; }
    bool IsPreviewReady() const { return m_previewReady; }

protected:
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override;
    void OnSize(UINT type, int cx, int cy) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void layoutViews();
    void onEditorLoaded(bool ok);
    void onEditorTitle(const QString& title);
    void onPreviewTitle(const QString& title);
    bool waitFor(const std::function<bool()>& done, int timeoutMs);

    CMSStrings m_strings;  // the system logs go to the install folder
    CMethodpadApp& m_app;
    bool m_modified = false;
    bool m_openPending = false;
    bool m_hasMethod = true;
    int m_instrumentId = -1;
    CMSME_MethodFile m_methodFile;
    CMethodPrint m_print;

    QWebEngineView* m_editorView = nullptr;
    QWebEngineView* m_previewView = nullptr;
    methodpad::CEditorPage* m_editorPage = nullptr;
    methodpad::CEditorPage* m_previewPage = nullptr;
    QWebChannel* m_editorChannel = nullptr;
    QWebChannel* m_previewChannel = nullptr;
    CCorekitBridge* m_editorCorekit = nullptr;
    CCorekitBridge* m_previewCorekit = nullptr;
    CPageControls* m_controls = nullptr;
    bool m_editorReady = false;
    bool m_previewReady = false;
    // The answer a script run waits for, one per run in progress.
    struct ScriptSlot {
        bool started = true;  // false once the page refused to queue it
        bool done = false;
        bool ok = false;
    };
    int m_nextToken = 1;
    std::map<int, std::shared_ptr<ScriptSlot>> m_scriptSlots;
};
