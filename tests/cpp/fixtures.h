// Shared fixtures of the C++ unit tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge_stub.h"
#include "core/ai/wv_nodes.h"
#include "core/base/messages.h"
#include "core/base/words.h"
#include "core/linalg/sparse_store.h"
#include "core/mme/absorb.h"
#include "core/varstruct/formation.h"
#include "core/varstruct/row_server.h"

namespace fixtures {

// A new empty directory of its own for a test's channel files, so that tests
// running in parallel never share a file.
inline std::string unique_temp_dir() {
  char dir[] = "/tmp/velmor-test-XXXXXX";
  return mkdtemp(dir) != nullptr ? std::string(dir) : std::string();
}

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

// Inverse of a non-singular matrix by Gauss-Jordan elimination with partial
// pivoting.
inline Dense inverse(Dense a) {
  const int n = a.n;
  Dense x = identity(n);
  for (int c = 1; c <= n; ++c) {
    int piv = c;
    for (int r = c + 1; r <= n; ++r)
      if (std::fabs(a(r, c)) > std::fabs(a(piv, c))) piv = r;
    for (int j = 1; j <= n; ++j) {
      std::swap(a(c, j), a(piv, j));
      std::swap(x(c, j), x(piv, j));
    }
    const double d = a(c, c);
    for (int j = 1; j <= n; ++j) {
      a(c, j) /= d;
      x(c, j) /= d;
    }
    for (int r = 1; r <= n; ++r) {
      if (r == c) continue;
      const double f = a(r, c);
      if (f == 0.0) continue;
      for (int j = 1; j <= n; ++j) {
        a(r, j) -= f * a(c, j);
        x(r, j) -= f * x(c, j);
      }
    }
  }
  return x;
}

// Real storage of structure forms, filled form after form from a chosen
// first address (one-based, as the request triples count).
struct FormStore {
  std::vector<double> w;
  std::int64_t next;
  explicit FormStore(std::int64_t first = 2001, std::size_t size = 20000)
      : w(size, -777.0), next(first) {}
  // Stores the values and returns the address of the first.
  std::int64_t put(const std::vector<double>& values) {
    const std::int64_t a = next;
    for (std::size_t q = 0; q < values.size(); ++q) w[static_cast<std::size_t>(a - 1) + q] = values[q];
    next += static_cast<std::int64_t>(values.size());
    return a;
  }
  const double* data() const { return w.data(); }
};

// Known structures handed to the row server and the formation step.
struct KnownStore {
  std::vector<int> lcainv{0, 0, 0, 0, 0};
  std::vector<double> ainv{0.0};
  std::vector<int> llainv{0, 0};
  int count() const { return static_cast<int>(lcainv.size() / 5); }
};

// Structure records (16 fields each, field 15 set to 1), their map (six
// words per structure) and the known structures of one test.
struct Structures {
  std::vector<int> struc;
  std::vector<std::int64_t> smap, pmap;
  fixtures::KnownStore known;
  // Adds a record and returns its number.
  int add(int dim, int model, int f4 = 0, int f2 = 0) {
    std::vector<int> r(16, 0);
    r[0] = dim;
    r[1] = f2;
    r[2] = model;
    r[3] = f4;
    r[14] = 1;
    struc.insert(struc.end(), r.begin(), r.end());
    smap.insert(smap.end(), 6, 0);
    return static_cast<int>(struc.size() / 16);
  }
  void inverse_triple(int j, std::int64_t code, std::int64_t aux, std::int64_t addr) {
    smap[6 * (j - 1) + 3] = code;
    smap[6 * (j - 1) + 4] = aux;
    smap[6 * (j - 1) + 5] = addr;
  }
  int& field(int j, int f) { return struc[16 * (j - 1) + (f - 1)]; }
  // A known matrix of type 8 (diagonal) or 9 (dense packed); returns its
  // entry number.
  int add_known(int type, const std::vector<double>& values, int rows) {
    if (known.lcainv.size() == 5 && known.lcainv[0] == 0) known.lcainv.clear();
    const int start = static_cast<int>(known.ainv.size()) + 2;  // a log-det word before it
    known.ainv.push_back(0.0);
    known.ainv.insert(known.ainv.end(), values.begin(), values.end());
    known.lcainv.insert(known.lcainv.end(), {rows, type, start, 0, 0});
    return known.count();
  }
};

// The structure record of a form of order n, as the row server reads it.
inline std::vector<int> struc_record(int n, int field15 = 1, int field9 = 0) {
  std::vector<int> s(16, 0);
  s[0] = n;
  s[8] = field9;
  s[14] = field15;
  return s;
}

// The matrix a request triple names, row by row through q7vvrw: unlisted
// columns are 0. Fails the test on a fault or on a column listed twice.
inline Dense serve_dense(const std::int64_t* triple, int n, const std::vector<int>& struc,
                         const double* W, int deriv = 0, int model = 0,
                         const KnownStore* known = nullptr) {
  static const KnownStore empty;
  const KnownStore& k = known ? *known : empty;
  Dense m(n);
  std::vector<double> values(static_cast<std::size_t>(n));
  std::vector<int> columns(static_cast<std::size_t>(n) + 1), cursor(static_cast<std::size_t>(n));
  for (int r = 1; r <= n; ++r) {
    for (double& v : values) v = std::nan("");
    int count = -1, row = r - 1, ifault = 0;
    const int res = q7vvrw(values.data(), columns.data(), count, row, n, triple, struc.data(), W,
                           deriv, model, k.lcainv.data(), k.ainv.data(), k.llainv.data(),
                           cursor.data(), ifault);
    if (res != 0 || ifault != 0) {
      ADD_FAILURE() << "row " << r << " fault " << ifault;
      return m;
    }
    std::vector<int> seen(static_cast<std::size_t>(n) + 1, 0);
    for (int q = 0; q < count; ++q) {
      const int c = columns[static_cast<std::size_t>(q)];
      if (c < 1 || c > n || seen[static_cast<std::size_t>(c)]++) {
        ADD_FAILURE() << "row " << r << " column " << c;
        continue;
      }
      m(r, c) = values[static_cast<std::size_t>(c) - 1];
    }
  }
  return m;
}

// One call of the formation step on a hand-filled workspace: records are
// added with their parameters, then run() passes every argument.
struct Formation {
  static constexpr int kL = 16;
  std::vector<int> struc;
  std::vector<double> gamma;
  std::vector<int> rgmstr, tgamma, gequal;
  KnownStore known;
  std::vector<double> knownld;
  std::vector<double> work;
  std::int64_t top = 0;
  std::vector<std::int64_t> parmap, strucmap;
  std::vector<double> strucld, trace;
  std::vector<int> iwslice = std::vector<int>(4, 0);
  std::vector<double> rslice29 = std::vector<double>(4, 0.0), rslice30 = std::vector<double>(4, 0.0);
  int ntrt = 1, nsect = 1, nresid = 0, aiopt55 = 0, iter = 1, trsw = 0, trchan = 19;
  int nrotcon = -1, changed = -1, uscount = -1, ifault = -1;
  // Control slots 38 (ai.loadings) and 39 (ai.penalty), adjacent as in the
  // control vector.
  int aiopt[2] = {0, 0};
  double ar1bound = 0.99, dloglik = 0.0, dpmv = -9999.0, usvalue = 0.0;
  // The previous iteration's parameters (gamma itself when left empty), the
  // trait-pattern table with its entry count, the adjustment values.
  std::vector<double> pgamma;
  std::vector<std::int64_t> pattab;
  int necode = 0;
  double ctl25 = 0.0, ctl27 = 0.0;

  explicit Formation(std::size_t words = 4000) : work(words, -555.0) {}

  int nstruc() const { return static_cast<int>(struc.size() / kL); }
  int ngamma() const { return static_cast<int>(gamma.size()); }
  // Field f (from one) of record s (from one).
  int& field(int s, int f) { return struc[static_cast<std::size_t>(s - 1) * kL + f - 1]; }

  // Adds a record of dimension n and model code m whose parameters (appended
  // to gamma) are params; field 13 names the last one as its own scale when
  // own_scale is set. Returns the record number.
  int add(int n, int m, const std::vector<double>& params, bool own_scale = false, int field15 = 1) {
    std::vector<int> rec(kL, 0);
    rec[0] = n;
    rec[1] = static_cast<int>(params.size());
    rec[2] = m;
    rec[3] = params.empty() ? 0 : ngamma() + 1;
    rec[14] = field15;
    for (double v : params) {
      gamma.push_back(v);
      rgmstr.push_back(1);
      tgamma.push_back(0);
      gequal.push_back(0);
    }
    if (own_scale) rec[12] = ngamma();
    struc.insert(struc.end(), rec.begin(), rec.end());
    return nstruc();
  }

