// Antedependence (model code 11) and GIV (model code 12) structures of the
// formation step. Both have the w(w+1)/2 elements of a packed factor as
// their parameters, in packed order (element (i, j), j <= i, the parameter
// at position i(i-1)/2 + j of the record):
//   antedependence  G = L D L', L unit lower (its elements below the
//                   diagonal), D diagonal (on it);
//   GIV             G^-1 = U' E U, U unit lower, E diagonal.
// Four packed forms of m = w(w+1)/2 words are pushed, from the bottom up:
// the factor of G^-1 (L^-1 and D^-1, or U and E), G^-1, the factor of G
// (L and D, or U^-1 and E^-1) and G. The structure map names G and G^-1
// (code 9); the element at packed position p has the triples
// (6000 + p, x, factor of G) and (6000 + p, x, -(factor of G^-1)) for the
// antedependence (7000 + p for GIV), x the element's row i, negated for a
// diagonal element. A held element (constraint code 4) has no derivative:
// both addresses are 0.
//
// Field 6 sets the band: elements (i, j) with i - j >= field 6 are held at
// 0 (field 6 >= 1); for the antedependence with field 6 <= 0 the
// off-diagonal elements of the columns j >= -field 6 are. Field 8 = 0 gives
// the starting values as the elements of G, turned into the factor on the
// first iteration.
//
// An antedependence structure read in doubled form (field 15 = 2) names its
// factor of G (code 0) and G (code 9) in the structure map, for the
// augmented equations [0 I; I -G], which carry log|G| themselves: no
// log-determinant or trace terms are added.
//
// G must be positive definite (positive semi-definite for an antedependence
// whose pivot is held at 0). Faults: 1110 / 1120 a parameter count other
// than w(w+1)/2, a scale part on the record (its derivative forms cannot
// carry one), an order whose derivative codes leave their range (above 44 /
// 76), a value that is not finite, a negative pivot (a GIV pivot at or below
// 1e-20); 1111 / 1121 a starting G given by its elements that is not
// positive definite; 1120 also a GIV read in doubled form; 6 no room.
#pragma once

#include "core/varstruct/family_record.h"

// The antedependence structure of the record. Returns 0, or 1 after
// setting ifault.
int form_antedependence(FamilyRecord& f);

// The GIV structure of the record. Returns 0, or 1 after setting ifault.
int form_giv(FamilyRecord& f);
