/*
 * Serves the editor's pages out of the module's resources through one shared web engine profile. A
 * request for a page address reaches the scheme handler, which maps it to a resource and replies
 * with its bytes, or fails the job; the request guard in the same profile blocks other addresses,
 * and an editor page refuses to navigate to them. All three decide with isPageUrl, so the address
 * rule sits in one place. The scheme is registered during static initialisation, while the profile
 * is made on the first pageProfile call and needs the application object by then.
 */
#include "methodpad/ui/PageScheme.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QMimeDatabase>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <functional>

#include "corekit/MSStrings.h"
#include "platform/base/debug.h"
#include "platform/gui/prompts.h"

namespace methodpad {
namespace {

// The scheme must be known before the engine starts, that is before the
// application object exists: registered when the module is loaded.
const bool kSchemeRegistered = [] {
    QWebEngineUrlScheme scheme(kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure, and not "local": local content could reach the file system.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
    return true;
}();

// The page files: the module's resources, and the web channel's script
// from the channel library's own resources.
QString resourceFor(const QUrl& url) {
    if (!isPageUrl(url)) return {};
    QString file = url.path();
    if (file.startsWith('/')) file.remove(0, 1);
    if (file.isEmpty() || file.contains('/') || file.contains("..")) return {};
    if (file == "qwebchannel.js") return ":/qtwebchannel/qwebchannel.js";
    return ":/methodpad/" + file;
}

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QString path = resourceFor(job->requestUrl());
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // The job reads the buffer after this method has returned, so the buffer is a child of the
        // job and is deleted with it.
        auto* body = new QBuffer(job);
        body->setData(file.readAll());
        QByteArray mime = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toUtf8();
        // For these endings the type is fixed here and does not hang on the MIME database of the
        // machine; other files keep the type the database finds by extension.
        if (path.endsWith(".htm")) mime = "text/html";
        else if (path.endsWith(".js")) mime = "text/javascript";
        else if (path.endsWith(".xsl") || path.endsWith(".xml")) mime = "text/xml";
        job->reply(mime, body);
    }
};

// Everything a page asks for outside the module's space is refused before
// it leaves the engine.
class PageRequestGuard final : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (!isPageUrl(info.requestUrl())) info.block(true);
    }
};

// The handler sits in a function-local static, made on first use, so setAlertHandler does not
// depend on the order of static initialisation.
std::function<void(const QString&)>& alertHandler() {
    static std::function<void(const QString&)> h;
    return h;
}

}  // namespace

QUrl pageUrl(const QString& file) {
    QUrl url;
    url.setScheme(kPageScheme);
    url.setHost(kPageHost);
    url.setPath("/" + file);
    return url;
}

bool isPageUrl(const QUrl& url) { return url.scheme() == kPageScheme && url.host() == kPageHost; }

QWebEngineProfile* pageProfile() {
    (void)kSchemeRegistered;
    static QWebEngineProfile* profile = [] {
        // Off the record (no cache or storage on disk); it goes with the
        // application, before the engine shuts down.
        auto* p = new QWebEngineProfile(QCoreApplication::instance());
        // The profile does not take ownership of the handler or the guard; as its children they
        // are deleted with it.
        p->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(p));
        p->setUrlRequestInterceptor(new PageRequestGuard(p));
        p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        QWebEngineSettings* s = p->settings();
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
        s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
        s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
        return p;
    }();
    return profile;
}

CEditorPage::CEditorPage(const QString& name, QObject* parent)
    : QWebEnginePage(pageProfile(), parent), m_name(name) {}

// Applies to frames inside a page as well as to the page itself, since the main-frame argument is
// not looked at.
bool CEditorPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    if (isPageUrl(url)) return true;
    ++m_refused;
    CMSStrings::WriteLog(0, "Method editor %s page: navigation to %s refused", m_name.toUtf8().constData(),
                         url.toString().toUtf8().constData());
    return false;
}

// Null tells the engine that there is no page to put a new window in, so a script or link that
// asks for one gets none.
QWebEnginePage* CEditorPage::createWindow(WebWindowType) { return nullptr; }

void CEditorPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                           const QString& source) {
    zx::debugOutput("Method editor " + m_name.toStdString() + " page: " + message.toStdString() + " (" +
                    source.toStdString() + ":" + std::to_string(line) + ")");
    // Messages of every level have gone to the debug output by now; only errors go on to the log.
    if (level != ErrorMessageLevel) return;
    CMSStrings::WriteLog(0, "Method editor %s page: script error: %s (%s:%d)", m_name.toUtf8().constData(),
                         message.toUtf8().constData(), source.toUtf8().constData(), line);
}

void CEditorPage::javaScriptAlert(const QUrl&, const QString& text) {
    if (alertHandler()) {
        alertHandler()(text);
        return;
    }
    zx::gui::messageBox(QWebEngineView::forPage(this), text.toStdString(), "Method Editor", zx::gui::MB_OK | zx::gui::MB_ICONWARNING);
}

// An empty function brings the message box back, because javaScriptAlert tests the handler before
// it calls it.
void setAlertHandler(std::function<void(const QString&)> handler) { alertHandler() = std::move(handler); }

}  // namespace methodpad
