// Diagonal and unstructured structures, the repairs of unstructured matrices
// and the trait-pattern inverses of multivariate residuals.
// Routines: form_diagonal, form_unstructured.
#include "core/varstruct/unstructured.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/base/messages.h"
#include "core/linalg/dense_kernels.h"
#include "core/linalg/packed.h"
#include "core/varstruct/family_record.h"
#include "core/varstruct/row_server.h"

namespace {

using i64 = std::int64_t;

// First-iteration raise of the diagonal: a value at or below the floor
// becomes kRaiseTo, then every diagonal is multiplied by kRaiseFactor.
constexpr double kRaiseFloor = double(0.001f);
constexpr double kRaiseTo = 0.5;
constexpr double kRaiseFactor = double(1.1f);
// Raises before the matrix counts as beyond repair (1.1^1000 is 2.5e41).
constexpr int kMaxRaises = 1000;
// Averaging passes allowed on a later iteration.
constexpr int kMaxAveraging = 9;
// Constraint codes of a variance held positive: 7 held at its bound and 51,
// 52 restrained in the last update (the restraint adds 50).
constexpr int kHeldAtBound = 7;
constexpr int kRestrainedPositive = 51, kRestrainedZero = 52;
// Iteration numbers above this one allow no repair of singular matrices.
constexpr int kLastRepairIteration = 2000;
// Element codes: 100 + level and 1000 + packed position.
constexpr i64 kLevelCodes = 100, kLevelCodesEnd = 1000;
constexpr i64 kElementCodes = 1000, kElementCodesEnd = 5000;

double& word(double* work, i64 a) { return work[a - 1]; }

// Scratch for the symmetric kernels at the bottom of the workspace: a packed
// matrix of order up to n from word 1, then the kernels' work area (room for
// the dependency rows of the generalised inverse as well).
struct Scratch {
  i64 n;
  i64 words() const { return packed::size(n) + 2 * n + n * n; }
  i64 workoff() const { return packed::size(n); }
};

// Pivot counts of q7vsmige for the packed matrix G (order n), copied to the
// bottom of the workspace.
void test_pivots(double* work, const double* G, int n, int* special, int& nsing, int& nneg) {
  const i64 m = packed::size(n);
  for (i64 q = 0; q < m; ++q) work[q] = G[q];
  double logdet = 0.0;
  nsing = 0;
  nneg = 0;
  q7vsmige(work, 0, m, logdet, special, nsing, n, nneg);
}

// The power of 2 that scales the packed matrix G (order n) to a smallest
// positive variance of at least 1000: q7vsmi's pivot tolerance is 1e-7 of
// the smallest variance, capped at 1, so on the scaled matrix it is 1e-10
// of the smallest variance (within a factor 2), the tolerance of the test
// above, whatever the units of the variances. Scaling by a power of 2 is
// exact, so the inverse is the same to the last bit. 1 when no variance is
// positive.
double inverse_scale(const double* G, int n) {
  double dmin = 0.0;
  for (i64 i = 1; i <= n; ++i) {
    const double v = G[packed::pos(i, i)];
    if (v > 0.0 && (dmin == 0.0 || v < dmin)) dmin = v;
  }
  if (!(dmin > 0.0) || !std::isfinite(dmin)) return 1.0;
  int e = 0;
  std::frexp(1000.0 / dmin, &e);
  return std::ldexp(1.0, std::max(e, 0));
}

// Rows of the packed matrix G (order n) that the inverse below finds
// singular: its pivot tolerance (relative to the smallest diagonal) differs
// from that of the test above (relative to each row's own diagonal), so a
// matrix within a hair of singular may pass the test and fail the inverse.
int singular_rows(double* work, const double* G, int n, std::vector<int>& ints) {
  const i64 m = packed::size(n);
  const double scale = inverse_scale(G, n);
  for (i64 q = 0; q < m; ++q) work[q] = G[q] * scale;
  int mode = kSmiFactorOnly, order = n, negpiv = 0;
  double logdet = 0.0;
  q7vsmi(work, 0, m, logdet, velmor::Int32Slots(ints.data()), velmor::Int32Slots(ints.data() + n), mode, order,
         negpiv);
  return mode;
}

// Raises the variances of the packed matrix g (order n) by the least
// relative amount, from 1e-7 doubling, that
// the pivot test and the inverse both accept; false (g unchanged) when even
// doubling them does not.
bool raise_inside(double* work, double* g, int n, std::vector<int>& ints) {
  std::vector<double> d(static_cast<std::size_t>(n));
  for (i64 i = 1; i <= n; ++i) d[std::size_t(i - 1)] = g[packed::pos(i, i)];
  for (double r = 1e-7; r <= 1.0; r *= 2.0) {
    for (i64 i = 1; i <= n; ++i) g[packed::pos(i, i)] = d[std::size_t(i - 1)] * (1.0 + r);
    int nsing = 0, nneg = 0;
    test_pivots(work, g, n, ints.data(), nsing, nneg);
    if (nsing == 0 && nneg == 0 && singular_rows(work, g, n, ints) == 0) return true;
  }
  for (i64 i = 1; i <= n; ++i) g[packed::pos(i, i)] = d[std::size_t(i - 1)];
  return false;
}

// Inverse of the packed matrix A (order n) into Ai, through the bottom of the
// workspace. Returns the number of singular rows; logdet out.
// The matrix is inverted scaled (inverse_scale) and the inverse and the
// log-determinant scaled back.
int invert(double* work, const double* A, double* Ai, int n, std::vector<int>& ints, double& logdet) {
  const i64 m = packed::size(n);
  const double scale = inverse_scale(A, n);
  for (i64 q = 0; q < m; ++q) work[q] = A[q] * scale;
  int mode = kSmiGeneralized, order = n, negpiv = 0;
  logdet = 0.0;
  q7vsmi(work, 0, m, logdet, velmor::Int32Slots(ints.data()), velmor::Int32Slots(ints.data() + n), mode, order,
         negpiv);
  for (i64 q = 0; q < m; ++q) Ai[q] = work[q] * scale;
  if (scale != 1.0) logdet -= double(n) * std::log(scale);
  return mode;
}

bool all_finite(const double* x, i64 m) {
  for (i64 q = 0; q < m; ++q)
    if (!std::isfinite(x[q])) return false;
  return true;
}

void print_matrix(const char* label, const double* x, i64 m, int chan) {
  const int n = static_cast<int>(m), len = static_cast<int>(std::strlen(label));
  q7vplt(label, x, n, chan, len);
}

// A variance that the user constrained positive, also when the update has
// restrained it or held it at its bound.
bool held_positive(int code) {
  return code <= 2 || code == kHeldAtBound || code == kRestrainedPositive || code == kRestrainedZero;
}

// Makes the unstructured matrix in gamma[k-1 ..] invertible or gives up.
// Returns 0, or 1 after setting ifault.
int repair(const ElementForms& f, int n, std::vector<int>& ints, int& ifault) {
  const i64 m = packed::size(n);
  double* g = f.gamma + (f.k - 1);
  const int first = f.k - 1;
  bool told = false, modified = false;
  int raises = 0, passes = 0;
  for (;;) {
    if (!all_finite(g, m)) return q7vflt(ifault, kFaultUnstructured);
    int nsing = 0, nneg = 0;
    test_pivots(f.work, g, n, ints.data(), nsing, nneg);
    // A matrix the inverse cannot take is as singular as one the test
    // rejects, and is repaired by the same rules.
    if (nsing == 0 && nneg == 0) nsing = singular_rows(f.work, g, n, ints);
    if (nsing == 0 && nneg == 0) break;
    if (f.iter <= 1) {
      if (!told) {
        q7verror("US matrix is not positive definite! Modified", 2);
        if (f.tracing) print_matrix(" USinv", g, m, f.trchan);
        told = true;
      }
      if (nsing == 0 && f.rgmstr[first] != 1) break;
      if (++raises > kMaxRaises) return q7vflt(ifault, kFaultUnstructured);
      for (i64 i = 1; i <= n; ++i) {
        double& d = g[packed::pos(i, i)];
        if (d <= kRaiseFloor) d = kRaiseTo;
        d *= kRaiseFactor;
      }
      modified = true;
      continue;
    }
    if (f.iter > kLastRepairIteration && nsing > 0) return q7vflt(ifault, kFaultUnstructured);
    // A matrix whose variances are held positive is averaged until it is
    // positive definite; one that the user left unconstrained averages once,
    // and only early in a fit.
    const int c = f.rgmstr[first];
    const bool average = held_positive(c) || (passes == 0 && (f.iter == 2 || f.iter == 3));
    if (!average && passes != 1 && nsing > 0) return q7vflt(ifault, kFaultUnstructured);
    if (!average) break;
    if (f.tracing) {
      TraceLine line;
      line.text("SMIGE").I(8, f.k).I(6, n).I(6, nsing).I(6, nneg);
      line.put(f.trchan);
    }
    for (i64 q = 0; q < m; ++q) g[q] = 0.5 * (g[q] + f.pgamma[first + q]);
    q7verror("NonPosDef US matrix modified", 1);
    if (f.tracing) print_matrix(" USpst", g, m, f.trchan);
    modified = true;
    if (++passes > kMaxAveraging) {
      // Averaging cannot leave a boundary on which the previous values lie as
      // well: a matrix that failed by singular pivots only is moved just
      // inside the cone instead.
      if (nneg == 0 && raise_inside(f.work, g, n, ints)) break;
      return q7vflt(ifault, kFaultUnstructured);
    }
  }
  // The repairs are counted, and the matrix stays free however often it is
  // repaired: held on the boundary, all of its elements would stay where
  // the repair left them, not where the maximum on the boundary lies, and
  // the fit would call that point converged.
  if (passes > 0) f.rec(12) += passes;
  if (modified) ++f.uscount;
  return 0;
}

// The inverse of G restricted to the present traits of every pattern entry
// of record s: pushed padded with zero rows and columns for the absent
// traits, its triple written into the entry; the log-determinant of record s
// and the traces of its elements become their sums over the groups of the
// patterns. Returns 0, or 1 after setting ifault.
int pattern_inverses(const ElementForms& f, const ResidualContext& rc, const double* G, std::vector<int>& ints,
                     int& ifault) {
  const int n = f.w;
  const i64 m = packed::size(n);
  bool any = false;
  for (int p = 1; p <= rc.npat; ++p)
    if (rc.pattab.get(5 * i64(p - 1) + 1) / kPatternStructureScale == f.s) any = true;
  if (!any) return 0;
  // The table codes one bit per trait; the patterns are of the unscaled
  // trait matrix.
  if (n != rc.ntrt || n > 62 || f.aux1 != 0 || f.aux2 != 0) return q7vflt(ifault, kFaultUnstructured);
  const Scratch scr{n};
  double* sub = f.work + scr.words();  // restricted matrix, then its inverse
  const i64 scratch = scr.words() + 2 * m;
  std::vector<int> present(static_cast<std::size_t>(n));
  double logdet = 0.0;
  double* tr = f.trace + (f.k - 1);
  for (i64 q = 0; q < m; ++q) tr[q] = 0.0;
  for (int p = 1; p <= rc.npat; ++p) {
    const i64 base = 5 * i64(p - 1);
    const i64 word2 = rc.pattab.get(base + 1);
    if (word2 / kPatternStructureScale != f.s) continue;
    const i64 code = rc.pattab.get(base);
    const double count = double(word2 % kPatternStructureScale);
    int np = 0;
    for (int t = 1; t <= n; ++t)
      if (((code >> (n - t)) & 1) != 0) present[static_cast<std::size_t>(np++)] = t;
    if (np == 0) continue;
    if (f.top - m < scratch) return q7vflt(ifault, kFaultNoStackRoom);
    const i64 mp = packed::size(np);
    for (i64 i = 1; i <= np; ++i)
      for (i64 j = 1; j <= i; ++j)
        sub[packed::pos(i, j)] = G[packed::pos(present[std::size_t(i - 1)], present[std::size_t(j - 1)])];
    double ld = 0.0;
    const int nsing = invert(f.work, sub, sub + mp, np, ints, ld);
    if (nsing != 0) {
      if (rc.adjust != 0.0) q7verror(" You must use the !ASUV form with !ADJWTS", 3);
      return q7vflt(ifault, kFaultUnstructured);
    }
    const i64 a = f.top - m + 1;
    double* out = f.work + (a - 1);
    for (i64 q = 0; q < m; ++q) out[q] = 0.0;
    for (i64 i = 1; i <= np; ++i)
      for (i64 j = 1; j <= i; ++j)
        out[packed::pos(present[std::size_t(i - 1)], present[std::size_t(j - 1)])] = sub[mp + packed::pos(i, j)];
    f.top -= m;
    rc.pattab.set(base + 2, 9);
    rc.pattab.set(base + 3, f.aux2);
    rc.pattab.set(base + 4, a);
    logdet += count * ld;
    for (i64 q = 0; q < m; ++q) tr[q] += count * out[q];
  }
  f.strucld[f.s - 1] = logdet;
  for (i64 e = 1; e <= m; ++e) tr[e - 1] *= double((f.tgamma[f.k + e - 2] + 1) / 2);
  return 0;
}

}  // namespace

