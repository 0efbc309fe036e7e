// What the pages reach of the host through the web channel.
//
// The channel answers every call asynchronously (the engine offers no
// synchronous way from a page to the host that could carry these texts), so
// the pages await each call; the page script runs its handlers one after
// the other on a queue of its own, so the order of the calls is the order
// of the single-threaded editor it replaces.
//
// Both objects answer only while their page shows one of the module's own
// pages: a document from anywhere else that reached the page would find the
// channel dumb.
#pragma once
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <map>
#include <memory>

#include "methodpad/ui/CorekitCtrl.h"
#include "platform/com/dispatch.h"
#include "platform/gui/control.h"

class QWebEnginePage;
class QWebEngineView;
class CWebWnd;

// The scripting control of one page ("Corekit").
class CCorekitBridge : public QObject {
    Q_OBJECT
public:
    CCorekitBridge(CMethodpadApp& app, CWebWnd* wnd, QWebEnginePage* page);
    CCorekitCtrl& Ctrl() { return m_ctrl; }

    Q_INVOKABLE QString MethodAsXML();
    Q_INVOKABLE void SetMethodAsXML(const QString& xml);
    Q_INVOKABLE QString GetMethodStyle();
    Q_INVOKABLE QString WorkingDirectory();
    Q_INVOKABLE QString GCInletConfig();
    Q_INVOKABLE void SetGCInletConfig(const QString& v);
    Q_INVOKABLE int ProbeType();
    Q_INVOKABLE void SetProbeType(int v);
    Q_INVOKABLE QString ProbeRampXML();
    Q_INVOKABLE void SetProbeRampXML(const QString& v);
    // Asks the editor page to drop the rows that the list's members name
    // (it runs DeleteRows there when the page defines it).
    Q_INVOKABLE void FilterGrid(const QString& text, int type);
    Q_INVOKABLE QString GetXMLTemplate(const QString& cmd);
    Q_INVOKABLE int GetTypeFromID(int id);
    Q_INVOKABLE QString GetNameFromID(int id);
    Q_INVOKABLE QString GetTextFromID(int id);
    Q_INVOKABLE QString GetMultiChoiceFromID(int id);
    Q_INVOKABLE QString GetOnStateTextFromID(int id);
    Q_INVOKABLE QString GetOffStateTextFromID(int id);
    Q_INVOKABLE bool GetStateFromLabel(int id, const QString& label);
    Q_INVOKABLE int GetIntMinFromID(int id);
    Q_INVOKABLE int GetIntMaxFromID(int id);
    Q_INVOKABLE double GetRealMinFromID(int id);
    Q_INVOKABLE double GetRealMaxFromID(int id);
    Q_INVOKABLE double GetRealMin2FromID(int id);
    Q_INVOKABLE double GetRealMax2FromID(int id);
    Q_INVOKABLE bool GetStateFromID(int id);
    Q_INVOKABLE QString GetOptionStringsFromID(int id);
    Q_INVOKABLE int GetRows();
    Q_INVOKABLE QString GetTimeDate();
    Q_INVOKABLE QString GetUserName();
    Q_INVOKABLE int GetMSIOCBDataMember(const QString& tag);
    Q_INVOKABLE bool ExportMethod(const QString& method, const QString& templateDir);
    // Navigates the editor page; only the module's own pages are taken.
    Q_INVOKABLE void Navigate(const QString& url);
    Q_INVOKABLE QString GetDefaultMethod();
    Q_INVOKABLE void InitialiseDefaultList();
    Q_INVOKABLE void ShowAutoTune();
    // A command posted to a top-level window of the host by its class; a
    // class without a window gets nothing and the call ends at once.
    Q_INVOKABLE void SendMessageToApp(const QString& app, int msg);
    Q_INVOKABLE QString GetTemplateDir();
    Q_INVOKABLE int GetTemplateCount();
    Q_INVOKABLE QString GetTemplateName(int n);
    Q_INVOKABLE void ContextHelp(int helpId);
    Q_INVOKABLE bool IsInPrintMode();
    Q_INVOKABLE void FileOpen();
    Q_INVOKABLE bool UsingGraphion();
    Q_INVOKABLE void PageTwoVisible();
    Q_INVOKABLE int GetInstrumentId();
    Q_INVOKABLE QString GetInstrumentNameFromId(int id);
    Q_INVOKABLE void ShowProbeRampDlg();
    Q_INVOKABLE void OnCreateNewFile(const QString& templateFile, const QString& xml);
    Q_INVOKABLE void OnOpenFile(bool inProgress);
    Q_INVOKABLE QString OpenXMLFile(const QString& file);
    Q_INVOKABLE void LogScriptError(const QString& text);
    // The end of a script the editor window ran (ExecScript).
    Q_INVOKABLE void ScriptDone(int token, bool ok);

signals:
    void Close(bool modified);

private:
    bool answering() const;

    CMethodpadApp& m_app;
    QPointer<CWebWnd> m_wnd;
    QWebEnginePage* m_page;
    CCorekitCtrl m_ctrl;
};

// The controls of the editor page ("Host"): created by class (CLSID or
// ProgID) over placeholder elements whose rectangles the page reports,
// called by member name, their events passed on to the page.
class CPageControls : public QObject {
    Q_OBJECT
public:
    CPageControls(QWebEngineView* view, QWebEnginePage* page);
    ~CPageControls() override;

    // params are the object's parameters: they reach the control as a
    // page's param elements do, through its property bag before its window
    // is made (so a design-time property such as a grid's column count is
    // taken), not as property writes. false when the class cannot be
    // created or has no window: the page then goes on without that control.
    Q_INVOKABLE bool createControl(const QString& id, const QString& classId, const QString& eventIid,
                                   const QVariantMap& params);
    // flags: 1 method, 2 property get, 4 property put. The result as a
    // plain value, or null when the call failed (logged).
    Q_INVOKABLE QVariant invoke(const QString& id, const QString& member, int flags, const QVariantList& args);
    // The placeholder's rectangle in the view, in pixels; hidden when not visible.
    Q_INVOKABLE void place(const QString& id, int x, int y, int width, int height, bool visible);

    // For the window and tests: the control's window, or null.
    QWidget* ControlWindow(const QString& id) const;
    IDispatch* ControlDispatch(const QString& id) const;

signals:
    void controlEvent(const QString& id, int dispid, const QVariantList& args);

private:
    struct Hosted;
    bool answering() const;
    void loadParams(IDispatch* disp, const QString& id, const QVariantMap& params);
    static QVariant callMember(IDispatch* disp, const QString& id, const QString& member, int flags,
                              const QVariantList& args);

    QWebEngineView* m_view;
    QWebEnginePage* m_page;
    std::map<QString, std::unique_ptr<Hosted>> m_controls;
};
