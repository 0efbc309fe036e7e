/*
 * Turns stored binary records into parallel label and value lists, and string lists into a VARIANT
 * array. The record readers share one path: clear the outputs, see that the run header counts at
 * least one entry, fetch the field header, fetch the record, then pass both to one size-checked
 * conversion. Tune-data and trailer lookups differ just in the header kind and the record index.
 */
#include "hostbridge/RecordLists.h"

#include "hostbridge/MbsConvert.h"
#include "platform/com/bstr.h"

namespace {

// A stored record and its header: the record must hold every field.
bool lists(const CGenericDataHeader& header, const std::vector<uint8_t>& record, std::vector<std::string>& labels,
           std::vector<std::string>& values) {
    // A record shorter than the header's size would let the conversion read past its end; a longer
    // one is accepted.
    if (header.NumFields() <= 0 || record.size() < header.RecordSize()) return false;
    return GenericRecordToTextLists(labels, values, header, record.data());
}

}  // namespace

bool StatusLogListsAtTime(double rt, float* entryTime, std::vector<std::string>& labels,
                          std::vector<std::string>& values, const hostfile::CVirtualData* c) {
    labels.clear();
    values.clear();
    if (entryTime) *entryTime = 0;
    if (!c || c->GetRunHeader().numStatusLog <= 0) return false;
    CGenericDataHeader header = c->GetHeader(hostfile::kStatusLog);
    // The time goes to a local first, so a failure at any later step leaves the caller's value at
    // 0.
    float time = 0;
    std::vector<uint8_t> record;
    if (header.NumFields() <= 0 || !c->GetStatusLogAtTime(rt, &time, &record)) return false;
    if (!lists(header, record, labels, values)) return false;
    if (entryTime) *entryTime = time;
    return true;
}

namespace {
bool recordLists(hostfile::HeaderKind kind, long n, std::vector<std::string>& labels,
                 std::vector<std::string>& values, const hostfile::CVirtualMS* ms) {
    labels.clear();
    values.clear();
    if (!ms || n < 0) return false;
    const hostfile::RunHeader& rh = ms->GetRunHeader();
    if ((kind == hostfile::kTuneData ? rh.numTuneData : rh.numTrailerExtra) <= 0) return false;
    CGenericDataHeader header = ms->GetHeader(kind);
    std::vector<uint8_t> record;
    if (header.NumFields() <= 0 || !ms->GetRecord(kind, n, &record)) return false;
    return lists(header, record, labels, values);
}
}  // namespace

bool TuneDataLists(long segment, std::vector<std::string>& labels, std::vector<std::string>& values,
                   const hostfile::CVirtualMS* ms) {
    return recordLists(hostfile::kTuneData, segment, labels, values, ms);
}

bool TrailerExtraLists(long scanNumber, std::vector<std::string>& labels, std::vector<std::string>& values,
                       const hostfile::CVirtualMS* ms) {
    // Scans count from 1 and records from 0: scan 1 reads record 0, while scan 0 becomes -1 and is
    // refused.
    return recordLists(hostfile::kTrailer, scanNumber - 1, labels, values, ms);
}

HRESULT StringArrayToVariant(const std::vector<std::string>& strings, VARIANT* v, LONG* count) {
    *count = static_cast<LONG>(strings.size());
    // This overwrites the VARIANT without releasing its content, so it must own nothing on entry.
    VariantInit(v);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(strings.size()));
    if (!sa) {
        *count = 0;
        return E_FAIL;
    }
    for (size_t i = 0; i < strings.size(); ++i) {
        LONG idx = static_cast<LONG>(i);
        BSTR b = zx::com::allocBstr(strings[i]);
        HRESULT hr = b ? SafeArrayPutElement(sa, &idx, &b) : E_OUTOFMEMORY;
        // SafeArrayPutElement stores its own copy, so the local string is freed on each pass, also
        // after a failure; null is allowed here.
        SysFreeString(b);
        if (FAILED(hr)) {
            // Destroying the array also frees the strings already stored in it. The VARIANT is
            // still VT_EMPTY then, as its type is set after the loop.
            SafeArrayDestroy(sa);
            *count = 0;
            return E_FAIL;
        }
    }
    v->vt = VT_ARRAY | VT_BSTR;
    v->parray = sa;
    return S_OK;
}