bool us_inverse_accepts(const double* G, int n) {
  const i64 m = packed::size(n);
  std::vector<double> work(std::size_t(m + 2 * i64(n) + i64(n) * n + 1));
  std::vector<int> ints(2 * std::size_t(n) + 2);
  return singular_rows(work.data(), G, n, ints) == 0;
}

int form_diagonal(const ElementForms& f, int& ifault) {
  const int w = f.w;
  if (f.c != w || f.k < 1 || w > kLevelCodesEnd - kLevelCodes) return q7vflt(ifault, kFaultDiagonal);
  if (f.top - 2 * i64(w) < 1) return q7vflt(ifault, kFaultNoStackRoom);
  const bool augmented = f.rec(15) == 2;
  const i64 av = f.top - w + 1, avi = f.top - 2 * i64(w) + 1;
  for (int L = 1; L <= w; ++L) {
    const int q = f.k + L - 1;
    double& v = f.gamma[q - 1];
    if (augmented) {
      if (f.rgmstr[q - 1] == 2) {
        f.rgmstr[q - 1] = 4;
        v = 0.0;
      }
      word(f.work, av + L - 1) = v;
      word(f.work, avi + L - 1) = v;
      continue;
    }
    if (!(v > 0.0) || !std::isfinite(v)) return q7vflt(ifault, kFaultDiagonal);
    word(f.work, av + L - 1) = v;
    word(f.work, avi + L - 1) = 1.0 / v;
    f.strucld[f.s - 1] += std::log(v);
    f.trace[q - 1] = 1.0 / v;
  }
  f.top -= 2 * i64(w);
  for (int L = 1; L <= w; ++L) {
    const int code = static_cast<int>(q7vvcode(kLevelCodes, kLevelCodesEnd, L, kFaultDiagonal, ifault));
    stlbri(f.k + L - 1, code, f.aux1, 0, code, f.aux1, avi, f.parmap);
  }
  std::int64_t* smap = f.strucmap + 6 * i64(f.s - 1);
  smap[0] = 8, smap[1] = f.aux1, smap[2] = av;
  smap[3] = 8, smap[4] = f.aux2, smap[5] = avi;
  return 0;
}

