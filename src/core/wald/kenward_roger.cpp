// Kenward-Roger denominator df of the Wald table.
// Routines: kenext, incrki, kr_scale_df, q7vkwd.
#include "core/wald/kenward_roger.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/linalg/dense_kernels.h"
#include "core/varstruct/structure_kernels.h"
#include "core/wald/conditional_tests.h"
#include "core/wald/stratum_variance.h"

namespace {

using packed::i64;
using packed::pos;
using packed::sym_pos;

// Computes the Kenward-Roger scale factor and denominator df for the Wald F of the tested fixed
// terms. q7vkwd lists the variance parameters and gets a covariance derivative for each, either
// from derivative blocks or as a difference quotient of matrices inverted by stored_inverse. It
// then takes the terms in model order, cuts out their blocks with kenext, sums weighted traces
// into A1 and A2 and passes these to kr_scale_df. In the analytic case the working covariance is
// reduced from term to term, so the terms cannot be taken in another order.
constexpr int kNameLen = 48;
constexpr int kMaxParams = 100;

// The term's name, trailing blanks removed.
std::string term_name(const char* names, const int* nameidx, int t) {
  // nameidx counts name slots from one; a missing table or an index below 1 gives an empty name,
  // so a warning can still be written.
  if (!names || !nameidx || nameidx[t - 1] < 1) return std::string();
  std::string s(names + i64(nameidx[t - 1] - 1) * kNameLen, kNameLen);
  const auto e = s.find_last_not_of(' ');
  s.erase(e == std::string::npos ? 0 : e + 1);
  if (const auto z = s.find('\0'); z != std::string::npos) s.erase(z);
  return s;
}

void store_warning(const char* text, const std::string& name) { q7verror(std::string(text) + name, 2); }

// Generalized inverse in place of the packed matrix a of order n; the count
// of singular pivots.
int invert_block(double* a, int n) {
  std::vector<double> w(std::size_t(packed::size(n)) + 2 * std::size_t(n) * (n + 1), 0.0);
  std::copy(a, a + packed::size(n), w.begin());
  std::vector<int> pivot(std::size_t(n) + 1), rowlist(std::size_t(n) + 1);
  // mode goes in as the request and comes back as the count of singular pivots, which is why it is
  // a local variable and the return value.
  int mode = kSmiGeneralized, order = n, negpiv = 0;
  double ld = 0.0;
  q7vsmi(w.data(), 0, packed::size(n), ld, velmor::Int32Slots(pivot.data()), velmor::Int32Slots(rowlist.data()),
         mode, order, negpiv);
  std::copy(w.begin(), w.begin() + packed::size(n), a);
  return mode;
}

// The inverse of rows 2..last of the stored matrix M (packed order c), in
// place, one row at a time on the inverse of the rows before it: each row
// of the stored form holds its values in the Schur complement left once
// the rows after it are eliminated. Rows whose fitted diagonal in A is
// below 1e-25 are zero; in mode 1 the elements of a row in the columns of
// earlier terms are multiplied by the mask, in mode 2 those before the
// row's term are zeroed.
void stored_inverse(double* M, const double* A, int c, int last, int mode, const int* nlfact, int T,
                    const int* pattern, int ldpat, std::vector<double>& mask, std::vector<double>& u) {
  if (c < 2) return;
  M[pos(2, 1)] = 0.0;
  if (mode == 1) std::fill(mask.begin(), mask.end(), 1.0);
  // Row 2 has no rows before it, so its inverse is a plain reciprocal. If its fitted diagonal
  // vanishes, the whole column is cleared so that later rows draw nothing from it.
  if (std::fabs(A[pos(2, 2)]) < 1e-10) {
    for (i64 i = 2; i <= c; ++i) M[pos(i, 2)] = 0.0;
  } else {
    M[pos(2, 2)] = 1.0 / M[pos(2, 2)];
  }
  // Term of each row and the first row of each term.
  std::vector<int> term_of(std::size_t(c) + 1, 0), first_of(std::size_t(T) + 2, 0);
  {
    // Row 1 is the response, so term 1 starts at row 2. Sizes 1 and 3 give first rows 2 and 3,
    // with rows 3..5 belonging to term 2.
    i64 o = 1;
    for (int t = 1; t <= T; ++t) {
      first_of[std::size_t(t)] = int(o + 1);
      for (i64 k = 1; k <= nlfact[t - 1] && o + k <= c; ++k) term_of[std::size_t(o + k)] = t;
      o += nlfact[t - 1];
    }
  }
  int open = term_of[2];
  for (i64 i = 3; i <= last; ++i) {
    const int t = term_of[std::size_t(i)];
    // The mask changes only when a row opens a new term. Each earlier term with a zero pattern
    // entry clears the columns from 1 to its own last row, and a cleared column stays cleared
    // until the next call sets the mask back to 1.
    if (mode == 1 && t != open && t > 0) {
      for (int v = 1; v < t; ++v) {
        const int f = first_of[std::size_t(v)];
        if (f < 1 || f > c || mask[std::size_t(f - 1)] == 0.0) continue;
        if (pattern[i64(t - 1) * ldpat + (v - 1)] != 0) continue;
        const i64 lastv = f - 1 + nlfact[v - 1];
        for (i64 k = 1; k <= std::min<i64>(lastv, c); ++k) mask[std::size_t(k - 1)] = 0.0;
      }
    }
    if (t > 0) open = t;
    if (std::fabs(A[pos(i, i)]) < 1e-25) {
      for (i64 j = 1; j <= i; ++j) M[pos(i, j)] = 0.0;
      // The column goes as well, so that later rows get no contribution from this one.
      for (i64 j = i + 1; j <= c; ++j) M[pos(j, i)] = 0.0;
      continue;
    }
    const i64 start = t > 0 ? first_of[std::size_t(t)] : i;
    for (i64 j = 1; j < start; ++j) M[pos(i, j)] = mode == 1 ? M[pos(i, j)] * mask[std::size_t(j - 1)] : 0.0;
    const double d = M[pos(i, i)];
    if (d == 0.0) {
      for (i64 j = 1; j <= i; ++j) M[pos(i, j)] = 0.0;
      continue;
    }
    for (i64 j = 2; j < i; ++j) u[std::size_t(j)] = 0.0;
    for (i64 j = 2; j < i; ++j) {
      // Bordering step: with v = -row / d, u becomes the inverse so far times v. Example: stored
      // pivot 2 in row 2 gives 0.5; row 3 with element 1 and d = 4 has v = -0.25, u = -0.125 and
      // diagonal 0.25 + 0.03125 = 0.28125, the inverse of the matrix with rows (2.25, 1) and (1,
      // 4).
      const double vj = -M[pos(i, j)] / d;
      if (vj == 0.0) continue;
      for (i64 l = 2; l < i; ++l) u[std::size_t(l)] += M[sym_pos(l, j)] * vj;
    }
    double diag = 1.0 / d;
    // This still reads the stored row, so the diagonal has to be finished before u is written over
    // that row.
    for (i64 j = 2; j < i; ++j) diag += (-M[pos(i, j)] / d) * u[std::size_t(j)];
    M[pos(i, 1)] = 0.0;
    for (i64 j = 2; j < i; ++j) M[pos(i, j)] = u[std::size_t(j)];
    M[pos(i, i)] = diag;
  }
}

}  // namespace

