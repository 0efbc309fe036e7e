// The mass calibration curve fit: a polynomial of the mass error fitted by
// weighted least squares on a Legendre basis, solved through a singular
// value decomposition (Householder bidiagonalisation, then implicit-shift
// QR steps).
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/base/cnum.h"
#include "rawscribe/CalArrays.h"
#include "rawscribe/Calibration.h"
#include "rawscribe/Svd.h"

using rawscribe::Peak;

namespace rawscribe {

namespace {
double signOf(double a, double b) { return b >= 0 ? std::fabs(a) : -std::fabs(a); }
}  // namespace

// Factors a into U * diag(w) * V transposed. On success a holds U, w the non-negative singular
// values in no particular order, and v holds V itself, not its transpose. Needs at least one
// column and no fewer rows than columns; a is overwritten even when the iteration gives up.
bool SingularValueDecomposition(Matrix& a, std::vector<double>& w, Matrix& v) {
    const int m = a.rows, n = a.cols;
    if (m < n || n < 1) return false;
    w.assign(static_cast<size_t>(n), 0.0);
    v = Matrix(n, n);
    std::vector<double> rv1(static_cast<size_t>(n), 0.0);
    auto W = [&](int i) -> double& { return w[static_cast<size_t>(i)]; };
    auto R = [&](int i) -> double& { return rv1[static_cast<size_t>(i)]; };
    double g = 0, scale = 0, anorm = 0, s = 0, f = 0, h = 0;
    int l = 0;

    // Householder reduction to bidiagonal form.
    for (int i = 0; i < n; ++i) {
        l = i + 1;
        // g and scale still belong to the previous pass's row step here, so this stores the
        // element above the diagonal in column i; in the first pass both are 0, hence R(0) is 0.
        R(i) = scale * g;
        g = s = scale = 0;
        for (int k = i; k < m; ++k) scale += std::fabs(a(k, i));
        if (scale != 0) {
            for (int k = i; k < m; ++k) {
                a(k, i) /= scale;
                s += a(k, i) * a(k, i);
            }
            f = a(i, i);
            // Choosing the sign opposite to f makes f - g add magnitudes rather than cancel. A
            // column (3, 4) has scale 7, s = 25/49 and f = 3/7, so g = -5/7 and W(i) becomes -5;
            // negative values are turned round at the end of the diagonalisation.
            g = -signOf(std::sqrt(s), f);
            h = f * g - s;
            a(i, i) = f - g;
            for (int j = l; j < n; ++j) {
                s = 0;
                for (int k = i; k < m; ++k) s += a(k, i) * a(k, j);
                f = s / h;
                for (int k = i; k < m; ++k) a(k, j) += f * a(k, i);
            }
            for (int k = i; k < m; ++k) a(k, i) *= scale;
        }
        W(i) = scale * g;
        g = s = scale = 0;
        if (i != n - 1) {
            for (int k = l; k < n; ++k) scale += std::fabs(a(i, k));
            if (scale != 0) {
                for (int k = l; k < n; ++k) {
                    a(i, k) /= scale;
                    s += a(i, k) * a(i, k);
                }
                f = a(i, l);
                g = -signOf(std::sqrt(s), f);
                h = f * g - s;
                a(i, l) = f - g;
                for (int k = l; k < n; ++k) R(k) = a(i, k) / h;
                for (int j = l; j < m; ++j) {
                    s = 0;
                    for (int k = l; k < n; ++k) s += a(j, k) * a(i, k);
                    for (int k = l; k < n; ++k) a(j, k) += s * R(k);
                }
                for (int k = l; k < n; ++k) a(i, k) *= scale;
            }
        }
        // anorm is the yardstick for the later tests of the form x + anorm == anorm, which hold
        // when x is lost in rounding beside it.
        anorm = std::max(anorm, std::fabs(W(i)) + std::fabs(R(i)));
    }
    // The right-hand transformations, accumulated in v.
    for (int i = n - 1; i >= 0; --i) {
        // g and l come from the pass before, for row i + 1, which is why the loop runs backwards;
        // the first pass skips this block, so their leftover values are not used.
        if (i < n - 1) {
            if (g != 0) {
                for (int j = l; j < n; ++j) v(j, i) = (a(i, j) / a(i, l)) / g;
                for (int j = l; j < n; ++j) {
                    s = 0;
                    for (int k = l; k < n; ++k) s += a(i, k) * v(k, j);
                    for (int k = l; k < n; ++k) v(k, j) += s * v(k, i);
                }
            }
            for (int j = l; j < n; ++j) v(i, j) = v(j, i) = 0;
        }
        v(i, i) = 1;
        g = R(i);
        l = i;
    }
    // The left-hand transformations, accumulated in a (which becomes U).
    for (int i = n - 1; i >= 0; --i) {
        l = i + 1;
        g = W(i);
        for (int j = l; j < n; ++j) a(i, j) = 0;
        if (g != 0) {
            g = 1 / g;
            for (int j = l; j < n; ++j) {
                s = 0;
                for (int k = l; k < m; ++k) s += a(k, i) * a(k, j);
                f = (s / a(i, i)) * g;
                for (int k = i; k < m; ++k) a(k, j) += f * a(k, i);
            }
            for (int j = i; j < m; ++j) a(j, i) *= g;
        } else {
            for (int j = i; j < m; ++j) a(j, i) = 0;
        }
        a(i, i) += 1;
    }
    // Diagonalisation of the bidiagonal form: each singular value gets at
    // most 29 QR steps.
    for (int k = n - 1; k >= 0; --k) {
        for (int its = 1;; ++its) {
            bool cancel = true;
            int nm = 0;
            // Looks upwards for the start l of a block that can be treated alone. A negligible
            // R(l) splits it off cleanly; a negligible W(l - 1) needs the cancellation below
            // first. The l == 0 test comes first because there is no W(-1) to look at.
            for (l = k; l >= 0; --l) {
                nm = l - 1;
                if (l == 0 || std::fabs(R(l)) + anorm == anorm) {
                    cancel = false;
                    break;
                }
                if (std::fabs(W(nm)) + anorm == anorm) break;
            }
            if (cancel) {
                // W(nm) is negligible, so rotations of columns nm and i of a can remove R(l);
                // starting with c = 0 and s = 1 makes the first pass take all of R(l) and set it
                // to 0.
                double c = 0;
                s = 1;
                for (int i = l; i <= k; ++i) {
                    f = s * R(i);
                    R(i) = c * R(i);
                    if (std::fabs(f) + anorm == anorm) break;
                    g = W(i);
                    h = std::hypot(f, g);
                    W(i) = h;
                    h = 1 / h;
                    c = g * h;
                    s = -f * h;
                    for (int j = 0; j < m; ++j) {
                        const double y = a(j, nm), z = a(j, i);
                        a(j, nm) = y * c + z * s;
                        a(j, i) = z * c - y * s;
                    }
                }
            }
            double z = W(k);
            if (l == k) {
                // The block has shrunk to one value. Flipping a negative one together with its
                // column of v leaves the product unchanged.
                if (z < 0) {
                    W(k) = -z;
                    for (int j = 0; j < n; ++j) v(j, k) = -v(j, k);
                }
                break;
            }
            if (its >= 30) return false;
            double x = W(l);
            nm = k - 1;
            double y = W(nm);
            g = R(nm);
            h = R(k);
            // The shift comes from the lower right 2 x 2 corner of the block and speeds up
            // convergence; signOf below keeps the inner denominator at 1 or more in magnitude.
            f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2 * h * y);
            g = std::hypot(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + signOf(g, f))) - h)) / x;
            double c = 1;
            s = 1;
            // Each pass applies one rotation from the right, recorded in v, and one from the left,
            // recorded in a, moving the unwanted element down the block until it drops off the
            // end.
            for (int j = l; j <= nm; ++j) {
                const int i = j + 1;
                g = R(i);
                y = W(i);
                h = s * g;
                g = c * g;
                z = std::hypot(f, h);
                R(j) = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (int jj = 0; jj < n; ++jj) {
                    x = v(jj, j);
                    z = v(jj, i);
                    v(jj, j) = x * c + z * s;
                    v(jj, i) = z * c - x * s;
                }
                z = std::hypot(f, h);
                W(j) = z;
                if (z != 0) {
                    z = 1 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int jj = 0; jj < m; ++jj) {
                    y = a(jj, j);
                    z = a(jj, i);
                    a(jj, j) = y * c + z * s;
                    a(jj, i) = z * c - y * s;
                }
            }
            R(l) = 0;
            R(k) = f;
            W(k) = x;
        }
    }
    return true;
}

