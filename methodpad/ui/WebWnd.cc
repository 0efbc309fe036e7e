#include "methodpad/ui/WebWnd.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineView>

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/ui/MSConfigDlg.h"
#include "methodpad/ui/CorekitCtrl.h"
#include "methodpad/ui/PageBridge.h"
#include "methodpad/ui/PageScheme.h"
#include "platform/gui/menu.h"
#include "platform/gui/prompts.h"
#include "platform/xml/xml.h"

CWebWnd::CWebWnd(CMethodpadApp& app, QWidget* parent)
    : zx::gui::Wnd(parent), m_app(app), m_print([&app] { return app.m_methodXml; }) {
    zx::gui::setControlId(this, kWindowId);
    // Read at creation, so a method the host loads before any new method
    // prints with its instrument's tables.
    m_instrumentId = CMSStrings::GetInstrumentId();
    m_print.SetInstrumentId(m_instrumentId);
    m_app.m_editorWindow = this;
}

CWebWnd::~CWebWnd() {
    // The pages go first: their bridges call back into this window.
    delete m_editorView;
    delete m_previewView;
    delete m_editorPage;
    delete m_previewPage;
    if (m_app.m_editorWindow == this) m_app.m_editorWindow = nullptr;
}

bool CWebWnd::Create() {
    if (m_editorView) return true;
    m_editorView = new QWebEngineView(this);
    m_previewView = new QWebEngineView(this);
    zx::gui::setControlId(m_editorView, kEditorId);
    zx::gui::setControlId(m_previewView, kPreviewId);
    m_editorPage = new methodpad::CEditorPage("editor");
    m_previewPage = new methodpad::CEditorPage("preview");
    m_editorView->setPage(m_editorPage);
    m_previewView->setPage(m_previewPage);
    m_editorView->setContextMenuPolicy(Qt::NoContextMenu);
    m_previewView->setContextMenuPolicy(Qt::NoContextMenu);

    m_editorChannel = new QWebChannel(m_editorPage);
    m_editorCorekit = new CCorekitBridge(m_app, this, m_editorPage);
    m_controls = new CPageControls(m_editorView, m_editorPage);
    m_editorChannel->registerObject("Corekit", m_editorCorekit);
    m_editorChannel->registerObject("Host", m_controls);
    m_editorPage->setWebChannel(m_editorChannel);

    m_previewChannel = new QWebChannel(m_previewPage);
    m_previewCorekit = new CCorekitBridge(m_app, this, m_previewPage);
    m_previewChannel->registerObject("Corekit", m_previewCorekit);
    m_previewPage->setWebChannel(m_previewChannel);

    QObject::connect(m_editorPage, &QWebEnginePage::loadStarted, this, [this] { m_editorReady = false; });
    QObject::connect(m_editorPage, &QWebEnginePage::loadFinished, this, [this](bool ok) { onEditorLoaded(ok); });
    QObject::connect(m_previewPage, &QWebEnginePage::loadStarted, this, [this] { m_previewReady = false; });
    QObject::connect(m_previewPage, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        m_previewReady = ok && methodpad::isPageUrl(m_previewPage->url());
        if (m_previewReady) RefreshPreview();
    });
    QObject::connect(m_editorPage, &QWebEnginePage::titleChanged, this, [this](const QString& t) { onEditorTitle(t); });
    QObject::connect(m_previewPage, &QWebEnginePage::titleChanged, this,
                     [this](const QString& t) { onPreviewTitle(t); });
    NavigatePages();
    return true;
}

void CWebWnd::NavigatePages() {
    if (!m_editorView) return;
    layoutViews();
    m_editorReady = m_previewReady = false;
    m_editorPage->load(methodpad::pageUrl("default.htm"));
    m_previewPage->load(methodpad::pageUrl("print.htm"));
}

void CWebWnd::layoutViews() {
    if (!m_editorView) return;
    const int w = width(), h = height();
    if (m_app.m_previewMode) {
        m_editorView->setGeometry(0, 0, 0, h);
        m_previewView->setGeometry(0, 0, w, h);
        m_editorView->hide();
        m_previewView->show();
    } else {
        m_editorView->setGeometry(0, 0, w, h);
        m_previewView->setGeometry(0, 0, 0, 0);
        m_previewView->hide();
        m_editorView->show();
    }
}

void CWebWnd::OnSize(UINT, int, int) { layoutViews(); }

void CWebWnd::onEditorLoaded(bool ok) {
    m_editorReady = ok && methodpad::isPageUrl(m_editorPage->url());
    if (m_editorReady && m_openPending) {
        m_openPending = false;
        PostMessage(UWM_CHANGEPAGE());
    }
}

void CWebWnd::onEditorTitle(const QString& title) {
    if (title != "print") return;
    m_app.m_previewMode = true;
    layoutViews();
    // Cleared again, so the next preview is seen as a change of title.
    m_editorPage->runJavaScript("document.title = '';");
}

