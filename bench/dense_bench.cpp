// Times the dense packed kernels (q7vsmi in its inverse mode, q7vsmige,
// q7vsmisg and a sweep of q7vsmp exchanges) on random relationship-like
// matrices, or with "hash" prints a digest of every output of the kernels for
// a fixed set of positive definite, indefinite and singular matrices, so that
// two builds can be compared bit for bit. With "blocks" it times the dense
// blocks of the mixed-model equations instead: the absorption of n fully
// coupled equations (its dense tail), the supernodal inverse of their block
// from its factor, and the whole inverse step on the absorbed equations
// (one block of nesting rows, then the rows rebuilt by equation), with the
// built-in kernels and through the BLAS, and writes the matrix for R's
// chol() and chol2inv() to time (see bench/dense.sh). Built and run by bench/dense.sh.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "core/ai/inverse_elements.h"
#include "core/linalg/blas.h"
#include "core/linalg/dense_kernels.h"
#include "core/linalg/dense_tail.h"
#include "core/mme/absorb.h"
#include "core/varstruct/relationship_inverse.h"
#include "fixtures.h"

namespace {

using i64 = std::int64_t;

struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  double uniform() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
  }
  double normal() { return std::sqrt(-2.0 * std::log(uniform() + 1e-300)) * std::cos(6.283185307179586 * uniform()); }
};

enum class Kind { kGenomic, kIndefinite, kRankDeficient, kBanded };

// Packed lower triangle of order n. Genomic: Z Z'/p + 0.01 I with p = 2n
// markers coded 0/1/2 and centred; indefinite: random symmetric; rank
// deficient: Z Z'/p with p = n/2 markers, so half the rows are dependent;
// banded: mostly zero, a random band of width 3 and a few far elements, with
// every seventh row zero (singular) and some negative diagonals.
std::vector<double> make(int n, Kind kind, std::uint64_t seed) {
  Rng g(seed);
  std::vector<double> a(static_cast<std::size_t>(n) * (n + 1) / 2, 0.0);
  auto at = [&](i64 i, i64 j) -> double& { return a[i * (i - 1) / 2 + j - 1]; };
  if (kind == Kind::kBanded) {
    for (i64 i = 1; i <= n; ++i) {
      if (i % 7 == 3) continue;
      for (i64 j = std::max<i64>(1, i - 3); j < i; ++j)
        if (j % 7 != 3) at(i, j) = g.normal();
      if (i > 10 && g.uniform() < 0.2) {
        const i64 j = 1 + static_cast<i64>(g.uniform() * (i - 1));
        if (j % 7 != 3) at(i, j) = g.normal();
      }
      at(i, i) = (g.uniform() < 0.1 ? -1.0 : 1.0) * (4.0 + g.uniform());
    }
    return a;
  }
  if (kind == Kind::kIndefinite) {
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) at(i, j) = g.normal();
    return a;
  }
  const int p = kind == Kind::kGenomic ? 2 * n : std::max(1, n / 2);
  std::vector<double> z(static_cast<std::size_t>(n) * p);
  for (int m = 0; m < p; ++m) {
    const double f = 0.05 + 0.9 * g.uniform();
    for (int i = 0; i < n; ++i) z[static_cast<std::size_t>(i) * p + m] = (g.uniform() < f) + (g.uniform() < f) - 2 * f;
  }
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) {
      double s = 0.0;
      const double* zi = &z[(i - 1) * p];
      const double* zj = &z[(j - 1) * p];
      for (int m = 0; m < p; ++m) s += zi[m] * zj[m];
      at(i, j) = s / p + (i == j && kind == Kind::kGenomic ? 0.01 : 0.0);
    }
  return a;
}

// FNV-1a digest of raw bytes.
struct Digest {
  std::uint64_t h = 1469598103934665603ULL;
  void bytes(const void* p, std::size_t len) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (std::size_t k = 0; k < len; ++k) h = (h ^ c[k]) * 1099511628211ULL;
  }
  template <class T>
  void put(const T& v) { bytes(&v, sizeof v); }
  template <class T>
  void put(const std::vector<T>& v) { bytes(v.data(), v.size() * sizeof(T)); }
};

