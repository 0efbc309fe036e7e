// Values of the component layer: GUIDs, BSTRs, VARIANTs, arrays and times.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/variant.h"

using namespace zx::com;

// Checks the value helpers by calling them directly and comparing the results with known
// constants. The tests share no fixture or state, so they can run in any order. Ownership runs
// through them: Variant and Bstr locals look after the values they hold, while raw BSTR and
// SAFEARRAY pointers are freed by hand. A VARIANT that merely points at a local is set back to
// VT_EMPTY before it goes out of scope.
TEST(Guid, ParseFormatAndReject) {
    constexpr GUID g = guid("{F709991C-35FD-4A95-9432-ACEBD7E248EF}");
    EXPECT_EQ(g.Data1, 0xF709991Cu);
    EXPECT_EQ(g.Data2, 0x35FD);
    // Data4 holds the last two groups byte by byte in text order, so index 0 is the 94 of 9432 and
    // index 7 the closing EF.
    EXPECT_EQ(g.Data4[0], 0x94);
    EXPECT_EQ(g.Data4[7], 0xEF);
    EXPECT_EQ(formatGuid(g), "{F709991C-35FD-4A95-9432-ACEBD7E248EF}");
    EXPECT_EQ(parseGuid("f709991c-35fd-4a95-9432-acebd7e248ef"), g);
    // In order: empty text, a last group one digit short, the non-hex digit G, parentheses for
    // braces, and a missing dash made up for by an extra digit. The last one is 36 characters long
    // like a good GUID, so checking the length alone would let it through.
    for (const char* bad : {"", "{F709991C-35FD-4A95-9432-ACEBD7E248E}", "{F709991C-35FD-4A95-9432-ACEBD7E248EG}",
                            "(F709991C-35FD-4A95-9432-ACEBD7E248EF)", "F709991C35FD-4A95-9432-ACEBD7E248EF0"})
        EXPECT_FALSE(parseGuid(bad)) << bad;
    CLSID c{};
    EXPECT_EQ(CLSIDFromString(u"{F709991C-35FD-4A95-9432-ACEBD7E248EF}", &c), S_OK);
    EXPECT_EQ(c, g);
    EXPECT_EQ(CLSIDFromString(u"nonsense", &c), CO_E_CLASSSTRING);
    char16_t buf[39];
    // The braced text has 38 characters; the buffer size and the returned count both include the
    // terminating zero, hence 39.
    EXPECT_EQ(StringFromGUID2(g, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), u"{F709991C-35FD-4A95-9432-ACEBD7E248EF}");
}

TEST(Bstr, LengthPrefixEmbeddedZeroAndNull) {
    // The zero in the middle shows that the length comes from the count passed in, not from a
    // search for a terminator.
    const char16_t text[] = {u'a', 0, u'b'};
    BSTR s = SysAllocStringLen(text, 3);
    ASSERT_TRUE(s);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    uint32_t prefix;
    // The four bytes just before the text hold its length in bytes without the terminator: 3 units
    // of 2 bytes give 6.
    std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(s[3], 0);  // terminated
    EXPECT_EQ(s[2], u'b');
    SysFreeString(s);
    // A null BSTR stands for the empty string, so its length is 0 and freeing it does nothing.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    // The two non-ASCII letters take two bytes each in UTF-8, so 7 bytes become 5 UTF-16 units;
    // length counts the units.
    Bstr u8("Grüße");
    EXPECT_EQ(u8.length(), 5u);
    EXPECT_EQ(u8.utf8(), "Grüße");
    Bstr copy = u8;
    // The copy needs a buffer of its own, or two owners would free the same string.
    EXPECT_NE(copy.get(), u8.get());
    EXPECT_EQ(copy.utf8(), "Grüße");
    BSTR r = SysAllocString(u"x");
    // The string may move when it grows, so the call takes the address of r and the old pointer
    // must not be used afterwards.
    EXPECT_TRUE(SysReAllocString(&r, u"longer"));
    EXPECT_EQ(bstrToUtf8(r), "longer");
    SysFreeString(r);
}

