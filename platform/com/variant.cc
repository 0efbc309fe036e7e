/*
 * Implements variants, safe arrays, task memory and the conversions between calendar, DATE and
 * FILETIME values. Variants and arrays lean on each other: clearing or copying a variant that
 * holds an array goes through SafeArrayDestroy and SafeArrayCopy, and arrays of variants come back
 * to VariantClear and VariantCopy for their elements. A type change first resolves references into
 * a private copy, reduces it to a Value, and builds the result aside before the destination is
 * touched. The time functions meet in a count of days or milliseconds from 1970, which
 * daysFromCivil and civilFromDays translate to and from calendar dates.
 */
#include "platform/com/variant.h"

#include <sys/time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "platform/base/cnum.h"
#include "platform/base/text.h"

namespace {

constexpr IID kIidDispatch = zx::com::guid("{00020400-0000-0000-C000-000000000046}");

// ------------------------------------------------------------ arrays

// The vartype of an array lives beside the descriptor.
struct ArrayBlock {
    // Chooses how elements are copied and released. It sits in front of the descriptor because
    // callers hold a pointer to sa, and blockOf steps back from there.
    VARTYPE vt;
    SAFEARRAY sa;  // the bounds continue past the end of the block
};

// Valid only for a descriptor that SafeArrayCreate made: for any other SAFEARRAY the bytes in
// front are not an ArrayBlock. The result is also the pointer that must be given to free, not psa
// itself.
ArrayBlock* blockOf(SAFEARRAY* psa) {
    return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(psa) - offsetof(ArrayBlock, sa));
}

// Zero means that the type cannot be an array element or be read through a reference;
// SafeArrayCreate and VariantCopyInd both refuse on it. Callers that divide by the size rely on
// that check having been made.
ULONG elementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

// The flags describe the array to whoever reads the descriptor. The functions here go by the
// VARTYPE stored in the block instead.
uint16_t featuresOf(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR: return FADF_BSTR | FADF_HAVEVARTYPE;
    case VT_UNKNOWN: return FADF_UNKNOWN | FADF_HAVEVARTYPE;
    case VT_DISPATCH: return FADF_DISPATCH | FADF_HAVEVARTYPE;
    case VT_VARIANT: return FADF_VARIANT | FADF_HAVEVARTYPE;
    default: return FADF_HAVEVARTYPE;
    }
}

// Bounds of dimension d (0 = first) live at rgsabound[cDims - 1 - d].
SAFEARRAYBOUND& boundOf(SAFEARRAY* psa, UINT d) {
    // With three dimensions, d = 0 is at index 2 and d = 2 at index 0, so the last dimension, the
    // one SafeArrayRedim changes, is rgsabound[0].
    return psa->rgsabound[psa->cDims - 1 - d];
}

// Multiplies the dimensions, refusing a product that would overflow size_t or need more than 2^40
// bytes; for 4-byte elements that is 2^38 elements. A dimension of zero elements makes the count
// 0, which is accepted. elemSize must not be zero.
bool elementCount(const SAFEARRAYBOUND* bounds, UINT dims, ULONG elemSize, size_t* count) {
    size_t n = 1;
    for (UINT d = 0; d < dims; ++d) {
        // Divides before multiplying, because a product that had already wrapped could look small
        // and pass the limit below.
        if (bounds[d].cElements != 0 && n > std::numeric_limits<size_t>::max() / bounds[d].cElements)
            return false;
        n *= bounds[d].cElements;
    }
    if (n != 0 && n > (size_t{1} << 40) / elemSize) return false;
    *count = n;
    return true;
}

size_t totalElements(SAFEARRAY* psa) {
    size_t n = 1;
    for (UINT d = 0; d < psa->cDims; ++d) n *= psa->rgsabound[d].cElements;
    return n;
}

// Gives up what the elements from `from` up to, but not including, `to` own. The slots keep their
// stale pointers, so the caller must free or cut off that memory afterwards and not release the
// range again.
void releaseElements(SAFEARRAY* psa, VARTYPE vt, size_t from, size_t to) {
    char* data = static_cast<char*>(psa->pvData);
    for (size_t i = from; i < to; ++i) {
        void* e = data + i * psa->cbElements;
        switch (vt) {
        case VT_BSTR: SysFreeString(*static_cast<BSTR*>(e)); break;
        case VT_VARIANT: VariantClear(static_cast<VARIANT*>(e)); break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (auto* u = *static_cast<IUnknown**>(e)) u->Release();
            break;
        default: break;
        }
    }
}