struct SmiOut {
  std::vector<double> store;
  std::vector<int> pivot, rowlist;
  double logdet = 0.0;
  int mode = 0, order = 0, negpiv = 0;
};

// q7vsmi with the matrix at offset 3 of the array and a work area of
// 2n - 1 + n*n reals behind it (room for s*r coefficients).
SmiOut run_smi(const std::vector<double>& a, int n, int mode) {
  SmiOut o;
  const i64 len = static_cast<i64>(a.size());
  o.store.assign(3 + len + 2 * static_cast<i64>(n) + static_cast<i64>(n) * n, 0.0);
  std::memcpy(o.store.data() + 3, a.data(), a.size() * sizeof(double));
  o.pivot.assign(n, 0);
  o.rowlist.assign(n, 0);
  o.mode = mode;
  o.order = n;
  q7vsmi(o.store.data(), 3, 3 + len, o.logdet, velmor::Int32Slots(o.pivot.data()),
         velmor::Int32Slots(o.rowlist.data()), o.mode, o.order, o.negpiv);
  return o;
}

struct SmigeOut {
  std::vector<double> store;
  std::vector<int> special;
  double logdet = 0.0;
  int nsing = 0, nneg = 0;
};

SmigeOut run_smige(const std::vector<double>& a, int n) {
  SmigeOut o;
  const i64 len = static_cast<i64>(a.size());
  o.store.assign(len + 2 * static_cast<i64>(n), 0.0);
  std::memcpy(o.store.data(), a.data(), a.size() * sizeof(double));
  o.special.assign(n, 0);
  q7vsmige(o.store.data(), 0, len, o.logdet, o.special.data(), o.nsing, n, o.nneg);
  return o;
}

struct SmisgOut {
  std::vector<double> store;
  std::vector<int> iw;
  double logdet = 0.0;
  int n = 0, nneg = 0, ngroups = -5, nextra = -5, nneg2 = -5;
};

// q7vsmisg; rows listed in `empty` are marked empty first (they are the
// leading rows, as the front places them).
SmisgOut run_smisg(const std::vector<double>& a, int n, int nempty) {
  SmisgOut o;
  o.store.assign(2 * static_cast<std::size_t>(n) * (n + 1), 0.0);
  std::memcpy(o.store.data(), a.data(), a.size() * sizeof(double));
  for (i64 i = 1; i <= nempty; ++i) {
    for (i64 j = 1; j <= i; ++j) o.store[i * (i - 1) / 2 + j - 1] = 0.0;
    for (i64 k = i + 1; k <= n; ++k) o.store[k * (k - 1) / 2 + i - 1] = 0.0;
    o.store[i * (i + 1) / 2 - 1] = -1e-37;
  }
  o.iw.assign(2 * static_cast<std::size_t>(n), 0);
  o.n = n;
  const std::size_t behind = static_cast<std::size_t>(n) * (2 * n + 1);
  q7vsmisg(o.store.data(), o.n, o.store.data() + behind, o.iw.data(), o.logdet, o.nneg, 99, o.ngroups, nempty,
           1e-7, o.nextra, o.nneg2);
  return o;
}

// Exchanges of q7vsmp: n exchanges of pseudo-random pairs.
std::vector<double> run_smp(const std::vector<double>& a, int n, std::uint64_t seed) {
  std::vector<double> s = a;
  Rng g(seed);
  for (int t = 0; t < n; ++t) {
    const int i = 1 + static_cast<int>(g.uniform() * n), j = 1 + static_cast<int>(g.uniform() * n);
    q7vsmp(s.data(), 0, i, j, n);
  }
  return s;
}

