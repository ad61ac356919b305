// User-defined (OWN) structures (model code 7) of the formation step.
//
// Before every pass the front evaluates the user's R function of the
// structure at the current parameters and stores what it returns in the
// structure's known entry: the form word (8: every matrix a diagonal of n
// values; anything else: packed triangles of n(n+1)/2 values), the reading
// flag (negative for a dense form, -2 for a diagonal one: the function gave
// V^-1 and, per parameter, V^-1 (dV) V^-1), then block 0 (V or V^-1) and one
// block per parameter in parameter order.
//
// The forms pushed, g values each (code 8 diagonal, 9 packed), from the top:
// V, V^-1, then per parameter dV/dgamma and V^-1 (dV/dgamma) V^-1.
#pragma once

#include <cstdint>

#include "core/varstruct/family_record.h"

// The structure's known entry.
struct OwnEntry {
  const double* values;  // block 0, then one block per parameter
  int form;              // 8 diagonal, else dense packed
  int flag;              // reading flag
};

// Forms the OWN structure of the record (f.w rows, f.c parameters). Returns
// 0, or 1 when the structure cannot be formed: its matrix is singular or
// holds a value that is not finite (the caller's fault 1007), or there is no
// room (fault 6 set here).
int q7vown(FamilyRecord& f, const OwnEntry& entry);
