// Scan decoding, centroiding and summing.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "hostbridge/hostfile/hostfile.h"
#include "platform/base/cpu.h"

namespace hostfile {
namespace {

uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct IndexRecord {
    float first, last;
    double step;
    int64_t offset;
};

// Lays down the peaks of a run of n point words: the segment's first mass
// and step, and the number of its points before the run. Each record is
// written whole (intensity, mass, two zeros) in one pass, which answers the
// AND of the words, so that a caller learns on the way whether every word
// carried the point flag (bit 31). The masses are first + index x step,
// multiplied and added apart (never fused), so every path gives the same
// bits.
uint32_t decodeRunPlain(const uint8_t* in, size_t n, double first, double step, size_t before, _fi_data_peak* out) {
    // 32-bit counters (a packet holds at most 2^26 words): their conversion
    // to double is one the vector units have.
    const int32_t count = static_cast<int32_t>(n), base = static_cast<int32_t>(before);
    uint32_t all = 0xFFFFFFFFu;
    for (int32_t k = 0; k < count; ++k) {
        const uint32_t w = rd32(in + 4 * static_cast<size_t>(k));
        all &= w;
        out[k].intensity = static_cast<double>(static_cast<int32_t>(w & 0x0FFFFFFFu));
        out[k].mass = first + static_cast<double>(base + k) * step;
        out[k].reserved[0] = 0;
        out[k].reserved[1] = 0;
    }
    return all;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four records at a time: the intensities and masses of four words side by
// side, paired up and each record stored whole with its zeros.
__attribute__((target("avx2"))) uint32_t decodeRunAvx2(const uint8_t* in, size_t n, double first, double step,
                                                        size_t before, _fi_data_peak* out) {
    const int32_t count = static_cast<int32_t>(n), base = static_cast<int32_t>(before);
    const __m128i intensityBits = _mm_set1_epi32(0x0FFFFFFF);
    const __m256d vfirst = _mm256_set1_pd(first), vstep = _mm256_set1_pd(step);
    const __m256d zero = _mm256_setzero_pd();
    __m128i index = _mm_add_epi32(_mm_set1_epi32(base), _mm_setr_epi32(0, 1, 2, 3));
    __m128i all = _mm_set1_epi32(-1);
    int32_t k = 0;
    for (; count - k >= 4; k += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * static_cast<size_t>(k)));
        all = _mm_and_si128(all, w);
        const __m256d intensity = _mm256_cvtepi32_pd(_mm_and_si128(w, intensityBits));
        const __m256d mass = _mm256_add_pd(vfirst, _mm256_mul_pd(_mm256_cvtepi32_pd(index), vstep));
        index = _mm_add_epi32(index, _mm_set1_epi32(4));
        const __m256d even = _mm256_unpacklo_pd(intensity, mass);   // records 0 and 2
        const __m256d odd = _mm256_unpackhi_pd(intensity, mass);    // records 1 and 3
        double* o = &out[k].intensity;
        _mm256_storeu_pd(o, _mm256_permute2f128_pd(even, zero, 0x20));
        _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(odd, zero, 0x20));
        _mm256_storeu_pd(o + 8, _mm256_permute2f128_pd(even, zero, 0x31));
        _mm256_storeu_pd(o + 12, _mm256_permute2f128_pd(odd, zero, 0x31));
    }
    all = _mm_and_si128(all, _mm_shuffle_epi32(all, 0x4E));
    all = _mm_and_si128(all, _mm_shuffle_epi32(all, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(all)) &
           decodeRunPlain(in + 4 * static_cast<size_t>(k), static_cast<size_t>(count - k), first, step,
                          static_cast<size_t>(base + k), out + k);
}

#endif

uint32_t decodeRun(const uint8_t* in, size_t n, double first, double step, size_t before, _fi_data_peak* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (zx::cpu::hasAvx2()) return decodeRunAvx2(in, n, first, step, before, out);
#endif
    return decodeRunPlain(in, n, first, step, before, out);
}

// The first point word at or after pos (to when there is none).
size_t nextPoint(const uint8_t* data, size_t pos, size_t to) {
    while (pos + 4 <= to && !(rd32(data + pos) >> 31)) pos += 4;
    return pos;
}

void decodeProfileSegment(const uint8_t* data, size_t size, size_t from, size_t to, double first, double step,
                          CRawScan::Segment* seg) {
    to = std::min(to, size);
    PeakVector& peaks = seg->peaks;
    if (from >= to) {
        peaks.clear();
        return;
    }
    // The instrument's layout: the words skipped (the leading zero word)
    // come before one run of points. That is taken for granted and checked
    // on the way, straight into memory of the final size (kept from the
    // last scan when the caller reuses it, and not zeroed first).
    const size_t start = nextPoint(data, from, to);
    const size_t words = (to - start) / 4;
    peaks.resize(words);
    if (words > 0 && !(decodeRun(data + start, words, first, step, 0, peaks.data()) >> 31)) {
        // Points with other words between them: counted, then each run of
        // points laid down after the last.
        uint32_t points = 0;
        for (size_t k = 0; k < words; ++k) points += rd32(data + start + 4 * k) >> 31;
        peaks.resize(points);
        size_t i = 0;
        for (size_t pos = start; pos + 4 <= to;) {
            size_t end = pos;
            while (end + 4 <= to && (rd32(data + end) >> 31)) end += 4;
            decodeRun(data + pos, (end - pos) / 4, first, step, i, peaks.data() + i);
            i += (end - pos) / 4;
            pos = nextPoint(data, end, to);
        }
    }
    if (!peaks.empty()) {
        seg->firstMass = peaks.front().mass;
        seg->lastMass = peaks.back().mass;
    }
}

// The bytes of all packets of one type: the packet itself when there is
// one, else their concatenation in keep.
const std::vector<uint8_t>& packetsOf(const std::vector<std::pair<int, std::vector<uint8_t>>>& packets, int type,
                                      std::vector<uint8_t>& keep) {
    const std::vector<uint8_t>* only = nullptr;
    int n = 0;
    for (const auto& [t, bytes] : packets)
        if (t == type) {
            only = &bytes;
            ++n;
        }
    if (n == 1) return *only;
    keep.clear();
    for (const auto& [t, bytes] : packets)
        if (t == type) keep.insert(keep.end(), bytes.begin(), bytes.end());
    return keep;
}

bool sameGrid(const CRawScan& x, const CRawScan& y) {
    if (x.segments.size() != y.segments.size()) return false;
    for (size_t s = 0; s < x.segments.size(); ++s) {
        const auto& a = x.segments[s].peaks;
        const auto& b = y.segments[s].peaks;
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::fabs(a[i].mass - b[i].mass) >= 1e-9) return false;
    }
    return true;
}

}  // namespace

