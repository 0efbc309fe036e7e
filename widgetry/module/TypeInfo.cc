/*
 * Builds the module's type library in memory from constant tables and the controls' own member
 * tables. The library object turns an index or an id into a type info; an index picks a control
 * and one of its three kinds, or an enumeration after them. One type info class serves the four
 * kinds and answers from the table its kind selects. Class and dispatch types need a control
 * created to fetch the member table from, while event and enumeration types come from the
 * constants alone. A class type leads on to its two interfaces.
 */
#include "widgetry/module/TypeInfo.h"

#include <array>
#include <cctype>
#include <iterator>
#include <span>
#include <string>

#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "widgetry/module/ControlBase.h"
#include "widgetry/module/Module.h"

namespace widgetry {
namespace {

using zx::com::DispMember;

struct EventParam {
    const char* name;
    VARTYPE vt;
};

struct EventDesc {
    DISPID id;
    const char* name;
    int count;  // parameters used of params
    // Slots from count on are zeroed, with a null name, so loops have to stop at count:
    // ScanSelected uses one slot and leaves two null names behind it.
    std::array<EventParam, 3> params;
};

struct ControlTypes {
    const CLSID* clsid;
    const char* name;  // the class ("AxisCtrl")
    const IID* dispatch;
    const char* dispatchName;
    const IID* events;
    const char* eventsName;
    // Empty for a control without events, whose event interface still exists as a type with no
    // functions.
    std::span<const EventDesc> eventList;
};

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
    {10, "FilterTIC", 2, {{{"nCol", VT_I2}, {"nRow", VT_I2}}}},
};

struct EnumConst {
    const char* name;
    LONG value;
};
struct EnumDesc {
    const char* name;
    std::span<const EnumConst> constants;
};

constexpr EnumConst kFileDisplayMode[] = {{"FB_TEMPLATE", 0}, {"FB_MRUFILES", 1}};
constexpr EnumConst kPreviewTypes[] = {{"FullScan", 0}, {"Sim", 1}, {"Group", 2}, {"Custom", 99}};
constexpr EnumConst kDisplayModeTypes[] = {{"ChroConfig", 0}, {"ShowChro", 1}};
constexpr EnumConst kCellType[] = {
    {"CellNone", 0},       {"CellText", 1},          {"CellInt", 2},          {"CellIntRange", 3},
    {"CellIntSlider", 4},  {"CellReal", 5},          {"CellRealRange", 6},    {"CellMultiChoice", 7},
    {"CellBool", 8},       {"CellBoolWithText", 9},  {"CellRealRange2", 10},  {"CellExtra", 11},
};
// Apart from the zero AlignLeft the values are distinct single bits, so a sum such as Edit +
// Exponential = 24 stays unambiguous. A new constant keeps this up if it takes the next free bit,
// 64.
constexpr EnumConst kCellAttrib[] = {{"AlignLeft", 0}, {"AlignRight", 1},   {"AlignCentre", 2},   {"Title", 4},
                                     {"Edit", 8},      {"Exponential", 16}, {"DisablePopup", 32}};

constexpr EnumDesc kEnums[] = {
    {"FileDisplayMode", kFileDisplayMode}, {"PreviewTypes", kPreviewTypes}, {"DisplayModeTypes", kDisplayModeTypes},
    {"CellType", kCellType},               {"CellAttrib", kCellAttrib},
};

// The order fixes the library's type indexes, three for each control: FileBox is the third entry,
// so its class, dispatch and event types are 6, 7 and 8. Type infos point into this array, and
// GetContainingTypeLib derives the index from that address.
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

// Compares without regard to the case of letters, byte by byte over UTF-8; a null b counts as an
// empty name.
bool sameName(std::string_view a, const OLECHAR* b) {
    const std::string bu = zx::toUtf8(b ? std::u16string_view(b) : std::u16string_view());
    if (a.size() != bu.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(bu[i])))
            return false;
    return true;
}

// The library's types in order: per control its class, its dispatch
// interface and its event interface; then the enumerations.
enum class Kind { Class = 0, Dispatch = 1, Events = 2, Enum };
// Kind's first three values double as offsets within a control's group, so an index modulo 3 casts
// straight to a Kind. With five controls the enumerations start at 15 and the count is 20.
constexpr UINT kTypesPerControl = 3;
constexpr UINT kControlTypeCount = UINT(std::size(kControls)) * kTypesPerControl;
constexpr UINT kTypeCount = kControlTypeCount + UINT(std::size(kEnums));

// Declared ahead because the two classes need each other: a type info creates its library, and the
// library creates type infos.
HRESULT libraryTypeInfo(UINT index, ITypeInfo** info);
HRESULT library(ITypeLib** lib);
// Handed out by GetRefTypeOfImplType and taken back by GetRefTypeInfo, both on a class type info.
constexpr HREFTYPE kRefDispatch = 1, kRefEvents = 2;