  void run() {
    const int ns = nstruc(), ng = ngamma(), lstruc = kL, na = known.count();
    if (top == 0) top = static_cast<std::int64_t>(work.size());
    parmap.assign(6 * static_cast<std::size_t>(ng > 0 ? ng : 1), -99);
    strucmap.resize(6 * static_cast<std::size_t>(ns > 0 ? ns : 1), -99);
    strucld.assign(static_cast<std::size_t>(ns > 0 ? ns : 1), -99.0);
    trace.assign(static_cast<std::size_t>(ng > 0 ? ng : 1), -99.0);
    knownld.resize(static_cast<std::size_t>(na), -99.0);
    if (gamma.empty()) {
      gamma.push_back(0.0);
      rgmstr.push_back(0);
      tgamma.push_back(0);
      gequal.push_back(0);
    }
    const std::vector<double> previous = pgamma.size() == gamma.size() ? pgamma : gamma;
    const int ctl24 = 0, ctl26 = 0;
    void* slice = pattab.empty() ? static_cast<void*>(iwslice.data()) : static_cast<void*>(pattab.data());
    q7vvsf(ns, struc.data(), lstruc, gamma.data(), previous.data(), ng, work.data(),
           velmor::Int64Slots(work.data()), top, parmap.data(), strucmap.data(), na,
           known.lcainv.data(), knownld.data(), known.ainv.data(), known.llainv.data(),
           rgmstr.data(), tgamma.data(), gequal.data(), strucld.data(), trace.data(),
           velmor::Int32Slots(slice), necode, ctl24, ctl25, ctl26, ctl27, ntrt,
           rslice29.data(), rslice30.data(), nresid, nsect, aiopt[0], aiopt55, ar1bound, dloglik,
           nrotcon, changed, iter, dpmv, trsw, usvalue, uscount, ifault, trchan);
  }

  // run() with the trace switch on and the trace channel the console;
  // returns what it printed.
  std::string run_traced() {
    trsw = 1;
    trchan = kConsoleChannel;
    testbridge::clear_console();
    run();
    return testbridge::console();
  }

