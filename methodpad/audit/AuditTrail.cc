/*
 * Compares the current method text with a stored baseline and hands the result to the host as an
 * array of strings. Compare appends the differences to a copy of the recorded entries and passes
 * that list to CreateAuditArray, which returns a filled array or null. NewMethod and Rebase
 * replace the baseline, and one of them has to supply it before Compare can succeed.
 */
#include "methodpad/audit/AuditTrail.h"

#include "platform/base/text.h"

using zx::xml::Document;

SAFEARRAY* CreateAuditArray(const CAuditTrailEntryList& entries) {
    const SAFEARRAYBOUND bounds[2] = {{CAuditTrailEntry::ColumnCount, 0},
                                      {static_cast<ULONG>(entries.size()), 0}};
    SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 2, bounds);
    if (!array) return nullptr;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
        SafeArrayDestroy(array);
        return nullptr;
    }
    BSTR* texts = static_cast<BSTR*>(data);
    bool ok = true;
    for (size_t i = 0; i < entries.size() && ok; ++i) {
        for (int j = 0; j < CAuditTrailEntry::ColumnCount; ++j) {
            BSTR text = zx::com::allocBstr(entries[i].GetColumn(j));
            if (!text) {
                ok = false;
                break;
            }
            // The first dimension varies fastest in memory: with six columns, entry 1, column 2
            // lands at 1 * 6 + 2 = 8.
            texts[i * CAuditTrailEntry::ColumnCount + static_cast<size_t>(j)] = text;
        }
    }
    SafeArrayUnaccessData(array);
    if (!ok) {
        // Destroying the array also frees the strings stored so far; slots not reached are still
        // null.
        SafeArrayDestroy(array);
        return nullptr;
    }
    return array;
}

int CAuditTrail::Compare(std::u16string_view currentXml, SAFEARRAY** array) {
    CAuditTrailEntryList entries = m_Entries;
    {
        Document document;
        if (m_strBaseline.empty() || !document.loadXML(zx::toUtf8(m_strBaseline))) return 0;
        const CAuditMethod old(document);
        if (currentXml.empty() || !document.loadXML(zx::toUtf8(currentXml))) return 0;
        const CAuditMethod now(document);
        now.Compare(old, entries);
    }
    if (entries.empty()) return 1;
    SAFEARRAY* made = CreateAuditArray(entries);
    if (!made) return 0;
    // A null array pointer fails only when there is something to hand over; without entries the
    // call has already returned 1.
    if (!array) {
        SafeArrayDestroy(made);
        return 0;
    }
    *array = made;
    return 1;
}

void CAuditTrail::NewMethod(std::u16string_view name, std::u16string_view xml) {
    m_Entries.emplace_back("New Method", "NA", "NA", zx::toUtf8(name), "NA", "NA");
    m_strBaseline = xml;
}

void CAuditTrail::Rebase(std::u16string_view xml) {
    m_Entries.clear();
    m_strBaseline = xml;
}
