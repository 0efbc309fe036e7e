// Members that take enumerations, arrays, byte buffers and plain records,
// called by DISPID.
#include <gtest/gtest.h>

#include "platform/com/dispatch.h"

using namespace zx::com;

namespace {

// Drives a small IWriter implementation through dispInvoke to check how VARIANT arguments become
// C++ parameters. Each test makes a Writer, hands its arguments to invoke in declaration order,
// and then looks at the HRESULT, the returned value and what the Writer recorded. The tests name
// members by the DISPIDs in kMembers, so the two must change together.
enum PacketKind : int32_t { kPlain = 0, kProfile = 3 };

// Travels as raw memory, so a caller's buffer must match sizeof including padding: 24 bytes on a
// usual 64-bit layout, although the fields add up to 16.
struct Record {
    int32_t scan;
    double time;
    uint32_t flags;
};

struct IWriter : IUnknown {
    virtual HRESULT Put(BYTE* data, LONG size, PacketKind kind) = 0;
    virtual HRESULT Sum(SAFEARRAY* values, double* total) = 0;
    virtual HRESULT Make(LONG n, SAFEARRAY** out) = 0;
    virtual HRESULT Stamp(Record* rec) = 0;
    static std::span<const DispMember> dispatchMembers();
};

const DispMember kMembers[] = {
    dispMethod<&IWriter::Put>(1, "Put"),
    dispMethod<&IWriter::Sum>(2, "Sum"),
    dispMethod<&IWriter::Make>(3, "Make"),
    dispMethod<&IWriter::Stamp>(4, "Stamp"),
};
std::span<const DispMember> IWriter::dispatchMembers() { return kMembers; }

// Lives on the stack of a test, so the reference counts are constants and Release deletes nothing.
struct Writer : IWriter {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Put(BYTE* data, LONG size, PacketKind kind) override {
        // Relies on the binder having compared size with the array beforehand; a negative or too
        // large size must not get here.
        got.assign(data, data + size);
        lastKind = kind;
        return S_OK;
    }
    HRESULT Sum(SAFEARRAY* values, double* total) override {
        *total = 0;
        const LONG n = vectorLength(values);
        // Reads the elements as doubles without looking at their type, so the array has to be
        // VT_R8.
        for (LONG i = 0; i < n; ++i) *total += static_cast<double*>(values->pvData)[i];
        return S_OK;
    }
    HRESULT Make(LONG n, SAFEARRAY** out) override {
        *out = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(n));
        for (LONG i = 0; i < n; ++i) static_cast<LONG*>((*out)->pvData)[i] = i * i;
        return S_OK;
    }
    HRESULT Stamp(Record* rec) override {
        seen = *rec;
        // Changes the record after saving it, so seen keeps the old flags while the caller's
        // buffer gets the new ones.
        rec->flags |= 0x100;
        return S_OK;
    }
    std::vector<BYTE> got;
    PacketKind lastKind = kPlain;
    Record seen{};
};

// Takes the arguments in declaration order and reverses them, because DISPPARAMS lists the last
// argument first. args is passed by value, so the caller's vector stays as it was.
HRESULT invoke(Writer& w, DISPID id, std::vector<Variant> args, VARIANT* result = nullptr) {
    std::reverse(args.begin(), args.end());
    DISPPARAMS dp{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    return dispInvoke(IWriter::dispatchMembers(), static_cast<IWriter*>(&w), id, DISPATCH_METHOD, &dp, result,
                      nullptr, nullptr);
}

Variant bytes(std::initializer_list<BYTE> b) {
    Variant v;
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(b.size()));
    std::copy(b.begin(), b.end(), static_cast<BYTE*>(v.parray->pvData));
    return v;
}

Variant i4(LONG x) { return variantI4(x); }

}  // namespace

TEST(Binder, ByteBufferWithItsLengthAndAnEnumeration) {
    Writer w;
    // The length may be smaller than the array: 3 of the 4 bytes reach the member.
    EXPECT_EQ(invoke(w, 1, {bytes({1, 2, 3, 4}), i4(3), i4(kProfile)}), S_OK);
    EXPECT_EQ(w.got, (std::vector<BYTE>{1, 2, 3}));
    EXPECT_EQ(w.lastKind, kProfile);
    // A length beyond the buffer is refused instead of read past its end.
    w.got.clear();
    EXPECT_EQ(invoke(w, 1, {bytes({1, 2}), i4(3), i4(kPlain)}), E_INVALIDARG);
    EXPECT_EQ(invoke(w, 1, {bytes({1, 2}), i4(-1), i4(kPlain)}), E_INVALIDARG);
    EXPECT_TRUE(w.got.empty());
    // A plain number is no byte buffer, so the type is refused even though the length 0 would fit.
    EXPECT_EQ(invoke(w, 1, {i4(5), i4(0), i4(kPlain)}), DISP_E_TYPEMISMATCH);
}

TEST(Binder, ArraysInAndAsTheReturnValue) {
    Writer w;
    Variant values;
    values.vt = VT_ARRAY | VT_R8;
    values.parray = SafeArrayCreateVector(VT_R8, 0, 3);
    double* d = static_cast<double*>(values.parray->pvData);
    d[0] = 1.5, d[1] = 2, d[2] = -0.5;
    Variant r;
    // The caller leaves out the trailing out-parameter, and its value arrives in r: 1.5 + 2 - 0.5
    // = 3.
    ASSERT_EQ(invoke(w, 2, {values}, &r), S_OK);
    EXPECT_EQ(r.dblVal, 3.0);
    ASSERT_EQ(invoke(w, 3, {i4(4)}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(vectorLength(r.parray), 4);
    // Make fills in squares, so the last of the four elements is 3 * 3 = 9.
    EXPECT_EQ(static_cast<LONG*>(r.parray->pvData)[3], 9);
    Variant none;
    EXPECT_EQ(invoke(w, 2, {i4(1)}, &none), DISP_E_TYPEMISMATCH);
}

TEST(Binder, RecordsTravelAsBytesOfTheirSize) {
    Writer w;
    Record rec{42, 1.25, 1};
    Variant v;
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, sizeof rec);
    std::memcpy(v.parray->pvData, &rec, sizeof rec);
    // By reference the member's change comes back.
    SAFEARRAY* psa = v.parray;
    // ref borrows the array through psa while v goes on owning it; ref is therefore emptied after
    // the call.
    Variant ref;
    ref.vt = VT_ARRAY | VT_UI1 | VT_BYREF;
    ref.pparray = &psa;
    ASSERT_EQ(invoke(w, 4, {ref}), S_OK);
    ref.vt = VT_EMPTY;
    EXPECT_EQ(w.seen.scan, 42);
    EXPECT_EQ(w.seen.time, 1.25);
    Record back;
    std::memcpy(&back, psa->pvData, sizeof back);
    // The original flag 1 combined with 0x100 gives 0x101, which proves that the write came back
    // to the caller's bytes.
    EXPECT_EQ(back.flags, 0x101u);
    // A buffer of another size is no such record.
    EXPECT_EQ(invoke(w, 4, {bytes({1, 2, 3})}), DISP_E_TYPEMISMATCH);
}
