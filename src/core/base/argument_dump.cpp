// Dump of the iteration call's arguments to channel 999.
// Routines: printargs.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/base/argument_dump.h"
#include "core/base/messages.h"

namespace {

constexpr int kUnit = kArgsChannel;

void value_int(std::string_view label, long long v) {
  TraceLine().X(1).text(label).I(12, v).put(kUnit);
}

void value_real(std::string_view label, double x) {
  TraceLine().X(1).text(label).G(16, 7, x).put(kUnit);
}

// The label on its own line, then the integers ten to a line.
template <class Get>
void ints(std::string_view label, long long count, Get get) {
  if (!label.empty()) TraceLine().X(1).text(label).put(kUnit);
  TraceLine line;
  for (long long k = 0; k < count; ++k) {
    if (k % 10 == 0) line.X(1);
    line.I(10, get(k));
    if (k % 10 == 9 || k + 1 == count) line.put(kUnit);
  }
}

void int_array(std::string_view label, const int* v, long long count) {
  if (v == nullptr) count = 0;
  ints(label, std::max(0LL, count), [v](long long k) { return v[k]; });
}

// The label on its own line, then the reals five to a line.
void real_array(std::string_view label, const double* v, long long count) {
  if (!label.empty()) TraceLine().X(1).text(label).put(kUnit);
  if (v == nullptr) return;
  TraceLine line;
  for (long long k = 0; k < count; ++k) {
    if (k % 5 == 0) line.X(1);
    line.G(16, 7, v[k]);
    if (k % 5 == 4 || k + 1 == count) line.put(kUnit);
  }
}

// The known structures: for each, its log-determinant and first row-count
// reals, and for a sparse one its row starts and column indices. Only a
// sparse inverse (type 7, or 17 for one kept after its scale) has its fourth
// word in the integer store: a dense matrix keeps the place of its
// log-determinant in the real store there, and other types hold other
// integers or none.
void known_structures(int nainv, const int* lcainv, const double* ainv, const int* iainv) {
  TraceLine().X(1).text("ainv").put(kUnit);
  if (lcainv == nullptr) return;
  for (int i = 1; i <= nainv; ++i) {
    const int* entry = lcainv + 5 * std::int64_t(i - 1);
    const long long r = std::max(0, entry[0]);
    const long long a = entry[2], b = entry[3];
    const bool sparse = entry[1] == 7 || entry[1] == 17;
    if (a >= 1 && ainv != nullptr) {
      TraceLine line;
      line.X(1).text("logdet");
      if (a >= 2) line.G(16, 7, ainv[a - 2]);  // the real just before the block
      line.put(kUnit);
      real_array("", ainv + (a - 1), r);
    }
    value_int("llainv", i);
    TraceLine().X(1).text("row base addresses").put(kUnit);
    TraceLine().X(1).text("lcainv(4,i), lcainv(1,i)+lcainv(4,i)-1").I(12, b).I(12, r + b - 1).put(kUnit);
    if (sparse && b > 0 && iainv != nullptr) {
      const int* starts = iainv + (b - 1);
      ints("", r, [starts](long long k) { return starts[k]; });
      // Column indices up to and including the first one that is r or more
      // (the last diagonal of a lower triangle stored by rows); at most a
      // full triangle of them.
      const int* cols = iainv + (r + b - 1);
      const long long cap = r * (r + 1) / 2;
      long long count = 0;
      while (count < cap && cols[count] < r) ++count;
      if (count < cap) ++count;
      ints("column indices", count, [cols](long long k) { return cols[k]; });
    }
  }
}

}  // namespace

void printargs(const int& neq, const int& nrow, const int& lyxz, const double* yxz,
               velmor::Int32Slots kyxz, velmor::Int32Slots keyd, const int* submds,
               const int& submod, const int& nspat, const int& neqdf, const int& neqd,
               const int& nsect, const int* nrsect, const int& ntrt, const double& dpmv,
               const int& necode, const int& nainv, const int* lcainv, const double* ainv,
               const int* iainv, const int& nfact, const int* nlfact, const int* tyfact,
               const int& nstruc, const int* struc, const int& lstruc, const void* /*strucmap*/,
               const void* /*parmap*/, const int& ngamma, const double* gamma,
               const double* pgamma, const int* tgamma, const int* rgmstr, const double& stepsz,
               const double& loglik, const void*, const void*, const void*, const void*,
               const void*, const void*, const void*, const void*, const void*, const void*,
               const int* gequal, const double* gmcon, const int& lgmcon, const int& ngmcon,
               const void*, const void*, const void*, const void*, const void*, const void*,
               const void*, const int* aiopt, const double* optvec, const int& naiopt,
               const int& nidr, const void*, const void*) {
  if (!q7vchan_on(kUnit)) return;
  const long long ny = std::max(0, std::min(lyxz, 100));
  const long long nk = std::max(0, std::min(nrow, 100));
  value_int("neq", neq);
  value_int("nrow", nrow);
  value_int("lyxz", lyxz);
  real_array("yxz", yxz, ny);
  if (kyxz) ints("kyxz", ny, [kyxz](long long k) { return kyxz.get(k); });
  else ints("kyxz", 0, [](long long) { return 0; });
  if (keyd) ints("keyd", nk, [keyd](long long k) { return keyd.get(k); });
  else ints("keyd", 0, [](long long) { return 0; });
  int_array("submds", submds, nfact);
  value_int("submod", submod);
  value_int("nspat", nspat);
  value_int("neqdf", neqdf);
  value_int("neqd", neqd);
  value_int("nsect", nsect);
  int_array("nrsect", nrsect, 3LL * nsect);
  value_int("ntrt", ntrt);
  value_real("dpmv", dpmv);
  value_int("necode", necode);
  value_int("nainv", nainv);
  int_array("lcainv", lcainv, 5LL * nainv);
  known_structures(nainv, lcainv, ainv, iainv);
  value_int("nfact", nfact);
  int_array("nlfact", nlfact, nfact);
  int_array("tyfact", tyfact, nfact);
  value_int("nstruc", nstruc);
  int_array("struc", struc, (long long)lstruc * nstruc);
  value_int("lstruc", lstruc);
  value_int("ngamma", ngamma);
  real_array("gamma", gamma, std::max(0, ngamma));
  real_array("pgamma", pgamma, std::max(0, ngamma));
  int_array("tgamma", tgamma, ngamma);
  int_array("rgmstr", rgmstr, ngamma);
  value_real("stepsz", stepsz);
  value_real("loglik", loglik);
  int_array("gequal", gequal, ngamma);
  real_array("gmcon", gmcon, std::max(0, lgmcon));
  value_int("lgmcon", lgmcon);
  value_int("ngmcon", ngmcon);
  int_array("aiopt", aiopt, naiopt);
  real_array("optvec", optvec, std::max(0, naiopt));
  value_int("naiopt", naiopt);
  value_int("nidr", nidr);
}