void CWebWnd::onPreviewTitle(const QString& title) {
    if (title != "close") return;
    m_app.m_previewMode = false;
    layoutViews();
    // The preview's page keeps its title; a later Back must be seen again.
    m_previewPage->runJavaScript("document.title = '';");
}

bool CWebWnd::waitFor(const std::function<bool()>& done, int timeoutMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll, limit;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.exit(0);
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] { loop.exit(0); });
    poll.start(5);
    limit.setSingleShot(true);
    limit.start(timeoutMs);
    loop.exec();
    // An application asked to quit ends every loop of the thread, this one
    // included; the request stays with the application's own loop. What
    // was waited for counts once it is there, also when this wait's time ran
    // out meanwhile inside a wait nested in it (a script run by a message
    // handled here): the limit is for a page that never answers.
    return done();
}

bool CWebWnd::ExecScript(std::string_view script, std::string_view language) {
    if (!m_editorPage || language != "JScript") return false;
    if (!waitFor([this] { return m_editorReady; }, kPageWaitMs)) return false;
    // Each run waits on a slot of its own: a run nested inside this wait
    // (the page-change message is handled there) can neither take nor
    // clear this one's answer. Answers may come after this call returned.
    const int token = m_nextToken++;
    auto slot = std::make_shared<ScriptSlot>();
    m_scriptSlots[token] = slot;
    // The page's runner queues the script behind whatever the page is doing
    // and reports its end through the channel.
    const QString code = QString("typeof __zxExec === 'function' ? __zxExec(%1, function () { return %2; }) : false")
                             .arg(token)
                             .arg(QString::fromUtf8(script.data(), qsizetype(script.size())));
    m_editorPage->runJavaScript(code, [slot](const QVariant& v) { slot->started = v.toBool(); });
    waitFor([&] { return slot->done || !slot->started; }, kPageWaitMs);
    m_scriptSlots.erase(token);
    return slot->started && slot->done && slot->ok;
}

void CWebWnd::OnScriptDone(int token, bool ok) {
    const auto it = m_scriptSlots.find(token);
    if (it == m_scriptSlots.end()) return;  // a run that gave up waiting
    it->second->done = true;
    it->second->ok = ok;
}

void CWebWnd::RefreshPreview() {
    if (m_previewPage && m_previewReady) m_previewPage->runJavaScript("if (typeof MethodChanged === 'function') MethodChanged();");
}

namespace {
constexpr WPARAM kFileOpenCommand = 57601;
}  // namespace

void CWebWnd::RequestFileOpen() {
    // The host runs its own File Open when its main window takes the command.
    if (auto* top = dynamic_cast<zx::gui::MessageTarget*>(window()); top && window() != this)
        zx::gui::postMessage(top, zx::gui::WM_COMMAND, kFileOpenCommand, 0);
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
    m_modified = false;
    wrapper.Close();
    zx::xml::Document check;
    if (!m_app.m_methodXml.empty() && !check.loadXML(m_app.m_methodXml)) {
        // Kept as it is: the page is not asked to open it, so it stays on its
        // first page and hands over no rebuilt document.
        CMSStrings::WriteLog(0, "Method editor: the method read does not parse; it is kept unchanged");
        m_openPending = false;
        if (m_editorPage) NavigatePages();
        return S_OK;
    }
    // A fresh page opens it once loaded: a page that showed another method
    // keeps the grids it configured for that one.
    m_openPending = true;
    if (m_editorPage && m_editorReady) NavigatePages();
    return S_OK;
}

void CWebWnd::NewMethod() {
    if (m_app.m_previewMode) {
        m_app.m_previewMode = false;
        layoutViews();
    }
    m_instrumentId = CMSStrings::GetInstrumentId();
    m_print.SetInstrumentId(m_instrumentId);
    NavigatePages();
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

void CWebWnd::ShowHelp(QWidget* owner, UINT context) { CMSConfigDlg::OpenHelpFile(owner, context); }

bool CWebWnd::OnHelpInfo() {
    if (CMSStrings::GetInstrumentId() == 0) ShowHelp(window(), 0);
    return true;
}

void CWebWnd::keyPressEvent(QKeyEvent* e) {
    // The key reaches the window when the focused child leaves it (the
    // page's view passes on the keys its page does not take).
    if (e->key() == Qt::Key_F1 && e->modifiers() == Qt::NoModifier) {
        SendMessage(kWmHelp);
        e->accept();
        return;
    }
    zx::gui::Wnd::keyPressEvent(e);
}

LRESULT CWebWnd::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    if (msg == kWmHelp) return OnHelpInfo() ? 1 : 0;
    if (msg == UWM_XML_MODIFIED()) {
        m_modified = true;
        m_hasMethod = true;  // the page handed over a method of its own
        return 0;
    }
    if (msg == UWM_CHANGEPAGE()) {
        ExecScript("OpenMethod()", "JScript");
        return 0;
    }
    if (msg == zx::gui::WM_COMMAND && (w & 0xFFFF) == kForceXmlUpdateCommand) {
        ExecScript("ForceXMLUpdate()", "JScript");
        return 0;
    }
    return zx::gui::Wnd::WindowProc(msg, w, l);
}