int hash_all() {
  const int sizes[] = {1, 2, 3, 5, 8, 13, 30, 61, 150, 301};
  const Kind kinds[] = {Kind::kGenomic, Kind::kIndefinite, Kind::kRankDeficient, Kind::kBanded};
  const char* kname[] = {"genomic", "indefinite", "rankdef", "banded"};
  Digest total;
  for (int n : sizes)
    for (int kk = 0; kk < 4; ++kk) {
      const std::vector<double> a = make(n, kinds[kk], 1000 + 7 * n + kk);
      for (int mode : {kSmiFactorOnly, kSmiInverseFactor, kSmiGeneralized, 0}) {
        SmiOut o = run_smi(a, n, mode);
        Digest d;
        d.put(o.store), d.put(o.pivot), d.put(o.rowlist), d.put(o.logdet), d.put(o.mode), d.put(o.order),
            d.put(o.negpiv);
        std::printf("smi   %-10s n %4d mode %4d  s %4d r %4d neg %5d  %016llx\n", kname[kk], n, mode, o.mode, o.order,
                    o.negpiv, static_cast<unsigned long long>(d.h));
        total.put(d.h);
      }
      {
        SmigeOut o = run_smige(a, n);
        Digest d;
        d.put(o.store), d.put(o.special), d.put(o.logdet), d.put(o.nsing), d.put(o.nneg);
        std::printf("smige %-10s n %4d  sing %4d neg %4d  %016llx\n", kname[kk], n, o.nsing, o.nneg,
                    static_cast<unsigned long long>(d.h));
        total.put(d.h);
      }
      for (int nempty : {0, n / 4}) {
        SmisgOut o = run_smisg(a, n, nempty);
        Digest d;
        d.put(o.store), d.put(o.iw), d.put(o.logdet), d.put(o.n), d.put(o.nneg), d.put(o.ngroups), d.put(o.nextra),
            d.put(o.nneg2);
        std::printf("smisg %-10s n %4d empty %3d  m %4d neg %4d  %016llx\n", kname[kk], n, nempty, o.n, o.nneg,
                    static_cast<unsigned long long>(d.h));
        total.put(d.h);
      }
      {
        Digest d;
        d.put(run_smp(a, n, 77 + n));
        std::printf("smp   %-10s n %4d  %016llx\n", kname[kk], n, static_cast<unsigned long long>(d.h));
        total.put(d.h);
      }
    }
  std::printf("total %016llx\n", static_cast<unsigned long long>(total.h));
  return 0;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void time_order(int n) {
  const std::vector<double> a = make(n, Kind::kGenomic, 42 + n);
  double ld1 = 0, ld2 = 0, ld3 = 0;
  const double t1 = seconds([&] { ld1 = run_smi(a, n, 0).logdet; });
  const double t2 = seconds([&] { ld2 = run_smige(a, n).logdet; });
  const double t3 = seconds([&] { ld3 = run_smisg(a, n, 0).logdet; });
  const double t4 = seconds([&] { run_smp(a, n, 5); });
  // Rank n/2: q7vsmi defers rows and restores the order of all n (mode -100).
  const std::vector<double> b = make(n, Kind::kRankDeficient, 43 + n);
  const double t5 = seconds([&] { run_smi(b, n, kSmiGeneralized); });
  const double t6 = seconds([&] { run_smige(b, n); });
  const double t7 = seconds([&] { run_smisg(b, n, 0); });
  std::printf("n %5d  full rank: q7vsmi %7.3f s  q7vsmige %7.3f s  q7vsmisg %7.3f s  q7vsmp(n swaps) %7.3f s"
              "  logdet %.6f %.6f %.6f\n",
              n, t1, t2, t3, t4, ld1, ld2, -ld3);
  std::printf("n %5d  rank n/2:  q7vsmi %7.3f s  q7vsmige %7.3f s  q7vsmisg %7.3f s\n", n, t5, t6, t7);
}

}  // namespace

