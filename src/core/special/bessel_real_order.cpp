// Modified Bessel functions I and K of real order alpha + k, 0 <= alpha < 1,
// as whole sequences. I: Miller's backward recurrence from a starting order
// found with Olver's P-sequence, normalised by the sum identity of I, and a
// two-term ascending series for small x. K: Temme's series for x <= 1,
// continued fractions above (with a backward recurrence of I for x <= 4),
// then forward recurrence in the order.
// Routines: ribesl, rkbesl.
#include <algorithm>
#include <cmath>

#include "core/special/coefficients.h"
#include "core/special/special.h"

namespace velmor {

namespace coef = special::coef;

void rkbesl(double x, double alpha, int nb, int ize, double* bk, int& ncalc) {
  using coef::RKBESL_P;
  using coef::RKBESL_Q;
  using coef::RKBESL_R;
  using coef::RKBESL_S;
  using coef::RKBESL_T;
  using coef::RKBESL_ESTM;
  using coef::RKBESL_ESTF;
  const double A = coef::RKBESL_A, D = coef::RKBESL_D;
  const double EPS = coef::RKBESL_EPS, SQXMIN = coef::RKBESL_SQXMIN;
  const double XINF = coef::RKBESL_XINF, XMIN = coef::RKBESL_XMIN;
  const double XMAX = coef::RKBESL_XMAX, TINYX = coef::RKBESL_TINYX;
  // One-based views of the tables.
  auto P = [&](int i) { return RKBESL_P[i - 1]; };
  auto Q = [&](int i) { return RKBESL_Q[i - 1]; };
  auto R = [&](int i) { return RKBESL_R[i - 1]; };
  auto S = [&](int i) { return RKBESL_S[i - 1]; };
  auto T = [&](int i) { return RKBESL_T[i - 1]; };
  auto ESTM = [&](int i) { return RKBESL_ESTM[i - 1]; };
  auto ESTF = [&](int i) { return RKBESL_ESTF[i - 1]; };
  auto BK = [&](int i) -> double& { return bk[i - 1]; };

  const double ex = x;
  double nu = alpha;
  ncalc = std::min(nb, 0) - 2;
  if (!(nb > 0 && nu >= 0.0 && nu < 1.0 && ize >= 1 && ize <= 2)) return;
  if (ize == 1 && ex > XMAX) return;
  if (!(ex > 0.0)) return;

  int k = 0;
  if (nu < SQXMIN) {
    nu = 0.0;
  } else if (nu > 0.5) {
    k = 1;
    nu = nu - 1.0;
  }
  double twonu = nu + nu;
  const int iend = nb + k - 1;
  double c = nu * nu;
  double d3 = -c;
  double bk1 = 0.0, bk2 = 0.0, wminf = 0.0, ratio = 0.0;
  double d1, d2, t1, t2, f0, f1, f2, p0, q0;

  if (ex <= 1.0) {
    // Temme's series. p0 = Gamma(1 + nu) (2/x)^nu, q0 = Gamma(1 - nu) (x/2)^nu.
    d1 = 0.0;
    d2 = P(1);
    t1 = 1.0;
    t2 = Q(1);
    for (int i = 2; i <= 7; i += 2) {
      d1 = c * d1 + P(i);
      d2 = c * d2 + P(i + 1);
      t1 = c * t1 + Q(i);
      t2 = c * t2 + Q(i + 1);
    }
    d1 = nu * d1;
    t1 = nu * t1;
    f1 = std::log(ex);
    f0 = A + nu * (P(8) - nu * (d1 + d2) / (t1 + t2)) - f1;
    q0 = std::exp(-nu * (A - nu * (P(8) + nu * (d1 - d2) / (t1 - t2)) - f1));
    f1 = nu * f0;
    p0 = std::exp(f1);
    // f0 = leading Temme coefficient.
    d1 = R(5);
    t1 = 1.0;
    for (int i = 1; i <= 4; ++i) {
      d1 = c * d1 + R(i);
      t1 = c * t1 + S(i);
    }
    if (std::fabs(f1) <= 0.5) {
      f1 = f1 * f1;
      d2 = 0.0;
      for (int i = 1; i <= 6; ++i) d2 = f1 * d2 + T(i);
      d2 = f0 + f0 * f1 * d2;
    } else {
      d2 = std::sinh(f1) / nu;
    }
    f0 = d2 - nu * d1 / (t1 * p0);
    if (ex <= TINYX) {
      // Limiting forms for x <= 1e-10: K(alpha, x) and the ratios
      // x K(alpha + l, x) / K(alpha + l - 1, x).
      BK(1) = f0 + ex * f0;
      if (ize == 1) BK(1) = BK(1) - ex * BK(1);
      ratio = p0 / f0;
      c = ex * XINF;
      if (k != 0) {
        ncalc = -1;
        if (BK(1) >= c / ratio) return;
        BK(1) = ratio * BK(1) / ex;
        twonu = twonu + 2.0;
        ratio = twonu;
      }
      ncalc = 1;
      if (nb == 1) return;
      ncalc = -1;
      for (int i = 2; i <= nb; ++i) {
        if (ratio >= c) return;
        BK(i) = ratio / ex;
        twonu = twonu + 2.0;
        ratio = twonu;
      }
      ncalc = 1;
      // Turn the ratios into values.
      for (int i = ncalc + 1; i <= nb; ++i) {
        if (BK(ncalc) >= XINF / BK(i)) return;
        BK(i) = BK(ncalc) * BK(i);
        ncalc = i;
      }
      return;
    }
    // 1e-10 < x <= 1.
    c = 1.0;
    const double x2by4 = ex * ex / 4.0;
    p0 = 0.5 * p0;
    q0 = 0.5 * q0;
    d1 = -1.0;
    d2 = 0.0;
    bk1 = 0.0;
    bk2 = 0.0;
    f1 = f0;
    f2 = p0;
    do {
      d1 = d1 + 2.0;
      d2 = d2 + 1.0;
      d3 = d1 + d3;
      c = x2by4 * c / d2;
      f0 = (d2 * f0 + p0 + q0) / d3;
      p0 = p0 / (d2 - nu);
      q0 = q0 / (d2 + nu);
      t1 = c * f0;
      t2 = c * (p0 - d2 * f0);
      bk1 = bk1 + t1;
      bk2 = bk2 + t2;
    } while (std::fabs(t1 / (f1 + bk1)) > EPS || std::fabs(t2 / (f2 + bk2)) > EPS);
    bk1 = f1 + bk1;
    bk2 = 2.0 * (f2 + bk2) / ex;
    if (ize == 2) {
      d1 = std::exp(ex);
      bk1 = bk1 * d1;
      bk2 = bk2 * d1;
    }
    wminf = ESTF(1) * ex + ESTF(2);
  } else if (EPS * ex > 1.0) {
    // x > 1/eps (scaled values only): the asymptotic value for every order.
    ncalc = nb;
    bk1 = 1.0 / (D * std::sqrt(ex));
    for (int i = 1; i <= nb; ++i) BK(i) = bk1;
    return;
  } else {
    const double twox = ex + ex;
    double blpha = 0.0;
    ratio = 0.0;
    if (ex <= 4.0) {
      // K(alpha + 1, x) / K(alpha, x) by a continued fraction, 1 < x <= 4.
      d2 = std::trunc(ESTM(1) / ex + ESTM(2));
      int m = static_cast<int>(d2);
      d1 = d2 + d2;
      d2 = d2 - 0.5;
      d2 = d2 * d2;
      for (int i = 2; i <= m; ++i) {
        d1 = d1 - 2.0;
        d2 = d2 - d1;
        ratio = (d3 + d2) / (twox + d1 - ratio);
      }
      // I(|alpha|, x) and I(|alpha| + 1, x) by backward recurrence, K(alpha, x)
      // from the Wronskian.
      d2 = std::trunc(ESTM(3) * ex + ESTM(4));
      m = static_cast<int>(d2);
      c = std::fabs(nu);
      d3 = c + c;
      d1 = d3 - 1.0;
      f1 = XMIN;
      f0 = (2.0 * (c + d2) / ex + 0.5 * ex / (c + d2 + 1.0)) * XMIN;
      for (int i = 3; i <= m; ++i) {
        d2 = d2 - 1.0;
        f2 = (d3 + d2 + d2) * f0;
        blpha = (1.0 + d1 / d2) * (f2 + blpha);
        f2 = f2 / ex + f1;
        f1 = f0;
        f0 = f2;
      }
      f1 = (d3 + 2.0) * f0 / ex + f1;
      d1 = 0.0;
      t1 = 1.0;
      for (int i = 1; i <= 7; ++i) {
        d1 = c * d1 + P(i);
        t1 = c * t1 + Q(i);
      }
      p0 = std::exp(c * (A + c * (P(8) - c * d1 / t1) - std::log(ex))) / ex;
      f2 = (c + 0.5 - ratio) * f1 / ex;
      bk1 = p0 + (d3 * f0 - f2 + f0 + blpha) / (f2 + f1 + f0) * p0;
      if (ize == 1) bk1 = bk1 * std::exp(-ex);
      wminf = ESTF(3) * ex + ESTF(4);
    } else {
      // K(alpha, x) and K(alpha + 1, x) / K(alpha, x) by backward recurrence,
      // x > 4.
      double dm = std::trunc(ESTM(5) / ex + ESTM(6));
      const int m = static_cast<int>(dm);
      d2 = dm - 0.5;
      d2 = d2 * d2;
      d1 = dm + dm;
      for (int i = 2; i <= m; ++i) {
        dm = dm - 1.0;
        d1 = d1 - 2.0;
        d2 = d2 - d1;
        ratio = (d3 + d2) / (twox + d1 - ratio);
        blpha = (ratio + ratio * blpha) / dm;
      }
      bk1 = 1.0 / ((D + D * blpha) * std::sqrt(ex));
      if (ize == 1) bk1 = bk1 * std::exp(-ex);
      wminf = ESTF(5) * (ex - std::fabs(ex - ESTF(7))) + ESTF(6);
    }
    // K(alpha + 1, x) from K(alpha, x) and the ratio.
    bk2 = bk1 + bk1 * (nu + 0.5 - ratio) / ex;
  }

  // Values K(alpha + i, x) while forward recurrence cannot overflow, then
  // ratios K(alpha + i, x) / K(alpha + i - 1, x).
  ncalc = nb;
  BK(1) = bk1;
  if (iend == 0) return;
  int j = 2 - k;
  if (j > 0) BK(j) = bk2;
  if (iend == 1) return;
  int m = std::min(static_cast<int>(wminf - nu), iend);  // wminf is at most about 140
  int itemp = 1;  // last order index whose value was completed
  for (int i = 2; i <= m; ++i) {
    t1 = bk1;
    bk1 = bk2;
    twonu = twonu + 2.0;
    if (ex < 1.0) {
      if (bk1 >= (XINF / twonu) * ex) break;
    } else {
      if (bk1 / ex >= XINF / twonu) break;
    }
    bk2 = twonu / ex * bk1 + t1;
    itemp = i;
    j = j + 1;
    if (j > 0) BK(j) = bk2;
  }
  m = itemp;
  if (m == iend) return;
  ratio = bk2 / bk1;
  const int mplus1 = m + 1;
  ncalc = -1;
  for (int i = mplus1; i <= iend; ++i) {
    twonu = twonu + 2.0;
    ratio = twonu / ex + 1.0 / ratio;
    j = j + 1;
    if (j > 1) {
      BK(j) = ratio;
    } else {
      if (bk2 >= XINF / ratio) return;
      bk2 = ratio * bk2;
    }
  }
  ncalc = std::max(mplus1 - k, 1);
  if (ncalc == 1) BK(1) = bk2;
  if (nb == 1) return;
  for (int i = ncalc + 1; i <= nb; ++i) {
    if (BK(ncalc) >= XINF / BK(i)) return;
    BK(i) = BK(ncalc) * BK(i);
    ncalc = i;
  }
}

void ribesl(double x, double alpha, int nb, int ize, double* b, int& ncalc) {
  const int NSIG = coef::RIBESL_NSIG;
  const double ENTEN = coef::RIBESL_ENTEN, ENSIG = coef::RIBESL_ENSIG;
  const double RTNSIG = coef::RIBESL_RTNSIG, ENMTEN = coef::RIBESL_ENMTEN;
  const double XLARGE = coef::RIBESL_XLARGE, EXPARG = coef::RIBESL_EXPARG;
  const double CONST = coef::RIBESL_CONST;
  auto B = [&](int i) -> double& { return b[i - 1]; };

  if (!(nb > 0 && x >= 0.0 && alpha >= 0.0 && alpha < 1.0 &&
        ((ize == 1 && x <= EXPARG) || (ize == 2 && x <= XLARGE)))) {
    ncalc = std::min(nb, 0) - 1;
    return;
  }
  ncalc = nb;
  // Integer part of x taken from x rounded to single precision (0 <= x <= 1e4).
  const int magx = static_cast<int>(static_cast<float>(x));

  if (x < RTNSIG) {
    // Two-term ascending series for small x.
    double tempa = 1.0;
    double empal = 1.0 + alpha;
    double halfx = 0.0;
    if (x > ENMTEN) halfx = 0.5 * x;
    if (alpha != 0.0) tempa = std::pow(halfx, alpha) / dgamma(empal);
    if (ize == 2) tempa = tempa * std::exp(-x);
    double tempb = 0.0;
    if (x + 1.0 > 1.0) tempb = halfx * halfx;
    B(1) = tempa + tempa * tempb / empal;
    if (x != 0.0 && B(1) == 0.0) ncalc = 0;
    if (nb > 1) {
      if (x == 0.0) {
        for (int n = 2; n <= nb; ++n) B(n) = 0.0;
      } else {
        const double tempc = halfx;
        double tover = (ENMTEN + ENMTEN) / x;
        if (tempb != 0.0) tover = ENMTEN / tempb;
        for (int n = 2; n <= nb; ++n) {
          tempa = tempa / empal;
          empal = empal + 1.0;
          tempa = tempa * tempc;
          if (tempa <= tover * empal) tempa = 0.0;
          B(n) = tempa + tempa * tempb / empal;
          if (B(n) == 0.0 && ncalc > n) ncalc = n - 1;
        }
      }
    }
    return;
  }

  // Starting order by Olver's P-sequence.
  const int nbmx = nb - magx;
  int n = magx + 1;
  double en = static_cast<double>(static_cast<float>(n + n)) + (alpha + alpha);
  double plast = 1.0;
  double p = en / x;
  double pold;
  double test = ENSIG + ENSIG;
  if (2 * magx > 5 * NSIG) test = std::sqrt(test * p);
  else test = test / std::pow(CONST, magx);
  bool skip_to_recursion = false;
  if (nbmx >= 3) {
    double tover = ENTEN / ENSIG;
    int nstart = magx + 2;
    int nend = nb - 1;
    for (int kk = nstart; kk <= nend; ++kk) {
      n = kk;
      en = en + 2.0;
      pold = plast;
      plast = p;
      p = en * plast / x + pold;
      if (p > tover) {
        // Divide the P-sequence by tover to avoid overflow and run it until
        // |p| > 1; the backward test then finds ncalc, the highest order that
        // passes.
        tover = ENTEN;
        p = p / tover;
        plast = plast / tover;
        double psave = p;
        double psavel = plast;
        nstart = n + 1;
        do {
          n = n + 1;
          en = en + 2.0;
          pold = plast;
          plast = p;
          p = en * plast / x + pold;
        } while (p <= 1.0);
        const double tempb = en / x;
        test = pold * plast * (0.5 - 0.5 / (tempb * tempb));
        test = test / ENSIG;
        p = plast * tover;
        n = n - 1;
        en = en - 2.0;
        nend = std::min(nb, n);
        int l = nstart;
        for (; l <= nend; ++l) {
          ncalc = l;
          pold = psavel;
          psavel = psave;
          psave = en * psavel / x + pold;
          if (psave * psavel > test) break;
        }
        if (l > nend) ncalc = nend + 1;
        ncalc = ncalc - 1;
        skip_to_recursion = true;
        break;
      }
    }
    if (!skip_to_recursion) {
      n = nend;
      en = static_cast<double>(static_cast<float>(n + n)) + (alpha + alpha);
      // Special significance test for nb well above x.
      test = std::max(test, std::sqrt(plast * ENSIG) * std::sqrt(p + p));
    }
  }
  if (!skip_to_recursion) {
    do {
      n = n + 1;
      en = en + 2.0;
      pold = plast;
      plast = p;
      p = en * plast / x + pold;
    } while (p < test);
  }

  // Backward recursion and the normalisation sum.
  n = n + 1;
  en = en + 2.0;
  double tempb = 0.0;
  double tempa = 1.0 / p;
  double em = static_cast<double>(n) - 1.0;
  double empal = em + alpha;
  double emp2al = (em - 1.0) + (alpha + alpha);
  double sum = tempa * empal * emp2al / em;
  int nend = n - nb;
  bool reached_first = false;  // the recursion already stored B(1)
  if (nend < 0) {
    // Start below the top requested order: the orders above it are 0.
    B(n) = tempa;
    nend = -nend;
    for (int l = 1; l <= nend; ++l) B(n + l) = 0.0;
  } else {
    if (nend > 0) {
      // Recur down to order index nb without storing.
      for (int l = 1; l <= nend; ++l) {
        n = n - 1;
        en = en - 2.0;
        const double tempc = tempb;
        tempb = tempa;
        tempa = (en * tempb) / x + tempc;
        em = em - 1.0;
        emp2al = emp2al - 1.0;
        if (n == 1) break;
        if (n == 2) emp2al = 1.0;
        empal = empal - 1.0;
        sum = (sum + tempa * empal) * emp2al / em;
      }
    }
    B(n) = tempa;
    if (nb <= 1) {
      sum = (sum + sum) + tempa;
      reached_first = true;
    } else {
      n = n - 1;
      en = en - 2.0;
      B(n) = (en * tempa) / x + tempb;
      if (n == 1) {
        sum = (sum + sum) + B(1);
        reached_first = true;
      } else {
        em = em - 1.0;
        emp2al = emp2al - 1.0;
        if (n == 2) emp2al = 1.0;
        empal = empal - 1.0;
        sum = (sum + B(n) * empal) * emp2al / em;
      }
    }
  }
  if (!reached_first) {
    nend = n - 2;
    for (int l = 1; l <= nend; ++l) {
      n = n - 1;
      en = en - 2.0;
      B(n) = (en * B(n + 1)) / x + B(n + 2);
      em = em - 1.0;
      emp2al = emp2al - 1.0;
      if (n == 2) emp2al = 1.0;
      empal = empal - 1.0;
      sum = (sum + B(n) * empal) * emp2al / em;
    }
    B(1) = 2.0 * empal * B(2) / x + B(3);
    sum = (sum + sum) + B(1);
  }

  // Normalise.
  if (alpha != 0.0) sum = sum * dgamma(1.0 + alpha) * std::pow(x * 0.5, -alpha);
  if (ize == 1) sum = sum * std::exp(-x);
  // In IEEE double the unnormalised recurrence overflows for large x (scaled
  // values beyond about x = 1495): the values would come out as 0 or NaN.
  // Report that through ncalc, as for an argument outside the limits.
  const bool overflow = !(std::isfinite(sum) && sum > 0.0) || !std::isfinite(B(1));
  tempa = ENMTEN;
  if (sum > 1.0) tempa = tempa * sum;
  for (int i = 1; i <= nb; ++i) {
    if (overflow) {
      B(i) = 0.0;
      continue;
    }
    if (B(i) < tempa) B(i) = 0.0;
    B(i) = B(i) / sum;
  }
  if (overflow) ncalc = std::min(nb, 0) - 1;
}

}  // namespace velmor
