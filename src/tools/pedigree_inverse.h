// Inverse of the numerator relationship matrix of an ordered pedigree, built
// as sparse lower-triangular row lists, with inbreeding coefficients and the
// log-determinant of the relationship matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Node store shared by q7vaig and q7vllin (one-based node numbers):
// pairs[2(r-1)] is node r's column, pairs[2(r-1)+1] its next node (0 ends a
// row list), values[r-1] its value. Node r <= n heads row r.
//
// q7vaig builds the inverse for identities 1..n (the first `groups` are the
// genetic groups). ped holds the (first parent, second parent) pair of
// identity i at positions 2i-1, 2i (one-based); 0 is an unknown parent and
// every known parent must have a smaller number than its offspring. F has
// n+1 entries with F[0] the unknown parent's -1. fgsx (a private copy of at
// least 2n + 2 reals) doubles as the weight stack of the inbred-line mode,
// whose pair stacks stack1 and stack2 hold 2n + 2 integers each. On
// return ifault is 0, or the number of the identity at which the build
// stopped.
void q7vaig(int* pairs, double* values, const std::int64_t& capacity, const int& n, std::int64_t& nused,
            double& logdet, const double& selfing, const int& mgs, const int& ibl, const double& inBreed,
            const int& xlink, const int& fmode, const int& method2, const int* ped, int& groups,
            const double& groupOffset, double* fgsx, double* onepf, double* F, double* L, double* D, int* link,
            int* stack1, int* stack2, const int* sex, const int& debug, int& ifault);

// Contributions to the inverse, collected identity by identity and written
// as row lists once at the end: diag[r-1] accumulates the diagonal of row r;
// off-diagonal contributions (row[k], col[k], value[k]), col < row, are kept
// in the order they are made; first[i] is the number made before identity i.
struct Contributions {
  std::vector<double> diag;
  std::vector<int> row, col;
  std::vector<double> value;
  std::vector<size_t> first;
};

// Adds the contributions of identity i (first parent s, second parent d,
// shares p1, p2, delta = 1/D): row i starts as its diagonal delta alone.
// Returns 0.
int q7vllin(Contributions& out, const int& i, const int& s, const int& d, const double& p1, const double& p2,
            const double& delta, const int& mgs);
