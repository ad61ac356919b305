// Solutions of the XFA factor equations.
// Routines: q7vwve, q7vwvq, xfa_folded_solutions.
#include "core/ai/xfa_solutions.h"

#include <cmath>
#include <string>
#include <vector>

#include "core/ai/wv_nodes.h"
#include "core/base/struc_records.h"
#include "core/varstruct/row_server.h"
#include "core/base/messages.h"

namespace {
using i64 = std::int64_t;

constexpr double kLagrangePivot = 1e-10;
constexpr double kNegligible = 1e-20;
constexpr double kTakeAtOnce = double(0.001f);
constexpr int kTraceChannel = 19;

// Symmetric elimination of a sparse A^-1 (rows of its lower triangle,
// ascending columns, each ending with its diagonal) from the last row to
// the first, the ncol columns of B (column j at B + j*n) carried along;
// then B holds X with A^-1 X = B. The rows live as linked nodes 1..nfree:
// row r starts at start[r] and its chain ends with its diagonal (next 0).
// Returns false, with B unchanged, when the rows and the fill need more
// than nfree nodes.
bool solve_sparse(i64 n, const int* rstart, const int* cols, const double* vals, double* B, i64 ncol,
                  wv::Nodes nd, i64 nfree) {
  std::vector<i64> start(std::size_t(n) + 1, 0);
  std::vector<double> rho(std::size_t(n) + 1, 0.0);
  i64 last = 0;
  for (i64 r = 1; r <= n; ++r) {
    const i64 from = rstart[r - 1] + 1, to = r < n ? rstart[r] : INT64_MAX;
    i64 prev = 0;
    bool diag = false;
    for (i64 q = from; q <= to; ++q) {
      const i64 c = cols[q - 1];
      if (c < 1 || c > r) continue;
      if (last >= nfree) return false;
      nd.set(++last, c, 0, vals[q - 1]);
      if (prev == 0) start[std::size_t(r)] = last;
      else nd.set_next(prev, last);
      prev = last;
      if (c == r) {
        diag = true;
        break;
      }
    }
    if (!diag) {  // an empty diagonal is held as a zero
      if (last >= nfree) return false;
      nd.set(++last, r, 0, 0.0);
      if (prev == 0) start[std::size_t(r)] = last;
      else nd.set_next(prev, last);
    }
  }
  // The elimination works on a copy of B so that a failure leaves it as it was.
  std::vector<double> X(B, B + n * ncol);
  auto col = [&](i64 j) { return X.data() + j * n; };
  std::vector<i64> ec;
  std::vector<i64> en;
  for (i64 r = n; r >= 1; --r) {
    ec.clear();
    en.clear();
    i64 d = start[std::size_t(r)];
    for (; nd.next(d) > 0; d = nd.next(d)) {
      ec.push_back(nd.key(d));
      en.push_back(d);
    }
    const double piv = nd.value(d);
    if (r == 1) {
      rho[1] = std::fabs(piv) > kLagrangePivot ? 1.0 / piv : 0.0;
      break;
    }
    double rr = 0.0;
    if (std::fabs(piv) < kLagrangePivot) {
      q7verror(" CANNOT handle Lagrange equations in sparse Ainverse", 3);
      TraceLine().text("Lagrange? Error in").I(8, r).I(8, n).G(14, 6, piv).put(kTraceChannel);
    } else {
      rr = 1.0 / piv;
    }
    rho[std::size_t(r)] = rr;
    for (std::size_t i = 0; i < ec.size(); ++i) {
      const double ai = nd.value(en[i]);
      if (std::fabs(ai) < kNegligible) {
        nd.set_value(en[i], 0.0);
        continue;
      }
      const i64 ci = ec[i];
      for (i64 j = 0; j < ncol; ++j) col(j)[ci - 1] -= ai * rr * col(j)[r - 1];
      // Row ci gains -rho a_i a_j at (ci, cj), cj <= ci, in ascending cj.
      i64 at = start[std::size_t(ci)];
      for (std::size_t j = 0; j <= i; ++j) {
        const double aj = nd.value(en[j]);
        const double v = -rr * ai * aj;
        const i64 cj = ec[j];
        while (nd.key(at) < cj) at = nd.next(at);
        if (nd.key(at) == cj) {
          nd.add_value(at, v);
        } else if (ai * aj != 0.0) {
          if (last >= nfree) return false;
          nd.copy(++last, at);
          nd.set(at, cj, last, v);
        }
      }
    }
  }
  for (i64 j = 0; j < ncol; ++j) col(j)[0] *= rho[1];
  for (i64 r = 2; r <= n; ++r) {
    const double rr = rho[std::size_t(r)];
    for (i64 j = 0; j < ncol; ++j) {
      double x = col(j)[r - 1];
      for (i64 k = start[std::size_t(r)]; nd.next(k) > 0; k = nd.next(k)) x -= nd.value(k) * col(j)[nd.key(k) - 1];
      col(j)[r - 1] = rr * x;
    }
  }
  std::copy(X.begin(), X.end(), B);
  return true;
}

// Dense solve of the packed lower triangle of A^-1 with the columns of B.
// A pivot below 1e-10 is exchanged with a later row whose element in its
// column exceeds 1e-10 and whose diagonal is the largest seen (taken at once
// when both pass 0.001); a pivot that stays small has reciprocal 0.
void solve_dense(i64 n, const double* packed_rows, double* B, i64 ncol) {
  std::vector<double> A(std::size_t(n * n));
  auto a = [&](i64 i, i64 j) -> double& { return A[std::size_t((i - 1) * n + (j - 1))]; };
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) a(i, j) = a(j, i) = packed_rows[i * (i - 1) / 2 + j - 1];
  auto b = [&](i64 i, i64 j) -> double& { return B[std::size_t(j * n + (i - 1))]; };
  std::vector<double> rho(std::size_t(n) + 1, 0.0);
  for (i64 k = 1; k <= n; ++k) {
    if (std::fabs(a(k, k)) < kLagrangePivot) {
      i64 best = 0;
      double bd = 0.0;
      for (i64 r = k + 1; r <= n; ++r) {
        if (std::fabs(a(r, k)) <= kLagrangePivot || std::fabs(a(r, r)) <= bd) continue;
        best = r;
        bd = std::fabs(a(r, r));
        if (bd > kTakeAtOnce && std::fabs(a(r, k)) > kTakeAtOnce) break;
      }
      if (best > 0) {
        for (i64 c = 1; c <= n; ++c) std::swap(a(k, c), a(best, c));
        for (i64 j = 0; j < ncol; ++j) std::swap(b(k, j), b(best, j));
      }
    }
    const double piv = a(k, k);
    const double rk = std::fabs(piv) < kLagrangePivot ? 0.0 : 1.0 / piv;
    rho[std::size_t(k)] = rk;
    if (rk == 0.0) continue;
    for (i64 r = k + 1; r <= n; ++r) {
      const double f = a(r, k) * rk;
      if (f == 0.0) continue;
      for (i64 c = k; c <= n; ++c) a(r, c) -= f * a(k, c);
      for (i64 j = 0; j < ncol; ++j) b(r, j) -= f * b(k, j);
    }
  }
  for (i64 k = n; k >= 1; --k)
    for (i64 j = 0; j < ncol; ++j) {
      double x = b(k, j);
      for (i64 c = k + 1; c <= n; ++c) x -= a(k, c) * b(c, j);
      b(k, j) = rho[std::size_t(k)] * x;
    }
}

}  // namespace

