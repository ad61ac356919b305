// Kernels of the scores of the variance parameters, shared by the scores of
// the random-term structures (g_scores.h) and of the residual structures
// (r_scores.h):
//   q7vscf  the folded matrix: a term's block of the inverse coefficient
//           matrix contracted with the inverse of one factor of a direct
//           product;
//   q7vscm  the sandwich D A D of a matrix between the rows of a structure
//           form, with tr(A D);
//   q7vsce  score entries from a score matrix, by variance-model family.
// Every score these kernels add is the trace part
//   1/2 [ tr(G^-1 dG/dtheta G^-1 X) - copies tr(G^-1 dG/dtheta) ]
// of the first derivative of the REML log-likelihood; the part in the
// solutions is added by the iteration.
//
// The inverse elements are read as the inverse step leaves them (see
// inverse_elements.h): the dense block of equations 1..neqd packed from
// word 1 of the work array, and the inverse row of every other equation e as
// the run of nodes end(e-1)+1 .. end(e), end(e) the second integer of pair
// o + e of the store's pair array, columns rising as the node index falls
// and the diagonal last; node k's value is word NDENSE + k.
//
// Arrays are counted from one as in the rest of the core: element k of a
// pointer argument is p[k-1]; record s, field f of struc is
// struc[(s-1) lstruc + f-1]; word a of the real storage W is W[a-1]; the
// working-variate number of gamma position g is the first integer of pair g
// of the working-variate map.
#pragma once

#include <cstdint>

#include "core/base/words.h"
#include "core/linalg/node_view.h"

// Faults of the score kernels.
constexpr int kFaultScoreRoom = 3125;         // no room for the folded matrix, or a row not served
constexpr int kFaultScoreKnownOrder = 3123;   // a known matrix whose order is not the factor's
constexpr int kFaultScoreKnownType = 3124;    // a known matrix of a storage type not read here
constexpr int kFaultScoreKilter = 3123;       // a known-matrix structure inconsistent with its use
constexpr int kFaultBrokenInverseRow = 2666;  // an inverse row whose run is inconsistent

namespace scores {

using i64 = std::int64_t;

// Elements of the inverse coefficient matrix after the inverse step.
class InverseRows {
 public:
  // WK: the work array (dense block from WK[0], node k's value WK[NDENSE+k-1]);
  // pairs: the store's pair array; o: the pair index below the row ends.
  InverseRows(const double* WK, i64 NDENSE, velmor::Int32Slots pairs, i64 o, int neqd)
      : WK_(WK), ndense_(NDENSE), nodes_(pairs), ends_(store::Pairs(pairs) + o), neqd_(neqd) {}

  // Element (e, f), either order, 0 when it is not stored. A broken run
  // sets ifault to 2666 and gives 0.
  double at(i64 e, i64 f, int& ifault) const;
  // Node of column c <= e in the inverse row of a sparse equation e, 0 when
  // the row does not hold it (2666 for a broken run).
  i64 node(i64 e, i64 c, int& ifault) const;

  i64 row_end(i64 e) const { return ends_.second(e); }
  double value(i64 k) const { return WK_[ndense_ + k - 1]; }
  int key(i64 k) const { return nodes_.first(k); }
  int neqd() const { return neqd_; }
  double dense(i64 i, i64 j) const;

