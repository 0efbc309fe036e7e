// The sequence object: one host sequence, its settings and one selected
// row. Checks run in the order: open sequence, selected row, index range,
// out-pointer, value range. Text out-parameters follow the frame's rule
// (they must arrive pointing to NULL), so no caller's string is lost.
#include "hostbridge/BridgeObjects.h"
#include "hostbridge/RawText.h"

using hostbridge::Frame;
using hostbridge::HB_E_COLUMN_INDEX;
using hostbridge::HB_E_FIELD_INDEX;
using hostbridge::HB_E_NO_SEQ_ROW;
using hostbridge::HB_E_NO_SEQUENCE;
using hostfile::CSeqRow;

namespace {

// Allocates the BSTR that the caller will own. The pointer must have passed out() before, as it is
// written without a test.
HRESULT giveText(const std::string& text, BSTR* p) {
    *p = zx::com::allocBstr(text);
    return *p ? S_OK : E_OUTOFMEMORY;
}

// One unsigned comparison covers both ends: -1 becomes 4294967295 and fails against a positive
// count. With a count of 5, 0 to 4 pass.
bool inRange(LONG i, int count) {
    return static_cast<uint32_t>(i) < static_cast<uint32_t>(count);
}

}  // namespace

CXSequence::~CXSequence() {
    reset();
}

// Returns the object to its closed state; calling it twice does no harm. saveFlag is cleared
// first, while the sequence still exists. row_ points to a row of that sequence, so it must be
// dropped along with it, and an index of -1 stands for no selection.
void CXSequence::reset() {
    if (seq_) seq_->saveFlag = 0;
    seq_.reset();
    row_ = nullptr;
    rowIndex_ = -1;
}

// Starts the check chain of the members that need an open sequence. Callers append their own
// checks, and the order in which they append them follows the order given at the top.
Frame CXSequence::seqFrame() const {
    Frame f;
    f.state(seq_ != nullptr, HB_E_NO_SEQUENCE);
    return f;
}

// Adds the row check after the sequence check, so a closed sequence reports HB_E_NO_SEQUENCE and
// not a missing row.
Frame CXSequence::rowFrame() const {
    Frame f = seqFrame();
    f.selection(row_ != nullptr, HB_E_NO_SEQ_ROW);
    return f;
}

// ------------------------------------------------------------ file members

HRESULT CXSequence::finishOpen(HRESULT failure) {
    // Last step of opening and creating. An error in the sequence itself outranks the failure
    // passed in, and in both cases the half-opened sequence is dropped, so seq_ stays set only on
    // S_OK.
    if (!seq_ || seq_->IsError()) {
        reset();
        return HB_E_NO_SEQUENCE;
    }
    if (failure != S_OK) {
        reset();
        return failure;
    }
    return S_OK;
}

HRESULT CXSequence::Open(BSTR bstrFileName, LONG bReadOnly) {
    // A BSTR can be used as a plain wide string pointer, so the path check is left to Open2.
    return Open2(bstrFileName, bReadOnly);
}

HRESULT CXSequence::Open2(LPWSTR szPath, LONG bReadOnly) {
    // The sequence open so far is closed before the new path is checked, so it is gone even if the
    // path is refused.
    reset();
    return Frame().fileName(szPath).run([&] {
        readOnly_ = bReadOnly;
        seq_ = std::make_unique<hostfile::CSequence>(hostbridge::hostPath(szPath), bReadOnly, 0);
        // newFile set means that there was no existing sequence behind the name, which counts as a
        // failure when opening.
        return finishOpen(seq_->newFile ? HB_E_NO_SEQUENCE : S_OK);
    });
}

HRESULT CXSequence::Create(BSTR bstrFileName) {
    return Create2(bstrFileName);
}

HRESULT CXSequence::Create2(LPWSTR szFileName) {
    // As in Open2, the current sequence is given up first, whatever becomes of the new one.
    reset();
    return Frame().fileName(szFileName).run([&] {
        readOnly_ = 0;
        seq_ = std::make_unique<hostfile::CSequence>(hostbridge::hostPath(szFileName), 0, 0);
        // The reverse of Open2: here newFile must be set, and an existing file gives
        // HB_E_SEQUENCE_EXISTS.
        return finishOpen(seq_->newFile ? S_OK : hostbridge::HB_E_SEQUENCE_EXISTS);
    });
}

