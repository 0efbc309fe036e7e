#include "platform/bus/proto.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/bus/wire.h"

namespace zx::bus::proto {

std::string hexOf(const GUID& g) {
    std::string s = com::formatGuid(g);  // {xxxxxxxx-xxxx-...}
    std::string out;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(c));
    return out;
}

std::string classPath(REFCLSID clsid) { return "/zx/class/C" + hexOf(clsid); }

std::string objectPath(uint64_t id) { return "/zx/obj/o" + std::to_string(id); }

namespace {

// Stores a returned value into the caller's by-reference argument.
void storeByRef(VARIANT& arg, VARIANT& value) {
    const VARTYPE ref = arg.vt & ~VT_BYREF;
    if (ref == VT_VARIANT) {
        VariantClear(arg.pvarVal);
        std::memcpy(arg.pvarVal, &value, sizeof(VARIANT));
        VariantInit(&value);
        return;
    }
    if (value.vt != ref && FAILED(VariantChangeType(&value, &value, 0, ref))) return;
    if (ref & VT_ARRAY) {
        if (*arg.pparray) SafeArrayDestroy(*arg.pparray);
        *arg.pparray = value.parray;
        value.vt = VT_EMPTY;
        return;
    }
    switch (ref) {
    case VT_BSTR:
        SysFreeString(*arg.pbstrVal);
        *arg.pbstrVal = value.bstrVal;
        value.vt = VT_EMPTY;
        return;
    case VT_I1:
    case VT_UI1:
        std::memcpy(arg.byref, &value.llVal, 1);
        return;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        std::memcpy(arg.byref, &value.llVal, 2);
        return;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        std::memcpy(arg.byref, &value.llVal, 4);
        return;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
        std::memcpy(arg.byref, &value.llVal, 8);
        return;
    default:
        return;
    }
}

}  // namespace

HRESULT readInvokeReply(int32_t hr, const std::vector<uint8_t>& reply, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) {
    Reader rd(reply);
    com::Variant res;
    rd.variant(&res);
    const uint32_t badArg = rd.u32();
    const uint16_t code = rd.u16();
    const int32_t scode = static_cast<int32_t>(rd.u32());
    BSTR source = nullptr, description = nullptr, help = nullptr;
    rd.bstr(&source);
    rd.bstr(&description);
    rd.bstr(&help);
    const uint32_t helpContext = rd.u32();
    const bool haveInfo = rd.u8() != 0;
    com::ErrorInfo info;
    if (haveInfo) {
        if (auto g = com::parseGuid(rd.text())) info.iid = *g;
        info.source = rd.text();
        info.description = rd.text();
    }
    const uint32_t outs = rd.u32();
    const UINT n = params ? params->cArgs : 0;
    if (!rd.ok() || outs > n) {
        SysFreeString(source);
        SysFreeString(description);
        SysFreeString(help);
        return RPC_E_SERVERFAULT;  // a reply that does not parse
    }
    for (uint32_t i = 0; i < outs && rd.ok(); ++i) {
        const uint32_t index = rd.u32();
        com::Variant v;
        if (!rd.variant(&v) || index >= n || !(params->rgvarg[index].vt & VT_BYREF)) break;
        storeByRef(params->rgvarg[index], v);
    }
    if (result) {
        VariantClear(result);
        std::memcpy(result, &res, sizeof(VARIANT));
        VariantInit(&res);
    }
    if (argErr) *argErr = badArg;
    if (excep && hr == DISP_E_EXCEPTION) {
        excep->wCode = code;
        excep->scode = scode;
        excep->bstrSource = source;
        excep->bstrDescription = description;
        excep->bstrHelpFile = help;
        excep->dwHelpContext = helpContext;
        source = description = help = nullptr;
    }
    SysFreeString(source);
    SysFreeString(description);
    SysFreeString(help);
    if (haveInfo) com::setErrorInfo(info);
    return hr;
}

int32_t serveInvoke(IDispatch* disp, int32_t dispid, uint16_t flags, const std::vector<uint8_t>& args,
                    std::vector<uint8_t>* reply) {
    Reader rd(args);
    const uint32_t n = rd.u32();
    if (!rd.ok() || n > kMaxArgs) return DISP_E_BADPARAMCOUNT;
    // The values, and for by-reference arguments the slots they point at.
    std::vector<com::Variant> slots(n);
    std::vector<VARTYPE> refs(n, VT_EMPTY);
    std::vector<VARIANT> argv(n);
    for (uint32_t i = 0; i < n; ++i) {
        if (!rd.variant(&slots[i], &refs[i])) return DISP_E_TYPEMISMATCH;
        // Shallow: the slot owns the value.
        if (refs[i] == VT_EMPTY) std::memcpy(&argv[i], &slots[i], sizeof(VARIANT));
    }
    // By-reference arguments point into their slots.
    for (uint32_t i = 0; i < n; ++i) {
        if (refs[i] == VT_EMPTY) continue;
        VARIANT& a = argv[i];
        VariantInit(&a);
        if (refs[i] == VT_VARIANT) {
            a.vt = VT_VARIANT | VT_BYREF;
            a.pvarVal = &slots[i];
        } else {
            a.vt = refs[i] | VT_BYREF;
            a.byref = &slots[i].llVal;
        }
    }
    const uint32_t named = rd.u32();
    if (!rd.ok() || named > n) return DISP_E_BADPARAMCOUNT;
    std::vector<DISPID> namedIds(named);
    for (auto& id : namedIds) id = static_cast<DISPID>(rd.u32());
    const bool wantResult = rd.u8() != 0;
    if (!rd.ok()) return DISP_E_TYPEMISMATCH;

    DISPPARAMS dp{n ? argv.data() : nullptr, named ? namedIds.data() : nullptr, n, named};
    com::Variant result;
    EXCEPINFO excep{};
    UINT argErr = 0;
    com::clearErrorInfo();
    const HRESULT hr = disp->Invoke(dispid, GUID_NULL, 0, flags, &dp, wantResult ? &result : nullptr, &excep,
                                    &argErr);
    if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
    com::ErrorInfo info;
    const bool haveInfo = com::takeErrorInfo(&info);

    Writer w;
    if (FAILED(w.variant(result))) {
        result.clear();
        w.data().clear();
        w.variant(result);
    }
    w.u32(argErr);
    w.u16(excep.wCode);
    w.u32(static_cast<uint32_t>(excep.scode));
    w.bstr(excep.bstrSource);
    w.bstr(excep.bstrDescription);
    w.bstr(excep.bstrHelpFile);
    w.u32(excep.dwHelpContext);
    ClearExcepInfo(&excep);
    w.u8(haveInfo ? 1 : 0);
    if (haveInfo) {
        w.text(com::formatGuid(info.iid));
        w.text(info.source);
        w.text(info.description);
    }
    uint32_t outs = 0;
    for (uint32_t i = 0; i < n; ++i) outs += refs[i] != VT_EMPTY;
    w.u32(outs);
    for (uint32_t i = 0; i < n; ++i) {
        if (refs[i] == VT_EMPTY) continue;
        w.u32(i);
        if (refs[i] == VT_VARIANT) {
            w.variant(slots[i]);
        } else {
            // The slot's union was written through the pointer; its type is
            // the referenced one.
            slots[i].vt = refs[i];
            w.variant(slots[i]);
        }
    }
    *reply = std::move(w.data());
    return hr;
}

}  // namespace zx::bus::proto
