// The calibration exports of the raw data writer: reference files of
// calibrant masses, the averaged spectrum of a calibration raw file, the
// matching of reference peaks to raw peaks, the mass calibration curve fit
// and the ion-abundance criteria of BFB and DFTPP. Bound by name after the
// module is loaded by file name ("Rawscribe.DLL").
//
// Arrays:
//  - peak arrays: SAFEARRAY of VT_R8, two dimensions with lower bounds 0,
//    the first of 2 elements (0 mass, 1 intensity), the second one element
//    per peak;
//  - match arrays: SAFEARRAY of VT_I4, one element per reference peak, the
//    index of the matched raw peak or -1.
// Plain arrays of the caller always come with their capacity (elements);
// nothing is written beyond it. A call that would need more room writes
// nothing and answers RAWSCRIBE_E_TOO_MANY_PEAKS.
//
// No call switches the process locale; numbers in files and texts are read
// and written in the "C" locale. No call answers 0 after an exception.
#pragma once
#include <cstdint>

#include "platform/com/variant.h"

// One piece of a table text, zero-terminated UTF-16; the callee copies what
// it keeps.
using CalibrationTextCallback = void (*)(const char16_t* text);

// Result codes beside the HRESULTs.
constexpr HRESULT RAWSCRIBE_TOO_FEW_POINTS = 1104;     // fewer matched peaks than coefficients
constexpr HRESULT RAWSCRIBE_SDEV_TOO_LARGE = 1003;     // residual standard deviation above the limit
constexpr HRESULT RAWSCRIBE_ABUNDANCE_RETRY = 1237;    // internal: a scale code was lowered
// More reference peaks (or fit points) than the caller's arrays hold.
constexpr HRESULT RAWSCRIBE_E_TOO_MANY_PEAKS = static_cast<HRESULT>(0x8007007Au);

// Ionisation-mode flags of a reference file's first line.
enum : int32_t {
    REFFILE_EI_POS = 1,
    REFFILE_EI_NEG = 2,
    REFFILE_CI_POS = 4,
    REFFILE_CI_NEG = 8,
    REFFILE_ES_POS = 16,
    REFFILE_ES_NEG = 32,
    REFFILE_AI_POS = 64,
    REFFILE_AI_NEG = 128,
    REFFILE_NO_KEYWORD = 255,
};

// Calibration types (the mode of the curve fit).
enum : int32_t {
    CALTYPE_SLOW = 0,
    CALTYPE_FAST = 1,
    CALTYPE_SLOW_LM = 2,
    CALTYPE_SLOW_HM = 3,
    CALTYPE_SCAN_SPEED_OFFSET = 4,
    CALTYPE_SCAN_SPEED_GRADIENT = 5,
    CALTYPE_MANUAL = 6,
};

// Compound kinds of the ion-abundance criteria.
enum : int32_t { IONCHECK_FC43 = 0, IONCHECK_FC70 = 1, IONCHECK_BFB = 2, IONCHECK_DFTPP = 3 };

extern "C" {

// Reads the peaks of a reference file whose mass lies in [*low, *high]
// (both kept) into *peaks (re-dimensioned or created) when peaks is given.
// S_OK when at least one peak lies in the window, else E_FAIL.
HRESULT GetReferenceFileInfo(const char16_t* path, double* low, double* high, int32_t* flags, SAFEARRAY** peaks);

// The averaged spectrum of the raw file's scans within [from, to] minutes.
// text, when given, receives the acquisition's text, at most
// textCapacity - 1 characters and a terminator. The bridge's HRESULT.
HRESULT GetRawSpectrumInfo(const char16_t* path, double from, double to, SAFEARRAY** peaks, double* firstMass,
                           double* lastMass, char16_t* text, int32_t textCapacity, int32_t useFilter);

// Matches every reference peak to the most intense raw peak of its search
// window. Rows go to the five row arrays (each of rowCapacity elements) at
// *rowCounter onwards. The reserved pointer is not used. S_OK; E_FAIL when
// the first reference peak is not found; RAWSCRIBE_E_TOO_MANY_PEAKS when
// the rows do not fit (nothing written then).
HRESULT GetRefRawMatches(double thresholdPercent, double firstWindow, double nextWindow, SAFEARRAY* reference,
                         SAFEARRAY* raw, SAFEARRAY** matches, int32_t* matched, int32_t* missed,
                         double* firstMatchedRef, double* lastMatchedRef, CalibrationTextCallback callback,
                         int32_t* rowCounter, int32_t rowCapacity, double* refMass, double* windowLow,
                         double* windowHigh, double* realMass, double* massError, void* reserved,
                         double* sdev, double* rms);

// Fits the mass-error polynomial of the given order (at most
// RAWSCRIBE_MAX_ORDER) to the matched pairs. residualsOut holds
// residualCapacity elements. 1104 also when more consecutive reference
// peaks were missed than allowedMissed (or it is negative). 0, 1104, 1003, E_FAIL (failed decomposition,
// or a fit that is not finite: nothing written then),
// E_INVALIDARG, RAWSCRIBE_E_TOO_MANY_PEAKS.
HRESULT GetRawMatchesCurveCoeffs(int32_t weighted, int32_t allowedMissed, int32_t order, double maxSDev,
                                 double maxAbsResidual, SAFEARRAY* reference, SAFEARRAY* raw, SAFEARRAY* matches,
                                 SAFEARRAY** coefficients, SAFEARRAY** residuals, double* sdev, double* rms,
                                 double* largestResidual, CalibrationTextCallback callback, double* residualsOut,
                                 int32_t residualCapacity, int32_t mode);

// Tests the matched ions against the compound's criteria; in adjust mode
// lowers scale codes (1 to 255) until every criterion passes. 0 or E_FAIL
// (also for an ion without a match and for FC43 and FC70).
HRESULT CheckIonAbundanceCriteria(int32_t kind, int32_t adjust, SAFEARRAY* reference, SAFEARRAY* raw,
                                  SAFEARRAY* matches, SAFEARRAY** codes);
}

constexpr int32_t RAWSCRIBE_MAX_ORDER = 7;

using GetReferenceFileInfoFn = decltype(&GetReferenceFileInfo);
using GetRawSpectrumInfoFn = decltype(&GetRawSpectrumInfo);
using GetRefRawMatchesFn = decltype(&GetRefRawMatches);
using GetRawMatchesCurveCoeffsFn = decltype(&GetRawMatchesCurveCoeffs);
using CheckIonAbundanceCriteriaFn = decltype(&CheckIonAbundanceCriteria);