// Makes a sequence without a file name. It can be edited at once, but SaveAs has to name it before
// it can be saved.
HRESULT CXSequence::CreateNew() {
    reset();
    return Frame().run([&] {
        readOnly_ = 0;
        seq_ = std::make_unique<hostfile::CSequence>();
        return finishOpen(seq_->newFile ? S_OK : HB_E_NO_SEQUENCE);
    });
}

// Closing goes through the frame, so a second Close answers HB_E_NO_SEQUENCE.
HRESULT CXSequence::Close() {
    return seqFrame().run([&] {
        reset();
        return S_OK;
    });
}

HRESULT CXSequence::Save() {
    // The read-only test comes before the test for an open sequence, and so its error is the one
    // reported.
    if (readOnly_) return hostbridge::HB_E_SEQUENCE_READ_ONLY;
    return seqFrame().run([&] {
        // reset clears saveFlag, so it is raised here right before writing.
        seq_->saveFlag = 1;
        seq_->saveFlag2 = 0;
        // A sequence without a file name (CreateNew before SaveAs) cannot
        // be saved: the host answers 0 and so the save fails.
        return seq_->SaveToDisk() ? S_OK : E_FAIL;
    });
}

HRESULT CXSequence::SaveAs(BSTR bstrFileName) {
    if (readOnly_) return hostbridge::HB_E_SEQUENCE_READ_ONLY;
    return seqFrame().fileName(bstrFileName).run([&] {
        // The name is changed first because Save writes to the sequence's current name. Nothing
        // here restores the old name if saving fails.
        seq_->FileName(hostbridge::hostPath(bstrFileName));
        return Save();
    });
}

// Takes the getter to call as a pointer to member function. The raw pointer from seq_.get() is
// needed because unique_ptr has no ->* operator.
HRESULT CXSequence::getFileText(const std::string& (hostfile::CBaseIO::*get)() const, BSTR* p) {
    return seqFrame().out(p).run([&] { return giveText((seq_.get()->*get)(), p); });
}

HRESULT CXSequence::getHeaderText(std::string hostfile::CHeader::*field, BSTR* p) {
    return seqFrame().out(p).run([&] { return giveText(seq_->Header().*field, p); });
}

// Converts the stored 64-bit time by way of FILETIME and SYSTEMTIME into a DATE, which counts days
// from 30 December 1899: 2.25 is 1 January 1900, 06:00. No step shifts the time zone.
HRESULT CXSequence::getDate(uint64_t hostfile::CHeader::*field, DATE* p) {
    return seqFrame().out(p).run([&] {
        FILETIME ft = zx::com::fileTimeFrom(seq_->Header().*field);
        SYSTEMTIME st{};
        FileTimeToSystemTime(&ft, &st);
        SystemTimeToVariantTime(&st, p);
        return S_OK;
    });
}

HRESULT CXSequence::GetFileName(BSTR* p) {
    return getFileText(&hostfile::CBaseIO::FileName, p);
}
HRESULT CXSequence::GetErrorMessage(BSTR* p) {
    return getFileText(&hostfile::CBaseIO::GetErrorMessage, p);
}
HRESULT CXSequence::GetWarningMessage(BSTR* p) {
    return getFileText(&hostfile::CBaseIO::GetWarningMessage, p);
}
HRESULT CXSequence::GetCreatorID(BSTR* p) {
    return getHeaderText(&hostfile::CHeader::WhoCreatedId, p);
}
HRESULT CXSequence::GetLastModifierID(BSTR* p) {
    return getHeaderText(&hostfile::CHeader::WhoChangedId, p);
}
HRESULT CXSequence::GetCreationDate(DATE* p) {
    return getDate(&hostfile::CHeader::creationTime, p);
}
HRESULT CXSequence::GetLastModificationDate(DATE* p) {
    return getDate(&hostfile::CHeader::changeTime, p);
}

