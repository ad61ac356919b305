// The prediction workspace of a fit and the report of the prediction
// design's message codes.
// Routines: prdSpace, prdMsg.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "predict/prdSpace.h"

namespace velmor {

namespace {

// Texts of the design's message codes 1 .. 13; empty codes give an empty line.
const char* const kPrdText[13] = {
    "Predict: Nesting error or failure to set up association.",
    "",
    "",
    "",
    "Predict: Parallel lists not all the same length.",
    "Predict: Unexpected old condition 250.",
    "Predict: Cannot average over pol, leg or mbf terms.",
    "Predict: Failed to determine factor weight.",
    "Predict: Q7VPRD failure 799.",
    "",
    "",
    "Predict: Q7VPRD failure AA.",
    "Predict: Error forming present table.",
};

int int32_of(std::int64_t v) {
  if (v < INT_MIN || v > INT_MAX) throw Error("Insufficient space for prediction; increase pworkspace\n");
  return static_cast<int>(v);
}

}  // namespace

void prdSpace(PREDICT& pred, const MODEL& model, const OPTIONS& opt) {
  const double words = opt.pworkspace;
  if (!(words >= 0.0 && words <= 1e9)) throw Error("option 'pworkspace' must be between 0 and 1e9.");
  pred.pworkspace = static_cast<unsigned long long>(words);
  const std::int64_t total = static_cast<std::int64_t>(pred.pworkspace);
  const std::int64_t g = total / 16;
  const std::int64_t neq = std::max(model.neq, 0);
  const std::int64_t asked = pred.nptabl.size() >= 12 ? pred.nptabl[11] : 0;
  const std::int64_t lenpc = std::max<std::int64_t>(1000, asked) + 2 * neq;
  pred.mxlenpd = int32_of(g);
  pred.lenpc = int32_of(lenpc);
  pred.pspace = 0;
  pred.offnode = 0;
  pred.lennode = 2 * g + 1;
  pred.offcell = 2 * g + 1;
  pred.offwork = lenpc + 2 * g + 1;
  pred.lpreswk = int32_of(total - pred.offwork);
  pred.nclist = 0;
  pred.lenhead = 1;
  // The node pool and the cell table are handed to the design whole even
  // when pworkspace is too small for them; the design then declines on its
  // work-area length and leaves them untouched.
  pred.work.assign(static_cast<size_t>(std::max(total, pred.offwork)), 0.0);
  pred.eqsum.assign(static_cast<size_t>(neq), 0.0);
  pred.eqcount.assign(static_cast<size_t>(4 * neq), 0);
  pred.rowcols.assign(static_cast<size_t>(neq), 0);
  pred.rowvals.assign(static_cast<size_t>(neq), 0.0);
  pred.colfactor.assign(static_cast<size_t>(std::max(model.lbin, 0)) + 1, 0);
  pred.sumrow.assign(static_cast<size_t>(neq), 0.0);
  pred.basisbuf.assign(static_cast<size_t>(neq), 0.0);
  pred.lastnode.assign(static_cast<size_t>(2 * neq), 0);
}

void prdMsg(int count, const int* codes, int stored) {
  const int n = std::min(count, stored);
  for (int i = 0; i < n; ++i)
    if (codes[i] >= 1 && codes[i] <= 13) rwarning(fmt("%s\n", kPrdText[codes[i] - 1]));
  if (count > n) rwarning(fmt("Predict: %d further messages.\n", count - n));
  throw Error("Predict terminated.");
}

}  // namespace velmor
