// The Matern correlation of one block of points and its derivatives with
// respect to the range phi, the smoothness nu, the anisotropy ratio delta and
// angle alpha (the power lambda of the distance metric is always held).
//
// With u, v the coordinate differences rotated by alpha, the distance is
// r = (delta |u|^lambda + |v|^lambda / delta)^(1/lambda) (|x_i - x_j| in one
// dimension), t = r / phi, and
//   C(i, j) = t^nu K_nu(t) / (2^(nu-1) Gamma(nu)),   C(i, i) = 1.
// Bessel, gamma and digamma values come from special/; what those report
// into the message store while the block is formed ends the block with fault
// 1010 (an Error, the rest of the block not formed) or -1010 (a Warning, the
// block complete).
#pragma once

#include <cstdint>

// Forms the block's packed correlation triangle at C (element (i, j), j <= i,
// at C[i(i-1)/2 + j - 1]) and, for k = 1 .. p, the derivative with respect to
// parameter k at C + k*G, for the parameters whose constraint code (con[k-1])
// is at most 3 or equal to 5; the other derivative triangles are zero.
//   coords  d values per point, point after point, n points
//   ize     scaling switch of the Bessel routines (1: unscaled values)
//   method  1: the K sequence of rkbesl, any other value dbesks
// ifault is cleared on entry.
void q7vmat(const double* coords, const int& d, const int& n, double* C, const std::int64_t& G,
            const int& p, const int* con, const double& phi, const double& nu, const double& delta,
            const double& alpha, const double& lambda, const int& ize, const int& method, int& ifault);

// The wrappers around the Bessel calls of the Matern correlation.
// K_nu(|x|), and K_(nu-1)(|x|) in km1; work holds at least floor(|nu|) + 1
// values (capped at 1,001).
double q7vbek(const double& x, const double& nu, double& km1, double* work, const int& ize,
              const int& method);
// As q7vbek, the value in bk, and the first floor(|nu| + 1.1) values of the
// K sequence (orders nu - floor(nu), nu - floor(nu) + 1, ...) copied to seq.
void q7vbesk(double& bk, const double& x, const double& nu, double& km1, double* seq, const int& ize,
             const int& method);
// I_nu(|x|).
double q7vbei(const double& x, const double& nu, const int& ize);
void q7vbesi(double& bi, const double& x, const double& nu, const int& ize);
// sum_{k=0}^{N} psi(a + k) / Gamma(a + k) z^k / k!, N = min(round(2z + 20), 100).
double q7vnus(const double& z, const double& a);
