// Index sorts: each routine fills index(1..n) with the permutation that lists
// n keys in ascending order, leaving the keys untouched. All seven share one
// quicksort (median-of-three pivots, segments of at most 9 left to a final
// insertion pass), so equal keys end in a fixed, reproducible order. n < 1
// returns at once with index untouched. Arrays are counted from 1 as in the
// rest of the core: index[k-1] holds index(k).
#pragma once

#include <cstdint>

#include "core/base/words.h"

// keys(k) 32-bit reals.
void sortrx(const int& n, const float* keys, int* index);
// keys(k) 64-bit reals.
void sortd1(const int& n, const double* keys, int* index);
// keys(k) signed 32-bit integers.
void sortix(const int& n, const int* keys, int* index);
// The same, for keys and index held in workspace words.
void sortix(const int& n, velmor::Int32Slots keys, velmor::Int32Slots index);
// Key k is the pair (pairs(2k-1), pairs(2k)), ordered by its second value,
// equal second values by the first.
void sortd2(const int& n, const double* pairs, int* index);
// Key k is D(row, k) of a column-major matrix with leading dimension ld.
void sortd3(const int& n, const int& row, const int& ld, const double* D, int* index);
// Key k is the fixed-width text of l characters starting at texts + (k-1)l,
// compared byte by byte as unsigned characters.
void sortax(const int& n, const char* texts, const int& l, int* index);
// Key k is the sequence of 8-byte words starting at word start(k) (counted
// from 1) of an array of nwords words, compared by agtb. nwords bounds every
// read; a start outside 1..nwords is an empty sequence.
void sortav(const int& n, const void* words, const int* start, int* index,
            const std::int64_t& nwords);

// True when the word sequence at word a is greater than the one at word b:
// words compared as unsigned 64-bit numbers read big-endian (the byte order
// of text), later words deciding while earlier ones are equal. a = b, and
// sequences equal up to the end of the array, give false.
bool agtb(const void* words, const std::int64_t& a, const std::int64_t& b,
          const std::int64_t& nwords);