 private:
  const double* WK_;
  i64 ndense_;
  store::Pairs nodes_;
  store::Pairs ends_;
  int neqd_;
};

// Adds v to the score of gamma position g (working-variate number from the
// map); a parameter without a working variate gets nothing.
void add_score(double* score, velmor::Int32Slots wvmap, i64 g, double v);

// Rank of the known matrix of Locainv entry -mc (of nainv) used as a
// structure of dimension d: d, less the entry's rank deficiency (fifth word)
// when the entry has d rows.
i64 known_rank(int mc, i64 d, int nainv, const int* lcainv);

// Gamma = 1/2 D (S / x - N D^-1) D (packed, order d): the trace part of the
// score of an unstructured matrix G in its elements (element (a, b) off the
// diagonal takes 2 Gamma(a, b), as it moves both), S the sums that the score
// compares with N G (S + Slo to twice the precision; Slo may be null) and D
// the inverse of G (d x d by rows) that the equations were formed with.
// Formed as D S D - N D, its terms are of the order of cond(G)^2 times S
// and cancel to the order of S, so that near a singular G their rounding
// outweighs the score; with D = F F' (F lower triangular),
// Gamma = 1/2 F (F'SF - N x I) F' / x, the middle factor formed to twice
// the precision, has terms no larger than its result in any direction but G's
// null direction, where S is known only to its own precision. Rows of D
// whose diagonal is 0 (traits absent from a pattern) are left out (Gamma 0
// there). False, gamma unchanged, when the rest of D has no Cholesky factor.
bool us_trace_gamma(const double* S, const double* Slo, const double* D, int d, double N, double x,
                    double* gamma);

// Adds the scores of the elements of an unstructured matrix of order d whose
// first element is gamma position g0: element e (packed) takes
//   c Gamma(e) + N/2 (c T(e) - y(g0 + e)),  c 2 off the diagonal,
// Gamma from us_trace_gamma and T the trace sums (packed) that stand for the
// derivative-trace vector, to which the formation's y is brought.
void add_us_scores(double* score, velmor::Int32Slots wvmap, i64 g0, int d, const double* gamma,
                   const double* T, double N, const double* y);

}  // namespace scores

// The folded matrix R (packed, order nL nR) of the term whose equations
// follow equation eqoff + 1 in the layout (a, i, b), a = 1..nL slowest,
// i = 1..n the levels of factor H, b = 1..nR fastest:
//   R[(a,b),(a',b')] = sum over i, j of H^-1(i,j) C^-1(e(a,i,b), e(a',j,b')).
// The elements of H^-1 come row by row: mc = -K the known matrix of Locainv
// entry K (types 7 sparse rows by their row starts, 8 diagonal, 9 packed;
// above 10 the same less 10 with the values moved on by the order), mc = 0
// the identity times h0, mc > 0 the rows of H's inverse form (words 4-6 of
// smap) from the row server, with the scratch rowval (n reals), rowcol (n
// integers) and cursor (n integers). C^-1 is read through the row ends at
// pair o + e; an element not stored counts as 0 (a broken run sets 2666 and
// the contraction goes on). room: words of R. Returns 0, or 1 with ifault
// 3125 (room, or a row the server failed, when ifault is still 0), 3123 (a
// known entry missing or of another order) or 3124 (a type not read here).
// The thirteenth argument is not read. With Rlo (room words too), R is
// summed compensated (compensated.h), the rounding errors of its sums and
// products kept in Rlo: R + Rlo is the folded matrix to twice the precision.
int q7vscf(const int& mc, const int& nL, const int& n, const int& nR, const int& eqoff, double* R,
           const double* WK, const int& neqd, const std::int64_t& NDENSE, const std::int64_t& room,
           const double& h0, const int* struc, const void* unused13, const std::int64_t* smap,
           double* rowval, int* rowcol, const int& nainv, int* cursor, const std::int64_t& o,
           velmor::Int32Slots pairs, const int* lcainv, const double* ainv, const int* llainv,
           int& ifault, double* Rlo = nullptr);

// P (packed, order n) += D A D and tau += tr(A D), D the form that triple
// names for a structure of order n (record struc, its model code in field
// 3), A packed symmetric. w: n reals; rowcol, cursor: n integers; D: n x n
// reals, cleared here and left holding the form by rows. Afterwards, for
// every r < n whose diagonal P(r, r) is exactly 0, the elements P(s, r) of
// the rows s > r with a non-zero diagonal take A(s, r). Returns 0, or 1 when
// the row server failed (its fault set). The last argument is not read.
int q7vscm(const double* A, double* w, int* rowcol, double* D, const int& n, const double* W,
           const std::int64_t* triple, const int* struc, double& tau, double* P, const int& nainv,
           const int* lcainv, const double* ainv, const int* llainv, int* cursor, int& ifault,
           const void* unused);

