// The raw file object: creating, opening, saving and re-mapping a raw file,
// its controllers, and the header, sequence-row and run-header values.
#include <unistd.h>

#include <cstring>

#include "hostbridge/Frame.h"
#include "hostbridge/Objects.h"
#include "hostbridge/RawText.h"

using hostbridge::Frame;
using hostbridge::given;
using hostbridge::hostPath;
using hostbridge::utf8;
using hostbridge::HB_E_CREATE_RAWFILE;
using hostbridge::HB_E_NO_CONTROLLER;
using hostbridge::HB_E_NO_RAWFILE;
using hostbridge::HB_E_NOT_MS_CONTROLLER;
using hostbridge::HB_E_SAVE_RAWFILE;
using hostfile::RunHeader;

namespace {

// Shared by the text getters: the new BSTR belongs to the caller, who frees it, and a failed
// allocation is told apart from success by the null pointer.
HRESULT newText(BSTR* p, const std::string& s) {
    *p = zx::com::allocBstr(s);
    return *p ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

CXRawStore::~CXRawStore() {
    // Going through closeFile and not the plain member destructors matters, because it lowers
    // saveFlag before the file object is destroyed.
    closeFile();
}

void CXRawStore::closeFile() {
    // The three controller pointers were obtained from file_ and would dangle once it is
    // destroyed, so they are cleared first. With no file open the function does nothing more,
    // which lets Open2 and Create call it unconditionally.
    controller_ = nullptr;
    nonMsController_ = nullptr;
    msController_ = nullptr;
    if (file_) {
        file_->saveFlag = 0;  // destroying it writes nothing
        file_.reset();
    }
}

// Common path of the getters that read one number from the file. The checks run first, the open
// file and then the out pointer, so f can rely on a file being there; its result is cast to the
// interface's type T.
template <class T, class F>
HRESULT CXRawStore::fileValue(T* p, F f) {
    return Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).out(p).run([&] {
        *p = static_cast<T>(f(*file_));
        return S_OK;
    });
}

// The text counterpart of fileValue: the same checks, but the result becomes a new BSTR and the
// call can also fail with E_OUTOFMEMORY.
template <class F>
HRESULT CXRawStore::fileText(BSTR* p, F f) {
    return Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).out(p).run([&] { return newText(p, f(*file_)); });
}

// Common path of the getters that read the run header of the selected controller. It needs an open
// file and an earlier successful SetCurrentController. With msOnly set, a selected controller that
// is not a mass spectrometer is answered with HB_E_NOT_MS_CONTROLLER.
template <class T, class F>
HRESULT CXRawStore::runValue(T* p, bool msOnly, F f) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .selection(!msOnly || msController_ != nullptr, HB_E_NOT_MS_CONTROLLER)
        .out(p)
        .run([&] {
            *p = static_cast<T>(f(controller_->GetRunHeader()));
            return S_OK;
        });
}

// The text counterpart of runValue. It has no msOnly switch, so it serves a controller of any
// accepted type.
template <class F>
HRESULT CXRawStore::runText(BSTR* p, F f) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(p)
        .run([&] { return newText(p, f(controller_->GetRunHeader())); });
}

// ------------------------------------------------------------ file members

HRESULT CXRawStore::Open(BSTR szFileName) {
    // A BSTR can be passed where an LPWSTR is expected, so both entry points share one
    // implementation.
    return Open2(szFileName);
}

HRESULT CXRawStore::Open2(LPWSTR szPath) {
    // The file open before is closed first, even when the new name is then refused, so a failed
    // open leaves the object with no file.
    closeFile();
    return Frame().fileName(szPath).run([&] {
        // The second argument is 0 here and 1 in Create; it is the only difference in how the two
        // construct the file.
        file_ = std::make_unique<hostfile::CRawfile>(hostPath(szPath), 0);
        // newFile set means that the path did not lead to an existing raw file. It is treated like
        // an error, so opening does not leave the caller with an empty file object.
        if (file_->IsError() || file_->newFile) {
            closeFile();
            return HB_E_NO_RAWFILE;
        }
        return S_OK;
    });
}

