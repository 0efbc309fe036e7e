// What every control of the library shares as a component object: dispatch
// by name and DISPID over the control's member table, its errors as
// dispatch exceptions (code: the string id, text: the string), its events
// through one connection point, persisted properties through a property
// bag, the scripting-safety answers, the stock BackColor and Enabled, the
// host's design or run mode, and its window for any host (IWidgetControl).
#pragma once
#include <QPointer>
#include <QWidget>
#include <initializer_list>
#include <span>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/persist.h"
#include "platform/com/typeinfo.h"
#include "platform/gui/control.h"

namespace widgetry {

// Stock DISPIDs.
constexpr DISPID DISPID_BACKCOLOR = -501;
constexpr DISPID DISPID_ENABLED = -514;
constexpr DISPID DISPID_REFRESH = -550;
constexpr DISPID DISPID_ABOUTBOX = -552;

// The HRESULT of a control's own error with string id id.
constexpr HRESULT CustomCtlError(UINT id) {
    return static_cast<HRESULT>(0x800A0000u | (id & 0xFFFFu));
}
// The framework's error for writing a read-only property.
constexpr HRESULT CTL_E_SETNOTSUPPORTED = static_cast<HRESULT>(0x800A017Fu);

// One step of a property exchange: loading from or saving to a bag.
class PropExchange {
public:
    PropExchange(IPropertyBag* bag, bool loading) : bag_(bag), loading_(loading) {}
    bool IsLoading() const { return loading_; }
    // bag null: every value takes its default (a new control).
    void Short(const char* name, int16_t& v, int16_t def);
    void Long(const char* name, LONG& v, LONG def);
    void Bool(const char* name, bool& v, bool def);
    void String(const char* name, std::string& v, const std::string& def);
    HRESULT result() const { return hr_; }

private:
    bool read(const char* name, VARTYPE vt, VARIANT* out);
    void write(const char* name, VARIANT* v);
    IPropertyBag* bag_;
    bool loading_;
    HRESULT hr_ = S_OK;
};

class CControlBase : public IDispatch,
                     public IConnectionPointContainer,
                     public IObjectSafety,
                     public IPersistPropertyBag,
                     public IWidgetControl,
                     public ISpecifyPropertyPages,
                     public IProvideClassInfo,
                     public zx::com::ComObjectBase {
public:
    ZX_COM_DELEGATING_UNKNOWN

    // IDispatch: the type information of the dispatch interface comes from
    // the module's type library, loaded by its registered id and version
    // (TYPE_E_LIBNOTREGISTERED while the module is not registered).
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override;

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

    HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override;
    HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;

    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT InitNew() override;
    HRESULT Load(IPropertyBag* bag, IErrorLog* log) override;
    HRESULT Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;

    HRESULT CreateControlWindow(QWidget* parent, QWidget** window) override;
    HRESULT GetControlWindow(QWidget** window) override;
    HRESULT SetUserMode(BOOL run) override;

    // The control's one property page.
    HRESULT GetPages(CAUUID* pages) override;
    // The control's class: its dispatch and event interfaces (from the
    // registered type library, as GetTypeInfo).
    HRESULT GetClassInfo(ITypeInfo** info) override;
    // The member table, which the module's type library describes.
    std::span<const zx::com::DispMember> DispatchMembers() const { return Members(); }

    // Stock members (the derived tables list them).
    HRESULT get_BackColor(LONG* v);
    HRESULT put_BackColor(LONG v);
    HRESULT get_Enabled(LONG* v);
    HRESULT put_Enabled(LONG v);
    HRESULT Refresh();

    bool AmbientUserMode() const { return userMode_; }
    bool IsModified() const { return modified_; }
    void SetModifiedFlag(bool on = true) { modified_ = on; }
    QWidget* Window() const { return window_.data(); }
    void InvalidateControl();
    // Fires event id with the arguments in their natural order.
    void FireEvent(DISPID id, std::initializer_list<VARIANT> args = {});
    // Raises the control's error id (its text from the library's strings).
    HRESULT ThrowError(UINT id);
    // The OLE colour as a drawing colour (system colours resolved).
    static DWORD TranslateColor(LONG oleColor);
    DWORD BackColor() const { return TranslateColor(backColor_); }

protected:
    CControlBase(IUnknown* outer, zx::com::ModuleLock* module, const CLSID& clsid, const IID& dispIid,
                 const IID& eventIid, bool safeForScripting);
    ~CControlBase() override;
    void* findInterface(REFIID riid) override;
    void finalRelease() override;

    // Destroys the window; a control whose window handlers use its own
    // members calls it from its destructor.
    void DestroyControlWindow() { delete window_.data(); }
    // The member table and the object it is bound to (the derived class).
    virtual std::span<const zx::com::DispMember> Members() const = 0;
    virtual void* DispatchObject() = 0;
    // Builds the control's window (a child of parent).
    virtual QWidget* OnCreateWindow(QWidget* parent) = 0;
    // The persisted properties after the stock ones.
    virtual void DoPropExchange(PropExchange& px) { (void)px; }
    // Called after the properties were loaded or set to defaults.
    virtual void OnPropertiesLoaded() {}

private:
    HRESULT exchange(IPropertyBag* bag, bool loading);

    CLSID clsid_;
    IID dispIid_;
    bool safe_;
    zx::com::ConnectionPoint events_;
    QPointer<QWidget> window_;
    bool userMode_ = true;
    bool modified_ = false;
    LONG backColor_ = LONG(0x80000005);  // the window colour
    bool enabled_ = true;
    UINT pendingError_ = 0;
};

// A VARIANT of each event argument type (the caller's list owns none of
// them except the BSTR, which FireEvent frees).
VARIANT vShort(int16_t v);
VARIANT vBool(bool v);
VARIANT vDouble(double v);
VARIANT vBstr(const std::string& v);

}  // namespace widgetry
