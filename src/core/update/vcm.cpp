// Linear models of variance parameters in the parameter update: vcm_read,
// vcmcs, vcminv and vcm_restrain.
#include "core/update/vcm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/linalg/node_view.h"

namespace upd {

namespace {

using i64 = std::int64_t;
using packed::sym_pos;

constexpr int kConstrainedStatus = 5;
constexpr int kHeldStatus = 7;
constexpr int kCorrelationType = 3;

// Zero counts as positive, so a restrained value never becomes zero through its sign.
double sign_of(double x) { return x < 0.0 ? -1.0 : 1.0; }

// The transformations use this to tell modelled rows from the rest, because the two kinds are
// rewritten by different formulas.
bool modelled_row(const VcmBlock& b, i64 r) {
  return std::find(b.rows.begin(), b.rows.end(), int(r)) != b.rows.end();
}

}  // namespace

int vcm_read(VcmBlock& b, const double* gmcon, int lgmcon, int ngamma, const int* gequal,
             velmor::Int32Slots wvmap, int nwv) {
  b = VcmBlock();
  // Emptying the block on failure keeps a half-filled model from being mistaken for a usable one.
  auto fail = [&b]() {
    b = VcmBlock();
    q7verror("The linear model of variance parameters does not match its parameters.", 3);
    return kVcmTable;
  };
  const double code = gmcon[std::max(lgmcon, 0)];
  // Written as a negated range test so that a NaN fails too; the upper bound keeps the conversions
  // to int in range.
  if (!(code >= 1001.0 && code < 1e9)) return fail();
  // The word 2003, for example, gives a = 2 underlying and m = 3 modelled parameters.
  const int a = int(code / 1000.0);
  const int m = int(code - 1000.0 * a);
  // The underlying values live in the slots of the first a modelled parameters, so m may not be
  // smaller than a.
  if (a < 1 || m < a || m > ngamma) return fail();
  b.n = a;
  b.m = m;
  const double* M = gmcon + std::max(lgmcon, 0) + 1;
  const std::size_t mn = std::size_t(m) * a;
  // The caller must supply 2 m a reals after the code word: M first, then B.
  b.M.assign(M, M + mn);
  b.B.assign(M + mn, M + 2 * mn);
  store::Pairs map(wvmap);
  for (int p = 1; p <= ngamma && int(b.params.size()) < m; ++p) {
    // Modelled parameters are recognised by a negative gequal and taken in ascending parameter
    // order, which must be the order of the rows of M.
    if (gequal[p - 1] >= 0) continue;
    const int row = map.first(p);
    if (row < 1 || row > nwv) return fail();
    b.params.push_back(p);
    b.rows.push_back(row);
  }
  if (int(b.params.size()) != m) return fail();
  // Each parameter found must point to the same first parameter; otherwise they do not belong to
  // one model.
  for (int p : b.params)
    if (gequal[p - 1] != -b.params[0]) return fail();
  b.shifts.assign(std::size_t(a), 0);
  return 0;
}

void vcmcs(VcmBlock& b, VcmScope& s) {
  const int n = b.n, m = b.m;
  const auto P = [&b](int i) { return b.params[std::size_t(i - 1)]; };
  const auto R = [&b](int i) { return i64(b.rows[std::size_t(i - 1)]); };
  if (s.debug && s.unit == kTraceChannel) TraceLine().text("In VCMCS").I(6, n).I(6, m).I(6, s.n).put(s.unit);

  // Done once per block, so that a repeated call does not add the type shifts a second time.
  if (!b.set_up) {
    std::fill(b.shifts.begin(), b.shifts.end(), 0);
    for (double& v : b.B)
      if (std::fabs(v) < 1e-12) v = 0.0;
    int mismatch = 0;
    for (int j = 1; j <= n; ++j) {
      int first = 0;
      for (int i = 1; i <= m; ++i) {
        if (b.Mij(i, j) == 0.0) continue;
        if (first == 0) {
          first = i;
          // Slot j takes the type of the first modelled parameter that depends on it: if that one
          // has type 1 and the slot has type 3, the shift is -2.
          b.shifts[std::size_t(j - 1)] = s.types[P(i) - 1] - s.types[P(j) - 1];
        } else if (s.types[P(i) - 1] != s.types[P(first) - 1]) {
          ++mismatch;
        }
        if (s.debug && s.unit == kTraceChannel && s.iteration == 1)
          TraceLine().I(6, j).I(6, P(i)).I(4, s.types[P(i) - 1]).G(14, 6, b.Mij(i, j)).put(s.unit);
      }
    }
    if (s.iteration == 1 && mismatch > 0) q7verror("VCM constraints link parameters of different types!", 2);
    // The shifts are added only after all columns are scanned, since the slots changed here are
    // also modelled parameters whose original types the scan reads.
    for (int j = 1; j <= n; ++j) s.types[P(j) - 1] += b.shifts[std::size_t(j - 1)];
    b.set_up = true;
  }

  // Values: v = B sigma_m into the underlying slots; the derived slots are 0
  // and constrained.
  auto project = [&](double* x) {
    // The sums go to a separate vector because the first n slots are both source and target. With
    // M = (1, 1)' and B = (0.5, 0.5), the values 2 and 4 become 3 and 0. The input must be in
    // modelled form: projecting 3 and 0 again would give 1.5.
    std::vector<double> v(std::size_t(n), 0.0);
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= m; ++i) v[std::size_t(j - 1)] += b.Bji(j, i) * x[P(i) - 1];
    for (int j = 1; j <= n; ++j) x[P(j) - 1] = v[std::size_t(j - 1)];
    for (int i = n + 1; i <= m; ++i) x[P(i) - 1] = 0.0;
  };
  project(s.gamma);
  project(s.pgamma);
  for (int i = n + 1; i <= m; ++i) s.rgmstr[P(i) - 1] = kConstrainedStatus;
  for (int i = 1; i <= m; ++i) s.entry[P(i) - 1] = s.gamma[P(i) - 1];