int q7vwve(double* s, const double* W, velmor::Int32Slots IW, const std::int64_t& K, const int& nfrom,
           const int& nto, const std::int64_t& off, velmor::Int32Slots iord, const double* folded) {
  if (nto <= nfrom) return 0;
  auto first_of = [&](i64 k) { return i64(IW.get(2 * (k - 1))); };
  auto second_of = [&](i64 k) { return i64(IW.get(2 * (k - 1) + 1)); };
  auto equation_at = [&](i64 q) { return i64(iord.get(2 * (q - 1) + 1)); };
  i64 first = 0, errors = 0;
  for (i64 q = i64(nfrom) + 1; q <= nto; ++q) {
    const i64 e = second_of(off + q);
    if (first_of(e) != 0) {
      if (first > 0) ++errors;
      continue;
    }
    if (q > 1 && e == second_of(off + q - 1)) continue;
    if (first == 0) first = q;
    double x = W[K + e - 1];
    for (i64 m = 1; e - m >= 1; ++m) {
      const i64 c = first_of(e - m);
      if (c < 1 || c > q || (c >= first && folded == nullptr)) break;
      x -= W[K + e - m - 1] * (c < first ? s[equation_at(c) - 1] : folded[equation_at(c) - 1]);
      if (c == q) break;
    }
    s[equation_at(q) - 1] = x;
  }
  if (errors > 0) {
    q7vcormsg("Q7VWVE XFA Equation order error.", 3);
    return 1;
  }
  return 0;
}

