// The absorption call of the absorption benches: the equations of a
// store absorbed in the order of the given terms, with the results that
// the benches print.
#pragma once

#include <cstdint>
#include <vector>

#include "core/linalg/sparse_store.h"
#include "core/mme/absorb.h"
#include "fixtures.h"

struct AbsorbRun {
  double det = 0.0;
  int nsing = 0, ifail = 0;
};

inline AbsorbRun absorb_store(fixtures::SparseStore& st, int neq, int neqd, std::int64_t maxlx,
                              std::vector<int> eqterm) {
  std::vector<double> order_words(static_cast<std::size_t>(neq) + 1, 0.0);
  velmor::Int32Slots order(order_words.data());
  q7vmor(int(eqterm.size()), eqterm.data(), order, nullptr, nullptr);
  std::vector<double> yssqu(eqterm.size()), coef(2 * static_cast<std::size_t>(neq)), scratch(neq), vcoeff(neq);
  std::vector<int> noeff(eqterm.size()), ddf{0, 0}, ctl40(20, 0);
  int samp[2] = {0, 0};
  int nswap = 0;
  AbsorbRun r;
  q7vxxa(st.val.data(), st.pairs(), st.maxlx, st.lx, neqd, int(st.L), neq, int(eqterm.size()), eqterm.data(),
         order, int(maxlx), r.det, yssqu.data(), noeff.data(), r.nsing, coef.data(), scratch.data(),
         vcoeff.data(), 1.0, samp, ddf.data(), 1, ctl40.data(), 1, nswap, 0, r.ifail, 0, 19);
  return r;
}
