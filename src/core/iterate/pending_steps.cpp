// STAND-INS until the XFA back-substitution, the denominator-df,
// prediction and outlier routines are built: each does nothing. The
// iterative solver is the real one.
// Routines: pending_q7vwve, pending_q7vslv, pending_q7vkac,
// pending_q7vkad, pending_q7vpra, pending_q7vrie, pending_q7vgiua, pending_q7vgiud.
#include "core/iterate/pending_steps.h"

#include "core/iterate/pass_state.h"
#include "core/mme/iterative_solver.h"

namespace itr {

int pending_q7vwve(PassState&) { return 0; }
int pending_q7vslv(PassState& ps) {
  Store& st = ps.st;
  const int bso = int(st.noff);
  q7vslv(ps.work, ps.pairs, st.maxlx, st.lx, ps.neqd, st.ndense, ps.neq, ps.nfact, ps.nlfact, ps.order, bso, ps.det,
         ps.yssqu, ps.noeff, ps.nsing, ps.coefficients, ps.vcoeff, &ps.W(ps.lay.c1), &ps.W(ps.lay.c2),
         &ps.W(ps.lay.c3), ps.lay.lenwk, ps.sigma2, ps.S(ctl::run_mode), ps.nedf, ps.tyfact, ps.submds, ps.submod,
         ps.ifault, ps.progress ? 1 : 0, ps.unit);
  return 0;
}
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