// Reads the flag of an open sequence. finishOpen drops one that is in error from the start, so a
// nonzero answer points to something that went wrong later.
HRESULT CXSequence::get_IsError(LONG* p) {
    return seqFrame().out(p).run([&] {
        *p = seq_->IsError();
        return S_OK;
    });
}
HRESULT CXSequence::get_IsNewFile(LONG* p) {
    return seqFrame().out(p).run([&] {
        *p = seq_->newFile;
        return S_OK;
    });
}
HRESULT CXSequence::GetErrorCode(LONG* p) {
    return seqFrame().out(p).run([&] {
        *p = seq_->GetErrorCode();
        return S_OK;
    });
}
HRESULT CXSequence::GetVersionNumber(LONG* p) {
    return seqFrame().out(p).run([&] {
        *p = static_cast<LONG>(seq_->Header().version);
        return S_OK;
    });
}

// ------------------------------------------------------------ settings

#define HB_SEQ_INFO_INT(Name, field, ok)                                 \
    HRESULT CXSequence::get_##Name(LONG* p) {                            \
        return seqFrame().out(p).run([&] {                               \
            *p = seq_->Info().field;                                     \
            return S_OK;                                                 \
        });                                                              \
    }                                                                    \
    HRESULT CXSequence::put_##Name(LONG value) {                         \
        return seqFrame().value(ok).run([&] {                            \
            seq_->Info().field = value;                                  \
            return S_OK;                                                 \
        });                                                              \
    }
// Each line makes a getter and a setter. The last argument is pasted into the setter, where value
// is its parameter, and is checked before anything is stored: bracket types 0 to 4 pass, 5 and -1
// are refused. ColumnConfig takes any number.
HB_SEQ_INFO_INT(BracketType, bracketType, value >= 0 && value <= 4)
HB_SEQ_INFO_INT(ColumnConfig, columnConfig, true)
HB_SEQ_INFO_INT(ProcessingMode, processingMode, value == 0 || value == 1)
#undef HB_SEQ_INFO_INT

HRESULT CXSequence::get_ColumnWidth(short i, short* p) {
    return seqFrame().selection(inRange(i, hostfile::kSeqColumns), HB_E_COLUMN_INDEX).out(p).run([&] {
        *p = seq_->Info().ColumnWidth(i);
        return S_OK;
    });
}
HRESULT CXSequence::put_ColumnWidth(short i, short value) {
    return seqFrame().selection(inRange(i, hostfile::kSeqColumns), HB_E_COLUMN_INDEX).run([&] {
        // The value comes first and the index second. Both are short, so swapping them would
        // compile without complaint.
        seq_->Info().ColumnWidth(value, i);
        return S_OK;
    });
}
HRESULT CXSequence::get_TypeToColumnPosition(LONG i, short* p) {
    return seqFrame().selection(inRange(i, hostfile::kSeqColumns), HB_E_COLUMN_INDEX).out(p).run([&] {
        *p = seq_->Info().TypeToColumnPosition(i);
        return S_OK;
    });
}
HRESULT CXSequence::put_TypeToColumnPosition(LONG i, short value) {
    return seqFrame().selection(inRange(i, hostfile::kSeqColumns), HB_E_COLUMN_INDEX).run([&] {
        // Value before index here as well, the reverse of this method's own parameter order.
        seq_->Info().TypeToColumnPosition(value, i);
        return S_OK;
    });
}
HRESULT CXSequence::get_UserLabel(LONG i, BSTR* p) {
    // The index check stands before out(), so a bad index is reported ahead of a bad pointer.
    return seqFrame().selection(inRange(i, hostfile::kSeqUserFields), HB_E_FIELD_INDEX).out(p).run([&] {
        return giveText(seq_->UserLabel(i), p);
    });
}
HRESULT CXSequence::put_UserLabel(LONG i, BSTR value) {
    return seqFrame().selection(inRange(i, hostfile::kSeqUserFields), HB_E_FIELD_INDEX).run([&] {
        seq_->Info().UserLabel(hostbridge::utf8(value), i);
        return S_OK;
    });
}
// Extra labels have their own bound, kSeqExtraFields, separate from that of the user labels,
// though both report HB_E_FIELD_INDEX.
HRESULT CXSequence::get_ExtraLabel(LONG i, BSTR* p) {
    return seqFrame().selection(inRange(i, hostfile::kSeqExtraFields), HB_E_FIELD_INDEX).out(p).run([&] {
        return giveText(seq_->UserLabelEx(i), p);
    });
}
HRESULT CXSequence::put_ExtraLabel(LONG i, BSTR value) {
    return seqFrame().selection(inRange(i, hostfile::kSeqExtraFields), HB_E_FIELD_INDEX).run([&] {
        seq_->Info().UserLabelEx(hostbridge::utf8(value), i);
        return S_OK;
    });
}
HRESULT CXSequence::get_TrayConfiguration(BSTR* p) {
    return seqFrame().out(p).run([&] { return giveText(seq_->TrayConfiguration(), p); });
}
HRESULT CXSequence::put_TrayConfiguration(BSTR value) {
    return seqFrame().run([&] {
        seq_->TrayConfiguration(hostbridge::utf8(value));
        return S_OK;
    });
}