// Row k holds the coefficients of the Legendre polynomial P(k) by rising power, from (k + 1)
// P(k+1) = (2k + 1) x P(k) - k P(k-1). Row 2 gets (0 - 1) / 2 = -0.5 at q = 0 and 3 / 2 = 1.5 at q
// = 2, that is 1.5 x^2 - 0.5.
Matrix LegendrePowerTable(int count) {
    Matrix L(count, count);
    if (count > 0) L(0, 0) = 1;
    if (count > 1) L(1, 1) = 1;
    for (int k = 1; k + 1 < count; ++k)
        for (int q = 0; q < count; ++q) {
            const double up = q > 0 ? L(k, q - 1) : 0.0;
            L(k + 1, q) = ((2.0 * k + 1) * up - k * L(k - 1, q)) / (k + 1);
        }
    return L;
}

namespace {

// Squares x once per bit of p and multiplies it in where the bit is set: for p = 5 the factors are
// x and x^4.
double integerPower(double x, int p) {
    double result = 1;
    while (p > 0) {
        if (p & 1) result *= x;
        x *= x;
        p >>= 1;
    }
    return result;
}

// x is a scaled mass or mass distance, y the mass error and w the factor on both sides of the
// point's equation. ref is kept because missed peaks are left out and one mode reverses the order,
// so a point's position does not tell its reference peak.
struct Point {
    double x, y, w;
    size_t ref;  // the point's reference peak
};

}  // namespace
}  // namespace rawscribe

