// Term rank table captured while the dense block is absorbed.
#pragma once

// Called by the absorption at each term checkpoint of the dense block:
//   dense       the packed dense block as absorbed so far
//   table       the term rank table (m x m integers by columns, m in its
//               second integer)
//   blocks      scratch for the packed diagonal block of one term
//   neqd        dense equations (not read)
//   checkpoint  row of the current checkpoint (in/out): falls to the last
//               row of the term before, or to 0 once it was 1
//   term        index of the term ending at the checkpoint (in/out)
//   eqterm      equations per term
//   L           packed length of the dense block (not read)
//   tol         per equation: the pivot threshold before elimination, the
//               reciprocal pivot (0 when singular) afterwards
// For now only the checkpoint moves on; the ranks are filled in by the
// hypothesis-test code.
void q7vkam2(double* dense, int* table, double* blocks, const int& neqd, int& checkpoint,
             int& term, const int* eqterm, const int& L, const double* tol);