// Renumbers the diagonal block that follows row s from one: with s = 3 and n = 2, M(4,4), M(5,4)
// and M(5,5) become B(1,1), B(2,1) and B(2,2).
void kenext(const double* M, const int& s, const int& n, double* B) {
  for (i64 k = 1; k <= n; ++k)
    for (i64 j = 1; j <= k; ++j) B[pos(k, j)] = M[pos(s + k, s + j)];
}

// Forms rows s + 1..s + n of S D S in two steps, first V = D S for the term's columns, then S V.
// Only those rows of P change, and within them only the columns of the term can become nonzero,
// which is the part kenext reads afterwards.
void incrki(double* P, const double* D, const int& s, const int& c, const int& n, double* V, const double* S) {
  std::fill(V, V + i64(c) * n, 0.0);
  // With s = 3 and n = 2 these are packed elements 6..14, rows 4 and 5 in full.
  for (i64 q = packed::size(s); q < packed::size(i64(s) + n); ++q) P[q] = 0.0;
  i64 f = 0;
  // Leading rows with a zero diagonal in S are passed over and stay zero in P; if the whole term
  // is like that, the cleared rows are the result.
  for (i64 k = s + 1; k <= s + n; ++k)
    if (S[pos(k, k)] != 0.0) {
      f = k;
      break;
    }
  if (f == 0) return;
  auto Vat = [&](i64 i, i64 t) -> double& { return V[(t - s - 1) * c + (i - 1)]; };
  for (i64 i = 1; i <= c; ++i)
    for (i64 j = 1; j <= c; ++j) {
      const double dij = D[sym_pos(i, j)];
      if (dij == 0.0) continue;
      for (i64 t = f; t <= s + n; ++t) Vat(i, t) += dij * S[sym_pos(j, t)];
    }
  for (i64 t1 = f; t1 <= s + n; ++t1)
    for (i64 t2 = f; t2 <= t1; ++t2) {
      double sum = 0.0;
      for (i64 i = 1; i <= c; ++i) sum += S[sym_pos(i, t1)] * Vat(i, t2);
      P[pos(t1, t2)] = sum;
    }
}

