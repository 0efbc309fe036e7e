// Texts and file names as the raw file objects take them from their callers.
#pragma once
#include <string>

#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"

namespace hostbridge {

// A caller's text as UTF-8 (empty for null).
inline std::string utf8(const OLECHAR* s) {
    return s ? zx::toUtf8(std::u16string_view(s)) : std::string();
}
// Neither null nor empty.
inline bool given(const OLECHAR* s) {
    return s && s[0] != 0;
}
// A file name of a caller, which may be written the Windows way.
inline std::string hostPath(const OLECHAR* s) {
    return zx::mapPath(utf8(s));
}

}  // namespace hostbridge
