/*
 * Connects the web page of the method editor to native code through two objects, both children of
 * the page and so deleted with it. The bridge converts strings and passes page calls on to its
 * control object, the editor window or static helpers. The controls object creates COM controls as
 * child widgets over the web view, calls their members by name and sends their events back as a
 * signal. Calls that act for the page first check that its current address belongs to the module,
 * and otherwise return a neutral value or do nothing.
 */
#include "methodpad/ui/PageBridge.h"

#include <QDateTime>
#include <QLocale>
#include <QWebEnginePage>
#include <pwd.h>
#include <unistd.h>
#include <QWebEngineView>

#include "corekit/MSStrings.h"
#include "methodpad/ui/PageScheme.h"
#include "methodpad/ui/TuneProgram.h"
#include "methodpad/ui/WebWnd.h"
#include "platform/com/bstr.h"
#include "platform/com/persist.h"
#include "platform/com/server.h"

namespace {

// Both helpers convert as UTF-8, so text keeps its non-ASCII characters on the way from the page
// to the control object and back.
std::string s(const QString& q) { return q.toStdString(); }
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// ------------------------------------------------------------------ Corekit

CCorekitBridge::CCorekitBridge(CMethodpadApp& app, CWebWnd* wnd, QWebEnginePage* page)
    : QObject(page), m_app(app), m_wnd(wnd), m_page(page), m_ctrl(app) {}

// The check looks at the page's address at the time of the call, because the same page object can
// be navigated elsewhere after the bridge was attached. Test it before any side effect in a new
// method; a refusal is logged here, so callers only need to pick their fallback value.
bool CCorekitBridge::answering() const {
    if (methodpad::isPageUrl(m_page->url())) return true;
    CMSStrings::WriteLog(0, "Method editor: a call from %s was not answered",
                         m_page->url().toString().toUtf8().constData());
    return false;
}

QString CCorekitBridge::MethodAsXML() { return answering() ? q(m_ctrl.GetMethodAsXML()) : QString(); }

void CCorekitBridge::SetMethodAsXML(const QString& xml) {
    if (!answering()) return;
    m_ctrl.SetMethodAsXML(s(xml));
    // The refresh follows the store so that the preview is drawn from the new method. Without a
    // window the method is still stored.
    if (m_wnd) m_wnd->RefreshPreview();
}

QString CCorekitBridge::GetMethodStyle() { return answering() ? q(m_ctrl.GetMethodStyle()) : QString(); }

QString CCorekitBridge::WorkingDirectory() {
    if (!answering()) return {};
    std::string install;
    CMSStrings::GetInstallPath(install);
    return q(install + "\\system\\programs");
}

QString CCorekitBridge::GCInletConfig() { return answering() ? q(m_ctrl.m_gcInletConfig) : QString(); }
void CCorekitBridge::SetGCInletConfig(const QString& v) {
    if (answering()) m_ctrl.m_gcInletConfig = s(v);
}
int CCorekitBridge::ProbeType() { return answering() ? m_ctrl.m_probeType : 0; }
void CCorekitBridge::SetProbeType(int v) {
    if (answering()) m_ctrl.m_probeType = int16_t(v);
}
QString CCorekitBridge::ProbeRampXML() { return answering() ? q(m_ctrl.m_probeRampXml) : QString(); }
void CCorekitBridge::SetProbeRampXML(const QString& v) {
    if (answering()) m_ctrl.m_probeRampXml = s(v);
}

void CCorekitBridge::FilterGrid(const QString& text, int type) {
    if (!answering()) return;
    const std::string call = CCorekitCtrl::FilterGrid(s(text), type);
    // Run where the editor page can be reached; the pages hold no function
    // of that name, so it runs only where a page defines one.
    if (call.empty() || !m_wnd || !m_wnd->EditorPage() || !m_wnd->IsEditorReady()) return;
    // No callback is passed, so the script's result is not reported and this method returns
    // without waiting for it. The typeof test avoids a script error on pages that lack the
    // function.
    m_wnd->EditorPage()->runJavaScript(
        QString("if (typeof DeleteRows === 'function') %1;").arg(q(call)));
}

QString CCorekitBridge::GetXMLTemplate(const QString& cmd) {
    return answering() ? q(CCorekitCtrl::GetXMLTemplate(s(cmd))) : QString();
}
int CCorekitBridge::GetTypeFromID(int id) { return answering() ? m_ctrl.GetTypeFromID(id) : -1; }
QString CCorekitBridge::GetNameFromID(int id) { return answering() ? q(m_ctrl.GetNameFromID(id)) : QString(); }
QString CCorekitBridge::GetTextFromID(int id) { return answering() ? q(m_ctrl.GetTextFromID(id)) : QString(); }
QString CCorekitBridge::GetMultiChoiceFromID(int id) {
    return answering() ? q(m_ctrl.GetMultiChoiceFromID(id)) : QString();
}
QString CCorekitBridge::GetOnStateTextFromID(int id) {
    return answering() ? q(m_ctrl.GetOnStateTextFromID(id)) : QString();
}
QString CCorekitBridge::GetOffStateTextFromID(int id) {
    return answering() ? q(m_ctrl.GetOffStateTextFromID(id)) : QString();
}
bool CCorekitBridge::GetStateFromLabel(int id, const QString& label) {
    return answering() && m_ctrl.GetStateFromLabel(id, s(label));
}
int CCorekitBridge::GetIntMinFromID(int id) { return answering() ? m_ctrl.GetIntMinFromID(id) : 0; }
// An unanswered call gets 0 to 9999 from this pair, and 0.0 to 9999.9 from the real-number pairs,
// so a page still receives a usable range rather than an empty one.
int CCorekitBridge::GetIntMaxFromID(int id) { return answering() ? m_ctrl.GetIntMaxFromID(id) : 9999; }
double CCorekitBridge::GetRealMinFromID(int id) { return answering() ? m_ctrl.GetRealMinFromID(id) : 0.0; }
double CCorekitBridge::GetRealMaxFromID(int id) { return answering() ? m_ctrl.GetRealMaxFromID(id) : 9999.9; }
double CCorekitBridge::GetRealMin2FromID(int id) { return answering() ? m_ctrl.GetRealMin2FromID(id) : 0.0; }
double CCorekitBridge::GetRealMax2FromID(int id) { return answering() ? m_ctrl.GetRealMax2FromID(id) : 9999.9; }
bool CCorekitBridge::GetStateFromID(int id) { return answering() && m_ctrl.GetStateFromID(id); }
QString CCorekitBridge::GetOptionStringsFromID(int id) {
    return answering() ? q(m_ctrl.GetOptionStringsFromID(id)) : QString();
}
int CCorekitBridge::GetRows() { return answering() ? m_ctrl.GetRows() : 0; }

QString CCorekitBridge::GetTimeDate() {
    if (!answering()) return {};
    // The system clock's UTC date, with English names whatever the locale.
    const QDate d = QDateTime::currentDateTimeUtc().date();
    // The pattern pads the day to two digits: the first day of a month is written 01.
    return QLocale::c().toString(d, "dddd, MMMM dd, yyyy");
}

QString CCorekitBridge::GetUserName() {
    if (!answering()) return {};
    // The account is that of the effective user id. getpwuid returns storage that a later call may
    // overwrite, so the name is copied at once; an id without an entry yields an empty string.
    const passwd* pw = getpwuid(geteuid());
    return pw && pw->pw_name ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

int CCorekitBridge::GetMSIOCBDataMember(const QString&) { return 0; }

bool CCorekitBridge::ExportMethod(const QString& method, const QString& templateDir) {
    if (answering()) m_ctrl.ExportMethod(s(method), s(templateDir));
    return true;
}

void CCorekitBridge::Navigate(const QString& url) {
    // The check here concerns the page that asks, not the address it asks for.
    if (answering()) m_page->load(QUrl(url));  // the page refuses anything outside the module
}

QString CCorekitBridge::GetDefaultMethod() { return answering() ? q(CCorekitCtrl::GetDefaultMethod()) : QString(); }
void CCorekitBridge::InitialiseDefaultList() {
    if (answering()) m_ctrl.InitialiseDefaultList();
}
void CCorekitBridge::ShowAutoTune() {
    if (answering()) ShowTuneProgram(m_wnd);
}
void CCorekitBridge::SendMessageToApp(const QString& app, int msg) {
    if (answering() && !CCorekitCtrl::SendMessageToApp(s(app), msg))
        CMSStrings::WriteLog(0, "Method editor: no window of class %s for command %d", app.toUtf8().constData(), msg);
}
QString CCorekitBridge::GetTemplateDir() { return answering() ? q(CCorekitCtrl::GetTemplateDir()) : QString(); }
int CCorekitBridge::GetTemplateCount() { return answering() ? int(CCorekitCtrl::GetTemplateCount()) : 0; }
QString CCorekitBridge::GetTemplateName(int n) {
    return answering() ? q(CCorekitCtrl::GetTemplateName(n)) : QString();
}
// The instrument's help file at the page's help id, owned by the editor's
// top-level window (by none without one); nothing without a help file.
void CCorekitBridge::ContextHelp(int helpId) {
    if (answering()) CWebWnd::ShowHelp(m_wnd ? m_wnd->window() : nullptr, static_cast<UINT>(helpId));
}
bool CCorekitBridge::IsInPrintMode() { return answering() && m_ctrl.IsInPrintMode(); }
void CCorekitBridge::FileOpen() {
    if (answering() && m_wnd) m_wnd->RequestFileOpen();
}
bool CCorekitBridge::UsingGraphion() { return answering() && CMSStrings::GetGraphion(); }
void CCorekitBridge::PageTwoVisible() {
    if (answering()) m_ctrl.PageTwoVisible();
}
int CCorekitBridge::GetInstrumentId() { return answering() ? m_ctrl.GetInstrumentId() : -1; }
QString CCorekitBridge::GetInstrumentNameFromId(int id) {
    return answering() ? q(CCorekitCtrl::GetInstrumentNameFromId(id)) : QString();
}

void CCorekitBridge::ShowProbeRampDlg() {
    if (!answering()) return;
    const bool modified = m_ctrl.ShowProbeRampDlg();
    // The signal is sent after the dialog call has returned, whether or not something was
    // modified; its argument tells the receiver which.
    emit Close(modified);
}

void CCorekitBridge::OnCreateNewFile(const QString& templateFile, const QString& xml) {
    if (!answering()) return;
    std::string title = s(templateFile);
    const size_t slash = title.find_last_of("\\/");
    // The folder part goes first, so that a dot in a folder name is not taken for the extension.
    // Only the last extension is then cut: "runs.old\Trace.v2.xml" becomes "Trace.v2.xml" and then
    // "Trace.v2", while "runs.old\Trace" becomes "Trace".
    if (slash != std::string::npos) title.erase(0, slash + 1);
    const size_t dot = title.rfind('.');
    if (dot != std::string::npos) title.erase(dot);
    m_app.m_audit.NewMethod(QString::fromStdString(title).toStdU16String(), xml.toStdU16String());
}

void CCorekitBridge::OnOpenFile(bool inProgress) {
    if (answering()) m_ctrl.OnOpenFile(inProgress);
}
QString CCorekitBridge::OpenXMLFile(const QString& file) {
    return answering() ? q(CCorekitCtrl::OpenXMLFile(s(file))) : QString();
}
void CCorekitBridge::LogScriptError(const QString& text) {
    // Script errors are logged without the address check, so those of any loaded page are
    // recorded. The text is an argument and not the format string, so percent signs in it are
    // printed as they stand.
    CMSStrings::WriteLog(0, "Method editor page: script error: %s", text.toUtf8().constData());
}
void CCorekitBridge::ScriptDone(int token, bool ok) {
    if (answering() && m_wnd) m_wnd->OnScriptDone(token, ok);
}

// ----------------------------------------------------------------- controls

namespace {

// Receives a control's events and hands them to the page.
struct EventSink final : IDispatch {
    // Set before the sink is connected, so an event that arrives during the connection already
    // finds its handler.
    std::function<void(DISPID, QVariantList)> fire;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = (riid == IUnknown::iid || riid == IDispatch::iid) ? static_cast<IDispatch*>(this) : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }  // owned by its Hosted entry
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* c) override {
        *c = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override;
};

QVariant fromVariant(const VARIANT& in) {
    // This is a shallow copy for reading only: it shares any string with the input and must not be
    // cleared.
    VARIANT v = in;
    if (v.vt & VT_BYREF) {
        zx::com::Variant copy;
        // A by-reference value is first resolved into an owned copy, which the recursive call then
        // converts like a direct one.
        VariantCopyInd(&copy, &in);
        return fromVariant(copy);
    }
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: return {};
    case VT_BOOL: return QVariant(v.boolVal != 0);
    case VT_BSTR: return QString::fromStdString(zx::com::bstrToUtf8(v.bstrVal));
    default: {
        zx::com::Variant d;
        // Remaining types are read as a double, so an integer 5 reaches the page as 5.0. A value
        // that cannot be converted becomes an invalid QVariant.
        if (VariantChangeType(&d, &in, 0, VT_R8) == S_OK) return QVariant(d.dblVal);
        return {};
    }
    }
}

// The output is initialised without being cleared, so it must not hold a value on entry. A string
// result is a new BSTR that the caller has to release.
void toVariant(const QVariant& in, VARIANT* out) {
    VariantInit(out);
    switch (in.typeId()) {
    case QMetaType::Bool:
        out->vt = VT_BOOL;
        out->boolVal = in.toBool() ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        out->vt = VT_I4;
        out->lVal = LONG(in.toLongLong());
        break;
    case QMetaType::Double: {
        const double d = in.toDouble();
        // For example, 3.0 equals its integer form and is sent as the integer 3, while 2.5 differs
        // from 2 and stays a double.
        if (d == double(LONG(d))) {  // whole numbers go as integers, as a script passes them
            out->vt = VT_I4;
            out->lVal = LONG(d);
        } else {
            out->vt = VT_R8;
            out->dblVal = d;
        }
        break;
    }
    // Other types travel as their text; an invalid QVariant therefore arrives as an empty string,
    // not as an empty variant.
    default:
        out->vt = VT_BSTR;
        out->bstrVal = zx::com::allocBstr(std::string_view(in.toString().toStdString()));
        break;
    }
}

HRESULT EventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) {
    QVariantList args;
    // COM passes arguments last first, so the array is read from its end: with three arguments the
    // indexes run 2, 1, 0 and the page sees them in declared order. A null parameter block gives
    // an empty list.
    for (UINT i = p ? p->cArgs : 0; i-- > 0;) args.push_back(fromVariant(p->rgvarg[i]));
    if (fire) fire(id, args);
    return S_OK;
}

}  // namespace

