// The Matern correlation of a block of points.
// Routines: q7vmat, q7vbek, q7vbesk, q7vbei, q7vbesi, q7vnus.
#include "core/varstruct/matern.h"

#include <cmath>

#include "core/base/messages.h"
#include "core/linalg/packed.h"
#include "core/special/special.h"

namespace {

using i64 = std::int64_t;

constexpr double kPi = 3.141592654;
constexpr double kTwoOverPi = 0.6366197722844561;
constexpr double kFar = 700.0;      // K is taken as 0 beyond this argument
constexpr double kZero = 1e-12;     // coinciding points
constexpr int kMaxOrder = 1000;     // cap on floor(|nu|): the sequence fits kSeq values
constexpr int kSeq = kMaxOrder + 1;
// The float literal is widened to double, so the step is the single-precision neighbour of 1e-5;
// writing a plain 1e-5 would alter the low digits of the derivatives.
const double kNuStep = double(1e-5f);
const double kNearInteger = double(1e-6f);
const double kSmallCorr = double(1e-4f);
const double kSmallT = double(1e-6f);
const double kPoleGap = double(1e-8f);
constexpr int kMaxTerms = 100;

void calc_error() { q7vcormsg("In matern: RKBESL CALC ERROR", 3); }

// K of orders a, a + 1, ..., a + m (0 <= a < 1) at x > 0 into seq; the last
// value returned.
double k_sequence(double x, double a, int m, int ize, int method, double* seq) {
  const int nb = m + 1;
  // When rkbesl delivers fewer than nb values, the tail is zeroed so that no caller reads stale
  // entries: with nb = 4 and ncalc = 2, seq[2] and seq[3] become 0 and 0 is returned.
  if (method == 1) {
    int ncalc = 0;
    velmor::rkbesl(x, a, nb, ize, seq, ncalc);
    if (ncalc < nb) {
      calc_error();
      for (int k = ncalc < 0 ? 0 : ncalc; k < nb; ++k) seq[k] = 0.0;
    }
  } else {
    velmor::dbesks(a, x, nb, seq, ize);
  }
  return seq[m];
}

// floor(|v|) capped at kMaxOrder; v finite.
int order_floor(double v) {
  const double f = std::floor(std::fabs(v));
  // The cap is tested before the cast, so a huge order cannot overflow int.
  return f > kMaxOrder ? kMaxOrder : static_cast<int>(f);
}

// K of order |v| at x > 0 (K of negative order equals K of the positive one).
double k_single(double x, double v, int ize, int method, double* seq) {
  // The order is split into whole and fractional part: v = -2.3 gives m = 2 and the orders 0.3,
  // 1.3, 2.3, of which the last is returned. seq is overwritten from its start.
  const int m = order_floor(v);
  return k_sequence(x, std::fabs(v) - m, m, ize, method, seq);
}

// I of order |v| at x >= 0.
double i_single(double x, double v, int ize, double* seq) {
  const int m = order_floor(v);
  const int nb = m + 1;
  int ncalc = 0;
  velmor::ribesl(x, std::fabs(v) - m, nb, ize, seq, ncalc);
  if (ncalc < nb) {
    calc_error();
    return 0.0;
  }
  return seq[m];
}

// psi(y) / Gamma(y), taken as the mean of its neighbours at the poles of
// psi and Gamma (y at or near an integer <= 0).
double psi_over_gamma(double y) {
  // At 0, -1, -2, ... psi and Gamma are both infinite but their quotient has a finite limit (-1 at
  // 0, -2 at -2), which the mean of the two sides approximates.
  const double near = std::fabs(y - std::round(y));
  if (y > 0.0 || near > kPoleGap) return velmor::psi(y) / velmor::q7vgam(y);
  const double lo = y - kNuStep, hi = y + kNuStep;
  return 0.5 * (velmor::psi(lo) / velmor::q7vgam(lo) + velmor::psi(hi) / velmor::q7vgam(hi));
}

// Coefficients psi(a + k) / Gamma(a + k) / k!, k = 0 .. kMaxTerms.
void series_coefficients(double a, double* c) {
  double fact = 1.0;
  for (int k = 0; k <= kMaxTerms; ++k) {
    // fact holds k! and stays 1 for k = 0; even 100! (about 9.3e157) is within the range of a
    // double.
    if (k > 0) fact *= k;
    c[k] = psi_over_gamma(a + k) / fact;
  }
}

double series_sum(const double* c, double z, int N) {
  double s = 0.0, zk = 1.0;
  for (int k = 0; k <= N; ++k) {
    s += c[k] * zk;
    zk *= z;
  }
  return s;
}

// The cap keeps the index inside the coefficient arrays: w = 28.2 gives 28, w = 130 gives 100.
int terms_for(double w) {
  const double r = std::round(w);
  return r > kMaxTerms ? kMaxTerms : static_cast<int>(r);
}

}  // namespace

