// Evaluation of the prediction design through the absorbed equations.
// Routines: q7vprb, q7vpra.
//
// With C the coefficient matrix as the absorption factored it (pivots p_k,
// d_k = 1/p_k, eliminated from the last position down), r its column 1 and
// x_c the design row of cell c, carrying the rows' coefficients down the
// factored rows as the right-hand side was carried during the absorption
// gives x_c' C^-1 r = sum_k d_k x~_ck r~_k and x_c' C^-1 x_j = sum_k d_k x~_ck
// x~_jk, the carried coefficients x~ and right-hand side r~ being those of
// position k when it is eliminated.
#include "predict/evaluation.h"

#include <algorithm>
#include <cmath>

#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/linalg/node_view.h"
#include "predict/design_rows.h"

namespace velmor {

namespace {

constexpr double kSentinel = -1.23e23;  // first word of the value region before the evaluation

std::int32_t status_of(const double* cells, int c) { return word_i32(cells, c - 1, 1); }
void set_status(double* cells, int c, std::int32_t s) { set_word_i32(cells, c - 1, 1, s); }
std::int32_t offset_of(const double* cells, int c) { return word_i32(cells, c - 1, 0); }

}  // namespace

bool q7vprb(double* words, int& nused, int capacity, int first, int others, int stride, int mode, int k,
            const double* params, int p, int* keys, double* coefs, std::int64_t nwork) {
  NodePool pool(words, capacity);
  int nofree = 0;
  for (int j = 1; j <= p; ++j) {
    if (params[j - 1] != 0.0) continue;
    for (int i = 1; i <= others; ++i) {
      const int comp = mode == 1 ? first + (j - 1) * stride + i : first + (i - 1) * stride + j;
      if (pool.key(comp) == 0) continue;
      int count = 0;
      for (int n = comp; n >= 1; n = pool.link(n)) {
        if (count >= nwork) return false;
        keys[count] = pool.key(n);
        coefs[count] = pool.value(n);
        ++count;
        pool.set(n, pool.key(n), pool.link(n), 0.0);
      }
      for (int l = 1; l <= k; ++l) {
        const int fac = mode == 1 ? first + (p + l - 1) * stride + i : first + (i - 1) * stride + p + l;
        q7vprv(pool, nused, nofree, capacity, fac, params[std::int64_t(p) * l + j - 1], coefs, keys, count);
        if (nused >= capacity) return false;
      }
    }
  }
  return true;
}

void q7vpra(const double* absorbed, Int32Slots pairs, double* words, int& nused, int capacity, int npv,
            double* cells, double* values, double* variances, std::int64_t lenvar, int neqd,
            std::int64_t sparse_off, int neq, Int32Slots order, std::int64_t row_off, double* rwork, int* iwork,
            std::int64_t nwork, const double* dinv, int nfactp, const int* term_sizes, int nstruc, const int* struc,
            int lstruc, const int* tyfact, const double* gammas, int debug, int& ifault, int unit) {
  if (npv < 1 || values[0] != kSentinel) return;
  const store::Pairs P(pairs), E(order);
  NodePool pool(words, capacity);
  const bool tracing = (debug & 1) != 0;
  auto fail = [&](const char* why) {
    if (tracing) TraceLine().text("PRA 100 ").I(10, nused).I(10, npv).I(10, capacity).text(why).put(unit);
    ifault = kEvaluationFault;
    set_word_i32(cells, 0, 0, kEvaluationFailed);
  };
  auto statuses = [&](int n) {
    if (!tracing) return;
    TraceLine t;
    t.text("PCODE2 ");
    for (int c = 1; c <= std::min(n, npv); ++c) t.I(6, status_of(cells, c));
    t.put(unit);
  };
  if (nwork < std::int64_t(std::max(neq, npv)) + 1 || neq < 2 || capacity < neq) return fail(" work");

  // Step 2: the value region and the variance store start at 0.
  std::fill(values, values + npv, 0.0);
  std::fill(variances, variances + lenvar, 0.0);
  statuses(20);

  // Step 3: the row offsets of the cells in the variance store.
  std::int64_t Z = 0;
  for (int c = 1; c <= npv; ++c) {
    const int s = status_of(cells, c);
    const std::int64_t off = Z - s + 1;
    if (off < INT32_MIN || off > INT32_MAX) return fail(" offsets");
    set_word_i32(cells, c - 1, 0, std::int32_t(off));
    Z += (s > 0 && s < c) ? c - s + 1 : 1;
  }
  if (Z > lenvar) return fail(" variance store");

  auto end_of = [&](std::int64_t k) { return std::int64_t(P.second(row_off + k)); };
  auto sparse_key = [&](std::int64_t q) { return P.first(q); };
  auto sparse_value = [&](std::int64_t q) { return absorbed[sparse_off + q - 1]; };

  // Step 4: the factor-analytic expansion, when the last equation's row is
  // empty.
  if (neq > neqd && end_of(neq) >= 1 && sparse_key(end_of(neq)) == 0) {
    int f = 1;
    for (int t = 0; t < nfactp; ++t) {
      const int code = tyfact[t];
      if (code >= 10000) {
        const int n = code / 10000, r1 = code % 10000, rn = r1 + n - 1;
        if (r1 >= 1 && rn <= nstruc) {
          std::int64_t v = 1;
          for (int r = r1; r <= rn; ++r) v *= std::max(1, field(struc, lstruc, r, 1));
          const int xr = (n == 2 && field(struc, lstruc, r1, 3) == kXfaCode) ? r1
                         : field(struc, lstruc, rn, 3) == kXfaCode       ? rn
                                                                         : 0;
          if (xr != 0) {
            const int mode = xr == r1 && n == 2 ? 1 : 2;
            const int dim = field(struc, lstruc, xr, 1), k = field(struc, lstruc, xr, 6), p = dim - k;
            const int others = int(v / std::max(1, dim));
            const int stride = mode == 1 ? others : dim;
            const int at = field(struc, lstruc, xr, 4);
            if (p >= 1 && k >= 1 && at >= 1 &&
                std::int64_t(f) + v <= neq &&
                !q7vprb(words, nused, capacity, f, others, stride, mode, k, gammas + at - 1, p, iwork, rwork,
                        nwork))
              return fail(" XFA");
          }
        }
      }
      f += term_sizes[t];
    }
  }

  // Step 5: position m takes the list of the equation placed there. The
  // dense exchanges of the absorption move equations inside the dense
  // block too, so every position is relinked.
  {
    int* seen = iwork;
    std::fill(seen, seen + neq + 1, 0);
    for (int m = 1; m <= neq; ++m) {
      if (seen[m] != 0) continue;
      seen[m] = 1;
      int e = E.second(m);
      if (e == m || e < 1 || e > neq) continue;
      // Cycle m <- e <- E(e) <- ...: save the head of m, pull each next one.
      const std::int32_t k0 = pool.key(m), l0 = pool.link(m);
      const double v0 = pool.value(m);
      int at = m;
      while (e != m && e >= 1 && e <= neq && seen[e] == 0) {
        pool.set(at, pool.key(e), pool.link(e), pool.value(e));
        seen[e] = 1;
        at = e;
        e = E.second(e);
      }
      if (e != m) return fail(" order");
      pool.set(at, k0, l0, v0);
    }
  }

  // Step 6: one fresh node heads the free chain.
  if (nused + 1 > capacity) return fail(" pool");
  int freehead = ++nused;
  pool.set(freehead, 0, 0, 0.0);

  const double limit = double(0.995f) * capacity;
  // The entries of the list in hand: cells and coefficients; d_k enters
  // with the carry.
  int* keys = iwork;
  double* coefs = rwork;
  for (int k = neq; k >= 2; --k) {
    if (pool.key(k) == 0) continue;
    const int e = E.second(k);
    if (e >= 1 && e <= neq && E.first(e) < 0) {
      // A singular equation: the cells that load on it are not estimable.
      for (int n = k; n >= 1; n = pool.link(n)) {
        const int c = pool.key(n);
        if (c > npv || c < 1) {
          if (tracing) TraceLine().text(" Q7VPRV cell beyond the table").I(10, c).I(10, npv).put(unit);
          break;
        }
        const double x = pool.value(n);
        if (x != 0.0 && std::fabs(x) > 1e-5) {
          set_status(cells, c, -std::abs(status_of(cells, c)));
          if (tracing) TraceLine().text(" Q7VPRV ALIASED").I(8, c).I(8, k).put(unit);
        }
        if (pool.link(n) < 1) break;
      }
      pool.set(k, 0, 0, 0.0);
      continue;
    }

    // The entries of the list, their carried coefficients and covariances.
    const double d = dinv[k - 1];
    int count = 0;
    for (int n = k; n >= 1; n = pool.link(n)) {
      const int c = pool.key(n);
      if (c < 1 || c > npv) return fail(" cell");
      const double x = pool.value(n);
      const double a = d * x;
      keys[count] = c;
      coefs[count] = x;
      ++count;
      if (std::fabs(a) >= 1e-9) {
        const int s = status_of(cells, c);
        const std::int64_t off = offset_of(cells, c);
        auto add = [&](int j, double y) {
          const std::int64_t at = off + j;
          if (at >= 1 && at <= lenvar) variances[at - 1] += a * y;
        };
        if (std::abs(s) == c) {
          add(c, x);
        } else if (s != 0) {
          for (int m = 0; m < count; ++m) {
            const int j = keys[m];
            const double y = coefs[m];
            if (m == 0 ? (s > 0 && j >= s) : (status_of(cells, j) > 0 && j >= std::abs(s))) add(j, y);
          }
        }
      }
      if (c == npv || pool.link(n) < 1) break;
    }
    // The head goes to the front of the free chain.
    pool.set(k, 0, freehead, 0.0);
    freehead = k;

    // Carry the coefficients down the row of position k.
    if (k <= neqd) {
      const double* row = absorbed + std::int64_t(k) * (k - 1) / 2 - 1;  // row[j] = element (k, j)
      const double r1 = row[1] * d;
      for (int m = 0; m < count; ++m) values[keys[m] - 1] += coefs[m] * r1;
      for (int j = 2; j <= k - 1; ++j) {
        const double r = row[j];
        if (r == 0.0) continue;
        q7vprv(pool, nused, freehead, capacity, j, -r * d, coefs, keys, count);
        if (double(nused + npv) >= limit) return fail(" pool");
      }
    } else {
      const std::int64_t top = end_of(k), bottom = end_of(k - 1);
      if (top <= bottom || sparse_key(top) == 0) continue;
      for (std::int64_t q = top; q > bottom; --q) {
        const int j = sparse_key(q);
        if (j >= k || j < 1) break;
        const double r = sparse_value(q);
        if (j == 1) {
          for (int m = 0; m < count; ++m) values[keys[m] - 1] += coefs[m] * (r * d);
          continue;
        }
        if (r == 0.0) continue;
        q7vprv(pool, nused, freehead, capacity, j, -r * d, coefs, keys, count);
        if (double(nused + npv) >= limit) return fail(" pool");
      }
    }
  }
  statuses(10);
}

}  // namespace velmor
