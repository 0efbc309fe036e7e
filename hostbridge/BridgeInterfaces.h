// The interfaces of the sequence object, the UV acquisition writer, the
// instrument method header object and the audit database object, in vtable
// order after IDispatch.
#pragma once
#include <span>

#include "hostbridge/MbsTypes.h"
#include "platform/com/dispatch.h"

using LPWSTR = OLECHAR*;
using DATE = double;

namespace zx::com::detail {
// The enum travels as a 32-bit integer, VT_I4, so a dispatch member such as OpenDatabase can
// declare MBS_TableType itself instead of a LONG that it would have to cast.
template <>
struct ArgBinder<MBS_TableType> : ValueBinder<MBS_TableType, VT_I4, FieldI4> {};
}  // namespace zx::com::detail

// The sequence object's row and file accessors, once for the interface and
// its implementation: P(name, type) a property, I(name, index, type) an
// indexed one.
#define HB_SEQ_ACCESSORS(P, I) \
    P(BracketType, LONG) \
    P(ColumnConfig, LONG) \
    I(ColumnWidth, short, short) \
    I(TypeToColumnPosition, LONG, short) \
    I(UserLabel, LONG, BSTR) \
    P(TrayConfiguration, BSTR) \
    P(ProcessingMode, LONG) \
    P(NumSeqRows, LONG) \
    P(CurrentSeqRow, LONG) \
    P(Revision, LONG) \
    P(Row, LONG) \
    P(SampleType, LONG) \
    P(CalLevel, BSTR) \
    P(SampleName, BSTR) \
    P(SampleID, BSTR) \
    P(Comment, BSTR) \
    I(UserText, LONG, BSTR) \
    P(InstMethodFile, BSTR) \
    P(ProcMethodFile, BSTR) \
    P(RawFile, BSTR) \
    P(Path, BSTR) \
    P(CalibrationFile, BSTR) \
    P(Vial, BSTR) \
    P(InjectionVolume, double) \
    P(SampleWeight, double) \
    P(SampleVolume, double) \
    P(ISTDAmount, double) \
    P(DilutionFactor, double) \
    P(Barcode, BSTR) \
    P(BarcodeStatus, LONG)

// A property of the sequence object: get, then put.
#define HB_SEQ_PROPERTY(Name, Type)              \
    virtual HRESULT get_##Name(Type* p) = 0;     \
    virtual HRESULT put_##Name(Type value) = 0;
// The index stands before the value in both directions: I(ColumnWidth, short, short) becomes
// get_ColumnWidth(short, short*) followed by put_ColumnWidth(short, short).
#define HB_SEQ_INDEXED(Name, Index, Type)                  \
    virtual HRESULT get_##Name(Index i, Type* p) = 0;      \
    virtual HRESULT put_##Name(Index i, Type value) = 0;

// sequence object
struct IXSequence : IDispatch {
    // A client that asked for this IID calls by slot position, so under the same IID no member may
    // be added in between, removed, reordered or given another signature.
    static constexpr IID iid = zx::com::guid("{9B3818D1-6C97-47AB-ADFF-DA521B07ADC0}");
    // Static, so it takes no slot in the vtable and may stand before the first virtual member.
    static std::span<const zx::com::DispMember> dispatchMembers();

    // A BSTR carries its length in front of the text, while the LPWSTR of Open2 ends at its
    // terminator. A plain wide string must therefore go to Open2 and not here.
    virtual HRESULT Open(BSTR bstrFileName, LONG bReadOnly) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT Save() = 0;
    virtual HRESULT SaveAs(BSTR bstrFileName) = 0;
    // By the COM rule for out parameters, a BSTR handed back through the pointer belongs to the
    // caller, who frees it.
    virtual HRESULT GetFileName(BSTR* p) = 0;
    virtual HRESULT get_IsError(LONG* p) = 0;
    virtual HRESULT get_IsNewFile(LONG* p) = 0;
    virtual HRESULT GetErrorCode(LONG* p) = 0;
    virtual HRESULT GetVersionNumber(LONG* p) = 0;
    virtual HRESULT GetCreatorID(BSTR* p) = 0;
    // DATE is a mere alias of double here, so the compiler cannot tell a time from a volume or a
    // weight. As an automation date it counts days, with the time of day in the fraction: 0.25
    // adds six hours.
    virtual HRESULT GetCreationDate(DATE* p) = 0;
    virtual HRESULT GetLastModificationDate(DATE* p) = 0;
    virtual HRESULT GetLastModifierID(BSTR* p) = 0;
    virtual HRESULT GetErrorMessage(BSTR* p) = 0;
    virtual HRESULT GetWarningMessage(BSTR* p) = 0;
    // The list's 30 entries take 60 slots, get before put, which puts Open2 75 slots after Open.
    // The order of the list is therefore vtable order too, and an entry added in its middle would
    // shift all that follows.
    HB_SEQ_ACCESSORS(HB_SEQ_PROPERTY, HB_SEQ_INDEXED)
    virtual HRESULT Open2(LPWSTR szPath, LONG bReadOnly) = 0;
    virtual HRESULT get_MaxUserFields(LONG* p) = 0;
    virtual HRESULT Create(BSTR bstrFileName) = 0;
    virtual HRESULT Create2(LPWSTR szFileName) = 0;
    virtual HRESULT get_MaxExtraFields(LONG* p) = 0;
    // The two Extra pairs are written out here because they follow get_MaxExtraFields in the
    // vtable; moved into the shared list, they would land ahead of Open2.
    HB_SEQ_INDEXED(ExtraLabel, LONG, BSTR)
    HB_SEQ_INDEXED(ExtraText, LONG, BSTR)
    virtual HRESULT CreateNew() = 0;
};