struct CPageControls::Hosted {
    zx::com::ComPtr<IDispatch> disp;
    zx::com::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    // A QPointer, because the widget can be destroyed separately from this entry; it then reads as
    // null.
    QPointer<QWidget> window;
    EventSink sink;
    // The destructor body runs before the members are destroyed, so the connection is ended while
    // the sink and the control still exist.
    ~Hosted() {
        if (point) point->Unadvise(cookie);
    }
};

CPageControls::CPageControls(QWebEngineView* view, QWebEnginePage* page) : QObject(page), m_view(view), m_page(page) {}

// Defined here because destroying the map's entries needs the complete Hosted type, which the
// header does not have.
CPageControls::~CPageControls() = default;

// Unlike the bridge's check, this one refuses without a log entry.
bool CPageControls::answering() const { return methodpad::isPageUrl(m_page->url()); }

bool CPageControls::createControl(const QString& id, const QString& classId, const QString& eventIid,
                                  const QVariantMap& params) {
    // A second control under an id in use is refused, and the existing one stays untouched.
    if (!answering() || m_controls.count(id)) return false;
    auto h = std::make_unique<Hosted>();
    const std::string cls = classId.toStdString();
    HRESULT hr = zx::com::createInstance(cls, nullptr, CLSCTX_INPROC_SERVER, IDispatch::iid, h->disp.putVoid());
    zx::com::ComPtr<IWidgetControl> ctl;
    QWidget* window = nullptr;
    if (hr == S_OK) hr = h->disp->QueryInterface(IWidgetControl::iid, ctl.putVoid());
    // Parameters are loaded before the window is created, so the control can build its window from
    // them. A parameter failure does not change hr and so does not stop the creation.
    if (hr == S_OK) loadParams(h->disp.get(), id, params);
    if (hr == S_OK) hr = ctl->CreateControlWindow(m_view, &window);
    // Every failed step above skips the later ones and ends here, as does a success that delivered
    // no window. The entry is not in the map yet, so returning drops it.
    if (hr != S_OK || !window) {
        CMSStrings::WriteLog(0, "Method editor: control %s (%s) cannot be created (0x%08X)", id.toUtf8().constData(),
                             cls.c_str(), unsigned(hr));
        return false;
    }
    h->window = window;
    window->hide();  // shown once the page reports where it goes
    const QString name = id;
    h->sink.fire = [this, name](DISPID d, QVariantList args) { emit controlEvent(name, int(d), args); };
    // Events are optional: with an unreadable interface id or no matching connection point the
    // control is still kept, but reports nothing.
    const std::optional<GUID> events = zx::com::parseGuid(eventIid.toStdString());
    if (events) {
        zx::com::ComPtr<IConnectionPointContainer> cpc;
        if (h->disp->QueryInterface(IConnectionPointContainer::iid, cpc.putVoid()) == S_OK &&
            cpc->FindConnectionPoint(*events, h->point.put()) == S_OK)
            h->point->Advise(&h->sink, &h->cookie);
    }
    m_controls[id] = std::move(h);
    return true;
}