// Matches the first two moments of the scaled statistic to an F distribution. For l = 1 and A1 =
// A2 = 0.1: g = -1, B = 0.35, a2 = e = 0.9, a3 = 0.8, rho = 1.1875 and a = -0.1875, so m = 4 + 3 /
// 0.1875 = 20 and lambda = 1, provided nu_res is at least 20.
bool kr_scale_df(double A1, double A2, int l, double nu_res, double nu, double& lambda, double& m) {
  lambda = 1.0;
  m = nu;
  const double el = l;
  if (!(std::fabs(A2) > 1e-10)) return false;
  const double g = ((el + 1.0) * A1 - (el + 4.0) * A2) / (el + 2.0) / A2;
  const double den = 3.0 * el + 2.0 * (1.0 - g);
  if (!(std::fabs(den) > 1e-10)) return false;
  const double c1 = g / den, c2 = (el - g) / den, c3 = (el + 2.0 - g) / den;
  const double e = 1.0 - A2 / el;
  const double B = (A1 + 6.0 * A2) / (2.0 * el);
  const double a3 = 1.0 - B * c3;
  double a = 1.0, mm = m;
  // A vanishing a3 or a2 sends the variance to infinity, and the df formula then tends to its
  // limit of 4.
  if (std::fabs(a3) <= 1e-10) {
    mm = 4.0;
  } else {
    const double a2 = 1.0 - B * c2;
    // The factor e * e / (a2 * a2) equals 1 in this case and is left out, which avoids 0 / 0 when
    // both vanish. One-df tests with A1 = A2 come this way, and the df is capped at the residual
    // df.
    if (std::fabs(std::fabs(a2) - e) <= 1e-10) {
      const double rho = (B * c1 + 1.0) / el / a3;
      a = 1.0 - el * rho;
      mm = std::min(nu_res, 4.0 - (el + 2.0) / a);
    } else if (std::fabs(a2) <= 1e-10) {
      mm = 4.0;
    } else {
      const double rho = e * e * (B * c1 + 1.0) / el / (a2 * a2) / a3;
      a = 1.0 - el * rho;
      mm = 4.0 - (el + 2.0) / a;
    }
  }
  // A false return can still leave m changed, when a is nearly zero but mm is finite; lambda is 1
  // in that case.
  if (std::isfinite(mm)) m = mm;
  if (!(std::fabs(a) > 1e-10) || !std::isfinite(mm)) return false;
  // The mean of an F variable exists only above 2 denominator df, so at or below that the factor
  // stays 1.
  const double lam = mm - 2.0 > 1e-10 ? e * mm / (mm - 2.0) : 1.0;
  if (!std::isfinite(lam)) {
    m = nu;
    return false;
  }
  lambda = lam;
  return true;
}

