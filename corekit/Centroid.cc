// On-the-fly centroiding of a profile scan held by a CPeakDetect.
//
// One pass over the samples follows the direction of a five-point derivative
// through each peak (flat, rising, falling). State 0 is outside a peak, 1
// inside one, 2 in the tail after a peak was emitted. Shoulders (a flat stretch
// that rises again) and tails (a flat stretch after the fall) are split from
// the main peak and emitted as centroids of their own; each emitted centroid
// is first cached, so that the next one can merge into it when they lie close
// together, and is written when a centroid apart from it comes.
//
// The height at position i is that of the leading sample i + 2 of the
// derivative window, so the centroid sums weight each height with the index
// of the sample it belongs to, and the indices kept in peak records are
// sample indices (position + 2).
#include <cmath>
#include <cstring>

#include "corekit/Centroid.h"
#include "corekit/MSStrings.h"
#include "corekit/PeakDetect.h"
#include "corekit/PeakDetectScan.h"

namespace {

constexpr double kAreaFactor = 0.02986;
constexpr int64_t kLead = 2;   // the height at position i is that of sample i + kLead

}  // namespace

tagCentroidPkt MakeCentroidPkt(DWORD intensity, double mass)
{
    tagCentroidPkt pkt{};
    if (intensity > kCentroidMaxUnshifted) {
        pkt.flags = kCentroidShifted;
        intensity >>= 8;
    }
    pkt.intensity[0] = uint8_t(intensity & 0xFF);
    pkt.intensity[1] = uint8_t((intensity >> 8) & 0xFF);
    pkt.intensity[2] = uint8_t((intensity >> 16) & 0xFF);

    if (!(mass > 0.0))
        mass = 0.0;
    if (mass > 65535.0 + 65535.0 / 65536.0)
        mass = 65535.0 + 65535.0 / 65536.0;
    const uint32_t whole = uint32_t(mass);
    const uint32_t fraction = uint32_t((mass - double(whole)) * 65536.0);
    pkt.massWhole[0] = uint8_t(whole & 0xFF);
    pkt.massWhole[1] = uint8_t(whole >> 8);
    pkt.massFraction[0] = uint8_t(fraction & 0xFF);
    pkt.massFraction[1] = uint8_t(fraction >> 8);
    return pkt;
}

void CPeakDetect::InitialiseCentroid(float fRampStartMass, float fBaseSeparation, float fEndSeparation)
{
    m_fRampStartMass = fRampStartMass;
    m_fBaseSeparation = fBaseSeparation;
    // The separation ramps from its base at the ramp start to its end value
    // at the mass limit; without a mass limit above the ramp start there is
    // no ramp.
    const float span = static_cast<float>(m_dwMassLimit) - fRampStartMass;
    m_fRampSlope = span > 0.0f ? (fEndSeparation - fBaseSeparation) / span : 0.0f;

    m_cached = Cached{};
    m_dwCentroids = 0;
    m_dwDropped = 0;
    m_dTotalIntensity = 0;
    m_dwLargestIntensity = 0;
    m_dLargestMass = 0;
    m_dwLargestNumber = 0;
}

// The state of one centroiding pass and its steps, which run once a sample:
// inlined into the loop, on a state that lives in the loop's own variables.
// Sum is the type of the sums of heights: double, or an exact integer when
// every sum of the scan stays below 2^53 (where double sums are exact, so
// both give the same figures).
template <class Sum>
struct CPeakDetect::CentroidRun {
    struct Sums {
        Sum S{};
        Sum W{};
        float fMax = 0;
        int64_t lMaxIndex = 0;
        float fStart = 0;
        ZX_INLINE void Add(float t, int64_t i)   // the height t at position i
        {
            if (t > fMax) {
                fMax = t;
                lMaxIndex = i;
            }
            S += Sum(t);
            W += Sum(i + kLead) * Sum(t);
        }
    };

    CPeakDetect& detect;
    const DWORD* s;
    DWORD derivativeThreshold;
    DWORD heightThreshold;
    DWORD samplesPerMassUnit;
    Sums sMain{}, sSecond{}, sComp{};
    bool bPrecursor = false;   // P: a shoulder precursor is pending
    bool bComp = false;        // C: complementary sums are being accumulated
    bool bTailSplit = false;   // D: a tail split point is saved
    int64_t lFirst = 0;
    int64_t lSaved = 0;
    DWORD dwCountDown = 0;