void CPageControls::loadParams(IDispatch* disp, const QString& id, const QVariantMap& params) {
    zx::com::ComPtr<IPersistPropertyBag> persist;
    if (disp->QueryInterface(IPersistPropertyBag::iid, persist.putVoid()) != S_OK) {
        // A control without persisted properties takes them as writes.
        for (auto it = params.begin(); it != params.end(); ++it)
            callMember(disp, id, it.key(), DISPATCH_PROPERTYPUT, {it.value()});
        return;
    }
    zx::com::MemoryPropertyBag bag;
    for (auto it = params.begin(); it != params.end(); ++it) {
        zx::com::Variant v;
        toVariant(it.value(), &v);
        bag.Write(it.key().toStdU16String().c_str(), &v);
    }
    // A control whose parameters do not load still shows, with its defaults.
    const HRESULT hr = params.isEmpty() ? persist->InitNew() : persist->Load(&bag, nullptr);
    if (FAILED(hr))
        CMSStrings::WriteLog(0, "Method editor: the parameters of %s were not taken (0x%08X)", id.toUtf8().constData(),
                             unsigned(hr));
}

QVariant CPageControls::invoke(const QString& id, const QString& member, int flags, const QVariantList& args) {
    if (!answering()) return {};
    auto it = m_controls.find(id);
    if (it == m_controls.end()) return {};
    return callMember(it->second->disp.get(), id, member, flags, args);
}

