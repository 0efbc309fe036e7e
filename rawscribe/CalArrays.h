// Helpers of the calibration exports: the arrays they exchange with their
// callers, checked and copied, and the table texts.
#pragma once
#include <new>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/com/hresult.h"
#include "platform/com/variant.h"
#include "rawscribe/Calibration.h"

namespace rawscribe {

struct Peak {
    double mass = 0;
    double intensity = 0;
};

// The peaks of a 2 x n VT_R8 array; false when the array is missing or of
// another shape or type.
bool readPeaks(SAFEARRAY* sa, std::vector<Peak>& peaks);
// Stores the peaks as a 2 x n array: an existing one is re-dimensioned
// (or replaced when that fails), else one is created.
HRESULT putPeaks(SAFEARRAY** sa, const std::vector<Peak>& peaks);
// The elements of a one-dimensional VT_I4 array.
bool readInts(SAFEARRAY* sa, std::vector<int32_t>& values);
// Stores a one-dimensional array of VT_I4 or VT_R8 elements the same way.
HRESULT putInts(SAFEARRAY** sa, const std::vector<int32_t>& values);
HRESULT putDoubles(SAFEARRAY** sa, const std::vector<double>& values);

// The result of a call that ended on an exception: never a success.
HRESULT resultOfException() noexcept;

inline void sendText(CalibrationTextCallback cb, const std::string& text) {
    if (!cb) return;
    std::u16string t = zx::toUtf16(text);
    cb(t.c_str());
}

}  // namespace rawscribe
