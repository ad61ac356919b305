// Standard errors of differences between the predicted values of one
// prediction table, and the variance and SED triangles of the table.
#pragma once

#include <cstdint>

namespace velmor {

// The table's cells are c0+1 .. c0+rows*cols of the cell table (a word of
// two integers per cell: row offset, status; estimable when the status is
// at least 1); the covariance of cells i and j (j <= i, one block) is
// variances[first(i) + j - 1]. mode odd: the packed covariance triangle is
// appended to vpvmat; mode / 2 == 1: the SED triangle (below the diagonal)
// follows it. position (in/out) counts the vpvmat entries written; nothing
// is written at or past vpvlen, and overflow is set when an entry had no
// room. avsed(2..4) receive the minimum, mean and maximum SED when at least
// one pair of estimable cells exists.
void q7vsed(const double* values, const double* variances, std::int64_t lenvar, const double* cells, int c0,
            int rows, int cols, int mode, double* vpvmat, std::int64_t vpvlen, std::int64_t& position,
            double* avsed, bool& overflow);

}  // namespace velmor
