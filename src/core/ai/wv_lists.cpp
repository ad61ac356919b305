// Working-variate lists: insert-or-add, a design row times the equation
// lists, and the XFA block helpers.
// Routines: q7vwvs, q7vwvz, q7vwvf, q7vwvn, q7vwvo.
#include "core/ai/wv_lists.h"

namespace {

using wv::i64;

// Insert-or-add of (key, value) from node start of a list whose head is at
// or before start. A node is taken only while LAST < limit; returns the node
// that holds key, or 0 when a node was needed beyond limit (nothing changed).
i64 insert_from(wv::Nodes W, i64& LAST, i64 limit, i64 start, int key, double value) {
  i64 c = start;
  for (;;) {
    const int kc = W.key(c);
    if (kc == 0) {  // an empty head
      W.set_key(c, key);
      W.set_value(c, value);
      return c;
    }
    if (kc == key) {
      W.add_value(c, value);
      return c;
    }
    const i64 nx = W.next(c);
    if (kc < key && nx != 0) {
      c = nx;
      continue;
    }
    if (LAST >= limit) return 0;
    const i64 n = ++LAST;
    if (kc > key) {
      W.copy(n, c);
      W.set(c, key, n, value);
    } else {
      W.set_next(c, n);
      W.set(n, key, 0, value);
    }
    return kc > key ? c : n;
  }
}

// The node a search for key starts from.
inline i64 start_node(wv::Nodes W, i64 head, i64 hint, int key) {
  return hint > 0 && key >= W.key(hint) ? hint : head;
}

constexpr i64 kNoLimit = INT64_MAX;

}  // namespace

void q7vwvs(wv::Nodes W, std::int64_t& LAST, std::int64_t& hint, const void* /*unused_maxnode*/,
            const std::int64_t& head, const int& key, const double& value) {
  const i64 at = insert_from(W, LAST, kNoLimit, start_node(W, head, hint, key), key, value);
  if (hint > 0) hint = at;
}

int q7vwvz(wv::Nodes W, const std::int64_t& head, std::int64_t& hint, std::int64_t& LAST,
           const std::int64_t& MAXNODE, const double* coef, velmor::Int32Slots eq, wv::Nodes source,
           const int& s) {
  const i64 limit = wv::capped(MAXNODE);
  for (i64 i = i64(s) + 1;; ++i) {
    const int e = eq.get(i - 1);
    if (e <= 1) break;
    if (source.key(e) == 0) continue;
    const double x = coef[i - 1];
    for (i64 k = e; k != 0; k = source.next(k)) {
      const int key = source.key(k);
      const i64 at = insert_from(W, LAST, limit, start_node(W, head, hint, key), key, x * source.value(k));
      if (at == 0) return 1;
      if (hint > 0) hint = at;
    }
  }
  return 0;
}

void q7vwvf(const double* A, double* B, const int& mode, const int& NF, const std::int64_t& NCOL,
            const std::int64_t& M, const int& K) {
  if (mode != 1 && mode != 2) return;
  for (i64 i = 1; i <= K; ++i) {
    if (A[i - 1] != 0.0) continue;
    if (mode == 1) {
      double* col = B + (i - 1) * M;
      for (i64 r = 0; r < M; ++r) col[r] = 0.0;
      for (i64 j = 1; j <= NF; ++j) {
        const double a = A[j * K + i - 1];
        const double* f = B + (K + j - 1) * M;
        for (i64 r = 0; r < M; ++r) col[r] += a * f[r];
      }
    } else {
      for (i64 c = 0; c < NCOL; ++c) {
        double* b = B + c * M;
        double sum = 0.0;
        for (i64 j = 1; j <= NF; ++j) sum += A[j * K + i - 1] * b[K + j - 1];
        b[i - 1] = sum;
      }
    }
  }
}

void q7vwvn(double* B, const std::int64_t& M, const int& C, const std::int64_t& NOUT, const int& NK) {
  const i64 first = NK >= C ? 1 : i64(C) - NK + 1;
  if (NK <= 0) return;
  for (i64 l = 0; l < NOUT; ++l)
    for (i64 c = first; c <= C; ++c) {
      double* col = B + (c - 1) * M + l * M * C;
      for (i64 r = 0; r < M; ++r) col[r] = 0.0;
    }
}

void q7vwvo(double* D, const double* S, const std::int64_t& M, const int& C,
            const std::int64_t& NOUT, const double* F, const int& K) {
  const int last = K < C ? K : C;
  for (i64 l = 0; l < NOUT; ++l)
    for (i64 i = 1; i <= last; ++i) {
      if (F[i - 1] != 0.0) continue;
      const i64 at = (i - 1) * M + l * M * C;
      for (i64 r = 0; r < M; ++r) D[at + r] = S[at + r];
    }
}
