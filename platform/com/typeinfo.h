// Type information: what a host reads of an object's interfaces to bind to
// them by name. A class names its interfaces (the default one and its
// event source); an interface lists its members by DISPID with their names
// and invoke kinds, and, where it describes them, their parameter types
// (an event interface always does, so that a host can take its events).
//
// An object answers it through IDispatch::GetTypeInfo (its dispatch
// interface) and IProvideClassInfo::GetClassInfo (its class); each type
// leads to the library that holds it, with the library's other types (its
// enumerations among them). The descriptions are answered by value: there
// is nothing to release.
#pragma once
#include "platform/com/dispatch.h"

enum TYPEKIND { TKIND_ENUM = 0, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS };

enum INVOKEKIND { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8 };

// Flags of a class's interfaces (GetImplTypeFlags).
constexpr INT IMPLTYPEFLAG_FDEFAULT = 0x1;
constexpr INT IMPLTYPEFLAG_FSOURCE = 0x2;

using HREFTYPE = DWORD;

struct TYPEATTR {
    GUID guid;
    TYPEKIND typekind;
    WORD cFuncs;      // members (functions and property accessors)
    WORD cVars;       // enumeration constants
    WORD cImplTypes;  // a class's interfaces
    WORD wMajorVerNum;
    WORD wMinorVerNum;
};

constexpr int kMaxDescribedParams = 8;

struct FUNCDESC {
    MEMBERID memid;
    INVOKEKIND invkind;
    // The parameter count and types; -1 when the member's parameters are
    // not described (it is still called by name with its arguments).
    SHORT cParams;
    VARTYPE params[kMaxDescribedParams];
};

struct ITypeLib;

struct ITypeInfo : IUnknown {
    static constexpr IID iid = zx::com::guid("{00020401-0000-0000-C000-000000000046}");
    virtual HRESULT GetTypeAttr(TYPEATTR* attr) = 0;
    // TYPE_E_ELEMENTNOTFOUND past the last member.
    virtual HRESULT GetFuncDesc(UINT index, FUNCDESC* desc) = 0;
    // An enumeration's constant: its name and value.
    virtual HRESULT GetVarDesc(UINT index, BSTR* name, LONG* value) = 0;
    // names[0] the member's name, then its parameters' names (up to max).
    virtual HRESULT GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) = 0;
    // Names looked up without case; DISP_E_UNKNOWNNAME for an unknown one.
    virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
    // A class's interfaces: the reference of the index-th, its flags, and
    // the type information a reference stands for.
    virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) = 0;
    virtual HRESULT GetImplTypeFlags(UINT index, INT* flags) = 0;
    virtual HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) = 0;
    // The name of the type (memid MEMBERID_NIL) or of a member.
    virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* name) = 0;
    // The library that holds the type, and the type's index in it.
    virtual HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) = 0;
};

struct ITypeLib : IUnknown {
    static constexpr IID iid = zx::com::guid("{00020402-0000-0000-C000-000000000046}");
    virtual UINT GetTypeInfoCount() = 0;
    // TYPE_E_ELEMENTNOTFOUND past the last type.
    virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
    // A class or interface by its id.
    virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
    virtual HRESULT GetLibAttr(GUID* libid, WORD* major, WORD* minor) = 0;
    // The library's name (index -1) or the name of its index-th type.
    virtual HRESULT GetDocumentation(INT index, BSTR* name) = 0;
};

constexpr MEMBERID MEMBERID_NIL = -1;

#ifndef TYPE_E_ELEMENTNOTFOUND
#define TYPE_E_ELEMENTNOTFOUND ZX_HR(0x8002802B)
#endif
#ifndef TYPE_E_LIBNOTREGISTERED
#define TYPE_E_LIBNOTREGISTERED ZX_HR(0x8002801D)
#endif
#ifndef TYPE_E_CANTLOADLIBRARY
#define TYPE_E_CANTLOADLIBRARY ZX_HR(0x80029C4A)
#endif

// A registered type library, by its id and version. A server module that
// registers one (ServerModule with a TypeLibEntry) writes
//   TypeLib\{libid}\<major>.<minor>\<lcid>\linux = path of the module
// (version numbers in hexadecimal, lcid 0 for every locale), and serves the
// library through its export DllGetTypeLib, the counterpart of a library
// stored in the module's resources. The version taken is major.minor when it
// is registered, else the highest registered minor above minor with the same
// major; the locale's own entry is taken before its primary language's and
// before 0. The module is loaded as an in-process server's is and stays
// loaded while the library or any of its types lives.
// TYPE_E_LIBNOTREGISTERED when no such version (or locale) is registered,
// TYPE_E_CANTLOADLIBRARY when its module cannot be loaded, serves no type
// library or serves another one.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib);

// The export of a module that holds a type library.
extern "C" HRESULT DllGetTypeLib(ITypeLib** lib);

struct IProvideClassInfo : IUnknown {
    static constexpr IID iid = zx::com::guid("{B196B283-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;
};
