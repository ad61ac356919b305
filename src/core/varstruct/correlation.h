// Uniform, banded and general correlation matrices (model code 5) of the
// formation step, told apart by the record's correlation count c (field 5):
//   c = 1           uniform: every off-diagonal correlation rho;
//   c = w - 1       banded (Toeplitz): one correlation per lag;
//   c = w(w - 1)/2  general: the strict lower triangle packed by rows,
//                   (2,1), (3,1), (3,2), ...
// The forms are those of the correlation matrix R; the driver's scale part
// (own scale, or per-level variances for D^1/2 R D^1/2) reaches the rows
// through the auxiliary values of the triples.
//   uniform: R, dR/drho, R^-1 and R^-1 (dR/drho) R^-1 by their first rows
//            (code 2);
//   banded:  R by its first row (code 2), R^-1 packed (code 9); lag j has
//            the triples (5000 + j, aux1, 0) and (5000 + j, aux2, R^-1);
//   general: R and R^-1 packed (code 9); the correlation at packed position
//            e = i(i-1)/2 + j of the full triangle has (1000 + e, aux1, 0)
//            and (1000 + e, aux2, R^-1).
// A correlation matrix must be positive definite. A general one that is not
// is shrunk towards the identity (every correlation times 0.99, written back
// into gamma) at most ten times; anything else that is not positive definite
// is fault 1005, as are a count that fits no form, a structure read in
// doubled form (field 15 = 2) and orders whose derivative codes leave their
// range (banded above 101, general above 88).
#pragma once

#include "core/varstruct/family_record.h"

// Forms the correlation structure of the record. Returns 0, or 1 after
// setting ifault (1005, or 6 when the stack or scratch has no room).
int form_correlation(FamilyRecord& f);
