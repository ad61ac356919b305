// The BLAS and LAPACK routines that R links, declared for the core, which
// includes no R header. They are Fortran routines: every argument by
// reference, and after the last argument one hidden length per character
// argument, of type size_t as gfortran (from version 8) passes it, the way
// R's headers declare them when FC_LEN_T is defined. Column-major matrices.
//
// Thin wrappers in namespace blas take the sizes by value and pass the
// lengths (1 for each one-letter option).
#pragma once

#include <cstddef>

extern "C" {
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transa_len, std::size_t transb_len);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb,
            std::size_t side_len, std::size_t uplo_len, std::size_t transa_len, std::size_t diag_len);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
}

namespace blas {

// c := alpha op(a) op(b) + beta c, op(x) = x ('N') or x' ('T'); c is m x n.
inline void gemm(char transa, char transb, int m, int n, int k, double alpha, const double* a, int lda,
                 const double* b, int ldb, double beta, double* c, int ldc) {
  if (m <= 0 || n <= 0) return;
  dgemm_(&transa, &transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

// Solves op(a) x = alpha b (side 'L') or x op(a) = alpha b (side 'R') for the
// triangular a, x over b (m x n).
inline void trsm(char side, char uplo, char transa, char diag, int m, int n, double alpha, const double* a,
                 int lda, double* b, int ldb) {
  if (m <= 0 || n <= 0) return;
  dtrsm_(&side, &uplo, &transa, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}

// Cholesky factor of the triangle uplo of a (order n) in place; info as LAPACK's.
inline int potrf(char uplo, int n, double* a, int lda) {
  int info = 0;
  dpotrf_(&uplo, &n, a, &lda, &info, 1);
  return info;
}

// Inverse from the Cholesky factor in the triangle uplo, in place.
inline int potri(char uplo, int n, double* a, int lda) {
  int info = 0;
  dpotri_(&uplo, &n, a, &lda, &info, 1);
  return info;
}

}  // namespace blas
