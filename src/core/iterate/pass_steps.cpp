// Steps of the iteration that call their routines with the pass's state:
// the iterative solver, the prediction evaluation and the outlier statistics.
// Routines: step_q7vslv, step_q7vpra, step_q7vrie, step_q7vgiua, step_q7vgiud.
#include "core/iterate/pass_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/design/row_product.h"
#include "core/iterate/pass_state.h"
#include "core/iterate/record_pass.h"
#include "core/linalg/node_view.h"
#include "core/mme/iterative_solver.h"
#include "glmm/outliers.h"
#include "predict/evaluation.h"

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
namespace {

// The absorbed equations of the pass, before their inverse is formed.
outl::Factor factor_of(const PassState& ps) {
  outl::Factor f;
  f.value = ps.work;
  f.pairs = ps.pairs;
  f.ndense = ps.st.ndense;
  f.noff = ps.st.noff;
  f.order = ps.order;
  f.recip = ps.vcoeff;
  f.neq = ps.neq;
  f.neqd = ps.neqd;
  return f;
}

outl::Structures structures_of(const PassState& ps) {
  outl::Structures s;
  s.struc = ps.struc;
  s.lstruc = ps.lstruc;
  s.strucmap = ps.strucmap;
  s.parmap = ps.parmap;
  s.W = ps.work;
  s.O = ps.O;
  s.nainv = ps.nainv;
  s.lcainv = ps.lcainv;
  s.ainv = ps.ainv;
  s.llainv = ps.llainv;
  return s;
}

}  // namespace

int step_q7vrie(PassState& ps) {
  // A record that the missing-response factor imputes is one of the
  // equations' rows, with its residual as they hold it (the missing code
  // less the fitted value): under a correlated residual its neighbours' rows
  // of R^-1 reach its residual and its design row, the factor's level
  // included. It takes part with that residual in place of the missing
  // code; afterwards every record whose response is missing shows the
  // missing code in all residual columns.
  const bool imputed = ps.necode < 1 && ps.S(ctl::missing_imputed) > 0;
  std::vector<int> missing;
  for (int r = 1; r <= ps.nrow; ++r) {
    const int s0 = ps.keyd.get(r - 1) + 1;
    if (ps.yxz[s0 - 1] != ps.dpmv) continue;
    missing.push_back(r);
    if (imputed) ps.residuals[r - 1] = ps.dpmv - q7vybr(ps.yxz, ps.kyxz, ps.coefficients, ps.neq, s0);
  }
  const double skipped = imputed ? std::nan("") : ps.dpmv;
  q7vrie(ps.nsect, ps.nrsect, ps.nspat, ps.gamma, ps.sigma2, structures_of(ps), ps.yxz, ps.kyxz, ps.keyd, skipped,
         factor_of(ps), ps.residuals, ps.nrow, ps.ifault);
  const int ncol = residual_columns(ps);
  for (const int r : missing)
    for (int c = 0; c < ncol; ++c) ps.residuals[std::int64_t(c) * ps.nrow + r - 1] = ps.dpmv;
  return 0;
}
int step_q7vgiua(PassState& ps, double scale) {
  // The chains may use as many nodes as lie below the factor region, which
  // the absorption no longer needs.
  const std::int64_t below = store::Pairs(ps.pairs).second(ps.st.noff + ps.neqd);
  const std::int64_t capacity = ps.neq > ps.neqd ? std::max<std::int64_t>(below - 1, ps.neq) : ps.st.maxlx;
  int& select = ps.S(ctl::outlier_select);
  q7vgiua(ps.nfact, ps.nlfact, ps.submds, ps.submod, ps.tyfact, ps.gamma, ps.ngamma, structures_of(ps),
          factor_of(ps), ps.coefficients, scale, capacity, select, ps.ifault);
  return 0;
}
int step_q7vgiud(PassState& ps, double scale) {
  q7vgiud(ps.nfact, ps.nlfact, ps.submds, ps.submod, ps.tyfact, ps.gamma, ps.ngamma, ps.neq, ps.coefficients,
          ps.vcoeff, scale, ps.S(ctl::outlier_select));
  return 0;
}

}  // namespace itr
