// The data part of the mixed-model equations: sums of squares and products
// of the design rows weighted by the inverse residual structure, one residual
// section at a time, with the residual log-determinant; the trait patterns of
// multivariate fits; rows of inverses of direct products of structures.
//
// Arrays are counted from one as in the rest of the core: element k of a
// pointer argument is p[k-1]; element k of a workspace view is view.get(k-1).
// Request triples, the weight vector and the formed structures all address
// the same real storage W: word a is W[a-1].
#pragma once

#include <cstdint>

#include "core/base/fault_codes.h"
#include "core/base/words.h"

// Faults of the equation builders.
constexpr int kFaultNoRoom = fault::kShortOfSpace;  // store or scratch too small
constexpr int kFaultColumnAboveNeq = 130;    // design column outside 1..neq
constexpr int kFaultBrokenDataRow = 136;     // insertion walk left its row (data part)
constexpr int kFaultNonFiniteDesign = 137;   // design value that is not finite
constexpr int kFaultZeroResidualVar = fault::kZeroResidualVariance;  // residual weight from a zero variance
constexpr int kMvPatternScale = 10000000;    // word 2: (s + 1) * scale + count

// Data part of one residual section: adds [y X]'R^-1[y X] of the section's
// records into the sparse store and the residual log-determinant into logdet.
//
//   yxz, kyxz     design values and columns; the row of record r is the run
//                 from entry rowstart(r) + 1 while the columns rise, its first
//                 entry (1, y).
//   W             the real storage from the store's first value: dense block
//                 at W[0..L-1], node k's value at W[L+k-1].
//   pairs         node pairs of the store (key, next), node k at 32-bit
//                 integers 2k-1, 2k. pairs2 (the same memory) is not read:
//                 the rows that the row server returns get room of their own.
//   rowstart      row starts of the section's records (record 1 first).
//   eqflags       per equation e the 32-bit integer 2e of a pair range:
//                 positive leaves the equation out.
//   n, s, nspat   records, first structure, structures per section.
//   strucmap      six words per structure from structure 1; the second
//                 triple (words 4-6) serves the inverse.
//   gamma         variance parameters; a structure's field 4 names its own
//                 first parameter when positive (0 or negative: none).
//   zval          reals indexed by equation (neq): the merged row; zero on
//                 entry and zero again on return (cleared after each record).
//   rscr          reals: the row of R^-1 by column (n), then room for a
//                 second structure's row (2 x the largest dimension of
//                 structures s .. s+nspat-2).
//   zcols         neq + 1 integers: the merged row's columns.
//   zlink         neq + 1 pairs of integers: the sorted list of the merge.
//   logdet        accumulator: gains sum_j (n / dim_j) strucld(s+j-1) and
//                 n log sigma2 when sigma2 > 9.999999717180685e-10, less the
//                 share -log w of every record left out for a missing
//                 response (w its weight); on the multivariate path
//                 strucld(s+1) and, for every record used, -log f of its
//                 record factor f (so both paths add log|R| of the records
//                 that take part).
//   sigma2        the section scale; a zero scale, or a zero structure
//                 parameter that divides a weight, is fault 280.
//   mvswitch      > 0: multivariate path (records in groups of ntrt).
//   pattab        the trait-pattern table, entry 1 first (five words each).
//   patidx        pattern index per group, groups counted over all sections.
//   O, S          weight offset (weights at W[O+r-1] for record r over all
//                 sections, used when O > 0) and records of earlier sections.
//   nleft         out: records left out (zero weight, missing response).
//   keep_missing  univariate path: when it points to true, the fit imputes
//                 missing responses through a missing-response factor and a
//                 record whose response is dpmv takes part like any other.
//                 Null or false: such a record takes no part; with general
//                 rows (a correlated residual) that is fault 44 with a stored
//                 message, since leaving the record out of rows of R^-1 would
//                 not remove it from the fit. The multivariate path always
//                 leaves such a record out (its group's pattern lacks it).
//   work          integers handed on to the row server (one per row of the
//                 largest structure, a separate run per structure of a
//                 product: sum of the dimensions).
//   outlier, outwork  a flag (true or false, not a bit field): when true,
//                 row neq + S + i of the packed lower triangle of order
//                 neq + (records of all sections) in outwork receives the
//                 record's merged row z at its columns, and the weight w at
//                 (neq+S+i, neq+S+i) for constant or known-diagonal weights,
//                 or R^-1(i, j) at (neq+S+i, neq+S+j) for j <= i with general
//                 rows (the diagonal among them).
//   unused3, unused41, unused42, unused45, nstruc, zcols, zlink
//                 not read.
//   debug         bit 0: trace lines on channel trchan.
// The weight is 1/sigma2 (divided by gamma(field 4) when field 4 > 0) for a
// lone identity structure, times the record's value for a lone known
// diagonal (type 8); every other section takes general rows from q7vxxr.
// The general rows' product, and a known diagonal, must have n rows (fault
// 44 otherwise); a multivariate section must hold whole groups of ntrt records (fault 44).
// The message "Out of Memory forming SSP" (multivariate: "... (MultiV)") is
// stored when LX passes floor(MAXLX/3), which the caller then reports as a
// shortage of the data part once the sums are done. Faults: 6 (with the
// message) when a merged row cannot fit the free nodes, the nodes it needed
// recorded (q7vshort); 130 a design column outside 1..neq; 136 a broken row;
// 137 a design value that is not finite; 280 a weight from a zero variance;
// 1000 + s an invalid multivariate residual; a row server fault stays set.
// A univariate section of one scale or a known diagonal per record, built
// into an empty store, lays its rows out from the records that take part
// (each row's header, then its other keys ascending, the diagonal last) and
// keeps that layout and the node of every sparse addition for the fit; a
// build of the same records, columns and equations left out (only values
// changed, as a GLM's working variates and weights do) restores it and adds
// into those nodes. Each element is the walk's sum in the walk's order: the
// rows hold the numbers of the insertion walk, bit for bit, in another node
// layout. VELMOR_RECORD_PATH forced, the rows are walked.
void q7vxxs(const double* yxz, velmor::Int32Slots kyxz, const void* unused3, double* W,
            velmor::Int32Slots pairs, velmor::Int32Slots pairs2, const std::int64_t& MAXLX,
            std::int64_t& LX, const int& neqd, const int& L, velmor::Int32Slots rowstart,
            velmor::Int32Slots eqflags, const int& n, const int& s, const int& neq,
            const int& nspat, int* struc, const std::int64_t* strucmap, const int& lstruc,
            const int& nstruc, const double* gamma, const double& dpmv, double* zval, double* rscr,
            velmor::Int32Slots zcols, velmor::Int32Slots zlink, double& logdet,
            const double* strucld, const double& sigma2, const int& ntrt, const int& mvswitch,
            velmor::Int64Slots pattab, velmor::Int32Slots patidx, const std::int64_t& O,
            int& nleft, const bool* keep_missing, const int* lcainv, const double* ainv,
            const int* llainv, int* work, const void* unused41, const void* unused42,
            const bool& outlier, double* outwork, const void* unused45, const int& S,
            const int& debug, int& IFAIL, const int& trchan);