int q7vwvq(double* u, const double* scratch, double* B, const int& mode, const std::int64_t& dp,
           const std::int64_t& levels, const int& dx, double* nodes, const std::int64_t& nfree,
           const int& model, const int* lcainv, const int* llainv, const double* ainv,
           const double* xfapar, const int& p, int& ifault) {
  if (p < 1 || dp < 1 || levels < 1 || dx < 1 || model >= 0) return 0;
  std::vector<int> zero;
  for (int i = 1; i <= p; ++i)
    if (xfapar[i - 1] == 0.0) zero.push_back(i);
  if (zero.empty()) return 0;
  const i64 N = i64(dx) * dp * levels, ncol = i64(zero.size()) * levels;
  // Position in u of element a (1..dp) of column (variable i, level m).
  auto at = [&](int i, i64 m, i64 a) {
    return mode == 1 ? (i - 1) * (N / dx) + (m - 1) * dp + (a - 1)
                     : ((a - 1) * levels + (m - 1)) * dx + (i - 1);
  };
  for (std::size_t z = 0; z < zero.size(); ++z)
    for (i64 m = 1; m <= levels; ++m)
      for (i64 a = 1; a <= dp; ++a) B[(i64(z) * levels + m - 1) * dp + a - 1] = scratch[at(zero[z], m, a)];

  const KnownEntry ent = known_entry(lcainv, -model);
  const i64 n = ent.rows, vstart = ent.vstart, istart = ent.istart;
  const int type = ent.type;
  if (n != dp) return 0;
  if (type == 7 && istart > 0) {
    if (!solve_sparse(n, llainv + istart - 1, llainv + istart - 1 + n, ainv + vstart - 1, B, ncol,
                      wv::Nodes(nodes), nfree))
      return q7vflt(ifault, kFaultXfaKnownFill);
  } else if (type == 9) {
    solve_dense(n, ainv + vstart - 1, B, ncol);
  }
  for (std::size_t z = 0; z < zero.size(); ++z)
    for (i64 m = 1; m <= levels; ++m)
      for (i64 a = 1; a <= dp; ++a) u[at(zero[z], m, a)] = B[(i64(z) * levels + m - 1) * dp + a - 1];
  return 0;
}

void xfa_folded_solutions(const double* s, double* folded, const int& neq, const int& nfact, const int* nlfact,
                          const int* submds, const int& submod, const int* tyfact, const int* struc,
                          const int& lstruc, const int& nstruc, const double* gamma) {
  for (i64 e = 0; e < neq; ++e) folded[e] = 0.0;
  i64 o = 1;
  for (int t = 1; t <= nfact; o += nlfact[t - 1] > 0 ? nlfact[t - 1] : 0, ++t) {
    const int ty = tyfact[t - 1];
    if (ty <= 10000 || (submds[t - 1] > 0 && submds[t - 1] != submod)) continue;
    const int X = ty / 10000, s1 = ty % 10000;
    if (X < 2 || s1 < 1 || s1 + X - 1 > nstruc) continue;
    const int* first = struc_record(struc, lstruc, s1);
    const int* last = struc_record(struc, lstruc, s1 + X - 1);
    const int* xr = first[2] == kXfaCode && first[6] > 0 ? first : (last[2] == kXfaCode && last[6] > 0 ? last : nullptr);
    if (xr == nullptr || xr[3] < 1) continue;
    i64 N = 1;
    for (int j = 0; j < X; ++j) N *= field(struc, lstruc, s1 + j, 1);
    const i64 dx = xr[0], nf = xr[5], p = dx - nf, levels = N / dx;
    if (p < 1 || nf < 1 || o + N > neq) continue;
    const double* A = gamma + xr[3] - 1;
    const bool slowest = xr == first;
    // Equation of position x (1..dx) at level l (1..levels).
    auto eq = [&](i64 x, i64 l) { return slowest ? o + (x - 1) * levels + l : o + (l - 1) * dx + x; };
    for (i64 i = 1; i <= p; ++i) {
      if (A[i - 1] != 0.0) continue;
      for (i64 l = 1; l <= levels; ++l) {
        double u = 0.0;
        for (i64 m = 1; m <= nf; ++m) u += A[p + (m - 1) * p + i - 1] * s[eq(p + m, l) - 1];
        folded[eq(i, l) - 1] = u;
      }
    }
  }
}