// Replaces the element at dst with its own copy of the one at src. dst must already hold a valid
// value, if only a null pointer or an empty variant, because the old content is released.
HRESULT copyElementIn(VARTYPE vt, void* dst, const void* src) {
    switch (vt) {
    case VT_BSTR: {
        BSTR s = *static_cast<const BSTR*>(src);
        // Copying by length keeps characters after an embedded NUL. The old string is freed only
        // once the copy exists, so running out of memory leaves dst as it was.
        BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
        if (s && !copy) return E_OUTOFMEMORY;
        SysFreeString(*static_cast<BSTR*>(dst));
        *static_cast<BSTR*>(dst) = copy;
        return S_OK;
    }
    case VT_VARIANT: return VariantCopy(static_cast<VARIANT*>(dst), static_cast<const VARIANT*>(src));
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        IUnknown* u = *static_cast<IUnknown* const*>(src);
        // The new reference is taken before the old one is dropped: if both slots hold the same
        // object, releasing first could destroy it.
        if (u) u->AddRef();
        if (auto* old = *static_cast<IUnknown**>(dst)) old->Release();
        *static_cast<IUnknown**>(dst) = u;
        return S_OK;
    }
    default: std::memcpy(dst, src, elementSize(vt)); return S_OK;
    }
}

// ------------------------------------------------------------- time

constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr int64_t kDaysFrom1899To1970 = 25569;  // 1899-12-30 to 1970-01-01
constexpr int64_t kMsPerDay = 86400000;

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so
// the leap day falls at the end, and are grouped into eras of 400 years, or 146097 days. For
// 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
// 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil. Day 0 becomes 719468, so era 4, doe 135080, yoe 369, doy 306 and
// mp 10. That is January 1, and as January belongs to the March year before it, the year is raised
// from 1969 to 1970.
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool isLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Checks the date against the calendar and the time against its ranges, so second 60 is refused.
// wDayOfWeek is not looked at, and limits on the year are left to the callers.
bool validSystemTime(const SYSTEMTIME& st) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1) return false;
    unsigned dim = kDays[st.wMonth - 1] + (st.wMonth == 2 && isLeap(st.wYear) ? 1 : 0);
    return st.wDay <= dim && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
           st.wMilliseconds < 1000;
}

// Milliseconds since 1970-01-01 of a SYSTEMTIME (not checked).
int64_t unixMs(const SYSTEMTIME& st) {
    int64_t days = daysFromCivil(st.wYear, st.wMonth, st.wDay);
    return days * kMsPerDay + ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * 1000LL + st.wMilliseconds;
}

SYSTEMTIME fromUnixMs(int64_t ms) {
    // Rounds the day down, also before 1970, so that rest stays between 0 and 86399999. For ms =
    // -1 the day is -1 and rest is 86399999, which gives 1969-12-31 23:59:59.999; plain division
    // would give day 0 and a negative time.
    int64_t days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
    int64_t rest = ms - days * kMsPerDay;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, &y, &m, &d);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    // days % 7 can be as low as -6; adding 11 makes the sum positive and moves day 0 to 4,
    // Thursday when Sunday is 0.
    st.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    st.wHour = static_cast<WORD>(rest / 3600000);
    st.wMinute = static_cast<WORD>(rest / 60000 % 60);
    st.wSecond = static_cast<WORD>(rest / 1000 % 60);
    st.wMilliseconds = static_cast<WORD>(rest % 1000);
    return st;
}

// The zone's offset at the instant t, east of UTC positive, with daylight saving included as it
// applied then. Zero when the time cannot be broken down.
int64_t localOffsetSeconds(time_t t) {
    struct tm tmv;
    if (!localtime_r(&t, &tmv)) return 0;
    return tmv.tm_gmtoff;
}

// ----------------------------------------------------------- variants

enum class Kind { Empty, Null, Int, UInt, Real, Bool, Text, Date, Other };