// Score entries of structure k from the score matrix M (packed, order d,
// its diagonal halved by the caller), with N the copies of k, x the divisor
// of the matrix terms and y the derivative-trace vector:
//   field 15 = 2, mc 8 or 9: the second half's diagonal or packed block of M,
//     over x, from score position s on; no trace term;
//   mc 9: score(s + e - 1) += M[e] / x - N y(p + e - 1)/2 over the packed e;
//   mc 8: score(s + i - 1) += M(i, i) / x - N y(p + i - 1)/2;
//   mc 0: score(s) += tr(M) / x - N y(p)/2;
//   mc < 0 (the known matrix of structure m): with S' = 1/2 tr(K^-1 M), K^-1
//     the known matrix served unscaled, and x_k the scale of k,
//     score(f4(k)) += (S' / (x x_k) - N rank(m)/2) / x_k; the consistency
//     check (d is m's dimension or mc its model code, k has a parameter, the
//     scales are non-zero) failing stores "Out of kilter in Q7VSCE " as an
//     error and sets fault 3123;
//   mc > 0 otherwise: with field 15 = 2, M becomes its lower-right block of
//     order d/2 (in place); then every parameter t of k gets
//     S/x - N y(p)/2, S = 1/2 tr(D M) from the triple at word `selector` (1
//     or 4) of its parameter-map entry, and s and p advance by one. The
//     companion structure l is not read: a one-parameter structure beside k
//     is scored by its own pass.
// Scores go to the working-variate numbers of their gamma positions; a
// family scored element by element (mc 8, 9) with more elements than k has
// parameters is out of kilter too. Nothing is done when s < 1. rowval, rowcol, cursor: d entries. Returns 0,
// or 1 after a fault (that of the row server, or 3123).
int q7vsce(const int& mc, const std::int64_t& N, const int& d, velmor::Int32Slots wvmap,
           double* score, const int& k, const int& m, const double& x, const int& l,
           const std::int64_t* parmap, const std::int64_t* strucmap, const int& selector,
           const int* struc, const int& lstruc, const int& nstruc, const double* W,
           const double* y, int& s, int& p, double* rowval, double* M, int* rowcol,
           const int& nainv, const int* lcainv, const double* ainv, const int* llainv,
           int* cursor, const int& trace, int& ifault, const int& unit);

// The XFA term whose equations follow equation off + 1: d = p + k positions
// (variables 1..p, factors p+1..d) times q levels of the other structure,
// mode 1 the XFA index slowest, mode 2 fastest. Inverse rows by equation as
// in InverseRows (node k's value WK[NDENSE + k - 1]); dense rows (equations
// up to neqd) are read, never rebuilt.
//
// Correction of the folded matrix M (packed, order d) for the variables i
// with psi_i = 0: their coupling with the factor rows is cleared, then every
// stored element C(t, w) of an equation t >= off + 2 that is no such
// variable's equation, w such an equation of variable i, takes C(t, w)
// C(t, w_f) from M(p + f, i) (w_f the factor-f equation of w's block); and
// every such equation t takes from M(r, i), r a factor row, the sum of
// C(t, c) C(t_r, c) over the columns c < t held by both rows. Equations
// whose order word (first integer of their pair) is 0 are passed over.
// Returns 0, or 1 with IFAIL 3015 when mode is neither 1 nor 2.
int q7vscx(const int& mode, const std::int64_t& q, const int& d, const std::int64_t& off, double* M,
           const double* WK, const std::int64_t& NDENSE, velmor::Int32Slots order, const double* psi,
           const int& p, const int& neq, const std::int64_t& o, velmor::Int32Slots pairs, const int& neqd,
           int& IFAIL);

// Rebuild of the inverse rows of the same term (f levels, offset b, a
// variables, A the specific variances then the loadings factor by factor)
// from the last equation down to b + 2: a zero-psi variable's row becomes
// the loading combination of its block's factor rows, its diagonal stored
// in diag; in every other row an element in a zero-psi variable's column
// becomes the loading combination of the elements in the factor columns of
// that level. Nothing is done when no specific variance is 0.
int q7vscy(const int& mode, const std::int64_t& f, const int& d, const std::int64_t& b, double* WK,
           const std::int64_t& NDENSE, velmor::Int32Slots pairs, const std::int64_t& o, const double* A,
           const int& a, double* diag, const int& last, const int& neqd);