#undef HB_SEQ_PROPERTY
#undef HB_SEQ_INDEXED

// UV acquisition writer
struct IXVirUV : IDispatch {
    static constexpr IID iid = zx::com::guid("{566C778B-295D-47C6-96B4-C979BAB02ED4}");
    static std::span<const zx::com::DispMember> dispatchMembers();

    virtual HRESULT Create(LPWSTR szFileName) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetFileName(BSTR* p) = 0;
    virtual HRESULT get_IsError(LONG* p) = 0;
    virtual HRESULT get_ErrorCode(LONG* p) = 0;
    virtual HRESULT get_IsValid(LONG* p) = 0;
    virtual HRESULT WriteErrorLog(float fTime, LPWSTR szError) = 0;
    virtual HRESULT WriteInstID(LPWSTR szName, LPWSTR szModel, LPWSTR szSerialNumber, LPWSTR szSoftwareRev,
                                LPWSTR szLabel1, LPWSTR szLabel2, LPWSTR szLabel3, LPWSTR szLabel4) = 0;
    virtual HRESULT WriteRunHeaderInfo(double dExpectedRunTime) = 0;
    virtual HRESULT WriteData(unsigned char* pcData, LONG nDataSize, MBS_PacketTypes eType, LONG nDataLen) = 0;
    virtual HRESULT WriteScanIndex(MBS_UVScanIndex* pIndex) = 0;
};

// instrument method header object; Open3 and SaveAs take the root storage
// (a zx::IStorage*) behind the pointer argument.
struct IXInstMethod : IDispatch {
    static constexpr IID iid = zx::com::guid("{281D5FD2-FB37-460B-AC20-19B988893163}");
    static std::span<const zx::com::DispMember> dispatchMembers();

    virtual HRESULT Open(BSTR szFileName) = 0;
    virtual HRESULT Open2(LPWSTR szFileName) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT Save() = 0;
    // ULONG* hides the storage type from the compiler, so a pointer to something else compiles
    // here without a word.
    virtual HRESULT Open3(ULONG* pdwRootStorage) = 0;
    // Takes a storage, where SaveAs of the sequence object takes a file name.
    virtual HRESULT SaveAs(ULONG* pdwRootStorage) = 0;
};

// audit database object
struct IRellixAuditDB : IDispatch {
    static constexpr IID iid = zx::com::guid("{558E772A-49AF-4E09-BB92-06946E024233}");
    static std::span<const zx::com::DispMember> dispatchMembers();

    // Close comes first because of its slot, not because of any order of calls.
    virtual HRESULT Close() = 0;
    virtual HRESULT OpenDatabase(BSTR pDatabasePath, MBS_TableType eType, LONG bCreate) = 0;
    virtual HRESULT GetDatabaseFileName(BSTR* pDatabaseFileName) = 0;
    virtual HRESULT DeleteDatabase() = 0;
    // Fourteen texts of one type, told apart by position alone: the old and new row are the fifth
    // and sixth, the old and new value the eighth and ninth. The compiler notices no swap.
    virtual HRESULT AppendRecord(BSTR pUser_ID, BSTR pUser_Name, BSTR pComputer_Name, BSTR pChange_Type,
                                 BSTR pOld_Row, BSTR pNew_Row, BSTR pItem_being_changed, BSTR pOld_value,
                                 BSTR pNew_value, BSTR pdata_ID1, BSTR pdata_ID2, BSTR pdata_ID3, BSTR pdata_ID4,
                                 BSTR pdata_ID5) = 0;
    virtual HRESULT ResetAuditLogDatabase(BSTR* pDataBaseFile) = 0;
    virtual HRESULT GetTotalNumberOfRecords(LONG* plNumRecords) = 0;
    virtual HRESULT TrimRecords(LONG lNumRetainedRecords) = 0;
    virtual HRESULT TrackFile(BSTR pFilePath) = 0;
    virtual HRESULT get_CompliantModeOn(LONG* pVal) = 0;
};