// Many VARIANT types reduced to a few kinds. Int and Bool use i, UInt uses u, Real and Date use r,
// and Text uses text. The string is borrowed, so the variant it came from must outlive the Value.
struct Value {
    Kind kind = Kind::Other;
    int64_t i = 0;
    uint64_t u = 0;
    double r = 0;
    const OLECHAR* text = nullptr;
};

// Expects references to be resolved already: a type with VT_BYREF or VT_ARRAY set matches no case
// and stays Kind::Other, which the conversions refuse as a type mismatch. The same goes for VT_CY
// and VT_ERROR.
Value valueOf(const VARIANT& v) {
    Value x;
    switch (v.vt) {
    case VT_EMPTY: x.kind = Kind::Empty; break;
    case VT_NULL: x.kind = Kind::Null; break;
    case VT_I1: x.kind = Kind::Int; x.i = static_cast<signed char>(v.cVal); break;
    case VT_I2: x.kind = Kind::Int; x.i = v.iVal; break;
    case VT_I4: x.kind = Kind::Int; x.i = v.lVal; break;
    case VT_INT: x.kind = Kind::Int; x.i = v.intVal; break;
    case VT_I8: x.kind = Kind::Int; x.i = v.llVal; break;
    case VT_UI1: x.kind = Kind::UInt; x.u = v.bVal; break;
    case VT_UI2: x.kind = Kind::UInt; x.u = v.uiVal; break;
    case VT_UI4: x.kind = Kind::UInt; x.u = v.ulVal; break;
    case VT_UINT: x.kind = Kind::UInt; x.u = v.uintVal; break;
    case VT_UI8: x.kind = Kind::UInt; x.u = v.ullVal; break;
    case VT_R4: x.kind = Kind::Real; x.r = v.fltVal; break;
    case VT_R8: x.kind = Kind::Real; x.r = v.dblVal; break;
    case VT_DATE: x.kind = Kind::Date; x.r = v.date; break;
    // True counts as -1, so it turns into the number -1, not 1.
    case VT_BOOL: x.kind = Kind::Bool; x.i = v.boolVal ? -1 : 0; break;
    case VT_BSTR: x.kind = Kind::Text; x.text = v.bstrVal; break;
    default: break;
    }
    return x;
}

