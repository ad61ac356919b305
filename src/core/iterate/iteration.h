// Folder iterate/: one average-information iteration of the core and what it
// keeps between calls: the layout of the work array, the saved equation order,
// the scratch file, the log-likelihood and its guard, the record pass, and
// the steps that run each pass; the parameter update joins it in update/. It may use every other
// core folder except wald/.
//
// One average-information iteration of the core: builds and absorbs the
// mixed-model equations for the current variance parameters, evaluates the
// log-likelihood, the AI matrix and the scores, and updates the parameters.
// Arrays are passed by their first element (element 1 of the core's
// one-based arrays); workspace slices read as 32-bit integers are views.
// A term's parameter or structures, or a residual section's parameter,
// structures or records, outside gamma, the structure records or the
// records is fault 101, found before anything is built; a structure of a
// dimension above both neq and nrow is fault 44.
#pragma once

#include <cstdint>

#include "core/base/words.h"
#include "core/iterate/scratch_file.h"

void q7vitr(int& neq, int& nrow, int& lyxz, double* yxz, velmor::Int32Slots kyxz, velmor::Int32Slots keyd,
            int* submds, int& submod, int& nspat, int& neqdf, int& neqd, int& nsect, int* nrsect, int& ntrt,
            double& dpmv, int& necode, int& nainv, int* lcainv, double* ainv, int* iainv, int& nfact,
            int* nlfact, int* tyfact, int& nstruc, int* struc, int& lstruc, long long* strucmap,
            long long* parmap, int& ngamma, double* gamma, double* pgamma, int* tgamma, int* rgmstr,
            double& stepsz, double& loglik, double* coefficients, double* vcoeff, double* residuals,
            double& sigma2, int& nedf, double* ai, int& nwv, int* noeff, int& nsing, double* yssqu,
            int* gequal, double* gmcon, int& lgmcon, int& ngmcon, std::int64_t& lenwork, double* work,
            velmor::Int32Slots iwork, double* pwork1, double* pwork2, double* pwork3, int& iter, int* aiopt,
            double* optvec, int& naiopt, int& nidr, int& ifault, double& det);

// Lengths of the real and integer stores of the known structures (the
// arguments ainv and llainv of q7vitr), which the positions in control slots
// 8, 11, 15, 45 and 47 address. The caller sets them before the calls of a
// fit; q7vitr_reset sets both to 0. A region that such a position gives
// outside its store is fault 101 instead of an access outside the array.
void q7vitr_set_store_lengths(std::int64_t nreal, std::int64_t nint);

// The residuals of the records after the last pass of a fit. A pass over a
// multivariate section's trait-pattern sums does not form them (that would
// be the one walk of the records in an iteration); it leaves them pending
// until the fit asks for them here: each record's response less its fitted
// value from the solutions, the missing code in every residual column of
// that pass for a missing response, as the record pass forms them. Nothing
// is done when no residuals are pending; the request clears them, and so
// does q7vitr_reset and every pass over the records.
bool q7vitr_residuals_pending();
void q7vitr_form_residuals(int nrow, const double* yxz, velmor::Int32Slots kyxz, velmor::Int32Slots keyd, int neq,
                           const double* coefficients, double dpmv, double* residuals);

// Debugging hook: prints "Abreak " and the value when i equals j.
void abreak(const int& i, const int& j);