    ZX_INLINE Direction CalculateDerivative(int64_t i) const
    {
        const int64_t d = int64_t(s[i + 2]) + 2 * int64_t(s[i + 1]) - 2 * int64_t(s[i - 1]) - int64_t(s[i - 2]);
        const int64_t magnitude = d < 0 ? -d : d;
        if (magnitude <= int64_t(derivativeThreshold))
            return Flat;
        return d > 0 ? Rising : Falling;
    }

    ZX_INLINE void StartNewPeak(float t, int64_t i)
    {
        bPrecursor = bTailSplit = bComp = false;
        sMain.S = Sum(t);
        sMain.W = Sum(i + kLead) * Sum(t);
        sMain.fMax = t;
        sMain.lMaxIndex = i;
        sMain.fStart = t;
        lFirst = i;
    }

    ZX_INLINE void DoMainSums(float t, int64_t i) { sMain.Add(t, i); }

    ZX_INLINE void DoComplimentarySumsIfRequired(float t, int64_t i)
    {
        if (bComp)
            sComp.Add(t, i);
    }

    ZX_INLINE void DoPeakSums(float t, int64_t i)
    {
        DoComplimentarySumsIfRequired(t, i);
        DoMainSums(t, i);
    }

    ZX_INLINE void UseComplimentarySumsIfPrecursorFound()
    {
        if (bPrecursor) {
            bComp = false;
            sMain = sComp;
        }
    }

    // Counts a flat stretch down: after one mass unit of flat samples a peak
    // that is no higher than the height threshold is dropped (false).
    ZX_INLINE bool CountDown(float t, int64_t i)
    {
        if (dwCountDown == 0) {
            if (t < static_cast<float>(heightThreshold))
                return false;
            dwCountDown = samplesPerMassUnit;
        } else {
            --dwCountDown;
        }
        DoPeakSums(t, i);
        return true;
    }

    // Hands the sums over as a centroid; they start again from 0.
    ZX_INLINE void Output(int type, int64_t first, int64_t last, Sums& sums)
    {
        Sums_tag tag;
        tag.S = double(sums.S);
        tag.W = double(sums.W);
        tag.fMax = sums.fMax;
        tag.lMaxIndex = sums.lMaxIndex;
        tag.fStart = sums.fStart;
        detect.OutputCentroidPkt(type, first, last, tag);
        sums.S = Sum{};
        sums.W = Sum{};
    }
};

DWORD CPeakDetect::CachedIntensity() const
{
    // Sums of heights grow with the sampling density; intensities are given
    // for 64 samples per mass unit.
    const double v = m_cached.S * kAreaFactor * 64.0 / double(m_dwSamplesPerMassUnit);
    if (!(v > 0.0))
        return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(v);
}

void CPeakDetect::OutputCentroidPkt(int type, int64_t first, int64_t last, Sums_tag& sums)
{
    const double index = sums.S > 0 ? sums.W / sums.S : double(first + last) / 2 + kLead;
    const double m = index * double(m_fMassStep) + double(m_fStartMass);

    bool merge = false;
    if (m_cached.bValid) {
        double separation = m_fBaseSeparation;
        const double mean = (m_cached.dMass + m) / 2;
        if (mean > m_fRampStartMass)
            separation += (mean - m_fRampStartMass) * m_fRampSlope;
        const double distance = m - m_cached.dMass;
        if (distance <= 0.25)
            merge = true;
        else if (!m_bMergeAlways && distance >= separation)
            merge = false;
        else if (type == 2 || m_cached.nType == 0)
            merge = true;
        else
            // Apart when the valley before the new centroid is deeper than
            // three quarters of both maxima.
            merge = !(m_cached.fMax - sums.fStart > 0.75f * m_cached.fMax &&
                      sums.fMax - sums.fStart > 0.75f * sums.fMax);
    }

    if (merge) {
        m_cached.S += sums.S;
        m_cached.lLast = last;
        if (m_cached.S > 0)
            m_cached.dMass += (m - m_cached.dMass) * sums.S / m_cached.S;
    } else {
        if (m_cached.bValid &&
            double(m_cached.lLast - m_cached.lFirst) > double(m_dwSamplesPerMassUnit) * 0.25)
            OutputCachedCentroid(CachedIntensity());
        m_cached.bValid = true;
        m_cached.lFirst = first;
        m_cached.lLast = last;
        m_cached.fStart = sums.fStart;
        m_cached.S = sums.S;
        m_cached.dMass = m;
    }
    m_cached.nType = type;
    if (sums.fMax > m_cached.fMax) {
        m_cached.fMax = sums.fMax;
        m_cached.lMaxIndex = sums.lMaxIndex;
    }
    sums.S = 0;
    sums.W = 0;
}

