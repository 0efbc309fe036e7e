// The audit trail of the method being edited: the baseline the next
// comparison starts from and the entries recorded so far, handed to the
// host as a two-dimensional array of BSTRs.
//
// The array: VT_BSTR, two dimensions with lower bound 0, the first of the
// six entry columns (action, old item, new item, what, old value, new
// value), the second of one element per entry; the six texts of one entry
// lie next to each other. The array and its texts belong to the caller.
//
// A comparison reports the recorded entries followed by the differences
// between the baseline and the current method, and records nothing: asking
// twice after one edit gives that edit once in each answer. Entries are
// recorded by NewMethod and dropped by Rebase.
#pragma once
#include <string>
#include <string_view>

#include "methodpad/audit/AuditMethod.h"
#include "platform/com/variant.h"

class CAuditTrail {
public:
    CAuditTrail() = default;
    virtual ~CAuditTrail() = default;

    // Compares currentXml with the baseline and exports the recorded
    // entries and the differences. 1 when the comparison was made; when
    // there is nothing to report no array is made and *array is left alone.
    // 0 when the baseline or the current method does not parse, or the
    // array could not be made or handed out (a null array pointer).
    int Compare(std::u16string_view currentXml, SAFEARRAY** array);
    // Records ("New Method", "NA", "NA", name, "NA", "NA") and makes xml
    // the baseline.
    void NewMethod(std::u16string_view name, std::u16string_view xml);
    // Drops every entry and makes xml the baseline.
    void Rebase(std::u16string_view xml);

    const std::u16string& GetBaseline() const { return m_strBaseline; }
    const CAuditTrailEntryList& GetEntries() const { return m_Entries; }

private:
    CAuditTrail(const CAuditTrail&) = delete;
    CAuditTrail& operator=(const CAuditTrail&) = delete;

    std::u16string m_strBaseline;
    CAuditTrailEntryList m_Entries;
};

// The entries as the host's array (see above); null when it cannot be made.
SAFEARRAY* CreateAuditArray(const CAuditTrailEntryList& entries);
