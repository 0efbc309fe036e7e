/*
 * Keeps running sums, point by point, of the profile scans it is given and turns each later scan
 * into the average so far, with its index totals brought into line. A new point count or mass
 * window starts the sums afresh. The sums can be saved to a stream and read back, and an image is
 * checked before it replaces anything. A second class fills a table with samples of a Gaussian
 * curve, which are then fetched by position.
 */
#include "instlink/MCAHandler.h"

#include <cmath>
#include <new>

#include "instlink/ByteStream.h"

namespace {
constexpr uint32_t kIntensityMask = 0x0FFFFFFFu;
constexpr uint32_t kPointFlag = 0x80000000u;

uint32_t word(const unsigned char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
}  // namespace

CMCAHandler::CMCAHandler() = default;
CMCAHandler::~CMCAHandler() = default;

bool CMCAHandler::ProcessScan(unsigned char* data, unsigned long length, _fi_scan_index& index) {
    if (!data || length <= 4 || index.m_nPacketType != 0 || index.m_nNumberPackets <= 0)
        return false;
    const uint32_t n = static_cast<uint32_t>(index.m_nNumberPackets);
    // The points are words 1 to n: a scan kept in any other shape is not
    // averaged (and nothing is read past its end).
    if (uint64_t(length) != 4 * (uint64_t(n) + 1)) return false;

    if (n != m_dwPoints || m_Sums.empty()) {
        m_Sums.clear();
        m_Sums.shrink_to_fit();
        m_dwAllocated = n;
        m_dwScans = 0;
        try {
            m_Sums.assign(n, 0);
        } catch (const std::bad_alloc&) {
            // With the point count back at 0, the next accepted scan differs from it and tries the
            // allocation again.
            m_dwPoints = 0;
            m_dwAllocated = 0;
            return false;
        }
        m_dwPoints = n;
    }
    // Point j stands for another mass once either bound moves, so old sums cannot be carried over.
    if (index.m_dLowMass != m_dLowMass || index.m_dHighMass != m_dHighMass) {
        m_dLowMass = index.m_dLowMass;
        m_dHighMass = index.m_dHighMass;
        if (m_dwScans != 0) {
            m_dwScans = 0;
            std::fill(m_Sums.begin(), m_Sums.end(), 0);
        }
    }
    // The count stops at its largest value instead of wrapping to 0, which is the divisor below;
    // later scans then receive the held average. Sums stay under 2^28 times 2^32, or 2^60, so
    // int64_t cannot overflow.
    if (m_dwScans != kStopSumming) {
        for (uint32_t j = 0; j < n; ++j) m_Sums[j] += word(data + 4 * (j + 1)) & kIntensityMask;
        ++m_dwScans;
    }
    // A first scan is its own average, so its words and index stay as they came.
    if (m_dwScans <= 1) return true;

    double tic = 0;
    int64_t best = -1;
    uint32_t bestAt = 0;
    for (uint32_t j = 0; j < n; ++j) {
        // The division drops the fraction: a sum of 7 over 2 scans gives 3. The total adds these
        // whole averages, so it agrees with the rewritten words.
        const int64_t avg = m_Sums[j] / int64_t(m_dwScans);
        const uint32_t w = (static_cast<uint32_t>(avg) & kIntensityMask) | kPointFlag;
        std::memcpy(data + 4 * (j + 1), &w, 4);
        tic += static_cast<double>(avg);
        if (avg > best) {
            best = avg;
            bestAt = j;
        }
    }
    // Both bounds are points: 5 points from 100 to 200 are 25 apart, so point 3 lies at 175. A
    // single point would divide by zero.
    const double step = n > 1 ? (index.m_dHighMass - index.m_dLowMass) / double(n - 1) : 0.0;
    index.m_dTIC = tic;
    index.m_dBasePeakIntensity = static_cast<double>(best);
    index.m_dBasePeakMass = index.m_dLowMass + bestAt * step;
    return true;
}

void CMCAHandler::AppendTo(CByteWriter& out) const {
    out.Put(m_dwScans);
    out.Put(m_dwPoints);
    out.Put(static_cast<uint32_t>(m_Sums.size()));
    out.Bytes(m_Sums.data(), m_Sums.size() * sizeof(int64_t));
    out.Put(m_dLowMass);
    out.Put(m_dHighMass);
}

bool CMCAHandler::ReadFrom(CByteReader& in) {
    uint32_t scans = 0, points = 0, k = 0;
    if (!in.Get(scans) || !in.Get(points) || !in.Get(k)) return false;
    // The sums belong to the points: an image whose counts disagree would
    // let the next scan index past them.
    if (k != points) return false;
    // Dividing the bytes left avoids overflow and refuses a huge count before memory is requested
    // for it.
    if (k > in.Left() / sizeof(int64_t)) return false;
    std::vector<int64_t> sums(k);
    double lo = 0, hi = 0;
    if (!in.Bytes(sums.data(), size_t(k) * sizeof(int64_t)) || !in.Get(lo) || !in.Get(hi))
        return false;
    // Members change only after every read has succeeded.
    m_dwScans = scans;
    m_dwPoints = points;
    m_dwAllocated = k;
    m_Sums = std::move(sums);
    m_dLowMass = lo;
    m_dHighMass = hi;
    return true;
}

bool CMCAHandler::OnSave(zx::IStream* stream) const {
    std::vector<uint8_t> image;
    CByteWriter w(image);
    AppendTo(w);
    return zx::bytes::WriteHere(stream, image);
}

bool CMCAHandler::OnConvert(zx::IStream* stream) {
    std::vector<uint8_t> rest;
    uint64_t start = 0;
    if (!zx::bytes::ReadRest(stream, rest, start)) return false;
    CByteReader r(rest.data(), rest.size());
    const bool ok = ReadFrom(r);
    // ReadRest took more than this part, so the position is set just after the bytes used.
    zx::bytes::SeekTo(stream, ok ? start + r.Consumed() : start);
    return ok;
}

// ---- Gaussian samples -----------------------------------------------------

CNormalDistribution::CNormalDistribution() = default;

CNormalDistribution::~CNormalDistribution() {
    m_Samples.clear();
    m_dwCount = 0;
}

void CNormalDistribution::Initialise(double mean, double sd, unsigned long count,
                                     double pointsPerUnit) {
    m_dMean = mean;
    m_dSDev = sd;
    if (sd > 0) {
        m_dAmpFactor = 1.0 / std::sqrt(m_dPi * 2 * sd * sd);
        m_dExpFactor = -1.0 / (2 * sd * sd);
    } else {
        m_dAmpFactor = 0;
        m_dExpFactor = 0;
    }
    if (count != 0) {
        try {
            m_Samples.assign(static_cast<uint32_t>(count), 0.0);
            m_dwCount = static_cast<uint32_t>(count);
        } catch (const std::bad_alloc&) {
            m_Samples.clear();
            m_dwCount = 0;
        }
    }
    m_dStep = pointsPerUnit > 0 ? 1.0 / pointsPerUnit : 1.0 / 64;
    if (m_dwCount == 0) return;
    // The samples run from (c/2 - 1) steps below the mean; a single sample
    // lies on the mean.
    const int64_t below = m_dwCount >= 2 ? int64_t(m_dwCount / 2) - 1 : 0;
    // With 6 samples the start is 2 steps below, so sample 2 lies on the mean.
    double x = m_dMean - double(below) * m_dStep;
    for (uint32_t i = 0; i < m_dwCount; ++i, x += m_dStep) m_Samples[i] = NormDist(x);
}

double CNormalDistribution::NormDist(double x) const {
    return std::exp(m_dExpFactor * (x - m_dMean) * (x - m_dMean)) * m_dAmpFactor;
}

double CNormalDistribution::GetNormDistSample(unsigned long i) const {
    return i < m_dwCount ? m_Samples[i] : 0.0;
}