void CPeakDetect::OutputCachedCentroid(DWORD intensity)
{
    if (!m_cached.bValid)
        return;
    m_cached.bValid = false;
    if (m_cbOutLeft < sizeof(tagCentroidPkt)) {
        ++m_dwDropped;
        m_cached.fMax = 0;
        return;
    }
    const tagCentroidPkt pkt = MakeCentroidPkt(intensity, m_cached.dMass);
    std::memcpy(m_pOut, &pkt, sizeof pkt);
    m_pOut += sizeof pkt;
    m_cbOutLeft -= sizeof pkt;

    m_dTotalIntensity += intensity;
    if (intensity > m_dwLargestIntensity) {
        m_dwLargestIntensity = intensity;
        m_dLargestMass = m_cached.dMass;
        m_dwLargestNumber = m_dwCentroids;
    }
    if (m_pPeaks) {
        tagPeak peak{};
        peak.fStartIndex = static_cast<float>(m_cached.lFirst + kLead);
        peak.fEndIndex = static_cast<float>(m_cached.lLast + kLead);
        peak.fApexIndex = static_cast<float>(m_cached.lMaxIndex + kLead);
        peak.fCentroidIndex = m_fMassStep != 0.0f
            ? static_cast<float>((m_cached.dMass - double(m_fStartMass)) / double(m_fMassStep))
            : 0.0f;
        peak.fStartMass = MassOf(peak.fStartIndex);
        peak.fEndMass = MassOf(peak.fEndIndex);
        peak.fApexMass = MassOf(peak.fApexIndex);
        peak.fCentroidMass = static_cast<float>(m_cached.dMass);
        peak.fStartIntensity = m_cached.fMax;
        peak.fApexIntensity = m_cached.fMax;
        m_pPeaks->push_back(peak);   // at the centroid's number
    }
    ++m_dwCentroids;
    m_cached.fMax = 0;
}

template <class Sum>
void CPeakDetect::CentroidLoop()
{
    CentroidRun<Sum> r{*this, m_pSamples, m_dwDerivativeThreshold, m_dwHeightThreshold, m_dwSamplesPerMassUnit};
    r.dwCountDown = m_dwSamplesPerMassUnit;
    const DWORD* s = m_pSamples;
    const DWORD thr = m_dwSignalThreshold;
    const int64_t n = m_dwCount;
    const DWORD spmu = m_dwSamplesPerMassUnit;
    int state = 0;
    Direction c = Flat;
    for (int64_t i = 2; i < n - 3; ++i) {
        if (state == 0 && s[i + 2] < thr) {
            // Outside a peak only a leading sample at or above the
            // threshold can start one; the direction before it is not
            // looked at. (The search is a call of its own: not made while
            // the next sample is one already.)
            const DWORD lead = zx::peakscan::nextAtOrAbove(s, DWORD(i + 2), DWORD(n - 1), thr);
            if (lead >= n - 1)
                break;
            i = int64_t(lead) - 2;
        }
        const DWORD x = s[i + 2];
        const Direction o = r.CalculateDerivative(i);
        if (x < thr) {
            if (state == 1) {
                if (c == Falling) {
                    if (r.bPrecursor) {
                        r.bPrecursor = false;
                        r.Output(0, r.lSaved, r.lFirst, r.sSecond);
                    }
                    r.Output(1, r.lFirst, i, r.sMain);
                }
                state = 0;
            } else if (state == 2) {
                if (c == Falling)
                    r.Output(1, r.lFirst, i, r.sMain);
                else if (r.bTailSplit)
                    r.Output(1, r.lFirst, r.lSaved, r.sSecond);
                state = 0;
            }
            c = o;
            continue;
        }

        const float t = static_cast<float>(x - thr);
        switch (state) {
        case 0:
            if (o == Rising) {
                r.StartNewPeak(t, i);
                state = 1;
            }
            break;

        case 1:
            if (c == Flat) {
                if (o == Flat) {
                    if (!r.CountDown(t, i))
                        state = 0;
                } else if (o == Rising) {
                    // A shoulder: keep what came before it and sum what
                    // follows it on its own as well.
                    if (!r.bPrecursor) {
                        r.bPrecursor = true;
                        r.bComp = true;
                        r.lSaved = r.lFirst;
                        r.sSecond = r.sMain;
                        r.lFirst = i;
                        r.sComp = {};
                        r.sComp.lMaxIndex = i;
                        r.sComp.fStart = t;
                    }
                    if (!r.CountDown(t, i))
                        state = 0;
                } else {
                    r.UseComplimentarySumsIfPrecursorFound();
                    r.DoPeakSums(t, i);
                }
            } else if (c == Rising) {
                if (o == Flat) {
                    r.dwCountDown = spmu;
                    r.DoPeakSums(t, i);
                } else if (o == Rising) {
                    r.DoPeakSums(t, i);
                } else {
                    r.UseComplimentarySumsIfPrecursorFound();
                    r.DoPeakSums(t, i);
                }
            } else {
                if (o == Flat) {
                    if (r.bPrecursor) {
                        r.bPrecursor = false;
                        r.Output(0, r.lSaved, r.lFirst, r.sSecond);
                    }
                    r.DoMainSums(t, i);
                    r.Output(1, r.lFirst, i, r.sMain);
                    r.bTailSplit = false;
                    r.dwCountDown = spmu;
                    r.lFirst = i + 1;
                    state = 2;
                } else if (o == Rising) {
                    if (r.bPrecursor) {
                        r.bPrecursor = false;
                        r.Output(0, r.lSaved, r.lFirst, r.sSecond);
                    }
                    r.Output(1, r.lFirst, i, r.sMain);
                    r.StartNewPeak(t, i);
                } else {
                    r.DoPeakSums(t, i);
                }
            }
            break;

        case 2:
            if (c == Flat) {
                if (o == Flat) {
                    if (r.dwCountDown != 0) {
                        --r.dwCountDown;
                        r.DoMainSums(t, i);
                    } else {
                        if (r.bTailSplit)
                            r.Output(2, r.lFirst, r.lSaved, r.sSecond);
                        state = 0;
                    }
                } else if (o == Rising) {
                    if (r.bTailSplit)
                        r.Output(2, r.lFirst, r.lSaved, r.sSecond);
                    r.StartNewPeak(t, i);
                    state = 1;
                } else {
                    r.DoMainSums(t, i);
                }
            } else if (c == Falling) {
                if (o == Flat) {
                    r.sSecond = r.sMain;
                    r.bTailSplit = true;
                    r.lSaved = i;
                    r.DoMainSums(t, i);
                } else if (o == Rising) {
                    r.Output(2, r.lFirst, i, r.sMain);
                    r.StartNewPeak(t, i);
                    state = 1;
                } else {
                    r.DoMainSums(t, i);
                }
            }
            break;
        }
        c = o;
    }
    if (state == 1)
        r.Output(1, r.lFirst, n - 3, r.sMain);
}