  // Triple t (1 or 2) of the structure map of record s, or of the parameter
  // map of parameter k.
  const std::int64_t* smap(int s, int t) const { return strucmap.data() + 6 * (s - 1) + 3 * (t - 1); }
  const std::int64_t* pmap(int k, int t) const { return parmap.data() + 6 * (k - 1) + 3 * (t - 1); }
  // Word a (from one) of the workspace.
  double word(std::int64_t a) const { return work[static_cast<std::size_t>(a - 1)]; }
  // The record as the row server reads it.
  std::vector<int> record(int s) const {
    return std::vector<int>(struc.begin() + (s - 1) * kL, struc.begin() + s * kL);
  }
};

// Gaussian elimination with partial pivoting of a x = b; also gives
// log |det a| (NaN when a pivot is exactly 0).
struct LuSolve {
  std::vector<double> x;
  double logabsdet = 0.0;
};
inline LuSolve lu_solve(Dense a, std::vector<double> b) {
  const int n = a.n;
  LuSolve out;
  for (int k = 1; k <= n; ++k) {
    int piv = k;
    for (int i = k + 1; i <= n; ++i)
      if (std::fabs(a(i, k)) > std::fabs(a(piv, k))) piv = i;
    if (a(piv, k) == 0.0) {
      out.logabsdet = std::nan("");
      return out;
    }
    if (piv != k) {
      for (int j = 1; j <= n; ++j) std::swap(a(k, j), a(piv, j));
      std::swap(b[static_cast<std::size_t>(k - 1)], b[static_cast<std::size_t>(piv - 1)]);
    }
    out.logabsdet += std::log(std::fabs(a(k, k)));
    for (int i = k + 1; i <= n; ++i) {
      const double f = a(i, k) / a(k, k);
      if (f == 0.0) continue;
      for (int j = k; j <= n; ++j) a(i, j) -= f * a(k, j);
      b[static_cast<std::size_t>(i - 1)] -= f * b[static_cast<std::size_t>(k - 1)];
    }
  }
  out.x.assign(static_cast<std::size_t>(n), 0.0);
  for (int i = n; i >= 1; --i) {
    double r = b[static_cast<std::size_t>(i - 1)];
    for (int j = i + 1; j <= n; ++j) r -= a(i, j) * out.x[static_cast<std::size_t>(j - 1)];
    out.x[static_cast<std::size_t>(i - 1)] = r / a(i, i);
  }
  return out;
}

// Equations of a forced dense exchange: 2..6 dense (terms 2,3 | 4 | 5,6),
// 7 and 8 sparse; equation 5 couples to 4, and its diagonal cancels against
// what 6..8 absorb into it, so that its pivot comes out at rounding level.
inline Dense dense_exchange_equations() {
  const int neq = 8;
  Dense m(neq);
  const double c[8][8] = {
      {40, 0, 0, 0, 0, 0, 0, 0},  {1, 6, 0, 0, 0, 0, 0, 0},   {2, 1, 5, 0, 0, 0, 0, 0},
      {-1, 0, 1, 4, 0, 0, 0, 0},  {3, 0, 0, 2, 0, 0, 0, 0},   {1, 1, 0, 1, 0.5, 7, 0, 0},
      {2, 0, 1, 0.5, 0.25, 0, 5, 0}, {-2, 1, 0, 0, 0.5, 1, 0, 4}};
  for (int i = 1; i <= neq; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = c[i - 1][j - 1];
  const std::vector<int> t{6, 7, 8};
  std::vector<double> b{m(6, 5), m(7, 5), m(8, 5)};
  const std::vector<double> s = lu_solve(submatrix(m, t), b).x;
  m(5, 5) = b[0] * s[0] + b[1] * s[1] + b[2] * s[2];
  return m;
}

// Sets the diagonal of equation K so that its pivot vanishes once the
// equations after it (K+1..n, eliminated before it) are absorbed: the
// absorption must exchange it with an equation below.
inline void vanish_pivot(Dense& m, int K) {
  std::vector<int> t;
  std::vector<double> b;
  for (int i = K + 1; i <= m.n; ++i) {
    t.push_back(i);
    b.push_back(m(i, K));
  }
  const std::vector<double> s = lu_solve(submatrix(m, t), b).x;
  double d = 0.0;
  for (std::size_t q = 0; q < b.size(); ++q) d += b[q] * s[q];
  m(K, K) = d;
}

// Reference for the absorption of the mixed-model equations m (order neq,
// equation 1 the response) with the equations in `dropped` (one-based, 2..)
// left out: the solutions of the others (0 for the dropped ones, index e-1
// for equation e), y'Py and log |det| of the kept coefficient block.
struct MmeReference {
  std::vector<double> solution;
  double ypy = 0.0, logdet = 0.0;
};
inline MmeReference mme_reference(const Dense& m, const std::vector<int>& dropped = {}) {
  std::vector<int> kept;
  for (int e = 2; e <= m.n; ++e)
    if (std::find(dropped.begin(), dropped.end(), e) == dropped.end()) kept.push_back(e);
  Dense c = submatrix(m, kept);
  std::vector<double> r;
  for (int e : kept) r.push_back(m(e, 1));
  const LuSolve lu = lu_solve(c, r);
  MmeReference out;
  out.solution.assign(static_cast<std::size_t>(m.n), 0.0);
  out.ypy = m(1, 1);
  out.logdet = lu.logabsdet;
  for (std::size_t q = 0; q < kept.size() && !lu.x.empty(); ++q) {
    out.solution[static_cast<std::size_t>(kept[q] - 1)] = lu.x[q];
    out.ypy -= r[q] * lu.x[q];
  }
  return out;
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


// A sparse equation store in its start state: equations neqd+1..neq have
// row headers at nodes 1..neq-neqd (key 1, next -1, value 0), LX = neq-neqd.
// Node k's (key, next) are the 32-bit integers 2k-2, 2k-1 of the pair words;
// its value is val[k-1].
//
// With dense_prefix the value array is the whole one the absorption reads:
// the dense packed block of equations 1..neqd in val[0..L-1], node k's value
// at val[L+k-1]. extra_pairs words follow the node pairs (room for a
// block-start table).
struct SparseStore {
  int neq = 0, neqd = 0;
  std::int64_t maxlx = 0, lx = 0;
  std::int64_t L = 0;              // dense prefix of val (0 without one)
  std::vector<double> pair_words;  // maxlx 8-byte words, one node each, then extra_pairs
  std::vector<double> val;         // dense prefix, then node values
  SparseStore(int neq_, int neqd_, std::int64_t maxlx_, bool dense_prefix = false,
              std::int64_t extra_pairs = 0)
      : neq(neq_), neqd(neqd_), maxlx(maxlx_),
        L(dense_prefix ? std::int64_t(neqd_) * (neqd_ + 1) / 2 : 0),
        pair_words(static_cast<std::size_t>(maxlx_ + extra_pairs) + 1, 0.0),
        val(static_cast<std::size_t>(L + maxlx_) + 1, 0.0) {
    lx = neq > neqd ? neq - neqd : 0;
    for (std::int64_t h = 1; h <= lx; ++h) {
      set_key(h, 1);
      set_next(h, -1);
    }
  }
  velmor::Int32Slots pairs() { return velmor::Int32Slots(pair_words.data()); }
  double* nodeval() { return val.data() + L; }
  int key(std::int64_t k) { return pairs().get(2 * (k - 1)); }
  int next(std::int64_t k) { return pairs().get(2 * (k - 1) + 1); }
  void set_key(std::int64_t k, int v) { pairs().set(2 * (k - 1), v); }
  void set_next(std::int64_t k, int v) { pairs().set(2 * (k - 1) + 1, v); }
  double& value(std::int64_t k) { return val[static_cast<std::size_t>(L + k - 1)]; }
  // Element (i, j), j <= i, of the dense prefix.
  double& dense(int i, int j) { return val[static_cast<std::size_t>(std::int64_t(i) * (i - 1) / 2 + j - 1)]; }

  // Loads the lower triangle of the symmetric matrix m (order neq, equation 1
  // the response): rows 1..neqd into the dense prefix, every further row as a
  // linked row the way the equation builders leave it (column 1 in its
  // header; when anything else is non-zero, the diagonal first and then the
  // columns, inserted in a random order when seed is not 0).
  void load(const Dense& m, std::uint32_t seed = 0) {
    for (int i = 1; i <= neqd && i <= neq; ++i)
      for (int j = 1; j <= i; ++j) dense(i, j) = m(i, j);
    std::mt19937 gen(seed);
    for (int e = neqd + 1; e <= neq; ++e) {
      const std::int64_t h = header(e);
      value(h) += m(e, 1);
      std::vector<int> cols;
      for (int c = 2; c < e; ++c)
        if (m(e, c) != 0.0) cols.push_back(c);
      if (cols.empty() && m(e, e) == 0.0) continue;
      q7vlld(nodeval(), pairs(), lx, h, e, m(e, e));
      if (seed != 0) std::shuffle(cols.begin(), cols.end(), gen);
      for (int c : cols) {
        std::int64_t k = h;
        q7vlli(nodeval(), pairs(), lx, k, c, m(e, c));
      }
    }
  }
  std::int64_t header(int e) const { return e - neqd; }

  struct Entry {
    int key;
    double value;
    std::int64_t node;
  };
  // The entries of row e along its links, header first; at most e + 1 are
  // collected so that a broken link cannot loop.
  std::vector<Entry> row(int e) {
    std::vector<Entry> out;
    std::int64_t n = header(e);
    out.push_back({key(n), value(n), n});
    if (next(n) == -1) return out;
    n = next(n);
    while (n > 0 && static_cast<int>(out.size()) <= e + 1) {
      if (n > maxlx) break;
      out.push_back({key(n), value(n), n});
      n = next(n);
    }
    return out;
  }
  // Row invariants of a row that has not been gathered: header fixed (key
  // 1), columns strictly ascending, the diagonal last with next 0, every
  // node in the linked area. "" when they hold, else what failed.
  std::string check_row(int e) {
    const std::int64_t h = header(e);
    if (key(h) != 1) return "header key of row " + std::to_string(e);
    if (next(h) == -1) return "";
    std::vector<Entry> r = row(e);
    for (std::size_t q = 1; q < r.size(); ++q) {
      if (r[q].node <= neq - neqd || r[q].node > lx) return "node outside linked area in row " + std::to_string(e);
      if (r[q].key <= r[q - 1].key) return "columns not ascending in row " + std::to_string(e);
    }
    const Entry& last = r.back();
    if (r.size() < 2 || last.key != e || next(last.node) != 0) return "row " + std::to_string(e) + " does not end with its diagonal";
    return "";
  }
};

// The mixed-model equations as the equation builders see them: one real
// array W holding the dense block (W[0..L-1], element (i, j) at
// i(i-1)/2 + j), then the values of maxlx nodes (node k at W[L+k-1]), then
// `extra` words for formed structures and weights (word a at W[a-1]); and
// the node pairs (key, next), node k at the 32-bit integers 2k-2, 2k-1. The
// start state: row headers 1..neq-neqd (key 1, next -1), LX = neq - neqd.
struct Equations {
  int neq = 0, neqd = 0;
  std::int64_t L = 0, maxlx = 0, lx = 0;
  std::vector<double> W;
  std::vector<double> pair_words;
  Equations(int neq_, int neqd_, std::int64_t maxlx_, std::int64_t extra = 0)
      : neq(neq_), neqd(neqd_), L(std::int64_t(neqd_) * (neqd_ + 1) / 2), maxlx(maxlx_),
        W(static_cast<std::size_t>(L + maxlx_ + extra), 0.0),
        pair_words(static_cast<std::size_t>(maxlx_) + 1, 0.0) {
    lx = neq - neqd;
    for (std::int64_t h = 1; h <= lx; ++h) {
      set_key(h, 1);
      set_next(h, -1);
    }
  }
  // Word a (one-based) of W: the storage request triples address.
  std::int64_t extra_base() const { return L + maxlx; }  // words after it are free
  double& word(std::int64_t a) { return W[static_cast<std::size_t>(a - 1)]; }
  velmor::Int32Slots pairs() { return velmor::Int32Slots(pair_words.data()); }
  int key(std::int64_t k) { return pairs().get(2 * (k - 1)); }
  int next(std::int64_t k) { return pairs().get(2 * (k - 1) + 1); }
  void set_key(std::int64_t k, int v) { pairs().set(2 * (k - 1), v); }
  void set_next(std::int64_t k, int v) { pairs().set(2 * (k - 1) + 1, v); }
  double& value(std::int64_t k) { return W[static_cast<std::size_t>(L + k - 1)]; }
  std::int64_t header(int e) const { return e - neqd; }

  // Nodes of sparse row e along its links, header included; at most e + 1
  // are counted so that a broken link cannot loop.
  int row_nodes(int e) {
    std::int64_t n = header(e);
    int count = 1;
    if (next(n) == -1) return count;
    for (n = next(n); n > 0 && n <= maxlx && count <= e + 1; n = next(n)) ++count;
    return count;
  }
  // "" when row e keeps the store's invariants: header key 1, columns
  // strictly ascending, the diagonal last with next 0, nodes in 1..LX.
  std::string check_row(int e) {
    const std::int64_t h = header(e);
    if (key(h) != 1) return "header key of row " + std::to_string(e);
    if (next(h) == -1) return "";
    int last = 1, steps = 0;
    std::int64_t n = next(h), prev = h;
    for (; n > 0; prev = n, n = next(n)) {
      if (n > lx || ++steps > e) return "node outside linked area in row " + std::to_string(e);
      if (key(n) <= last) return "columns not ascending in row " + std::to_string(e);
      last = key(n);
    }
    if (last != e || next(prev) != 0) return "row " + std::to_string(e) + " does not end with its diagonal";
    return "";
  }
  std::string check_rows() {
    for (int e = neqd + 1; e <= neq; ++e) {
      std::string m = check_row(e);
      if (!m.empty()) return m;
    }
    return "";
  }
  // The whole symmetric matrix of order neq that the store holds.
  Dense expand() {
    Dense a(neq);
    for (int i = 1; i <= neqd; ++i)
      for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = W[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
    for (int e = neqd + 1; e <= neq; ++e) {
      const std::int64_t h = header(e);
      a(e, 1) = a(1, e) = value(h);
      if (next(h) == -1) continue;
      int steps = 0;
      for (std::int64_t n = next(h); n > 0 && n <= maxlx && steps <= e; n = next(n), ++steps) {
        const int c = key(n);
        if (c < 1 || c > e) continue;
        a(e, c) += value(n);
        if (c != e) a(c, e) = a(e, c);
      }
    }
    return a;
  }
};

// A design store: rows of ascending (equation, value) pairs, the first
// (1, y), laid one after the other with a table of row starts (entries
// before the row) and closed by a column 0.
struct DesignRows {
  std::vector<double> yxz;
  std::vector<std::int32_t> kyxz;
  std::vector<std::int32_t> rowstart;
  std::vector<std::vector<std::pair<int, double>>> rows;
  void add(const std::vector<std::pair<int, double>>& row) {
    rowstart.push_back(static_cast<std::int32_t>(yxz.size()));
    for (const auto& [c, v] : row) {
      kyxz.push_back(c);
      yxz.push_back(v);
    }
    rows.push_back(row);
  }
  // Closes the store; call once after the last row.
  void close() {
    kyxz.push_back(0);
    yxz.push_back(0.0);
  }
  velmor::Int32Slots cols() { return velmor::Int32Slots(kyxz.data()); }
  velmor::Int32Slots starts(int first_record = 1) {
    return velmor::Int32Slots(rowstart.data() + (first_record - 1));
  }
  // Row r (one-based) of the design matrix with neq columns.
  std::vector<double> dense_row(int r, int neq) const {
    std::vector<double> x(static_cast<std::size_t>(neq), 0.0);
    for (const auto& [c, v] : rows[static_cast<std::size_t>(r - 1)]) x[static_cast<std::size_t>(c - 1)] = v;
    return x;
  }
};

// The inverse of a t x t trait matrix restricted to the traits of a pattern
// code (trait a present when bit t - a is set: for two traits 3 both, 2
// trait 1 only, 1 trait 2 only), zero for absent traits.
inline Dense pattern_inverse(std::int64_t code, const Dense& sigma) {
  const int t = sigma.n;
  std::vector<int> in;
  for (int a = 1; a <= t; ++a)
    if ((code >> (t - a)) & 1) in.push_back(a);
  const int k = static_cast<int>(in.size());
  Dense sub(k);
  for (int i = 1; i <= k; ++i)
    for (int j = 1; j <= k; ++j)
      sub(i, j) = sigma(in[static_cast<std::size_t>(i - 1)], in[static_cast<std::size_t>(j - 1)]);
  const Dense si = k > 0 ? inverse(sub) : Dense(0);
  Dense e(t);
  for (int i = 1; i <= k; ++i)
    for (int j = 1; j <= k; ++j) e(in[static_cast<std::size_t>(i - 1)], in[static_cast<std::size_t>(j - 1)]) = si(i, j);
  return e;
}

// Kronecker product a (x) b, the index of b varying fastest.
inline Dense kron(const Dense& a, const Dense& b) {
  Dense c(a.n * b.n);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j)
      for (int k = 1; k <= b.n; ++k)
        for (int l = 1; l <= b.n; ++l) c((i - 1) * b.n + k, (j - 1) * b.n + l) = a(i, j) * b(k, l);
  return c;
}

// (I_outer (x) m (x) I_inner) x: m applied along the middle index of x read
// as an inner x m.n x outer block (first index fastest).
inline std::vector<double> along(const Dense& m, const std::vector<double>& x, int inner, int outer) {
  const Dense k = kron(identity(outer), kron(m, identity(inner)));
  std::vector<double> y(x.size(), 0.0);
  for (int i = 1; i <= k.n; ++i)
    for (int j = 1; j <= k.n; ++j) y[static_cast<std::size_t>(i - 1)] += k(i, j) * x[static_cast<std::size_t>(j - 1)];
  return y;
}

// A working-variate node array with `heads` empty heads and room for
// `capacity` nodes, then `guard` sentinel nodes that no routine may touch.
struct WvLists {
  static constexpr double kSentinel = -4242.5;
  std::int64_t heads, capacity, last;
  std::int64_t guard;
  std::vector<double> words;
  WvLists(std::int64_t heads_, std::int64_t capacity_, std::int64_t guard_ = 4)
      : heads(heads_), capacity(capacity_), last(heads_), guard(guard_),
        words(static_cast<std::size_t>(2 * (capacity_ + guard_)), 0.0) {
    for (std::int64_t q = 2 * capacity; q < 2 * (capacity + guard); ++q) words[static_cast<std::size_t>(q)] = kSentinel;
  }
  wv::Nodes nodes() { return wv::Nodes(words.data()); }
  // The (key, value) pairs of list h in link order.
  std::vector<std::pair<int, double>> list(std::int64_t h) {
    std::vector<std::pair<int, double>> out;
    const wv::Nodes n = nodes();
    if (n.key(h) == 0) return out;
    for (std::int64_t k = h; k != 0; k = n.next(k)) {
      out.emplace_back(n.key(k), n.value(k));
      if (out.size() > static_cast<std::size_t>(capacity)) break;  // a cycle
    }
    return out;
  }
  // The value under key in list h (0 when absent); fails the test unless
  // the list's keys strictly ascend.
  double at(std::int64_t h, int key) {
    double v = 0.0;
    int prev = 0;
    for (const auto& [k, x] : list(h)) {
      EXPECT_GT(k, prev) << "list " << h;
      prev = k;
      if (k == key) v = x;
    }
    return v;
  }
  bool has(std::int64_t h, int key) {
    for (const auto& kv : list(h))
      if (kv.first == key) return true;
    return false;
  }
  // True while no word past the capacity was written.
  bool guard_intact() const {
    for (std::int64_t q = 2 * capacity; q < 2 * (capacity + guard); ++q)
      if (words[static_cast<std::size_t>(q)] != kSentinel) return false;
    return true;
  }
};

// Structure records with their two maps built by hand, for the forms the
// formation step does not make yet: each form is a packed matrix (request
// code 9) or a scale (code 0) in a FormStore. Records are 16 fields.
struct HandStructures {
  std::vector<int> struc;
  std::vector<std::int64_t> smap, pmap;
  FormStore W;
  std::vector<double> gamma;
  int nstruc() const { return static_cast<int>(struc.size() / 16); }
  // A record of dimension d and model code m with np parameters (values
  // 0.5 in gamma unless given); field 5 is np unless f5 >= 0.
  int add(int d, int m, int np, int f5 = -1, std::vector<double> values = {}) {
    std::vector<int> rec(16, 0);
    rec[0] = d;
    rec[1] = np;
    rec[2] = m;
    rec[3] = np > 0 ? static_cast<int>(gamma.size()) + 1 : 0;
    rec[4] = f5 >= 0 ? f5 : np;
    rec[14] = 1;
    for (int a = 0; a < np; ++a)
      gamma.push_back(a < static_cast<int>(values.size()) ? values[static_cast<std::size_t>(a)] : 0.5);
    struc.insert(struc.end(), rec.begin(), rec.end());
    smap.resize(6 * struc.size() / 16, 0);
    pmap.resize(6 * gamma.size(), 0);
    return nstruc();
  }
  int& field(int s, int f) { return struc[static_cast<std::size_t>(16 * (s - 1) + f - 1)]; }
  void set_triple(std::int64_t* t, std::int64_t code, std::int64_t addr) { t[0] = code, t[1] = 0, t[2] = addr; }
  // Triple t (1 matrix, 2 inverse) of record s as a packed matrix.
  void form(int s, int t, const Dense& m) { set_triple(&smap[static_cast<std::size_t>(6 * (s - 1) + 3 * (t - 1))], 9, W.put(pack(m))); }
  // Both triples of record s as the scale sigma (identity or known matrix).
  void scale(int s, double sigma) {
    set_triple(&smap[static_cast<std::size_t>(6 * (s - 1))], 0, W.put({sigma}));
    set_triple(&smap[static_cast<std::size_t>(6 * (s - 1) + 3)], 0, W.put({1.0 / sigma}));
  }
  // The derivative triple of parameter g: a packed matrix, or the unit scale.
  void derivative(int g, const Dense& m) { set_triple(&pmap[static_cast<std::size_t>(6 * (g - 1))], 9, W.put(pack(m))); }
  void unit_derivative(int g) { set_triple(&pmap[static_cast<std::size_t>(6 * (g - 1))], 0, W.put({1.0})); }
};

// n values uniform on (-2, 2).
inline std::vector<double> random_vector(int n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& x : v) x = u(gen);
  return v;
}

// The inverse of a three-member pedigree, lower triangle by rows.
inline std::vector<double> pedigree_inverse_values() { return {1.5, 0.5, 1.5, -1.0, -1.0, 2.0}; }

// Two known structures: entry 1 the dense matrix K (its inverse stored
// packed, type 9), entry 2 the pedigree (its inverse stored as sparse rows,
// type 7) with the given rank deficiency.
inline KnownStore dense_and_pedigree(const Dense& K, int rank_deficiency = 0) {
  KnownStore k;
  k.ainv = {0.0};
  for (double x : pack(inverse(K))) k.ainv.push_back(x);
  k.ainv.push_back(0.0);  // header word of the pedigree
  const int start = static_cast<int>(k.ainv.size()) + 1;
  for (double x : pedigree_inverse_values()) k.ainv.push_back(x);
  k.lcainv = {K.n, 9, 2, 0, 0, 3, 7, start, 1, rank_deficiency};
  k.llainv = {0, 1, 3, 1, 1, 2, 1, 2, 3};
  return k;
}

// A working-variate map of n parameters: pair g = (number of g, 0).
inline std::vector<std::int32_t> wv_map(const std::vector<int>& numbers) {
  std::vector<std::int32_t> m(2 * numbers.size() + 2, 0);
  for (std::size_t g = 0; g < numbers.size(); ++g) m[2 * g] = numbers[g];
  return m;
}

}  // namespace fixtures

// ---------------------------------------------------------------------------
// Design step: hand-built model tables, records served through rstore_, and
// the workspace laid out as the fit driver lays it out.
// ---------------------------------------------------------------------------

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "bridge_stub.h"
#include "core/design/design_rows.h"
#include "core/iterate/iteration.h"

namespace fixtures {

// Everything a numbered output channel wrote while f ran (the file channels
// open in a directory of their own).
template <class F>
std::string capture_channel(int unit, F f) {
  const std::string dir = unique_temp_dir();
  q7vchan_open(dir.c_str());
  const std::string path = q7vchan_path(unit);
  std::remove(path.c_str());
  f();
  q7vchan_close();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path.c_str());
  return ss.str();
}

// One factor of the model tables: the four inter fields, the level count
// (flev), the data columns read (nlev), the constant and the name.
struct DesignFactor {
  int k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  int flev = 1;
  int nlev = 1;
  double c = 0.0;
  std::string name;
};

struct DesignModel {
  using Row = std::vector<std::pair<int, double>>;

