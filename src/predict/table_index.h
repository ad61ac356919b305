// Index helpers of the prediction tables: cell digits, reordering a dense
// table, compacting a sorted count table and the cells of a walk step.
#pragma once

namespace velmor {

// Splits cell index (one-based) into the digits of the factors of records
// (five integers each; levels first, code fifth), the last record fastest:
// digits of codes -100 .. -1 form a, those of codes below -100 form b.
void q7vprdp(const int* records, int nf, int index, int& a, int& b);

// Reorders a table of prod(dims) reals held in the order perm (perm(nd)
// fastest) into the natural order (dimension nd fastest). digits holds nd
// integers, scratch prod(dims) reals.
void q7vprdtr(int nd, const int* perm, const int* dims, int* digits, double* table, double* scratch);

// Compacts a sorted count table of len (key, count) pairs holding nempty
// empty pairs (key 0); len becomes the number kept. Returns false when the
// kept and empty pairs do not add up to the old length.
bool q7vprdt(int* pairs, int& len, int nempty);

// Cells per walk step of table t (one per trait walked): the listed trait
// values when the trait is classified, 1 when it is averaged, else ntrt.
// npfact holds records of eight integers (descriptors first, then the
// tables' state records); the trait is the factor of data column 0.
int traits_per_step(const int* npfact, int nfinmd, int t, int ntrt);

}  // namespace velmor
