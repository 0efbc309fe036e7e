#include "platform/bus/proto.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/bus/wire.h"
#include "platform/com/bstr.h"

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
    if (ref == VT_UNKNOWN || ref == VT_DISPATCH) {
        // The callee put another object there: it replaces the caller's.
        if (*arg.ppunkVal) (*arg.ppunkVal)->Release();
        *arg.ppunkVal = value.punkVal;
        value.vt = VT_EMPTY;
        return;
    }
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
    // A call refused before anything ran (an object gone or another
    // client's, arguments that do not parse) has no reply: its HRESULT
    // says it all, and the caller's values stay as they are.
    if (FAILED(hr) && reply.empty()) return hr;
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
    bool bad = !rd.ok() || outs > n;
    std::vector<std::pair<uint32_t, com::Variant>> values(bad ? 0 : outs);
    for (auto& [index, v] : values) {
        index = rd.u32();
        if (bad = !rd.variant(&v) || index >= n; bad) break;
    }
    const uint32_t streamCount = rd.u32();
    bad = bad || !rd.ok() || streamCount > n;
    std::vector<std::pair<uint32_t, StreamImage>> streams(bad ? 0 : streamCount);
    for (auto& [index, image] : streams) {
        index = rd.u32();
        if (bad = !rd.streamImage(&image) || index >= n; bad) break;
    }
    if (bad || !rd.ok()) {
        SysFreeString(source);
        SysFreeString(description);
        SysFreeString(help);
        return RPC_E_SERVERFAULT;  // a reply that does not parse
    }
    for (auto& [index, v] : values)
        if (params->rgvarg[index].vt & VT_BYREF) storeByRef(params->rgvarg[index], v);
    // The streams the callee wrote: the caller's own stream objects take
    // what it wrote. One that cannot take it fails the call.
    for (const auto& [index, image] : streams) {
        const VARIANT& arg = params->rgvarg[index];
        IUnknown* target = nullptr;
        if (arg.vt == VT_UNKNOWN) target = arg.punkVal;
        else if (arg.vt == (VT_UNKNOWN | VT_BYREF) && arg.ppunkVal) target = *arg.ppunkVal;
        const HRESULT written = applyStreamImage(target, image);
        if (FAILED(written) && SUCCEEDED(hr)) hr = written;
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

    // The streams the member may write into (by value or by reference):
    // their images before the call, and a reference on each, so an object
    // replaced by the member is never mistaken for a new one at its place.
    struct Watched {
        uint32_t index;
        com::ComPtr<IUnknown> given;
        std::vector<uint8_t> before;
    };
    std::vector<Watched> watched;
    for (uint32_t i = 0; i < n; ++i) {
        const bool byValue = refs[i] == VT_EMPTY && slots[i].vt == VT_UNKNOWN;
        if ((!byValue && refs[i] != VT_UNKNOWN) || !slots[i].punkVal) continue;
        Writer before;
        if (FAILED(before.streamImage(slots[i].punkVal))) continue;  // no stream
        watched.push_back({i, com::ComPtr<IUnknown>(slots[i].punkVal), std::move(before.data())});
    }

    DISPPARAMS dp{n ? argv.data() : nullptr, named ? namedIds.data() : nullptr, n, named};
    com::Variant result;
    EXCEPINFO excep{};
    UINT argErr = 0;
    com::clearErrorInfo();
    HRESULT hr = disp->Invoke(dispid, GUID_NULL, 0, flags, &dp, wantResult ? &result : nullptr, &excep,
                              &argErr);
    if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
    com::ErrorInfo info;
    const bool haveInfo = com::takeErrorInfo(&info);

    // What cannot be carried back to the caller fails the call.
    HRESULT carried = S_OK;
    Writer w;
    if (HRESULT r = w.variant(result); FAILED(r)) {
        carried = r;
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
    const size_t outsAt = w.data().size();
    auto isWatched = [&](uint32_t i) {
        for (const Watched& x : watched)
            if (x.index == i && slots[i].punkVal == x.given.get()) return true;
        return false;
    };
    // The by-reference values (a stream the member wrote in place goes
    // back as an image below). A member the object lacks ran nothing, so
    // the caller's values stay as they are and nothing goes back.
    const bool ran = hr != DISP_E_MEMBERNOTFOUND;
    uint32_t outs = 0;
    w.u32(0);
    for (uint32_t i = 0; i < n && ran && SUCCEEDED(carried); ++i) {
        if (refs[i] == VT_EMPTY || isWatched(i)) continue;
        w.u32(i);
        // The slot's union was written through the pointer; its type is
        // the referenced one.
        if (refs[i] != VT_VARIANT) slots[i].vt = refs[i];
        carried = w.variant(slots[i]);
        ++outs;
    }
    uint32_t streams = 0;
    const size_t streamsAt = w.data().size();
    w.u32(0);
    for (const Watched& x : watched) {
        if (FAILED(carried) || !ran) break;
        if (slots[x.index].punkVal != x.given.get()) continue;  // replaced: went above
        // An image is the position (8 bytes), a flag and the contents;
        // unchanged contents stay behind, an unchanged stream entirely.
        const size_t mark = w.data().size();
        w.u32(x.index);
        carried = w.streamImage(x.given.get());
        if (FAILED(carried)) {
            w.data().resize(mark);
            break;
        }
        const auto image = w.data().begin() + static_cast<std::ptrdiff_t>(mark + 4);
        const size_t size = w.data().size() - mark - 4;
        const bool samePlace = std::equal(x.before.begin(), x.before.begin() + 8, image);
        const bool sameBytes =
            size == x.before.size() && std::equal(x.before.begin() + 9, x.before.end(), image + 9);
        if (samePlace && sameBytes) {
            w.data().resize(mark);
            continue;
        }
        if (sameBytes) {
            w.data().resize(mark + 4 + 8);
            w.u8(0);
        }
        ++streams;
    }
    if (FAILED(carried)) {
        w.data().resize(outsAt);
        w.u32(0);
        w.u32(0);
        if (SUCCEEDED(hr)) hr = carried;
    } else {
        for (int b = 0; b < 4; ++b) {
            w.data()[outsAt + b] = static_cast<uint8_t>(outs >> (8 * b));
            w.data()[streamsAt + b] = static_cast<uint8_t>(streams >> (8 * b));
        }
    }
    *reply = std::move(w.data());
    return hr;
}

int32_t laterReply(HRESULT memberHr, const VARIANT* result, const com::ErrorInfo* error,
                   std::vector<uint8_t>* reply) {
    // A failure travels as the dispatcher sends a member's: an exception
    // with the member's HRESULT and its text.
    const bool failed = FAILED(memberHr);
    HRESULT hr = failed ? DISP_E_EXCEPTION : memberHr;
    Writer w;
    com::Variant empty;
    if (failed || !result || FAILED(w.variant(*result))) {
        if (!failed && result) hr = DISP_E_TYPEMISMATCH;  // a result that cannot be carried
        w.data().clear();
        w.variant(empty);
    }
    w.u32(0);  // argErr
    w.u16(0);  // wCode
    w.u32(static_cast<uint32_t>(failed ? memberHr : 0));
    const com::Bstr source(failed && error ? error->source : std::string());
    const com::Bstr description(failed && error ? error->description : std::string());
    w.bstr(failed && error ? source.get() : nullptr);
    w.bstr(failed && error ? description.get() : nullptr);
    w.bstr(nullptr);  // help file
    w.u32(0);         // help context
    w.u8(0);          // no error information beside the exception's
    w.u32(0);         // by-reference values
    w.u32(0);         // streams
    *reply = std::move(w.data());
    return hr;
}

}  // namespace zx::bus::proto