// Builds a raw file in steps: make the file, set the sample name and comment if given, and copy in
// an instrument method if all its parts are given. The unnamed third argument is accepted and
// ignored. On success the new file stays open in file_.
HRESULT CXRawStore::Create(LPWSTR szFileName, LPWSTR szSampleName, LPWSTR, LPWSTR szComment, LPWSTR szInstMethod,
                           LPWSTR szDescription, LPWSTR szSubStorage) {
    closeFile();
    // Tells the clean-up at the end whether this call really made the file. If making it failed,
    // something else may lie at that path, and it must not be removed.
    bool built = false;
    HRESULT hr = Frame().fileName(szFileName).run([&] {
        file_ = std::make_unique<hostfile::CRawfile>(hostPath(szFileName), 1);
        if (file_->IsError() || file_->newFile) {
            // Why the library could not make it (no space, a file another
            // program writes, ...), for the caller to say.
            const std::string why = file_->GetErrorMessage();
            // The message was copied into why beforehand, because closing destroys the object that
            // holds it.
            closeFile();
            return zx::com::reportError(IXRawStore::iid, "Hostbridge.XRawStore", why, HB_E_CREATE_RAWFILE);
        }
        // From here on a failure means that a file of our own exists, and the clean-up below
        // removes it.
        built = true;
        // An absent name or comment is skipped, but one that is given and cannot be stored fails
        // the whole creation.
        if (given(szSampleName) && !file_->SetSampleName(utf8(szSampleName))) return E_FAIL;
        if (given(szComment) && !file_->SetComment(utf8(szComment))) return E_FAIL;
        // The method is copied only when the file, the description and the sub-storage name are
        // all present. With one of them missing the raw file is made without a method, and the
        // call still succeeds.
        if (given(szInstMethod) && given(szDescription) && given(szSubStorage)) {
            std::string method = hostPath(szInstMethod);
            // A method file that cannot be read is passed over in the same way and does not fail
            // the creation.
            if (::access(method.c_str(), R_OK) == 0) copyMethod(method, utf8(szDescription), utf8(szSubStorage));
        }
        return S_OK;
    });
    // A file whose building failed part-way is closed and removed, not left
    // half-made.
    if (FAILED(hr)) {
        // The path is read before closeFile destroys the object that knows it, and the file is
        // discarded only after it has been closed. If the making itself failed, file_ is already
        // null here and the path stays empty.
        std::string path = file_ ? file_->FileName() : std::string();
        closeFile();
        if (built && !path.empty()) hostfile::DiscardRawFile(path);
    }
    return hr;
}

// Copies one sub-storage of a method file into the open raw file by way of a temporary storage
// file. Failing to extract it is tolerated, but an exception while storing it goes back to Create,
// which then discards the raw file.
void CXRawStore::copyMethod(const std::string& methodFile, const std::string& description,
                            const std::string& subStorage) {
    // The same list names the sub-storage to extract and, further down, the one to store, so the
    // method keeps its sub-storage name in the raw file.
    std::vector<std::string> names{subStorage};
    std::string tmp;
    try {
        hostfile::CreateTmpStgFromExistingStg(methodFile, names, &tmp);
    } catch (const std::exception&) {
        return;  // a method file that cannot be copied is left out
    }
    // Without a temporary file there is nothing to store or to remove.
    if (tmp.empty()) return;
    try {
        file_->StoreMethod(tmp, {description}, names);
    } catch (...) {
        ::unlink(tmp.c_str());
        // The temporary file is removed on this path as well as on the normal one, and the
        // exception then goes on so that Create fails.
        throw;
    }
    ::unlink(tmp.c_str());
}

HRESULT CXRawStore::Save(LONG bPartial) {
    return Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).run([&] {
        // closeFile lowers this flag, so only a file saved through here is written by the
        // library's finishing step. It stays raised after the call, until the file is closed.
        file_->saveFlag = 1;
        file_->saveFlag2 = 0;
        // A non-zero result is success. On failure the library's own message is attached as COM
        // error information, since the HRESULT alone does not say why; the file stays open.
        if (file_->OnFinish(bPartial)) return S_OK;
        return zx::com::reportError(IXRawStore::iid, "Hostbridge.XRawStore", file_->GetErrorMessage(),
                                    HB_E_SAVE_RAWFILE);
    });
}

HRESULT CXRawStore::RefreshViewOfFile() {
    // Only the checks of Frame are used, not its run: the catch below must choose the answer
    // itself, depending on how far the work got.
    HRESULT checked = Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).checks();
    if (FAILED(checked)) return checked;
    bool remapped = false;
    try {
        // A file that is no longer being acquired does not grow, so its mapping is left alone and
        // the selected controller stays valid.
        if (!file_->InAcquisition()) return S_OK;
        if (controller_) {
            // The type and number are read while the controller can still be used. They are what
            // is needed to find it again after the mapping has changed.
            LONG type = controller_->DeviceType();
            LONG number = controller_->Number();
            // The pointers are dropped before the mapping is replaced, so that none is left
            // pointing into the old view, even if the remapping throws.
            controller_ = nonMsController_ = nullptr;
            msController_ = nullptr;
            remapped = file_->ReMapViewOfFile() != 0;
            // Selecting again fetches fresh pointers from the remapped file. If that fails, no
            // controller is selected and the run header getters answer HB_E_NO_CONTROLLER until
            // the client selects one.
            SetCurrentController(type, number);
        } else {
            // With no controller selected there are no pointers to save or restore.
            remapped = file_->ReMapViewOfFile() != 0;
        }
        return S_OK;
    } catch (...) {
        // An exception after the view was renewed, for instance while selecting the controller
        // again, does not undo the refresh, so it still counts as success. One thrown before that
        // is a failure.
        return remapped ? S_OK : E_FAIL;
    }
}

