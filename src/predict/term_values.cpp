// The design row of one prediction point: every fitted term taken apart
// into its components, each leaf evaluated at its given value or averaged
// over its levels (user, equal or association weights), the components'
// entries multiplied in the layout of the data records' design, random
// terms and excluded terms dropped.
// Routines: form_row.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/base/messages.h"
#include "core/design/bases.h"
#include "core/design/codings.h"
#include "predict/design_state.h"

namespace velmor::prd {

namespace {

constexpr int kMaxDepth = 64;

struct Term {
  int i = 0;          // fitted term
  bool random = false;
  bool included = false;
  bool empty = false;  // a given conditional that does not apply
  bool alias_zero = false;  // an alias of object 0: no equations
};

// " Unable to predict " lines for object g; the table is abandoned.
bool unable(Design& d, const Term& tm, int g) {
  if (d.nclist > 0) {
    TraceLine line;
    line.text(" Unable to predict ").text(d.name(g)).I(6, d.tyfact[tm.i - 1]).I(6, d.nl(g)).I(6, d.fl(g));
    for (int j = 1; j <= 4; ++j) line.I(8, d.K(j, g));
    const std::string s = line.str();
    d.report(s);
    q7vchan_line(d.dvmdlu, s);
    d.report(TraceLine().text(" Aborting PREDICT statement").I(4, d.t).str());
  }
  d.message(9);
  d.slot(d.t, 16) = -1;
  return false;
}

void put(Design& d, int pos, double v) { d.leaf_entries.emplace_back(pos, v); }

// Weights of the factor record that gives column col its values.
struct Weights {
  int k = 0;     // factor record, 0 when none
  int t4 = 0;    // T slot 4
  int m = 0;     // number of weights
  double at(Design& d, int j) const {  // W_j, j one-based
    return k > 0 && t4 > 0 && j >= 1 && j <= m && d.pv_ok(t4 + j - 1, 1) ? d.P(t4 + j - 1) : 0.0;
  }
};

Weights weights_of(Design& d, int col) {
  Weights w;
  if (col < 0 || col > d.lbin) return w;
  w.k = d.colfactor[col];
  if (w.k < 1 || w.k > d.nfinmd) {
    w.k = 0;
    return w;
  }
  w.t4 = d.T(w.k, 4);
  w.m = w.t4 > 0 ? std::max(0, d.T(w.k, 5)) : 0;
  return w;
}

// Association weights of an averaged factor leaf of associated factor S.
void association_weights(Design& d, int S, int n, double s) {
  const int side = S <= d.na ? 0 : 1;
  const int cp = d.chain_cp[side];
  int L = 0;
  if (cp > 0) {
    const int col = d.D(d.L[cp - 1], 2);
    if (col >= 0 && col <= d.lbin && d.pointvals[col] != d.dpmv) L = int(std::round(d.pointvals[col]));
  }
  const int B = d.B[S - 1], A = std::min(d.A[S - 1], n);
  if (cp >= S) {
    for (int j = 1; j <= n; ++j) put(d, j, s / n);
    return;
  }
  for (int j = 1; j <= A; ++j) {
    if (B + j > d.neq) break;
    if (cp == 0 || L == 0) {
      put(d, j, s * d.eqsum[B + j - 1]);
      continue;
    }
    std::int64_t code = d.nest(B + j);
    if (code == 0) continue;
    for (int u = S - 1; u >= cp + 1; --u) code = (code - 1) / std::max(1, d.A[u - 1]);
    const int level = int((code - 1) % std::max(1, d.A[cp - 1])) + 1;
    if (level == L) put(d, j, s * d.eqsum[B + j - 1]);
  }
}

// Values of a tabulated leaf. Each returns false when the table is
// abandoned; a table position outside the engine stores cannot be predicted.

// Spline basis of block k (code -3): rows of the stored points, the row at
// x interpolated linearly between the two points around it.
bool spline_rows(Design& d, const Term& tm, int g, double s, double x, bool averaged, const Weights& W, bool skip) {
  std::int64_t g1 = 0, g2 = 0;
  const int nl = d.fl(g);
  if (!d.kz(d.K(2, g), 1, g1) || !d.kz(d.K(2, g), 2, g2) || g2 - g1 < 1 || nl < 1) return unable(d, tm, g);
  const std::int64_t npts = g2 - g1;
  double t1 = 0.0, tn = 0.0, probe = 0.0;
  if (!d.W(g1 + 1, t1) || !d.W(g2, tn) || !d.W(g2 + npts * nl, probe)) return unable(d, tm, g);
  const auto knot = [&](std::int64_t i) { return d.rstore[g1 + i - 1]; };
  const auto row = [&](std::int64_t i, int j) { return d.rstore[g2 + (i - 1) * nl + j - 1]; };
  const auto at = [&](double v) {
    v = std::min(std::max(v, t1), tn);
    std::int64_t k = 1;
    for (std::int64_t i = 1; i < npts; ++i)
      if (knot(i) <= v) k = i;
    double a = 1.0;
    if (npts > 1 && knot(k + 1) > knot(k)) a = (knot(k + 1) - v) / (knot(k + 1) - knot(k));
    for (int j = 1; j <= nl; ++j) {
      const double y = std::fabs(a - 1.0) < 1e-10 ? row(k, j) : a * row(k, j) + (1.0 - a) * row(k + 1, j);
      if (y != 0.0) put(d, j, s * y);
    }
  };
  if (!averaged) {
    at(x);
    return true;
  }
  const int col = d.K(3, g) + 1;
  if (tm.random && W.t4 == 0) {
    at(d.column_mean(col));
    return true;
  }
  if (skip && W.m != npts) return true;
  for (int j = 1; j <= nl; ++j) {
    double y = 0.0;
    for (std::int64_t i = 1; i <= npts; ++i) y += (W.m == npts ? W.at(d, int(i)) : 1.0 / npts) * row(i, j);
    if (y != 0.0) put(d, j, s * y);
  }
  return true;
}

// Nearest stored point of block k (code -5): one column by the midpoints
// between the sorted points, two by squared distance.
bool nearest_point(Design& d, const Term& tm, int g, double s, bool averaged, const Weights& W, bool skip) {
  const int k3 = d.K(3, g);
  const bool two = k3 > 1000;
  std::int64_t g1 = 0, g2 = 0;
  if (!d.kz(d.K(2, g), 1, g1) || !d.kz(d.K(2, g), 2, g2) || g2 - g1 < 1) return unable(d, tm, g);
  const std::int64_t npts = two ? (g2 - g1) / 2 : g2 - g1;
  double probe = 0.0;
  if (npts < 1 || !d.W(g1 + 1, probe) || !d.W(g1 + (two ? 2 : 1) * npts, probe)) return unable(d, tm, g);
  const auto pt = [&](std::int64_t i, int c) { return d.rstore[g1 + (two ? 2 * (i - 1) + c : i - 1)]; };
  const int n = d.fl(g);
  if (two) {
    const int c1 = k3 % 1000 + 1, c2 = k3 / 1000;
    if (c1 < 0 || c1 > d.lbin || c2 < 0 || c2 > d.lbin) return unable(d, tm, g);
    const double x = d.pointvals[c1], y = d.pointvals[c2];
    if (x == d.dpmv || y == d.dpmv) return true;
    std::int64_t best = 0;
    double bd = 0.0;
    for (std::int64_t i = 1; i <= npts; ++i) {
      const double dd = (pt(i, 0) - x) * (pt(i, 0) - x) + (pt(i, 1) - y) * (pt(i, 1) - y);
      if (best == 0 || dd < bd) best = i, bd = dd;
      if (dd < 1e-10) break;
    }
    if (best >= 1 && best <= n) put(d, int(best), s);
    return true;
  }
  if (averaged) {
    if (W.t4 > 0 && W.m == n) {
      for (int j = 1; j <= n; ++j)
        if (W.at(d, j) != 0.0) put(d, j, s * W.at(d, j));
    } else if (!(tm.random && W.t4 == 0) && !skip) {
      for (int j = 1; j <= n; ++j) put(d, j, s / n);
    }
    return true;
  }
  const double x = d.pointvals[k3 + 1];
  std::int64_t i = 1;
  while (i < npts && x > 0.5 * (pt(i, 0) + pt(i + 1, 0))) ++i;
  if (i <= n) put(d, int(i), s);
  return true;
}

// The len reals of the real store from position first + 1, nullptr when
// they lie outside it.
const double* stored_table(const Design& d, std::int64_t first, int len) {
  double v = 0.0;
  return len >= 1 && d.W(first + 1, v) && d.W(first + len, v) ? d.rstore + first : nullptr;
}

// The level-map, stored-value, group and power leaves that read one data
// column and a table of the real or integer store.
bool stored_leaf(Design& d, const Term& tm, int g, double s, double x, bool averaged, const Weights& W, bool skip) {
  const int k1 = d.K(1, g), k2 = d.K(2, g), k3 = d.K(3, g), k4 = d.K(4, g);
  const int n = d.fl(g);
  switch (k1) {
    case -25: {
      // The stored value of level x.
      const double* t = stored_table(d, k2, k4);
      if (t == nullptr) return unable(d, tm, g);
      if (!averaged) {
        const std::int32_t lv = trunc32(x);
        if (lv >= 1 && lv <= k4 && t[lv - 1] != 0.0) put(d, 1, s * t[lv - 1]);
        return true;
      }
      if (skip && W.m == 0) return true;
      double y = 0.0;
      for (int j = 1; j <= k4; ++j) y += (W.m > 0 ? W.at(d, j) : 1.0 / k4) * t[j - 1];
      if (y != 0.0) put(d, 1, s * y);
      return true;
    }
    case -26: {
      const int c2 = k3 + 2;
      if (c2 > d.lbin) return unable(d, tm, g);
      const double x1 = averaged ? d.column_mean(k3 + 1) : x;
      const double x2 = d.pointvals[c2] == d.dpmv ? d.column_mean(c2) : d.pointvals[c2];
      const double y = x1 * double(d.Kreal(2, g)) + double(d.Kreal(4, g)) * x2;
      if (y != 0.0) put(d, 1, s * y);
      return true;
    }
    case -27: {
      // Position of x among the stored level values.
      const int len = k4 < 0 ? -k4 : k4;
      const double* t = stored_table(d, k2, len);
      if (t == nullptr) return unable(d, tm, g);
      if (!averaged) {
        const std::int32_t lv = subsetfac(x, t, len);
        if (lv >= 1 && lv <= n) put(d, lv, s);
        return true;
      }
      if (W.t4 > 0 && W.m > 0) {
        // Each weighted level of the column at the position it maps to.
        for (int j = 1; j <= W.m; ++j) {
          const double xj = j;
          const std::int32_t lv = subsetfac(xj, t, len);
          if (lv >= 1 && lv <= n && W.at(d, j) != 0.0) put(d, lv, s * W.at(d, j));
        }
      } else if (!skip) {
        for (int j = 1; j <= n; ++j) put(d, j, s / n);
      }
      return true;
    }
    case -30: {
      // Powers of the columns p3 + 1 .. p3 + flev.
      if (k3 + n > d.lbin) return unable(d, tm, g);
      for (int c = 1; c <= n; ++c) {
        const double xc = averaged || d.pointvals[k3 + c] == d.dpmv ? d.column_mean(k3 + c) : d.pointvals[k3 + c];
        const double b = xc + d.fc(g);
        double y = 0.0;
        if (k4 == 1000) y = b;
        else if (k4 == 2000) y = b * b;
        else if (k4 == 3000) y = b * b * b;
        else if (b >= 1e-9) y = k4 == -1000 ? 1.0 / b : std::pow(b, double(float(k4) * 0.001f));
        if (y != 0.0) put(d, c, s * y);
      }
      return true;
    }
    case -32: {
      // The column of the walk's current trait.
      const int c = k3 + int(d.pointvals[0] == d.dpmv ? 1 : std::max(1.0, std::min(1e6, d.pointvals[0])));
      if (c < 0 || c > d.lbin) return unable(d, tm, g);
      const double y = d.pointvals[c] == d.dpmv ? d.column_mean(c) : d.pointvals[c];
      if (n <= 1) {
        if (y != 0.0) put(d, 1, y);
      } else if (!averaged || d.pointvals[c] != d.dpmv) {
        const std::int32_t lv = trunc32(y);
        if (lv >= 1 && lv <= n) put(d, lv, 1.0);
      } else if (!skip) {
        for (int j = 1; j <= n; ++j) put(d, j, 1.0 / n);
      }
      return true;
    }
    case -33:
    case -35: {
      // Level x of index record p2: its equation position is held in the
      // integer store (-33) or as a real after the n level values (-35).
      std::int64_t g1 = 0, g3 = 0;
      if (!d.kz(k2, 1, g1) || !d.kz(k2, 3, g3) || g3 < 1) return unable(d, tm, g);
      const auto pos = [&](std::int64_t a, std::int64_t& p) {
        if (k1 == -33) return d.KW(g1 + a, p);
        double r = 0.0;
        if (!d.W(g1 + g3 + a, r)) return false;
        p = r == d.dpmv || !(std::fabs(r) < 2e9) ? 0 : std::int64_t(averaged ? std::nearbyint(r) : std::trunc(r));
        return true;
      };
      std::int64_t p = 0;
      if (!averaged) {
        const std::int32_t lv = trunc32(x);
        if (lv < 1 || lv > g3) return true;
        if (!pos(lv, p)) return unable(d, tm, g);
        if (p >= 1 && p <= n) put(d, int(p), s);
        return true;
      }
      if (skip && W.m == 0) return true;
      for (std::int64_t a = 1; a <= g3; ++a) {
        if (!pos(a, p)) return unable(d, tm, g);
        const double w = W.m > 0 ? s * W.at(d, int(std::min<std::int64_t>(a, 1 << 30))) : s / g3;
        if (p >= 1 && p <= n && w != 0.0) put(d, int(p), w);
      }
      return true;
    }
    case -37: {
      // Group of level x in the stored group values.
      const double* t = stored_table(d, k2, k4);
      if (t == nullptr) return unable(d, tm, g);
      if (!averaged) {
        const std::int32_t a = groupfac(x, t, k4);
        if (a >= 1 && a <= n) put(d, a, s);
        return true;
      }
      if (skip && W.m == 0) return true;
      for (int a = 1; a <= n; ++a) {
        double y = 0.0;
        for (int j = 1; j <= k4; ++j) {
          const double jj = j;
          if (groupfac(jj, t, k4) == a) y += W.m > 0 ? W.at(d, j) : 1.0 / k4;
        }
        if (y != 0.0) put(d, a, s * y);
      }
      return true;
    }
    case -38: {
      // A marker covariate; the marker store is never filled, so its
      // value is missing and the leaf gives nothing.
      if (averaged || d.mkr < 0 || d.mkr > 2 * d.lenx || d.istore.data() == nullptr) return true;
      const velmor::Int32Slots store = d.istore + d.mkr;
      const int i = trunc32(x), j = k4;
      const double y = snp(i, j, store, velmor::Slots<float>(store.data()));
      if (y != d.dpmv && y != -1e-37 && y != 0.0) put(d, 1, s * y);
      return true;
    }
    default:
      return unable(d, tm, g);
  }
}

// Bisquare basis (code -31) at the point's two columns as they stand.
bool bisquare(Design& d, const Term& tm, int g, double s) {
  const int c1 = d.K(3, g) + 1, c2 = d.K(4, g), n = d.fl(g);
  if (c2 < 0 || c2 > d.lbin || n < 0 || n > d.neq) return unable(d, tm, g);
  std::fill(d.basisbuf, d.basisbuf + n, 0.0);
  if (bisqucom().total > n) return unable(d, tm, g);
  const double x = d.pointvals[c1], y = d.pointvals[c2];
  if (bisqucom().total > 0) bisqubasisfun(x, y, d.basisbuf);
  for (int j = 1; j <= n; ++j)
    if (d.basisbuf[j - 1] != 0.0) put(d, j, s * d.basisbuf[j - 1]);
  return true;
}

// Basis row of the point interval holding x (codes -7 and -13): column j
// of point p at W(g2 + p + (j - 1)(g2 - g1)).
bool basis_row(Design& d, const Term& tm, int g, double s, double x) {
  std::int64_t g1 = 0, g2 = 0;
  const int nl = d.fl(g);
  if (!d.kz(d.K(2, g), 1, g1) || !d.kz(d.K(2, g), 2, g2) || g2 - g1 < 1 || nl < 1) return unable(d, tm, g);
  const std::int64_t np = g2 - g1;
  double v = 0.0;
  if (!d.W(g1 + 1, v) || !d.W(g2 + np + (nl - 1) * np, v)) return unable(d, tm, g);
  std::int64_t p = 1;
  for (std::int64_t i = 1; i <= np; ++i)
    if (d.rstore[g1 + i - 1] <= x) p = i;
  for (int j = 1; j <= nl; ++j) {
    const double y = d.rstore[g2 + p + (j - 1) * np - 1];
    if (y != d.dpmv && y != 0.0) put(d, j, s * y);
  }
  return true;
}

// Sparse basis block of the integer store (code -34): row p = trunc(x) of a
// row-pointer table at integer position 2 g1 + W(g2 + 1); the row's entries
// are (KW(g2 + i), W(g1 + i)) for i = KW(p + q) + 1 .. KW(p + q + 1).
bool sparse_row(Design& d, const Term& tm, int g, double s, double x) {
  std::int64_t g1 = 0, g2 = 0;
  double off = 0.0;
  if (!d.kz(d.K(2, g), 1, g1) || !d.kz(d.K(2, g), 2, g2) || !d.W(g2 + 1, off) || !(std::fabs(off) < 2e9))
    return unable(d, tm, g);
  if (!(std::fabs(x) < 2e9) || trunc32(x) < 1) return true;
  const std::int64_t q = trunc32(2.0 * double(g1) + off), p = trunc32(x);
  std::int64_t lo = 0, hi = 0;
  if (!d.KW(p + q, lo) || !d.KW(p + q + 1, hi)) return unable(d, tm, g);
  const int n = d.fl(g);
  for (std::int64_t i = lo + 1; i <= hi; ++i) {
    std::int64_t c = 0;
    double v = 0.0;
    if (!d.KW(g2 + i, c) || !d.W(g1 + i, v) || c < 1 || c > n) return unable(d, tm, g);
    if (v != d.dpmv && v != 0.0) put(d, int(c), s * v);
  }
  return true;
}

// Level map over several columns (code -27, nlev >= 2): column p3 + p4
// (p2 = 0) or the columns p3 + trunc(W(p2 + a)), a = 1 .. p4, read as
// covariates when the object has one equation per column, else as levels,
// as the design of the data records reads them. An averaged leaf takes the
// column means, weighted by W_(p4) (or W_j) when there are p4 weights or
// more; an averaged level column cannot be predicted.
bool column_map(Design& d, const Term& tm, int g, double s, bool averaged, const Weights& W) {
  const int k2 = d.K(2, g), k3 = d.K(3, g), k4 = d.K(4, g), n = d.fl(g);
  const int count = k2 == 0 ? 1 : k4;
  const bool covariate = k2 == 0 ? n == 1 : n == k4;
  if (count < 1) return unable(d, tm, g);
  for (int a = 1; a <= count; ++a) {
    double pick = k4;
    if (k2 != 0 && (!d.W(std::int64_t(k2) + a, pick) || !(std::fabs(pick) < 2e9))) return unable(d, tm, g);
    const int j = trunc32(pick);
    const std::int64_t c = std::int64_t(k3) + j;
    if (c < 1 || c > d.lbin) return unable(d, tm, g);
    const double xc = d.pointvals[c];
    if (!averaged && xc != d.dpmv) {
      if (covariate) {
        if (xc != 0.0) put(d, a, s * xc);
      } else if (std::fabs(xc) < 2e9) {
        const int lv = trunc32(xc);
        if (lv >= 1 && lv <= (k2 == 0 ? n : n / k4)) put(d, lv, s);
      }
      continue;
    }
    if (!covariate) return unable(d, tm, g);
    double y = s * d.column_mean(int(c));
    if (averaged && W.m >= k4) y *= W.at(d, j);
    if (y != 0.0) put(d, a, y);
  }
  return true;
}

// The entries of leaf g into d.leaf_entries; false when the table is
// abandoned.
bool leaf(Design& d, const Term& tm, int g, double s) {
  d.leaf_entries.clear();
  const int k1 = d.K(1, g), k2 = d.K(2, g), k3 = d.K(3, g), k4 = d.K(4, g);
  const int n = d.fl(g), ncol = d.nl(g);
  const bool column_based = ncol >= 1 || k1 == -3 || k1 == -5 || k1 == -7 || k1 == -8 || k1 == -13 ||
                            k1 == -31 || k1 == -34;
  int col = k1 == -8 ? 0 : k3 + 1;
  bool averaged = false;
  double x = d.pointvals[0];
  if (column_based) {
    if (k1 == -5 && k3 > 1000) col = k3 % 1000 + 1;
    if (col > d.lbin) {
      averaged = true;
      col %= 1000;
    }
    if (col < 0 || col > d.lbin) return unable(d, tm, g);
    x = d.pointvals[col];
    averaged = averaged || x == d.dpmv;
    if (d.nassoc > 0 && k1 != -8 && !(k1 == -5 && k3 > 1000) && chknest(d, col, g) != 0) {
      d.slot(d.t, 16) = -1;
      return false;
    }
  } else if (d.nassoc > 0) {
    d.chk_earlier = 0;
  }
  // The trait is averaged only where the table averages it (its column
  // then holds the missing code).
  if (k1 == -8) averaged = averaged && d.trait_averaged;
  const Weights W = averaged ? weights_of(d, col) : Weights{};
  const int S = averaged && column_based && k1 != -8 ? assoc_of_column(d, col) : 0;
  if (averaged && W.k > 0 && d.rescale) d.P(d.lpwts + d.nfinmd + W.k - 1) = 1.0;
  bool skip = false;
  if (averaged && S == 0 && W.t4 <= 0) {
    skip = tm.random && !tm.included;
    if (skip && d.slot13 == 1 && W.k > 0 && d.D(W.k, 4) != 0) skip = false;
  }
  const auto factor_avg = [&](int levels) {
    if (S > 0) {
      association_weights(d, S, levels, s);
    } else if (W.t4 > 0 && W.m > 0) {
      for (int j = 1; j <= std::min(W.m, levels); ++j)
        if (W.at(d, j) != 0.0) put(d, j, s * W.at(d, j));
      if (W.m != levels) d.notice_factor = g;
    } else if (W.t4 > 0) {
      for (int j = 1; j <= levels; ++j) put(d, j, s / levels);
    } else if (!skip) {
      for (int j = 1; j <= levels; ++j) put(d, j, s / levels);
    }
  };

  switch (k1) {
    case -4:
    case -28:
    case -9:
      return true;
    case -7:
    case -13:
    case -34:
      if (averaged) {
        d.message(7);
        d.report(TraceLine().text(" Predict statement").I(4, d.t).text(" aborted: cannot average over ")
                     .text(d.name(g)).str());
        d.report("Nominate a particular level of " + d.name(g) + " to predict.");
        d.message(9);
        d.slot(d.t, 16) = -1;
        return false;
      }
      return k1 == -34 ? sparse_row(d, tm, g, s, x) : basis_row(d, tm, g, s, x);
    case -3:
      return spline_rows(d, tm, g, s, x, averaged, W, skip);
    case -5:
      return nearest_point(d, tm, g, s, averaged, W, skip);
    case -31:
      return bisquare(d, tm, g, s);
    case -25: case -26: case -27: case -30: case -32: case -33: case -35: case -37: case -38:
      if (k1 == -27 && ncol >= 2) return column_map(d, tm, g, s, averaged, W);
      return stored_leaf(d, tm, g, s, x, averaged, W, skip);
    case -8: {
      // The trait, or the intercept of one trait.
      if (d.name(g) == "(Intercept)" && n == 1) {
        put(d, 1, s);
        return true;
      }
      const int levels = k4 > 0 ? n - k4 : n;
      if (averaged) {
        factor_avg(levels);
        return true;
      }
      const int level = int(std::round(x));
      if (level >= 1 && level <= levels) put(d, level, s);
      return true;
    }
    case -15: {
      if (!column_based) {
        if (int(x) == k4) put(d, 1, s);
        return true;
      }
      if (!averaged) {
        if (std::fabs(x) < 2e9 && int(x) == k4) put(d, 1, s);
        return true;
      }
      if (W.t4 > 0 && W.m > 0) {
        if (W.m >= k4) put(d, 1, s * W.at(d, k4));
        if (W.m > k2 && W.at(d, k4) == 0.0 && k2 != 0) put(d, 1, s / k2);
        return true;
      }
      if (k4 > k2) {
        d.message(8);
        d.report(" Failed to determine weight for " + d.name(g));
        return unable(d, tm, g);
      }
      if (skip) return true;
      if (d.chk_reverse > 0) {
        put(d, 1, s);
      } else if (S > 0 && (d.chain_cp[S <= d.na ? 0 : 1] == 0) && d.B[S - 1] + k4 <= d.neq && k4 >= 1) {
        put(d, 1, s * d.eqsum[d.B[S - 1] + k4 - 1]);
      } else if (k2 != 0) {
        put(d, 1, s / k2);
      }
      return true;
    }
    case -16: case -17: case -18: case -19: case -20: case -21: case -22: case -23: {
      const double c = d.fc(g);
      double v = averaged ? s * d.column_mean(col) : x;
      double y = 0.0;
      bool bad = false;
      const double pi = 3.1415927410125732;
      switch (k1) {
        case -16: y = c != 0.0 ? std::sin(2.0 * pi * v / c) : (bad = true, 0.0); break;
        case -17: y = c != 0.0 ? std::cos(2.0 * pi * v / c) : (bad = true, 0.0); break;
        case -18: bad = v + c < 0.0; y = bad ? 0.0 : std::sqrt(v + c); break;
        case -19: bad = std::fabs(v + c) > 35.0; y = bad ? 0.0 : std::exp(v + c); break;
        case -20: bad = v + c == 0.0; y = bad ? 0.0 : 1.0 / (v + c); break;
        case -21: bad = v + c <= 0.0; y = bad ? 0.0 : std::log(v + c); break;
        case -22: y = v > c ? 1.0 : 0.0; break;
        default: y = c > v ? 1.0 : 0.0; break;
      }
      if (bad) ++d.invalid_args;
      if (y != 0.0) put(d, 1, averaged ? y : s * y);
      return true;
    }
    case 0:
    case -1:
    case -2:
      break;
    default:
      return unable(d, tm, g);
  }
  if (ncol > 1) {
    for (int c = 1; c <= ncol; ++c) {
      const int cc = k3 + c;
      if (cc < 1 || cc > d.lbin) return unable(d, tm, g);
      const double xc = d.pointvals[cc];
      if (xc != d.dpmv) {
        put(d, c, s * xc);
      } else if (W.m == ncol) {
        put(d, c, s * W.at(d, c));
      } else if (!(tm.random && W.t4 <= 0)) {
        put(d, c, s * d.column_mean(cc));
      }
    }
    return true;
  }
  if (ncol != 1) return unable(d, tm, g);
  if (n == 1) {
    const double v = averaged ? d.column_mean(col) - d.fc(g) : x - d.fc(g);
    put(d, 1, s * v);
    return true;
  }
  if (k4 == -29 || k4 == -1) {
    // Helmert and sum-to-zero codings of a factor of n + 1 levels.
    if (!averaged) {
      const int v = int(std::round(x));
      if (k4 == -29) {
        if (v < 1 || v - 1 > n) return true;
        if (v > 1) put(d, v - 1, s * (v - 1));
        for (int c = v; c <= n; ++c) put(d, c, -s);
      } else {
        if (v > n) {
          for (int c = 1; c <= n; ++c) put(d, c, -s);
        } else if (v >= 1) {
          put(d, v, s);
        }
      }
      return true;
    }
    if (tm.random) return unable(d, tm, g);
    if (W.m != n + 1) return true;
    for (int c = 1; c <= n; ++c) {
      double v;
      if (k4 == -29) {
        double sum = 0.0;
        for (int j = 1; j <= c; ++j) sum += W.at(d, j);
        v = c * W.at(d, c + 1) - sum;
      } else {
        v = W.at(d, c) - W.at(d, n + 1);
      }
      if (v != 0.0) put(d, c, s * v);
    }
    return true;
  }
  if (!averaged) {
    if (!(std::fabs(x) < 2e9)) return true;
    const int level = int(std::round(x));
    if (level >= 1 && level <= n) put(d, level, s);
    return true;
  }
  factor_avg(n);
  return true;
}

// Multiplies the leaf just formed into the term's entries: an earlier
// entry (r, a) and a new one (l, b) give ((l - 1) span + r, a b).
void combine(Design& d, std::int64_t span) {
  d.product.clear();
  for (const auto& b : d.leaf_entries)
    for (const auto& a : d.term_entries) {
      const std::int64_t pos = (std::int64_t(b.first) - 1) * span + a.first;
      d.product.emplace_back(int(std::min<std::int64_t>(pos, 2147483647)), a.second * b.second);
    }
  d.term_entries.swap(d.product);
}

// The entries of term i; false when the table is abandoned.
bool term_entries(Design& d, Term& tm, int start, double scale, int w) {
  d.term_entries.clear();
  d.chk_earlier = 0;
  d.chk_reverse = 0;
  int stack[kMaxDepth];
  int depth = 0, leaves = 0, visits = 0;
  std::int64_t span = 1;
  double s = scale;
  int cur = start;
  for (;;) {
    if (++visits > 4 * d.nfact + 4 * kMaxDepth || cur < 1 || cur > d.nfact) return unable(d, tm, start);
    const int k1 = d.K(1, cur), k2 = d.K(2, cur), k3 = d.K(3, cur);
    if (d.fl(cur) == 0) break;
    if (k1 == -40) {
      if (k3 == 0) {
        tm.empty = true;
        tm.alias_zero = true;
        d.term_entries.clear();
        return true;
      }
      cur = k3;
      continue;
    }
    if (k1 >= 1 && d.nl(cur) == 0) {
      if (k3 >= 0) {
        if (depth >= kMaxDepth) return unable(d, tm, start);
        stack[depth++] = k1;
        cur = k2;
        continue;
      }
      // A conditional: the term applies at level -k3 of object k1.
      const int f = k1, level = -k3;
      if (f < 1 || f > d.nfact) return unable(d, tm, start);
      bool applies = true;
      if (d.K(1, f) == -8 && d.trait_averaged) {
        // An averaged trait: the term at one trait takes that trait's
        // weight (1/flev with equal weights).
        const Weights W = weights_of(d, 0);
        if (W.k > 0 && d.rescale) d.P(d.lpwts + d.nfinmd + W.k - 1) = 1.0;
        if (W.t4 > 0 && W.m > 0)
          s *= level >= 1 && level <= W.m ? W.at(d, level) : 0.0;
        else
          s /= std::max(1, d.fl(f));
        applies = s != 0.0;
      } else if (d.K(1, f) == -8) {
        applies = std::min(d.fl(f), w) == level;
      } else {
        const int col = d.K(3, f) + 1;
        if (col < 0 || col > d.lbin) return unable(d, tm, start);
        if (d.nassoc > 0 && chknest(d, col, f) != 0) {
          d.slot(d.t, 16) = -1;
          return false;
        }
        const double x = d.pointvals[col];
        if (x == d.dpmv) {
          const Weights W = weights_of(d, col);
          if (W.t4 > 0 && W.m > 0) {
            const double wk = W.at(d, level);
            if (wk != 0.0)
              s *= wk;
            else if (d.fl(f) < W.m)
              s /= d.fl(f);
            else
              s = 0.0;
          } else if (tm.random && tm.included) {
            s /= std::max(1, d.fl(f));
          } else {
            s = 0.0;
          }
        } else {
          applies = std::fabs(x) < 2e9 && int(x) == level;
        }
      }
      if (!applies) {
        tm.empty = true;
        d.term_entries.clear();
        return true;
      }
      if (k2 > 0) {
        cur = k2;
        continue;
      }
      d.message(6);
      d.report(" Unexpected Old COndition 250");
      break;
    }
    if (!leaf(d, tm, cur, s)) return false;
    s = 1.0;
    if (d.K(1, cur) == -4 || d.K(1, cur) == -28) break;
    if (d.K(1, cur) != -9) {
      if (leaves == 0)
        d.term_entries.assign(d.leaf_entries.begin(), d.leaf_entries.end());
      else
        combine(d, span);
      ++leaves;
      span *= std::max(d.fl(cur), 0);
      if (span > 2147483647) span = 2147483647;
      if (d.term_entries.empty()) break;
    }
    if (depth == 0) break;
    cur = stack[--depth];
  }
  return true;
}

}  // namespace

bool form_row(Design& d, int w) {
  std::int64_t o = 1;
  for (int i = 1; i <= d.nfactp; ++i) {
    const int g = d.neword[i - 1];
    if (g < 1 || g > d.nfact) {
      Term tm;
      tm.i = i;
      return unable(d, tm, g);
    }
    const int sub = d.submds != nullptr ? d.submds[i - 1] : 0;
    if (sub > 0 && sub != d.submod) {
      o += d.fl(g);
      continue;
    }
    Term tm;
    tm.i = i;
    tm.random = d.tyfact[i - 1] != 0;
    const bool scaled = d.K(1, g) == -12;
    if (d.slot14 > 0) {
      const int k = d.iv(std::int64_t(d.slot14) + i);
      if (k < 0) {
        if (!scaled) o += d.fl(g);
        continue;
      }
      tm.included = k == 1;
    }
    // A scaled term lays its entries over the equations of the term before
    // it, as the design of the data records does.
    int start = g;
    double scale = 1.0;
    std::int64_t base = o;
    if (scaled) {
      start = d.K(2, g);
      if (start < 1 || start > d.nfact) return unable(d, tm, g);
      scale = double(float(d.K(3, g)) * std::pow(10.0f, float(-d.K(4, g))));
      base = o - d.fl(start);
    } else {
      o += d.fl(g);
    }
    if (!term_entries(d, tm, start, scale, w)) return false;
    if (tm.alias_zero && !scaled) o = base;
    // The term's working weight sums left unread rescale its entries.
    double P = 1.0;
    if (d.rescale)
      for (int k = 1; k <= d.nfinmd; ++k) {
        P *= d.P(d.lpwts + d.nfinmd + k - 1);
        d.P(d.lpwts + d.nfinmd + k - 1) = d.P(d.lpwts + k - 1);
      }
    const bool rescale = std::fabs(P - 1.0) > 1e-7;
    d.row.base = int(std::max<std::int64_t>(base, 0));
    for (const auto& e : d.term_entries) {
      if (e.second == 0.0) continue;
      if (base + e.first > d.neq || base + e.first < 2 || !saveval(d.row, rescale ? e.second * P : e.second, e.first)) {
        q7verror("Internal error: Invalid PREDICT design!", 3);
        d.fail_all(-4);
        throw Abort{};
      }
    }
  }
  return true;
}

}  // namespace velmor::prd