TEST(Variant, CopyAndClearOwnTheirValues) {
    Variant a;
    a.vt = VT_BSTR;
    a.bstrVal = allocBstr(std::string_view("text"));
    Variant b = a;
    EXPECT_NE(a.bstrVal, b.bstrVal);
    EXPECT_EQ(bstrToUtf8(b.bstrVal), "text");
    Variant arr;
    arr.vt = VT_ARRAY | VT_BSTR;
    arr.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG i = 1;
    Bstr el("elem");
    BSTR raw = el.get();
    // The array has to store its own copy of the text, because el still owns raw and frees it at
    // the end of the scope.
    ASSERT_EQ(SafeArrayPutElement(arr.parray, &i, &raw), S_OK);
    Variant arr2 = arr;
    ASSERT_NE(arr2.parray, arr.parray);
    BSTR out = nullptr;
    // The element comes back as a fresh string that belongs to the caller, hence the SysFreeString
    // below.
    ASSERT_EQ(SafeArrayGetElement(arr2.parray, &i, &out), S_OK);
    EXPECT_EQ(bstrToUtf8(out), "elem");
    SysFreeString(out);
    // A locked array is not freed by clearing its VARIANT.
    SafeArrayLock(arr.parray);
    // The refused clear must leave the type and the pointer in place, since the second call, after
    // the unlock, is what frees the array.
    EXPECT_EQ(VariantClear(&arr), DISP_E_ARRAYISLOCKED);
    SafeArrayUnlock(arr.parray);
    EXPECT_EQ(VariantClear(&arr), S_OK);
    EXPECT_EQ(arr.vt, VT_EMPTY);
}

TEST(Variant, ChangeTypeTable) {
    // text feeds VT_BSTR sources and num the other ones that carry a value. A non-null expectText
    // selects the comparison by text; otherwise expectNum is used.
    struct Case {
        VARTYPE fromVt;
        double num;
        const char* text;
        VARTYPE to;
        HRESULT hr;
        double expectNum;
        const char* expectText;
    };
    // Overflow is told apart from mismatch: 40000 is above the 32767 of VT_I2 and -1 has no
    // unsigned form, while "abc" is no number at all. Any non-zero number becomes the true value
    // -1, so 7 gives -1. VT_NULL is refused, but VT_EMPTY counts as 0.
    const Case cases[] = {
        {VT_BSTR, 0, " 42 ", VT_I4, S_OK, 42, nullptr},
        {VT_BSTR, 0, "1.5e2", VT_R8, S_OK, 150, nullptr},
        {VT_BSTR, 0, "abc", VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {VT_R8, 2.5, nullptr, VT_I4, S_OK, 2, nullptr},   // half to even
        {VT_R8, 3.5, nullptr, VT_I4, S_OK, 4, nullptr},
        {VT_R8, 40000, nullptr, VT_I2, DISP_E_OVERFLOW, 0, nullptr},
        {VT_I4, -1, nullptr, VT_UI4, DISP_E_OVERFLOW, 0, nullptr},
        {VT_I4, 7, nullptr, VT_BOOL, S_OK, -1, nullptr},
        {VT_R8, 1234.5, nullptr, VT_BSTR, S_OK, 0, "1234.5"},
        {VT_I4, -12, nullptr, VT_BSTR, S_OK, 0, "-12"},
        {VT_BOOL, -1, nullptr, VT_BSTR, S_OK, 0, "-1"},
        {VT_NULL, 0, nullptr, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {VT_EMPTY, 0, nullptr, VT_R8, S_OK, 0, nullptr},
    };
    for (const Case& c : cases) {
        Variant in, out;
        in.vt = c.fromVt;
        if (c.fromVt == VT_BSTR) in.bstrVal = allocBstr(std::string_view(c.text));
        else if (c.fromVt == VT_R8) in.dblVal = c.num;
        else if (c.fromVt == VT_I4) in.lVal = static_cast<LONG>(c.num);
        else if (c.fromVt == VT_BOOL) in.boolVal = static_cast<VARIANT_BOOL>(c.num);
        HRESULT hr = VariantChangeType(&out, &in, 0, c.to);
        EXPECT_EQ(hr, c.hr) << c.fromVt << " -> " << c.to;
        if (FAILED(hr)) continue;
        EXPECT_EQ(out.vt, c.to);
        Variant asR8;
        if (c.expectText) {
            EXPECT_EQ(bstrToUtf8(out.bstrVal), c.expectText);
        } else if (c.to == VT_BOOL) {
            EXPECT_EQ(out.boolVal, c.expectNum);
        } else {
            // Numeric results go through VT_R8 once more so that one expected column serves both
            // VT_I4 and VT_R8 targets.
            ASSERT_EQ(VariantChangeType(&asR8, &out, 0, VT_R8), S_OK);
            EXPECT_EQ(asR8.dblVal, c.expectNum);
        }
    }
    // By-reference sources are followed.
    LONG target = 9;
    Variant ref, out;
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &target;
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_R8), S_OK);
    EXPECT_EQ(out.dblVal, 9.0);
    ref.vt = VT_EMPTY;  // not owned
    // A by-reference argument that points nowhere is refused, not followed.
    for (VARTYPE vt : {VARTYPE(VT_I4 | VT_BYREF), VARTYPE(VT_ARRAY | VT_I4 | VT_BYREF)}) {
        Variant bad;
        bad.vt = vt;
        bad.byref = nullptr;
        EXPECT_TRUE(FAILED(VariantChangeType(&out, &bad, 0, VT_R8))) << vt;
        bad.vt = VT_EMPTY;
    }
}

