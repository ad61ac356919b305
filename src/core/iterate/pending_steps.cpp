// STAND-INS until the outlier routines of structured terms are built: each
// does nothing. The step_ routines call the real ones: the iterative solver,
// the prediction evaluation, and the outlier statistics of random terms
// without structure records.
// Routines: step_q7vslv, step_q7vpra, pending_q7vrie, pending_q7vgiua, step_q7vgiud.
#include "core/iterate/pending_steps.h"

#include "core/iterate/pass_state.h"
#include "core/mme/iterative_solver.h"
#include "glmm/outliers.h"
#include "predict/evaluation.h"

#include <algorithm>
#include <vector>

namespace itr {

int step_q7vslv(PassState& ps) {
  Store& st = ps.st;
  const int bso = int(st.noff);
  q7vslv(ps.work, ps.pairs, st.maxlx, st.lx, ps.neqd, st.ndense, ps.neq, ps.nfact, ps.nlfact, ps.order, bso, ps.det,
         ps.yssqu, ps.noeff, ps.nsing, ps.coefficients, ps.vcoeff, &ps.W(ps.lay.c1), &ps.W(ps.lay.c2),
         &ps.W(ps.lay.c3), ps.lay.lenwk, ps.sigma2, ps.S(ctl::run_mode), ps.nedf, ps.tyfact, ps.submds, ps.submod,
         ps.ifault, ps.progress ? 1 : 0, ps.unit);
  return 0;
}
int step_q7vpra(PassState& ps) {
  const int npv = ps.S(ctl::npred_values);
  if (npv < 1 || ps.pwork1 == nullptr || ps.pwork2 == nullptr || ps.pwork3 == nullptr) return 0;
  const std::size_t n = std::size_t(std::max(ps.neq, npv)) + 1;
  std::vector<double> rwork(n);
  std::vector<int> iwork(n);
  int nused = ps.S(ctl::pred_size1);
  velmor::q7vpra(ps.work, ps.pairs, ps.pwork3, nused, ps.S(ctl::pred_size2), npv, ps.pwork1, ps.pwork2,
                 ps.pwork2 + npv, ps.S(ctl::npred_scaled), ps.neqd, ps.st.ndense, ps.neq, ps.order, ps.st.noff,
                 rwork.data(), iwork.data(), std::int64_t(n), ps.vcoeff, ps.nfact, ps.nlfact, ps.nstruc, ps.struc,
                 ps.lstruc, ps.tyfact, ps.gamma, ps.trace ? 1 : 0, ps.ifault, ps.unit);
  ps.S(ctl::pred_size1) = nused;
  return 0;
}
int pending_q7vrie(PassState&) { return 0; }
int pending_q7vgiua(PassState&, double) { return 0; }
int step_q7vgiud(PassState& ps, double scale) {
  q7vgiud(ps.nfact, ps.nlfact, ps.submds, ps.submod, ps.tyfact, ps.gamma, ps.ngamma, ps.neq, ps.coefficients,
          ps.vcoeff, scale, ps.S(ctl::outlier_select));
  return 0;
}

}  // namespace itr