HRESULT CXRawStore::Close() {
    // Closing needs an open file: a second Close in a row answers HB_E_NO_RAWFILE.
    return Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).run([&] {
        closeFile();
        return S_OK;
    });
}

// ------------------------------------------------------------ controllers

HRESULT CXRawStore::GetNumberOfControllers(LONG* p) {
    // The count covers controllers of all types together and is the upper limit for the index of
    // GetControllerType. No controller needs to be selected.
    return fileValue(p, [](const hostfile::CRawfile& f) { return f.NumberOfVirtualControllers(); });
}

HRESULT CXRawStore::GetControllerType(LONG nIndex, LONG* p) {
    // The index counts from 0 over controllers of all types: with 2 controllers, 0 and 1 are
    // accepted. The arguments of these checks are evaluated before any of them can stop the call,
    // so the value test must look at file_ itself before using it.
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .out(p)
        .value(file_ && nIndex >= 0 && nIndex < file_->NumberOfVirtualControllers())
        .run([&] {
            *p = file_->Controllers()[static_cast<size_t>(nIndex)].deviceType;
            return S_OK;
        });
}

// Selects the controller that the run header getters read from. While controller_ is set, exactly
// one of msController_ and nonMsController_ is set too and points at the same object; runValue
// relies on this for its msOnly test.
HRESULT CXRawStore::SetCurrentController(LONG nControllerType, LONG nControllerNumber) {
    // The type must be 0 to 4 and the number 1 to 64, counted from 1. Arguments outside these
    // ranges are refused before the body runs, so the former selection stays.
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .value(nControllerType >= 0 && nControllerType <= 4)
        .value(nControllerNumber >= 1 && nControllerNumber <= 64)
        .run([&] {
            // The former selection is given up before the new one is looked up. If the lookup
            // fails, nothing is selected, and the old controller is not silently kept.
            controller_ = nonMsController_ = nullptr;
            msController_ = nullptr;
            hostfile::CVirtualData* c = file_->SetVirtualDataObject(nControllerType, nControllerNumber);
            if (!c) return E_FAIL;
            // The type stored in the controller's run header decides, not the type the caller
            // asked for. The downcast to CVirtualMS below depends on this test.
            int32_t type = c->GetRunHeader().deviceType;
            if (type == hostfile::kMS)
                msController_ = static_cast<hostfile::CVirtualMS*>(c);
            else if (type >= 1 && type <= 4)
                nonMsController_ = c;
            else
                return HB_E_NO_CONTROLLER;
            // Set last, after the type has been accepted, so a refused controller is not visible
            // to the other methods.
            controller_ = c;
            return S_OK;
        });
}

HRESULT CXRawStore::GetCurrentController(LONG* pnType, LONG* pnNumber) {
    // Both out pointers are checked before either is written. The pair returned is the same one
    // that RefreshViewOfFile uses to select the controller again, so a client can pass it back to
    // SetCurrentController.
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(pnType)
        .out(pnNumber)
        .run([&] {
            *pnType = controller_->DeviceType();
            *pnNumber = controller_->Number();
            return S_OK;
        });
}

// ------------------------------------------------------------ file values

HRESULT CXRawStore::GetFileName(BSTR* p) {
    // File members such as this one need an open file but no selected controller.
    return fileText(p, [](const hostfile::CRawfile& f) { return f.FileName(); });
}
HRESULT CXRawStore::GetCreatorID(BSTR* p) {
    return fileText(p, [](const hostfile::CRawfile& f) { return f.Header().WhoCreatedId; });
}
HRESULT CXRawStore::GetVersionNumber(LONG* p) {
    return fileValue(p, [](const hostfile::CRawfile& f) { return static_cast<uint32_t>(f.Header().version); });
}