// Everything that depends on nu or alpha alone is computed once; then each pair below the diagonal
// gets its distance, two Bessel values, the correlation and the derivatives, all stored at the
// same packed offset.
void q7vmat(const double* coords, const int& d, const int& n, double* C, const std::int64_t& G,
            const int& p, const int* con, const double& phi, const double& nu, const double& delta,
            const double& alpha, const double& lambda, const int& ize, const int& method, int& ifault) {
  ifault = 0;
  // What the special functions report while this block is formed.
  const i64 errors0 = q7vxer_requests(4), warnings0 = q7vxer_requests(3);

  // Slots 0 to 3 stand for phi, nu, delta and alpha. Only the costly nu derivative is skipped when
  // switched off; the others are computed anyway and masked when stored.
  bool on[5] = {false, false, false, false, false};
  for (int k = 0; k < p && k < 5; ++k) on[k] = con[k] <= 3 || con[k] == 5;
  on[4] = false;  // no derivative with respect to lambda

  const double c1 = 1.0 / (std::pow(2.0, nu - 1.0) * velmor::q7vgam(nu));
  const double nu2 = nu + kNuStep;
  // The scale factor at nu + kNuStep, needed by the forward difference in the last smoothness
  // branch.
  const double c2 = 1.0 / (std::pow(2.0, nu2 - 1.0) * velmor::q7vgam(nu2));
  const double anu = std::fabs(nu);
  const int m = order_floor(nu);
  const double cosa = std::cos(alpha), sina = std::sin(alpha);

  // The smoothness derivative's branch depends on nu alone.
  const double nround = std::round(nu);
  // Orders this close to an integer need their own formula, because the series formula divides by
  // sin(nu pi).
  const bool integer_nu = std::fabs(nu - nround) <= kNearInteger;
  const int mi = integer_nu ? (std::fabs(nround) > kMaxOrder ? kMaxOrder : static_cast<int>(std::fabs(nround))) : 0;
  double s1c[kMaxTerms + 1], s2c[kMaxTerms + 1];
  bool series_ready = false;
  const double psinu = on[1] ? velmor::psi(nu) : 0.0;
  const double sinnu = std::sin(nu * kPi), cosnu = std::cos(nu * kPi);

  // seq keeps the pair's main K sequence, which the integer branch reads again; other Bessel calls
  // must use seq2 so as not to destroy it.
  double seq[kSeq], seq2[kSeq];
  const i64 np = p < 0 ? 0 : p;

  for (i64 i = 1; i <= n; ++i) {
    const double* xi = coords + (i - 1) * d;
    for (i64 j = 1; j < i; ++j) {
      const double* xj = coords + (j - 1) * d;
      const i64 at = packed::pos(i, j);
      double r = 0.0, u = 0.0, v = 0.0;
      if (d == 1) {
        r = std::fabs(xi[0] - xj[0]);
      } else {
        const double dx = xi[0] - xj[0], dy = xi[1] - xj[1];
        u = dx * cosa + dy * sina;
        v = dy * cosa - dx * sina;
        // With alpha = 0, delta = 1 and lambda = 2 this is the Euclidean distance: differences 3
        // and 4 give r = 5.
        r = std::pow(delta * std::pow(std::fabs(u), lambda) + std::pow(std::fabs(v), lambda) / delta, 1.0 / lambda);
      }
      const double t = r / phi, x = std::fabs(t);
      double K = 0.0, Km = 0.0;
      const bool far = x > kFar, same = x <= kZero;
      if (same) {
        K = 1e300;
      } else if (!far) {
        K = k_sequence(x, anu - m, m, ize, method, seq);
        // K of order |nu| - 1 is the entry before the last. Below order 1 the symmetry in the
        // order is used: for nu = 0.3, K of order -0.7 equals K of order 0.7.
        if (m >= 1) {
          Km = seq[m - 1];
        } else {
          Km = k_single(x, 1.0 - anu, ize, method, seq2);
        }
      }
      const double tn = std::pow(t, nu);
      const double c = same ? 1.0 : c1 * tn * K;
      // A is -t dC/dt, because the derivative of t^nu K_nu is -t^nu K_(nu-1). The phi, delta and
      // alpha derivatives follow from it by the chain rule. For nu = 0.5, C = exp(-t) and A = t
      // exp(-t).
      const double A = same || far ? 0.0 : c1 * tn * t * Km;
      C[at] = c;
      double deriv[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
      deriv[0] = A / phi;
      if (on[1] && !same && !far && t >= kSmallT) {
        const double h = t / 2.0;
        if (integer_nu) {
          // K_0 .. K_(mi-1): the sequence already holds them when nu lies
          // at or above the integer.
          const double* kk = seq;
          // For nu just below an integer, say 1.9999995, m is 1 but mi is 2, and seq starts near
          // order 1 instead of 0, so the orders 0 .. mi - 1 are computed afresh.
          if (m != mi && mi >= 1) {
            k_sequence(x, 0.0, mi - 1, ize, method, seq2);
            kk = seq2;
          }
          double S = 0.0, term = 1.0;
          if (mi >= 1) {
            S = kk[0] / nu;
            // term holds h^k / k!; for nu = 2 the sum is K_0 / 2 + h K_1.
            for (int k = 1; k <= mi - 1; ++k) {
              term *= h / k;
              S += term * kk[k] / (nu - k);
            }
          }
          double mfact = 1.0;
          for (int k = 2; k <= mi; ++k) mfact *= k;
          const double F = 0.5 * mfact / std::pow(h, nu);
          // S F is the derivative of K_nu with respect to its order at an integer; for nu = 1 it
          // reduces to K_0 / t.
          deriv[1] = -c1 * tn * (K * (psinu - std::log(h)) - S * F);
        } else if (std::fabs(c) < kSmallCorr) {
          deriv[1] = 0.0;
        } else if (1.0 / tn + tn <= 5.0) {
          if (!series_ready) {
            series_coefficients(1.0 - nu, s1c);
            series_coefficients(nu + 1.0, s2c);
            series_ready = true;
          }
          double I = i_single(x, nu, ize, seq2);
          if (nu < 0.0 && std::fabs(nu - nround) > 1e-10)
            I += kTwoOverPi * std::sin(anu * kPi) * k_single(x, nu, ize, method, seq2);
          const double z = h * h;
          const int N = terms_for(t * t / 2.0 + 20.0);
          const double S1 = series_sum(s1c, z, N), S2 = series_sum(s2c, z, N);
          deriv[1] = -(c1 * kPi * tn / sinnu) *
                     (0.5 * (-std::pow(h, -nu) * S1 - std::pow(h, nu) * S2) +
                      K * (sinnu / kPi * psinu + cosnu) + std::log(h) * I);
        } else {
          const double K2 = k_single(x, nu2, ize, method, seq2);
          deriv[1] = (c2 * std::pow(t, nu2) * K2 - c) / kNuStep;
        }
      }
      if (d >= 2 && !same && !far) {
        const double a = std::pow(std::fabs(u), lambda), b = std::pow(std::fabs(v), lambda);
        const double R = a * delta + b / delta;
        if (R != 0.0) {
          // R is r^lambda. With u = 3, v = 4, delta = 1 and lambda = 2 this gives -(9 - 16) A / 25
          // / 2 = 0.14 A.
          deriv[2] = -((a * delta - b / delta) * A / R) / lambda / delta;
          // Near an axis the derivative stays 0; for lambda < 2 the negative power of a zero u or
          // v would be infinite and its product with 0 NaN.
          if (std::fabs(u * v) >= 1e-10)
            deriv[3] = -(u * v) * A *
                       (std::pow(std::fabs(u), lambda - 2.0) * delta - std::pow(std::fabs(v), lambda - 2.0) / delta) / R;
        }
      }
      for (i64 k = 1; k <= np; ++k) C[k * G + at] = k <= 5 && on[k - 1] ? deriv[k - 1] : 0.0;
    }
    const i64 diag = packed::pos(i, i);
    C[diag] = 1.0;
    for (i64 k = 1; k <= np; ++k) C[k * G + diag] = 0.0;
    // Checked once per row, so the row that raised the error is complete and later rows keep their
    // former contents.
    if (q7vxer_requests(4) > errors0) {
      q7vflt(ifault, 1010);
      return;
    }
  }
  if (q7vxer_requests(3) > warnings0) q7vflt(ifault, -1010);
}

double q7vbek(const double& x, const double& nu, double& km1, double* work, const int& ize, const int& method) {
  const double ax = std::fabs(x);
  km1 = 0.0;
  if (ax > kFar) return 0.0;
  if (ax <= kZero) return 1e300;
  const double v = method == 1 ? std::fabs(nu) : nu;
  const int m = order_floor(v);
  const double K = k_sequence(ax, std::fabs(v) - m, m, ize, method, work);
  if (m >= 1) {
    km1 = work[m - 1];
  } else {
    // A separate buffer keeps the sequence in work intact for q7vbesk, which copies it.
    double tmp[kSeq];
    km1 = k_single(ax, 1.0 - std::fabs(v), ize, method, tmp);
  }
  return K;
}

void q7vbesk(double& bk, const double& x, const double& nu, double& km1, double* seq, const int& ize,
             const int& method) {
  double work[kSeq];
  bk = q7vbek(x, nu, km1, work, ize, method);
  const double ax = std::fabs(x);
  const double c = std::floor(std::fabs(nu) + 1.1);
  const int count = c > kSeq ? kSeq : static_cast<int>(c);
  // q7vbek leaves work unset for far and coinciding points, so zeros are stored for them.
  for (int k = 0; k < count; ++k) seq[k] = ax > kFar || ax <= kZero ? 0.0 : work[k];
}

double q7vbei(const double& x, const double& nu, const int& ize) {
  const double ax = std::fabs(x);
  const double anu = std::fabs(nu);
  if (ax <= kZero) return anu < 1e-10 ? 1.0 : 0.0;
  double seq[kSeq];
  double I = i_single(ax, nu, ize, seq);
  if (nu < 0.0 && std::fabs(nu - std::round(nu)) > 1e-10)
    I += kTwoOverPi * std::sin(anu * kPi) * k_single(ax, nu, ize, 1, seq);
  return I;
}

void q7vbesi(double& bi, const double& x, const double& nu, const int& ize) { bi = q7vbei(x, nu, ize); }

double q7vnus(const double& z, const double& a) {
  double c[kMaxTerms + 1];
  series_coefficients(a, c);
  // z = 3 sums up to k = 26, and z of 40 or more up to k = 100; a z below about -10 makes the
  // limit negative and the sum 0.
  return series_sum(c, z, terms_for(2.0 * z + 20.0));
}