  std::vector<DesignFactor> factors;
  std::vector<int> neword, submds;
  int submod = 0;
  int ntrt = 1;
  std::vector<int> kplusn{1}, kplusf{1};
  int mvmeth = -1;
  int actrow = 0;
  int nan = 0;
  int debug = 0, dvmdlu = 0;
  int ncol = 0, ncol2 = 0, kwt = 0, kwtcol = 1, mkr = 0;
  double dpmv = -1e-37;
  std::int64_t lenx = 4096;
  // Words reserved at the start of the block for the tables the kinds read
  // (W(1..tables)); set them with setW / setKW after alloc().
  int tables = 0;
  std::vector<int> kzbkey{0, 0, 0};

  // The tables as handed to the design step, and what it returned.
  std::vector<double> block;
  std::vector<int> inter, flev, nlev, kuni;
  std::vector<double> faconst, record, weights;
  std::string facnam;
  int key = 0, kyxz = 0, lyxz = 0, nrows = 0, ifault = 0;
  std::int64_t kdbase = 0;
  std::string message;

  // Adds a factor and returns its number (from 1).
  int add(const DesignFactor& f) {
    factors.push_back(f);
    return static_cast<int>(factors.size());
  }
  // Adds a fitted term of factor f.
  void term(int f, int submd = 0) {
    neword.push_back(f);
    submds.push_back(submd);
  }

  // The block and its layout for n records: the tables, the row table at
  // integer position key, the design store from word kyxz on.
  void alloc(int n) {
    block.assign(static_cast<std::size_t>(lenx), 0.0);
    const int rows = ntrt * n;
    key = 2 * (tables + rows);
    kyxz = (key + 2 * rows) / 2 + 1;
    lyxz = kyxz;
    kdbase = lenx - 1;
  }
  velmor::Int32Slots kw() { return velmor::Int32Slots(block.data()); }
  velmor::Int32Slots iw() { return velmor::Int32Slots(block.data()) + lenx; }
  void setW(std::int64_t p, double v) { block[static_cast<std::size_t>(p - 1)] = v; }
  void setKW(std::int64_t p, int v) { kw().set(p - 1, v); }

