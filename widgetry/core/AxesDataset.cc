#include "widgetry/core/AxesDataset.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/base/cnum.h"

CAxesDataset::CAxesDataset() = default;

CAxesDataset::~CAxesDataset() = default;

void CAxesDataset::Release() {
    m_pX.reset();
    m_pY.reset();
    m_nDataPoints = 0;
    m_nCount = 0;
    m_bEvenlySpaced = false;
}

bool CAxesDataset::GetDataBuffer(int n, bool profile, double** x, int32_t** y) {
    Release();
    if (n < 1) return false;
    m_pX.reset(new (std::nothrow) double[size_t(n)]);
    m_pY.reset(new (std::nothrow) int32_t[size_t(n)]);
    if (!m_pX || !m_pY) {
        Release();
        return false;
    }
    m_nCount = n;
    m_bProfile = profile;
    m_bEvenlySpaced = false;
    if (x) *x = m_pX.get();
    if (y) *y = m_pY.get();
    return true;
}

bool CAxesDataset::GetDataBuffer(int n, double xStart, double xEnd, int32_t** y) {
    if (!GetDataBuffer(n, true, nullptr, y)) return false;
    m_lfXStart = xStart;
    m_lfXEnd = xEnd;
    m_lfXRange = xEnd - xStart;
    m_bEvenlySpaced = true;
    return true;
}

void CAxesDataset::ReleaseBuffer() {
    if (m_nCount < 1) return;
    if (m_bEvenlySpaced) {
        const double step = m_lfXRange / (m_nCount > 1 ? m_nCount - 1 : 1);
        double x = m_lfXStart;
        for (int i = 0; i < m_nCount; ++i, x += step) m_pX[size_t(i)] = x;
    } else {
        m_lfXStart = m_pX[0];
        m_lfXEnd = m_pX[size_t(m_nCount) - 1];
        m_lfXRange = m_lfXEnd - m_lfXStart;
    }
    m_nDataPoints = m_nCount;
}

bool CAxesDataset::GetDataPoint(int i, double& x, double& y) const {
    if (i < 0 || i >= m_nDataPoints) return false;
    x = m_pX[size_t(i)];
    y = m_pY[size_t(i)];
    return true;
}

int CAxesDataset::GetDataPoints(void** hGlobal) const {
    if (!hGlobal) return 0;
    *hGlobal = nullptr;
    if (m_nDataPoints < 1) return 0;
    std::string text;
    text.reserve(size_t(m_nDataPoints) * 36);
    for (int i = 0; i < m_nDataPoints; ++i) {
        if (i > 0) text += "\r\n";
        text += zx::cformat("%+#.8e, %+#.8e", m_pX[size_t(i)], double(m_pY[size_t(i)]));
    }
    // 74 bytes a point hold every line the format can make; the block is
    // sized by the text all the same.
    const size_t chars = std::max(size_t(m_nDataPoints) * 37, text.size() + 1);
    auto* block = static_cast<char16_t*>(std::calloc(chars, sizeof(char16_t)));
    if (!block) return 0;
    for (size_t i = 0; i < text.size(); ++i) block[i] = char16_t(static_cast<unsigned char>(text[i]));
    *hGlobal = block;
    return m_nDataPoints;
}

int CAxesDataset::FindBasePeak() const {
    int best = -1;
    int32_t top = 0;
    for (int i = 0; i < m_nDataPoints; ++i)
        if (m_pY[size_t(i)] > top) top = m_pY[size_t(i)], best = i;
    return best;
}

int CAxesDataset::GetDataPointsInRange(double a, double b, int& first, int& last) const {
    const int n = m_nDataPoints;
    if (a <= m_lfXStart && b >= m_lfXEnd) {
        first = 0;
        last = n > 0 ? n - 1 : 0;
        return n;
    }
    const double* x = m_pX.get();
    if (n > 0 && a <= x[0]) {
        first = 0;
    } else {
        first = n;
        for (int k = 1; k < n; ++k)
            if (x[k] >= a) {
                first = k;
                break;
            }
    }
    if (first >= n || b <= x[first]) {
        first = last = 0;
        return 0;
    }
    last = n;
    for (int k = first + 1; k < n; ++k)
        if (x[k] >= b) {
            last = k;
            break;
        }
    return last - first;
}