// Decodes a scan from its packets' bytes, each type's packets joined in
// order, into a scan whose storage is reused.
void DecodeScanBytesInto(const _fi_scan_index& ix, ByteSpan prof, ByteSpan cent, ByteSpan pidx, CRawScan* out) {
    CRawScan& scan = *out;
    scan.profile = false;
    size_t used = 0;
    auto next = [&]() -> CRawScan::Segment& {
        if (scan.segments.size() <= used) scan.segments.emplace_back();
        return scan.segments[used++];
    };
    if (!prof.empty() || (ix.m_nPacketType == hostfile::kProfile && cent.empty())) {
        scan.profile = true;
        std::vector<IndexRecord> recs;
        for (size_t pos = 0; pos + 28 <= pidx.size(); pos += 28) {
            IndexRecord r;
            std::memcpy(&r.first, pidx.data() + pos + 4, 4);
            std::memcpy(&r.last, pidx.data() + pos + 8, 4);
            std::memcpy(&r.step, pidx.data() + pos + 12, 8);
            std::memcpy(&r.offset, pidx.data() + pos + 20, 8);
            recs.push_back(r);
        }
        if (recs.empty()) {
            size_t points = 0;
            for (size_t pos = 0; pos + 4 <= prof.size(); pos += 4) points += rd32(prof.data() + pos) >> 31;
            double step = points > 1 ? (ix.m_dHighMass - ix.m_dLowMass) / static_cast<double>(points - 1) : 0.0;
            CRawScan::Segment& seg = next();
            decodeProfileSegment(prof.data(), prof.size(), 0, prof.size(), ix.m_dLowMass, step, &seg);
            seg.firstMass = ix.m_dLowMass;
            seg.lastMass = ix.m_dHighMass;
        } else {
            for (size_t k = 0; k < recs.size(); ++k) {
                const IndexRecord& r = recs[k];
                if (std::isnan(r.first) || r.offset < 0) break;  // the closing record
                size_t from = static_cast<size_t>(r.offset);
                size_t to = prof.size();
                if (k + 1 < recs.size() && recs[k + 1].offset >= r.offset)
                    to = static_cast<size_t>(recs[k + 1].offset);
                CRawScan::Segment& seg = next();
                double step = std::isfinite(r.step) ? r.step : 0.0;
                decodeProfileSegment(prof.data(), prof.size(), from, to, r.first, step, &seg);
                seg.firstMass = r.first;
                seg.lastMass = r.last;
            }
        }
    } else {
        CRawScan::Segment& seg = next();
        seg.firstMass = ix.m_dLowMass;
        seg.lastMass = ix.m_dHighMass;
        seg.peaks.clear();
        seg.peaks.reserve(cent.size() / 8);
        for (size_t pos = 0; pos + 8 <= cent.size(); pos += 8) {
            const uint8_t* p = cent.data() + pos;
            uint32_t inten = uint32_t{p[1]} | uint32_t{p[2]} << 8 | uint32_t{p[3]} << 16;
            if (p[0] & 0x80) inten <<= 8;
            uint16_t ip = static_cast<uint16_t>(p[4] | p[5] << 8);
            uint16_t fp = static_cast<uint16_t>(p[6] | p[7] << 8);
            _fi_data_peak pk{};
            pk.intensity = inten;
            pk.mass = ip + fp / 65536.0;
            seg.peaks.push_back(pk);
        }
    }
    scan.segments.resize(used);
}