// Converts the creation time in the header by way of FILETIME and SYSTEMTIME to an OLE date, which
// counts days from 30 December 1899: 2.5 is noon on 1 January 1900.
HRESULT CXRawStore::GetCreationDate(DATE* p) {
    return Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).out(p).run([&] {
        FILETIME ft = zx::com::fileTimeFrom(file_->Header().creationTime);
        SYSTEMTIME st;
        // The second conversion runs only if the first succeeded, so st is not read unfilled. A
        // time that either one cannot represent answers E_FAIL.
        if (!FileTimeToSystemTime(&ft, &st) || !SystemTimeToVariantTime(&st, p)) return E_FAIL;
        return S_OK;
    });
}

// Open2 and Create keep no file that is in error, so an error seen here arose after the file was
// opened. After a failed open the answer is HB_E_NO_RAWFILE, not a value.
HRESULT CXRawStore::IsError(LONG* p) {
    return fileValue(p, [](const hostfile::CRawfile& f) { return f.IsError(); });
}
// Open2 and Create both refuse a file whose newFile is set, so the flag was clear when the file
// was taken on.
HRESULT CXRawStore::IsNewFile(LONG* p) {
    return fileValue(p, [](const hostfile::CRawfile& f) { return f.newFile; });
}
HRESULT CXRawStore::GetErrorCode(LONG* p) {
    return fileValue(p, [](const hostfile::CRawfile& f) { return f.GetErrorCode(); });
}
// Reads the message of the open file only. After a failed Create the file object is already gone,
// and the reason is found in the COM error information instead.
HRESULT CXRawStore::GetErrorMessage(BSTR* p) {
    return fileText(p, [](const hostfile::CRawfile& f) { return f.GetErrorMessage(); });
}
HRESULT CXRawStore::GetWarningMessage(BSTR* p) {
    return fileText(p, [](const hostfile::CRawfile& f) { return f.GetWarningMessage(); });
}

// Makes one getter for a text of the sequence row. The field name is pasted into the lambda, so a
// name that SeqRow lacks fails to compile.
#define ZX_SEQ_TEXT(member, field)                                                                     \
    HRESULT CXRawStore::member(BSTR* p) {                                                             \
        return fileText(p, [](const hostfile::CRawfile& f) { return f.SeqRow().field; });           \
    }
// Makes one getter for a number of the sequence row; type is the interface's type, to which
// fileValue casts the field.
#define ZX_SEQ_VALUE(member, type, field)                                                              \
    HRESULT CXRawStore::member(type* p) {                                                             \
        return fileValue(p, [](const hostfile::CRawfile& f) { return f.SeqRow().field; });          \
    }
// The sequence row belongs to the file and not to a controller, so these getters work before
// SetCurrentController. The first name is the interface member and the last the field it reads;
// they often differ in wording, as in GetSeqRowVial and vial.
ZX_SEQ_VALUE(GetSeqRowNumber, LONG, rowNumber)
ZX_SEQ_VALUE(GetSeqRowSampleType, LONG, sampleType)
ZX_SEQ_TEXT(GetSeqRowDataPath, dataPath)
ZX_SEQ_TEXT(GetSeqRowRawFileName, rawFileName)
ZX_SEQ_TEXT(GetSeqRowSampleName, SampleName)
ZX_SEQ_TEXT(GetSeqRowSampleID, sampleId)
ZX_SEQ_TEXT(GetSeqRowComment, Comment)
ZX_SEQ_TEXT(GetSeqRowLevelName, level)
ZX_SEQ_TEXT(GetSeqRowInstrumentMethod, instMethod)
ZX_SEQ_TEXT(GetSeqRowProcessingMethod, procMethod)
ZX_SEQ_TEXT(GetSeqRowCalibrationFile, calFile)
ZX_SEQ_TEXT(GetSeqRowVial, vial)
ZX_SEQ_VALUE(GetSeqRowInjectionVolume, double, injectionVolume)
ZX_SEQ_VALUE(GetSeqRowSampleWeight, double, sampleWeight)
ZX_SEQ_VALUE(GetSeqRowSampleVolume, double, sampleVolume)
ZX_SEQ_VALUE(GetSeqRowISTDAmount, double, istdAmount)
ZX_SEQ_VALUE(GetSeqRowDilutionFactor, double, dilutionFactor)
#undef ZX_SEQ_TEXT
#undef ZX_SEQ_VALUE

HRESULT CXRawStore::GetSeqRowUserText(LONG nIndex, BSTR* p) {
    // There are five user texts, numbered 0 to 4. The array is indexed inside the body, which runs
    // only after the range has been checked.
    return Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).out(p).value(nIndex >= 0 && nIndex <= 4).run([&] {
        return newText(p, file_->SeqRow().userText[nIndex]);
    });
}

