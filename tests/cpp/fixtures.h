// Shared fixtures of the C++ unit tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/mme/messages.h"

namespace fixtures {

// Dense square matrix, row-major, with one-based access.
struct Dense {
  int n = 0;
  std::vector<double> v;
  Dense() = default;
  explicit Dense(int order) : n(order), v(static_cast<std::size_t>(order) * order, 0.0) {}
  double& operator()(int i, int j) { return v[static_cast<std::size_t>(i - 1) * n + (j - 1)]; }
  double operator()(int i, int j) const { return v[static_cast<std::size_t>(i - 1) * n + (j - 1)]; }
};

// Lower triangle of a symmetric matrix, row by row (element (i, j), j <= i,
// at i(i-1)/2 + j counted from one).
inline std::vector<double> pack(const Dense& a) {
  std::vector<double> p;
  p.reserve(static_cast<std::size_t>(a.n) * (a.n + 1) / 2);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= i; ++j) p.push_back(a(i, j));
  return p;
}

// Symmetric dense matrix of order n from the first n(n+1)/2 values of p.
inline Dense unpack(const double* p, int n) {
  Dense a(n);
  std::size_t q = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = p[q++];
  return a;
}

inline Dense multiply(const Dense& a, const Dense& b) {
  Dense c(a.n);
  for (int i = 1; i <= a.n; ++i)
    for (int k = 1; k <= a.n; ++k)
      for (int j = 1; j <= a.n; ++j) c(i, j) += a(i, k) * b(k, j);
  return c;
}

inline double max_abs_diff(const Dense& a, const Dense& b) {
  double d = 0.0;
  for (std::size_t q = 0; q < a.v.size(); ++q) d = std::fmax(d, std::fabs(a.v[q] - b.v[q]));
  return d;
}

inline Dense identity(int n) {
  Dense a(n);
  for (int i = 1; i <= n; ++i) a(i, i) = 1.0;
  return a;
}

// Principal submatrix on the given one-based rows.
inline Dense submatrix(const Dense& a, const std::vector<int>& rows) {
  Dense s(static_cast<int>(rows.size()));
  for (int i = 1; i <= s.n; ++i)
    for (int j = 1; j <= s.n; ++j) s(i, j) = a(rows[i - 1], rows[j - 1]);
  return s;
}

// log det of a symmetric positive definite matrix by a plain Cholesky
// factorization; NaN when a pivot is not positive.
inline double cholesky_logdet(Dense a) {
  double ld = 0.0;
  for (int j = 1; j <= a.n; ++j) {
    double d = a(j, j);
    for (int k = 1; k < j; ++k) d -= a(j, k) * a(j, k);
    if (!(d > 0.0)) return std::nan("");
    const double l = std::sqrt(d);
    a(j, j) = l;
    ld += 2.0 * std::log(l);
    for (int i = j + 1; i <= a.n; ++i) {
      double s = a(i, j);
      for (int k = 1; k < j; ++k) s -= a(i, k) * a(j, k);
      a(i, j) = s / l;
    }
  }
  return ld;
}

// B B' + shift I for a random n x k matrix B with entries uniform on (-1, 1):
// positive definite for shift > 0, of rank k for shift = 0.
inline Dense random_gram(int n, int k, double shift, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  Dense b(n > k ? n : k);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= k; ++j) b(i, j) = unif(gen);
  Dense a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double s = i == j ? shift : 0.0;
      for (int q = 1; q <= k; ++q) s += b(i, q) * b(j, q);
      a(i, j) = s;
    }
  return a;
}

// Q diag(lambda) Q' with Q a random orthogonal matrix (Gram-Schmidt of a
// random matrix): a symmetric matrix with the eigenvalues lambda.
inline Dense with_eigenvalues(const std::vector<double>& lambda, std::uint32_t seed) {
  const int n = static_cast<int>(lambda.size());
  std::mt19937 gen(seed);
  std::normal_distribution<double> norm(0.0, 1.0);
  Dense q(n);
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= n; ++i) q(i, j) = norm(gen);
    for (int pass = 0; pass < 2; ++pass)
      for (int c = 1; c < j; ++c) {
        double dot = 0.0;
        for (int i = 1; i <= n; ++i) dot += q(i, c) * q(i, j);
        for (int i = 1; i <= n; ++i) q(i, j) -= dot * q(i, c);
      }
    double len = 0.0;
    for (int i = 1; i <= n; ++i) len += q(i, j) * q(i, j);
    len = std::sqrt(len);
    for (int i = 1; i <= n; ++i) q(i, j) /= len;
  }
  Dense a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double s = 0.0;
      for (int c = 1; c <= n; ++c) s += q(i, c) * lambda[c - 1] * q(j, c);
      a(i, j) = s;
    }
  return a;
}

// One occupied slot of the core's message store: its level and its text
// without the trailing blanks.
struct StoredMessage {
  int level;
  std::string text;
  bool operator==(const StoredMessage& o) const { return level == o.level && text == o.text; }
};

// The occupied slots of the message store, in slot order.
inline std::vector<StoredMessage> stored_messages() {
  std::vector<StoredMessage> out;
  const Q7vxer& store = q7vxer();
  for (int s = 0; s < Q7vxer::kSlots && store.level[s] > 0; ++s) {
    std::string t(store.text[s], Q7vxer::kTextLen);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    out.push_back({store.level[s], t});
  }
  return out;
}

// Runs f on an empty message store and returns what it stored.
template <class F>
std::vector<StoredMessage> messages_of(F f) {
  q7vxer_reset();
  f();
  return stored_messages();
}

// True when the store holds text at exactly that level.
inline bool holds(const std::vector<StoredMessage>& stored, int level, const std::string& text) {
  for (const StoredMessage& m : stored)
    if (m.level == level && m.text == text) return true;
  return false;
}

}  // namespace fixtures