  // Serves the records and runs the design step. alloc() is called first
  // unless the block is already laid out for this many records.
  void run(const std::vector<std::vector<double>>& records) {
    int n = static_cast<int>(records.size());
    if (block.empty()) alloc(n);
    testbridge::records() = records;
    int lbin = records.empty() ? 0 : static_cast<int>(records[0].size());
    int nfact = static_cast<int>(factors.size());
    int nfactp = static_cast<int>(neword.size());
    inter.clear();
    flev.clear();
    nlev.clear();
    faconst.clear();
    facnam.clear();
    for (const DesignFactor& f : factors) {
      inter.insert(inter.end(), {f.k1, f.k2, f.k3, f.k4});
      flev.push_back(f.flev);
      nlev.push_back(f.nlev);
      faconst.push_back(f.c);
      std::string nm = f.name.substr(0, 48);
      nm.resize(48, ' ');
      facnam += nm;
    }
    int maxflev = 0;
    for (int v : flev) maxflev = v > maxflev ? v : maxflev;
    kuni.assign(static_cast<std::size_t>(nfact) + 1, -5);
    record.assign(static_cast<std::size_t>(nfact + maxflev + 2 * lbin + 1), 0.0);
    weights.assign(static_cast<std::size_t>(kwt + kwtcol * (ntrt * n + 1) + 1), 0.0);
    std::vector<int> scratch(5000, 0), plusnn(static_cast<std::size_t>(nfact) + 1, 0);
    std::vector<char> msg(61, '#');
    int nycol = 0, mvinclude = 0;
    nrows = 0;
    ifault = 0;
    aidsgn(iw(), kw(), n, lbin, nfactp, kplusf.data(), kplusn.data(), kuni.data(), mvmeth,
           mvinclude, nycol, key, scratch.data(), nrows, lyxz, kyxz, kwt, kwtcol, ncol, ncol2, actrow, mkr,
           neword.data(), kdbase, nan, submds.data(), submod, kzbkey.data(), ifault, lenx, record.data(),
           block.data(), dpmv, weights.data(), nfact, plusnn.data(), ntrt, nlev.data(), flev.data(),
           inter.data(), faconst.data(), facnam.data(), msg.data(), debug, dvmdlu,
           velmor::Slots<float>(inter.data()), 48, 61);
    message.assign(msg.data(), 60);
    if (message == std::string(60, '#')) message.clear();
    while (!message.empty() && message.back() == ' ') message.pop_back();
  }

