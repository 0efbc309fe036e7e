// The audit trail: baseline, recorded entries and the host's array, read
// back element by element through the array functions.
#include <gtest/gtest.h>

#include "methodpad/audit/AuditTrail.h"
#include "platform/base/text.h"

using zx::toUtf16;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The temperature is the only part that varies, so two of these documents differ in at most one
// entry. An empty argument leaves the element in place without a value.
std::u16string doc(const std::string& temp) {
    return toUtf16("<INSTRUMENT_METHOD><LCSOURCEMODE>APCI</LCSOURCEMODE><LCSOURCETEMP>" + temp +
                   "</LCSOURCETEMP></INSTRUMENT_METHOD>");
}

// The array's entries, checking its shape on the way.
Rows readArray(SAFEARRAY* a) {
    // The array functions number dimensions from 1: dimension 1 holds the six columns, hence the
    // upper bound 5, and dimension 2 the entries.
    EXPECT_EQ(SafeArrayGetDim(a), 2u);
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(a, &vt);
    EXPECT_EQ(vt, VT_BSTR);
    LONG lo1 = -1, hi1 = -1, lo2 = -1, hi2 = -1;
    SafeArrayGetLBound(a, 1, &lo1);
    SafeArrayGetUBound(a, 1, &hi1);
    SafeArrayGetLBound(a, 2, &lo2);
    SafeArrayGetUBound(a, 2, &hi2);
    EXPECT_EQ(lo1, 0);
    EXPECT_EQ(hi1, 5);
    EXPECT_EQ(lo2, 0);
    Rows rows;
    // Bounds are inclusive, so an upper bound of 1 means two entries.
    for (LONG i = 0; i <= hi2; ++i) {
        std::vector<std::string> row;
        for (LONG j = 0; j <= hi1; ++j) {
            // Indices go leftmost dimension first: the column, then the entry.
            LONG idx[2] = {j, i};
            BSTR s = nullptr;
            EXPECT_EQ(SafeArrayGetElement(a, idx, &s), S_OK);
            row.push_back(zx::com::bstrToUtf8(s));
            // SafeArrayGetElement hands out a copy of the string, which the caller frees; the
            // array's own strings go with SafeArrayDestroy below.
            SysFreeString(s);
        }
        rows.push_back(row);
    }
    SafeArrayDestroy(a);
    return rows;
}

// The row that NewMethod(u"Default", ...) records.
const std::vector<std::string> kNewMethod = {"New Method", "NA", "NA", "Default", "NA", "NA"};
// The difference between an empty temperature and 150.0; the missing old value reads NA.
const std::vector<std::string> kEdit = {"Edit", "NA", "NA", "Probe temperature (°C)", "NA", "150.0"};

// The first call has no baseline at all; the second has one, but the current text never closes its
// root element.
TEST(AuditTrail, FailsWithoutBaselineOrOnUnparsableXml) {
    CAuditTrail trail;
    SAFEARRAY* a = nullptr;
    EXPECT_EQ(trail.Compare(doc("1"), &a), 0);
    trail.Rebase(doc("1"));
    EXPECT_EQ(trail.Compare(u"<INSTRUMENT_METHOD>", &a), 0);
    EXPECT_EQ(a, nullptr);
}

TEST(AuditTrail, NoDifferenceAndNoEntriesLeavesTheOutputAlone) {
    CAuditTrail trail;
    trail.Rebase(doc("1"));
    // A non-null marker that is never dereferenced: unlike null, it also shows when Compare resets
    // the pointer.
    auto* marker = reinterpret_cast<SAFEARRAY*>(0x1);
    SAFEARRAY* a = marker;
    EXPECT_EQ(trail.Compare(doc("1"), &a), 1);
    EXPECT_EQ(a, marker);
}

TEST(AuditTrail, NewMethodEntryComesFirstAndEmptyValuesReadNA) {
    CAuditTrail trail;
    trail.NewMethod(u"Default", doc(""));
    SAFEARRAY* a = nullptr;
    ASSERT_EQ(trail.Compare(doc(""), &a), 1);
    EXPECT_EQ(readArray(a), Rows{kNewMethod});

    // readArray has destroyed the previous array, so the stale pointer may be overwritten; Compare
    // does not free what it finds there.
    ASSERT_EQ(trail.Compare(doc("150.0"), &a), 1);
    EXPECT_EQ(readArray(a), (Rows{kNewMethod, kEdit}));
}

// Asking twice after one edit reports the edit once each time: a
// comparison does not record what it found.
TEST(AuditTrail, RepeatedRequestsReportAnEditOnce) {
    CAuditTrail trail;
    trail.NewMethod(u"Default", doc(""));
    SAFEARRAY* a = nullptr;
    ASSERT_EQ(trail.Compare(doc("150.0"), &a), 1);
    EXPECT_EQ(readArray(a), (Rows{kNewMethod, kEdit}));
    ASSERT_EQ(trail.Compare(doc("150.0"), &a), 1);
    EXPECT_EQ(readArray(a), (Rows{kNewMethod, kEdit}));
    EXPECT_EQ(trail.GetEntries().size(), 1u);

    // After a rebase on the edited method only later changes show.
    trail.Rebase(doc("150.0"));
    // Reset by hand, because a comparison without entries leaves the old, already destroyed
    // pointer in place.
    a = nullptr;
    EXPECT_EQ(trail.Compare(doc("150.0"), &a), 1);
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(trail.Compare(doc("160.0"), &a), 1);
    EXPECT_EQ(readArray(a), (Rows{{"Edit", "NA", "NA", "Probe temperature (°C)", "150.0", "160.0"}}));
}

TEST(AuditTrail, NullOutputWithEntriesFails) {
    CAuditTrail trail;
    trail.NewMethod(u"Default", doc("1"));
    // The recorded entry alone would fill an array, so the missing output pointer makes the call
    // fail; the record must survive that.
    EXPECT_EQ(trail.Compare(doc("2"), nullptr), 0);
    EXPECT_EQ(trail.GetEntries().size(), 1u);
}

}  // namespace