// The data part of a multivariate section from the sums of its trait
// patterns (pattern_sums.h) instead of its records: for every element
// (c, k), c >= k, of equations that are not left out
//   sum_p sum_{s,t} f0 Ri_p[s, t] sum_units x_s(c) x_t(k)
// into the dense block (c <= neqd) or the sparse rows, Ri_p the inverse of
// the trait matrix of a unit of pattern p as q7vxxm forms it (one call per
// pattern and trait), f0 the section's record factor; logdet gains
// strucld(s + 1) and -log f0 for every record that takes part, nleft the
// records whose response is missing: what the multivariate path of q7vxxs
// adds for the same section, to rounding, with the same elements of the
// store (an element whose coefficients Ri_p[s, t] are all zero is not
// made). The section must be the only one, its first structure of model
// code 0, with no record weights (the caller checks the pass: no imputed
// responses, no outlier rows, no working variates).
//   sums, plan    the fit's sums and their plan for the lower triangle
//   W .. eqflags  as for q7vxxs; s the section's first structure
//   work          integers for the row server (as for q7vxxs)
// Returns false, with nothing changed, when the sums do not serve (another
// model code, a design value that is not finite, another count of traits):
// the caller then takes the records. True when done or after a fault (the
// faults of q7vxxs: 6 when the store is short, 136, 280, 1000 + s, or a
// row server fault).
// Start or end of a fit: the kept layout of q7vxxs is dropped.
void q7vxxs_reset();

namespace psums {
struct PatternSums;
struct LowerPlan;
}  // namespace psums
bool q7vxxs_sums(const psums::PatternSums& sums, const psums::LowerPlan& plan, double* W,
                 velmor::Int32Slots pairs, const std::int64_t& MAXLX, std::int64_t& LX, const int& neqd,
                 const int& L, velmor::Int32Slots eqflags, const int& s, const int& neq, int* struc,
                 const int& lstruc, const double* gamma, double& logdet, const double* strucld,
                 const double& sigma2, const int& ntrt, velmor::Int64Slots pattab, int& nleft,
                 const int* lcainv, const double* ainv, const int* llainv, int* work, int& IFAIL);

// The data part of a univariate fit from the sums of its records
// (pattern_sums.h, one pattern per section) instead of its records: every
// section s of n > 0 records, whose residual is a lone identity (model code
// 0) or a lone known diagonal (type 8, its values the sums' record weights),
// neither with a parameter of its own, adds w0_s times its sums into the
// dense block or the sparse rows, w0_s = 1 / sigma2_s (gamma at the section's
// scale position; 1 without one); logdet and nleft as q7vxxs gives them for
// the sections in turn (a record left out for a weight that is not positive
// or a missing response takes its share of the log-determinant off). The
// caller checks the class (one structure per section, no imputed
// responses, no outlier rows).
//   sums, plan   the fit's record sums and their plan for the lower triangle
//   nrsect       three integers per section (records, scale position, first
//                structure)
// Returns false, with nothing changed, when the sums do not serve (a design
// value that is not finite, other sizes, another residual form): the caller
// then takes the records. True when done or after a fault (6 when the
// store is short, 136, 280 a zero variance).
bool q7vxxs_record_sums(const psums::PatternSums& sums, const psums::LowerPlan& plan, double* W,
                        velmor::Int32Slots pairs, const std::int64_t& MAXLX, std::int64_t& LX, const int& neqd,
                        const int& L, velmor::Int32Slots eqflags, const int& neq, const int& nsect,
                        const int* nrsect, const int* struc, const int& lstruc, const double* gamma,
                        const int& ngamma, double& logdet, const double* strucld, int& nleft, int& IFAIL);

