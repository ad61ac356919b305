// Layout of the work array for one pass: the minimum working length, the
// fixed top regions, the scratch regions below them, and the start state of
// the sparse equation store at the bottom.
// Routines: lenwk_of, top_regions, lower_regions, setup_store.
#include "core/iterate/work_layout.h"

#include <algorithm>

namespace itr {

i64 lenwk_of(int nrow, int nwv, int neq, int nstruc, const int* struc, int lstruc) {
  i64 D = 1;
  bool any = false;
  for (int k = 0; k < nstruc; ++k) {
    const int* s = struc + i64(k) * lstruc;
    if (s[1] > 0 && s[2] > 0) {
      if (!any || s[0] > D) D = s[0];
      any = true;
    }
  }
  if (D < 1) D = 1;
  if (D < 1000) D = D * (D + 1) / 2;
  const i64 w = i64(nwv);
  return std::max({i64(nrow), std::max<i64>(5100, w * (w + 3) / 2), i64(neq), D});
}

void top_regions(Layout& lay, i64 wklen, int nainv, int nstruc, int ngamma, int neq) {
  const i64 ng = ngamma;
  lay.L = wklen;
  lay.b1 = wklen - nainv;
  lay.b2 = lay.b1 - nstruc;
  lay.b3 = lay.b2 - ng;
  lay.b4 = lay.b3 - ng;
  lay.b5 = lay.b4 - ng * (ng + 1) / 2;
  lay.b6 = lay.b5 - nstruc;
  lay.b7 = lay.b6 - ng;
  lay.b8 = lay.b7 - neq;
  lay.b9 = lay.b8 - ng;
  lay.b10 = lay.b9 - 1;
}

bool lower_regions(Layout& lay, int nrow, int nwv, int neq, int nstruc, const int* struc, int lstruc,
                   int P, int ntrt, int nainv, const int* lcainv) {
  lay.lenwk = lenwk_of(nrow, nwv, neq, nstruc, struc, lstruc);
  lay.c1 = lay.b10 - lay.lenwk;
  lay.c2 = lay.c1 - std::max<i64>(P, lay.lenwk);
  lay.c3 = lay.c2 - lay.lenwk;
  lay.c4 = lay.c3 - lay.lenwk / std::max(ntrt, 1);
  i64 extra = 0;
  for (int k = nainv; k >= 1; --k) {
    const int* e = lcainv + 5 * i64(k - 1);
    if (e[1] == 7) {
      extra = std::max<i64>(k, e[0]);
      break;
    }
  }
  lay.top = lay.c4 - extra - 2;
  return lay.top > 5 * i64(neq);
}

bool setup_store(Store& st, double* work, velmor::Int32Slots iwork, i64 top, int neqd, int neq, int nfact,
                 const int* nlfact, const int* submds, int submod) {
  st.ndense = i64(neqd) * (neqd + 1) / 2;
  if (top <= 5 * st.ndense + neq) return false;
  st.issp = st.ndense + 1 + (top - st.ndense - 1) / 2;
  st.maxlx = st.issp - st.ndense - 1;
  st.lx = i64(neq) - neqd;
  st.noff = st.issp - (st.ndense + 1) - neq;
  // The per-equation places and the empty rows must lie inside the node
  // area; a store that small is short of space like the check above.
  if (st.noff < 1 || st.lx + 1 > st.noff) return false;
  std::fill(work, work + st.ndense, 0.0);
  const store::Nodes nodes(node_values(work, st), node_pairs(iwork, st));
  for (i64 k = 1; k <= st.lx + 1; ++k) {
    nodes.set(k, 1, -1);
    nodes.value(k) = 0.0;
  }
  // Per-equation places: pair noff + e for equation e; the response (e = 1)
  // and the place below them get 0.
  const store::Pairs places(nodes.pairs());
  auto place = [&](i64 e, std::int32_t code) { places.set(st.noff + e, 0, code); };
  place(0, 0);
  place(1, 0);
  i64 e = 1;
  for (int t = 0; t < nfact; ++t) {
    const int code = (submds[t] < 1 || submds[t] == submod) ? 0 : submds[t];
    for (int j = 0; j < nlfact[t] && e < neq; ++j) place(++e, code);
  }
  while (e < neq) place(++e, 0);
  return true;
}

}  // namespace itr
