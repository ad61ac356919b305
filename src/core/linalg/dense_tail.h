// Blocked updates of packed lower triangles by eliminated rows, for the
// sparse rows that the absorption and the inverse step finish as one dense
// block. The built-in kernels give every element its terms one at a time and
// in the same order as the row-by-row elimination would, so their results do
// not depend on the blocking. With the BLAS kernels on (blas_kernels), the
// updates by many pivots at once go through the BLAS that R links, which
// sums each element's terms before subtracting them: the same results to
// rounding.
#pragma once

#include <cstdint>

namespace dense_tail {

// Rows rlo..rhi (one-based) of the packed lower triangle a, columns 1 up to
// the row, receive a(i, j) -= f(K, i) * a(K, j) for the pivot rows
// K = phi, phi - 1, ..., plo in turn; f(K, i) is f[(phi - K) * ldf + i - 1].
// A zero multiplier leaves its row as it is. Requires rhi < plo.
void eliminate_rows(double* a, std::int64_t rlo, std::int64_t rhi, std::int64_t plo,
                    std::int64_t phi, const double* f, std::int64_t ldf);

// y[t] -= sum over s of w(s) * x(s, t) for t = 0 .. len-1 and the rows
// s = 0 .. ns-1 in turn, x(s, .) at x + s * ldx, for nr vectors at once: vector
// r has its multipliers at w + r * ldw and its result at y + r * ldy.
void subtract_combinations(double* y, std::int64_t ldy, std::int64_t nr, const double* w,
                           std::int64_t ldw, const double* x, std::int64_t ldx, std::int64_t ns,
                           std::int64_t len);

// Whether the kernels use the processor's wider vector registers where it
// has them (the default); the results are the same either way. Sets the
// choice and returns the one before.
bool wide_kernels(bool on);

// Whether the updates by many rows at once (eliminate_rows with more than
// one pivot, and the products of the inverse's dense blocks) call the BLAS.
// They do by default when the BLAS that R links is an optimized one
// (blas_optimized); the reference BLAS is several times slower than the
// built-in kernels. Sets the choice and returns the one before.
bool blas_kernels(bool on);
bool blas_kernels();

// Whether the library that provides the BLAS routine dgemm is taken for an
// optimized one: its file, with links resolved, is not R's own reference
// BLAS (libRblas) nor the reference library libblas, or its path names one
// of the optimized implementations (openblas, mkl, blis, atlas, flexiblas,
// Accelerate/vecLib, armpl, aocl). Decided once per process.
bool blas_optimized();

}  // namespace dense_tail
