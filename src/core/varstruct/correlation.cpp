// Uniform, banded and general correlation structures.
// Routines: form_correlation.
#include "core/varstruct/correlation.h"

#include <cmath>
#include <cstdio>

#include "core/base/messages.h"
#include "core/linalg/packed.h"
#include "core/varstruct/family_record.h"
#include "core/varstruct/row_server.h"

namespace {

using i64 = std::int64_t;

// Builds R, its inverse and the derivative entries for three correlation layouts, and adds the log
// determinant and trace terms to the record. form_correlation picks the builder from the parameter
// count and calls it through a function pointer. Each builder checks its parameters before it
// takes words with push_forms, fills or inverts the matrix there, and then registers the addresses
// with map_structure and stlbri. A fault ends the work before the log determinant is changed.
constexpr int kFault = 1005;
constexpr int kCorrelationType = 3;
constexpr double kNearOne = double(1e-4f);  // |1 - |rho|| below it: rho taken as +-0.999
constexpr double kShrink = double(0.99f);
constexpr int kShrinkPasses = 10;

// Request code of the first-row (Toeplitz) forms.
constexpr int kFirstRow = 2;

int fail(FamilyRecord& f) { return q7vflt(f.ifault, kFault); }

bool finite_parameters(const FamilyRecord& f) {
  for (int a = 1; a <= f.c; ++a)
    if (!std::isfinite(f.par(a))) return false;
  return true;
}

void report_not_positive_definite(const Pivots& piv, int w) {
  q7verror(" Non positive definite CORrelation structure matrix.", 2);
  char line[96];
  std::snprintf(line, sizeof line, "%4d singularities,%3d negative pivots; order %3d", piv.singular,
                piv.negative, w);
  q7verror(line, 2);
}

// R = (1 - rho) I + rho J; its inverse a I + b J, and the sandwich
// R^-1 (J - I) R^-1 = e J - a^2 I with e = a^2 + (w - 1) b (2a + w b).
int uniform(FamilyRecord& f) {
  const i64 w = f.w;
  const double rho = f.par(1);
  if (!std::isfinite(rho)) return fail(f);
  double r = rho;
  // Within 1e-4 of either end r becomes 0.999 with the sign of rho, so 1 - r below cannot be zero.
  // The parameter itself keeps its value.
  if (std::fabs(1.0 - std::fabs(rho)) < kNearOne) r = std::copysign(0.999, rho);
  const double wm1 = double(w - 1);
  // The eigenvalues of R are 1 - r and 1 + (w - 1) r, and both must be positive. For w = 3 this
  // means r > -0.5, so a rho moved to -0.999 is refused here, while w = 2 accepts it.
  if (w >= 2 && !(r < 1.0 && 1.0 + wm1 * r > 0.0)) return fail(f);
  const i64 first = push_forms(f, 4 * w);
  if (first == 0) return 1;
  const i64 T = first - 1;
  const i64 aS = T + 1, adR = T + w + 1, aRi = T + 2 * w + 1, aR = T + 3 * w + 1;
  double a = 1.0, b = 0.0;
  if (w >= 2) {
    a = 1.0 / (1.0 - r);
    b = -r / ((1.0 + wm1 * r) * (1.0 - r));
  }
  // Here e is the diagonal element of the sandwich, with a^2 already taken off. For w = 3 and r =
  // 0.5: a = 2, b = -0.5, inverse row (1.5, -0.5, -0.5), e = -2.5, sandwich row (-2.5, 1.5, 1.5).
  const double e = wm1 * b * (2.0 * a + double(w) * b);
  f.W(aR) = 1.0;
  f.W(adR) = 0.0;
  f.W(aRi) = a + b;
  f.W(aS) = e;
  for (i64 q = 1; q < w; ++q) {
    f.W(aR + q) = r;
    f.W(adR + q) = 1.0;
    f.W(aRi + q) = b;
    f.W(aS + q) = e + a * a;
  }
  map_structure(f, kFirstRow, aR, kFirstRow, aRi);
  stlbri(f.k, kFirstRow, f.aux1, adR, kFirstRow, f.aux2, aS, f.parmap);
  if (w >= 2) {
    // The trace is the derivative of the log determinant; w = 3 and r = 0.5 give -4 + 1 = -3,
    // which equals w (w - 1) b.
    f.trace[f.k - 1] = -wm1 / (1.0 - r) + wm1 / (1.0 + wm1 * r);
    f.logdet += wm1 * std::log(1.0 - r) + std::log(1.0 + wm1 * r);
  } else {
    f.trace[f.k - 1] = 0.0;
  }
  return 0;
}

// Trace terms 2 sum_i R^-1(i, i + j) and the parameter-map records of the
// lags j = 1 .. w - 1.
void map_lags(FamilyRecord& f, i64 aRi) {
  const i64 w = f.w;
  for (i64 j = 1; j < w; ++j) {
    double t = 0.0;
    // dR/drho_j has ones on the two diagonals j away from the main one, hence twice the sum over
    // one of them. For w = 3 and j = 1 that sum is R^-1(2,1) + R^-1(3,2).
    for (i64 i = 1; i + j <= w; ++i) t += f.W(aRi + packed::pos(i + j, i));
    const int q = f.k + int(j) - 1;
    f.trace[q - 1] = 2.0 * t;
    stlbri(q, 5000 + int(j), f.aux1, 0, 5000 + int(j), f.aux2, aRi, f.parmap);
  }
}

// Toeplitz R from its first row (1, rho_1, ..., rho_{w-1}).
int banded(FamilyRecord& f) {
  const i64 w = f.w, m = packed::size(w);
  if (w >= 2 && q7vvcode(5000, 5100, w - 1, kFault, f.ifault) == 0) return 1;
  // This precedes the finiteness test, so a held parameter is already zero when it is tested.
  if (f.iter <= 1)
    for (int a = 1; a <= f.c; ++a)
      if (f.con(a) == kConHeldAtZero) {
        f.par(a) = 0.0;
        f.con(a) = kConFixed;
      }
  if (!finite_parameters(f)) return fail(f);
  // From the top down: the first row, R packed, R^-1 packed.
  const i64 first = push_forms(f, w + 2 * m);
  if (first == 0) return 1;
  const i64 aRi = first, aR = first + m, aRow = first + 2 * m;
  f.W(aRow) = 1.0;
  for (i64 j = 1; j < w; ++j) f.W(aRow + j) = f.par(j);
  for (i64 i = 1; i <= w; ++i)
    for (i64 j = 1; j <= i; ++j) f.W(aR + packed::pos(i, j)) = f.W(aRow + (i - j));
  trace_words(f, " CORR", aR, m);
  Pivots piv;
  if (invert_packed(f, aR, aRi, int(w), piv) != 0) return 1;
  if (!piv.accepted()) {
    report_not_positive_definite(piv, int(w));
    return fail(f);
  }
  trace_words(f, " CORRinv", aRi, m);
  f.logdet += piv.logdet;
  map_lags(f, aRi);
  map_structure(f, kFirstRow, aRow, kPackedForm, aRi);
  return 0;
}

// R packed with unit diagonal from the correlations of the strict lower
// triangle, row by row.
int general(FamilyRecord& f) {
  const i64 w = f.w, m = packed::size(w);
  // The last correlation has the largest request code: w = 88 gives e = 3915 and code 4915, while
  // w = 89 would need 5004.
  if (w >= 2 && q7vvcode(1000, 5000, packed::pos(w, w - 1) + 1, kFault, f.ifault) == 0) return 1;
  if (!finite_parameters(f)) return fail(f);
  const i64 first = push_forms(f, 2 * m);
  if (first == 0) return 1;
  const i64 aRi = first, aR = first + m;
  Pivots piv;
  // Pass 0 tries the parameters as given and passes 1 to 10 follow one shrink each, down to about
  // 0.904 of the start. R is refilled every time because the shrink changes only the parameters.
  for (int pass = 0;; ++pass) {
    for (i64 i = 1; i <= w; ++i) {
      for (i64 j = 1; j < i; ++j) f.W(aR + packed::pos(i, j)) = f.par(packed::row_start(i - 1) + j);
      f.W(aR + packed::pos(i, i)) = 1.0;
    }
    trace_words(f, " CORR", aR, m);
    if (invert_packed(f, aR, aRi, int(w), piv) != 0) return 1;
    if (piv.accepted()) break;
    if (pass == kShrinkPasses) {
      report_not_positive_definite(piv, int(w));
      return fail(f);
    }
    q7verror("Negative Definite CORG structure modified", 2);
    q7verror("Model may not converge to best solution", 1);
    for (int a = 1; a <= f.c; ++a) {
      const double v = f.par(a) * kShrink;
      // A value only just outside the range can be brought back: 1.005 becomes about 0.995 and
      // goes on, but 1.02 becomes about 1.01 and is a fault.
      if (!(std::fabs(v) <= 1.0)) return fail(f);
      f.par(a) = v;
    }
  }
  trace_words(f, " CORRinv", aRi, m);
  f.logdet += piv.logdet;
  for (i64 i = 2; i <= w; ++i)
    for (i64 j = 1; j < i; ++j) {
      // e counts the diagonal and q does not: element (3,2) is the third correlation, so q = k +
      // 2, but e = 5 and the code is 1005.
      const i64 e = packed::pos(i, j) + 1;
      const int q = f.k + int(packed::row_start(i - 1) + j) - 1;
      f.trace[q - 1] = 2.0 * f.W(aRi + e - 1);
      stlbri(q, 1000 + int(e), f.aux1, 0, 1000 + int(e), f.aux2, aRi, f.parmap);
    }
  map_structure(f, kPackedForm, aR, kPackedForm, aRi);
  return 0;
}

}  // namespace

int form_correlation(FamilyRecord& f) {
  const i64 w = f.w, c = f.c;
  // The first-row forms have no doubled (augmented) reading.
  if (f.R(15) == 2) return fail(f);
  int (*form)(FamilyRecord&) = nullptr;
  // The order of the tests matters for w = 2, where one correlation fits all three layouts and
  // uniform takes it.
  if (c == 1) form = uniform;
  else if (c == w - 1) form = banded;
  else if (c == w * (w - 1) / 2) form = general;
  else return fail(f);
  for (int a = 1; a <= f.c; ++a) f.type(a) = kCorrelationType;
  if (form(f) != 0) return 1;
  if (f.tracing && f.c > 0) q7vpdpv(" CORRtr", f.trace + f.k - 1, f.c, f.trchan, f.c, 7);
  return 0;
}