HRESULT CXRawStore::GetSeqRowUserLabel(LONG nIndex, BSTR* p) {
    // The labels use the same numbers as the texts, so index 2 here names the text that
    // GetSeqRowUserText returns for 2.
    return Frame().state(file_ != nullptr, HB_E_NO_RAWFILE).out(p).value(nIndex >= 0 && nIndex <= 4).run([&] {
        return newText(p, file_->UserLabel(nIndex));
    });
}

HRESULT CXRawStore::InAcquisition(LONG* p) {
    // The answer is brought to exactly 1 or 0. While it is 1, RefreshViewOfFile renews the
    // mapping; at 0 that call does nothing.
    return fileValue(p, [](const hostfile::CRawfile& f) { return f.InAcquisition() ? 1 : 0; });
}

// ------------------------------------------------------------ run header values

#define ZX_RUN_VALUE(member, type, ms, expr)                                                           \
    HRESULT CXRawStore::member(type* p) {                                                             \
        return runValue(p, ms, [](const RunHeader& h) { return expr; });                             \
    }
// Makes one getter for a text of the run header through runText. Unlike its counterpart for
// numbers, it has no switch for mass spectrometers only.
#define ZX_RUN_TEXT(member, field)                                                                     \
    HRESULT CXRawStore::member(BSTR* p) {                                                             \
        return runText(p, [](const RunHeader& h) { return h.field; });                               \
    }
HRESULT CXRawStore::GetNumSpectra(LONG* p) {
    // Passing false lets a controller of any type answer, so for other detectors too this is the
    // count their run header holds.
    return runValue(p, false, [](const RunHeader& h) { return h.numSpectra; });
}
// The third argument is true for the tune data and trailer extra counts alone, so those two need a
// mass spectrometer as the selected controller. The others read the run header of whichever
// controller is selected, and their values change with the selection.
ZX_RUN_VALUE(GetNumStatusLog, LONG, false, h.numStatusLog)
ZX_RUN_VALUE(GetNumErrorLog, LONG, false, h.numErrorLog)
ZX_RUN_VALUE(GetNumTuneData, LONG, true, h.numTuneData)
ZX_RUN_VALUE(GetMassResolution, double, false, h.massResolution)
ZX_RUN_VALUE(GetExpectedRunTime, double, false, h.expectedRunTime)
ZX_RUN_VALUE(GetNumTrailerExtra, LONG, true, h.numTrailerExtra)
ZX_RUN_VALUE(GetLowMass, double, false, h.lowMass)
ZX_RUN_VALUE(GetHighMass, double, false, h.highMass)
ZX_RUN_VALUE(GetStartTime, double, false, h.startTime)
ZX_RUN_VALUE(GetEndTime, double, false, h.endTime)
ZX_RUN_VALUE(GetMaxIntegratedIntensity, double, false, h.maxIntegratedIntensity)
ZX_RUN_VALUE(GetMaxIntensity, LONG, false, h.maxIntensity)
ZX_RUN_VALUE(GetFirstSpectrumNumber, LONG, false, h.firstSpectrum)
ZX_RUN_VALUE(GetLastSpectrumNumber, LONG, false, h.lastSpectrum)
ZX_RUN_VALUE(GetInstrumentID, LONG, false, h.instrumentId)
ZX_RUN_VALUE(GetInletID, LONG, false, h.inletId)
ZX_RUN_VALUE(GetErrorFlag, LONG, false, h.errorFlag)
ZX_RUN_VALUE(GetSampleVolume, double, false, h.sampleVolume)
ZX_RUN_VALUE(GetSampleWeight, double, false, h.sampleWeight)
ZX_RUN_VALUE(GetVialNumber, LONG, false, h.vialNumber)
ZX_RUN_VALUE(GetInjectionVolume, double, false, h.injectionVolume)
ZX_RUN_TEXT(GetAcquisitionFileName, acquisitionFileName)
ZX_RUN_TEXT(GetInstrumentDescription, instrumentDescription)
ZX_RUN_TEXT(GetAcquisitionDate, acquisitionDate)
ZX_RUN_TEXT(GetOperator, operatorName)
ZX_RUN_TEXT(GetComment1, comment1)
ZX_RUN_TEXT(GetComment2, comment2)
ZX_RUN_TEXT(GetSampleAmountUnits, sampleAmountUnits)
ZX_RUN_TEXT(GetInjectionAmountUnits, injectionAmountUnits)
ZX_RUN_TEXT(GetSampleVolumeUnits, sampleVolumeUnits)
#undef ZX_RUN_VALUE
#undef ZX_RUN_TEXT

