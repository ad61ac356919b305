// Request triples and the structure row server.
//
// A request triple is three 64-bit integers (code, auxiliary value, address).
// The code names the storage form of a matrix on the structure stack, the
// address is the word of the real storage W where the form starts (W[0] is
// word 1; a negative address names an inverse form at |address|, 0 the unit
// pattern of the form), and the auxiliary value selects a final scaling of
// the row (above 1000: address of a vector of standard deviations; negative:
// minus the address of a scalar scale; 0 to 1000: none), except for the
// factor forms 6001-10000 (an index) and the extended factor-analytic forms
// 15001-17500 (the number of trait rows, its sign a switch).
//
// Codes: -1 zero row; 0 scaled identity (or a known matrix times a scale);
// 2 symmetric Toeplitz by its first row; 3, 4, 5 bands of width 1, 2, 3 by
// diagonals; 8 diagonal; 9 packed symmetric; 101-1000 a single diagonal
// element; 1001-5000 and 5101-6000 sandwiches of element patterns of a packed
// matrix; 5001-5100 lag patterns; 6001-10000 derivatives of factored forms;
// 10001-15000 and above 17500 loading forms (the inverse form of loading
// vector q, S at |address|, reads S times the vector at |address| - q n, as
// the factor-analytic formation leaves it); 15001-17500 extended
// factor-analytic forms.
#pragma once

#include <cstdint>

// Faults of the row server.
constexpr int kFaultRowDerivDiag = 108;  // unit diagonal derivative of a doubled structure
constexpr int kFaultRowCode6 = 115;
constexpr int kFaultRowKnownType = 116;  // known matrix of a type the server cannot read
constexpr int kFaultRowUndefined = 119;

// One row of the form named by triple.
//
//   values   out: values[c-1] holds the value of listed column c; unlisted
//            entries are left as they were.
//   columns  out: the listed columns, count of them, in the order built.
//   row      in: a 0-based running index t; the row served is (t mod n) + 1.
//            out: t div n (so a caller walks a direct product component by
//            component, last first).
//   n        order of the form.
//   struc    the structure's 16-field record (fields 9 and 15 are read; a
//            negative field 9 names an entry of lcainv, as the formation step
//            checks, whose nested or block rows are read up to its row count).
//   W        the real storage holding the forms.
//   deriv    0 plain form; k > 0 (-k) derivative of the matrix (inverse) form
//            with respect to the k-th heterogeneous variance, for the final
//            scaling.
//   model    the structure's model code; -e serves the known matrix of
//            Locainv entry e for code 0.
//   lcainv, ainv, llainv  the known structures (5 integers per entry; real
//            and integer stores, position p at [p-1]).
//   cursor   n integers owned by the caller, for rows of known sparse
//            matrices (a pass asks for rows in ascending order from row 1).
// Returns 0 when the row was delivered, 1 after setting ifault. The triple is
// never changed.
int q7vvrw(double* values, int* columns, int& count, int& row, const int& n,
           const std::int64_t* triple, const int* struc, const double* W, const int& deriv,
           const int& model, const int* lcainv, const double* ainv, const int* llainv,
           int* cursor, int& ifault);

// Row r of a known sparse symmetric matrix of order n held as its lower
// triangle by rows: rstart[x-1] entries precede row x, entry p has column
// cols[p-1] and value vals[p-1], each row ascending and ending with its
// diagonal. Lists the row's entries times scale and, unless flag is set, the
// entries of later rows in column r (the part above the diagonal), advancing
// the caller's cursors (reset when r is 1). Returns the count, also stored in
// count.
int q7vvar(double* values, int* columns, int& count, const int& r, const int& n,
           const double* vals, const double& scale, const int* rstart, const int* cols,
           const int& flag, int* cursor);

// Frees the column lists that q7vvar keeps for the passes over large known
// matrices (they are built again by the next pass that starts at row 1). The
// fit driver calls it when a fit ends.
void q7vvar_release();

// Entry e of Locainv: order, storage type (a type above 10 reduced by 10,
// its values then starting rows words later), start of the values in ainv
// and of the integers in llainv (both counted from one).
struct KnownEntry {
  std::int64_t rows;
  int type;
  std::int64_t vstart, istart;
};
KnownEntry known_entry(const int* lcainv, int e);

// Splits the packed position k >= 1 into (i, j), k = i(i-1)/2 + j, 1 <= j <= i.
void q7vvsplit(std::int64_t k, std::int64_t& i, std::int64_t& j);

// The request code lo + k of a derivative form whose code range is lo + 1 ..
// hi. Returns 0 and sets ifault to fault when k falls outside 1 .. hi - lo,
// so that a form is never served as one of another range.
std::int64_t q7vvcode(std::int64_t lo, std::int64_t hi, std::int64_t k, int fault, int& ifault);