// One described type. kind_ decides which of the other fields hold data: an enumeration has a null
// types_ and the other kinds a null enum_, so a method has to test the kind before it follows
// either pointer.
class CTypeInfo final : public ITypeInfo, public zx::com::ComObjectBase {
public:
    CTypeInfo(IUnknown* outer, zx::com::ModuleLock* lock, Kind kind, const ControlTypes* types,
              std::span<const DispMember> members, const EnumDesc* enumDesc = nullptr)
        : ComObjectBase(outer, lock), kind_(kind), types_(types), members_(members), enum_(enumDesc) {}
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT GetTypeAttr(TYPEATTR* attr) override {
        if (!attr) return E_POINTER;
        *attr = TYPEATTR{};
        attr->wMajorVerNum = 1;
        // Has to return before the guid is chosen, as types_ is null here.
        if (kind_ == Kind::Enum) {  // enumerations carry no id
            attr->typekind = TKIND_ENUM;
            attr->cVars = static_cast<WORD>(enum_->constants.size());
            return S_OK;
        }
        attr->guid = kind_ == Kind::Class ? *types_->clsid : kind_ == Kind::Dispatch ? *types_->dispatch : *types_->events;
        attr->typekind = kind_ == Kind::Class ? TKIND_COCLASS : TKIND_DISPATCH;
        attr->cFuncs = static_cast<WORD>(funcCount());
        attr->cImplTypes = kind_ == Kind::Class ? 2 : 0;
        return S_OK;
    }

    HRESULT GetFuncDesc(UINT index, FUNCDESC* desc) override {
        if (!desc) return E_POINTER;
        // Also turns away class and enumeration types, whose function count is 0.
        if (index >= funcCount()) return TYPE_E_ELEMENTNOTFOUND;
        *desc = FUNCDESC{};
        if (kind_ == Kind::Dispatch) {
            desc->memid = members_[index].id;
            desc->invkind = static_cast<INVOKEKIND>(members_[index].flags);
            // The member's parameters are not described; -1 tells that apart from a member that
            // takes none.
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

    HRESULT GetVarDesc(UINT index, BSTR* name, LONG* value) override {
        if (!name || !value) return E_POINTER;
        *name = nullptr;
        *value = 0;
        if (kind_ != Kind::Enum || index >= enum_->constants.size()) return TYPE_E_ELEMENTNOTFOUND;
        *name = zx::com::allocBstr(std::string_view(enum_->constants[index].name));
        *value = enum_->constants[index].value;
        return S_OK;
    }

    // The caller frees the strings. For an event the first name is the event's own and its
    // parameters follow as far as max allows: CellChanged with max 3 gives CellChanged, CurCol and
    // CurRow. A dispatch member gives its own name alone.
    HRESULT GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) override {
        if (!names || !count) return E_POINTER;
        *count = 0;
        if (max == 0) return S_OK;
        if (kind_ == Kind::Enum || kind_ == Kind::Class) return TYPE_E_ELEMENTNOTFOUND;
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

    // For events, names[0] is the event and the rest are its parameters: EnableCreateGroup with
    // nRowsHighlighted gives 9, the DISPID, and 1, the position counted from 0. An unknown name
    // does not stop the scan: its slot gets DISPID_UNKNOWN, the others are still resolved, and the
    // call returns DISP_E_UNKNOWNNAME.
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
                // ids[0] was settled in the first round; if the event is unknown, e is null and
                // the loop does not run.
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

    // Both interfaces are the default of their direction; FSOURCE marks the second as the one the
    // control calls and the host implements.
    HRESULT GetImplTypeFlags(UINT index, INT* flags) override {
        if (!flags) return E_POINTER;
        if (kind_ != Kind::Class || index > 1) return TYPE_E_ELEMENTNOTFOUND;
        *flags = index == 0 ? IMPLTYPEFLAG_FDEFAULT : IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
        return S_OK;
    }

    // Each successful call creates a new type info that shares this one's tables. The member table
    // is passed on for events as well, where the kind keeps it from being read.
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
            const char* n = kind_ == Kind::Enum       ? enum_->name
                            : kind_ == Kind::Class    ? types_->name
                            : kind_ == Kind::Dispatch ? types_->dispatchName
                                                      : types_->eventsName;
            *name = zx::com::allocBstr(std::string_view(n));
            return S_OK;
        }
        UINT got = 0;
        // A limit of 1 gives the event's name without its parameters.
        return GetNames(memid, name, 1, &got);
    }

    HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override {
        if (!lib) return E_POINTER;
        // Inverts the lookup of libraryTypeInfo through the address in the table. AxisCtrl is
        // entry 1, so its dispatch type gives 1 * 3 + 1 = 4; CellType is enumeration 3 and gives
        // 15 + 3 = 18.
        if (index)
            *index = kind_ == Kind::Enum ? kControlTypeCount + UINT(enum_ - kEnums)
                                         : UINT(types_ - kControls) * kTypesPerControl + UINT(kind_);
        return library(lib);
    }

protected:
    void* findInterface(REFIID riid) override {
        return riid == ITypeInfo::iid ? static_cast<ITypeInfo*>(this) : nullptr;
    }

private:
    UINT funcCount() const {
        return kind_ == Kind::Dispatch ? UINT(members_.size())
               : kind_ == Kind::Events ? UINT(types_->eventList.size())
                                       : 0;
    }
    const EventDesc* event(MEMBERID id) const {
        for (const EventDesc& e : types_->eventList)
            if (e.id == id) return &e;
        return nullptr;
    }

