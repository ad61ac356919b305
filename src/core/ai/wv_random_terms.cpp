// Working variates of the random terms and the product of a block with one
// structure along one index.
// Routines: q7vwvp, q7vwvg.
#include "core/ai/wv_random_terms.h"

#include <cmath>
#include <cstdlib>

#include "core/ai/wv_lists.h"
#include "core/ai/wv_structures.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/linalg/node_view.h"
#include "core/varstruct/row_server.h"

namespace {

using wv::i64;

constexpr int kScaledIdentityMax = 10000;  // term codes up to this are scaled identities
constexpr int kXfaModel = 15;

bool xfa_with_factor_equations(const int* rec) { return rec[2] == kXfaModel && rec[6] > 0; }

// The term's share of log|G|: each structure's log-determinant times the
// levels of the others, those of a known matrix with rank deficiency r
// (the last such structure, Y) counting d(Y) - r of its levels.
double term_logdet(const int* struc, int lstruc, int s1, int X, i64 N, const double* strucld,
                   const int* lcainv) {
  int Y = 0;
  i64 r = 0;
  for (int j = 0; j < X; ++j) {
    const int* rec = struc_record(struc, lstruc, s1 + j);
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

int q7vwvp(const double* S, int* cols, const std::int64_t& NI, const int& C, const std::int64_t& NO,
           double* O, const std::int64_t* triple, const int* struc, double* row, const double* W,
           const int& r, const int& model, const int* lcainv, const double* ainv, const int* llainv,
           int* slice, const double& zero_diag, int& ifault) {
  if (NI < 1 || C < 1 || NO < 1) return 0;
  const i64 plane = NI * C, total = plane * NO;
  if (triple[0] == 0 && model >= 0) {
    const i64 a = std::llabs(triple[2]);
    const double v = a == 0 ? 1.0 : W[a - 1];
    for (i64 q = 0; q < total; ++q) O[q] = v * S[q];
    return 0;
  }
  for (i64 q = 0; q < total; ++q) O[q] = 0.0;
  const int deriv = r > 0 ? r : 0;
  for (int i = 1; i <= C; ++i) {
    for (int q = 0; q < C; ++q) row[q] = 0.0;
    int count = 0, index = i - 1;
    if (q7vvrw(row, cols, count, index, C, triple, struc, W, deriv, model, lcainv, ainv, llainv,
               slice, ifault) != 0)
      return 1;
    if (row[i - 1] == 0.0) row[i - 1] = zero_diag;
    for (int q = 0; q < count; ++q) {
      const int j = cols[q];
      if (j < 1 || j > C) continue;
      const double d = row[j - 1];
      if (d == 0.0) continue;
      for (i64 k = 0; k < NO; ++k) {
        double* out = O + NI * (i - 1) + plane * k;
        const double* in = S + NI * (j - 1) + plane * k;
        for (i64 n = 0; n < NI; ++n) out[n] += d * in[n];
      }
    }
  }
  return 0;
}

int q7vwvg(wv::Nodes area, std::int64_t& LAST, const std::int64_t& MAXNODE, velmor::Int32Slots wvmap,
           const int& nfact, const int* nlfact, const int* submds, const int& submod,
           const double* gamma, const int* tyfact, const double* solutions, const std::int64_t& H,
           const int* struc, const int& lstruc, const int& nstruc, const double* W, double& loglik,
           const int* noeff, const double* strucld, double* row, double* block, double* region,
           int* cols, const std::int64_t& row_room, const std::int64_t& block_room,
           const std::int64_t* parmap, const std::int64_t* strucmap, const int* lcainv,
           const double* ainv, const int* llainv, int* slice, const int& xfaflag, int& ifault) {
  LAST = H;
  if (nfact < 1) return 0;
  const i64 cap = wv::capped(MAXNODE);
  if (H > cap) return q7vflt(ifault, fault::kShortOfSpace);
  const store::Pairs map(wvmap);
  const bool xfa_equations = (xfaflag & 1) != 0;
  i64 o = 1;
  for (int t = 1; t <= nfact; o += nlfact[t - 1] > 0 ? nlfact[t - 1] : 0, ++t) {
    const int ty = tyfact[t - 1];
    if (ty <= 0) continue;
    if (submds[t - 1] > 0 && submds[t - 1] != submod) continue;
    const i64 m = nlfact[t - 1] > 0 ? nlfact[t - 1] : 0;

    if (ty <= kScaledIdentityMax) {
      const double g = gamma[ty - 1];
      if (g == 0.0) continue;
      if (o + m > H) return q7vflt(ifault, kFaultTermBase + t);
      if (m + LAST > cap) return q7vflt(ifault, fault::kShortOfSpace);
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

    const int X = ty / kScaledIdentityMax, s1 = ty % kScaledIdentityMax;
    if (s1 < 1 || i64(s1) + X - 1 > nstruc) return q7vflt(ifault, kFaultTermBase + t);
    i64 N = 1;
    for (int j = 0; j < X; ++j) {
      const i64 d = field(struc, lstruc, s1 + j, 1);
      if (d < 1 || N > (H - o) / d) return q7vflt(ifault, kFaultTermBase + t);
      N *= d;
    }
    loglik += term_logdet(struc, lstruc, s1, X, N, strucld, lcainv);

    // XFA position: the factor equations of an XFA structure are in the
    // equations. Its working variates need the XFA solution steps, which
    // are not available; a middle position is not allowed at all.
    if (xfa_equations) {
      const int* first = struc_record(struc, lstruc, s1);
      const int* last = struc_record(struc, lstruc, s1 + X - 1);
      if (X > 1 && !xfa_with_factor_equations(first) && !xfa_with_factor_equations(last) &&
          xfa_with_factor_equations(struc_record(struc, lstruc, s1 + 1)))
        return xfa_fault(ifault, "XFA component MUST be first or last", "in 3 way structure");
      for (int j = 0; j < X; ++j)
        if (xfa_with_factor_equations(struc_record(struc, lstruc, s1 + j)))
          return xfa_fault(ifault, "Working variates of XFA terms are not available");
    }

    const int rebuild = 0, ntrt = 1, mode = 0, w = -1;
    if (q7vwvr(area, o, LAST, MAXNODE, N, s1, solutions + o, rebuild, gamma, parmap, strucmap,
               wvmap, X, struc, lstruc, W, row, block, region, cols, row_room, block_room, ntrt, mode,
               velmor::Int64Slots(), velmor::Int32Slots(), w, lcainv, ainv, llainv, slice,
               ifault) != 0)
      return 1;
  }
  return 0;
}
