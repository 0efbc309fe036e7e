// The sequence object, the UV acquisition writer, the instrument method
// header object and the audit database object.
#pragma once
#include <memory>
#include <string>

#include "hostbridge/CFRUtil.h"
#include "hostbridge/Frame.h"
#include "hostbridge/Objects.h"
#include "hostbridge/hostfile/auditdb.h"
#include "hostbridge/hostfile/instmethod.h"
#include "hostbridge/hostfile/sequence.h"
#include "hostbridge/hostfile/uv.h"

namespace hostbridge {
// Codes of the sequence object.
inline constexpr HRESULT HB_E_NO_SEQUENCE = ZX_HR(0x80002201);
// The top bit is set, so FAILED() is true for it, as for the other codes of this list. The range
// 0x800022xx keeps clear of the compliance service's 0x800021xx, so a code tells which side it
// came from.
inline constexpr HRESULT HB_E_SEQUENCE_READ_ONLY = ZX_HR(0x80002203);
inline constexpr HRESULT HB_E_NO_SEQ_ROW = ZX_HR(0x80002204);
inline constexpr HRESULT HB_E_FIELD_INDEX = ZX_HR(0x80002205);
inline constexpr HRESULT HB_E_COLUMN_INDEX = ZX_HR(0x80002206);
inline constexpr HRESULT HB_E_SEQUENCE_EXISTS = ZX_HR(0x80002207);
}  // namespace hostbridge

// The interface header undefines its macros of these names at its end, so the same
// HB_SEQ_ACCESSORS list now expands to overrides. The override keyword makes the compiler reject a
// declaration that has drifted from the interface.
#define HB_SEQ_PROPERTY(Name, Type)                 \
    HRESULT get_##Name(Type* p) override;           \
    HRESULT put_##Name(Type value) override;
#define HB_SEQ_INDEXED(Name, Index, Type)                 \
    HRESULT get_##Name(Index i, Type* p) override;        \
    HRESULT put_##Name(Index i, Type value) override;

// Sequences of the host: one open sequence file and one selected row.
class CXSequence final : public hostbridge::BridgeObject<IXSequence> {
public:
    using BridgeObject::BridgeObject;
    ~CXSequence() override;

    HRESULT Open(BSTR bstrFileName, LONG bReadOnly) override;
    HRESULT Close() override;
    HRESULT Save() override;
    HRESULT SaveAs(BSTR bstrFileName) override;
    HRESULT GetFileName(BSTR* p) override;
    HRESULT get_IsError(LONG* p) override;
    HRESULT get_IsNewFile(LONG* p) override;
    HRESULT GetErrorCode(LONG* p) override;
    HRESULT GetVersionNumber(LONG* p) override;
    HRESULT GetCreatorID(BSTR* p) override;
    HRESULT GetCreationDate(DATE* p) override;
    HRESULT GetLastModificationDate(DATE* p) override;
    HRESULT GetLastModifierID(BSTR* p) override;
    HRESULT GetErrorMessage(BSTR* p) override;
    HRESULT GetWarningMessage(BSTR* p) override;
    HB_SEQ_ACCESSORS(HB_SEQ_PROPERTY, HB_SEQ_INDEXED)
    HRESULT Open2(LPWSTR szPath, LONG bReadOnly) override;
    HRESULT get_MaxUserFields(LONG* p) override;
    HRESULT Create(BSTR bstrFileName) override;
    HRESULT Create2(LPWSTR szFileName) override;
    HRESULT get_MaxExtraFields(LONG* p) override;
    HB_SEQ_INDEXED(ExtraLabel, LONG, BSTR)
    HB_SEQ_INDEXED(ExtraText, LONG, BSTR)
    HRESULT CreateNew() override;

private:
    hostbridge::Frame seqFrame() const;
    hostbridge::Frame rowFrame() const;
    // The text to read is chosen by a pointer to member, so one body can serve many row
    // properties.
    HRESULT getRowText(std::string hostfile::CSeqRow::*field, BSTR* p);
    HRESULT putRowText(std::string hostfile::CSeqRow::*field, BSTR value);
    // T is deduced from the field and from p, and both must give the same type; a field whose type
    // only converts to that of p does not compile.
    template <class T>
    HRESULT getRowValue(T hostfile::CSeqRow::*field, T* p);
    // ok defaults to true, so a caller with no condition on the value can leave it out.
    template <class T>
    HRESULT putRowValue(T hostfile::CSeqRow::*field, T value, bool ok = true);
    HRESULT getHeaderText(std::string hostfile::CHeader::*field, BSTR* p);
    HRESULT getFileText(const std::string& (hostfile::CBaseIO::*get)() const, BSTR* p);
    // The header field is a 64-bit integer and DATE a floating-point day count, so the value needs
    // converting and not just copying.
    HRESULT getDate(uint64_t hostfile::CHeader::*field, DATE* p);
    HRESULT finishOpen(HRESULT failure);
    void reset();