CRawScan DecodeScan(const _fi_scan_index& ix, const std::vector<std::pair<int, std::vector<uint8_t>>>& packets) {
    CRawScan scan;
    DecodeScanInto(ix, packets, &scan);
    return scan;
}

void DecodeScanInto(const _fi_scan_index& ix, const std::vector<std::pair<int, std::vector<uint8_t>>>& packets,
                    CRawScan* out) {
    std::vector<uint8_t> k1, k2, k3;
    DecodeScanBytesInto(ix, packetsOf(packets, hostfile::kProfile, k1), packetsOf(packets, hostfile::kCentroid, k2),
                        packetsOf(packets, hostfile::kProfileIndex, k3), out);
}

CRawScan DecodeScanBytes(const _fi_scan_index& ix, ByteSpan prof, ByteSpan cent, ByteSpan pidx) {
    CRawScan scan;
    DecodeScanBytesInto(ix, prof, cent, pidx, &scan);
    return scan;
}

size_t CRawScan::FindPeakPosition(double mass, size_t segment) const {
    if (segment >= segments.size()) return 0;
    const auto& pk = segments[segment].peaks;
    return static_cast<size_t>(std::lower_bound(pk.begin(), pk.end(), mass,
                                                [](const _fi_data_peak& p, double m) { return p.mass < m; }) -
                               pk.begin());
}

CRawScan& CRawScan::operator-=(const CRawScan& other) {
    CRawScan negative = other;
    for (auto& seg : negative.segments)
        for (auto& p : seg.peaks) p.intensity = -p.intensity;
    if (segments.empty()) {
        // Nothing to subtract from: the difference is the negated scan.
        double res = massResolution;
        *this = std::move(negative);
        massResolution = res;
        return *this;
    }
    // Centroiding a negated profile finds no peaks, so a scan that does not
    // share this scan's points is centroided before it is negated.
    if (!(profile && other.profile && sameGrid(*this, other))) {
        CRawScan c = other;
        c.massResolution = massResolution;
        c.ToCentroid();
        for (auto& seg : c.segments)
            for (auto& p : seg.peaks) p.intensity = -p.intensity;
        return *this += c;
    }
    return *this += negative;
}

