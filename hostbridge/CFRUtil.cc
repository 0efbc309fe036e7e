/*
 * Talks to the compliance-records service through COM: it registers an application session,
 * commits records and logs file-tracking records. The constructor initialises COM and keeps the
 * outcome in comResult_, without which ConnectDBService refuses to look for the service. The
 * interface found is kept in service_ until the destructor; RegisterAppSession and
 * LogFileTrackingRecord connect on demand, while CommitAllRecords needs a connection made before.
 * Requests pack their arguments into VARIANTs and go through call, which finds the member by name
 * and invokes it. Failures come back as an HRESULT, most of them also kept as the last error code
 * and text.
 */
#include "hostbridge/CFRUtil.h"

#include <array>

#include "platform/base/registry.h"
#include "platform/base/text.h"

namespace hostbridge {

namespace {

struct ServiceCode {
    HRESULT code;
    const char* name;
};
// GetServiceErrorName searches this table for names to put into error texts. Four of the codes,
// 0x80002102, 0x80002104, 0x80002107 and 0x80002110, also have constants in the header, and the
// two places must be kept equal by hand.
constexpr ServiceCode kServiceCodes[] = {
    {ZX_HR(0x80002101), "cl_DB_SERVICE_NULL_POINTER"},
    {ZX_HR(0x80002102), "cl_DB_SERVICE_CONNECTION_FAILED"},
    {ZX_HR(0x80002103), "cl_DB_SERVICE_FAILED_TO_OPEN_SOURCE"},
    {ZX_HR(0x80002104), "cl_DB_SERVICE_GENERAL_ERROR"},
    {ZX_HR(0x80002105), "cl_DB_SERVICE_INVALID_RECORD"},
    {ZX_HR(0x80002106), "cl_DB_SERVICE_SQL_SYNTAX_ERROR"},
    {ZX_HR(0x80002107), "cl_DB_SERVICE_CONFIG_OR_CONNECTION_ERROR"},
    {ZX_HR(0x80002110), "cl_DB_SERVICE_NO_CONFIGURATION"},
    {ZX_HR(0x80002111), "cl_DB_SERVICE_INVALID_INPUT"},
};

// The HRESULT form of the Win32 error "file not found": 0x8007 marks a Win32 code and the low word
// is the error number 2.
constexpr HRESULT kFileNotFound = ZX_HR(0x80070002);
constexpr size_t kMaxIdentityText = 128;
constexpr size_t kMaxExtraText = 255;

// The limit counts UTF-16 units: with a max of 128, a text of 130 units loses its last two and one
// of 128 stays whole. s must not be null, which RegisterAppSession makes sure of beforehand.
std::u16string cut(const char16_t* s, size_t max) {
    std::u16string t(s);
    if (t.size() > max) t.resize(max);
    return t;
}

std::u16string u16(std::string_view s) {
    return zx::toUtf16(s);
}

void appendNumber(std::u16string* out, uint32_t v) {
    *out += u16(std::to_string(v));
}

// The registry's permission to replace empty identity texts.
bool emptyStringsAllowed() {
    HKEY key = nullptr;
    if (zx::reg::openKey(HKEY_CURRENT_USER, kAllowEmptyKey, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, value = 0, size = sizeof value;
    LONG rc = zx::reg::queryValue(key, kAllowEmptyValue, &type, &value, &size);
    zx::reg::closeKey(key);
    // Anything but a nonzero REG_DWORD counts as no permission, so a missing value, a zero or a
    // string "1" leaves empty identity texts refused.
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
}

// A VARIANT holding a BSTR it owns.
void setText(VARIANT* v, std::u16string_view text) {
    // Overwrites v without freeing what it held, so v must be new or already cleared. The caller
    // frees the text with VariantClear.
    VariantInit(v);
    v->vt = VT_BSTR;
    v->bstrVal = zx::com::allocBstr(text);
}

}  // namespace

// Works in one pass over the original characters, so a '~' that an escape brings in is not escaped
// again: "a|b~" becomes "a~pb~t".
std::u16string EscapeTrackingValue(std::u16string_view value) {
    std::u16string out;
    out.reserve(value.size());
    for (char16_t c : value) {
        switch (c) {
        case u'~': out += u"~t"; break;
        case u'!': out += u"~e"; break;
        case u'|': out += u"~p"; break;
        default: out += c;
        }
    }
    return out;
}

// Takes each '~' together with the character after it, so "~tp" gives "~p" and not "|". Outside
// the three known letters the '~' is dropped and the character kept, and a '~' at the very end
// stays as it is.
std::u16string UnescapeTrackingValue(std::u16string_view value) {
    std::u16string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == u'~' && i + 1 < value.size()) {
            char16_t e = value[++i];
            out += e == u't' ? u'~' : e == u'e' ? u'!' : e == u'p' ? u'|' : e;
        } else {
            out += value[i];
        }
    }
    return out;
}

// The numbers come first and need no escaping, being digits only. A separator follows every field
// but DatasetName, which gets the end mark: a DatasetName of "A|B" closes the record as
// "DatasetName||A~pB~|~".
std::u16string FileTrackingText(const FileTrackingRecord& r) {
    const std::pair<const char*, uint32_t> numbers[] = {
        {"ComputerId", r.ComputerId}, {"UserId", r.UserId}, {"ApplicationId", r.ApplicationId},
        {"DatasetID", r.DatasetID},   {"FileId", r.FileId}, {"FileStatus", r.FileStatus},
        {"CRC", r.CRC}};
    // Points at the strings of r instead of copying them, so the table is good only while r lives.
    const std::pair<const char*, const std::u16string*> texts[] = {
        {"FileName", &r.FileName},         {"FilePath", &r.FilePath},
        {"Comments", &r.Comments},         {"FileRefNumber", &r.FileRefNumber},
        {"UserName", &r.UserName},         {"UserFullName", &r.UserFullName},
        {"ComputerName", &r.ComputerName}, {"ApplicationName", &r.ApplicationName},
        {"DatasetName", &r.DatasetName}};
    std::u16string out;
    for (const auto& [name, v] : numbers) {
        out += u16(name) + u"||";
        appendNumber(&out, v);
        out += u"!!";
    }
    for (size_t i = 0; i < std::size(texts); ++i) {
        out += u16(texts[i].first) + u"||" + EscapeTrackingValue(*texts[i].second);
        out += i + 1 < std::size(texts) ? u"!!" : u"~|~";
    }
    return out;
}

CCFRUtil::CCFRUtil() {
    HRESULT hr = CoInitialize(nullptr);
    // S_FALSE means that COM was already initialised on this thread. Such a call counts too and
    // has to be balanced, so it is folded into S_OK, the value the destructor tests.
    comResult_ = hr == S_FALSE ? S_OK : hr;
    if (FAILED(comResult_)) record(comResult_, "COM library failed to initialize properly\n");
}

CCFRUtil::~CCFRUtil() {
    // The service must be released before CoUninitialize, since its proxy cannot be used
    // afterwards. Setting the pointer to null keeps the last line from releasing it twice. A
    // failed CoInitialize must not be balanced, so that case skips this block.
    if (comResult_ == S_OK) {
        if (service_) service_->Release();
        service_ = nullptr;
        CoUninitialize();
    }
    if (service_) service_->Release();
}

void CCFRUtil::record(HRESULT code, const std::string& text) {
    lastErrorCode_ = code;
    lastErrorText_ = text;
}

void CCFRUtil::clearError() {
    lastErrorCode_ = S_OK;
    lastErrorText_.clear();
}

std::string CCFRUtil::GetServiceErrorName(HRESULT code) {
    for (const ServiceCode& c : kServiceCodes)
        if (c.code == code) return c.name;
    return {};
}

HRESULT CCFRUtil::Init() {
    return comResult_ == S_OK ? ConnectDBService() : comResult_;
}

HRESULT CCFRUtil::ConnectDBService() {
    if (comResult_ != S_OK) return comResult_;
    // An existing connection is reused without being tried, and the last error stays as it was. A
    // server that has gone away since then shows only when call fails.
    if (service_) return S_OK;
    clearError();
    try {
        // In-process or a local server: whichever is registered.
        zx::com::ComPtr<IUnknown> unknown;
        // Asks for IUnknown first, because which of the two interfaces the object offers is not
        // known until it exists.
        HRESULT hr = zx::com::createInstance(kComplianceProgId, nullptr,
                                             CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                                 CLSCTX_REMOTE_SERVER,
                                             IUnknown::iid, unknown.putVoid());
        if (SUCCEEDED(hr)) {
            void* p = nullptr;
            hr = unknown->QueryInterface(ICFRRecords::iid, &p);
            if (SUCCEEDED(hr)) {
                // A void pointer from QueryInterface must be cast to exactly the interface that
                // was asked for; the step to IDispatch is then an ordinary conversion. The
                // reference it carries now belongs to service_, while the local pointer drops its
                // own on return.
                service_ = static_cast<ICFRRecords*>(p);
            } else if (hr == E_NOINTERFACE) {
                // A local server's proxy offers the service's members by
                // dispatch only; that is all this client calls.
                hr = unknown->QueryInterface(IDispatch::iid, &p);
                if (SUCCEEDED(hr)) service_ = static_cast<IDispatch*>(p);
            }
        }
        if (hr == kFileNotFound)
            record(hr,
                   "Unable to connect to the compliance database.\nThis could be do to a missing executable or "
                   "improper registration.\nVerify that the Brenmoor Database Service is started.\n");
        else if (FAILED(hr))
            record(hr, "CCFRUtil::Init() - FAILED.\n");
        return hr;
    } catch (...) {
        record(E_FAIL, "CCFRUtil::ConnectDBService() - trapped an unknown exception.\n");
        return E_FAIL;
    }
}

// Needs a non-null service_, which each caller checks. The arguments stay the caller's: the copies
// made here are not cleared, so the caller has to clear its own after the call.
HRESULT CCFRUtil::call(const char* name, VARIANT* args, unsigned count) {
    std::u16string wide = u16(name);
    LPOLESTR names[] = {wide.data()};
    DISPID id = 0;
    HRESULT hr = service_->GetIDsOfNames(GUID{}, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    // The answer slot, by reference, after the caller's arguments.
    LONG answer = 0;
    std::vector<VARIANT> reversed(count + 1);
    reversed[0].vt = VT_I4 | VT_BYREF;
    reversed[0].plVal = &answer;
    // DISPPARAMS lists arguments last to first. With two arguments, args[0] goes to slot 2 and
    // args[1] to slot 1, which leaves slot 0 for the answer as the last parameter.
    for (unsigned i = 0; i < count; ++i) reversed[count - i] = args[i];
    DISPPARAMS params{reversed.data(), nullptr, count + 1, 0};
    EXCEPINFO excep{};
    zx::com::Variant result;
    hr = service_->Invoke(id, GUID{}, 0, DISPATCH_METHOD, &params, &result, &excep, nullptr);
    // The service's own code then sits in excep.scode, and RegisterAppSession compares against it,
    // for instance 0x80002110. An scode of S_OK becomes E_FAIL, so that a raised exception cannot
    // pass for success.
    if (hr == DISP_E_EXCEPTION) {
        hr = excep.scode != S_OK ? excep.scode : E_FAIL;
        if (excep.bstrDescription) lastErrorText_ += zx::com::bstrToUtf8(excep.bstrDescription);
    }
    // Frees the strings of excep, so it has to come after the description was read.
    ClearExcepInfo(&excep);
    return hr;
}

HRESULT CCFRUtil::RegisterAppSession(const char16_t* computer, const char16_t* user, const char16_t* fullName,
                                     const char16_t* application, const char16_t* extra1, const char16_t* extra2,
                                     const char16_t* extra3, const char16_t* extra4, const char16_t* extra5) {
    if (!service_) {
        HRESULT hr = ConnectDBService();
        if (FAILED(hr)) return hr;
    }
    clearError();
    const char16_t* extras[] = {extra1, extra2, extra3, extra4, extra5};
    // Checks all nine texts before using any, because building a string from a null pointer is
    // undefined.
    for (const char16_t* s : {computer, user, fullName, application, extra1, extra2, extra3, extra4, extra5}) {
        if (!s) {
            record(E_FAIL,
                   "CCFRUtil::RegisterAppSession() - One of the input parms was a NULL pointer, Registration Failed");
            return E_FAIL;
        }
    }
    std::u16string comp = cut(computer, kMaxIdentityText), usr = cut(user, kMaxIdentityText),
                   full = cut(fullName, kMaxIdentityText), app = cut(application, kMaxIdentityText);
    // The full name may be empty and is sent so; the other three may not. With the registry's
    // permission only the empty ones are replaced, and a given computer name stays beside
    // "TheUnknownUser".
    if (usr.empty() || comp.empty() || app.empty()) {
        if (!emptyStringsAllowed()) {
            record(E_FAIL, "CCFRUtil::RegisterAppSession() - one of more required strings was an empty string");
            return E_FAIL;
        }
        if (usr.empty()) usr = u"TheUnknownUser";
        if (comp.empty()) comp = u"TheUnknownComputer";
        if (app.empty()) app = u"TheUnknownApp";
    }
    // Holds five elements even when the extra texts are empty. Until args[4] takes the array over,
    // a failing step has to destroy it by hand.
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 5);
    if (!array) return E_OUTOFMEMORY;
    for (LONG i = 0; i < 5; ++i) {
        zx::com::Bstr text(cut(extras[i], kMaxExtraText));
        BSTR element = text.get();
        if (FAILED(SafeArrayPutElement(array, &i, &element))) {
            SafeArrayDestroy(array);
            return E_OUTOFMEMORY;
        }
    }
    std::array<VARIANT, 5> args;
    setText(&args[0], comp);
    setText(&args[1], usr);
    setText(&args[2], full);
    setText(&args[3], app);
    VariantInit(&args[4]);
    args[4].vt = VT_ARRAY | VT_BSTR;
    args[4].parray = array;
    HRESULT hr = call("RegisterAppSession", args.data(), 5);
    // Also frees the array and its strings, which args[4] owns by now. Running before the test of
    // hr, it covers success and failure alike.
    for (VARIANT& v : args) VariantClear(&v);
    if (FAILED(hr)) {
        std::string detail;
        if (hr == CFR_E_NO_CONFIGURATION) {
            detail = "Auditing has not been configured on this computer\n";
        } else if (hr == CFR_E_CONFIG_OR_CONNECTION) {
            detail = "Unable to connect to the compliance database.\nRegisterAppSession() reported a Database "
                     "Configuration problem.\n";
        } else if (hr == CFR_E_GENERAL_ERROR) {
            detail = "The application has failed to connect to the compliance database.\nThe Database Service "
                     "reported a General Error code.\n";
        } else {
            detail = "The application has failed to connect to the compliance database.\n";
            // Codes without a sentence of their own get the table's name: 0x80002106 adds
            // "cl_DB_SERVICE_SQL_SYNTAX_ERROR", while a code outside the table adds nothing.
            std::string name = GetServiceErrorName(hr);
            if (!name.empty()) detail += "The Database Service reported " + name;
        }
        record(hr, "CCFRUtil::RegisterAppSession() FAILED\n" + detail);
    }
    return hr;
}

HRESULT CCFRUtil::CommitAllRecords(const std::u16string& first, const std::u16string& second) {
    // Does not connect by itself and, in this case, leaves the last error unchanged, so the caller
    // has only the returned code to go by.
    if (!service_) return CFR_E_CONNECTION_FAILED;
    std::array<VARIANT, 2> args;
    setText(&args[0], std::u16string_view(first).substr(0, kMaxExtraText));
    setText(&args[1], std::u16string_view(second).substr(0, kMaxExtraText));
    HRESULT hr = call("CommitAllRecords", args.data(), 2);
    for (VARIANT& v : args) VariantClear(&v);
    if (FAILED(hr)) record(hr, "CCFRUtil::CommitAllRecords() - FAILED.\n");
    return hr;
}

HRESULT CCFRUtil::LogFileTrackingRecord(const FileTrackingRecord& r) {
    // Tested before connecting, so an incomplete record is refused even when the service cannot be
    // reached.
    if (r.FileName.empty() || r.FilePath.empty()) {
        record(E_FAIL, "CCFRUtil::LogFileTrackingRecord() - File Tracking record requires both a Path and Filename.\n");
        return E_FAIL;
    }
    if (!service_) {
        HRESULT hr = ConnectDBService();
        if (FAILED(hr)) return hr;
    }
    try {
        std::u16string text = FileTrackingText(r);
        if (text.empty()) {
            record(E_FAIL, "CCFRUtil::LogFileTrackingRecord() - FAILED, call to CopyToSafeArray() returned:\n");
            return E_FAIL;
        }
        VARIANT arg;
        setText(&arg, text);
        HRESULT hr = call("LogFileTrackingRecord", &arg, 1);
        VariantClear(&arg);
        if (FAILED(hr)) record(hr, "CCFRUtil::LogFileTrackingRecord() - FAILED.\n");
        return hr;
    } catch (...) {
        // Turns a C++ exception, such as a failed allocation while the text is built, into E_FAIL,
        // so that callers have only HRESULTs to handle.
        record(E_FAIL,
               "CCFRUtil::LogFileTrackingRecord() - trapped an unknown exception converting File Tracking Record "
               "array to Safe Array\n");
        return E_FAIL;
    }
}

}  // namespace hostbridge