HRESULT CXSequence::get_NumSeqRows(LONG* p) {
    return seqFrame().out(p).run([&] {
        *p = seq_->Rows();
        return S_OK;
    });
}

HRESULT CXSequence::put_NumSeqRows(LONG n) {
    // A negative count (or one past the sequence's bound) is refused.
    return seqFrame().value(n >= 0 && n <= hostfile::kMaxSeqRows).run([&] {
        // If the sequence refuses the new count, the selection stays as it was.
        if (!seq_->Rows(n)) return E_INVALIDARG;
        // The rows may have moved: select the row again by its index.
        if (row_ && rowIndex_ < n) {
            // With row 4 selected, a new count of 5 keeps it (4 < 5) and fetches its pointer
            // again, while a count of 4 removes that row and clears the selection. Keeping the old
            // pointer could leave row_ pointing at freed memory.
            row_ = seq_->SeqRow(rowIndex_);
        } else {
            row_ = nullptr;
            rowIndex_ = -1;
        }
        return S_OK;
    });
}

// Answers -1 when no row is selected, which is why it uses seqFrame and not rowFrame.
HRESULT CXSequence::get_CurrentSeqRow(LONG* p) {
    return seqFrame().out(p).run([&] {
        *p = rowIndex_;
        return S_OK;
    });
}

HRESULT CXSequence::put_CurrentSeqRow(LONG i) {
    return seqFrame().run([&] {
        // Rows are counted from 0. A bad index leaves the earlier selection in place.
        if (i < 0 || i >= seq_->Rows()) return HB_E_NO_SEQ_ROW;
        // Pointer and index must change together: row members use the pointer, and put_NumSeqRows
        // uses the index to renew it.
        row_ = seq_->SeqRow(i);
        rowIndex_ = i;
        return S_OK;
    });
}

HRESULT CXSequence::get_MaxUserFields(LONG* p) {
    // The limit is a constant, but an open sequence is still required to read it.
    return seqFrame().out(p).run([&] {
        *p = hostfile::kSeqUserFields;
        return S_OK;
    });
}
HRESULT CXSequence::get_MaxExtraFields(LONG* p) {
    return seqFrame().out(p).run([&] {
        *p = hostfile::kSeqExtraFields;
        return S_OK;
    });
}

// ------------------------------------------------------------ row

HRESULT CXSequence::getRowText(std::string CSeqRow::*field, BSTR* p) {
    // Works on the row selected through put_CurrentSeqRow; the caller gets a string of its own and
    // not a view of the row.
    return rowFrame().out(p).run([&] { return giveText(row_->*field, p); });
}

// Changes the row in memory only. Nothing reaches the disk until Save or SaveAs.
HRESULT CXSequence::putRowText(std::string CSeqRow::*field, BSTR value) {
    return rowFrame().run([&] {
        row_->*field = hostbridge::utf8(value);
        return S_OK;
    });
}

