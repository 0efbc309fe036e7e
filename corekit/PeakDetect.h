// Peak detection over one sampled mass spectrum, straight-line fitting with
// its goodness of fit, and on-the-fly centroiding of profile scans.
//
// A CPeakDetect is built for one scan: it copies the intensity samples,
// derives its thresholds from the baseline and the noise, and is then asked
// once, either for the peaks above the signal threshold (DetectSignal) or for
// the scan's centroids in the instrument's centroid format (CentroidPeaks,
// corekit/Centroid.h describes the records).
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "platform/base/wintypes.h"

struct MBS_ScanIndex;
using _fi_scan_index = MBS_ScanIndex;

class CPeakDetect {
public:
    // One detected peak: 30 floats. Indices are sample indices held as
    // floats; masses follow from them as index x mass step + start mass.
    struct tagPeak {
        float fReserved0;             //  0 not written by detection
        float fStartIndex;            //  1 first sample at or above the signal threshold
        float fEndIndex;              //  2 last such sample of the run
        float fApexIndex;             //  3 most intense sample (the first of equal ones)
        float fCentroidIndex;         //  4 intensity-weighted mean index of the run
        float fTenthCentroidIndex;    //  5 intensity-weighted mean index at tenth height
        float fTenthStartIndex;       //  6 first interior sample at or above a tenth of the apex, -1 if none
        float fTenthEndIndex;         //  7 fTenthStartIndex + fTenthCount
        float fHalfStartIndex;        //  8 first interior sample at or above half the apex, -1 if none
        float fHalfEndIndex;          //  9 fHalfStartIndex + number of such samples
        float fStartMass;             // 10
        float fEndMass;               // 11
        float fApexMass;              // 12
        float fCentroidMass;          // 13
        float fTenthCentroidMass;     // 14
        float fTenthStartMass;        // 15
        float fTenthEndMass;          // 16
        float fHalfStartMass;         // 17
        float fHalfEndMass;           // 18 minus fHalfStartMass: the width at half height
        float fStartIntensity;        // 19
        float fEndIntensity;          // 20
        float fApexIntensity;         // 21
        float fArea;                  // 22 sum of intensities x 0.02986
        float fReserved23;            // 23 not written by detection
        float fPointCount;            // 24 end - start + 1
        float fSum;                   // 25 sum of the intensities of the run
        float fRunningSum;            // 26 sum of the running sums of the intensities
        float fTenthCount;            // 27 interior samples at or above a tenth of the apex
        float fTenthSum;              // 28 their intensity sum
        float fTenthRunningSum;       // 29 the sum of their running sums
    };

    // Errors, thrown by value.
    class NotEnoughSamplesException {};
    class InvalidArgumentsToGammaQFunctionException {};
    class XLessThan0InGSerFunctionException {};
    class MaxIterationsTooSmallInGSerFunctionException {};
    class MaxIterationsTooSmallInGCfFunctionException {};

    // pData holds dwBufferWords words. Unpacked, sample i is word i; packed
    // (the instrument's data words), sample i is word i + 1 with its top four
    // bits cleared, so dwCount + 1 words are needed. Fewer than 5 samples, or
    // a buffer shorter than the samples announced, throw
    // NotEnoughSamplesException. A negative or non-finite noise or noise
    // multiplier counts as 0.
    CPeakDetect(DWORD dwMassLimit, const DWORD* pData, DWORD dwBufferWords, DWORD dwCount,
                float fStartMass, float fMassRange, DWORD dwSamplesPerMassUnit, DWORD dwBaseline,
                float fNoise, float fNoiseMultiplier, bool bPacked);
    // The same over unpacked samples handed over whole (their number is
    // samples.size()), so that a caller can keep one buffer from scan to
    // scan: TakeSamples hands it back. When the constructor throws, samples
    // stay with the caller.
    CPeakDetect(DWORD dwMassLimit, std::vector<DWORD>&& samples, float fStartMass, float fMassRange,
                DWORD dwSamplesPerMassUnit, DWORD dwBaseline, float fNoise, float fNoiseMultiplier);
    std::vector<DWORD> TakeSamples();
    // The same over unpacked samples that stay the caller's, without a copy
    // (a received scan is detected where it lies): dwCount words at pSamples,
    // which must stay unchanged while the detector and its copies are used.
    // Fewer than 5 samples, or none given, throw NotEnoughSamplesException.
    struct Borrowed {};
    CPeakDetect(DWORD dwMassLimit, const DWORD* pSamples, DWORD dwCount, float fStartMass, float fMassRange,
                DWORD dwSamplesPerMassUnit, DWORD dwBaseline, float fNoise, float fNoiseMultiplier, Borrowed);
    // A copy owns its samples when the original does.
    CPeakDetect(const CPeakDetect& other);
    CPeakDetect& operator=(const CPeakDetect& other);
    virtual ~CPeakDetect();

    // Fills peaks with every run of samples at or above the signal threshold
    // and answers their number. dwMostIntense names the peak with the highest
    // apex, dwWidest the one with the most samples (the earlier one on ties).
    DWORD DetectSignal(std::vector<tagPeak>& peaks, DWORD& dwMostIntense, DWORD& dwWidest) const;

    // Complete a record whose start and end indices are set. A record whose
    // indices do not lie within the samples (start <= end < count) is left as
    // it is and false is answered.
    bool AnalysePeak(tagPeak& peak) const;
    bool PeakWidths(tagPeak& peak) const;

