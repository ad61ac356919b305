// Term rank table hand-over of the absorption and the sign-pattern print.
// Routines: q7vkam2, q7vkap.
#include "core/wald/term_rank.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "core/base/messages.h"

namespace {

using i64 = std::int64_t;

inline i64 tri(i64 i) { return i * (i - 1) / 2; }

// Rank of the packed symmetric block B of order s, eliminated from its last
// row to its first; a pivot at or below its row's tolerance is passed over.
int block_rank(std::vector<double>& B, int s, const double* tol) {
  int count = 0;
  for (i64 p = s; p >= 1; --p) {
    const double d = B[std::size_t(tri(p) + p - 1)];
    if (!(std::fabs(d) > tol[p - 1])) continue;
    ++count;
    const double* rp = B.data() + tri(p);  // row p, columns 1..p
    for (i64 q = 1; q < p; ++q) {
      const double f = rp[q - 1] / d;
      if (f == 0.0) continue;
      double* rq = B.data() + tri(q);
      for (i64 b = 1; b <= q; ++b) rq[b - 1] -= f * rp[b - 1];
    }
  }
  return count;
}

}  // namespace

void q7vkam2(double* dense, int* table, double* /*blocks*/, const int& /*neqd*/, int& checkpoint,
             int& term, const int* eqterm, const int& /*L*/, const double* tol) {
  if (checkpoint < 1 || term < 0) {
    checkpoint = 0;
    return;
  }
  const int m = table[1];
  auto K = [&](i64 i, i64 c) -> int& { return table[(c - 1) * m + i - 1]; };
  // Row before the first equation of each term 1..term.
  std::vector<i64> first;
  std::vector<double> B;
  try {
    first.assign(std::size_t(term) + 1, 1);
    for (int j = 1; j < term; ++j) first[std::size_t(j)] = first[std::size_t(j - 1)] + eqterm[j - 1];
  } catch (const std::bad_alloc&) {
    checkpoint = 0;  // the table stays as far as it was filled
    return;
  }
  for (;;) {
    // The rows of term term+1 are all eliminated now: its non-singular count.
    if (term < m) {
      int n = 0;
      for (i64 r = checkpoint + 1; r <= checkpoint + eqterm[term]; ++r)
        if (tol[r - 1] != 0.0) ++n;
      K(term + 1, term + 1) = n;
    }
    if (checkpoint == 1 || term < 1) {
      checkpoint = 0;
      return;
    }
    const int passed = eqterm[term - 1];
    checkpoint -= passed;
    term -= 1;
    // Ranks of the terms before the checkpoint term in the matrix with the
    // checkpoint term's successors absorbed.
    for (int j = 1; j <= term; ++j) {
      const int s = eqterm[j - 1];
      const i64 r0 = first[std::size_t(j - 1)];
      try {
        B.resize(std::size_t(tri(s + 1)));
      } catch (const std::bad_alloc&) {
        checkpoint = 0;
        return;
      }
      for (i64 a = 1; a <= s; ++a)
        for (i64 b = 1; b <= a; ++b) B[std::size_t(tri(a) + b - 1)] = dense[tri(r0 + a) + r0 + b - 1];
      K(j, term + 1) = s > 0 ? block_rank(B, s, tol + r0) : 0;
    }
    // After a term without equations the checkpoint is the row about to be
    // eliminated, whose call this is: the next checkpoint's work is done now,
    // on the same matrix.
    if (passed != 0) return;
  }
}

void q7vkap(const double* matrix, const int& n, const int& unit) {
  if (n < 1 || n > 500) return;
  std::string line;
  for (i64 i = 1; i <= n; ++i) {
    line.assign(std::size_t(i), ' ');
    const double* row = matrix + tri(i);
    for (i64 j = 1; j <= i; ++j) {
      const double v = row[j - 1];
      line[std::size_t(j - 1)] = v < 0.0 ? '-' : (v == 0.0 ? ' ' : '+');
    }
    TraceLine().I(4, i).X(1).text(line).F(10, 2, row[i - 1]).put(unit);
  }
}
