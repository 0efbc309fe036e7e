// Result codes of the storage layer. The general codes are guarded so that
// the component layer can define the same values without a clash.
#pragma once
#include "platform/base/wintypes.h"

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef S_FALSE
// Positive, so SUCCEEDED accepts it like S_OK; comparing with S_OK alone would treat it as a
// failure.
#define S_FALSE ((HRESULT)1)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001u)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003u)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005u)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057u)
#endif
#ifndef SUCCEEDED
// Tests only the sign. Failure codes have the top bit set, so 0x80030002 becomes negative as a
// 32-bit HRESULT.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif

#ifndef STG_E_INVALIDFUNCTION
// This one name guards the whole block: where it is already defined, none of the STG_E codes below
// are defined here.
#define STG_E_INVALIDFUNCTION ((HRESULT)0x80030001u)
#define STG_E_FILENOTFOUND ((HRESULT)0x80030002u)
#define STG_E_PATHNOTFOUND ((HRESULT)0x80030003u)
#define STG_E_TOOMANYOPENFILES ((HRESULT)0x80030004u)
#define STG_E_ACCESSDENIED ((HRESULT)0x80030005u)
#define STG_E_INSUFFICIENTMEMORY ((HRESULT)0x80030008u)
#define STG_E_INVALIDPOINTER ((HRESULT)0x80030009u)
#define STG_E_WRITEFAULT ((HRESULT)0x8003001Du)
#define STG_E_READFAULT ((HRESULT)0x8003001Eu)
#define STG_E_SHAREVIOLATION ((HRESULT)0x80030020u)
#define STG_E_LOCKVIOLATION ((HRESULT)0x80030021u)
#define STG_E_FILEALREADYEXISTS ((HRESULT)0x80030050u)
#define STG_E_INVALIDPARAMETER ((HRESULT)0x80030057u)
#define STG_E_MEDIUMFULL ((HRESULT)0x80030070u)
#define STG_E_INVALIDHEADER ((HRESULT)0x800300FBu)
#define STG_E_INVALIDNAME ((HRESULT)0x800300FCu)
#define STG_E_INVALIDFLAG ((HRESULT)0x800300FFu)
#define STG_E_REVERTED ((HRESULT)0x80030102u)
#define STG_E_DOCFILECORRUPT ((HRESULT)0x80030109u)
#endif

namespace zx {
// A storage result in words for a person: what the disk or the file said.
inline const char* stgErrorText(HRESULT hr) {
    // The cast turns the negative HRESULT back into the unsigned value that the case labels are
    // written in.
    switch (static_cast<uint32_t>(hr)) {
    case 0x80030002u: return "the file does not exist";
    case 0x80030003u: return "the folder does not exist";
    case 0x80030004u: return "too many files are open";
    case 0x80030005u: return "access is denied";
    case 0x80030008u: case 0x8007000Eu: return "not enough memory";
    case 0x8003001Du: return "the disk could not write it";
    case 0x8003001Eu: return "the disk could not read it";
    case 0x80030020u: case 0x80030021u: return "another program has it open";
    // The storage code answers STG_E_FILEALREADYEXISTS when a file's first bytes don't match the
    // compound file signature, hence these words.
    case 0x80030050u: return "it is not a compound file";
    case 0x80030070u: return "No space left on device";
    case 0x800300FBu: case 0x80030109u: return "the file is damaged";
    case 0x800300FCu: return "the name is not valid";
    // Codes without words of their own end here, STG_E_REVERTED for one. So does S_OK, so pass
    // failures only.
    default: return "it could not be done";
    }
}
}  // namespace zx