// The mixed-model equations of order n + 1 (the response first) whose n
// equations are all coupled: C = A A'/m + I with A of n x m (m = 64) standard
// normal, and a right-hand side. Written in the full square for R (column
// major, order n) to the file when one is named.
fixtures::Dense block_equations(int n, const char* file) {
  Rng g(7);
  const int m = 64;
  std::vector<double> a(std::size_t(n) * m);
  for (double& v : a) v = g.normal();
  fixtures::Dense e(n + 1);
  for (int i = 1; i <= n; ++i) {
    const double* ai = &a[std::size_t(i - 1) * m];
    for (int j = 1; j <= i; ++j) {
      const double* aj = &a[std::size_t(j - 1) * m];
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += ai[k] * aj[k];
      s /= m;
      if (i == j) s += 1.0;
      e(i + 1, j + 1) = e(j + 1, i + 1) = s;
    }
  }
  double yy = 0.0;
  for (int i = 1; i <= n; ++i) {
    const double r = g.normal();
    e(1, i + 1) = e(i + 1, 1) = r;
    yy += r * r;
  }
  e(1, 1) = yy + 1.0 * n;
  if (file != nullptr) {
    std::FILE* out = std::fopen(file, "wb");
    if (out == nullptr) return e;
    std::vector<double> col(static_cast<std::size_t>(n));
    for (int j = 1; j <= n; ++j) {
      for (int i = 1; i <= n; ++i) col[std::size_t(i - 1)] = e(i + 1, j + 1);
      std::fwrite(col.data(), sizeof(double), col.size(), out);
    }
    std::fclose(out);
  }
  return e;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The factor of the equations' coefficient block in the form of the
// inverse's recursion, from LAPACK's Cholesky factor of the block in reverse
// order (the absorption eliminates from the last row up): w(r, t), t < r, the
// multiplier of row r on t, and d the reciprocal pivots.
struct BlockFactor {
  std::vector<double> w, d;
};
BlockFactor block_factor(const fixtures::Dense& e) {
  const int n = e.n - 1;
  std::vector<double> l(std::size_t(n) * n, 0.0);  // reversed block, column major
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) l[std::size_t(j - 1) * n + (i - 1)] = e(n + 2 - i, n + 2 - j);
  BlockFactor f;
  if (blas::potrf('L', n, l.data(), n) != 0) return f;
  f.w.assign(std::size_t(n) * n, 0.0);
  f.d.assign(std::size_t(n), 0.0);
  for (int r = 1; r <= n; ++r) {
    const int rr = n + 1 - r;  // its row in the reversed block
    const double lrr = l[std::size_t(rr - 1) * n + (rr - 1)];
    f.d[std::size_t(r - 1)] = 1.0 / (lrr * lrr);
    for (int t = 1; t < r; ++t) {
      const int tt = n + 1 - t;  // below rr
      f.w[std::size_t(r - 1) * n + (t - 1)] = l[std::size_t(rr - 1) * n + (tt - 1)] / lrr;
    }
  }
  return f;
}

// The absorption of the equations, the supernodal inverse of the block from
// its factor, and the whole inverse step (absorbed_inverse, with the rebuild
// of its rows by equation), with the built-in kernels or through the BLAS:
// the times of each, the log-determinant and the traces of the inverse as
// checks.
struct BlockTimes {
  double absorb = 0.0, inverse = 0.0, step = 0.0, det = 0.0, trace = 0.0, step_trace = 0.0;
  int nsing = 0, ifail = 0;
};
BlockTimes time_blocks(const fixtures::Dense& e, const BlockFactor& bf, bool blas) {
  const int neq = e.n, n = neq - 1;
  const bool before = dense_tail::blas_kernels(blas);
  BlockTimes t;
  {
    std::vector<double> d = bf.d, c(std::size_t(n) * n);
    std::vector<char> sing(std::size_t(n), 0);
    auto t0 = std::chrono::steady_clock::now();
    if (!dense_block_inverse(n, bf.w.data(), d.data(), sing.data(), true, c.data())) t.ifail = -1;
    t.inverse = seconds_since(t0);
    for (double v : d) t.trace += v;
  }
  // The absorption takes the rows as its dense tail; the inverse step takes
  // them as one block of nesting rows.
  const DenseTail tail_before = inverse_dense_tail({2.0, 1});
  fixtures::Absorption a(neq, 1, {neq - 1}, 2 * std::int64_t(neq) * neq + 10 * std::int64_t(neq));
  a.st.load(e, 0);
  auto t0 = std::chrono::steady_clock::now();
  a.run();
  t.absorb = seconds_since(t0);
  t.det = a.det;
  t.nsing = a.nsing;
  if (a.ifail != 0) t.ifail = a.ifail;
  std::vector<int> flags(std::size_t(neq) + 1, 0);
  t0 = std::chrono::steady_clock::now();
  absorbed_inverse(a.st.val.data(), a.st.pairs(), a.st.lx, a.neqd, int(a.st.L), a.neq, a.order(), a.bso,
                   a.vcoeff.data(), a.scratch.data(), flags.data(), a.nswap, a.debug, a.ifail, a.unit);
  t.step = seconds_since(t0);
  for (int k = 2; k <= neq; ++k) t.step_trace += a.vcoeff[std::size_t(k - 1)];
  if (a.ifail != 0) t.ifail = a.ifail;
  inverse_dense_tail(tail_before);
  dense_tail::blas_kernels(before);
  return t;
}

