// The Wald table driver: incremental and conditional F values of the fixed
// terms after the fit, and their denominator degrees of freedom, numerical
// (re-runs of the iteration with perturbed parameters) or algebraic.
#pragma once

#include <cstdint>
#include <functional>

namespace velmor {

// The denominator-df step that turns the Wald matrix and the stored blocks
// into F scales and denominator df for the tested terms: those of the
// incremental tests into ddfTable, those of the conditional tests into the
// table ddfcon (AovArgs), so that each test keeps its own.
//   mode       2 incremental tests, 1 conditional tests
//   numerical  the blocks are the coefficient matrices of the re-runs
//   relstep    relative step of the perturbed parameters
//   wald       the Wald matrix (packed, order neqd); nullptr when unavailable
//   scale      gamma position of the scale parameter the numerical runs
//              leave unperturbed, 0 when none
//   ldpat      order of the term rank table as the absorption filled it:
//              the leading dimension of the marginality pattern that the
//              conditional tests write over the table (the table's own
//              order word is then a pattern entry)
// It sets denDF to 0 when the df cannot be computed. Not part of this
// driver: until a caller provides it, the table carries no denominator df.
struct DdfStep {
  std::function<void()> prepare;  // readies the DDF area before the algebraic step
  std::function<void(int mode, bool numerical, double relstep, const double* wald, int scale, int ldpat)> run;
  explicit operator bool() const { return bool(run); }
};

// Arguments of q7vaovcalc, by the names of the iteration's argument list
// and of the Wald table.
struct AovArgs {
  int neqdf = 0, neqd = 0;             // dense equations; neqd is the order of the Wald matrix
  int nsect = 0, ntrt = 0;             // residual sections and traits (scale choice)
  double dpmv = 0.0;                   // missing-value code
  double* rstore = nullptr;            // real store of known structures (ddfTable, stored blocks)
  std::int64_t nrstore = 0;
  int* istore = nullptr;               // integer store (term rank table at slot 45)
  std::int64_t nistore = 0;
  int nfact = 0;                       // term positions
  const int* nlfact = nullptr;         // equations per term position
  int ngamma = 0;
  double* gamma = nullptr;             // variance parameters (perturbed and restored)
  const int* rgmstr = nullptr;         // constraint codes
  const double* estimates = nullptr;   // estimate of dense equation i at [i - 2], i = 2..neqd
  double sigma2 = 0.0;
  int LOCS2 = 0;                       // gamma position of the residual scale parameter
  int nedf = 0;                        // residual df
  int nai = 0;                         // order of the inverse AI matrix
  const int* df = nullptr;             // numerator df per term position
  const double* ss = nullptr;          // incremental Wald sums of squares per term position
  const double* cinv = nullptr;        // fixed-effects block of the inverse: packed, order neqd
                                       // (row and column 1 not read); nullptr when unavailable
  std::int64_t free_words = 0;         // free workspace words of the iteration
  int* aiopt = nullptr;                // control slots (one-based slot s at aiopt[s - 1])
  int* ifault = nullptr;
  // The model description.
  int nobj = 0;
  const int* inter = nullptr;
  const int* flev = nullptr;
  const char* names = nullptr;         // 48 characters per model object
  const int* nlev = nullptr;
  const int* neword = nullptr;
  std::int64_t L = 0;                  // neqd(neqd + 1)/2
  int* marginCode = nullptr;           // nfactd
  double* waldF = nullptr;             // 4 nfactd: F-con from 0, F-inc from nfactd
  int* denDF = nullptr;                // in/out: 6 algebraic, 1 numerical, 0 skipped
  int kenadd = 0;                      // one-based start of ddfTable in rstore
  double* ddfcon = nullptr;            // 2 nfactd: (F scale, df) of the conditional tests
  int* ssType = nullptr;               // in/out: > 0 asks for F-con; receives the work length
  int nfactd = 0;
  int nfown = 0;                       // FOWN tests
  const int* Ftest = nullptr;
  int nFtest = 0;
  int report = 0;                      // report flag (bit 0)
  int unit = 0;                        // report channel
  // Re-runs the iteration with the caller's own argument list.
  std::function<void()> rerun;
  DdfStep ddf;
};

// What q7vaovcalc met beyond its console warnings.
struct AovResult {
  bool reruns = false;         // the numerical re-runs were made
  int restore_fault = 0;       // fault of the pass that restored the fitted parameters
};

// Completes the Wald statistics of the fixed terms: F-inc into
// waldF(nfactd + k), F-con and the marginality codes when ssType > 0, and
// the denominator df when denDF is 1 or 6: with one variance parameter
// every tested term has F scale 1 and the residual df, otherwise the df
// step gives them (the numerical method after its re-runs), for the
// incremental tests and, when ssType > 0, for the conditional ones.
// Warnings go to the console; denDF is set to 0 when the df are skipped.
AovResult q7vaovcalc(AovArgs& a);

}  // namespace velmor
