// Inverse of the numerator relationship matrix of an ordered pedigree, built
// as sparse lower-triangular row lists, with inbreeding coefficients and the
// log-determinant of the relationship matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Node store shared by q7vaig and q7vllin (one-based node numbers):
// pairs[2(r-1)] is node r's column, pairs[2(r-1)+1] its next node (0 ends a
// row list), values[r-1] its value. Node r <= n heads row r. The store
// need not be initialised; a capacity of n + 3(n - groups) nodes also holds
// the entries while the rows fill (a smaller one takes a second buffer).
//
// q7vaig builds the inverse for identities 1..n (the first `groups` are the
// genetic groups). ped holds the (first parent, second parent) pair of
// identity i at positions 2i-1, 2i (one-based); 0 is an unknown parent and
// every known parent must have a smaller number than its offspring. F has
// n+1 entries with F[0] the unknown parent's -1. fgsx is a private copy of
// n reals; in the inbred-line mode it holds 2n + 2 and doubles as the weight
// stack, whose pair stacks stack1 and stack2 hold 2n + 2 integers each (they
// are not read in the other modes). On
// return ifault is 0, or the number of the identity at which the build
// stopped.
void q7vaig(int* pairs, double* values, const std::int64_t& capacity, const int& n, std::int64_t& nused, double& logdet,
            const double& selfing, const int& mgs, const int& ibl, const double& inBreed, const int& xlink,
            const int& fmode, const int& method2, const int* ped, int& groups, const double& groupOffset, double* fgsx,
            double* onepf, double* F, double* L, double* D, int* link, int* stack1, int* stack2, const int* sex,
            const int& debug, int& ifault);

// Row lists in the making. The heads of the node store (pairs, values)
// accumulate the diagonals. Row r's off-diagonal contributions (column,
// contributing identity, value) are appended in the order they are made to
// its raw segment start[r] .. start[r+1]-1 (one-based raw numbers; raw k is
// raw_pairs[2(k - raw_base - 1)], raw_pairs[2(k - raw_base - 1) + 1] and
// raw_values[k - raw_base - 1]); cursor[r] is the next free raw number.
struct RowFill {
  int* pairs;
  double* values;
  int* raw_pairs;
  double* raw_values;
  std::int64_t raw_base;
  std::vector<std::int64_t> start, cursor;
};

// One raw entry while a long row is sorted.
struct RawEntry {
  int col, who;
  double value;
};

// Adds the contributions of identity i (first parent s, second parent d,
// shares p1, p2, delta = 1/D): row i starts as its diagonal delta alone.
// Returns 1 when a raw segment is full (nothing is added beyond it), else 0.
int q7vllin(RowFill& out, const int& i, const int& s, const int& d, const double& p1, const double& p2,
            const double& delta, const int& mgs);