DWORD CPeakDetect::CentroidPeaks(std::vector<tagPeak>* peaks, BYTE* pData, DWORD cbData,
                                 _fi_scan_index* pScanIndex, DWORD& dwLargest, bool bMergeAlways)
{
    InitialiseCentroid(64.0f, 0.6f, 0.6f);
    m_pPeaks = peaks;
    if (peaks)
        peaks->clear();
    m_pOut = pData;
    m_cbOutLeft = pData ? cbData : 0;
    m_bMergeAlways = bMergeAlways;
    dwLargest = 0;

    if (m_dwSamplesPerMassUnit == 0) {
        CMSStrings::WriteLog(0, "CPeakDetect::CentroidPeaks: the scan has no samples per mass unit; no centroids.");
    } else {
        // Exact integer sums when no sum can reach 2^53: the weighted sums
        // stay below (count + 2)^2 x the largest height (kept below 2^52, as a
        // height rounded to float may be a little larger).
        const DWORD highest = zx::peakscan::highestSample(m_pSamples, m_dwCount);
        const double bound = (double(m_dwCount) + 2.0) * (double(m_dwCount) + 2.0) * double(highest);
        if (bound < 4503599627370496.0)
            CentroidLoop<uint64_t>();
        else
            CentroidLoop<double>();
        OutputCachedCentroid(CachedIntensity());
    }

    if (m_dwDropped > 0)
        CMSStrings::WriteLog(0, "CPeakDetect::CentroidPeaks: the data packet is full; %u centroids written, %u left out.",
                             m_dwCentroids, m_dwDropped);
    if (pScanIndex) {
        pScanIndex->m_nNumberPackets = static_cast<int32_t>(m_dwCentroids);
        pScanIndex->m_dTIC = m_dTotalIntensity;
        pScanIndex->m_dBasePeakIntensity = m_dwLargestIntensity;
        pScanIndex->m_dBasePeakMass = m_dLargestMass;
    }
    dwLargest = m_dwLargestNumber;
    m_pPeaks = nullptr;
    m_pOut = nullptr;
    return m_dwCentroids;
}