template <class T>
HRESULT CXSequence::getRowValue(T CSeqRow::*field, T* p) {
    return rowFrame().out(p).run([&] {
        *p = row_->*field;
        return S_OK;
    });
}

// ok is worked out by the caller before the call but takes effect only after the sequence and row
// checks. The setters for SampleType and BarcodeStatus test an unsigned cast, so -1 becomes
// 4294967295 and is refused along with values that are too large.
template <class T>
HRESULT CXSequence::putRowValue(T CSeqRow::*field, T value, bool ok) {
    return rowFrame().value(ok).run([&] {
        row_->*field = value;
        return S_OK;
    });
}

// Name is the interface property and field the member of CSeqRow behind it; the two often differ,
// as CalLevel and level do.
#define HB_ROW_TEXT(Name, field)                                                              \
    HRESULT CXSequence::get_##Name(BSTR* p) { return getRowText(&CSeqRow::field, p); }       \
    HRESULT CXSequence::put_##Name(BSTR value) { return putRowText(&CSeqRow::field, value); }
HB_ROW_TEXT(CalLevel, level)
HB_ROW_TEXT(SampleName, SampleName)
HB_ROW_TEXT(SampleID, sampleId)
HB_ROW_TEXT(Comment, Comment)
HB_ROW_TEXT(InstMethodFile, instMethod)
HB_ROW_TEXT(ProcMethodFile, procMethod)
HB_ROW_TEXT(RawFile, rawFileName)
HB_ROW_TEXT(Path, dataPath)
HB_ROW_TEXT(CalibrationFile, calFile)
HB_ROW_TEXT(Vial, vial)
HB_ROW_TEXT(Barcode, barcode)
#undef HB_ROW_TEXT

#define HB_ROW_VALUE(Name, Type, field, ok)                                                   \
    HRESULT CXSequence::get_##Name(Type* p) { return getRowValue<Type>(&CSeqRow::field, p); } \
    HRESULT CXSequence::put_##Name(Type value) { return putRowValue<Type>(&CSeqRow::field, value, ok); }
HB_ROW_VALUE(Revision, LONG, revision, true)
HB_ROW_VALUE(Row, LONG, rowNumber, true)
HB_ROW_VALUE(SampleType, LONG, sampleType, static_cast<uint32_t>(value) <= 8)
HB_ROW_VALUE(BarcodeStatus, LONG, barcodeStatus, static_cast<uint32_t>(value) <= 3)
HB_ROW_VALUE(InjectionVolume, double, injectionVolume, true)
HB_ROW_VALUE(SampleWeight, double, sampleWeight, true)
HB_ROW_VALUE(SampleVolume, double, sampleVolume, true)
HB_ROW_VALUE(ISTDAmount, double, istdAmount, true)
HB_ROW_VALUE(DilutionFactor, double, dilutionFactor, true)
#undef HB_ROW_VALUE

HRESULT CXSequence::get_UserText(LONG i, BSTR* p) {
    // The row is checked before the index, so without a selected row even a bad index reports
    // HB_E_NO_SEQ_ROW.
    return rowFrame().selection(inRange(i, hostfile::kSeqUserFields), HB_E_FIELD_INDEX).out(p).run([&] {
        return giveText(row_->userText[i], p);
    });
}
HRESULT CXSequence::put_UserText(LONG i, BSTR value) {
    return rowFrame().selection(inRange(i, hostfile::kSeqUserFields), HB_E_FIELD_INDEX).run([&] {
        // i indexes the array directly, which relies on the range check in the frame above.
        row_->userText[i] = hostbridge::utf8(value);
        return S_OK;
    });
}
HRESULT CXSequence::get_ExtraText(LONG i, BSTR* p) {
    return rowFrame().selection(inRange(i, hostfile::kSeqExtraFields), HB_E_FIELD_INDEX).out(p).run([&] {
        return giveText(row_->userTextEx[i], p);
    });
}
HRESULT CXSequence::put_ExtraText(LONG i, BSTR value) {
    return rowFrame().selection(inRange(i, hostfile::kSeqExtraFields), HB_E_FIELD_INDEX).run([&] {
        row_->userTextEx[i] = hostbridge::utf8(value);
        return S_OK;
    });
}