int form_unstructured(const ElementForms& f, const ResidualContext& rc, int& ifault) {
  const int n = f.w;
  const i64 m = packed::size(n);
  if (f.c != m || f.k < 1 || m > kElementCodesEnd - kElementCodes) {
    if (f.tracing) TraceLine().text(" US structure with a parameter count that does not fit").I(6, 9).put(f.trchan);
    return q7vflt(ifault, kFaultUnstructured);
  }
  const int first = f.k - 1;
  for (i64 q = 0; q < m; ++q)
    if (f.rgmstr[first + q] < 2) f.rgmstr[first + q] = 1;
  const bool augmented = f.rec(15) == 2;
  const Scratch scr{n};
  // The stack receives G and G^-1 (G twice in the augmented form), the
  // bottom of the workspace the scratch of the kernels.
  if (f.top - 2 * m < scr.words()) return q7vflt(ifault, kFaultNoStackRoom);
  std::vector<int> ints(2 * static_cast<std::size_t>(n));
  if (!augmented && repair(f, n, ints, ifault) != 0) return 1;
  const double* g = f.gamma + first;
  if (!all_finite(g, m)) return q7vflt(ifault, kFaultUnstructured);
  const i64 aG = f.top - m + 1, aGi = f.top - 2 * m + 1;
  double* G = f.work + (aG - 1);
  double* Gi = f.work + (aGi - 1);
  for (i64 q = 0; q < m; ++q) G[q] = g[q];
  if (augmented) {
    for (i64 q = 0; q < m; ++q) Gi[q] = g[q];
  } else {
    double ld = 0.0;
    if (invert(f.work, G, Gi, n, ints, ld) != 0) return q7vflt(ifault, kFaultUnstructured);
    f.strucld[f.s - 1] += ld;
    if (f.tracing) print_matrix(" USinv", Gi, m, f.trchan);
  }
  f.top -= 2 * m;
  for (i64 e = 1; e <= m; ++e) {
    const int code = static_cast<int>(q7vvcode(kElementCodes, kElementCodesEnd, e, kFaultUnstructured, ifault));
    const int q = f.k + static_cast<int>(e) - 1;
    // The sandwich of the augmented form would be read at twice the order of
    // the stored triangle: both triples carry the unit derivative there.
    stlbri(q, code, f.aux1, 0, code, f.aux2, augmented ? 0 : aGi, f.parmap);
    if (!augmented) f.trace[q - 1] = double((f.tgamma[q - 1] + 1) / 2) * Gi[e - 1];
  }
  std::int64_t* smap = f.strucmap + 6 * i64(f.s - 1);
  smap[0] = 9, smap[1] = f.aux1, smap[2] = aG;
  smap[3] = 9, smap[4] = f.aux2, smap[5] = aGi;
  if (augmented) return 0;

  if (rc.npat > 0 && pattern_inverses(f, rc, G, ints, ifault) != 0) return 1;
  if (rc.residual && rc.adjust != 0.0) {
    if (rc.nsect > 1) {
      q7verror(" You may not use !ADJUST with !ASUV", 3);
    } else if (rc.units > 0) {
      const double factor = (rc.weightsum / double(n) + rc.adjust) / double(rc.units);
      if (std::isfinite(factor)) {
        f.strucld[f.s - 1] *= factor;
        for (i64 q = 0; q < m; ++q) f.trace[first + q] *= factor;
      }
    }
  }
  return 0;
}