  // Score (in the update vector): M' w_m.
  {
    // The chain rule turns scores for sigma_m into scores for sigma_n: with M = (1, 1)', the
    // scores 1 and 3 become 4 and 0. The input is read from the update vector, and the score
    // vector is overwritten to match.
    std::vector<double> w(std::size_t(n), 0.0);
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= m; ++i) w[std::size_t(j - 1)] += b.Mij(i, j) * s.update[R(i) - 1];
    for (int i = 1; i <= m; ++i) s.update[R(i) - 1] = i <= n ? w[std::size_t(i - 1)] : 0.0;
    for (int i = 1; i <= m; ++i) s.score[R(i) - 1] = s.update[R(i) - 1];
  }

  // AI matrix: X = M' A(modelled rows, all columns); the underlying block
  // X M over the modelled columns; the derived rows and columns 0.
  const i64 N = s.n;
  // X is completed for all columns before A is changed, because A holds the only copy of the rows
  // it is built from.
  std::vector<double> X(std::size_t(n) * std::size_t(N), 0.0);  // X(j, c) at (c-1) n + j-1
  double* A = s.work_ai;
  for (i64 c = 1; c <= N; ++c)
    for (int j = 1; j <= n; ++j) {
      double x = 0.0;
      for (int i = 1; i <= m; ++i) x += b.Mij(i, j) * A[sym_pos(R(i), c)];
      X[std::size_t(c - 1) * n + (j - 1)] = x;
    }
  // This is M'AM. With M = (1, 1)' and A = (2 1; 1 4), X is (3, 5) and the block is 8.
  std::vector<double> XM(std::size_t(n) * n, 0.0);
  for (int j = 1; j <= n; ++j)
    for (int l = 1; l <= n; ++l) {
      double x = 0.0;
      for (int i = 1; i <= m; ++i) x += X[std::size_t(R(i) - 1) * n + (j - 1)] * b.Mij(i, l);
      XM[std::size_t(j - 1) * n + (l - 1)] = x;
    }
  // Clearing every modelled row first leaves the derived rows and columns at zero once the
  // underlying ones are filled in.
  for (int i = 1; i <= m; ++i)
    for (i64 c = 1; c <= N; ++c) A[sym_pos(R(i), c)] = 0.0;
  for (int j = 1; j <= n; ++j) {
    for (i64 c = 1; c <= N; ++c)
      if (!modelled_row(b, c)) A[sym_pos(R(j), c)] = X[std::size_t(c - 1) * n + (j - 1)];
    // A is symmetric and packed, so the lower triangle l <= j is enough.
    for (int l = 1; l <= j; ++l) A[sym_pos(R(j), R(l))] = XM[std::size_t(j - 1) * n + (l - 1)];
  }
  std::copy(A, A + packed::size(N), s.saved_ai);
  if (s.debug && s.unit == kTraceChannel && N < 10) {
    q7vpdpv(" VCMgam", s.gamma, int(N), s.unit, int(N), 7);
    q7vplt(" VCMAI", A, int(packed::size(N)), s.unit, 6);
  }
}