// Returns early with denDF = 0 when there are too many parameters or rwork is too short, and
// ddfTable is then not written. denDF = 1 on entry selects difference quotients, so it is read
// before it can be reset.
void q7vkwd(const double* /*ddf0*/, const double* D, const int& L, const int& q, const double* gamma,
            double* waldF, const int& mode, double* pairs, const double* A, double* work, double* P,
            double* rwork, const std::int64_t& N, const double* /*ssq*/, const int* ndf, const int& nures,
            const int& nfact, const int& nfactd, const int* submds, const int& submod, const int* nameidx,
            const int* nlfact, const int& neqdf, const int& neqd, const double* W, const int& r,
            const double& sigma2, const char* names, int* iwork, const int& debug, const int& unit,
            const int& /*report*/, const void* /*unused33*/, int& denDF, const void* /*unused35*/,
            const int& modelint, const void* /*unused37*/, double* ddfTable, const double& dpmv, const int& s,
            const int* pattern, const void* /*unused42*/, const int& ldpat, const double& h, double* strat,
            int /*namelen*/) {
  const int c = neqd;
  const bool numerical = denDF == 1;
  const bool dbg = (debug & 1) != 0 && q7vchan_on(unit);
  auto col = [&](double* base, i64 k) { return base + (k - 1) * i64(L); };
  auto ccol = [&](const double* base, i64 k) { return base + (k - 1) * i64(L); };

  // Tested terms: those wholly inside the dense block.
  int T = 0;
  {
    i64 sum = 0;
    for (int u = 1; u <= nfactd; ++u) {
      sum += nlfact[u - 1];
      // The strict comparison leaves room for the response row: c = 5 with sizes 1, 3 and 2 has
      // running sums 1, 4 and 6, so T = 2.
      if (sum < c) T = u;
      else break;
    }
  }
  if (r > kMaxParams) {
    denDF = 0;
    return;
  }
  if (r <= 1) {
    for (int t = 1; t <= T; ++t) {
      ddfTable[2 * (t - 1)] = 1.0;
      ddfTable[2 * (t - 1) + 1] = double(nures);
    }
    return;
  }

  // Used-parameter list (at most r + 1 <= 101 entries). List position i is
  // row i of W, so a parameter that was not run (fixed, or held at its
  // boundary) keeps its place and gets a zero derivative below.
  std::vector<int> list;
  list.reserve(std::size_t(kMaxParams) + 1);
  // q stands for the unperturbed fit. It goes first so that its inverse exists before a quotient
  // needs it, and is taken off again after the loop to bring list positions back in line with the
  // rows of W.
  if (numerical) list.push_back(q);
  for (int k = 1; k <= q - 1; ++k) {
    const double g = gamma[k - 1];
    if (g == dpmv) continue;
    if (g == 0.0 && !(modelint <= 1 && k + nfactd > nfact)) continue;
    if (int(list.size()) >= kMaxParams + (numerical ? 1 : 0)) {
      denDF = 0;
      return;
    }
    list.push_back(k);
  }
  // Counted before the list is padded with q; the padding makes later reads up to position r
  // valid.
  const int real_entries = int(list.size());
  while (int(list.size()) < r + 1) list.push_back(q);

  const i64 hoff = i64(L) + 2 * i64(r) + packed::size(r);
  if (N < hoff + i64(c) * c) {
    denDF = 0;
    return;
  }
  double* area = rwork + hoff;  // c x c products, then the term blocks

  std::copy(A, A + L, work);
  for (i64 i = 1; i <= c; ++i) work[pos(i, 1)] = 0.0;

  // Derivative matrices of the covariance.
  std::vector<double> mask(std::size_t(c), 1.0), u(std::size_t(c) + 1, 0.0);
  const int nderiv = std::min(r + 1, real_entries);
  if (!numerical) {
    for (int p = 1; p <= nderiv; ++p) {
      const int k = list[std::size_t(p - 1)];
      if (k == q) continue;
      // The scale's derivative is the covariance over sigma2. It is stored undivided, and the
      // division follows when the traces are formed.
      if (k == s) std::copy(work, work + L, col(P, k));
      else q7vvaa(col(P, k), work, ccol(D, p), area, c);
    }
  } else {
    // The base column first, then each parameter's difference quotient.
    for (int p = 1; p <= nderiv; ++p) {
      const int k = list[std::size_t(p - 1)];
      double* Pk = col(P, k);
      // No run, or a zero value whose run was not perturbed: no difference
      // quotient to form.
      if (ccol(D, k)[0] == dpmv || (k != s && k < q && gamma[k - 1] == 0.0)) {
        // A zero derivative keeps the parameter's place in the list, adds nothing to the traces,
        // and avoids dividing by h times zero.
        std::fill(Pk, Pk + L, 0.0);
        continue;
      }
      std::copy(ccol(D, k), ccol(D, k) + L, Pk);
      stored_inverse(Pk, A, c, std::min(neqdf, c), mode, nlfact, T, pattern, ldpat, mask, u);
      if (k != s && k < q) {
        const double* Pq = col(P, q);
        // The step is relative to the parameter: h = 0.01 and gamma = 2 give a divisor of 0.02.
        // The scale's own column is left as an inverse and not differenced.
        const double scale = h * gamma[k - 1];
        for (i64 z = 0; z < L; ++z) Pk[z] = (Pk[z] - Pq[z]) / scale;
      }
    }
    list.erase(list.begin());
  }
  const int used = std::min(r, numerical ? real_entries - 1 : real_entries);

  if (s > 0 && int(list.size()) >= r && list[std::size_t(r - 1)] == s && (mode == 2 || numerical))
    stratumv(W, r, list.data(), gamma, q - 1, sigma2, nfactd, nfact, submds, submod, strat, rwork, iwork, unit, 0);

  // The derivatives used a covariance without its response column; the term loop starts again from
  // the full matrix.
  std::copy(A, A + L, work);

  std::vector<double> TRA(std::size_t(kMaxParams) + 2, 0.0);
  int previous = 0;
  i64 o = 1;
  for (int t = 1; t <= T; o += nlfact[t - 1], ++t) {
    const int nt = nlfact[t - 1], l = ndf[t - 1];
    // A term without numerator df is passed over, and previous still names the last term that was
    // worked on.
    if (l == 0) continue;
    const std::string name = term_name(names, nameidx, t);
    if (!numerical) {
      if (mode == 1) {
        // Reductions pile up in work. If this term needs a term that the previous one had removed,
        // the removal cannot be continued from, so work goes back to A before the unwanted terms
        // are taken out.
        bool restore = false;
        for (int v = 1; v <= T && previous > 0; ++v)
          if (pattern[i64(t - 1) * ldpat + (v - 1)] >= 1 && pattern[i64(previous - 1) * ldpat + (v - 1)] == 0)
            restore = true;
        if (restore) std::copy(A, A + L, work);
        i64 ov = 1;
        for (int v = 1; v <= T; ov += nlfact[v - 1], ++v)
          if (pattern[i64(t - 1) * ldpat + (v - 1)] == 0)
            velmor::q7vkdr(work, L, int(c), int(ov + 1), int(ov + nlfact[v - 1]));
      } else if (t >= 2) {
        // Rows 2..o are those of the earlier terms, so the terms before t are removed, including
        // skipped ones.
        velmor::q7vkdr(work, L, int(c), 2, int(o));
      }
      // The covariance has changed for this term, so the derivative columns are rebuilt from it. D
      // goes by list position p, P by parameter number k.
      std::copy(work, work + L, col(P, q));
      for (int p = 1; p <= used; ++p) {
        const int k = list[std::size_t(p - 1)];
        if (k == q) continue;
        if (k == s) std::copy(work, work + L, col(P, s));
        else incrki(col(P, k), ccol(D, p), int(o), c, nt, area, work);
      }
    }
    previous = t;
    const i64 tri = packed::size(nt), sq = i64(nt) * nt, slot = i64(nt) * (nt + 1);
    if (N < hoff + tri) {
      denDF = 0;
      return;
    }
    double* theta = area;
    kenext(col(P, q), int(o), nt, theta);
    bool failed = false;
    if (nt == 1) {
      if (theta[0] < 1e-20) {
        if (dbg) TraceLine().text("KNWD296 ").G(14, 6, theta[0]).put(unit);
        store_warning("Scale problem calculating DenDF for ", name);
      } else {
        theta[0] = 1.0 / theta[0];
      }
    } else if (nt - l < invert_block(theta, nt)) {
      failed = true;
    }
    double A1 = 0.0, A2 = 0.0;
    double* block = theta + tri;
    double* tps = block + tri;
    for (int i = 1; i <= used && !failed; ++i) {
      const int k = list[std::size_t(i - 1)];
      if (k == q) continue;
      // theta and block take tri words each, then every listed parameter takes one slot. For nt =
      // 3 and i = 2 that is 12 + 24 = 36 words past hoff.
      if (N < hoff + 2 * tri + slot * i) {
        denDF = 0;
        return;
      }
      kenext(col(P, k), int(o), nt, block);
      double* TPi = tps + slot * (i - 1);
      // The products stay in their slots because each later parameter needs those of the
      // parameters before it for its cross traces.
      q7vvab(TPi, theta, block, nt);
      if (k == s)
        for (i64 z = 0; z < sq; ++z) TPi[z] /= sigma2;
      double tr = 0.0;
      for (i64 a = 0; a < nt; ++a) tr += TPi[a * nt + a];
      TRA[i] = tr;
      for (int j = 1; j <= i; ++j) {
        if (list[std::size_t(j - 1)] == q) continue;
        // Only the lower triangle is visited, so off-diagonal pairs count twice. W is read by list
        // position.
        const double f = j < i ? 2.0 : 1.0, wij = W[pos(i, j)];
        const double* TPj = tps + slot * (j - 1);
        double tt = 0.0;
        for (i64 a = 0; a < nt; ++a)
          for (i64 b = 0; b < nt; ++b) tt += TPi[b * nt + a] * TPj[a * nt + b];
        // A1 sums products of traces and A2 traces of products. For a one-row term the two are
        // equal, which leads to the special case in kr_scale_df.
        A1 += f * wij * TRA[i] * TRA[j];
        A2 += f * wij * tt;
      }
    }
    if (dbg) TraceLine().text("A1 A2").G(14, 6, A1).G(14, 6, A2).put(unit);
    // These values stand if the block could not be inverted; otherwise kr_scale_df sets its own,
    // even when it reports failure, and a warning names the term.
    double lambda = 1.0, m = double(nures) - used;
    if (failed || !kr_scale_df(A1, A2, l, double(nures), double(nures) - used, lambda, m)) {
      if (failed) lambda = 1.0, m = double(nures) - used;
      store_warning("Rounding errors calculating DenDF for ", name);
    }
    pairs[2 * (t - 1)] = lambda;
    pairs[2 * (t - 1) + 1] = m;
    waldF[i64(mode + 1) * nfactd + (t - 1)] = m;
  }
  // Covers all nfactd terms, so a term that was passed over shows whatever the caller had put in
  // pairs.
  std::copy(pairs, pairs + 2 * i64(nfactd), ddfTable);
}
