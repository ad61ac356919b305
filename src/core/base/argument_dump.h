// Dump of the iteration call's arguments to channel 999 (printargs).
#pragma once

#include "core/base/words.h"

// Writes the printed arguments of the iteration call, each under its label,
// to channel 999; the fit driver calls it once before the first iteration
// when debug is 1. The arguments are those of q7vitr in the same order;
// the ones that are not printed are taken as untyped addresses and not read,
// except argument 20 (the integer store of the known structures), which the
// dump of the known structures reads.
void printargs(const int& neq, const int& nrow, const int& lyxz, const double* yxz,
               velmor::Int32Slots kyxz, velmor::Int32Slots keyd, const int* submds,
               const int& submod, const int& nspat, const int& neqdf, const int& neqd,
               const int& nsect, const int* nrsect, const int& ntrt, const double& dpmv,
               const int& necode, const int& nainv, const int* lcainv, const double* ainv,
               const int* iainv, const int& nfact, const int* nlfact, const int* tyfact,
               const int& nstruc, const int* struc, const int& lstruc, const void* strucmap,
               const void* parmap, const int& ngamma, const double* gamma, const double* pgamma,
               const int* tgamma, const int* rgmstr, const double& stepsz, const double& loglik,
               const void* a36, const void* a37, const void* a38, const void* a39,
               const void* a40, const void* a41, const void* a42, const void* a43,
               const void* a44, const void* a45, const int* gequal, const double* gmcon,
               const int& lgmcon, const int& ngmcon, const void* a50, const void* a51,
               const void* a52, const void* a53, const void* a54, const void* a55,
               const void* a56, const int* aiopt, const double* optvec, const int& naiopt,
               const int& nidr, const void* a61, const void* a62);