// Lists the members that can be called by name or number through automation. Clients may hold on
// to the numbers, so an existing one must keep its meaning, and a new member needs an unused
// number.
std::span<const zx::com::DispMember> IXSequence::dispatchMembers() {
    using zx::com::dispGet;
    using zx::com::dispMethod;
    using zx::com::dispPut;
// Makes two entries, a get and a put, that share one number and one name. Properties that can only
// be read use dispGet directly.
#define HB_PROP(id, Name) dispGet<&IXSequence::get_##Name>(id, #Name), dispPut<&IXSequence::put_##Name>(id, #Name)
    static const zx::com::DispMember table[] = {
        dispMethod<&IXSequence::Open>(1, "Open"),
        dispMethod<&IXSequence::Close>(2, "Close"),
        dispMethod<&IXSequence::Save>(3, "Save"),
        dispMethod<&IXSequence::SaveAs>(4, "SaveAs"),
        dispMethod<&IXSequence::GetFileName>(5, "GetFileName"),
        dispGet<&IXSequence::get_IsError>(6, "IsError"),
        dispGet<&IXSequence::get_IsNewFile>(7, "IsNewFile"),
        dispMethod<&IXSequence::GetErrorCode>(8, "GetErrorCode"),
        dispMethod<&IXSequence::GetVersionNumber>(9, "GetVersionNumber"),
        dispMethod<&IXSequence::GetCreatorID>(0xa, "GetCreatorID"),
        dispMethod<&IXSequence::GetCreationDate>(0xb, "GetCreationDate"),
        dispMethod<&IXSequence::GetLastModificationDate>(0xc, "GetLastModificationDate"),
        dispMethod<&IXSequence::GetLastModifierID>(0xd, "GetLastModifierID"),
        dispMethod<&IXSequence::GetErrorMessage>(0xe, "GetErrorMessage"),
        dispMethod<&IXSequence::GetWarningMessage>(0xf, "GetWarningMessage"),
        HB_PROP(0x10, BracketType), HB_PROP(0x11, ColumnConfig), HB_PROP(0x12, ColumnWidth),
        HB_PROP(0x13, TypeToColumnPosition), HB_PROP(0x14, UserLabel), HB_PROP(0x15, TrayConfiguration),
        HB_PROP(0x16, ProcessingMode), HB_PROP(0x17, NumSeqRows), HB_PROP(0x18, CurrentSeqRow),
        HB_PROP(0x19, Revision), HB_PROP(0x1a, Row), HB_PROP(0x1b, SampleType), HB_PROP(0x1c, CalLevel),
        HB_PROP(0x1d, SampleName), HB_PROP(0x1e, SampleID), HB_PROP(0x1f, Comment), HB_PROP(0x20, UserText),
        HB_PROP(0x21, InstMethodFile), HB_PROP(0x22, ProcMethodFile), HB_PROP(0x23, RawFile), HB_PROP(0x24, Path),
        HB_PROP(0x25, CalibrationFile), HB_PROP(0x26, Vial), HB_PROP(0x27, InjectionVolume),
        HB_PROP(0x28, SampleWeight), HB_PROP(0x29, SampleVolume), HB_PROP(0x2a, ISTDAmount),
        HB_PROP(0x2b, DilutionFactor), HB_PROP(0x2c, Barcode), HB_PROP(0x2d, BarcodeStatus),
        dispMethod<&IXSequence::Open2>(0x2e, "Open2"),
        dispGet<&IXSequence::get_MaxUserFields>(0x2f, "MaxUserFields"),
        dispMethod<&IXSequence::Create>(0x30, "Create"),
        dispMethod<&IXSequence::Create2>(0x31, "Create2"),
        dispGet<&IXSequence::get_MaxExtraFields>(0x32, "MaxExtraFields"),
        HB_PROP(0x33, ExtraLabel), HB_PROP(0x34, ExtraText),
        dispMethod<&IXSequence::CreateNew>(0x35, "CreateNew"),
    };
#undef HB_PROP
    // The returned span only refers to the table, which stays valid because the array is static.
    return table;
}
