#include "statlamp/StatusReader.h"

#include "platform/bus/bus.h"
#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "platform/com/variant.h"

namespace statlamp {

using namespace zx::com;

std::optional<std::string> readServerStatus() {
    zx::bus::installActivator();
    ComPtr<IUnknown> unknown;
    if (FAILED(createInstance(kStatusProgId, nullptr, CLSCTX_ALL, IUnknown::iid, unknown.putVoid())) || !unknown)
        return std::nullopt;
    // The status interface is dual: its members are reached by dispatch,
    // which is what a proxy of another process offers.
    ComPtr<IDispatch> status;
    if (FAILED(unknown->QueryInterface(IDispatch::iid, status.putVoid())) || !status) return std::nullopt;
    unknown.reset();
    Variant text;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    const HRESULT hr =
        status->Invoke(DISPID_StatusText, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &text, nullptr, nullptr);
    if (FAILED(hr) || text.vt != VT_BSTR) return std::nullopt;
    return bstrToUtf8(text.bstrVal);
}

std::string statusTitle(int instrumentId) { return instrumentId == 0 ? "Zorvexion Status" : "Ondrelion Status"; }

}  // namespace statlamp