    std::unique_ptr<hostfile::CSequence> seq_;
    // Not owned, and null while no row is selected. It must not outlive the sequence that holds
    // the row, so it has to be dropped whenever seq_ is replaced or released.
    hostfile::CSeqRow* row_ = nullptr;
    int32_t readOnly_ = 0;
    // Starts at -1, in step with the null row_, because 0 would be a usable index.
    int32_t rowIndex_ = -1;
};

#undef HB_SEQ_PROPERTY
#undef HB_SEQ_INDEXED

// UV acquisition writer.
class CXVirUV final : public hostbridge::BridgeObject<IXVirUV> {
public:
    using BridgeObject::BridgeObject;
    ~CXVirUV() override;

    HRESULT Create(LPWSTR szFileName) override;
    HRESULT Close() override;
    HRESULT GetFileName(BSTR* p) override;
    HRESULT get_IsError(LONG* p) override;
    HRESULT get_ErrorCode(LONG* p) override;
    HRESULT get_IsValid(LONG* p) override;
    HRESULT WriteErrorLog(float fTime, LPWSTR szError) override;
    HRESULT WriteInstID(LPWSTR szName, LPWSTR szModel, LPWSTR szSerialNumber, LPWSTR szSoftwareRev, LPWSTR szLabel1,
                        LPWSTR szLabel2, LPWSTR szLabel3, LPWSTR szLabel4) override;
    HRESULT WriteRunHeaderInfo(double dExpectedRunTime) override;
    HRESULT WriteData(unsigned char* pcData, LONG nDataSize, MBS_PacketTypes eType, LONG nDataLen) override;
    HRESULT WriteScanIndex(MBS_UVScanIndex* pIndex) override;

private:
    // Empty in a new object. A client is free to call a Write method before Create or after Close,
    // so code that reaches through this pointer has to test it first.
    std::unique_ptr<hostfile::CVirtualUV> writer_;
};

// Header of instrument method files.
class CXInstMethod final : public hostbridge::BridgeObject<IXInstMethod> {
public:
    using BridgeObject::BridgeObject;
    ~CXInstMethod() override;

    HRESULT Open(BSTR szFileName) override;
    HRESULT Open2(LPWSTR szFileName) override;
    HRESULT Close() override;
    HRESULT Save() override;
    HRESULT Open3(ULONG* pdwRootStorage) override;
    HRESULT SaveAs(ULONG* pdwRootStorage) override;

private:
    // Takes the method by value, so ownership passes at the call: the caller has to move its
    // pointer in and has nothing left to release, whether attach succeeds or fails.
    HRESULT attach(std::unique_ptr<hostfile::CInstMethod> method);
    void detach();
    std::unique_ptr<hostfile::CInstMethod> method_;
};

// Audit database ("Hostbridge.RellixAuditDB.1").
class CXBrenmoorDB final : public hostbridge::BridgeObject<IRellixAuditDB> {
public:
    // Declared here, while the other three classes inherit the constructors of BridgeObject. The
    // outer object is the one that aggregates this one, and is null when there is none.
    CXBrenmoorDB(IUnknown* outer, zx::com::ModuleLock* module);
    ~CXBrenmoorDB() override;

    HRESULT Close() override;
    HRESULT OpenDatabase(BSTR pDatabasePath, MBS_TableType eType, LONG bCreate) override;
    HRESULT GetDatabaseFileName(BSTR* pDatabaseFileName) override;
    HRESULT DeleteDatabase() override;
    HRESULT AppendRecord(BSTR pUser_ID, BSTR pUser_Name, BSTR pComputer_Name, BSTR pChange_Type, BSTR pOld_Row,
                         BSTR pNew_Row, BSTR pItem_being_changed, BSTR pOld_value, BSTR pNew_value, BSTR pdata_ID1,
                         BSTR pdata_ID2, BSTR pdata_ID3, BSTR pdata_ID4, BSTR pdata_ID5) override;
    HRESULT ResetAuditLogDatabase(BSTR* pDataBaseFile) override;
    HRESULT GetTotalNumberOfRecords(LONG* plNumRecords) override;
    HRESULT TrimRecords(LONG lNumRetainedRecords) override;
    HRESULT TrackFile(BSTR pFilePath) override;
    HRESULT get_CompliantModeOn(LONG* pVal) override;

    // The compliance client (for its diagnostic record).
    const hostbridge::CCFRUtil& complianceClient() const { return cfr_; }

private:
    std::unique_ptr<hostfile::CBrenmoorDatabase> db_;
    MBS_TableType tableType_ = eMBS_Default;
    // Held by value, so each audit object initialises COM on the thread that creates it and should
    // be destroyed on that same thread to keep the count balanced. Members are destroyed in
    // reverse order, so this client lets go of the service and of COM before db_ is destroyed.
    hostbridge::CCFRUtil cfr_;
    // Kept in UTF-16, the form RegisterAppSession takes, so they can be passed on without
    // conversion.
    std::u16string userName_, computerName_, userFullName_, applicationName_;
    // Starts at 0 because constructing cfr_ only initialises COM; registering a session is a
    // separate call that can fail.
    int32_t sessionRegistered_ = 0;
    // Starts at 1, so the mode counts as on until something turns it off.
    int32_t compliantMode_ = 1;
};