void vcminv(const VcmBlock& b, VcmScope& s, double* inverse_ai) {
  const int n = b.n, m = b.m;
  const auto P = [&b](int i) { return b.params[std::size_t(i - 1)]; };
  const auto R = [&b](int i) { return i64(b.rows[std::size_t(i - 1)]); };
  // The products are collected in v first, since writing the first modelled values would destroy
  // underlying values still needed.
  std::vector<double> v(std::size_t(m), 0.0);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) v[std::size_t(i - 1)] += b.Mij(i, j) * s.gamma[P(j) - 1];
  for (int i = 1; i <= m; ++i) s.gamma[P(i) - 1] = s.entry[P(i) - 1] = v[std::size_t(i - 1)];

  // The inverse AI matrix: rows outside the model against the modelled
  // parameters from those against the underlying ones, and the modelled
  // block M A_nn M'.
  const i64 N = s.n;
  double* A = inverse_ai;
  // A copy of the underlying block is needed because the modelled block written at the end covers
  // the same elements.
  std::vector<double> Ann(std::size_t(n) * n);
  for (int j = 1; j <= n; ++j)
    for (int l = 1; l <= n; ++l) Ann[std::size_t(j - 1) * n + (l - 1)] = A[sym_pos(R(j), R(l))];
  // One row's results are buffered, as the first n targets are also the elements being read.
  std::vector<double> against(static_cast<std::size_t>(m));
  for (i64 r = 1; r <= N; ++r) {
    if (modelled_row(b, r)) continue;
    for (int i = 1; i <= m; ++i) {
      double x = 0.0;
      for (int j = 1; j <= n; ++j) x += b.Mij(i, j) * A[sym_pos(r, R(j))];
      against[std::size_t(i - 1)] = x;
    }
    for (int i = 1; i <= m; ++i) A[sym_pos(r, R(i))] = against[std::size_t(i - 1)];
  }
  // With M = (1, 1)' and an underlying inverse of 0.125, all elements of the modelled block become
  // 0.125.
  for (int i = 1; i <= m; ++i)
    for (int k = 1; k <= i; ++k) {
      double x = 0.0;
      for (int j = 1; j <= n; ++j)
        for (int l = 1; l <= n; ++l) x += b.Mij(i, j) * Ann[std::size_t(j - 1) * n + (l - 1)] * b.Mij(k, l);
      A[sym_pos(R(i), R(k))] = x;
    }
  for (int j = 1; j <= n; ++j) s.types[P(j) - 1] -= b.shifts[std::size_t(j - 1)];
  if (s.debug && s.unit == kTraceChannel && N < 30) q7vpdpv(" VCMinv", s.gamma, int(N), s.unit, int(N), 7);
}