extern "C" HRESULT GetRawMatchesCurveCoeffs(int32_t weighted, int32_t allowedMissed, int32_t order, double maxSDev,
                                            double maxAbsResidual, SAFEARRAY* reference, SAFEARRAY* raw,
                                            SAFEARRAY* matches, SAFEARRAY** coefficients, SAFEARRAY** residuals,
                                            double* sdev, double* rms, double* largestResidual,
                                            CalibrationTextCallback callback, double* residualsOut,
                                            int32_t residualCapacity, int32_t mode) {
    using namespace rawscribe;
    if (!coefficients || !residuals || !sdev || !rms || !largestResidual) return E_POINTER;
    if (order < 0 || order > RAWSCRIBE_MAX_ORDER) return E_INVALIDARG;
    try {
        std::vector<Peak> ref, rawPeaks;
        std::vector<int32_t> match;
        if (!readPeaks(reference, ref) || !readPeaks(raw, rawPeaks) || !readInts(matches, match) ||
            match.size() != ref.size())
            return E_INVALIDARG;
        for (int32_t r : match)
            if (r < -1 || r >= static_cast<int32_t>(rawPeaks.size())) return E_INVALIDARG;
        const size_t n = ref.size();

        // Types 2 and 4 measure from the raw peak of the last reference peak
        // that was matched, so a missed last peak never makes them read
        // outside the raw list.
        double anchor = 0;
        for (size_t J = n; J-- > 0;)
            if (match[J] >= 0) {
                anchor = rawPeaks[static_cast<size_t>(match[J])].mass;
                break;
            }
        std::vector<Point> pts;
        for (size_t i = 0; i < n; ++i) {
            const size_t J = mode == CALTYPE_SLOW_LM ? n - 1 - i : i;
            const int32_t r = match[J];
            if (r < 0) continue;
            const Peak& p = rawPeaks[static_cast<size_t>(r)];
            // The weight multiplies both sides of the equation, so its square acts in the sum of
            // squares: intensity 100 gives w = 10 and counts 100-fold. Negative intensities count
            // as 0 to keep the square root defined.
            Point pt{0, 0, weighted ? std::sqrt(std::max(p.intensity, 0.0)) : 1.0, J};
            switch (mode) {
            case CALTYPE_SLOW:
            case CALTYPE_FAST:
            case CALTYPE_SLOW_HM:
            case CALTYPE_SCAN_SPEED_GRADIENT:
            case CALTYPE_MANUAL:
                pt.x = p.mass / 1000.0;
                pt.y = p.mass - ref[J].mass;
                break;
            case CALTYPE_SLOW_LM:
            case CALTYPE_SCAN_SPEED_OFFSET:
                pt.x = (anchor - p.mass) / 1000.0;
                // The two constants cancel up to rounding, leaving reference minus raw mass, the
                // opposite sign to the case above; x is the distance below the anchor, in
                // thousands.
                pt.y = (173.0 - p.mass) - (173.0 - ref[J].mass);
                break;
            default: break;
            }
            pts.push_back(pt);
        }
        const int N = static_cast<int>(pts.size());
        const int c = order + 1;
        // 1104 says "too many unmatched consecutive reference peaks": a run
        // of missed peaks longer than the caller allows, or too few points.
        int32_t run = 0, longestRun = 0;
        for (int32_t r : match) {
            run = r < 0 ? run + 1 : 0;
            longestRun = std::max(longestRun, run);
        }
        // At least c points are also what the decomposition needs, and they keep the divisions by
        // N further down defined.
        if (allowedMissed < 0 || longestRun > allowedMissed || N < c) return RAWSCRIBE_TOO_FEW_POINTS;
        if (residualsOut && N > residualCapacity) return RAWSCRIBE_E_TOO_MANY_PEAKS;

        const Matrix L = LegendrePowerTable(c);
        Matrix A(N, c);
        std::vector<double> b(static_cast<size_t>(N));
        for (int k = 0; k < N; ++k) {
            const Point& pt = pts[static_cast<size_t>(k)];
            for (int j = 0; j < c; ++j) {
                double pj = 0;
                for (int q = 0; q < c; ++q) pj += L(j, q) * integerPower(pt.x, q);
                A(k, j) = pt.w * pj;
            }
            b[static_cast<size_t>(k)] = pt.w * pt.y;
        }
        std::vector<double> s;
        Matrix V;
        if (!SingularValueDecomposition(A, s, V)) return E_FAIL;
        const double smax = *std::max_element(s.begin(), s.end());
        // Singular values lost in rounding beside the largest become exactly 0, and the loop below
        // skips them instead of dividing. Points that cannot fix all coefficients, such as repeats
        // of one mass, then give the smallest solution rather than a huge one. With smax = 2 the
        // cut is at 1e-14.
        for (double& sj : s)
            if (sj < 5e-15 * smax) sj = 0;
        std::vector<double> t(static_cast<size_t>(c), 0.0), legendre(static_cast<size_t>(c), 0.0);
        for (int j = 0; j < c; ++j) {
            if (s[static_cast<size_t>(j)] == 0) continue;
            double sum = 0;
            // A now holds U, so this is a row of U transposed times b; V then turns t into the
            // Legendre coefficients.
            for (int k = 0; k < N; ++k) sum += A(k, j) * b[static_cast<size_t>(k)];
            t[static_cast<size_t>(j)] = sum / s[static_cast<size_t>(j)];
        }
        for (int i = 0; i < c; ++i)
            for (int j = 0; j < c; ++j) legendre[static_cast<size_t>(i)] += V(i, j) * t[static_cast<size_t>(j)];
        std::vector<double> coeff(static_cast<size_t>(c), 0.0);
        for (int q = 0; q < c; ++q) {
            double sum = 0;
            for (int j = 0; j < c; ++j) sum += legendre[static_cast<size_t>(j)] * L(j, q);
            // Collects the coefficient of each power and rescales it from thousands to plain mass
            // units: 3 for x^2 becomes 3e-6, and at mass 500 both 3 * 0.25 and 3e-6 * 250000 give
            // 0.75.
            coeff[static_cast<size_t>(q)] = sum / integerPower(1000.0, q);
        }

        std::vector<double> res(static_cast<size_t>(N));
        for (int k = 0; k < N; ++k) {
            const double X = 1000.0 * pts[static_cast<size_t>(k)].x;
            double fit = 0;
            for (int q = c - 1; q >= 0; --q) fit = fit * X + coeff[static_cast<size_t>(q)];
            res[static_cast<size_t>(k)] = pts[static_cast<size_t>(k)].y - fit;
        }
        double largest = 0, sum = 0, sumSqY = 0;
        for (int k = 0; k < N; ++k) {
            const double r = res[static_cast<size_t>(k)];
            largest = std::max(largest, std::fabs(r));
            sum += r;
            sumSqY += pts[static_cast<size_t>(k)].y * pts[static_cast<size_t>(k)].y;
        }
        const double mean = sum / N;
        double dev = 0;
        for (double r : res) dev += (r - mean) * (r - mean);
        // sd is the spread about the residuals' mean, divided by N, while rmsY covers the mass
        // errors before the fit.
        const double sd = std::sqrt(dev / N), rmsY = std::sqrt(sumSqY / N);
        // Masses too small for the arithmetic (denormals) or that are no
        // numbers give a fit that is no number either: a failure, like a
        // decomposition that fails, and nothing is written.
        auto finite = [](double v) { return std::isfinite(v); };
        if (!std::all_of(coeff.begin(), coeff.end(), finite) || !std::all_of(res.begin(), res.end(), finite) ||
            !std::isfinite(sd) || !std::isfinite(rmsY) || !std::isfinite(largest))
            return E_FAIL;

        // The first write to anything of the caller's: each earlier return leaves all outputs as
        // they were.
        HRESULT hr = putDoubles(coefficients, coeff);
        if (SUCCEEDED(hr)) hr = putDoubles(residuals, res);
        if (FAILED(hr)) return hr;
        if (residualsOut) std::copy(res.begin(), res.end(), residualsOut);

        sendText(callback, "\nRef-Peak\tResidual\n");
        for (int k = 0; k < N; ++k) {
            const double r = res[static_cast<size_t>(k)];
            const double m = ref[pts[static_cast<size_t>(k)].ref].mass;
            // Rows beyond the limit only get the two stars; maxAbsResidual has no effect on the
            // result code.
            sendText(callback, zx::cformat(std::fabs(r) > maxAbsResidual ? "%07.2f\t\t%07.4f**\n" : "%07.2f\t\t%07.4f\n",
                                           m, r));
        }
        sendText(callback, "\n");
        *largestResidual = largest;
        *sdev = sd;
        *rms = rmsY;
        // The too-large code is returned with the outputs already filled in. Being positive, it
        // passes SUCCEEDED, so a caller has to compare with S_OK to notice it.
        return *sdev > maxSDev ? RAWSCRIBE_SDEV_TOO_LARGE : S_OK;
    } catch (...) {
        return resultOfException();
    }
}