TEST(SafeArray, TwoDimensionsFirstFastestBoundsAndRedim) {
    // A bound is the element count followed by the lower bound, so {3, 1} covers indices 1 to 3.
    // The query functions number the dimensions from 1.
    SAFEARRAYBOUND b[2] = {{2, 0}, {3, 1}};  // 2 x 3, second dimension from 1
    SAFEARRAY* psa = SafeArrayCreate(VT_R8, 2, b);
    ASSERT_TRUE(psa);
    EXPECT_EQ(SafeArrayGetDim(psa), 2u);
    LONG lo = 0, hi = 0;
    SafeArrayGetLBound(psa, 2, &lo);
    SafeArrayGetUBound(psa, 2, &hi);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 3);
    EXPECT_EQ(SafeArrayGetUBound(psa, 3, &hi), DISP_E_BADINDEX);
    for (LONG j = 1; j <= 3; ++j)
        for (LONG i = 0; i < 2; ++i) {
            LONG idx[2] = {i, j};
            // The value spells out its own indices, so a misplaced element shows at once: i = 1, j
            // = 3 stores 31.
            double v = j * 10 + i;
            ASSERT_EQ(SafeArrayPutElement(psa, idx, &v), S_OK);
        }
    double* data = nullptr;
    // Access also locks the array; destroying and resizing are refused until
    // SafeArrayUnaccessData.
    ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
    EXPECT_EQ(data[0], 10);
    EXPECT_EQ(data[1], 11);  // first dimension runs fastest
    EXPECT_EQ(data[2], 20);
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    // Redim replaces the bound of the last dimension, here from 3 to 5 elements. As the first
    // dimension runs fastest, old elements keep their offset: {1, 3} is at 1 + 2 * 2 = 5 before
    // and after.
    SAFEARRAYBOUND grow{5, 1};
    EXPECT_EQ(SafeArrayRedim(psa, &grow), DISP_E_ARRAYISLOCKED);
    SafeArrayUnaccessData(psa);
    ASSERT_EQ(SafeArrayRedim(psa, &grow), S_OK);
    LONG idx[2] = {1, 3};
    double v = 0;
    ASSERT_EQ(SafeArrayGetElement(psa, idx, &v), S_OK);
    EXPECT_EQ(v, 31);  // kept
    idx[1] = 5;
    ASSERT_EQ(SafeArrayGetElement(psa, idx, &v), S_OK);
    EXPECT_EQ(v, 0);  // new elements start zeroed
    idx[1] = 6;
    EXPECT_EQ(SafeArrayGetElement(psa, idx, &v), DISP_E_BADINDEX);
    idx[0] = -1;
    idx[1] = 1;
    EXPECT_EQ(SafeArrayGetElement(psa, idx, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

    // Shrinking an array of texts frees the dropped ones (checked by the
    // sanitizer build).
    SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 3);
    for (LONG i = 0; i < 3; ++i) {
        Bstr s("t" + std::to_string(i));
        BSTR r = s.get();
        SafeArrayPutElement(texts, &i, &r);
    }
    // One element remains, so "t1" and "t2" are the texts that the resize has to free.
    SAFEARRAYBOUND shrink{1, 0};
    ASSERT_EQ(SafeArrayRedim(texts, &shrink), S_OK);
    VARTYPE vt = 0;
    SafeArrayGetVartype(texts, &vt);
    EXPECT_EQ(vt, VT_BSTR);
    SafeArrayDestroy(texts);
    EXPECT_EQ(SafeArrayCreate(static_cast<VARTYPE>(36), 1, &shrink), nullptr);
}

