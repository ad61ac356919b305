// STAND-INS until the working-variate, AI, score, update, denominator-df,
// prediction and outlier routines are built: each does nothing, except that
// the G working-variate step adds the random-term structures'
// log-determinants into loglik.
// Routines: pending_q7vwvg, pending_q7vwve, pending_record_wv, pending_block_wv, pending_q7vwvc,
// pending_q7vwva, pending_q7vscg, pending_q7vscr, pending_q7vupd, pending_q7vslv, pending_q7vkac,
// pending_q7vkad, pending_q7vpra, pending_q7vrie, pending_q7vgiua, pending_q7vgiud.
#include "core/iterate/pending_steps.h"

#include <algorithm>
#include <cmath>

#include "core/base/struc_records.h"
#include "core/iterate/pass_state.h"

namespace itr {

// Forms no working variates: the log-determinants of the random terms'
// structures (per-structure values of region b2) enter loglik, each
// structure of a direct product weighted by the levels of the others, with
// the groups of a known structure taken into account.
int pending_q7vwvg(PassState& ps, std::int64_t& nwvg, std::int64_t&) {
  nwvg = 0;
  const int lstruc = ps.lstruc;
  const int* struc = ps.struc;
  const int* lcainv = ps.lcainv;
  const double* strucld = &ps.W(ps.lay.b2);
  for (int t = 0; t < ps.nfact; ++t) {
    const int ty = ps.tyfact[t];
    if (ty <= 0) continue;
    if (ps.submds[t] > 0 && ps.submds[t] != ps.submod) continue;
    if (ty <= 10000) {
      const double g = ps.gamma[ty - 1];
      if (g == 0.0) continue;
      ps.loglik += ps.noeff[t] * std::log(std::fabs(g));
      continue;
    }
    const int X = ty / 10000, s1 = ty % 10000;
    i64 N = 1;
    for (int j = 0; j < X; ++j) N *= std::max(1, field(struc, lstruc, s1 + j, 1));
    int Y = 0;
    i64 r = 0;
    for (int j = 0; j < X; ++j) {
      const int* s = struc + i64(s1 - 1 + j) * lstruc;
      if (s[2] < 0 && lcainv && lcainv[5 * i64(-s[2] - 1) + 4] > 0) {
        Y = s1 + j;
        r = lcainv[5 * i64(-s[2] - 1) + 4];
      }
    }
    for (int j = 0; j < X; ++j) {
      const int sj = s1 + j;
      const i64 d = std::max(1, field(struc, lstruc, sj, 1));
      const double Lj = strucld[sj - 1];
      if (Y == 0) {
        ps.loglik += double(N / d) * Lj;
      } else if (X == 1) {
        ps.loglik += Lj;
      } else {
        const i64 dY = std::max(1, field(struc, lstruc, Y, 1));
        const i64 mult = sj == Y ? N / dY : ((N / dY) * (dY - r)) / d;
        ps.loglik += double(mult) * Lj;
      }
    }
  }
  return 0;
}

int pending_q7vwve(PassState&) { return 0; }
int pending_record_wv(PassState&, int, int) { return 0; }
int pending_block_wv(PassState&, int, int, int) { return 0; }
int pending_q7vwvc(PassState&) { return 0; }
int pending_q7vwva(PassState&) { return 0; }
int pending_q7vscg(PassState&) { return 0; }
int pending_q7vscr(PassState&) { return 0; }
int pending_q7vupd(PassState&, int, int& restrained, int& change) {
  restrained = 0;
  change = 0;
  return 0;
}
int pending_q7vslv(PassState&) { return 0; }
int pending_q7vkac(PassState&, double*) { return 0; }
int pending_q7vkad(PassState&, double*, int& failed) {
  failed = 0;
  return 0;
}
int pending_q7vpra(PassState&) { return 0; }
int pending_q7vrie(PassState&) { return 0; }
int pending_q7vgiua(PassState&, double) { return 0; }
int pending_q7vgiud(PassState&, double) { return 0; }

}  // namespace itr
