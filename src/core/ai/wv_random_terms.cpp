// Working variates of the random terms.
// Routines: q7vwvg.
#include "core/ai/wv_random_terms.h"

#include <cmath>
#include <cstdlib>

#include "core/ai/wv_block_product.h"
#include "core/ai/wv_lists.h"
#include "core/ai/wv_structures.h"
#include "core/ai/xfa_solutions.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/linalg/node_view.h"
#include "core/varstruct/row_server.h"

namespace {

using wv::i64;

constexpr int kScaledIdentityMax = 10000;  // term codes up to this are scaled identities

// rec is counted from 0, so rec[2] is field 3 of the record (the model code) and rec[6] is field
// 7.
bool xfa_with_factor_equations(const int* rec) { return rec[2] == kXfaCode && rec[6] > 0; }

// The term's share of log|G|: each structure's log-determinant times the
// levels of the others, those of a known matrix with rank deficiency r
// (the last such structure, Y) counting d(Y) - r of its levels.
double term_logdet(const int* struc, int lstruc, int s1, int X, i64 N, const double* strucld,
                   const int* lcainv) {
  int Y = 0;
  i64 r = 0;
  for (int j = 0; j < X; ++j) {
    const int* rec = struc_record(struc, lstruc, s1 + j);
    // A negative model code names a known matrix: code -c takes the c-th group of five integers in
    // lcainv, whose last word is the rank deficiency. Code -3 reads lcainv[14].
    if (rec[2] < 0 && lcainv[5 * i64(-i64(rec[2]) - 1) + 4] > 0) {
      Y = s1 + j;
      r = lcainv[5 * i64(-i64(rec[2]) - 1) + 4];
    }
  }
  if (Y != 0 && X == 1) return strucld[s1 - 1];
  const i64 dY = Y != 0 ? field(struc, lstruc, Y, 1) : 1;
  double sum = 0.0;
  for (int j = 0; j < X; ++j) {
    const int sj = s1 + j;
    const i64 d = field(struc, lstruc, sj, 1);
    i64 mult;
    // Each log-determinant counts once per combination of the other structures' levels. With a
    // deficient Y, N = 30, d(Y) = 10, r = 1 and another structure of dimension 3, Y counts 3 times
    // and the other (3 * 9) / 3 = 9 times. The product is formed before the division, which keeps
    // the division exact.
    if (Y == 0) mult = N / d;
    else if (sj == Y) mult = N / dY;
    else mult = ((N / dY) * (dY - r)) / d;
    sum += double(mult) * strucld[sj - 1];
  }
  return sum;
}

int xfa_fault(int& ifault, const char* first, const char* second = nullptr) {
  q7verror(first, 3);
  if (second) q7verror(second, 3);
  return q7vflt(ifault, kFaultXfaTerm);
}

}  // namespace