TEST(Time, DateSystemTimeAndFileTime) {
    struct Case {
        SYSTEMTIME st;
        DATE date;
    };
    // The fields run year, month, day of week, day, hour, minute, second, millisecond. Day 0 is 30
    // December 1899, and the fraction is the time of day even for negative dates: -1.25 is day -1
    // at 06:00, not a quarter day before it.
    const Case cases[] = {
        {{2000, 1, 6, 1, 0, 0, 0, 0}, 36526.0},
        {{1899, 12, 6, 30, 0, 0, 0, 0}, 0.0},
        {{1899, 12, 5, 29, 6, 0, 0, 0}, -1.25},
        {{1900, 1, 1, 1, 12, 0, 0, 0}, 2.5},
        {{2026, 12, 6, 12, 13, 31, 29, 500}, 46368.0 + (13 * 3600 + 31 * 60 + 29.5) / 86400.0},
    };
    for (const Case& c : cases) {
        DATE d = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &d));
        // The tolerance of 1e-9 days is under a tenth of a millisecond.
        EXPECT_NEAR(d, c.date, 1e-9) << c.st.wYear;
        SYSTEMTIME back{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
        // The structure is eight WORDs without padding, so memcmp is exact; it also checks the
        // computed day of the week.
        EXPECT_EQ(std::memcmp(&back, &c.st, sizeof back), 0) << c.st.wYear << " " << back.wDay << " " << back.wHour;
    }
    SYSTEMTIME bad{2000, 2, 0, 30, 0, 0, 0, 0};
    DATE d;
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));

    SYSTEMTIME epoch{1970, 1, 4, 1, 0, 0, 0, 0};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&epoch, &ft));
    // FILETIME counts steps of 100 ns from 1601: 11644473600 seconds up to 1970, times 10000000.
    EXPECT_EQ(fileTimeValue(ft), 116444736000000000ull);
    SYSTEMTIME st{};
    FILETIME zero{0, 0};
    ASSERT_TRUE(FileTimeToSystemTime(&zero, &st));
    EXPECT_EQ(st.wYear, 1601);
    EXPECT_EQ(st.wDayOfWeek, 1);  // a Monday
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    FILETIME local{}, utc{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&now, &local));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
    // Going there and back must cancel out, which can be checked without knowing the time zone of
    // the machine.
    EXPECT_EQ(fileTimeValue(utc), fileTimeValue(now));
}

TEST(TaskMemory, AllocReallocFree) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(4));
    ASSERT_TRUE(p);
    // The last byte of the small block is marked to show that the contents survive the growth,
    // even if the block moves.
    p[3] = 'x';
    p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
    ASSERT_TRUE(p);
    EXPECT_EQ(p[3], 'x');
    CoTaskMemFree(p);
    CoTaskMemFree(nullptr);
}
