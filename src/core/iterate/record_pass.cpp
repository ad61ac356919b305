// The passes over the data records: the residuals of the iterative solve and
// the record pass that forms residuals and working variates.
// Routines: residual_columns, residuals_of_records, record_pass.
#include "core/iterate/record_pass.h"

#include <algorithm>

#include "core/base/control_slots.h"
#include "core/base/interrupt.h"
#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/design/row_product.h"
#include "core/iterate/pass_state.h"
#include "core/iterate/pending_steps.h"

namespace itr {

int residual_columns(const PassState& ps) {
  return ps.S(ctl::outliers_on) > 0 ? std::max(1, ps.S(ctl::resid_columns)) : 1;
}

void residuals_of_records(PassState& ps) {
  const int ncol = residual_columns(ps);
  for (int r = 1; r <= ps.nrow; ++r) {
    const int s0 = ps.keyd.get(r - 1) + 1;
    const double y = ps.yxz[s0 - 1];
    if (y == ps.dpmv) {
      for (int c = 0; c < ncol; ++c) ps.residuals[i64(c) * ps.nrow + r - 1] = ps.dpmv;
    } else {
      ps.residuals[r - 1] = y - q7vybr(ps.yxz, ps.kyxz, ps.coefficients, ps.neq, s0);
    }
  }
}

namespace {

// Interrupt work units of one record of the record pass, which a user
// interrupt stops with its fault: at most one question per 4096 records.
constexpr std::int64_t kRecordWork = velmor::kInterruptWork / 4096;

// Record r, the j-th of section s: its residual and working-variate
// elements. A missing response keeps the missing code in every residual
// column. Such a record took no part in the equations, so it adds nothing
// here either, unless a univariate fit imputes it through the
// missing-response factor: then it adds its working-variate elements as
// the equations hold it.
bool one_record(PassState& ps, int s, int j, int r, int ncol) {
  const int s0 = ps.keyd.get(r - 1) + 1;
  const double y = ps.yxz[s0 - 1];
  const bool missing = y == ps.dpmv;
  if (missing) {
    for (int c = 0; c < ncol; ++c) ps.residuals[i64(c) * ps.nrow + r - 1] = ps.dpmv;
    if (ps.necode >= 1 || ps.S(ctl::missing_imputed) <= 0) return true;
  }
  if (ps.counter + ps.nwv > ps.WVS) {
    if (ps.progress) {
      TraceLine t;
      t.text("WV overflow in Section ").I(6, s).I(10, j).I(8, ps.nwv).I(12, ps.counter).I(12, ps.WVS);
      t.put(ps.unit);
    }
    return set_fault(ps, kShortOfSpace);
  }
  if (!missing) ps.residuals[r - 1] = y - q7vybr(ps.yxz, ps.kyxz, ps.coefficients, ps.neq, s0);
  return itr::pending_record_wv(ps, s, r) == 0;
}

}  // namespace

bool record_pass(PassState& ps) {
  const i64 base = ps.st.issp + 2 * ps.NWVG;
  std::fill(&ps.W(base), &ps.W(base) + 2 * i64(ps.neq) + 2, 0.0);
  std::fill(&ps.W(ps.st.ndense + 1), &ps.W(ps.st.ndense + 1) + 2 * i64(ps.nrow), 0.0);
  std::fill(ps.ai, ps.ai + i64(ps.nwv) * (ps.nwv + 1) / 2, 0.0);
  ps.counter = ps.nrow;
  const int ncol = residual_columns(ps);
  const int nstruc = ps.nstruc, lstruc = ps.lstruc;
  const int* struc = ps.struc;
  int r = 0;
  for (int s = 1; s <= ps.nsect; ++s) {
    const int n = ps.nrsect[3 * (s - 1)];
    if (n <= 0) continue;
    const int sj = ps.nrsect[3 * (s - 1) + 2];
    const int m = sj >= 1 && sj <= nstruc ? field(struc, lstruc, sj, 3) : 0;
    const int f = sj >= 1 && sj <= nstruc ? field(struc, lstruc, sj, 4) : 0;
    const bool simple = ps.nspat == 1 && f < 1 && m <= 0;
    // A spatial residual without a model code is taken in blocks of B
    // records, whole units of its structure and about 1000 records.
    int B = 0;
    if (ps.nspat > 1 && m == 0) {
      const int dim = sj >= 1 && sj <= nstruc ? field(struc, lstruc, sj, 1) : 0;
      const int q = dim > 0 ? n / dim : 0;
      if (q <= 0) {
        q7verror("Residual section has fewer records than its structure dimension", 3);
        return set_fault(ps, kBadBlocking);
      }
      B = (1000 / q) * q;
    }
    int flushed = 0;
    for (int j = 1; j <= n; ++j) {
      ++r;
      if (velmor::interrupt_poll(kRecordWork)) return set_fault(ps, velmor::kInterruptedFault);
      if (!one_record(ps, s, j, r, ncol)) return false;
      if (!simple && B > 0 && j % B == 0) {
        if (itr::pending_block_wv(ps, s, j - B + 1, j) != 0) return false;
        ps.counter = ps.nrow;
        flushed = j;
      }
    }
    if (!simple && ps.S(ctl::run_mode) != 2 && flushed < n && itr::pending_block_wv(ps, s, flushed + 1, n) != 0)
      return false;
  }
  if (ps.progress) q7vtme(0, " WV formed");
  return true;
}

}  // namespace itr
