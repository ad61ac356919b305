// Factor-analytic loadings from leading eigenvectors, and the printed eigen
// analysis of a structure matrix.
// Routines: us2xfa, q7veig.
#include "core/varstruct/eigen_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/varstruct/eigen.h"

namespace {

using i64 = std::int64_t;
using packed::sym_pos;

// Both routines copy a packed matrix into a square in W with a constant added to the diagonal, let
// q7vvev decompose it, and take the constant off the eigenvalues again. The vectors come back
// scaled by the root of the shifted eigenvalue's magnitude, so that length is divided out before
// use. One routine turns them into loadings and specific variances, the other prints them. The
// offsets into W must agree with the work-size functions of the header.
constexpr int kMaxOrderLoadings = 20;
constexpr int kMaxOrderPrint = 50;
constexpr int kMaxPrinted = 10;
constexpr double kNullVector = double(1e-8f);

// A fixed-length text: its first len characters, up to a NUL, without
// trailing blanks.
std::string_view text_field(std::string_view s, size_t len) {
  s = s.substr(0, std::min(len, s.size()));
  const size_t nul = s.find('\0');
  if (nul != std::string_view::npos) s = s.substr(0, nul);
  // Blanks are trimmed after the NUL cut, so blanks in front of a NUL go too; an all-blank text
  // becomes empty.
  const size_t last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

// Factors that an XFA label names, in the order they are looked for.
int xfa_factors(std::string_view label) {
  static constexpr struct {
    const char* key;
    int k;
  } kKeys[] = {{"xfa2", 2}, {"xfa3", 3}, {"xfa4", 4}, {"xfa5", 5},
               {",5)", 5},  {",2)", 2},  {",3)", 3},  {",4)", 4}};
  // The first key in table order wins, wherever it stands in the label.
  for (const auto& key : kKeys)
    if (label.find(key.key) != std::string_view::npos) return key.k;
  return 1;
}

// A zero trace gives NaN instead of a division by zero.
double percent(double part, double whole) {
  return whole != 0.0 ? 100.0 * part / whole : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void us2xfa(const double* V, const int& n, double* W, double* out, const int& k) {
  const i64 nn = n, kk = k;
  if (nn < 1 || nn > kMaxOrderLoadings || kk < 1 || kk > nn) return;
  // V + I: its eigenvalues are those of V plus 1.
  for (i64 j = 1; j <= nn; ++j)
    for (i64 i = 1; i <= nn; ++i) W[(j - 1) * nn + (i - 1)] = V[sym_pos(i, j)] + (i == j ? 1.0 : 0.0);
  // Behind the matrix lie n eigenvalues, n x n vector words, d (n), e (2n set aside for its n + 1)
  // and two work vectors of n.
  double* lambda = W + nn * nn;
  const double* Z = W + nn * nn + nn;
  int fault = 0;
  // k is positive here, which makes the solver sort descending, so the first k vectors belong to
  // the largest eigenvalues.
  q7vvev(n, n, k, W, lambda, W + nn * nn + nn, W + 2 * nn * nn + nn, W + 2 * nn * nn + 2 * nn,
         W + 2 * nn * nn + 4 * nn, W + 2 * nn * nn + 5 * nn, fault);
  if (fault != 0) return;
  for (i64 j = 0; j < kk; ++j) lambda[j] -= 1.0;
  for (i64 j = 1; j <= kk; ++j) {
    const double* z = Z + (j - 1) * nn;
    // ss is the shifted eigenvalue's magnitude. For V with diagonal 2 and off-diagonal 1, the
    // shifted root is 4, lambda = 3, ss = 4, and each loading is sqrt(2) sqrt(3/4), about 1.225.
    double ss = 0.0;
    for (i64 i = 0; i < nn; ++i) ss += z[i] * z[i];
    if (ss <= kNullVector) continue;
    double* load = out + nn + (j - 1) * nn;
    // A factor without positive variance to explain loads nothing.
    const double root = lambda[j - 1] > 0.0 ? std::sqrt(lambda[j - 1] / ss) : 0.0;
    for (i64 i = 0; i < nn; ++i) load[i] = z[i] * root;
  }
  // This needs the finished loadings; in the same example psi = 2 - 1.5 = 0.5.
  for (i64 i = 1; i <= nn; ++i) {
    double psi = V[sym_pos(i, i)];
    for (i64 j = 1; j <= kk; ++j) {
      const double l = out[nn + (j - 1) * nn + (i - 1)];
      psi -= l * l;
    }
    out[i - 1] = psi;
  }
}

void q7veig(const double* V, const int& n, double* W, const int& channel, std::string_view model,
            std::string_view label, const double& s) {
  const i64 nn = n;
  if (nn < 1 || nn > kMaxOrderPrint) return;
  const std::string_view name = text_field(model, 12);
  const std::string_view title = text_field(label, 20);
  // For XFA only the leading rows and columns are analysed: n = 6 with a label naming xfa2 leaves
  // order 4.
  const i64 nw = name == "XFA" ? nn - xfa_factors(title) : nn;
  if (nw < 1) return;

  double trace = 0.0;
  for (i64 j = 1; j <= nw; ++j)
    for (i64 i = 1; i <= nw; ++i) {
      const double v = s * V[sym_pos(i, j)];
      // The shift stays out of the trace: s = 2 and a diagonal of 3 store 8 but add 6.
      W[(j - 1) * nn + (i - 1)] = i == j ? v + s : v;
      if (i == j) trace += v;
    }
  const i64 m = std::min<i64>(nw, kMaxPrinted);
  // Columns keep the leading dimension n even when nw is smaller, so the offsets are multiples of
  // n and the solver gets both numbers.
  double* lambda = W + nn * nw;
  double* Z = W + nn * (nw + 1);
  const int order = static_cast<int>(nw), wanted = static_cast<int>(m);
  int fault = 0;
  q7vvev(order, n, wanted, W, lambda, Z, W + nn * (2 * nw + 1), W + nn * (2 * nw + 2),
         W + nn * (2 * nw + 4), W + nn * (2 * nw + 5), fault);
  if (fault != 0) return;
  for (i64 j = 0; j < m; ++j) lambda[j] -= s;
  for (i64 j = 1; j <= m; ++j) {
    double* z = Z + (j - 1) * nn;
    double ss = 0.0;
    for (i64 i = 0; i < nw; ++i) ss += z[i] * z[i];
    if (ss > kNullVector) {
      const double len = std::sqrt(ss);
      for (i64 i = 0; i < nw; ++i) z[i] /= len;
    }
    i64 neg = 0;
    for (i64 i = 0; i < nw; ++i)
      if (z[i] < 0) ++neg;
    // With exactly half the entries negative the first one decides: (-0.7, 0.7) becomes (0.7,
    // -0.7).
    if (2 * neg > nw || (2 * neg == nw && z[0] < 0))
      for (i64 i = 0; i < nw; ++i) z[i] = -z[i];
  }

  q7vchan_line(channel, "");
  TraceLine line;
  line.text(" Eigen Analysis of ").text(name).text(" matrix for ").text(title).put(channel);
  if (nw > kMaxPrinted) {
    double shown = 0.0;
    // With 12 roots, a trace of 50 and 45 in the first ten, the line reports 2 roots and 10
    // percent.
    for (i64 j = 0; j < m; ++j) shown += lambda[j];
    line.I(13, nw - kMaxPrinted)
        .text(" root(s) explaining")
        .F(7, 3, 100.0 - percent(shown, trace))
        .text("% of the trace is/are not reported.")
        .put(channel);
  }
  line.X(1).A(12, "Eigen values");
  for (i64 j = 0; j < m; ++j) line.F(10, 3, lambda[j]);
  line.put(channel);
  line.X(1).A(12, "Percentage");
  for (i64 j = 0; j < m; ++j) line.F(10, 3, percent(lambda[j], trace));
  line.put(channel);
  // Each line holds one variable across the printed vectors; the widths 1 + 6 + 6 match the 1 + 12
  // of the headings, which keeps the columns aligned.
  for (i64 i = 1; i <= nw; ++i) {
    line.X(1).I(6, i).X(6);
    for (i64 j = 1; j <= m; ++j) line.F(10, 4, Z[(j - 1) * nn + (i - 1)]);
    line.put(channel);
  }
}