// Trait patterns of a multivariate fit (first iteration; nothing when
// ntrt < 2). Entries are five 64-bit words; the counts are of groups. For every group of ntrt records (ceil(n / ntrt) groups per
// section, counted over all sections) the code sum_t present(t) 2^(ntrt-t),
// trait t present when its response differs from dpmv; code 0 gives index 0.
// The table ends up in the last 5P words of the area (words 1..T, entry 1
// lowest): word 1 the code, word 2 (s + 1) * 10,000,000 + the number of the
// section's groups with it, words 3-5 (the request triple) zero.
//   nrsect  three integers per section (records, scale position, first
//           structure).
// Returns 0; 1 when ntrt is above 62, when the area cannot hold the table (npat then counts the
// entries made; the index of a group that found no room is 0) or when a
// count would reach 10,000,000 ("Overflow count of similar MV records in
// section " and the section number, stored as an error; the count stops at
// 9,999,999 so that it never carries into the structure digits).
int q7vemv(const double* yxz, velmor::Int32Slots rowstart, const void* unused3, const int& ntrt,
           velmor::Int64Slots area, const std::int64_t& T, int& npat, velmor::Int32Slots patidx,
           const double& dpmv, const int& nsect, const int* nrsect);

// Row i (1..D, D the product of the dimensions) of the inverse of the direct
// product of structures 1..k counted from struc (records lstruc apart) and
// strucmap (six words each), the last structure varying fastest.
//   values   out: values[c-1] for each listed column c (D reals).
//   columns  out: the count listed columns, ascending; room for D + the
//            largest dimension of structures 1..k-1 integers (the row of
//            each further structure passes through the room behind them).
//   i        read only (not moved on): the row server is handed a copy of
//            i - 1.
//   unused8  not read.
//   scratch  reals: 2 x the largest dimension of structures 1..k-1.
//   divisor  every value is divided by it; 0 or not finite is fault 280.
//   d, p     d = 0: the inverse itself. d = j in 1..k with field 4 of
//            structure j positive: structure j contributes the derivative
//            row of parameter field4 + p (p = 0 its first parameter) from
//            the second triple of that parameter-map entry, with offset
//            -max(0, p - field5 + 1); the other structures their inverses.
//   parmap   six words per parameter, parameter 1 first; read only for a
//            derivative row (d > 0).
//   lcainv, ainv, llainv, work  the known structures and the row server's
//            integers, all used (not pass-through values).
//   O, S     with O > 0 each value (column c) is multiplied by
//            W[O+S+i-1] * W[O+S+c-1] (square roots of record weights).
//   work     integers for the row server: sum of the dimensions, one run
//            per structure.
// Returns 0, or 1 after a fault (that of the row server, or 280).
int q7vxxr(const int& i, const int& k, const int* struc, const int& lstruc, double* values,
           int* columns, int& count, const void* unused8, double* scratch, const double* W,
           const double& divisor, const int& d, const int& p, const std::int64_t* parmap,
           const std::int64_t* strucmap, const std::int64_t& O, const int& S, const int* lcainv,
           const double* ainv, const int* llainv, int* work, int& IFAIL);

// Row t of the pattern-specific residual inverse of every group g = 1..G of
// a multivariate section: rows[(g-1) ntrt + t' - 1] for trait t'. G counts
// groups of ntrt records, not records; O is the 64-bit weight offset (0:
// no weights), not a real; unused6 is not read. The
// pattern triple serves an ntrt x ntrt matrix whose rows and columns of
// absent traits are zero; it is read with the record after struc (the
// section's trait structure, structure s + 1). A section whose structure is
// Locainv entry 1 of type 3 with fifth word ntrt reads its rows from ainv.
// Groups are numbered from S / ntrt + 1 in patidx; with O > 0 entry t' is
// multiplied by W[O+r_t-1] W[O+r_t'-1], r_t = S + (g-1) ntrt + t.
//   colscratch  ntrt integers.
// Returns 0, or 1 when the row server failed (its fault set).
int q7vxxm(double* rows, int* colscratch, const int& t, const int& G, const int& ntrt,
           const void* unused6, velmor::Int64Slots pattab, velmor::Int32Slots patidx,
           const int* struc, const double* W, const std::int64_t& O, const int& S,
           const int* lcainv, const double* ainv, const int* llainv, int* work, int& IFAIL);
