// Where the editor's pages come from: the module's own address space
// "methodpad://pages/<file>", answered only from the module's resources.
// The pages' profile keeps nothing on disk and refuses every request and
// every navigation outside that space, so a page can neither leave the
// module nor load anything from the network or the file system.
#pragma once
#include <QUrl>
#include <QWebEnginePage>
#include <functional>

class QWebEngineProfile;

namespace methodpad {

inline constexpr char kPageScheme[] = "methodpad";
inline constexpr char kPageHost[] = "pages";

// methodpad://pages/<file>
QUrl pageUrl(const QString& file);
bool isPageUrl(const QUrl& url);
// The pages' profile (off the record, one per process, made on first use).
QWebEngineProfile* pageProfile();

// A page of the editor: navigates only inside the module's space and logs
// its script errors instead of dropping them.
class CEditorPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit CEditorPage(const QString& name, QObject* parent = nullptr);
    // Navigations refused since the page was made (for diagnosis).
    int RefusedNavigations() const { return m_refused; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;
    void javaScriptAlert(const QUrl& origin, const QString& text) override;

private:
    QString m_name;
    int m_refused = 0;
};

// The message boxes of the pages' alert(): shown to the user unless a
// handler is set (tests record them instead).
void setAlertHandler(std::function<void(const QString&)> handler);

}  // namespace methodpad