namespace zx::plot {

int Round(double v) {
    constexpr double kLimit = 1073741824.0;  // 2^30: far off any device, safe to add pixels to
    if (!(v > -kLimit)) return -int(kLimit);  // NaN lands here too
    if (v > kLimit) return int(kLimit);
    return int(v + 0.5);
}

namespace {

// A closed interval of x values that certainly map to one pixel column, so
// that most points of a dense trace need a comparison instead of the
// mapping's division. The mapping is monotonic, so an interval whose two
// ends map to the column holds nothing else; when the estimate's ends do
// not (rounding at the edges), the interval is empty and every point is
// mapped.
struct ColumnSpan {
    double lo, hi;
};

ColumnSpan SpanOf(const AxisScale& axis, int column) {
    constexpr ColumnSpan none{1.0, 0.0};
    if (!(axis.range > 0) || axis.length <= 0) return none;
    const double offset = double(column) - axis.origin;
    const ColumnSpan s{axis.start + (offset - 0.499) * axis.range / axis.length,
                       axis.start + (offset + 0.499) * axis.range / axis.length};
    if (axis.PixelX(s.lo) != column || axis.PixelX(s.hi) != column) return none;
    return s;
}

}  // namespace

int ReduceToColumns(const CAxesDataset& data, const AxisScale& xAxis, double xEnd, int rectLeft, int rectRight,
                    std::vector<ColumnPoint>& out, double& bpX, double& bpY) {
    bpX = bpY = 0;
    const int n = data.GetDataPoints();
    const double* x = data.XValues();
    const int32_t* y = data.Intensities();
    int i = 0;
    while (i < n && !(x[i] >= xAxis.start)) ++i;
    if (i >= n || x[i] > xEnd) return 0;

    const size_t capacity = size_t(std::max(rectRight - rectLeft, 0)) * 2 + 12;
    out.resize(capacity);
    ColumnPoint* pts = out.data();

    // The first column is the one just left of the axis start, so that the
    // trace enters the data rectangle from its edge.
    int k = i;
    int column = xAxis.PixelX(x[i]);
    if (i > 0) {
        int j = i - 1;
        while (j > 0 && xAxis.PixelX(x[j]) == column) --j;
        column = xAxis.PixelX(x[j]);
        k = j + 1;
        i = j;
    }
    int32_t lo = y[i], hi = y[i];
    int32_t top = 0;
    int topAt = -1;
    size_t made = 0;
    ColumnSpan span = SpanOf(xAxis, column);
    while (k < n) {
        // The run of points that certainly lie in the current column.
        const double spanLo = span.lo, spanHi = span.hi;
        for (; k < n; ++k) {
            const double xv = x[k];
            if (!(xv >= spanLo && xv <= spanHi)) break;
            const int32_t v = y[k];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            if (v > top) top = v, topAt = k;
        }
        if (k >= n) break;

        const int32_t v = y[k];
        if (v > top) top = v, topAt = k;
        const int p = xAxis.PixelX(x[k]);
        ++k;
        if (p == column) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        } else {
            // Ascending x values meet at most the columns of the rectangle
            // and one on either side; others could meet a column many times
            // over, so the buffer's end is checked, not assumed.
            if (made + 2 > capacity) break;
            pts[made++] = ColumnPoint{column, lo};
            pts[made++] = ColumnPoint{column, hi};
            column = p;
            lo = hi = v;
            span = SpanOf(xAxis, column);
        }
        if (p > rectRight) break;
    }
    if (made + 2 <= capacity) {
        pts[made++] = ColumnPoint{column, lo};
        pts[made++] = ColumnPoint{column, hi};
    }
    if (topAt >= 0) bpX = x[topAt], bpY = top;
    return int(made);
}

}  // namespace zx::plot
