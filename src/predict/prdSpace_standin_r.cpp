// STAND-IN until the prediction design is built: the workspace and the
// region positions only, and a plain report of the message codes.
// Routines: prdSpace, prdMsg.
#include <algorithm>
#include <cmath>

#include "predict/prdSpace.h"

namespace velmor {

// Splits the workspace with g = pworkspace / 16: nodes take 2g + 1 words from offset 0, cells take
// lenpc words after them, and the rest is work space. With 160000 words and nfactp 1, g is 10000,
// the cells start at 20001, offwork is 21003 and lpreswk is 138997. A small pworkspace makes
// lpreswk negative, and q7vprd declines any length under 1000.
void prdSpace(PREDICT& pred, const MODEL& model, const OPTIONS& opt) {
  const double words = opt.pworkspace;
  // The negated range test also rejects NaN, and the upper bound keeps the lengths below within
  // int.
  if (!(words >= 0.0 && words <= 1e9)) throw Error("option 'pworkspace' must be between 0 and 1e9.");
  pred.pworkspace = static_cast<unsigned long long>(words);
  const long long g = static_cast<long long>(pred.pworkspace / 16);
  const long long nt = std::max(model.nfactp, 1);
  pred.lenpc = static_cast<int>(1000 + 2 * nt);
  pred.pspace = 0;
  pred.offnode = 0;
  pred.lennode = static_cast<int>(2 * g + 1);
  pred.offcell = static_cast<int>(2 * g + 1);
  pred.mxlenpd = static_cast<int>(g);
  pred.offwork = static_cast<int>(pred.lenpc + 2 * g + 1);
  pred.lpreswk = static_cast<int>(static_cast<long long>(pred.pworkspace) - (pred.lenpc + 2 * g + 1));
  pred.nclist = 0;
  pred.lenhead = 1;
  pred.work.assign(static_cast<size_t>(pred.pworkspace), 0.0);
  pred.eqsum.assign(static_cast<size_t>(nt), 0.0);
  pred.eqcount.assign(static_cast<size_t>(4 * nt), 0);
  pred.rowcols.assign(static_cast<size_t>(nt), 0);
  pred.rowvals.assign(static_cast<size_t>(nt), 0.0);
  pred.colfactor.assign(static_cast<size_t>(model.lbin + 1), 0);
  pred.sumrow.assign(static_cast<size_t>(nt), 0.0);
  pred.basisbuf.assign(static_cast<size_t>(nt), 0.0);
  pred.lastnode.assign(static_cast<size_t>(2 * nt), 0);
}

// Ends in the throw even when count is zero, so control does not come back to the caller.
void prdMsg(int count, const int* codes) {
  for (int i = 0; i < count; ++i) rwarning(fmt("Prediction message %d", codes[i]));
  throw Error("Error forming prediction design.\n");
}

}  // namespace velmor