// Resolves the name to a dispatch id, invokes it and converts the result. An unknown member or a
// failed call is logged and gives an invalid QVariant, which a caller cannot tell from an empty
// result.
QVariant CPageControls::callMember(IDispatch* disp, const QString& id, const QString& member, int flags,
                                   const QVariantList& args) {
    zx::com::Bstr name{std::string_view(member.toStdString())};
    LPOLESTR names[] = {name.get()};
    DISPID dispid = DISPID_UNKNOWN;
    if (disp->GetIDsOfNames(IUnknown::iid, names, 1, 0, &dispid) != S_OK) {
        CMSStrings::WriteLog(0, "Method editor: %s has no member %s", id.toUtf8().constData(),
                             member.toUtf8().constData());
        return {};
    }
    std::vector<VARIANT> rev(args.size());
    // Arguments are stored last first as Invoke requires: of three, the first goes to index 2 and
    // the last to index 0.
    for (qsizetype i = 0; i < args.size(); ++i) toVariant(args[i], &rev[size_t(args.size() - 1 - i)]);
    DISPID put = DISPID_PROPERTYPUT;
    const bool isPut = flags == DISPATCH_PROPERTYPUT;
    // A property write must name its new value with DISPID_PROPERTYPUT, which belongs to index 0,
    // the last argument. The comparison above is for equality, so combined flags count as an
    // ordinary call.
    DISPPARAMS dp{rev.empty() ? nullptr : rev.data(), isPut ? &put : nullptr, UINT(rev.size()), isPut ? 1u : 0u};
    zx::com::Variant result;
    EXCEPINFO ex{};
    const HRESULT hr = disp->Invoke(dispid, IUnknown::iid, 0, WORD(flags), &dp, isPut ? nullptr : &result, &ex, nullptr);
    // These are plain VARIANTs without a destructor, so strings made by toVariant are released
    // here, before the result is examined and on both outcomes.
    for (VARIANT& v : rev) VariantClear(&v);
    if (hr != S_OK) {
        CMSStrings::WriteLog(0, "Method editor: %s.%s failed (0x%08X) %s", id.toUtf8().constData(),
                             member.toUtf8().constData(), unsigned(hr), zx::com::bstrToUtf8(ex.bstrDescription).c_str());
        ClearExcepInfo(&ex);
        return {};
    }
    return fromVariant(result);
}

void CPageControls::place(const QString& id, int x, int y, int width, int height, bool visible) {
    if (!answering()) return;
    auto it = m_controls.find(id);
    // An unknown id and a widget that has already been destroyed are both ignored.
    if (it == m_controls.end() || !it->second->window) return;
    QWidget* w = it->second->window;
    // An element without area hides its control, even when the page reports it as visible.
    if (!visible || width <= 0 || height <= 0) {
        w->hide();
        return;
    }
    w->setGeometry(x, y, width, height);
    w->show();
    // Raising on each placement puts the control above its siblings, so of two that overlap the
    // one placed last is on top.
    w->raise();
}

QWidget* CPageControls::ControlWindow(const QString& id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second->window.data();
}

// The pointer is borrowed, with no reference added for the caller; one that keeps it beyond the
// life of the entry must take its own.
IDispatch* CPageControls::ControlDispatch(const QString& id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second->disp.get();
}
