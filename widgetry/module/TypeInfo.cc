#include "widgetry/module/TypeInfo.h"

#include <string>

#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "widgetry/module/Module.h"

namespace widgetry {
namespace {

using zx::com::DispMember;

// Events of each control, DISPIDs in firing order.
constexpr EventDesc kAxisEvents[] = {
    {1, "ScanEventChanged", 2, {{{"start", VT_R8}, {"end", VT_R8}}}},
    {2, "ScanSelected", 1, {{{"name", VT_BSTR}}}},
    {3, "GainFocus", 0, {}},
    {4, "GetContextHelp", 0, {}},
    {5, "ConfigChanged", 0, {}},
    {6, "ContactErased", 0, {}},
};
constexpr EventDesc kNavBarEvents[] = {
    {1, "ChangedState", 1, {{{"State", VT_I2}}}},
    {2, "GetContextHelp", 0, {}},
};
constexpr EventDesc kFileBoxEvents[] = {
    {1, "ItemSelected", 2, {{{"Index", VT_I2}, {"Text", VT_BSTR}}}},
    {2, "ItemHasFocus", 1, {{{"Focus", VT_BOOL}}}},
};
constexpr EventDesc kListEditorEvents[] = {
    {1, "FinishedInitialising", 1, {{{"Rows", VT_I2}}}},
    {2, "RowChanged", 1, {{{"CurRow", VT_I2}}}},
    {3, "RequestNewRow", 0, {}},
    {4, "ColChanged", 1, {{{"CurCol", VT_I2}}}},
    {5, "OnDrop", 1, {{{"ID", VT_I2}}}},
    {6, "KillFocus", 0, {}},
    {7, "CellChanged", 3, {{{"CurCol", VT_I2}, {"CurRow", VT_I2}, {"DataChanged", VT_BOOL}}}},
    {8, "GetContextHelp", 0, {}},
    {9, "EnableCreateGroup", 2, {{{"nCanGroup", VT_I2}, {"nRowsHighlighted", VT_I2}}}},
};

constexpr ControlTypes kControls[] = {
    {&CLSID_AnimateBitmapCtrl, "AnimateBitmapCtrl", &DIID__DAnimateBitmapCtrl, "_DAnimateBitmapCtrl",
     &DIID__DAnimateBitmapCtrlEvents, "_DAnimateBitmapCtrlEvents", {}},
    {&CLSID_AxisCtrl, "AxisCtrl", &DIID__DAxisCtrl, "_DAxisCtrl", &DIID__DAxisCtrlEvents, "_DAxisCtrlEvents",
     kAxisEvents},
    {&CLSID_FileBox, "FileBox", &DIID__DFileBox, "_DFileBox", &DIID__DFileBoxEvents, "_DFileBoxEvents",
     kFileBoxEvents},
    {&CLSID_ListEditorCtrl, "ListEditorCtrl", &DIID__DListEditorCtrl, "_DListEditorCtrl",
     &DIID__DListEditorCtrlEvents, "_DListEditorCtrlEvents", kListEditorEvents},
    {&CLSID_NavBar, "NavBar", &DIID__DNavBar, "_DNavBar", &DIID__DNavBarEvents, "_DNavBarEvents", kNavBarEvents},
};

bool sameName(std::string_view a, const OLECHAR* b) {
    const std::string bu = zx::toUtf8(b ? std::u16string_view(b) : std::u16string_view());
    if (a.size() != bu.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(bu[i])))
            return false;
    return true;
}

enum class Kind { Class, Dispatch, Events };
constexpr HREFTYPE kRefDispatch = 1, kRefEvents = 2;

class CTypeInfo final : public ITypeInfo, public zx::com::ComObjectBase {
public:
    CTypeInfo(IUnknown* outer, zx::com::ModuleLock* lock, Kind kind, const ControlTypes* types,
              std::span<const DispMember> members)
        : ComObjectBase(outer, lock), kind_(kind), types_(types), members_(members) {}
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT GetTypeAttr(TYPEATTR* attr) override {
        if (!attr) return E_POINTER;
        *attr = TYPEATTR{};
        attr->guid = kind_ == Kind::Class ? *types_->clsid : kind_ == Kind::Dispatch ? *types_->dispatch : *types_->events;
        attr->typekind = kind_ == Kind::Class ? TKIND_COCLASS : TKIND_DISPATCH;
        attr->cFuncs = static_cast<WORD>(funcCount());
        attr->cImplTypes = kind_ == Kind::Class ? 2 : 0;
        attr->wMajorVerNum = 1;
        attr->wMinorVerNum = 0;
        return S_OK;
    }

