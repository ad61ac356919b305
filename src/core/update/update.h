// Folder update/: the parameter update, restraints, EM and VCM: the Newton
// step of one iteration on the variance parameters from the average-
// information matrix and the scores, with its step-size control, the
// restraints to the parameter space, the folding of equality constraints
// and the packed kernels it shares with the EM updates. It may use base/,
// linalg/, design/, order/, special/, varstruct/, mme/ and ai/.
//
// The update of the variance parameters: q7vupd.
//
// Packed matrices are lower triangles by rows (base/packed_index.h); vectors
// and parameters are counted from one: element k of a pointer argument is
// p[k-1]. n = nwv, m = n(n+1)/2.
#pragma once

#include "core/base/words.h"

namespace upd {
// The share of its row's diagonal element (before the elimination) below
// which a pivot of the AI matrix is singular: in the update, and in the
// driver's model of the held parameters.
constexpr double kSingularPivot = 1e-9;
}  // namespace upd

// One AI update of the variance parameters. Returns 0, or a fault code for
// the caller's ifault: upd::kVcmTable (core/update/vcm.h) when a linear model
// of variance parameters does not match its parameters (nothing is changed
// then), or fault::kBadPosition when the working-variate map, gequal or the
// structure and term tables name a position outside its range. AI
// singularities are no fault: IFAIL is lowered by one per singular row.
//
//  1 gamma            in/out (ngamma): variance parameters; the new values
//  2 ngamma
//  3 wvmap            pairs (max(n, ngamma)): first integer of pair p the AI
//                     row of parameter p (0 none), second integer of pair k
//                     the parameter of AI row k
//  4 nwv              n
//  5 AveInfm          in/out (m): the AI matrix; its inverse on return
//  6 ai_copy          out (m): a copy of the entry AI matrix
//  7 ai_room          out (m): the folded AI matrix when score_request >= 1
//  8 work_ai          work (m): eliminated in place
//  9 saved_ai         work (m): restored at every solve pass
// 10 update           work/out (n): on return gamma - pgamma by AI row
// 11 score            in/out (n): scores in AI order; folded constraints and
//                     held parameters change it
// 12 score_room       out (2 ngamma): folded score and gamma when
//                     score_request >= 1
// 13-15 nstruc, struc, lstruc: structure records
// 16 spare16          not read
// 17 us_modified      in/out: count of unstructured matrices modified
// 18 em_control       EM mode (units digit) and last iteration of forced EM
// 19 update_slots     in/out (4): control slots 36..39: singular parameters
//                     (out), step in thousandths (out), iteration of the
//                     release of held loadings (in/out), loading inflation
//                     percentage (in/out)
// 20 delta_ll         change of the log-likelihood in the last iteration
// 21 structure_work   out (nstruc): per structure; on iteration 1 half the
//                     quadratic form of the scores over the inverse AI block
//                     of an unstructured matrix, else 0
// 22-26 nsect, nrsect, nspat, em_trace, solution: for the EM updates
// 27 inverse_values   values of the stored inverse rows, for the EM updates
// 28 em_work          not read: the EM updates keep scratch of their own, so
//                     the inverse rows survive for the steps after the fit
// 29 inverse_pairs    node pairs of the stored inverse rows
// 30 dense_equations  neqd: equations 1..neqd are the dense block (its
//                     inverse at the start of the work array, 27 minus
//                     neqd(neqd+1)/2 words)
// 31 equation_offset  for the EM updates
// 32-34 nlfact, nfact, tyfact: term tables
// 35 estimated        out: count of estimated parameters less structure_count
// 36 structure_count
// 37 entry_values     work (ngamma)
// 38 start_values     work (ngamma)
// 39 tolerance        work (3n): pivot tolerances, AI diagonal, multipliers
// 40 sigma2
// 41 pgamma           in/out (ngamma): values of the previous iteration; on
//                     return those of this call's entry
// 42 tgamma           type codes
// 43 rgmstr           in/out: status codes
// 44 gequal           0 free; p the representative of an equality group; q
//                     equal to parameter q times gmcon(p); negative: linear
//                     model of variance parameters
// 45-47 gmcon, lgmcon, ngmcon: scales of the equality constraints
// 48 lower_bounds     (ngamma): bounds of type-8 parameters
// 49 SLOW
// 50 stepsz           in/out
// 51 score_request    at least 1: fill ai_room and score_room
// 52 spare52          not read
// 53 percent_change   out: the change measure (0 .. 10000; at least 150
//                     when a restraint acted, 100 with a boundary candidate)
// 54 skip             parameter that keeps its value, 0 none
// 55 restraint_count  out: parameters restrained in the call
// 56 iteration        1 = first
// 57 IFAIL            in/out: lowered once per AI singularity
// 58 debug_flags      bit 1: trace output
// 59 trace_channel
int q7vupd(double* gamma, const int& ngamma, velmor::Int32Slots wvmap, const int& nwv, double* AveInfm,
           double* ai_copy, double* ai_room, double* work_ai, double* saved_ai, double* update, double* score,
           double* score_room, const int& nstruc, const int* struc, const int& lstruc, const int& spare16,
           int& us_modified, const int& em_control, int* update_slots, const double& delta_ll,
           double* structure_work, const int& nsect, const int* nrsect, const int& nspat, const int& em_trace,
           const double* solution, const double* inverse_values, double* em_work,
           velmor::Int32Slots inverse_pairs, const int& dense_equations, const int& equation_offset, const int* nlfact,
           const int& nfact, const int* tyfact, double& estimated, const int& structure_count,
           double* entry_values, double* start_values, double* tolerance, const double& sigma2, double* pgamma,
           const int* tgamma, int* rgmstr, const int* gequal, const double* gmcon, const int& lgmcon,
           const int& ngmcon, const double* lower_bounds, const int& SLOW, double& stepsz,
           const int& score_request, const int& spare52, int& percent_change, const int& skip,
           int& restraint_count, const int& iteration, int& IFAIL, const int& debug_flags,
           const int& trace_channel);