HRESULT CXRawStore::GetFlags(BSTR* p) {
    return Frame()
        .state(file_ != nullptr, HB_E_NO_RAWFILE)
        .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
        .out(p)
        .run([&] {
            // The flags are stored as bytes and each becomes one UTF-16 unit of the same value,
            // with no UTF-8 decoding: 0x41 becomes "A" and 0xE9 becomes U+00E9.
            std::u16string flags;
            for (uint8_t b : controller_->GetRunHeader().flags) {
                // The first zero byte ends the text. If the array holds no zero, the loop ends
                // with the array, so no terminator is needed.
                if (!b) break;
                flags.push_back(static_cast<char16_t>(b));
            }
            *p = zx::com::allocBstr(std::u16string_view(flags));
            return *p ? S_OK : E_OUTOFMEMORY;
        });
}

// Lists the members that late-bound clients can call, by dispatch id and name. The ids are part of
// the contract with those clients: a new member takes an unused number and an existing one keeps
// its own. The ids have gaps, for instance 110 to 114. The getter and setter of a property such as
// MassTolerance share one id, because the kind of call tells them apart.
std::span<const zx::com::DispMember> IXRawStore::dispatchMembers() {
    using zx::com::dispGet;
    using zx::com::dispMethod;
    using zx::com::dispPut;
    // Members whose records the dispatch layer cannot carry are left out.
    static const zx::com::DispMember table[] = {
        dispMethod<&IXRawStore::Open>(1, "Open"),
        dispMethod<&IXRawStore::Close>(2, "Close"),
        dispMethod<&IXRawStore::GetFileName>(3, "GetFileName"),
        dispMethod<&IXRawStore::GetCreatorID>(4, "GetCreatorID"),
        dispMethod<&IXRawStore::GetVersionNumber>(5, "GetVersionNumber"),
        dispMethod<&IXRawStore::GetCreationDate>(6, "GetCreationDate"),
        dispMethod<&IXRawStore::IsError>(7, "IsError"),
        dispMethod<&IXRawStore::IsNewFile>(8, "IsNewFile"),
        dispMethod<&IXRawStore::GetErrorCode>(9, "GetErrorCode"),
        dispMethod<&IXRawStore::GetErrorMessage>(10, "GetErrorMessage"),
        dispMethod<&IXRawStore::GetWarningMessage>(11, "GetWarningMessage"),
        dispMethod<&IXRawStore::GetSeqRowNumber>(12, "GetSeqRowNumber"),
        dispMethod<&IXRawStore::GetSeqRowSampleType>(13, "GetSeqRowSampleType"),
        dispMethod<&IXRawStore::GetSeqRowDataPath>(14, "GetSeqRowDataPath"),
        dispMethod<&IXRawStore::GetSeqRowRawFileName>(15, "GetSeqRowRawFileName"),
        dispMethod<&IXRawStore::GetSeqRowSampleName>(16, "GetSeqRowSampleName"),
        dispMethod<&IXRawStore::GetSeqRowSampleID>(17, "GetSeqRowSampleID"),
        dispMethod<&IXRawStore::GetSeqRowComment>(18, "GetSeqRowComment"),
        dispMethod<&IXRawStore::GetSeqRowLevelName>(19, "GetSeqRowLevelName"),
        dispMethod<&IXRawStore::GetSeqRowUserText>(20, "GetSeqRowUserText"),
        dispMethod<&IXRawStore::GetSeqRowInstrumentMethod>(21, "GetSeqRowInstrumentMethod"),
        dispMethod<&IXRawStore::GetSeqRowProcessingMethod>(22, "GetSeqRowProcessingMethod"),
        dispMethod<&IXRawStore::GetSeqRowCalibrationFile>(23, "GetSeqRowCalibrationFile"),
        dispMethod<&IXRawStore::GetSeqRowVial>(24, "GetSeqRowVial"),
        dispMethod<&IXRawStore::GetSeqRowInjectionVolume>(25, "GetSeqRowInjectionVolume"),
        dispMethod<&IXRawStore::GetSeqRowSampleWeight>(26, "GetSeqRowSampleWeight"),
        dispMethod<&IXRawStore::GetSeqRowSampleVolume>(27, "GetSeqRowSampleVolume"),
        dispMethod<&IXRawStore::GetSeqRowISTDAmount>(28, "GetSeqRowISTDAmount"),
        dispMethod<&IXRawStore::GetSeqRowDilutionFactor>(29, "GetSeqRowDilutionFactor"),
        dispMethod<&IXRawStore::GetSeqRowUserLabel>(30, "GetSeqRowUserLabel"),
        dispMethod<&IXRawStore::InAcquisition>(31, "InAcquisition"),
        dispMethod<&IXRawStore::GetNumberOfControllers>(32, "GetNumberOfControllers"),
        dispMethod<&IXRawStore::GetControllerType>(33, "GetControllerType"),
        dispMethod<&IXRawStore::SetCurrentController>(34, "SetCurrentController"),
        dispMethod<&IXRawStore::GetCurrentController>(35, "GetCurrentController"),
        dispMethod<&IXRawStore::GetNumSpectra>(36, "GetNumSpectra"),
        dispMethod<&IXRawStore::GetNumStatusLog>(37, "GetNumStatusLog"),
        dispMethod<&IXRawStore::GetNumErrorLog>(38, "GetNumErrorLog"),
        dispMethod<&IXRawStore::GetNumTuneData>(39, "GetNumTuneData"),
        dispMethod<&IXRawStore::GetMassResolution>(40, "GetMassResolution"),
        dispMethod<&IXRawStore::GetExpectedRunTime>(41, "GetExpectedRunTime"),
        dispMethod<&IXRawStore::GetNumTrailerExtra>(42, "GetNumTrailerExtra"),
        dispMethod<&IXRawStore::GetLowMass>(43, "GetLowMass"),
        dispMethod<&IXRawStore::GetHighMass>(44, "GetHighMass"),
        dispMethod<&IXRawStore::GetStartTime>(45, "GetStartTime"),
        dispMethod<&IXRawStore::GetEndTime>(46, "GetEndTime"),
        dispMethod<&IXRawStore::GetMaxIntegratedIntensity>(47, "GetMaxIntegratedIntensity"),
        dispMethod<&IXRawStore::GetMaxIntensity>(48, "GetMaxIntensity"),
        dispMethod<&IXRawStore::GetFirstSpectrumNumber>(49, "GetFirstSpectrumNumber"),
        dispMethod<&IXRawStore::GetLastSpectrumNumber>(50, "GetLastSpectrumNumber"),
        dispMethod<&IXRawStore::GetInstrumentID>(51, "GetInstrumentID"),
        dispMethod<&IXRawStore::GetInletID>(52, "GetInletID"),
        dispMethod<&IXRawStore::GetErrorFlag>(53, "GetErrorFlag"),
        dispMethod<&IXRawStore::GetSampleVolume>(54, "GetSampleVolume"),
        dispMethod<&IXRawStore::GetSampleWeight>(55, "GetSampleWeight"),
        dispMethod<&IXRawStore::GetVialNumber>(56, "GetVialNumber"),
        dispMethod<&IXRawStore::GetInjectionVolume>(57, "GetInjectionVolume"),
        dispMethod<&IXRawStore::GetFlags>(58, "GetFlags"),
        dispMethod<&IXRawStore::GetAcquisitionFileName>(59, "GetAcquisitionFileName"),
        dispMethod<&IXRawStore::GetInstrumentDescription>(60, "GetInstrumentDescription"),
        dispMethod<&IXRawStore::GetAcquisitionDate>(61, "GetAcquisitionDate"),
        dispMethod<&IXRawStore::GetOperator>(62, "GetOperator"),
        dispMethod<&IXRawStore::GetComment1>(63, "GetComment1"),
        dispMethod<&IXRawStore::GetComment2>(64, "GetComment2"),
        dispMethod<&IXRawStore::GetSampleAmountUnits>(65, "GetSampleAmountUnits"),
        dispMethod<&IXRawStore::GetInjectionAmountUnits>(66, "GetInjectionAmountUnits"),
        dispMethod<&IXRawStore::GetSampleVolumeUnits>(67, "GetSampleVolumeUnits"),
        dispMethod<&IXRawStore::GetFilters>(68, "GetFilters"),
        dispMethod<&IXRawStore::ScanNumFromRT>(69, "ScanNumFromRT"),
        dispMethod<&IXRawStore::RTFromScanNum>(70, "RTFromScanNum"),
        dispMethod<&IXRawStore::GetFilterForScanNum>(71, "GetFilterForScanNum"),
        dispMethod<&IXRawStore::GetFilterForScanRT>(72, "GetFilterForScanRT"),
        dispMethod<&IXRawStore::GetMassListFromScanNum>(73, "GetMassListFromScanNum"),
        dispMethod<&IXRawStore::GetMassListFromRT>(74, "GetMassListFromRT"),
        dispMethod<&IXRawStore::GetNextMassListFromScanNum>(75, "GetNextMassListFromScanNum"),
        dispMethod<&IXRawStore::GetPrevMassListFromScanNum>(76, "GetPrevMassListFromScanNum"),
        dispMethod<&IXRawStore::IsProfileScanForScanNum>(77, "IsProfileScanForScanNum"),
        dispMethod<&IXRawStore::IsCentroidScanForScanNum>(78, "IsCentroidScanForScanNum"),
        dispMethod<&IXRawStore::GetScanHeaderInfoForScanNum>(79, "GetScanHeaderInfoForScanNum"),
        dispMethod<&IXRawStore::GetStatusLogForScanNum>(80, "GetStatusLogForScanNum"),
        dispMethod<&IXRawStore::GetStatusLogForRT>(81, "GetStatusLogForRT"),
        dispMethod<&IXRawStore::GetStatusLogLabelsForScanNum>(82, "GetStatusLogLabelsForScanNum"),
        dispMethod<&IXRawStore::GetStatusLogLabelsForRT>(83, "GetStatusLogLabelsForRT"),
        dispMethod<&IXRawStore::GetStatusLogValueForScanNum>(84, "GetStatusLogValueForScanNum"),
        dispMethod<&IXRawStore::GetStatusLogValueForRT>(85, "GetStatusLogValueForRT"),
        dispMethod<&IXRawStore::GetTrailerExtraForScanNum>(86, "GetTrailerExtraForScanNum"),
        dispMethod<&IXRawStore::GetTrailerExtraForRT>(87, "GetTrailerExtraForRT"),
        dispMethod<&IXRawStore::GetTrailerExtraLabelsForScanNum>(88, "GetTrailerExtraLabelsForScanNum"),
        dispMethod<&IXRawStore::GetTrailerExtraLabelsForRT>(89, "GetTrailerExtraLabelsForRT"),
        dispMethod<&IXRawStore::GetTrailerExtraValueForScanNum>(90, "GetTrailerExtraValueForScanNum"),
        dispMethod<&IXRawStore::GetTrailerExtraValueForRT>(91, "GetTrailerExtraValueForRT"),
        dispMethod<&IXRawStore::GetErrorLogItem>(92, "GetErrorLogItem"),
        dispMethod<&IXRawStore::GetTuneData>(93, "GetTuneData"),
        dispMethod<&IXRawStore::GetNumInstMethods>(94, "GetNumInstMethods"),
        dispMethod<&IXRawStore::GetInstMethod>(95, "GetInstMethod"),
        dispMethod<&IXRawStore::GetChroData>(96, "GetChroData"),
        dispMethod<&IXRawStore::RefreshViewOfFile>(97, "RefreshViewOfFile"),
        dispMethod<&IXRawStore::GetTuneDataValue>(98, "GetTuneDataValue"),
        dispMethod<&IXRawStore::GetTuneDataLabels>(99, "GetTuneDataLabels"),
        dispMethod<&IXRawStore::GetInstName>(100, "GetInstName"),
        dispMethod<&IXRawStore::GetInstModel>(101, "GetInstModel"),
        dispMethod<&IXRawStore::GetInstSerialNumber>(102, "GetInstSerialNumber"),
        dispMethod<&IXRawStore::GetInstSoftwareVersion>(103, "GetInstSoftwareVersion"),
        dispMethod<&IXRawStore::GetInstHardwareVersion>(104, "GetInstHardwareVersion"),
        dispMethod<&IXRawStore::GetInstFlags>(105, "GetInstFlags"),
        dispMethod<&IXRawStore::GetInstNumChannelLabels>(106, "GetInstNumChannelLabels"),
        dispMethod<&IXRawStore::GetInstChannelLabel>(107, "GetInstChannelLabel"),
        dispMethod<&IXRawStore::GetNumberOfControllersOfType>(108, "GetNumberOfControllersOfType"),
        dispMethod<&IXRawStore::GetAverageMassList>(109, "GetAverageMassList"),
        dispGet<&IXRawStore::get_MassTolerance>(115, "MassTolerance"),
        dispPut<&IXRawStore::put_MassTolerance>(115, "MassTolerance"),
        dispGet<&IXRawStore::get_EnergyTolerance>(116, "EnergyTolerance"),
        dispPut<&IXRawStore::put_EnergyTolerance>(116, "EnergyTolerance"),
        dispGet<&IXRawStore::get_MassToleranceUnit>(120, "MassToleranceUnit"),
        dispPut<&IXRawStore::put_MassToleranceUnit>(120, "MassToleranceUnit"),
        dispMethod<&IXRawStore::Open2>(121, "Open2"),
        dispMethod<&IXRawStore::Create>(122, "Create"),
        dispMethod<&IXRawStore::Save>(123, "Save"),
        dispGet<&IXRawStore::get_IsValid>(124, "IsValid"),
    };
    // The span only points at the table, which is static and therefore outlives the call.
    return table;
}
