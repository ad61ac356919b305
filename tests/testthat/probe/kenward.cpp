// Test-only call of the installed package's Kenward-Roger routine on
// matrices that R builds: the Wald matrix, the derivative blocks (the
// algebraic method), the inverse AI matrix of (gamma, sigma2), the scale,
// the term sizes and numerator df, so that the tests can set its df and F
// scales beside pbkrtest. Linked against the package's shared object.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/wald/kenward_roger.h"

extern "C" {

// A: the packed Wald matrix of order c; D: the packed derivative blocks of
// the non-scale parameters, one column each (list order); W: the packed
// inverse AI matrix, the scale last; nlfact, ndf: per fixed term; nures:
// residual df; mode: 2 incremental, 1 conditional (pattern: T x T, column t
// for the test of term t). Returns the (lambda, m) pairs.
SEXP probe_kenward(SEXP A_, SEXP D_, SEXP W_, SEXP sigma2_, SEXP nlfact_, SEXP ndf_, SEXP nures_, SEXP mode_,
                   SEXP pattern_) {
  const int L = Rf_length(A_), r = int((std::sqrt(8.0 * Rf_length(W_) + 1) - 1) / 2 + 0.5);
  int c = 0;
  while (c * (c + 1) / 2 < L) ++c;
  const int nfactd = Rf_length(nlfact_), q = r + 1, s = r, nfact = nfactd + r;
  std::vector<double> D(std::size_t(L) * q, 0.0), gamma(std::size_t(r), 1.0);
  for (int k = 0; k < Rf_length(D_); ++k) D[std::size_t(k)] = REAL(D_)[k];
  std::vector<double> work(std::size_t(L + c), 0.0), P(std::size_t(L) * q, 0.0), rwork(200000, 0.0);
  std::vector<double> waldF(4 * std::size_t(nfactd), 0.0), pairs(2 * std::size_t(nfactd), 0.0),
      ddf(2 * std::size_t(nfactd), -1.0), strat(std::size_t(r) * (r + 3), 0.0);
  std::vector<int> iwork(4 * (r + c) + 4, 0), nameidx(std::size_t(nfactd), 0), submds(std::size_t(nfact), 0);
  int denDF = 6;
  const int mode = Rf_asInteger(mode_), nures = Rf_asInteger(nures_);
  q7vkwd(nullptr, D.data(), L, q, gamma.data(), waldF.data(), mode, pairs.data(), REAL(A_), work.data(), P.data(),
         rwork.data(), std::int64_t(rwork.size()), nullptr, INTEGER(ndf_), nures, nfact, nfactd, submds.data(), 0,
         nameidx.data(), INTEGER(nlfact_), c, c, REAL(W_), r, REAL(sigma2_)[0], nullptr, iwork.data(), 0, 19, 0,
         nullptr, denDF, nullptr, 0, nullptr, ddf.data(), -1e37, s, INTEGER(pattern_), nullptr, nfactd, 1e-4,
         strat.data(), 48);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, R_xlen_t(ddf.size())));
  for (std::size_t k = 0; k < ddf.size(); ++k) REAL(out)[k] = ddf[k];
  UNPROTECT(1);
  return out;
}

}  // extern "C"