// A value as a double (for the real and integer targets).
HRESULT asReal(const Value& x, double* out) {
    switch (x.kind) {
    case Kind::Empty: *out = 0; return S_OK;
    case Kind::Int:
    case Kind::Bool: *out = static_cast<double>(x.i); return S_OK;
    case Kind::UInt: *out = static_cast<double>(x.u); return S_OK;
    case Kind::Real:
    case Kind::Date: *out = x.r; return S_OK;
    case Kind::Text: {
        std::string s = zx::com::bstrToUtf8(x.text);
        size_t b = s.find_first_not_of(" \t");
        size_t e = s.find_last_not_of(" \t");
        // Text that is empty or only blanks is a mismatch, unlike VT_EMPTY, which reads as 0.
        if (b == std::string::npos) return DISP_E_TYPEMISMATCH;
        s = s.substr(b, e - b + 1);
        char* end = nullptr;
        double d = zx::cstrtod(s.c_str(), &end);
        // The whole trimmed text must be a number: in "12 apples" parsing stops short of the end,
        // so the text is refused.
        if (!end || *end != '\0') return DISP_E_TYPEMISMATCH;
        if (std::isinf(d)) return DISP_E_OVERFLOW;
        *out = d;
        return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
}

// Gets a whole number between lo and hi. Integers are copied directly, so they do not lose digits
// by passing through a double; other kinds go through asReal and are rounded. The unsigned branch
// tests only hi, which is enough because the callers pass a lo of zero or less.
HRESULT asInteger(const Value& x, double lo, double hi, int64_t* out) {
    if (x.kind == Kind::Int || x.kind == Kind::Bool) {
        if (static_cast<double>(x.i) < lo || static_cast<double>(x.i) > hi) return DISP_E_OVERFLOW;
        *out = x.i;
        return S_OK;
    }
    if (x.kind == Kind::UInt) {
        if (static_cast<double>(x.u) > hi) return DISP_E_OVERFLOW;
        *out = static_cast<int64_t>(x.u);
        return S_OK;
    }
    double d = 0;
    HRESULT hr = asReal(x, &d);
    if (FAILED(hr)) return hr;
    // Rounding comes before the range test: for a limit of 255, 255.4 becomes 255 and fits, while
    // 255.5 becomes 256 and overflows.
    d = std::nearbyint(d);  // the default rounding mode: half to even
    // Written as a negated test so that NaN, which fails each comparison, is refused as well and
    // does not reach the cast.
    if (!(d >= lo && d <= hi)) return DISP_E_OVERFLOW;
    *out = static_cast<int64_t>(d);
    return S_OK;
}

// Seven digits for a float and fifteen for a double, so that noise from the binary form stays out:
// the float 0.1 gives 0.1, where fifteen digits would give 0.100000001490116.
std::string realText(double d, bool single) {
    return zx::cformat(single ? "%.7G" : "%.15G", d);
}

}  // namespace

// ---------------------------------------------------------------- variants

void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

// Frees what the variant owns and leaves it VT_EMPTY. A VT_BYREF variant owns nothing, so its
// target is left alone. If the array is locked, the error is returned and the variant keeps it.
// The variant must be initialised, since vt decides what gets freed.
HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            if (v->parray) {
                HRESULT hr = SafeArrayDestroy(v->parray);
                if (FAILED(hr)) return hr;
            }
        } else {
            switch (v->vt) {
            case VT_BSTR: SysFreeString(v->bstrVal); break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                if (v->punkVal) v->punkVal->Release();
                break;
            default: break;
            }
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (dest == src) return S_OK;
    VARIANT tmp;
    // The copy is completed in tmp before dest is cleared. A failed allocation therefore leaves
    // dest unchanged, and src may be something that dest itself keeps alive, such as an element of
    // its array.
    std::memcpy(&tmp, src, sizeof tmp);
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            tmp.parray = nullptr;
            if (src->parray) {
                HRESULT hr = SafeArrayCopy(src->parray, &tmp.parray);
                if (FAILED(hr)) return hr;
            }
        } else if (src->vt == VT_BSTR && src->bstrVal) {
            tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
            if (!tmp.bstrVal) return E_OUTOFMEMORY;
        } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
            src->punkVal->AddRef();
        }
    }
    VariantClear(dest);
    std::memcpy(dest, &tmp, sizeof tmp);
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
    VARTYPE vt = src->vt & ~VT_BYREF;
    // A reference to a variant is followed to its target, which may be a reference again. A null
    // pvarVal comes back as E_INVALIDARG from the inner call.
    if (vt == VT_VARIANT) return VariantCopyInd(dest, src->pvarVal);
    // v only borrows the referenced bits. It must not be cleared, or the string, object or array
    // that still belongs to the referenced variable would be freed.
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    if (vt & VT_ARRAY) {
        if (!src->pparray) return DISP_E_BADVARTYPE;
        v.parray = *src->pparray;
    } else {
        ULONG size = elementSize(vt);
        if (size == 0 || !src->byref) return DISP_E_BADVARTYPE;
        std::memcpy(&v.llVal, src->byref, size);
    }
    return VariantCopy(dest, &v);  // deep copy of the referenced value
}

