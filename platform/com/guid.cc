/*
 * Turns GUIDs into text and back at run time, as C++ helpers and as the familiar functions that
 * answer HRESULTs. The latter go through parseGuid and formatGuid, so both sets share one text
 * form.
 */
#include "platform/com/guid.h"

#include "platform/base/cnum.h"
#include "platform/base/text.h"

namespace zx::com {

std::optional<GUID> parseGuid(std::string_view text) {
    GUID g{};
    if (!detail::parseGuid(text, g)) return std::nullopt;
    return g;
}

std::string formatGuid(const GUID& g) {
    return cformat("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                   g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                   g.Data4[6], g.Data4[7]);
}

}  // namespace zx::com

HRESULT CLSIDFromString(const char16_t* text, CLSID* clsid) {
    if (!clsid) return E_POINTER;
    if (!text) return E_INVALIDARG;
    std::u16string_view v(text);
    // Only the braced form is accepted here, as class ids are written.
    if (v.size() != 38) return CO_E_CLASSSTRING;
    // The result is copied out after the check below, so a failed parse leaves *clsid untouched.
    auto g = zx::com::parseGuid(zx::toUtf8(v));
    if (!g) return CO_E_CLASSSTRING;
    *clsid = *g;
    return S_OK;
}

HRESULT IIDFromString(const char16_t* text, IID* iid) {
    HRESULT hr = CLSIDFromString(text, iid);
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

int StringFromGUID2(const GUID& g, char16_t* buffer, int size) {
    if (!buffer || size < 39) return 0;
    std::string s = zx::com::formatGuid(g);
    // The text is plain ASCII, so widening each char is a complete conversion to UTF-16.
    for (int i = 0; i < 38; ++i) buffer[i] = static_cast<char16_t>(s[i]);
    buffer[38] = 0;
    return 39;
}