    // Centroids of the whole scan as 8-byte records (corekit/Centroid.h)
    // written into pData, which holds cbData bytes; records that do not fit
    // are not written (and are reported to the error log). The scan index, when
    // given, receives the number of centroids, the total intensity, and the
    // intensity and mass of the largest centroid; dwLargest its number. peaks,
    // when given, receives one record per centroid. Answers the number of
    // centroids written; 0 when the scan has no samples per mass unit.
    DWORD CentroidPeaks(std::vector<tagPeak>* peaks, BYTE* pData, DWORD cbData,
                        _fi_scan_index* pScanIndex, DWORD& dwLargest, bool bMergeAlways);

    // Straight line y = a + b x by least squares, with the weights 1/sig^2
    // when bUseSigmas. q is the goodness of fit (1 without weights). Answers
    // false, with every output 0, when there are fewer than 3 points, x does
    // not vary, a sigma is not a positive finite number, or a pointer is null.
    static bool LinearFit(const float x[], const float y[], const float sig[], int n,
                          bool bUseSigmas, float& a, float& b, float& sigA, float& sigB,
                          float& chi2, float& q);
    // Fits five fixed points with weights and appends the result to the
    // error log file.
    static void TestLinearFit();

    // Regularised upper incomplete gamma function Q(a, x) and its parts.
    static float GammaQ(float a, float x);
    static void GSer(float& result, float a, float x, float& lnGamma);
    static void GCf(float& result, float a, float x, float& lnGamma);
    static float GamLn(float x);
    static float Sqr(float x) { return x * x; }

    // Parameters, as derived at construction.
    DWORD GetSampleCount() const { return m_dwCount; }
    float GetMassStep() const { return m_fMassStep; }
    DWORD GetDerivativeThreshold() const { return m_dwDerivativeThreshold; }
    DWORD GetSignalThreshold() const { return m_dwSignalThreshold; }
    const DWORD* GetSamples() const { return m_pSamples; }
    float MassOf(float index) const { return index * m_fMassStep + m_fStartMass; }

private:
    enum Direction { Flat = 0, Rising = 1, Falling = 2 };

    // The parameters without samples (the public constructors add them).
    CPeakDetect(DWORD dwMassLimit, float fStartMass, float fMassRange, DWORD dwSamplesPerMassUnit, DWORD dwBaseline,
                float fNoise);
    bool RunOf(const tagPeak& peak, DWORD& start, DWORD& end) const;
    void SetThresholds(float fNoiseMultiplier);

    void InitialiseCentroid(float fRampStartMass, float fBaseSeparation, float fEndSeparation);
    // One centroiding pass over the samples, its state and steps, with sums
    // of heights of type Sum (Centroid.cc).
    template <class Sum> struct CentroidRun;
    template <class Sum> void CentroidLoop();
    void CentroidByRuns();
    // A centroid made of its sums: S the sum of heights, W the sum of
    // heights weighted by their sample index (the centroid is W / S), the max
    // height, the position of the max and the height the sums started with.
    // (Passed as values, so that they travel in registers.)
    void OutputCentroidPkt(int type, int64_t first, int64_t last, double S, double W, float fMax, int64_t lMaxIndex,
                           float fStart);
    void OutputCachedCentroid(DWORD intensity);
    DWORD CachedIntensity() const;

    DWORD m_dwMassLimit;
    float m_fStartMass;
    float m_fMassRange;
    float m_fMassStep;
    DWORD m_dwSamplesPerMassUnit;
    std::vector<DWORD> m_samples;        // when owned
    const DWORD* m_pSamples = nullptr;   // m_samples.data() or the caller's
    DWORD m_dwCount;
    DWORD m_dwBaseline;
    float m_fNoise;
    DWORD m_dwDerivativeThreshold;
    DWORD m_dwSignalThreshold;
    DWORD m_dwHeightThreshold;

    // Centroiding state, reset by every CentroidPeaks call.
    struct Cached {
        bool bValid = false;
        int nType = 0;
        int64_t lFirst = 0;
        int64_t lLast = 0;
        float fStart = 0;
        float fMax = 0;
        int64_t lMaxIndex = 0;
        double S = 0;
        double dMass = 0;
    } m_cached;
    BYTE* m_pOut = nullptr;
    DWORD m_cbOutLeft = 0;
    DWORD m_dwCentroids = 0;
    DWORD m_dwDropped = 0;
    double m_dTotalIntensity = 0;
    DWORD m_dwLargestIntensity = 0;
    double m_dLargestMass = 0;
    DWORD m_dwLargestNumber = 0;
    float m_fBaseSeparation = 0.6f;
    float m_fRampStartMass = 64;
    float m_fRampSlope = 0;
    bool m_bMergeAlways = false;
    std::vector<tagPeak>* m_pPeaks = nullptr;
};

static_assert(sizeof(CPeakDetect::tagPeak) == 120);
static_assert(std::is_standard_layout_v<CPeakDetect::tagPeak>);
static_assert(offsetof(CPeakDetect::tagPeak, fStartIndex) == 4);
static_assert(offsetof(CPeakDetect::tagPeak, fStartMass) == 40);
static_assert(offsetof(CPeakDetect::tagPeak, fHalfStartMass) == 68);
static_assert(offsetof(CPeakDetect::tagPeak, fHalfEndMass) == 72);
static_assert(offsetof(CPeakDetect::tagPeak, fStartIntensity) == 76);
static_assert(offsetof(CPeakDetect::tagPeak, fArea) == 88);
static_assert(offsetof(CPeakDetect::tagPeak, fPointCount) == 96);
static_assert(offsetof(CPeakDetect::tagPeak, fTenthRunningSum) == 116);