  // The stored rows as (column, value) pairs.
  std::vector<Row> rows() {
    std::vector<Row> out;
    for (int r = 1; r <= nrows; ++r) {
      const std::int64_t first = kyxz + kw().get(key + r - 1) + 1;
      const std::int64_t end = r < nrows ? kyxz + kw().get(key + r) : lyxz;
      Row row;
      for (std::int64_t p = first; p <= end; ++p) row.emplace_back(iw().get(p - 1), block[static_cast<std::size_t>(p - 1)]);
      out.push_back(row);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Sparsity patterns of the mixed-model equations, for the ordering
// ---------------------------------------------------------------------------

// A symmetric pattern on equations 1..neq: edges between two equations, in
// either order (edges inside the dense block 1..neqd are ignored, edges to
// a dense equation are dense columns of the sparse row). Every sparse row
// holds column 1 (the response) and its diagonal, unless it is listed in
// empty (then its header stays without entries).
struct Pattern {
  int neq = 0, neqd = 1;
  std::vector<std::pair<int, int>> edges;
  std::vector<int> empty;

  // The lower columns c < e of every row e > neqd, column 1 included for
  // rows that are not empty; ascending, without repeats.
  std::vector<std::vector<int>> lower() const {
    std::vector<std::vector<int>> low(static_cast<std::size_t>(neq) + 1);
    std::vector<char> is_empty(static_cast<std::size_t>(neq) + 1, 0);
    for (int e : empty) is_empty[e] = 1;
    for (int e = neqd + 1; e <= neq; ++e)
      if (!is_empty[e]) low[e].push_back(1);
    for (auto [a, b] : edges) {
      const int i = std::max(a, b), j = std::min(a, b);
      if (i == j || i <= neqd || is_empty[i]) continue;
      low[i].push_back(j);
    }
    for (auto& r : low) {
      std::sort(r.begin(), r.end());
      r.erase(std::unique(r.begin(), r.end()), r.end());
    }
    return low;
  }
  // Neighbours among the sparse equations, both directions.
  std::vector<std::vector<int>> sparse_adjacency() const {
    std::vector<std::vector<int>> adj(static_cast<std::size_t>(neq) + 1);
    const auto low = lower();
    for (int e = neqd + 1; e <= neq; ++e)
      for (int c : low[e])
        if (c > neqd) {
          adj[e].push_back(c);
          adj[c].push_back(e);
        }
    for (auto& r : adj) std::sort(r.begin(), r.end());
    return adj;
  }
};

// The equation store of a pattern, built with the store's own primitives:
// each row gets its diagonal first, then its columns in ascending order.
// The store has room for spare nodes beyond those in use.
inline SparseStore pattern_store(const Pattern& pat, std::int64_t spare = 1) {
  const auto low = pat.lower();
  std::int64_t nodes = pat.neq - pat.neqd;
  for (int e = pat.neqd + 1; e <= pat.neq; ++e)
    if (!low[e].empty()) nodes += static_cast<std::int64_t>(low[e].size());
  SparseStore st(pat.neq, pat.neqd, nodes + spare);
  for (int e = pat.neqd + 1; e <= pat.neq; ++e) {
    if (low[e].empty()) continue;
    const std::int64_t h = st.header(e);
    q7vlld(st.val.data(), st.pairs(), st.lx, h, e, 1.0);
    std::int64_t k = h;
    for (int c : low[e]) q7vlli(st.val.data(), st.pairs(), st.lx, k, c, 1.0);
  }
  return st;
}

// The pattern of the inverse relationship matrix of a pedigree: every
// animal tied to its known parents, and the two parents to each other. The
// first tenth are founders; each later animal's parents, each known with
// probability 0.8, come from the `window` animals before it.
inline Pattern animal_pattern(int animals, std::uint32_t seed, int window = 1000, int neqd = 1) {
  Pattern p;
  p.neqd = neqd;
  p.neq = neqd + animals;
  std::mt19937 gen(seed);
  const int base = std::max(2, animals / 10);
  std::uniform_int_distribution<int> known(0, 9);
  for (int a = base + 1; a <= animals; ++a) {
    std::uniform_int_distribution<int> par(std::max(1, a - window), a - 1);
    const int sire = known(gen) < 8 ? par(gen) : 0, dam = known(gen) < 8 ? par(gen) : 0;
    if (sire) p.edges.push_back({neqd + a, neqd + sire});
    if (dam && dam != sire) p.edges.push_back({neqd + a, neqd + dam});
    if (sire && dam && dam != sire) p.edges.push_back({neqd + sire, neqd + dam});
  }
  return p;
}

// An nx by ny grid (five-point neighbours) on the equations after neqd.
inline Pattern grid_pattern(int nx, int ny, int neqd = 1) {
  Pattern p;
  p.neqd = neqd;
  p.neq = neqd + nx * ny;
  auto id = [&](int x, int y) { return neqd + 1 + x + nx * y; };
  for (int y = 0; y < ny; ++y)
    for (int x = 0; x < nx; ++x) {
      if (x + 1 < nx) p.edges.push_back({id(x, y), id(x + 1, y)});
      if (y + 1 < ny) p.edges.push_back({id(x, y), id(x, y + 1)});
    }
  return p;
}

// n sparse equations with about n * degree / 2 random edges between them.
inline Pattern random_pattern(int n, double degree, std::uint32_t seed, int neqd = 1) {
  Pattern p;
  p.neqd = neqd;
  p.neq = neqd + n;
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(neqd + 1, neqd + n);
  const long long m = static_cast<long long>(n * degree / 2);
  for (long long k = 0; k < m; ++k) {
    const int a = pick(gen), b = pick(gen);
    if (a != b) p.edges.push_back({a, b});
  }
  return p;
}

// Exact minimum degree of the sparse equations on the explicit elimination
// graph (ties: lowest equation): the sequence eliminated, first first. The
// reference for the fill of the orders.
inline std::vector<int> exact_minimum_degree(const Pattern& pat) {
  const auto adj0 = pat.sparse_adjacency();
  std::vector<std::set<int>> g(static_cast<std::size_t>(pat.neq) + 1);
  for (int e = pat.neqd + 1; e <= pat.neq; ++e) g[e].insert(adj0[e].begin(), adj0[e].end());
  std::set<std::pair<int, int>> byd;
  for (int e = pat.neqd + 1; e <= pat.neq; ++e) byd.insert({static_cast<int>(g[e].size()), e});
  std::vector<int> seq;
  while (!byd.empty()) {
    const int v = byd.begin()->second;
    byd.erase(byd.begin());
    seq.push_back(v);
    std::vector<int> nb(g[v].begin(), g[v].end());
    for (int u : nb) {
      byd.erase({static_cast<int>(g[u].size()), u});
      g[u].erase(v);
    }
    for (std::size_t i = 0; i < nb.size(); ++i)
      for (std::size_t j = i + 1; j < nb.size(); ++j) {
        g[nb[i]].insert(nb[j]);
        g[nb[j]].insert(nb[i]);
      }
    for (int u : nb) byd.insert({static_cast<int>(g[u].size()), u});
    g[v].clear();
  }
  return seq;
}

// The factor of eliminating the sparse equations in the sequence given
// (first eliminated first): its fill (entries between sparse equations that
// the pattern does not have) and the multiply-adds of the elimination (the
// sum over columns of the squared entries below the diagonal). Counted
// through the elimination tree, in time proportional to the factor.
struct SymbolicFactor {
  long long fill = 0;
  double work = 0.0;
};
inline SymbolicFactor symbolic_factor(const Pattern& pat, const std::vector<int>& sequence) {
  const auto adj = pat.sparse_adjacency();
  const int m = static_cast<int>(sequence.size());
  std::vector<int> rank(static_cast<std::size_t>(pat.neq) + 1, -1);
  for (int i = 0; i < m; ++i) rank[sequence[i]] = i;
  std::vector<int> parent(m, -1), ancestor(m, -1), mark(m, -1);
  std::vector<long long> column(m, 0);
  long long original = 0;
  for (int i = 0; i < m; ++i)
    for (int nb : adj[sequence[i]]) {
      const int k = rank[nb];
      if (k < 0 || k >= i) continue;
      ++original;
      int j = k;
      while (ancestor[j] != -1 && ancestor[j] != i) {
        const int t = ancestor[j];
        ancestor[j] = i;
        j = t;
      }
      if (ancestor[j] == -1) {
        ancestor[j] = i;
        parent[j] = i;
      }
    }
  long long factor = 0;
  for (int i = 0; i < m; ++i) {
    mark[i] = i;
    for (int nb : adj[sequence[i]]) {
      const int k = rank[nb];
      if (k < 0 || k >= i) continue;
      for (int j = k; mark[j] != i; j = parent[j]) {
        mark[j] = i;
        ++factor;
        ++column[j];
      }
    }
  }
  SymbolicFactor out;
  out.fill = factor - original;
  for (long long c : column) out.work += double(c) * double(c);
  return out;
}

inline long long symbolic_fill(const Pattern& pat, const std::vector<int>& sequence) {
  return symbolic_factor(pat, sequence).fill;
}

// One call of the absorption on a store loaded from a dense matrix, with
// every argument at hand. The block-start table follows the node pairs;
// the order area starts as the identity order with the terms' codes.
struct Absorption {
  int neq, neqd;
  std::vector<int> eqterm;  // equations per term (they sum to neq - 1)
  SparseStore st;
  std::vector<double> order_words;  // one pair of 32-bit integers per equation
  int bso;
  double det = 0.0;
  std::vector<double> yssqu;
  std::vector<int> noeff;
  int nsing = -1;
  std::vector<double> coef, scratch, vcoeff;
  double sigma2 = 1.0;
  int samp[2] = {0, 0};
  std::vector<int> ddf{0, 0};
  int iter = 1;
  std::vector<int> ctl40 = std::vector<int>(20, 0);
  int threads = 1;
  int nswap = -1;
  int newsing = 0;
  int ifail = 0;
  int debug = 0;
  int unit = 19;

  Absorption(int neq_, int neqd_, std::vector<int> terms, std::int64_t maxlx)
      : neq(neq_), neqd(neqd_), eqterm(std::move(terms)), st(neq_, neqd_, maxlx, true, neq_ + 1),
        order_words(static_cast<std::size_t>(neq_) + 1, 0.0), bso(int(maxlx)),
        yssqu(eqterm.size() + 1, 0.0), noeff(eqterm.size() + 1, 0),
        coef(2 * static_cast<std::size_t>(neq_) + 1, 0.0), scratch(static_cast<std::size_t>(neq_) + 1, 0.0),
        vcoeff(static_cast<std::size_t>(neq_) + 1, 0.0) {
    const int n = static_cast<int>(eqterm.size());
    q7vmor(n, eqterm.data(), order(), nullptr, nullptr);
  }
  velmor::Int32Slots order() { return velmor::Int32Slots(order_words.data()); }
  int term(int e) { return order().get(2 * (e - 1)); }
  void set_term(int e, int v) { order().set(2 * (e - 1), v); }
  int at(int k) { return order().get(2 * (k - 1) + 1); }
  void set_at(int k, int e) { order().set(2 * (k - 1) + 1, e); }
  std::vector<int> positions() {
    std::vector<int> o;
    for (int k = 1; k <= neq; ++k) o.push_back(at(k));
    return o;
  }
  void set_order(const std::vector<int>& o) {
    for (int k = 1; k <= neq; ++k) set_at(k, o[static_cast<std::size_t>(k - 1)]);
  }
  // Block start of position k.
  std::int64_t block_start(int k) { return st.pairs().get(2 * (std::int64_t(bso) + k) - 1); }
  void run() {
    const int L = int(st.L);
    const int nterms = static_cast<int>(eqterm.size());
    q7vxxa(st.val.data(), st.pairs(), st.maxlx, st.lx, neqd, L, neq, nterms, eqterm.data(),
           order(), bso, det, yssqu.data(), noeff.data(), nsing, coef.data(), scratch.data(),
           vcoeff.data(), sigma2, samp, ddf.data(), iter, ctl40.data(), threads, nswap, newsing,
           ifail, debug, unit);
  }
  // Rebuilds the store from m for another call (the order area is kept).
  void reload(const Dense& m, std::uint32_t seed = 0) {
    st = SparseStore(neq, neqd, st.maxlx, true, neq + 1);
    st.load(m, seed);
  }
  double ypy() { return st.val[0]; }
  int noeff_sum() {
    int s = 0;
    for (int v : noeff) s += v;
    return s;
  }
};

// One call of the iteration on a model of single-column terms: a response,
// fixed terms and random terms with a scaled-identity structure (parameter
// gamma(t) = ratio), one residual section with an identity structure and
// the residual parameter at position nfact + 1.
struct IterationCase {
  int neq = 1, nrow = 0, lyxz = 0, nfact = 0, neqd = 1;
  DesignRows rows;
  std::vector<int> nlfact, tyfact, submds, noeff;
  std::vector<int> struc, nrsect, tgamma, rgmstr, gequal, lcainv{0, 0, 0, 0, 0}, llainv{0, 0};
  std::vector<double> gamma, pgamma, ainv{0.0, 0.0}, coefficients, vcoeff, residuals, ai, yssqu, gmcon{0.0};
  std::vector<long long> strucmap, parmap;
  std::vector<double> work, pw1{0.0, 0.0}, pw2{0.0, 0.0}, pw3{0.0, 0.0};
  std::vector<int> aiopt = std::vector<int>(70, 0);
  std::vector<double> optvec = std::vector<double>(70, 0.0);
  double loglik = 0, sigma2 = 0, det = 0, stepsz = 1, dpmv = -1e-37;
  int nedf = 0, nwv = 0, nsing = 0, ifault = 0, necode = 0, iter = 1, nainv = 0;

  // A term of m equations, fixed (ratio 0) or random with the given ratio.
  void term(int m, double ratio) {
    nlfact.push_back(m);
    tyfact.push_back(ratio > 0 ? int(nlfact.size()) : 0);
    gamma.push_back(ratio);
    neq += m;
    ++nfact;
  }
  // Closes the model: n records, residual parameter value r.
  void finish(double r) {
    rows.close();
    nrow = static_cast<int>(rows.rowstart.size());
    lyxz = static_cast<int>(rows.yxz.size());
    gamma.push_back(r);
    const int ng = static_cast<int>(gamma.size());
    pgamma = gamma;
    tgamma.assign(ng, 0);
    rgmstr.assign(ng, 1);
    gequal.assign(ng, 0);
    submds.assign(nfact, 0);
    noeff.assign(nfact, 0);
    struc = struc_record(nrow);
    nrsect = {nrow, ng, 1};
    strucmap.assign(6, 0);
    parmap.assign(6 * std::size_t(ng), 0);
    coefficients.assign(neq, 0.0);
    vcoeff.assign(neq, 0.0);
    residuals.assign(nrow, 0.0);
    ai.assign(std::size_t(ng) * (ng + 1) / 2, 0.0);
    yssqu.assign(nfact + 1, 0.0);
  }
  void run(std::int64_t words) {
    if (work.size() != std::size_t(words)) work.assign(std::size_t(words), 0.0);
    int nspat = 1, nsect = 1, ntrt = 1, nstruc = 1, lstruc = 16, ngamma = int(gamma.size());
    int submod = 0, naiopt = 70, nidr = 2, ngmcon = 0, neqdf = neqd;
    std::int64_t wklen = words;
    ifault = 0;
    q7vitr_set_store_lengths(std::int64_t(ainv.size()), std::int64_t(llainv.size()));
    q7vitr(neq, nrow, lyxz, rows.yxz.data(), rows.cols(), rows.starts(), submds.data(), submod, nspat, neqdf,
           neqd, nsect, nrsect.data(), ntrt, dpmv, necode, nainv, lcainv.data(), ainv.data(), llainv.data(),
           nfact, nlfact.data(), tyfact.data(), nstruc, struc.data(), lstruc, strucmap.data(), parmap.data(),
           ngamma, gamma.data(), pgamma.data(), tgamma.data(), rgmstr.data(), stepsz, loglik,
           coefficients.data(), vcoeff.data(), residuals.data(), sigma2, nedf, ai.data(), nwv, noeff.data(),
           nsing, yssqu.data(), gequal.data(), gmcon.data(), ngamma, ngmcon, wklen, work.data(),
           velmor::Int32Slots(work.data()), pw1.data(), pw2.data(), pw3.data(), iter, aiopt.data(),
           optvec.data(), naiopt, nidr, ifault, det);
    // A pass from the records' sums leaves the residuals to the caller, as
    // the fit driver forms them after its last pass.
    if (ifault == 0 && q7vitr_residuals_pending())
      q7vitr_form_residuals(nrow, rows.yxz.data(), rows.cols(), rows.starts(), neq, coefficients.data(), dpmv,
                            residuals.data());
  }
};

}  // namespace fixtures

// ---------------------------------------------------------------------------
// Random designs of the mixed-model equations, and the cross-product store
// with its spill buffers.
// ---------------------------------------------------------------------------

#include <filesystem>

#include "core/ai/crossproduct_store.h"
#include "core/ai/spill_file.h"

namespace fixtures {

// A random sparse design of neq columns (column 1 the response, in every
// record) over nrec records, as the rows of a square matrix (rows =
// records); each record touches `per_row` other columns. alias = {k, a, b}
// replaces column k by column a + column b.
inline Dense sparse_design(int neq, int nrec, int per_row, std::uint32_t seed, const std::vector<int>& alias = {}) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  std::uniform_int_distribution<int> col(2, neq);
  Dense x(std::max(neq, nrec));
  for (int r = 1; r <= nrec; ++r) {
    x(r, 1) = unif(gen) * 3.0;
    for (int q = 0; q < per_row; ++q) x(r, col(gen)) += unif(gen);
  }
  if (!alias.empty()) {
    for (int r = 1; r <= nrec; ++r) x(r, alias[0]) = x(r, alias[1]) + x(r, alias[2]);
  }
  return x;
}

// X'X + ridge I of that design (ridge 0.5, kept off the aliased columns so
// that they stay exactly dependent).
inline Dense sparse_gram(int neq, int nrec, int per_row, std::uint32_t seed, std::vector<int> alias = {}) {
  const Dense x = sparse_design(neq, nrec, per_row, seed, alias);
  Dense m(neq);
  for (int i = 1; i <= neq; ++i)
    for (int j = 1; j <= neq; ++j) {
      double s = 0.0;
      for (int r = 1; r <= nrec; ++r) s += x(r, i) * x(r, j);
      m(i, j) = s;
    }
  for (int i = 2; i <= neq; ++i) {
    if (std::find(alias.begin(), alias.end(), i) == alias.end()) m(i, i) += 0.5;
  }
  return m;
}

// The identity order with the sparse equations neqd+1..neq shuffled.
inline std::vector<int> sparse_order(int neq, int neqd, std::uint32_t seed) {
  std::vector<int> o(static_cast<std::size_t>(neq));
  for (int k = 1; k <= neq; ++k) o[std::size_t(k - 1)] = k;
  std::mt19937 gen(seed);
  std::shuffle(o.begin() + neqd, o.end(), gen);
  return o;
}

// A directory of the test's own as the scratch directory of the spill
// file, with the trace channel writing into it; everything goes when the
// test ends.
struct ScratchDir {
  std::string dir;
  ScratchDir() : dir(unique_temp_dir()) {
    wv::set_scratch_dir(dir.c_str());
    q7vchan_open(dir.c_str());
  }
  ~ScratchDir() {
    wv::tempwv().close_and_remove();
    q7vchan_close();
    std::filesystem::remove_all(dir);
    wv::set_scratch_dir("");
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The spill files in the directory.
  std::vector<std::string> spill_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("TEMPWV_", 0) == 0) out.push_back(name);
    }
    return out;
  }
  // Lines written to the trace channel so far that start with text. The
  // channel is closed to have its lines and opened again.
  int trace_lines(const std::string& text) {
    q7vchan_close();
    const std::string path = dir + "/velmor-channel-19.txt";
    {
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) trace.push_back(line);
    }
    std::filesystem::remove(path);
    q7vchan_open(dir.c_str());
    int n = 0;
    for (const std::string& line : trace) n += line.rfind(text, 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> trace;
};

// The cross-product store of neq lists and nwv working variates in its
// start state (heads 1..neq and the free chain's last node neq+1 cleared,
// LX = IFREE = neq+1, NFREE = 0), with spill buffers of nn entries and the
// channel -1 (the scratch file opened on the first spill).
struct CrossStore {
  int neq, neqd, nwv, nn;
  std::int64_t maxlx, lx, ifree, nfree = 0;
  std::vector<double> words;  // two per node
  std::vector<double> sv, rv;
  std::vector<std::int32_t> si, ri;
  std::vector<double> inv_words;
  int channel = -1, records = 0, ifault = 0;

