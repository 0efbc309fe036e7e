// One plot trace: x values (retention times, masses) as doubles and
// intensities as signed 32-bit counts, either a continuous profile or
// centroid peaks; and the arithmetic that turns a trace into the few points
// a plot draws: the linear pixel mapping of an axis and the reduction of a
// trace to the minimum and maximum of each pixel column.
//
// Qt-free: the server fills datasets too.
//
// The x values of a dataset are meant to be ascending; nothing here reads or
// writes out of bounds when they are not (the drawing of such a trace is
// then merely incomplete).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class CAxesDataset {
public:
    CAxesDataset();
    virtual ~CAxesDataset();

    // Frees the old data and hands out buffers of n points for the caller
    // to fill (each pointer only when its out-pointer is not null); false
    // when n < 1 or the memory cannot be had. The points count from
    // ReleaseBuffer on.
    bool GetDataBuffer(int n, bool profile, double** x, int32_t** y);
    // A profile whose n x values run evenly from xStart to xEnd; only the
    // intensities are filled by the caller.
    bool GetDataBuffer(int n, double xStart, double xEnd, int32_t** y);
    // Makes the filled buffer the dataset's points.
    void ReleaseBuffer();

    int GetDataPoints() const { return m_nDataPoints; }
    bool GetDataPoint(int i, double& x, double& y) const;
    // The points as UTF-16 text for the clipboard, one "x, intensity" line
    // per point: *hGlobal gets a zero-terminated block of char16_t that the
    // caller frees with std::free. Answers the number of points (0 and a
    // null block when there are none or the memory cannot be had).
    int GetDataPoints(void** hGlobal) const;
    bool IsProfile() const { return m_bProfile; }
    // Index of the first point with the largest intensity when that is
    // above 0, else -1.
    int FindBasePeak() const;
    // The points from x = a up to x = b: first and last index (last is one
    // past the points used, or the point count); answers their number.
    int GetDataPointsInRange(double a, double b, int& first, int& last) const;

    // Read access for drawing: the valid points' x values and intensities.
    const double* XValues() const { return m_pX.get(); }
    const int32_t* Intensities() const { return m_pY.get(); }
    double GetXStart() const { return m_lfXStart; }
    double GetXEnd() const { return m_lfXEnd; }

protected:
    void Release();

private:
    CAxesDataset(const CAxesDataset&);
    CAxesDataset& operator=(const CAxesDataset&);
    bool operator==(const CAxesDataset&) const { return true; }
    bool operator!=(const CAxesDataset&) const { return false; }

    bool m_bProfile = false;
    int m_nDataPoints = 0;
    int m_nCount = 0;
    double m_lfXStart = 0;
    double m_lfXEnd = 0;
    double m_lfXRange = 0;
    std::unique_ptr<double[]> m_pX;
    std::unique_ptr<int32_t[]> m_pY;
    bool m_bEvenlySpaced = false;
};

namespace zx::plot {

// Rounding of the pixel mappings: trunc(v + 0.5), truncation toward zero.
// Values beyond what a pixel can be (and NaN) are held to +-2^30 first.
int Round(double v);

// The linear mapping of one axis between values and pixels.
struct AxisScale {
    double start = 0;
    double range = 100;
    int origin = 0;  // left end (horizontal) or top end (vertical)
    int length = 100;

    // Horizontal: start at origin, growing to the right.
    int PixelX(double v) const { return origin + Round((v - start) * length / range); }
    // Vertical: start at the bottom (origin + length), growing upward.
    int PixelY(double v) const { return origin + Round((range - (v - start)) * length / range); }
    double ValueX(int p) const { return start + range * (p - origin) / length; }
    double ValueY(int p) const { return start + range * (origin + length - p) / length; }
};

struct ColumnPoint {
    int x = 0;      // pixel column
    int32_t y = 0;  // intensity (the caller converts it to a pixel)
};

// Reduces the points of a dataset that an X axis shows to two points per
// pixel column, its minimum and its maximum, in the order they are met:
// the walk starts with the column left of the axis start and ends with the
// first column past rectRight. bpX and bpY receive the x and intensity of
// the largest intensity walked (0 when none is above 0). Answers the number
// of points put into out (resized to (rectRight - rectLeft) * 2 + 12, which
// an ascending trace never exceeds; the walk stops when it is full).
int ReduceToColumns(const CAxesDataset& data, const AxisScale& xAxis, double xEnd, int rectLeft, int rectRight,
                    std::vector<ColumnPoint>& out, double& bpX, double& bpY);

// An intensity as a percentage of norm; a norm of 0 (a trace without
// positive intensities) leaves the intensity as it is.
inline double Normalise(double intensity, double norm) { return norm == 0 ? intensity : intensity * 100 / norm; }

}  // namespace zx::plot