    HRESULT GetFuncDesc(UINT index, FUNCDESC* desc) override {
        if (!desc) return E_POINTER;
        if (index >= funcCount()) return TYPE_E_ELEMENTNOTFOUND;
        *desc = FUNCDESC{};
        if (kind_ == Kind::Dispatch) {
            desc->memid = members_[index].id;
            desc->invkind = static_cast<INVOKEKIND>(members_[index].flags);
            desc->cParams = -1;
            return S_OK;
        }
        const EventDesc& e = types_->eventList[index];
        desc->memid = e.id;
        desc->invkind = INVOKE_FUNC;
        desc->cParams = static_cast<SHORT>(e.count);
        for (int i = 0; i < e.count; ++i) desc->params[i] = e.params[size_t(i)].vt;
        return S_OK;
    }

    HRESULT GetVarDesc(UINT, BSTR* name, LONG* value) override {
        if (name) *name = nullptr;
        if (value) *value = 0;
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) override {
        if (!names || !count) return E_POINTER;
        *count = 0;
        if (max == 0) return S_OK;
        if (kind_ == Kind::Dispatch) {
            for (const DispMember& m : members_)
                if (m.id == memid) {
                    names[(*count)++] = zx::com::allocBstr(std::string_view(m.name));
                    return S_OK;
                }
        } else if (const EventDesc* e = event(memid)) {
            names[(*count)++] = zx::com::allocBstr(std::string_view(e->name));
            for (int i = 0; i < e->count && *count < max; ++i)
                names[(*count)++] = zx::com::allocBstr(std::string_view(e->params[size_t(i)].name));
            return S_OK;
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        if (kind_ == Kind::Dispatch) return zx::com::dispGetIDsOfNames(members_, names, count, ids);
        if (!names || !ids) return E_POINTER;
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count; ++i) {
            ids[i] = DISPID_UNKNOWN;
            if (kind_ == Kind::Events && i == 0) {
                for (const EventDesc& e : types_->eventList)
                    if (sameName(e.name, names[0])) ids[0] = e.id;
            } else if (kind_ == Kind::Events) {
                // A parameter's name: its position.
                const EventDesc* e = event(ids[0]);
                for (int p = 0; e && p < e->count; ++p)
                    if (sameName(e->params[size_t(p)].name, names[i])) ids[i] = p;
            }
            if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }

    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
        if (!ref) return E_POINTER;
        if (kind_ != Kind::Class || index > 1) return TYPE_E_ELEMENTNOTFOUND;
        *ref = index == 0 ? kRefDispatch : kRefEvents;
        return S_OK;
    }

    HRESULT GetImplTypeFlags(UINT index, INT* flags) override {
        if (!flags) return E_POINTER;
        if (kind_ != Kind::Class || index > 1) return TYPE_E_ELEMENTNOTFOUND;
        *flags = index == 0 ? IMPLTYPEFLAG_FDEFAULT : IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
        return S_OK;
    }

    HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (kind_ != Kind::Class || (ref != kRefDispatch && ref != kRefEvents)) return TYPE_E_ELEMENTNOTFOUND;
        return zx::com::createObject<CTypeInfo>(nullptr, &module().lock(), ITypeInfo::iid,
                                                reinterpret_cast<void**>(info),
                                                ref == kRefDispatch ? Kind::Dispatch : Kind::Events, types_, members_);
    }

    HRESULT GetDocumentation(MEMBERID memid, BSTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        if (memid == MEMBERID_NIL) {
            const char* n = kind_ == Kind::Class ? types_->name
                            : kind_ == Kind::Dispatch ? types_->dispatchName
                                                      : types_->eventsName;
            *name = zx::com::allocBstr(std::string_view(n));
            return S_OK;
        }
        UINT got = 0;
        return GetNames(memid, name, 1, &got);
    }

protected:
    void* findInterface(REFIID riid) override {
        return riid == ITypeInfo::iid ? static_cast<ITypeInfo*>(this) : nullptr;
    }

private:
    UINT funcCount() const {
        return kind_ == Kind::Dispatch ? UINT(members_.size()) : kind_ == Kind::Events ? UINT(types_->eventList.size()) : 0;
    }
    const EventDesc* event(MEMBERID id) const {
        for (const EventDesc& e : types_->eventList)
            if (e.id == id) return &e;
        return nullptr;
    }

    Kind kind_;
    const ControlTypes* types_;
    std::span<const DispMember> members_;
};

HRESULT make(Kind kind, const ControlTypes& types, std::span<const DispMember> members, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    return zx::com::createObject<CTypeInfo>(nullptr, &module().lock(), ITypeInfo::iid, reinterpret_cast<void**>(info),
                                            kind, &types, members);
}

}  // namespace

const ControlTypes* ControlTypesOf(const CLSID& clsid) {
    for (const ControlTypes& c : kControls)
        if (*c.clsid == clsid) return &c;
    return nullptr;
}

HRESULT GetClassTypeInfo(const ControlTypes& types, std::span<const DispMember> members, ITypeInfo** info) {
    return make(Kind::Class, types, members, info);
}

HRESULT GetDispatchTypeInfo(const ControlTypes& types, std::span<const DispMember> members, ITypeInfo** info) {
    return make(Kind::Dispatch, types, members, info);
}

}  // namespace widgetry
