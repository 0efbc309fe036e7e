// The decomposition behind the calibration curve fit.
#pragma once
#include <vector>

namespace rawscribe {

// A dense row-major matrix.
struct Matrix {
    int rows = 0, cols = 0;
    std::vector<double> data;
    Matrix() = default;
    Matrix(int r, int c) : rows(r), cols(c), data(static_cast<size_t>(r) * static_cast<size_t>(c), 0.0) {}
    double& operator()(int r, int c) { return data[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)]; }
    double operator()(int r, int c) const {
        return data[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)];
    }
};

// a (m x n, m >= n) = U diag(w) V^T; a becomes U, singular values are not
// negative (unsorted). false when a value does not converge within 29 QR
// steps, or m < n.
bool SingularValueDecomposition(Matrix& a, std::vector<double>& w, Matrix& v);

// Row j: the power-form coefficients of the Legendre polynomial P_j,
// column q belonging to x^q.
Matrix LegendrePowerTable(int count);

}  // namespace rawscribe
