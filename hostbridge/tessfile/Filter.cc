/*
 * Sets the lengths of the filter's lists and fills their flagged values. Set the count first: the
 * setters use at(), which throws for an index outside the list. Growing keeps the entries already
 * there.
 */
#include "hostbridge/tessfile/Filter.h"

#include <algorithm>

namespace {
// Lists of a filter stay within what any record or file can describe.
constexpr int kMaxEntries = 1000;
// A negative count empties the list, and 5000 becomes 1000.
size_t bounded(int n) {
    return static_cast<size_t>(std::clamp(n, 0, kMaxEntries));
}
}  // namespace

void CFilter::NumMassRanges(int n) {
    ranges_.resize(bounded(n));
}

void CFilter::NumMasses(int n) {
    precursors_.resize(bounded(n));
}

void CFilter::NumSourceFragmentationValues(int n) {
    sourceFragmentation_.resize(bounded(n));
}

void CFilter::SourceFragmentationValue(int i, double value, int32_t valid) {
    sourceFragmentation_.at(static_cast<size_t>(i)) = {value, valid};
}

void CFilter::NumCompensationVoltageValues(int n) {
    compensation_.resize(bounded(n));
}

void CFilter::CompensationVoltageValue(int i, double value, int32_t valid) {
    compensation_.at(static_cast<size_t>(i)) = {value, valid};
}