// Converts src into dest, which may be the same variant. dest is replaced only after the
// conversion has succeeded; on an error it keeps its value.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    zx::com::Variant in;
    HRESULT hr = VariantCopyInd(&in, src);
    if (FAILED(hr)) return hr;
    VARIANT out;
    VariantInit(&out);
    // Equal types need no conversion and are copied here. This is also how types that the switch
    // below does not know, such as arrays or VT_CY, get through when they are asked for as they
    // are.
    if (in.vt == vt) {
        hr = VariantCopy(&out, &in);
        if (FAILED(hr)) return hr;
        VariantClear(dest);
        std::memcpy(dest, &out, sizeof out);
        return S_OK;
    }
    Value x = valueOf(in);
    // Null converts only to VT_EMPTY or VT_NULL, whereas an empty source becomes 0, False or an
    // empty string.
    if (x.kind == Kind::Null && vt != VT_EMPTY && vt != VT_NULL) return DISP_E_TYPEMISMATCH;
    int64_t i = 0;
    double r = 0;
    out.vt = vt;
    switch (vt) {
    case VT_EMPTY: break;
    case VT_NULL: break;
    case VT_I1: hr = asInteger(x, -128, 127, &i); out.cVal = static_cast<char>(i); break;
    case VT_UI1: hr = asInteger(x, 0, 255, &i); out.bVal = static_cast<BYTE>(i); break;
    case VT_I2: hr = asInteger(x, -32768, 32767, &i); out.iVal = static_cast<int16_t>(i); break;
    case VT_UI2: hr = asInteger(x, 0, 65535, &i); out.uiVal = static_cast<uint16_t>(i); break;
    case VT_I4:
    case VT_INT: hr = asInteger(x, -2147483648.0, 2147483647.0, &i); out.lVal = static_cast<LONG>(i); break;
    case VT_UI4:
    case VT_UINT: hr = asInteger(x, 0, 4294967295.0, &i); out.ulVal = static_cast<ULONG>(i); break;
    // The upper limit is 2^63 - 1024, the largest double below 2^63. The next double, 2^63 itself,
    // would not fit into int64_t.
    case VT_I8: hr = asInteger(x, -9223372036854775808.0, 9223372036854774784.0, &i); out.llVal = i; break;
    case VT_UI8:
        if (x.kind == Kind::UInt) {
            out.ullVal = x.u;
        } else {
            hr = asInteger(x, 0, 9223372036854774784.0, &i);
            out.ullVal = static_cast<uint64_t>(i);
        }
        break;
    case VT_R4:
        hr = asReal(x, &r);
        // Only finite values can overflow here; an infinity or NaN is carried over into the float.
        if (SUCCEEDED(hr) && std::isfinite(r) && std::fabs(r) > std::numeric_limits<float>::max())
            hr = DISP_E_OVERFLOW;
        out.fltVal = static_cast<float>(r);
        break;
    case VT_R8: hr = asReal(x, &r); out.dblVal = r; break;
    case VT_DATE: hr = asReal(x, &r); out.date = r; break;
    case VT_BOOL:
        // The words are matched first, without regard to case. Other text has to be a number, so
        // "0" is False, "2" is True and "yes" is a type mismatch.
        if (x.kind == Kind::Text) {
            std::string s = zx::com::bstrToUtf8(x.text);
            if (zx::equalsNoCase(s, "True")) { out.boolVal = VARIANT_TRUE; break; }
            if (zx::equalsNoCase(s, "False")) { out.boolVal = VARIANT_FALSE; break; }
        }
        hr = asReal(x, &r);
        out.boolVal = r != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_BSTR: {
        std::string s;
        switch (x.kind) {
        case Kind::Empty: break;
        case Kind::Int: s = std::to_string(x.i); break;
        case Kind::UInt: s = std::to_string(x.u); break;
        case Kind::Real: s = realText(x.r, in.vt == VT_R4); break;
        case Kind::Date: s = realText(x.r, false); break;
        case Kind::Bool:
            s = (flags & VARIANT_ALPHABOOL) ? (x.i ? "True" : "False") : (x.i ? "-1" : "0");
            break;
        default: hr = DISP_E_TYPEMISMATCH; break;
        }
        if (SUCCEEDED(hr)) {
            out.bstrVal = zx::com::allocBstr(s);
            if (!out.bstrVal) hr = E_OUTOFMEMORY;
        }
        break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if ((in.vt == VT_UNKNOWN || in.vt == VT_DISPATCH) && in.punkVal) {
            void* p = nullptr;
            // QueryInterface is needed even between the two object types, as each may be a
            // different pointer of the object. The reference it adds belongs to out and passes to
            // dest with the final copy.
            hr = in.punkVal->QueryInterface(vt == VT_UNKNOWN ? IUnknown::iid : kIidDispatch, &p);
            if (FAILED(hr)) hr = DISP_E_TYPEMISMATCH;
            out.punkVal = static_cast<IUnknown*>(p);
        } else {
            hr = DISP_E_TYPEMISMATCH;
        }
        break;
    default: hr = DISP_E_BADVARTYPE; break;
    }
    if (FAILED(hr)) return hr;
    VariantClear(dest);
    std::memcpy(dest, &out, sizeof out);
    return S_OK;
}