int vcm_restrain(const VcmBlock& b, VcmScope& s, const int* gequal, velmor::Int32Slots wvmap) {
  store::Pairs map(wvmap);
  std::vector<i64> rows;
  for (i64 k = 1; k <= s.n; ++k) {
    const int p = map.second(k);
    if (gequal[p - 1] < 0) rows.push_back(k);
  }
  int count = 0;
  bool far = false;
  for (std::size_t t = 0; t < rows.size(); ++t) {
    const int p = map.second(rows[t]);
    // Decided once, before any value is changed: a value in a later row that is more than ten
    // times its previous size marks the whole step as far.
    if (t == 0) {
      far = false;
      for (std::size_t u = 1; u < rows.size(); ++u) {
        const int q = map.second(rows[u]);
        if (s.pgamma[q - 1] != 0.0 && std::fabs(s.gamma[q - 1] / s.pgamma[q - 1]) > 10.0) far = true;
      }
    }
    const double g = s.gamma[p - 1], pg = s.pgamma[p - 1];
    double v = g;
    // A parameter whose previous value is zero has no ratio to judge by and is not restrained.
    if (pg != 0.0) {
      if (s.types[p - 1] == kCorrelationType) {
        if (g / pg < 0.0) {
          // A correlation that changes sign takes the new sign at half its previous size: from 0.6
          // to -0.2 gives -0.3.
          v = -0.5 * pg;
        } else {
          const double h = std::fabs(pg) + 0.25;
          // Growth is limited to 0.25, and near one to a third of the remaining distance. From 0.2
          // to 0.7 gives 0.45; from 0.9 to 1.2 gives about 0.967.
          if (std::fabs(g) > std::min(h, 0.999)) v = sign_of(g) * std::min((std::fabs(pg) + 2.0) / 3.0, h);
        }
      } else if (s.types[p - 1] == 1 && g < 0.0 && pg > 0.0) {
        v = 0.5 * std::fabs(pg);
      } else if (std::fabs(g / pg) > 5.0) {
        // The size is capped at five times the previous one, keeping the new sign: from 2 to 15
        // gives 10.
        v = sign_of(g) * std::fabs(5.0 * pg);
      }
    }
    if (v != g) {
      s.gamma[p - 1] = v;
      ++count;
      q7verror("VCM constrained parameters restrained to parameter space.", 2);
      if (s.unit == kTraceChannel)
        TraceLine().text(" VCMupd").I(6, rows[t]).I(4, s.types[p - 1]).G(14, 6, pg).G(14, 6, v).put(s.unit);
    } else if (far) {
      // In a far step the values not restrained themselves go halfway back to the previous ones;
      // this does not add to the count.
      s.gamma[p - 1] = (g + pg) / 2.0;
    }
  }
  if (count == 0) return 0;

  // Back onto the model: sigma_m = M B sigma_m.
  const int n = b.n, m = b.m;
  // Restraining single values breaks the linear relation, so B fits underlying values by least
  // squares and M rebuilds all modelled ones: with M = (1, 1)', 2 and 4 both become 3.
  std::vector<double> th(std::size_t(n), 0.0), v(std::size_t(m), 0.0);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= m; ++i) th[std::size_t(j - 1)] += b.Bji(j, i) * s.gamma[b.params[std::size_t(i - 1)] - 1];
  for (int i = 1; i <= m; ++i) {
    for (int j = 1; j <= n; ++j) v[std::size_t(i - 1)] += b.Mij(i, j) * th[std::size_t(j - 1)];
    s.gamma[b.params[std::size_t(i - 1)] - 1] = v[std::size_t(i - 1)];
  }
  double sum = 0.0;
  int counted = 0;
  for (i64 k : rows) {
    const int p = map.second(k);
    // The update must describe the step really taken, after restraint and projection.
    s.update[k - 1] = s.gamma[p - 1] - s.pgamma[p - 1];
    if (s.pgamma[p - 1] != 0.0) {
      sum += std::fabs(s.update[k - 1] / s.pgamma[p - 1]);
      ++counted;
    }
  }
  // When the mean relative change is below 0.005, the restraints leave hardly any movement and the
  // parameters are held. Zero previous values are left out of the mean, and if all are zero
  // nothing is held.
  if (counted > 0 && sum / counted < double(0.005f)) {
    for (i64 k : rows) s.rgmstr[map.second(k) - 1] = kHeldStatus;
    for (const char* text : {"Modelled parameters, sigma_m, derived from the VCM parameters",
                             "using sigma_m = M sigma_n, are restrained to their parameter space",
                             "and the VCM parameters, sigma_n, are therefore now fixed;",
                             "but they and related parameters are probably not at optimum values.",
                             "The VCM model should be reparametrized using the restrained",
                             "parameters and fixing these.",
                             "Please ask Dravik for further details on how to overcome this challenge."})
      q7verror(text, 2);
    if (s.unit == kTraceChannel)
      for (i64 k : rows) TraceLine().text(" VCMupd").I(6, k).G(14, 6, s.gamma[map.second(k) - 1]).put(s.unit);
  }
  return count;
}

}  // namespace upd