  CrossStore(int neq_, int neqd_, int nwv_, std::int64_t maxlx_, int nn_)
      : neq(neq_), neqd(neqd_), nwv(nwv_), nn(nn_), maxlx(maxlx_), lx(neq_ + 1), ifree(neq_ + 1),
        words(2 * static_cast<std::size_t>(maxlx_), 0.0), sv(std::size_t(nn_), 0.0), rv(std::size_t(nn_), 0.0),
        si(std::size_t(nn_), 0), ri(std::size_t(nn_), 0), inv_words(std::size_t(neq_), 0.0) {}

  wv::Nodes nodes() { return wv::Nodes(words.data()); }
  velmor::Int32Slots inverse() { return velmor::Int32Slots(inv_words.data()); }
  // Nodes that can still be had: the free chain and those never used.
  std::int64_t obtainable() const { return nfree - lx + maxlx; }

  // q7vwvv into list k.
  int add(int k, double scale, const std::vector<double>& v, velmor::Int32Slots order, int mode = 0) {
    return q7vwvv(words.data(), lx, ifree, nfree, maxlx, k, scale, v.data(), nwv, neqd, neq, order, mode, channel,
                  records, sv.data(), si.data(), rv.data(), ri.data(), inverse(), nn, 0, ifault);
  }
  // q7vwvt on its own.
  int spill(velmor::Int32Slots order, int mode = 0) {
    return q7vwvt(words.data(), lx, ifree, nfree, maxlx, 0, nwv, neqd, neq, order, mode, channel, records,
                  sv.data(), si.data(), rv.data(), ri.data(), inverse(), nn, ifault);
  }

  // Record r of the file at path, read on its own: nn reals, then nn 32-bit
  // integers. False when the file does not hold it.
  bool file_record(const std::string& path, std::int64_t r, std::vector<double>& vals,
                   std::vector<std::int32_t>& idx) const {
    std::ifstream f(path, std::ios::binary);
    vals.assign(std::size_t(nn), 0.0);
    idx.assign(std::size_t(nn), 0);
    f.seekg(std::streamoff((r - 1) * 12 * std::int64_t(nn)));
    f.read(reinterpret_cast<char*>(vals.data()), std::streamsize(8 * nn));
    f.read(reinterpret_cast<char*>(idx.data()), std::streamsize(4 * nn));
    return bool(f);
  }

  // List k by the read-back rule: its elements 1..nwv from memory, from the
  // file at path when it was moved (marker -marker_of at the place its head
  // names), and from its continuation chain. "" when it reads back, else
  // what failed.
  std::string read_back(int k, const std::string& path, std::vector<double>& z, int marker_of = 0) {
    z.assign(std::size_t(nwv), 0.0);
    wv::Nodes nd = nodes();
    std::int64_t c = k;
    if (nd.key(k) == 0) return "";
    if (nd.key(k) < 0) {
      const std::int64_t r = -std::int64_t(nd.key(k));
      const double hv = nd.value(k);
      const std::int64_t s = std::int64_t(std::floor(hv / 16384.0)), n = std::int64_t(std::fmod(hv, 16384.0));
      std::vector<double> vals;
      std::vector<std::int32_t> idx;
      if (!file_record(path, r, vals, idx)) return "record " + std::to_string(r) + " not in the file";
      if (s < 1 || n < 1 || s + n - 1 > nn) return "place of list " + std::to_string(k);
      if (idx[std::size_t(s - 1)] != -(marker_of ? marker_of : k)) return "marker of list " + std::to_string(k);
      z[0] += vals[std::size_t(s - 1)];
      int prev = 1;
      for (std::int64_t j = 1; j < n; ++j) {
        const int i = idx[std::size_t(s - 1 + j)];
        if (i <= prev || i > nwv) return "entries of list " + std::to_string(k);
        prev = i;
        z[std::size_t(i - 1)] += vals[std::size_t(s - 1 + j)];
      }
      c = nd.next(k);
      if (c < 0) return "";
    }
    int prev = 0, steps = 0;
    for (; c > 0; c = nd.next(c)) {
      const int i = nd.key(c);
      if (c > maxlx || i <= prev || i > nwv || ++steps > nwv) return "chain of list " + std::to_string(k);
      prev = i;
      z[std::size_t(i - 1)] += nd.value(c);
    }
    return "";
  }
};

}  // namespace fixtures

// ---------------------------------------------------------------------------
// Equations in inverse form, and the dense quantities that they are checked
// against
// ---------------------------------------------------------------------------

#include "core/ai/inverse_elements.h"

namespace fixtures {

// Sum over records r of x_r' R^-1 x_s (rows first .. first + n - 1 of the
// design, n the order of rinv) restricted to columns that are not flagged,
// by brute force from the dense rows.
inline Dense weighted_crossproduct(const DesignRows& d, int neq, const Dense& rinv, int first = 1,
                                   const std::vector<int>& flagged = {}) {
  const int n = rinv.n;
  std::vector<std::vector<double>> x;
  for (int r = 1; r <= n; ++r) {
    x.push_back(d.dense_row(first + r - 1, neq));
    for (int e : flagged) x.back()[static_cast<std::size_t>(e - 1)] = 0.0;
  }
  Dense m(neq);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      if (rinv(i, j) == 0.0) continue;
      for (int a = 1; a <= neq; ++a)
        for (int b = 1; b <= neq; ++b)
          m(a, b) += x[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(a - 1)] *
                     rinv(i, j) * x[static_cast<std::size_t>(j - 1)][static_cast<std::size_t>(b - 1)];
    }
  return m;
}

// The known inverse matrix ainv (dense, symmetric) appended to the known
// stores as an entry of storage type 7 (sparse rows ending with the
// diagonal), 8 (diagonal) or 9 (packed), with a header word in front of its
// values that asks the formation for its log-determinant, and the rank
// deficiency `fifth`. Returns the entry's number.
inline int add_known(KnownStore& k, const Dense& ainv, int type, int fifth = 0, double dpmv = -9999.0) {
  if (k.count() == 1 && k.lcainv[0] == 0) k.lcainv.clear();
  k.ainv.push_back(dpmv);
  const int rstart = static_cast<int>(k.ainv.size()) + 1;
  int istart = 0;
  if (type == 8) {
    for (int i = 1; i <= ainv.n; ++i) k.ainv.push_back(ainv(i, i));
  } else if (type == 9) {
    const std::vector<double> p = pack(ainv);
    k.ainv.insert(k.ainv.end(), p.begin(), p.end());
  } else {
    istart = static_cast<int>(k.llainv.size()) + 1;
    std::vector<int> cols;
    for (int i = 1; i <= ainv.n; ++i) {
      k.llainv.push_back(static_cast<int>(cols.size()));
      for (int j = 1; j <= i; ++j)
        if (ainv(i, j) != 0.0 || j == i) {
          cols.push_back(j);
          k.ainv.push_back(ainv(i, j));
        }
    }
    k.llainv.insert(k.llainv.end(), cols.begin(), cols.end());
  }
  k.lcainv.insert(k.lcainv.end(), {ainv.n, type, rstart, istart, fifth});
  return k.count();
}

// The mixed-model equations m (equation 1 the response) absorbed in a random
// order of the sparse equations and turned into inverse elements, with the
// dense inverse beside them. attach() then lays the store at the bottom of
// a formation's work array, below its forms, so that one array holds the
// dense block, the node values and the structure forms as in an iteration.
struct InverseCase {
  Absorption a;
  Dense cinv;  // C^-1 by equation; row and column 1 and singular equations 0
  std::vector<double>* work = nullptr;
  std::int64_t next = 0;  // first free word above the store
  std::int64_t limit = 0;  // last free word below the forms
  bool ok = false;

