// Denominator degrees of freedom of the Wald table: resolves the default
// method of a fit from the size of its equations and its structures.
// Routines: dfltKenwrd.
#include "front/aovtbl.h"

#include "core/base/struc_records.h"

namespace velmor {

void dfltKenwrd(MODEL& model, VSTRUCT& vs, WORK&, OPTIONS& opt, const DATA& data) {
  int& denDF = opt.denDF;
  if (denDF == -1) return;

  const size_t G = static_cast<size_t>(vs.ngamma);
  if (denDF == 0) {
    denDF = 1;
    int nonzero = 0;
    const int f = vs.nfrstg % 1000;
    for (size_t k = static_cast<size_t>(f > 1 ? f : 1); k <= G; ++k)
      if (vs.gammas[k - 1] != 0.0) ++nonzero;
    if (model.neq <= 9999 && model.neqd <= 499 && nonzero <= 9 && opt.maxit >= 2) denDF = 6;
  }

  // Records of the structures: model code in field 3, parameter count in
  // field 2, first parameter position in field 4.
  const int* struc = vs.struc.data();
  const int ls = vs.lstruc;
  for (int s = 1; s <= vs.nstruc; ++s) {
    const int first = field(struc, ls, s, 4);
    if (field(struc, ls, s, 3) == 15 && field(struc, ls, s, 2) > 0 && first >= 1 && static_cast<size_t>(first) <= G &&
        vs.gammas[static_cast<size_t>(first - 1)] == 0.0) {
      denDF = 0;
      rwarning("Kenward adjustments not done for FA with zero psi.");
    }
  }

  if (denDF >= 2) {
    denDF = opt.maxit == 1 ? 1 : 6;
    if (model.ntrt > 1 || data.ismv()) denDF = 1;
    for (int s = 1; s <= vs.nstruc; ++s)
      if (field(struc, ls, s, 3) < 0) denDF = 1;
    if (denDF == 1) rwarning("Algebraic derivatives for denominator df not available.\n");
  }

  if (denDF > 0 && model.neq >= 10001) denDF = 1;

  if (denDF == 1 && opt.kenadj > 0) opt.kenadj = 2;
  if (denDF == 6 && opt.kenadj > 0) opt.kenadj = 1;
}

}  // namespace velmor