    Kind kind_;
    const ControlTypes* types_;
    // A view and no copy: the table has to outlive this object, which keeps no reference to the
    // control it came from.
    std::span<const DispMember> members_;
    const EnumDesc* enum_;
};

// Serves the three kinds of a control; types has to be an entry of kControls, since its address is
// kept and later turned into an index.
HRESULT make(Kind kind, const ControlTypes& types, std::span<const DispMember> members, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    return zx::com::createObject<CTypeInfo>(nullptr, &module().lock(), ITypeInfo::iid, reinterpret_cast<void**>(info),
                                            kind, &types, members);
}

// WIDGETRYLib 1.0. A control's class and dispatch interface are described
// over its member table, so they are asked of a control made for it.
class CTypeLib final : public ITypeLib, public zx::com::ComObjectBase {
public:
    CTypeLib(IUnknown* outer, zx::com::ModuleLock* lock) : ComObjectBase(outer, lock) {}
    ZX_COM_DELEGATING_UNKNOWN

    UINT GetTypeInfoCount() override { return kTypeCount; }
    HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override { return libraryTypeInfo(index, info); }
    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        // Stops before the enumerations, which have no id to compare.
        for (UINT i = 0; i < kControlTypeCount; ++i) {
            const ControlTypes& c = kControls[i / kTypesPerControl];
            const GUID* g = i % kTypesPerControl == 0 ? c.clsid : i % kTypesPerControl == 1 ? c.dispatch : c.events;
            if (*g == guid) return libraryTypeInfo(i, info);
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetLibAttr(GUID* libid, WORD* major, WORD* minor) override {
        if (!libid || !major || !minor) return E_POINTER;
        *libid = LIBID_WIDGETRYLib;
        *major = 1;
        *minor = 0;
        return S_OK;
    }
    HRESULT GetDocumentation(INT index, BSTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        // -1 names the library itself; from 0 on the index is that of a type.
        if (index == -1) {
            *name = zx::com::allocBstr(std::string_view("WIDGETRYLib"));
            return S_OK;
        }
        zx::com::ComPtr<ITypeInfo> info;
        if (index < 0) return TYPE_E_ELEMENTNOTFOUND;
        const HRESULT hr = libraryTypeInfo(UINT(index), info.put());
        return FAILED(hr) ? hr : info->GetDocumentation(MEMBERID_NIL, name);
    }

protected:
    void* findInterface(REFIID riid) override { return riid == ITypeLib::iid ? static_cast<ITypeLib*>(this) : nullptr; }
};

HRESULT library(ITypeLib** lib) {
    *lib = nullptr;
    return zx::com::createObject<CTypeLib>(nullptr, &module().lock(), ITypeLib::iid, reinterpret_cast<void**>(lib));
}

// The index is 3 * control + kind, then come the enumerations: 14 is entry 4, NavBar, with
// remainder 2, its events; 16 is enumeration 1, PreviewTypes.
HRESULT libraryTypeInfo(UINT index, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index >= kTypeCount) return TYPE_E_ELEMENTNOTFOUND;
    if (index >= kControlTypeCount) {
        return zx::com::createObject<CTypeInfo>(nullptr, &module().lock(), ITypeInfo::iid,
                                                reinterpret_cast<void**>(info), Kind::Enum, nullptr,
                                                std::span<const DispMember>{}, &kEnums[index - kControlTypeCount]);
    }
    const ControlTypes& types = kControls[index / kTypesPerControl];
    const Kind kind = static_cast<Kind>(index % kTypesPerControl);
    // Events come from the constant table, so no control is created for them.
    if (kind == Kind::Events) return make(Kind::Events, types, {}, info);
    // The class and the dispatch interface are described over the member
    // table of a control made for it.
    zx::com::ComPtr<IClassFactory> factory;
    HRESULT hr = module().getClassObject(*types.clsid, IClassFactory::iid, factory.putVoid());
    // A class the module cannot supply counts as a type the library lacks, which lets a walk over
    // all indexes skip it; a failure to create the control is passed on as it is.
    if (FAILED(hr)) return TYPE_E_ELEMENTNOTFOUND;
    zx::com::ComPtr<IDispatch> control;
    hr = factory->CreateInstance(nullptr, IDispatch::iid, control.putVoid());
    if (FAILED(hr)) return hr;
    // Every class of the table is a control of this module, whose dispatch
    // interface is its control base's.
    const auto* base = static_cast<const CControlBase*>(control.get());
    return make(kind, types, base->DispatchMembers(), info);
}

}  // namespace

// library writes through lib unchecked, so null is refused here, as GetContainingTypeLib does for
// its own call.
HRESULT GetTypeLib(ITypeLib** lib) {
    if (!lib) return E_POINTER;
    return library(lib);
}

}  // namespace widgetry
