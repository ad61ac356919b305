// Term rank table captured while the dense block is absorbed, and the
// sign-pattern print of a packed matrix for the trace channel.
#pragma once

// Called by the absorption at each term checkpoint of the dense block, before
// the checkpoint row is eliminated (or just after it was found singular), and
// once more after the last elimination when the checkpoint row is 1:
//   dense       the packed dense block as absorbed so far (element (i, j),
//               j <= i, at i(i-1)/2 + j counted from one)
//   table       the term rank table K, m x m integers by columns (K(i, c) at
//               (c-1)m + i), m in its second integer
//   blocks      scratch offered by the absorption (not used: the routine
//               keeps its own for the diagonal block of a term)
//   neqd        dense equations (not read)
//   checkpoint  row of the current checkpoint (in/out): falls to the last
//               row of the term before, or to 0 once it was 1
//   term        index of the term ending at the checkpoint (in/out)
//   eqterm      equations per term
//   L           packed length of the dense block (not read)
//   tol         per equation: the pivot threshold before elimination, the
//               reciprocal pivot (0 when singular) afterwards
// K(c, c) receives the count of non-singular pivots of term c, K(j, c) for
// j < c the rank of term j's diagonal block once every equation after term c
// is absorbed.
void q7vkam2(double* dense, int* table, double* blocks, const int& neqd, int& checkpoint,
             int& term, const int* eqterm, const int& L, const double* tol);

// Writes the sign pattern of the packed symmetric matrix of order n to the
// channel unit, one line per row: the row number (4 wide), a blank, one
// character per element of the row ("-" negative, " " zero, "+" otherwise, a
// NaN included) and the diagonal (10 wide, 2 decimals). Nothing for n < 1 or
// n > 500.
void q7vkap(const double* matrix, const int& n, const int& unit);
