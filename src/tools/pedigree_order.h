// Ordering of a pedigree so that every parent precedes its offspring, with a
// row inserted for every parent that has none.
#pragma once

#include <string>
#include <vector>

enum class SortpedFault { none = 0, count = 1, duplicate = 2, cycle = 3, unsettled = 4 };

// ped: n rows stored column by column (identity, first parent, second
// parent), codes 1..m into names, 0 unknown (the caller checks the ranges).
// col4 (n values) is carried along when use4 is set, with fg for inserted
// rows. Each identity moved or inserted is reported once on the console,
// with its final record and the reason of its last move. On success out
// holds the m x 3 pedigree by columns (codes one-based, 0 unknown) and out4
// the fourth column; on failure culprit is the (zero-based) identity that
// the failure names, or -1.
SortpedFault sortped_core(int n, const std::vector<std::string>& names, const int* ped, bool use4, const double* col4,
                          double fg, std::vector<int>& out, std::vector<double>& out4, int& culprit, int& passes);