// ------------------------------------------------------------------ arrays

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
    // Builds an array of empty elements, or returns null for an unsupported type, a dimension
    // count outside 1 to 64, missing bounds, an excessive size or lack of memory. The caller frees
    // the result with SafeArrayDestroy.
    ULONG size = elementSize(vt);
    if (size == 0 || dims == 0 || dims > 64 || !bounds) return nullptr;
    size_t count = 0;
    if (!elementCount(bounds, dims, size, &count)) return nullptr;
    // SAFEARRAY already has room for one bound, so three dimensions need two more behind the
    // block.
    size_t blockSize = sizeof(ArrayBlock) + (dims - 1) * sizeof(SAFEARRAYBOUND);
    auto* block = static_cast<ArrayBlock*>(std::calloc(1, blockSize));
    if (!block) return nullptr;
    void* data = nullptr;
    if (count) {
        // Zeroed memory is what makes the elements valid from the start: null strings, null
        // interfaces and VT_EMPTY variants, which copyElementIn and releaseElements can handle. An
        // array without elements keeps pvData null.
        data = std::calloc(count, size);
        if (!data) {
            std::free(block);
            return nullptr;
        }
    }
    block->vt = vt;
    SAFEARRAY* psa = &block->sa;
    psa->cDims = static_cast<USHORT>(dims);
    psa->fFeatures = featuresOf(vt);
    psa->cbElements = size;
    psa->pvData = data;
    for (UINT d = 0; d < dims; ++d) boundOf(psa, d) = bounds[d];
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    SAFEARRAYBOUND b{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    // Someone may still hold a pointer from SafeArrayAccessData, so a locked array is refused and
    // stays whole.
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    ArrayBlock* block = blockOf(psa);
    releaseElements(psa, block->vt, 0, totalElements(psa));
    std::free(psa->pvData);
    std::free(block);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!psa) return S_OK;
    VARTYPE vt = blockOf(psa)->vt;
    std::vector<SAFEARRAYBOUND> bounds(psa->cDims);
    // Turns the stored order back into first dimension first, the order SafeArrayCreate expects.
    for (UINT d = 0; d < psa->cDims; ++d) bounds[d] = boundOf(psa, d);
    SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, bounds.data());
    if (!copy) return E_OUTOFMEMORY;
    size_t n = totalElements(psa);
    for (size_t i = 0; i < n; ++i) {
        HRESULT hr = copyElementIn(vt, static_cast<char*>(copy->pvData) + i * copy->cbElements,
                                   static_cast<char*>(psa->pvData) + i * psa->cbElements);
        if (FAILED(hr)) {
            // Destroying a half-filled copy works because the elements not reached yet are still
            // zero.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *out = copy;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
    if (!psa || !vt) return E_INVALIDARG;
    *vt = blockOf(psa)->vt;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
    if (!psa || !bound) return E_INVALIDARG;
    if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
    *bound = boundOf(psa, dim - 1).lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
    if (!psa || !bound) return E_INVALIDARG;
    if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
    // With lower bound 1 and 5 elements the upper bound is 5; with no elements it is one below the
    // lower bound. The sum is made in 64 bits because the bound is signed and the count is not.
    const SAFEARRAYBOUND& b = boundOf(psa, dim - 1);
    *bound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    // The count stops at 65535 instead of going further. While it is above zero, SafeArrayDestroy
    // and SafeArrayRedim refuse to work.
    if (psa->cLocks >= 0xFFFF) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

// Each success must be matched by one SafeArrayUnaccessData, or the array stays locked. The
// pointer is null for an array without elements.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
    if (!psa || !data) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    *data = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

// Takes one index per dimension, first dimension first, each counted from its own lower bound. The
// first dimension varies fastest: in a 3 by 4 array based at 0, indices 2 and 1 give 2 + 1 * 3 =
// element 5. The result points into the array and adds no lock, so a redim or destroy makes it
// invalid.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* indices, void** element) {
    if (!psa || !indices || !element) return E_INVALIDARG;
    size_t offset = 0, stride = 1;
    for (UINT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = boundOf(psa, d);
        int64_t i = static_cast<int64_t>(indices[d]) - b.lLbound;
        if (i < 0 || i >= static_cast<int64_t>(b.cElements)) return DISP_E_BADINDEX;
        offset += static_cast<size_t>(i) * stride;
        stride *= b.cElements;
    }
    *element = static_cast<char*>(psa->pvData) + offset * psa->cbElements;
    return S_OK;
}

// The caller receives its own copy of the element and must free the string, release the interface
// or clear the variant.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* value) {
    if (!value) return E_INVALIDARG;
    void* e = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &e);
    if (FAILED(hr)) return hr;
    VARTYPE vt = blockOf(psa)->vt;
    // The destination is uninitialised: start it empty before copying in.
    if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) *static_cast<void**>(value) = nullptr;
    if (vt == VT_VARIANT) VariantInit(static_cast<VARIANT*>(value));
    return copyElementIn(vt, value, e);
}

