// The client of the compliance-records service ("CFRDBService.CFRRecords.1"),
// an out-of-process component reached by ProgID. The service's interface is
// a dual interface; the client calls it by dispatch, by the member names
// RegisterAppSession, CommitAllRecords and LogFileTrackingRecord, so that
// the call crosses to a local server unchanged.
//
// A file-tracking record is one text: each field as name "||" value, the
// fields joined by "!!", the last followed by "~|~". Values are escaped so
// that no value can end a field or a record: '~' is written "~t", '!' "~e"
// and '|' "~p" (a value without those characters is written as it is).
#pragma once
#include <cstdint>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/server.h"

namespace hostbridge {

// The service's interface.
struct ICFRRecords : IDispatch {
    static constexpr IID iid = zx::com::guid("{074FFEF1-7FEF-4201-88DC-6754A3592100}");
};

inline constexpr const char* kComplianceProgId = "CFRDBService.CFRRecords.1";
inline constexpr const char* kAllowEmptyKey = "Software\\Brenmoor\\Vantoram\\Global";
inline constexpr const char* kAllowEmptyValue = "Allow Empty Strings in RegisterAppSession";

// The service's codes.
inline constexpr HRESULT CFR_E_CONNECTION_FAILED = ZX_HR(0x80002102);
inline constexpr HRESULT CFR_E_GENERAL_ERROR = ZX_HR(0x80002104);
inline constexpr HRESULT CFR_E_CONFIG_OR_CONNECTION = ZX_HR(0x80002107);
inline constexpr HRESULT CFR_E_NO_CONFIGURATION = ZX_HR(0x80002110);

struct FileTrackingRecord {
    uint32_t ComputerId = 0, UserId = 0, ApplicationId = 0, DatasetID = 0, FileId = 0, FileStatus = 0, CRC = 0;
    std::u16string FileName, FilePath, Comments, FileRefNumber, UserName, UserFullName, ComputerName,
        ApplicationName, DatasetName;
};

// The record as the service's text (see above).
std::u16string FileTrackingText(const FileTrackingRecord& r);
// Escapes and unescapes one value of such a text.
std::u16string EscapeTrackingValue(std::u16string_view value);
std::u16string UnescapeTrackingValue(std::u16string_view value);

class CCFRUtil {
public:
    CCFRUtil();
    ~CCFRUtil();
    CCFRUtil(const CCFRUtil&) = delete;
    CCFRUtil& operator=(const CCFRUtil&) = delete;

    HRESULT Init();
    HRESULT ConnectDBService();
    HRESULT RegisterAppSession(const char16_t* computer, const char16_t* user, const char16_t* fullName,
                               const char16_t* application, const char16_t* extra1, const char16_t* extra2,
                               const char16_t* extra3, const char16_t* extra4, const char16_t* extra5);
    HRESULT CommitAllRecords(const std::u16string& first, const std::u16string& second);
    HRESULT LogFileTrackingRecord(const FileTrackingRecord& record);
    // The name of a service code; empty for any other code.
    static std::string GetServiceErrorName(HRESULT code);

    bool connected() const { return service_ != nullptr; }
    const std::string& lastErrorText() const { return lastErrorText_; }
    HRESULT lastErrorCode() const { return lastErrorCode_; }

private:
    void record(HRESULT code, const std::string& text);
    void clearError();
    // Calls a member of the service by name; the arguments in order.
    HRESULT call(const char* name, VARIANT* args, unsigned count);

    // The service's interface in process; over the bus, the proxy's IDispatch.
    IDispatch* service_ = nullptr;
    HRESULT comResult_ = S_OK;
    std::string lastErrorText_;
    HRESULT lastErrorCode_ = S_OK;
};

}  // namespace hostbridge
