// Cross-products of the working variates with the design, formed during the
// pass over the data records: W'R^-1 W is added into AveInfm (packed lower
// triangle of order NWV, element (i, j), j <= i, at i(i-1)/2 + j counted from
// one) and X'R^-1 W into the cross-product store (crossproduct_store.h),
// list k receiving row k, so that list 1 (the response equation) holds
// y'R^-1 W. Every element goes into the store through q7vwvv.
//
// Conventions shared by the three routines:
//  - Arrays are counted from one: element k of a pointer argument is
//    p[k-1]; the design store's entry q is yxz[q-1] with equation number
//    kyxz.get(q-1). A record's run starts with its response entry (equation
//    1) and goes on while the equation numbers rise.
//  - Equation lists (heads 1..NEQ) and record lists are working-variate
//    lists (wv_nodes.h): head key 0 an empty list; keys 1..NWV.
//  - order: the equation-order pairs; a negative first integer of pair e
//    marks equation e singular, and it gets nothing from q7vwv1 or q7vwvx.
//  - channel .. NN and neqd, NEQ, order are handed on to q7vwvv (spill mode
//    0); the store is taken as q7vwvv takes it.
//  - Result 0, or 1 after a fault with ifault set: 6 when the store has no
//    room left, 104 for a malformed design entry (equation number outside
//    1..NEQ where one is read, or a first entry below 1) or a working-variate
//    key outside 1..NWV, 104 or 105 from the store itself. AveInfm and the
//    lists are then partly updated.
// Arguments that the routines do not read are left out.
#pragma once

#include <cstdint>

#include "core/base/words.h"

// One record of a section whose R^-1 is the single scale s.
//   w        in/out, NWV reals: the record's working variates as the caller
//            set them (response, residual parameter); the random-term part
//            sum_q x(q) (equation list of e(q)) over the record's design
//            entries after the response is added.
//   p1       position of the record's response entry.
//   eqlists  equation lists, heads 1..NEQ.
//   v        out, NWV reals: w * s.
// AveInfm gains w w' s; list e gains x(q) v for every design entry (e, x(q)),
// the response entry first.
int q7vwv1(double* w, const double* yxz, velmor::Int32Slots kyxz, const double* eqlists,
           const std::int64_t& p1, const int& NWV, double* AveInfm, double* xpnodes,
           std::int64_t& LX, std::int64_t& IFREE, std::int64_t& NFREE, const std::int64_t& MAXLX,
           double* v, const double& s, int& channel, int& records, double* spill_values,
           std::int32_t* spill_indices, double* read_values, std::int32_t* read_indices,
           velmor::Int32Slots inverse_order, const int& NN, const int& neqd, const int& NEQ,
           velmor::Int32Slots order, int& ifault);

// q7vwv1 with the products X'R^-1 W of the record summed into a dense table
// instead of the store: G (NEQ x NWV, row-major) gains at row e every
// element that q7vwvv would add into list e, and marks (the same shape)
// records that one reached it; the caller writes the lists (one list per
// equation, fill_empty_list with the marks). The sums are the store's, bit
// for bit, added in the same order. Faults: 104 as q7vwv1's.
int q7vwv1_dense(double* w, const double* yxz, velmor::Int32Slots kyxz, const double* eqlists,
                 const std::int64_t& p1, const int& NWV, double* AveInfm, double* v, const double& s,
                 const int& NEQ, velmor::Int32Slots order, double* G, char* marks, int& ifault);