// One pass over the term table. Scaled identities are written straight into the lists; direct
// products go through q7vwvr, once for ordinary terms and twice for XFA terms, with q7vwvf
// rebuilding the solutions in between. The order matters because both calls read the same
// solutions, which are changed in place.
int q7vwvg(wv::Nodes area, std::int64_t& LAST, const std::int64_t& MAXNODE, velmor::Int32Slots wvmap,
           const int& nfact, const int* nlfact, const int* submds, const int& submod,
           const double* gamma, const int* tyfact, double* solutions, const std::int64_t& H,
           const int* struc, const int& lstruc, const int& nstruc, const double* W, double& loglik,
           const int* noeff, const double* strucld, double* row, double* block, double* region,
           int* cols, const std::int64_t& row_room, const std::int64_t& block_room,
           const std::int64_t* parmap, const std::int64_t* strucmap, const int* lcainv,
           const double* ainv, const int* llainv, int* slice, const int& xfaflag, int& ifault) {
  // Set before the early return, so a call with no terms still leaves LAST at the heads.
  LAST = H;
  if (nfact < 1) return 0;
  const i64 cap = wv::capped(MAXNODE);
  const char* const step = "the working variates of the random terms";
  if (H > cap) return q7vshort(ifault, step, H - cap, ShortUnit::wv_nodes);
  const store::Pairs map(wvmap);
  const bool xfa_equations = (xfaflag & 1) != 0;
  i64 o = 1;
  // o is the equation just before the term's first. With 5 and 3 levels it is 1, then 6, so the
  // second term owns equations 7 to 9. Advancing it in the loop header keeps it right when a term
  // is skipped by continue.
  for (int t = 1; t <= nfact; o += nlfact[t - 1] > 0 ? nlfact[t - 1] : 0, ++t) {
    const int ty = tyfact[t - 1];
    if (ty <= 0) continue;
    if (submds[t - 1] > 0 && submds[t - 1] != submod) continue;
    const i64 m = nlfact[t - 1] > 0 ? nlfact[t - 1] : 0;

    if (ty <= kScaledIdentityMax) {
      const double g = gamma[ty - 1];
      // A zero parameter has no inverse and no logarithm, so the term adds neither variates nor
      // log|G|.
      if (g == 0.0) continue;
      if (o + m > H) return q7vflt(ifault, kFaultTermBase + t);
      if (m + LAST > cap) return q7vshort(ifault, step, m + LAST - cap, ShortUnit::wv_nodes);
      const int key = map.first(ty);
      if (key > 0) {
        for (i64 j = 1; j <= m; ++j) {
          const double u = solutions[o + j - 1];
          if (u == 0.0) continue;
          i64 hint = 0;
          q7vwvs(area, LAST, hint, nullptr, o + j, key, u / g);
        }
      }
      loglik += noeff[t - 1] * std::log(std::fabs(g));
      continue;
    }

    // Code 20003 gives X = 2 and s1 = 3, that is structures 3 and 4.
    const int X = ty / kScaledIdentityMax, s1 = ty % kScaledIdentityMax;
    if (s1 < 1 || i64(s1) + X - 1 > nstruc) return q7vflt(ifault, kFaultTermBase + t);
    i64 N = 1;
    for (int j = 0; j < X; ++j) {
      const i64 d = field(struc, lstruc, s1 + j, 1);
      // Tests N * d against the H - o equations left without forming a product that could
      // overflow. With H = 31, o = 1 and N = 10, d = 3 passes (30 / 3 = 10) and d = 4 is refused
      // (30 / 4 = 7).
      if (d < 1 || N > (H - o) / d) return q7vflt(ifault, kFaultTermBase + t);
      N *= d;
    }
    loglik += term_logdet(struc, lstruc, s1, X, N, strucld, lcainv);

    // XFA position: the end of the product that holds an XFA structure
    // whose factor equations are in the equations; a middle one is refused.
    int P = -1;
    if (xfa_equations && X > 1) {
      if (xfa_with_factor_equations(struc_record(struc, lstruc, s1))) P = 0;
      else if (xfa_with_factor_equations(struc_record(struc, lstruc, s1 + X - 1))) P = X - 1;
      else if (xfa_with_factor_equations(struc_record(struc, lstruc, s1 + 1)))
        return xfa_fault(ifault, "XFA component MUST be first or last", "in 3 way structure");
    }
    double* u = solutions + o;
    int rebuild = 0;
    if (P >= 0) {
      // sp is the partner at the opposite end: the last structure when P = 0, s1 when P = X - 1.
      const int sx = s1 + P, sp = s1 + X - 1 - P;
      const int* xr = struc_record(struc, lstruc, sx);
      const int* pr = struc_record(struc, lstruc, sp);
      const int* mr = struc_record(struc, lstruc, s1 + 1);
      const i64 dx = xr[0], dp = pr[0], nf = xr[5], p = dx - nf;
      if (xr[3] < 1 || p < 1 || N > block_room) return q7vflt(ifault, kFaultTermBase + t);
      const double* xpar = gamma + xr[3] - 1;
      if (!(pr[2] == 0 && mr[2] == 0)) {
        rebuild = 1;
        const i64 f7 = xr[6];
        // With N = 60, dx = 5, dp = 4 and f7 = 2, the partner's log-determinant is taken off 2 * 3
        // = 6 times.
        loglik -= double(f7 * (N / dx / dp)) * strucld[sp - 1];
        // The scratch copy: the solutions, times the middle structure of a
        // three-way term when it has parameters.
        double* scratch = region;
        if (X == 3 && mr[3] > 0) {
          // strucld[s1] belongs to structure s1 + 1, the middle one.
          loglik -= double(dp * f7) * strucld[s1];
          const i64 NI = field(struc, lstruc, s1 + 2, 1), NO = field(struc, lstruc, s1, 1);
          const int C = mr[0];
          const double one = 1.0;
          const int r0 = 0;
          if (q7vwvp(u, cols, NI, C, NO, scratch, strucmap + 6 * i64(s1), mr, row, W, r0, mr[2],
                     lcainv, ainv, llainv, slice, one, ifault) != 0)
            return 1;
        } else {
          for (i64 x = 0; x < N; ++x) scratch[x] = u[x];
        }
        if (X > 2 && mr[2] < 0) {
          q7verror("NRM/GRM term must be last in XFA.S.GRM structure", 3);
          return q7vflt(ifault, kFaultXfaTerm);
        }
        if (pr[2] < 0) {
          // Only A^-1 is held: solve instead of multiplying. The fill of the
          // factorisation uses the free nodes above the lists.
          const int mode = P == 0 ? 1 : 2;
          const i64 levels = N / (dx * dp);
          // The fill borrows nodes LAST + 1 to cap without raising LAST, so the next new list
          // nodes may overwrite it.
          const i64 first_free = LAST + 1, nfree = cap - LAST;
          const int dxi = int(dx), pi = int(p);
          if (q7vwvq(u, scratch, block, mode, dp, levels, dxi, area.words() + 2 * (first_free - 1), nfree,
                     pr[2], lcainv, llainv, ainv, xpar, pi, ifault) != 0)
            return 1;
        } else {
          // The partner is the fastest index when the XFA structure is first and the slowest when
          // it is last, hence the swapped inner and outer sizes.
          const i64 NI = P == 0 ? 1 : N / dp, NO = P == 0 ? N / dp : 1;
          const int C = int(dp);
          const double one = 1.0;
          const int r0 = 0;
          if (q7vwvp(scratch, cols, NI, C, NO, block, strucmap + 6 * i64(sp - 1), pr, row, W, r0, pr[2],
                     lcainv, ainv, llainv, slice, one, ifault) != 0)
            return 1;
          for (i64 i = 1; i <= p; ++i) {
            // Variables with a nonzero specific variance keep their own solutions.
            if (xpar[i - 1] != 0.0) continue;
            if (P == 0) {
              // A first XFA structure is the slowest index, so a variable's values are contiguous;
              // a last one is the fastest, so they lie dx apart. With N = 12 and dx = 4, variable
              // 2 is at x = 3, 4, 5 or at x = 1, 5, 9.
              const i64 run = N / dx;
              for (i64 x = (i - 1) * run; x < i * run; ++x) u[x] = block[x];
            } else {
              for (i64 x = i - 1; x < N; x += dx) u[x] = block[x];
            }
          }
        }
      }
    }

    // w = -1 makes q7vwvr take all but the XFA structures with factor equations, so this call
    // completes an ordinary term; w >= 0 takes only those, leaving the rest to the second call.
    const int ntrt = 1, mode = 0, w = P;
    if (q7vwvr(area, o, LAST, MAXNODE, N, s1, u, rebuild, gamma, parmap, strucmap, wvmap, X, struc,
               lstruc, W, row, block, region, cols, row_room, block_room, ntrt, mode,
               velmor::Int64Slots(), velmor::Int32Slots(), w, lcainv, ainv, llainv, slice, ifault) != 0)
      return 1;
    if (P >= 0) {
      // The zero-specific-variance variables' solutions rebuilt from the
      // factors, then the working variates of the other structures.
      const int* xr = struc_record(struc, lstruc, s1 + P);
      const i64 dx = xr[0];
      const int nf = xr[5], p = int(dx - nf);
      const int form = P == 0 ? 1 : 2;
      const i64 M = P == 0 ? N / dx : dx, ncol = N / dx;
      // Must precede the second call, since u may still hold values multiplied by the partner
      // structure.
      q7vwvf(gamma + xr[3] - 1, u, form, nf, ncol, M, p);
      // The selector -1 now picks the structures passed over before, and rebuild is off.
      const int none = -1, clear = 0;
      if (q7vwvr(area, o, LAST, MAXNODE, N, s1, u, clear, gamma, parmap, strucmap, wvmap, X, struc,
                 lstruc, W, row, block, region, cols, row_room, block_room, ntrt, mode,
                 velmor::Int64Slots(), velmor::Int32Slots(), none, lcainv, ainv, llainv, slice,
                 ifault) != 0)
        return 1;
    }
  }
  return 0;
}