// value is the address of a variable of the element type, for strings and interfaces too: a BSTR*
// and not the BSTR. The array stores its own copy, and the caller keeps what it passed.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, const void* value) {
    void* e = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &e);
    if (FAILED(hr)) return hr;
    if (!value) return E_INVALIDARG;
    return copyElementIn(blockOf(psa)->vt, e, value);
}

// Changes the size or lower bound of the last dimension. That dimension varies slowest, so the
// remaining elements keep their offsets. Going from 2 by 3 to 2 by 2, inner is 2, the count drops
// from 6 to 4, and elements 4 and 5 are released.
HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* lastBound) {
    if (!psa || !lastBound) return E_INVALIDARG;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    VARTYPE vt = blockOf(psa)->vt;
    size_t oldCount = totalElements(psa);
    SAFEARRAYBOUND& last = psa->rgsabound[0];
    size_t inner = 1;  // elements of one step in the last dimension
    for (UINT d = 1; d < psa->cDims; ++d) inner *= psa->rgsabound[d].cElements;
    if (lastBound->cElements && inner > ((size_t{1} << 40) / psa->cbElements) / lastBound->cElements)
        return E_OUTOFMEMORY;
    size_t newCount = inner * lastBound->cElements;
    // Must happen before the block shrinks, while the strings and interfaces at its end can still
    // be reached.
    if (newCount < oldCount) releaseElements(psa, vt, newCount, oldCount);
    // Zero is handled apart because realloc with size 0 does not behave the same everywhere.
    if (newCount == 0) {
        std::free(psa->pvData);
        psa->pvData = nullptr;
    } else if (newCount != oldCount) {
        void* data = std::realloc(psa->pvData, newCount * psa->cbElements);
        if (!data) {
            // Shrinking failed to move: the block is still valid and larger.
            if (newCount < oldCount) {
                last = *lastBound;
                return S_OK;
            }
            // A failed realloc leaves the old block in place, so the array still has its former
            // size and contents.
            return E_OUTOFMEMORY;
        }
        if (newCount > oldCount)
            std::memset(static_cast<char*>(data) + oldCount * psa->cbElements, 0,
                        (newCount - oldCount) * psa->cbElements);
        psa->pvData = data;
    }
    last = *lastBound;
    return S_OK;
}

// ------------------------------------------------------------- task memory

void* CoTaskMemAlloc(size_t size) {
    // A request for zero bytes gets one byte, so that a null result means only that memory ran
    // out.
    return std::malloc(size ? size : 1);
}

void* CoTaskMemRealloc(void* p, size_t size) {
    // Size 0 does not free the block but shrinks it to one byte. On failure the old block stays
    // valid and still belongs to the caller.
    return std::realloc(p, size ? size : 1);
}

void CoTaskMemFree(void* p) {
    std::free(p);
}

// -------------------------------------------------------------------- time

INT SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date) {
    // Years 100 to 9999 are accepted; on FALSE the date is left unwritten.
    if (!st || !date || st->wYear < 100 || st->wYear > 9999 || !validSystemTime(*st)) return FALSE;
    int64_t days = daysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1899To1970;
    // The time of day is a fraction that points away from zero, so before 1899-12-30 it is
    // subtracted: 1899-12-29 06:00 is -1.25, not -0.75.
    double t = (((st->wHour * 60.0 + st->wMinute) * 60.0 + st->wSecond) * 1000.0 + st->wMilliseconds) /
               static_cast<double>(kMsPerDay);
    *date = days >= 0 ? static_cast<double>(days) + t : static_cast<double>(days) - t;
    return TRUE;
}

INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* st) {
    if (!st || !std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return FALSE;
    // Splitting toward zero undoes that rule: -1.25 gives day -1 and a fraction of 0.25, which is
    // 06:00 on 1899-12-29.
    double whole = std::trunc(date);
    double frac = std::fabs(date - whole);
    int64_t days = static_cast<int64_t>(whole);
    int64_t ms = std::llround(frac * static_cast<double>(kMsPerDay));
    // For 1.9999999999 the fraction rounds to 86400000 ms, so the result is day 2 at 00:00.
    if (ms >= kMsPerDay) {  // rounding reached the next midnight
        ms -= kMsPerDay;
        days += 1;
    }
    *st = fromUnixMs((days - kDaysFrom1899To1970) * kMsPerDay + ms);
    return TRUE;
}

INT SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || !validSystemTime(*st)) return FALSE;
    // Moves the origin from 1970 to 1601, then turns milliseconds into units of 100 ns, 10000 to
    // the millisecond.
    int64_t ms = unixMs(*st) + kDaysFrom1601To1970 * kMsPerDay;
    *ft = zx::com::fileTimeFrom(static_cast<uint64_t>(ms) * 10000);
    return TRUE;
}

INT FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st) return FALSE;
    uint64_t v = zx::com::fileTimeValue(*ft);
    // Values with the top bit set are refused. Below, whatever is finer than a millisecond is cut
    // off.
    if (v >= 0x8000000000000000ull) return FALSE;
    int64_t ms = static_cast<int64_t>(v / 10000) - kDaysFrom1601To1970 * kMsPerDay;
    *st = fromUnixMs(ms);
    return TRUE;
}

// Uses the offset in force at the converted instant, not today's, so a summer time converted in
// winter keeps its summer offset.
INT FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    if (!utc || !local) return FALSE;
    int64_t v = static_cast<int64_t>(zx::com::fileTimeValue(*utc));
    time_t t = static_cast<time_t>(v / 10000000 - kDaysFrom1601To1970 * 86400);
    *local = zx::com::fileTimeFrom(static_cast<uint64_t>(v + localOffsetSeconds(t) * 10000000));
    return TRUE;
}

INT LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    if (!local || !utc) return FALSE;
    int64_t v = static_cast<int64_t>(zx::com::fileTimeValue(*local));
    time_t t = static_cast<time_t>(v / 10000000 - kDaysFrom1601To1970 * 86400);
    // The offset at the local time read as UTC, corrected once for the shift.
    int64_t off = localOffsetSeconds(t);
    // The first offset was looked up at the wrong instant, off by the offset itself. Near a
    // daylight saving change the two lookups can differ, and the second one is used.
    off = localOffsetSeconds(t - off);
    *utc = zx::com::fileTimeFrom(static_cast<uint64_t>(v - off * 10000000));
    return TRUE;
}

void GetSystemTime(SYSTEMTIME* st) {
    if (!st) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *st = fromUnixMs(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

void GetLocalTime(SYSTEMTIME* st) {
    if (!st) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The offset is added to the seconds before they are split, so the date moves too when local
    // time is on another day than UTC.
    int64_t off = localOffsetSeconds(ts.tv_sec);
    *st = fromUnixMs((static_cast<int64_t>(ts.tv_sec) + off) * 1000 + ts.tv_nsec / 1000000);
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
    if (!ft) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Computed from seconds and nanoseconds directly, which keeps the full 100 ns resolution that
    // a detour through SYSTEMTIME would cut to milliseconds. The shift from 1970 to 1601 is 134774
    // * 86400 = 11644473600 seconds.
    uint64_t v = (static_cast<uint64_t>(ts.tv_sec) + kDaysFrom1601To1970 * 86400ull) * 10000000ull +
                 static_cast<uint64_t>(ts.tv_nsec) / 100;
    *ft = zx::com::fileTimeFrom(v);
}