// One block of ROWS rows of another residual section. Row r is record
// IREC0 + r (its record list has head IREC0 + r, its run starts after
// rowstart.get(r-1)); on the multitrait path (necode >= 1) row
// r = (j-1) ntrt + t is trait t of record j.
//   sres, K     the section's first residual structure and the number of its
//               component structures; struc, strucmap, lstruc the structure
//               records and map (six words per structure).
//   gamma, W    the parameters and the real storage the request triples
//               address.
//   u           work, NWV reals: R^-1 W of the current row.
//   rvalues     work: a row of R^-1 by column (ROWS reals), followed on the
//               sectionwise path with general rows by the row scratch of
//               the product (2 x the largest dimension of components
//               1..K-1); on the multitrait path ntrt ceil(ROWS/ntrt) reals.
//   rcolumns    work: ROWS + the largest dimension of components 1..K-1
//               integers (multitrait: ntrt).
//   sigma2      the section's scale.
//   pattab, patidx  the trait-pattern table and the group pattern indices
//               (multitrait path).
//   O           weight offset of the row services (0: no weights).
//   lcainv, ainv, llainv  the known structures; rwork the row server's
//               integers (the sum of the components' dimensions; ntrt on
//               the multitrait path).
//   residuals, nrow, NCOL  the residual table (nrow rows, column-major);
//               with NCOL > 3 columns 2..4 of rows IREC0 + 1 .. IREC0 + ROWS
//               are set: (R^-1 e) of the row, its diagonal element of R^-1
//               divided by sigma2, and sigma2.
// R^-1 of the rows: a lone scaled identity, 1/sigma2 divided by the
// parameter that field 4 names; a lone known diagonal, that times the row's
// element; otherwise rows from q7vxxr (with K > 1 and an identity first
// component, that component's dimension is taken as ROWS over the others'
// for the call). Multitrait: the rows of q7vxxm scaled by 1/sigma2, by the
// structure's own parameter and by a known diagonal per record; rows whose
// response is dpmv take no part. Faults besides the shared ones: 2000 +
// sres for a multitrait structure of positive model code (nothing added);
// 44 when the structures do not give ROWS rows or a known diagonal is
// shorter than the block; 280 for a zero scale or parameter; 101 when the
// table is to be written and has fewer than IREC0 + ROWS rows; the row
// services' faults.
int q7vwvx(const double* yxz, velmor::Int32Slots kyxz, const double* recnodes, const int& IREC0,
           const int& NWV, double* AveInfm, double* xpnodes, std::int64_t& LX,
           std::int64_t& IFREE, std::int64_t& NFREE, const std::int64_t& MAXLX,
           velmor::Int32Slots rowstart, const int& ROWS, const int& sres, const int& K, int* struc,
           const std::int64_t* strucmap, const int& lstruc, const double* gamma, const double* W,
           const double& dpmv, double* u, double* rvalues, int* rcolumns, const double& sigma2,
           const int& ntrt, const int& necode, velmor::Int64Slots pattab,
           velmor::Int32Slots patidx, const std::int64_t& O, const int* lcainv, const double* ainv,
           const int* llainv, int* rwork, int& channel, int& records, double* spill_values,
           std::int32_t* spill_indices, double* read_values, std::int32_t* read_indices,
           velmor::Int32Slots inverse_order, const int& NN, const int& neqd, const int& NEQ,
           velmor::Int32Slots order, double* residuals, const int& nrow, const int& NCOL,
           int& ifault);

// Once after the record loop: the equation lists of every random term with a
// compound structure (tyfact(t) >= 10000: tyfact / 10000 structures from
// tyfact mod 10000) of the current sub-model whose structures' field 15
// multiply to a value other than 1 are added, as they stand, into the
// cross-product lists of the term's first N equations (N the product of the
// dimensions). No singular-equation test. Term t's equations follow those of
// terms 1..t-1 from equation 2.
//   v         work, NWV reals (zero on entry and on return).
//   progress  bit 0: trace lines on channel trchan (the "Q7VWVC IFN" line)
//             and on the trace channel.
int q7vwvc(const double* eqlists, double* xpnodes, std::int64_t& LX, std::int64_t& IFREE,
           std::int64_t& NFREE, const std::int64_t& MAXLX, velmor::Int32Slots order, int& channel,
           int& records, double* spill_values, std::int32_t* spill_indices, double* read_values,
           std::int32_t* read_indices, velmor::Int32Slots inverse_order, const int& NN,
           const int& NWV, const int& nfact, const int* nlfact, const int* submds,
           const int& submod, const int* tyfact, const int& NEQ, const int* struc,
           const int& lstruc, double* v, const int& neqd, const int& progress, const int& trchan,
           int& ifault);