  InverseCase(const Dense& m, int neqd, std::uint32_t seed, std::int64_t maxlx = 0)
      : a(m.n, neqd, {m.n - 1}, maxlx > 0 ? maxlx : std::max<std::int64_t>(4000, 8LL * m.n * m.n)) {
    a.st.load(m, seed);
    if (seed != 0) a.set_order(sparse_order(m.n, neqd, seed));
    a.run();
    if (a.ifail != 0) return;
    std::vector<int> flags(static_cast<std::size_t>(m.n) + 1, 0);
    const int L = static_cast<int>(a.st.L);
    if (absorbed_inverse(a.st.val.data(), a.st.pairs(), a.st.lx, a.neqd, L, a.neq, a.order(), a.bso,
                         a.vcoeff.data(), a.scratch.data(), flags.data(), a.nswap, a.debug, a.ifail,
                         a.unit) != 0 ||
        a.ifail != 0)
      return;
    std::vector<int> keep;
    for (int e = 2; e <= m.n; ++e)
      if (a.term(e) >= 0) keep.push_back(e);
    const Dense ci = inverse(submatrix(m, keep));
    cinv = Dense(m.n);
    for (std::size_t i = 0; i < keep.size(); ++i)
      for (std::size_t j = 0; j < keep.size(); ++j)
        cinv(keep[i], keep[j]) = ci(static_cast<int>(i) + 1, static_cast<int>(j) + 1);
    ok = true;
  }

  // Runs the formation f on a work array of the store's words, `spare` free
  // words and room for its forms, then copies the store into the bottom.
  void attach(Formation& f, std::size_t spare = 2000, std::size_t forms = 6000) {
    const std::size_t store = a.st.val.size();
    f.work.assign(store + spare + forms, -555.0);
    f.top = 0;
    f.run();
    std::copy(a.st.val.begin(), a.st.val.end(), f.work.begin());
    work = &f.work;
    next = static_cast<std::int64_t>(store) + 1;
    limit = f.top;
  }
  // Stores values in the free words and returns the address of the first.
  std::int64_t put(const std::vector<double>& values) {
    const std::int64_t at = next;
    if (at + static_cast<std::int64_t>(values.size()) - 1 > limit) {
      ADD_FAILURE() << "no free words for a form";
      return 0;
    }
    std::copy(values.begin(), values.end(), work->begin() + (at - 1));
    next += static_cast<std::int64_t>(values.size());
    return at;
  }
  double* WK() { return work->data(); }
  velmor::Int32Slots pairs() { return a.st.pairs(); }
  std::int64_t o() const { return a.bso; }
  std::int64_t ndense() const { return a.st.L; }
  // Node values below the inverse rows: the room a score pass may use there.
  std::int64_t free_nodes() { return a.neq > a.neqd ? a.block_start(a.neqd) : a.st.maxlx; }
  // The block of C^-1 of equations first .. first + n - 1.
  Dense block(int first, int n) const {
    Dense b(n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) b(i, j) = cinv(first + i - 1, first + j - 1);
    return b;
  }
};

inline double dense_trace(const Dense& a) {
  double s = 0.0;
  for (int i = 1; i <= a.n; ++i) s += a(i, i);
  return s;
}

}  // namespace fixtures

// ---------------------------------------------------------------------------
// Formed structures against the dense matrix of their parameters
// ---------------------------------------------------------------------------

#include <functional>

namespace fixtures {

// Largest magnitude of the matrix, at least 1 (the scale of its tolerance).
inline double magnitude(const Dense& a) {
  double m = 1.0;
  for (double x : a.v) m = std::fmax(m, std::fabs(x));
  return m;
}

// Checks record s of a formation run against V(theta), the dense matrix of
// the record's parameters theta (fields 4 and 2): the matrix and inverse
// served row by row from its structure map and its log-determinant to tol
// (relative to the largest element); then, for each parameter a (from 0) in
// `which` (all when empty), the two parameter-map forms served with the
// consumers' derivative selector max(0, a - field 5 + 1) (negated for the
// sandwich) against extrapolated central differences of V and of -V^-1, and the trace
// term against tr(V^-1 dV), to fd_tol.
inline void expect_formed_as(const Formation& F, int s, const std::function<Dense(const std::vector<double>&)>& V,
                             const std::vector<int>& which, double tol, double fd_tol, const std::string& label) {
  const std::vector<int> rec = F.record(s);
  const int n = rec[0], k = rec[3], p = rec[1], c = rec[4], model = rec[2];
  std::vector<double> theta(F.gamma.begin() + (k - 1), F.gamma.begin() + (k - 1 + p));
  const Dense v = V(theta), vi = inverse(v);
  EXPECT_LT(max_abs_diff(serve_dense(F.smap(s, 1), n, rec, F.work.data(), 0, model), v), tol * magnitude(v))
      << label << ": matrix";
  EXPECT_LT(max_abs_diff(serve_dense(F.smap(s, 2), n, rec, F.work.data(), 0, model), vi), tol * magnitude(vi))
      << label << ": inverse";
  EXPECT_NEAR(F.strucld[static_cast<std::size_t>(s - 1)], cholesky_logdet(v), tol * std::fmax(1.0, n)) << label;
  std::vector<int> all = which;
  if (all.empty())
    for (int a = 0; a < p; ++a) all.push_back(a);
  for (int a : all) {
    // Central differences of steps h and h/2, extrapolated: error O(h^4).
    const double h = 1e-5 * std::fmax(1.0, std::fabs(theta[static_cast<std::size_t>(a)]));
    Dense dv(n), sw(n);
    for (const auto& [step, weight] : {std::pair<double, double>(h, -1.0 / 3.0), {h / 2, 4.0 / 3.0}}) {
      std::vector<double> up = theta, dn = theta;
      up[static_cast<std::size_t>(a)] += step;
      dn[static_cast<std::size_t>(a)] -= step;
      const Dense vu = V(up), vd = V(dn), iu = inverse(vu), id = inverse(vd);
      for (std::size_t q = 0; q < dv.v.size(); ++q) {
        dv.v[q] += weight * (vu.v[q] - vd.v[q]) / (2 * step);
        sw.v[q] -= weight * (iu.v[q] - id.v[q]) / (2 * step);
      }
    }
    const int sel = std::max(0, a - c + 1), g = k + a;
    const std::string what = label + ": parameter " + std::to_string(a + 1);
    EXPECT_LT(max_abs_diff(serve_dense(F.pmap(g, 1), n, rec, F.work.data(), sel, model), dv), fd_tol * magnitude(dv))
        << what;
    EXPECT_LT(max_abs_diff(serve_dense(F.pmap(g, 2), n, rec, F.work.data(), -sel, model), sw), fd_tol * magnitude(sw))
        << what << " sandwich";
    EXPECT_NEAR(F.trace[static_cast<std::size_t>(g - 1)], dense_trace(multiply(vi, dv)), fd_tol * magnitude(dv) * n)
        << what << " trace";
  }
}

// D^1/2 C D^1/2 with D = diag(d).
inline Dense scaled_by_variances(const Dense& C, const std::vector<double>& d) {
  Dense v = C;
  for (int i = 1; i <= C.n; ++i)
    for (int j = 1; j <= C.n; ++j)
      v(i, j) *= std::sqrt(d[static_cast<std::size_t>(i - 1)] * d[static_cast<std::size_t>(j - 1)]);
  return v;
}

}  // namespace fixtures
