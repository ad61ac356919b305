// Absorbs the equations written by bench/absorb.R and prints the time, the
// log-determinant and y'Py in one line that the script reads.
//
// File (native binary): int neq, neqd, nnz; long long maxlx; then nnz ints
// i, nnz ints j (j <= i, rows ascending, columns ascending in a row) and nnz
// doubles, the lower triangle of the coefficient matrix with equation 1 the
// response, numbered in elimination position (the equation at the highest
// position is eliminated first). Optional further arguments: the density and
// the row count from which the absorption finishes as a dense block (a
// density above 1 keeps the row-by-row elimination throughout). With
// ABSORB_LINKED set in the environment the sparse rows are always worked as
// linked rows, with ABSORB_CONTIGUOUS always as contiguous runs (otherwise
// the library's own choice by size); with ABSORB_IMMEDIATE linked rows take
// every pivot's update as it comes instead of deferred.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "absorb_run.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) return 2;
  int head[3];
  long long maxlx = 0;
  if (std::fread(head, sizeof(int), 3, f) != 3 || std::fread(&maxlx, sizeof(long long), 1, f) != 1) return 2;
  const int neq = head[0], neqd = head[1], nnz = head[2];
  std::vector<int> I(static_cast<std::size_t>(nnz)), J(static_cast<std::size_t>(nnz));
  std::vector<double> X(static_cast<std::size_t>(nnz));
  if (std::fread(I.data(), sizeof(int), I.size(), f) != I.size() ||
      std::fread(J.data(), sizeof(int), J.size(), f) != J.size() ||
      std::fread(X.data(), sizeof(double), X.size(), f) != X.size())
    return 2;
  std::fclose(f);
  if (std::getenv("ABSORB_LINKED") != nullptr) absorb_contiguous_rows_from(INT_MAX);
  if (std::getenv("ABSORB_CONTIGUOUS") != nullptr) absorb_contiguous_rows_from(0);
  if (std::getenv("ABSORB_IMMEDIATE") != nullptr) absorb_defer_merges(false);
  if (argc > 2) absorb_dense_tail({std::atof(argv[2]), argc > 3 ? std::atoi(argv[3]) : 128});

  fixtures::SparseStore st(neq, neqd, maxlx, true, neq + 1);
  std::int64_t k = 0;
  int row = 0;
  for (int t = 0; t < nnz; ++t) {
    const int i = I[std::size_t(t)], j = J[std::size_t(t)];
    if (i <= neqd) {
      st.dense(i, j) += X[std::size_t(t)];
      continue;
    }
    if (i != row) {
      row = i;
      const std::int64_t h = st.header(i);
      if (st.next(h) == -1) q7vlld(st.nodeval(), st.pairs(), st.lx, h, i, 0.0);
      k = h;
    }
    q7vlli(st.nodeval(), st.pairs(), st.lx, k, j, X[std::size_t(t)]);
  }

  const auto t0 = std::chrono::steady_clock::now();
  const AbsorbRun r = absorb_store(st, neq, neqd, maxlx, {neqd - 1, neq - neqd});
  const double ta = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.6f %.12g %.12g %d %d %lld\n", ta, r.det, st.val[0], r.ifail, r.nsing,
              static_cast<long long>(maxlx - st.pairs().get(2 * (maxlx + neqd) - 1)));
  return r.ifail == 0 ? 0 : 1;
}
