// Folder varstruct/: the variance structures of random terms and residual
// sections: formation of each structure's matrix, inverse, derivatives and
// log-determinant once per iteration, the request triples and row server that
// hand out their rows, the packed kernels they share, the log-determinants of
// known matrices and the inversion of relationship matrices. It may use base/,
// linalg/, order/ (the minimum-degree order of a known matrix's factor) and
// special/.
//
// Formation of the variance structures, once per iteration.
//
// Every structure record is turned into its matrix, inverse, derivative forms
// and log-determinant, pushed downward onto the structure stack at the top of
// the real workspace, and described by request triples (see rowserver.h):
//   structure map, 6 words per record: (matrix G) (inverse G^-1);
//   parameter map, 6 words per parameter: (dG/dtheta) (G^-1 dG/dtheta G^-1).
// Arrays are indexed from one: element k of an array argument is p[k-1];
// record s, field f of struc is struc[(s-1)*lstruc + f-1]; word a of the real
// workspace is work[a-1].
#pragma once

#include <cstdint>

#include "core/base/words.h"

// Faults of the formation step (besides 1000 + model code, and
// kFaultNoStackRoom of family_record.h).
// A record that cannot be formed whose model code m is not in 1 .. 999
// (identity or known matrix, m <= 0), where 1000 + m would fall outside the
// variance-structure codes.
constexpr int kFaultUnformableRecord = 2000;

// The 45 arguments, in order:
//   nstruc, struc, lstruc   the structure records (16 fields each)
//   gamma, pgamma, ngamma   the variance parameters (bounds and repairs are
//                           written back), those of the previous iteration
//   work, iwork             the real workspace and the same memory as 8-byte
//                           integers (scratch of the known log-determinants)
//   top                     highest free word of the structure stack
//   parmap, strucmap        the two maps (6 * ngamma, 6 * nstruc words)
//   nainv, lcainv           the known structures (5 integers per entry)
//   knownld                 log-determinant of every known matrix (cached)
//   ainv, llainv            the known real and integer stores
//   rgmstr, tgamma, gequal  constraint, type and equality codes per parameter
//                           (the XFA forms clear the equality code of a
//                           specific variance they set to zero)
//   strucld, trace          per-structure log|G|, per-parameter
//                           tr(G^-1 dG/dtheta) (both cleared on entry)
//   iwslice, necode, ctl24 .. ctl27, ntrt, rslice29, rslice30
//                           inputs of the unstructured and coordinate forms
//   nresid, nsect           residual record count (nsect * nspat), sections
//   aiopt38, aiopt55        control slots handed to the XFA forms; aiopt38 is
//                           slot 38 of the control vector, with slot 39
//                           in the word behind it
//   ar1bound, dloglik       AR(1) bound, change in log-likelihood
//   nrotcon, changed        rotation-constraint count, change flag (out)
//   iter, dpmv              iteration number (1 first), missing-value code
//   trsw                    trace switch (lowest bit)
//   usvalue, uscount        unstructured repair value and count (out)
//   ifault                  fault code (0 on success)
//   trchan                  trace channel
void q7vvsf(const int& nstruc, int* struc, const int& lstruc, double* gamma, const double* pgamma,
            const int& ngamma, double* work, velmor::Int64Slots iwork, std::int64_t& top,
            std::int64_t* parmap, std::int64_t* strucmap, const int& nainv, const int* lcainv,
            double* knownld, double* ainv, const int* llainv, int* rgmstr, int* tgamma,
            int* gequal, double* strucld, double* trace, velmor::Int32Slots iwslice,
            const int& necode, const int& ctl24, const double& ctl25, const int& ctl26,
            const double& ctl27,
            const int& ntrt, double* rslice29, double* rslice30, const int& nresid,
            const int& nsect, int& aiopt38, int& aiopt55, const double& ar1bound,
            const double& dloglik, int& nrotcon, int& changed, const int& iter,
            const double& dpmv, const int& trsw, const double& usvalue, int& uscount,
            int& ifault, const int& trchan);