CRawScan CRawScan::operator/(double d) const {
    CRawScan out = *this;
    if (d != 0)
        for (auto& seg : out.segments)
            for (auto& p : seg.peaks) p.intensity /= d;
    return out;
}

size_t CRawScan::NumPeaks() const {
    size_t n = 0;
    for (const auto& s : segments) n += s.peaks.size();
    return n;
}

void CRawScan::ToCentroid() {
    if (!profile) return;
    for (auto& seg : segments) {
        const auto& pts = seg.peaks;
        PeakVector out;
        const size_t n = pts.size();
        for (size_t i = 0; i < n; ++i) {
            double y = pts[i].intensity;
            if (y <= 0) continue;
            if (i > 0 && !(y > pts[i - 1].intensity)) continue;
            if (i + 1 < n && pts[i + 1].intensity > y) continue;
            double half = y / 2, sw = y, smw = y * pts[i].mass;
            for (size_t j = i; j > 0 && pts[j - 1].intensity >= half && pts[j - 1].intensity <= pts[j].intensity; --j) {
                sw += pts[j - 1].intensity;
                smw += pts[j - 1].intensity * pts[j - 1].mass;
            }
            for (size_t j = i; j + 1 < n && pts[j + 1].intensity >= half && pts[j + 1].intensity <= pts[j].intensity;
                 ++j) {
                sw += pts[j + 1].intensity;
                smw += pts[j + 1].intensity * pts[j + 1].mass;
            }
            _fi_data_peak p{};
            p.intensity = y;
            p.mass = smw / sw;
            out.push_back(p);
        }
        seg.peaks = std::move(out);
    }
    profile = false;
}

CRawScan& CRawScan::operator+=(const CRawScan& other) {
    if (segments.empty()) {
        double res = massResolution;
        int32_t mode = processingMode;
        *this = other;
        massResolution = res;
        processingMode = mode;
        return *this;
    }
    if (profile && other.profile && segments.size() == other.segments.size()) {
        bool same = true;
        for (size_t s = 0; s < segments.size() && same; ++s) {
            const auto& a = segments[s].peaks;
            const auto& b = other.segments[s].peaks;
            same = a.size() == b.size();
            for (size_t i = 0; i < a.size() && same; ++i) same = std::fabs(a[i].mass - b[i].mass) < 1e-9;
        }
        if (same) {
            for (size_t s = 0; s < segments.size(); ++s)
                for (size_t i = 0; i < segments[s].peaks.size(); ++i)
                    segments[s].peaks[i].intensity += other.segments[s].peaks[i].intensity;
            return *this;
        }
    }
    CRawScan add = other;
    ToCentroid();
    add.ToCentroid();
    const double tol = massResolution / 2;
    for (size_t s = 0; s < add.segments.size(); ++s) {
        if (s >= segments.size()) {
            segments.push_back(add.segments[s]);
            continue;
        }
        auto& dst = segments[s].peaks;
        std::sort(dst.begin(), dst.end(), [](const auto& a, const auto& b) { return a.mass < b.mass; });
        PeakVector extra;
        for (const auto& p : add.segments[s].peaks) {
            auto it = std::lower_bound(dst.begin(), dst.end(), p.mass,
                                       [](const _fi_data_peak& a, double m) { return a.mass < m; });
            _fi_data_peak* best = nullptr;
            double bestD = tol;
            for (auto c : {it, it == dst.begin() ? dst.end() : it - 1}) {
                if (c == dst.end()) continue;
                double d = std::fabs(c->mass - p.mass);
                if (d <= bestD) {
                    bestD = d;
                    best = &*c;
                }
            }
            if (best)
                best->intensity += p.intensity;
            else
                extra.push_back(p);
        }
        dst.insert(dst.end(), extra.begin(), extra.end());
        std::sort(dst.begin(), dst.end(), [](const auto& a, const auto& b) { return a.mass < b.mass; });
        segments[s].firstMass = std::min(segments[s].firstMass, add.segments[s].firstMass);
        segments[s].lastMass = std::max(segments[s].lastMass, add.segments[s].lastMass);
    }
    return *this;
}

}  // namespace hostfile