// blocks [-w dir] n ...: for each order a line of the built-in kernels and of
// the BLAS kernels (seconds, log-determinant of the equations' coefficient
// block, trace of its inverse); with -w the matrix goes to dir/block_n.bin.
int time_blocks_all(int argc, char** argv) {
  const char* dir = nullptr;
  std::vector<int> orders;
  for (int k = 2; k < argc; ++k) {
    if (std::string(argv[k]) == "-w" && k + 1 < argc) {
      dir = argv[++k];
      continue;
    }
    orders.push_back(std::atoi(argv[k]));
  }
  if (orders.empty()) orders = {500, 2000, 4000};
  std::printf("BLAS: %s (%s)\n", dense_tail::blas_optimized() ? "optimized" : "reference",
              dense_tail::blas_kernels() ? "used by default" : "built-in kernels by default");
  for (int n : orders) {
    std::string file = dir == nullptr ? std::string() : std::string(dir) + "/block_" + std::to_string(n) + ".bin";
    const fixtures::Dense e = block_equations(n, dir == nullptr ? nullptr : file.c_str());
    const BlockFactor bf = block_factor(e);
    if (bf.d.empty()) {
      std::printf("order %d: the block is not positive definite\n", n);
      continue;
    }
    // The least of a few runs of each, taken in turn: the machine's other
    // load slows runs, never speeds them.
    const int reps = n <= 2000 ? 3 : 2;
    BlockTimes best[2];
    for (int k = 0; k < reps; ++k)
      for (int b = 0; b < 2; ++b) {
        const BlockTimes t = time_blocks(e, bf, b == 1);
        BlockTimes& m = best[b];
        if (k == 0) {
          m = t;
        } else {
          m.absorb = std::min(m.absorb, t.absorb);
          m.inverse = std::min(m.inverse, t.inverse);
          m.step = std::min(m.step, t.step);
        }
      }
    for (bool blas : {false, true}) {
      const BlockTimes& t = best[blas ? 1 : 0];
      std::printf("order %d %-8s factor %8.3f s  inverse %8.3f s  step %8.3f s  logdet %.10g  trace %.10g  %.10g  nsing %d  "
                  "ifail %d\n",
                  n, blas ? "blas" : "built-in", t.absorb, t.inverse, t.step, t.det, t.trace, t.step_trace, t.nsing,
                  t.ifail);
      std::fflush(stdout);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "hash") return hash_all();
  if (argc > 1 && std::string(argv[1]) == "blocks") return time_blocks_all(argc, argv);
  std::vector<int> orders;
  for (int k = 1; k < argc; ++k) orders.push_back(std::atoi(argv[k]));
  if (orders.empty()) orders = {500, 1000, 2000};
  for (int n : orders) time_order(n);
  return 0;
}
