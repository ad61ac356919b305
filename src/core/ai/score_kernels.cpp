// Kernels of the scores of the variance parameters.
// Routines: q7vscf, q7vscm, q7vsce, q7vscx, q7vscy.
#include "core/ai/score_kernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/ai/compensated.h"
#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/base/struc_records.h"
#include "core/varstruct/row_server.h"

namespace scores {

// The packed position is zero-based and takes the two equations in either order. Both must lie in
// 1..neqd, since nothing is checked here.
double InverseRows::dense(i64 i, i64 j) const { return WK_[packed::sym_pos(i, j)]; }

// Bisects the columns of row e for c. With keys 9, 7, 4, a search for 5 sees 7, moves to higher
// nodes, sees 4 and ends with 0. Zero without a fault means that the row has no such element; a
// row end more than one below its start raises the broken-row fault. An empty row, hi = lo - 1, is
// legal.
i64 InverseRows::node(i64 e, i64 c, int& ifault) const {
  const i64 lo = row_end(e - 1) + 1, hi = row_end(e);
  if (hi < lo - 1 || lo < 1) {
    q7vflt(ifault, kFaultBrokenInverseRow);
    return 0;
  }
  // Keys fall as the node index rises: row_end(e) holds the smallest column.
  i64 a = lo, b = hi;
  // Keys fall while node indices rise, so a key that is too large sends the search upwards.
  // Turning this comparison round would make present elements read as absent.
  while (a <= b) {
    const i64 mid = a + (b - a) / 2;
    const int km = key(mid);
    if (km == c) return mid;
    if (km > c) a = mid + 1;
    else b = mid - 1;
  }
  return 0;
}

// Reads one element of the symmetric inverse. A row holds columns up to its own equation, so the
// larger equation has to name the row. When that one is within the dense block, the other is too,
// and the packed block answers; otherwise an element without a node counts as zero.
double InverseRows::at(i64 e, i64 f, int& ifault) const {
  if (e < f) std::swap(e, f);
  if (e <= neqd_) return dense(e, f);
  const i64 k = node(e, f, ifault);
  return k > 0 ? value(k) : 0.0;
}

// Adds to the score that gamma position g maps to. Positions below one and parameters mapped to no
// score are dropped silently, so callers can pass them without testing first.
void add_score(double* score, velmor::Int32Slots wvmap, i64 g, double v) {
  if (g < 1) return;
  const i64 pos = store::Pairs(wvmap).first(g);
  if (pos >= 1) score[pos - 1] += v;
}

// Rank to use in place of the order d in the trace of a known matrix. The fifth word of its entry,
// when positive, is taken off: order 10 with 1 there gives 9. Any mismatch, such as an entry of
// another order, falls back to d.
i64 known_rank(int mc, i64 d, int nainv, const int* lcainv) {
  if (mc >= 0 || -i64(mc) > nainv || lcainv == nullptr) return d;
  const int* ent = lcainv + 5 * i64(-i64(mc) - 1);
  if (ent[4] > 0 && ent[0] == d) return std::max<i64>(0, d - ent[4]);
  return d;
}

// Forms Gamma = 1/2 (D S D / x - N D) through the factor D = F F', as 1/2 F (F'S F - N x I) F' /
// x, so that the two large terms cancel before they are multiplied out. With d = 1, D = 2, S = 3,
// N = 4 and x = 1, the middle is 6 - 4 = 2 and Gamma is 2. On false, gamma has not been written.
bool us_trace_gamma(const double* S, const double* Slo, const double* D, int d, double N, double x,
                    double* gamma) {
  if (d < 1 || !(x != 0.0)) return false;
  // The rows kept and their factor F (lower, by rows, order n).
  std::vector<int> rows;
  // Variables with a zero diagonal in D would give a zero pivot. They are left out of the factor,
  // and their elements of gamma stay zero.
  for (int i = 0; i < d; ++i)
    if (D[std::size_t(i) * std::size_t(d) + std::size_t(i)] != 0.0) rows.push_back(i);
  const std::size_t n = rows.size();
  if (n == 0) return false;
  std::vector<double> F(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    double v = D[std::size_t(rows[j]) * std::size_t(d) + std::size_t(rows[j])];
    for (std::size_t t = 0; t < j; ++t) v -= F[j * n + t] * F[j * n + t];
    // Written as a negated test so that a NaN pivot fails as well as a zero or negative one. D
    // must be positive definite on the rows kept.
    if (!(v > 0.0) || !std::isfinite(v)) return false;
    F[j * n + j] = std::sqrt(v);
    for (std::size_t i = j + 1; i < n; ++i) {
      double w = D[std::size_t(rows[i]) * std::size_t(d) + std::size_t(rows[j])];
      for (std::size_t t = 0; t < j; ++t) w -= F[i * n + t] * F[j * n + t];
      F[i * n + j] = w / F[j * n + j];
    }
  }
  // S may come as a high part with a separate low part. Without Slo the low part is zero and the
  // sums below reduce to S alone.
  auto s_at = [&](std::size_t a, std::size_t b, double& lo) {
    const i64 q = packed::sym_pos(rows[a] + 1, rows[b] + 1);
    lo = Slo ? Slo[q] : 0.0;
    return S[q];
  };
  // Y = S F, then X = F'Y - N x I, both to twice the precision.
  std::vector<Twin> Y(n * n), X(n * n);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t j = 0; j < n; ++j) {
      Twin t;
      // F is lower triangular, so column j has nothing above row j and the sum can start there.
      for (std::size_t b = j; b < n; ++b) {
        double lo = 0.0;
        const double hi = s_at(a, b, lo);
        t.add_product(hi, F[b * n + j]);
        t.add(lo * F[b * n + j]);
      }
      Y[a * n + j] = t;
    }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      Twin t;
      for (std::size_t a = i; a < n; ++a) {
        t.add_product(F[a * n + i], Y[a * n + j].hi);
        t.add(F[a * n + i] * Y[a * n + j].lo);
      }
      // The subtraction goes into the running pair before any rounding to one double. Taken off
      // afterwards, it would lose the low digits that survive the cancellation.
      if (i == j) t.add_product(-N, x);
      X[i * n + j] = t;
      // The loop covers j <= i, but the next product reads full rows of X, so the mirror element
      // is filled here.
      X[j * n + i] = t;
    }
  // Z = X F', then Gamma = 1/2 F Z / x.
  std::vector<Twin> Z(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < n; ++b) {
      Twin t;
      for (std::size_t j = 0; j <= b; ++j) {
        t.add_product(X[i * n + j].hi, F[b * n + j]);
        t.add(X[i * n + j].lo * F[b * n + j]);
      }
      Z[i * n + b] = t;
    }
  // Cleared over the full order d, not n, so that elements of the dropped variables come out as
  // zero.
  std::fill(gamma, gamma + packed::size(d), 0.0);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      Twin t;
      for (std::size_t i = 0; i <= a; ++i) {
        t.add_product(F[a * n + i], Z[i * n + b].hi);
        t.add(F[a * n + i] * Z[i * n + b].lo);
      }
      gamma[packed::pos(rows[a] + 1, rows[b] + 1)] = 0.5 * t.value() / x;
    }
  return true;
}

// Adds the scores of an unstructured matrix held as a packed lower triangle, whose element (1,1)
// has gamma position g0. Off-diagonal parameters occur twice in the matrix, hence the factor c.
// The second term exchanges an N T / 2 already taken off in gamma for N y / 2; it vanishes where y
// equals c T.
void add_us_scores(double* score, velmor::Int32Slots wvmap, i64 g0, int d, const double* gamma,
                   const double* T, double N, const double* y) {
  for (i64 a = 1; a <= d; ++a)
    for (i64 b = 1; b <= a; ++b) {
      const i64 e = packed::pos(a, b);
      const double c = a == b ? 1.0 : 2.0;
      add_score(score, wvmap, g0 + e, c * gamma[e] + 0.5 * N * (c * T[e] - y[g0 + e - 1]));
    }
}

}  // namespace scores

namespace {

using i64 = std::int64_t;
using scores::InverseRows;

// Row i of the lower triangle of a known inverse matrix (Locainv entry ent,
// order n): the columns j <= i with their values, ascending.
struct KnownRows {
  // One-based starts into ainv and llainv, which is why the reads below subtract two where the row
  // or entry number is one-based as well.
  int type = 0;
  i64 n = 0, rstart = 0, istart = 0;
  const double* ainv = nullptr;
  const int* llainv = nullptr;

  // Appends (j, value) of row i to cols / vals; returns their count.
  int row(i64 i, int* cols, double* vals) const {
    int cnt = 0;
    // A diagonal matrix stores one value per row, so row i is the single entry (i, i).
    if (type == 8) {
      cols[cnt] = static_cast<int>(i);
      vals[cnt++] = ainv[rstart + i - 2];
    } else if (type == 9) {
      const double* r = ainv + rstart - 1 + packed::row_start(i);
      for (i64 j = 1; j <= i; ++j) {
        // Zeros in the dense packed triangle are not listed, which spares the caller a full pass
        // over the folded matrix for them.
        if (r[j - 1] == 0.0) continue;
        cols[cnt] = static_cast<int>(j);
        vals[cnt++] = r[j - 1];
      }
    } else {
      // Row starts (entries before each row) from istart, columns from
      // istart + n; every row ends with its diagonal.
      const i64 first = i64(llainv[istart + i - 2]) + 1;
      // The last row has no following row start, so its end is bounded by its greatest possible
      // length, i entries. With starts 0, 1, 3 and n = 3, row 2 covers entries 2 to 3 and row 3
      // entries 4 to 6 at most.
      const i64 last = i < n ? i64(llainv[istart + i - 1]) : first + i - 1;
      for (i64 q = first; q <= last; ++q) {
        const i64 j = llainv[istart + n + q - 2];
        if (j < 1 || j > i) continue;
        cols[cnt] = static_cast<int>(j);
        vals[cnt++] = ainv[rstart + q - 2];
        // The diagonal closes the row. Reading on in the last row could run past the stored
        // entries, as its bound is only an upper limit.
        if (j == i) break;
      }
    }
    return cnt;
  }
};

}  // namespace

// Sums the middle dimension n out of a block of C^-1: element ((a,b),(a2,b2)) of R is the sum over
// i and j of H^-1(i,j) times C^-1 at equations (a,i,b) and (a2,j,b2). H^-1 comes from a known
// matrix (mc < 0), h0 times the identity (mc = 0) or the row routine (mc > 0). R is overwritten;
// rowval and rowcol are scratch.
int q7vscf(const int& mc, const int& nL, const int& n, const int& nR, const int& eqoff, double* R,
           const double* WK, const int& neqd, const std::int64_t& NDENSE, const std::int64_t& room,
           const double& h0, const int* struc, const void* /*unused13*/, const std::int64_t* smap,
           double* rowval, int* rowcol, const int& nainv, int* cursor, const std::int64_t& o,
           velmor::Int32Slots pairs, const int* lcainv, const double* ainv, const int* llainv,
           int& ifault, double* Rlo) {
  // A fault already raised by a callee is kept; the code given here is used only when there is
  // none.
  auto fail = [&](int code) {
    if (ifault == 0) q7vflt(ifault, code);
    return 1;
  };
  if (nL < 1 || n < 1 || nR < 1) return fail(kFaultScoreRoom);
  const i64 m = i64(nL) * nR;
  // R is a packed triangle of order nL nR: nL = 2 and nR = 3 need 21 words. The check comes before
  // the first write, because R has neighbours in the same storage.
  const i64 need = packed::size(m);
  if (need > room) {
    // The node values below the inverse rows hold the folded matrix.
    if (ifault == 0) q7vshort(ifault, "the scores", need - room, ShortUnit::store_nodes);
    return 1;
  }

  KnownRows known;
  if (mc < 0) {
    const i64 K = -i64(mc);
    if (K > nainv || lcainv == nullptr) return fail(kFaultScoreKnownOrder);
    const int* ent = lcainv + 5 * (K - 1);
    known.n = ent[0];
    known.type = ent[1];
    known.rstart = ent[2];
    known.istart = ent[3];
    // Type codes above ten are brought down by ten, and their values begin n words further on.
    if (known.type > 10) {
      known.type -= 10;
      known.rstart += known.n;
    }
    known.ainv = ainv;
    known.llainv = llainv;
    if (known.n != n) return fail(kFaultScoreKnownOrder);
    if (known.type != 7 && known.type != 8 && known.type != 9) return fail(kFaultScoreKnownType);
    // The sparse form cannot be read without its row starts and columns, so a missing index is
    // refused before any row is asked for.
    if (known.type == 7 && known.istart < 1) return fail(kFaultScoreKnownType);
  }

  std::fill(R, R + need, 0.0);
  if (Rlo) std::fill(Rlo, Rlo + need, 0.0);
  const InverseRows C(WK, NDENSE, pairs, o, neqd);
  // Equation of (a, i, b).
  auto eq = [&](i64 a, i64 i, i64 b) { return i64(eqoff) + 1 + ((a - 1) * n + (i - 1)) * nR + b; };
  const int model = mc;
  for (i64 i = 1; i <= n; ++i) {
    // Row i of H^-1 up to its diagonal: columns into rowcol, values into
    // rowval (by entry).
    int cnt = 0;
    if (mc < 0) {
      cnt = known.row(i, rowcol, rowval);
    } else if (mc == 0) {
      rowcol[0] = static_cast<int>(i);
      rowval[0] = h0;
      cnt = 1;
    } else {
      // The row routine counts rows from zero, unlike the loop here.
      int got = 0, row = static_cast<int>(i - 1);
      const int deriv = 0;
      if (q7vvrw(rowval, rowcol, got, row, n, smap + 3, struc, WK, deriv, model, lcainv, ainv,
                 llainv, cursor, ifault) != 0)
        return fail(kFaultScoreRoom);
      // The columns need to ascend, as the loop below stops at the first one beyond the diagonal.
      std::sort(rowcol, rowcol + got);
      // By column into by entry, the columns up to the diagonal.
      for (int q = 0; q < got && rowcol[q] <= i; ++q) {
        const int c = rowcol[q];
        rowcol[cnt] = c;
        const double v = rowval[c - 1];
        // Compacting in place works because distinct ascending columns keep the write slot at or
        // below the slot just read. Columns 2 and 5 move their values from slots 1 and 4 to slots
        // 0 and 1.
        rowval[cnt++] = v;
      }
    }
    for (int q = 0; q < cnt; ++q) {
      const i64 j = rowcol[q];
      const double h = rowval[q];
      if (h == 0.0) continue;
      for (i64 a = 1; a <= nL; ++a)
        for (i64 b = 1; b <= nR; ++b) {
          const i64 P = (a - 1) * nR + b;
          double* Rrow = R + packed::row_start(P);
          double* lorow = Rlo ? Rlo + packed::row_start(P) : nullptr;
          // Just the lower triangle of R is formed: for a2 = a the right index stops at b.
          for (i64 a2 = 1; a2 <= a; ++a2)
            for (i64 b2 = 1; b2 <= (a2 == a ? b : nR); ++b2) {
              const i64 q = (a2 - 1) * nR + b2 - 1;
              if (!lorow) {
                double s = C.at(eq(a, i, b), eq(a2, j, b2), ifault);
                // H^-1 is given by its lower triangle, so an element with j < i also stands for
                // (j, i). The diagonal must not be added twice.
                if (j < i) s += C.at(eq(a, j, b), eq(a2, i, b2), ifault);
                Rrow[q] += h * s;
                continue;
              }
              // The same sum as above, but the rounding error of each addition is carried in the
              // low word beside R.
              scores::add_product_into(Rrow[q], lorow[q], h, C.at(eq(a, i, b), eq(a2, j, b2), ifault));
              if (j < i) scores::add_product_into(Rrow[q], lorow[q], h, C.at(eq(a, j, b), eq(a2, i, b2), ifault));
            }
        }
    }
  }
  return 0;
}

// Adds D A D to the packed P and tr(A D) to tau, where D is the matrix the row routine delivers. P
// and tau accumulate over calls, so the caller has to set them to start with. D needs n x n words
// and holds the full matrix on return.
int q7vscm(const double* A, double* w, int* rowcol, double* D, const int& n, const double* W,
           const std::int64_t* triple, const int* struc, double& tau, double* P, const int& /*nainv*/,
           const int* lcainv, const double* ainv, const int* llainv, int* cursor, int& ifault,
           const void* /*unused*/) {
  const i64 nn = n;
  if (nn < 1) return 0;
  // The row routine lists the columns it fills. The others are read as zeros in the products
  // below, so D must be cleared first.
  std::fill(D, D + nn * nn, 0.0);
  const int model = struc[2];
  auto Aat = [&](i64 i, i64 j) { return A[packed::sym_pos(i, j)]; };
  for (i64 i = 1; i <= nn; ++i) {
    double* di = D + (i - 1) * nn;
    int count = 0, row = static_cast<int>(i - 1);
    const int deriv = 0;
    if (q7vvrw(di, rowcol, count, row, n, triple, struc, W, deriv, model, lcainv, ainv, llainv, cursor,
               ifault) != 0)
      return 1;
    // w = A d_i over the listed columns of d_i.
    for (i64 r = 1; r <= nn; ++r) {
      double s = 0.0;
      for (int q = 0; q < count; ++q) {
        const i64 c = rowcol[q];
        if (c >= 1 && c <= nn) s += Aat(r, c) * di[c - 1];
      }
      w[r - 1] = s;
    }
    double* Prow = P + packed::row_start(i);
    // Element (i, l) needs row l of D, and rows up to i have been fetched by now. That is why the
    // products can be formed in the same pass.
    for (i64 l = 1; l <= i; ++l) {
      const double* dl = D + (l - 1) * nn;
      double s = 0.0;
      for (i64 r = 1; r <= nn; ++r) s += w[r - 1] * dl[r - 1];
      Prow[l - 1] += s;
    }
    tau += w[i - 1];
  }
  // Where the diagonal of P is zero for r but not for a later s, the element (s, r) is replaced by
  // that of A. Pairs with both diagonals nonzero keep their product.
  for (i64 r = 1; r < nn; ++r) {
    if (P[packed::pos(r, r)] != 0.0) continue;
    for (i64 s = r + 1; s <= nn; ++s)
      if (P[packed::pos(s, s)] != 0.0) P[packed::pos(s, r)] = A[packed::pos(s, r)];
  }
  return 0;
}

// Turns the sandwich M of structure k into scores, one branch per family: M is contracted with the
// derivative of the structure, divided by x, and half N times the trace in y is taken off where
// the family has one. p is the one-based gamma position of the structure's first parameter. M may
// be overwritten.
int q7vsce(const int& mc, const std::int64_t& N, const int& d, velmor::Int32Slots wvmap,
           double* score, const int& k, const int& m, const double& x, const int& l,
           const std::int64_t* parmap, const std::int64_t* strucmap, const int& selector,
           const int* struc, const int& lstruc, const int& nstruc, const double* W,
           const double* y, int& s, int& p, double* rowval, double* M, int* rowcol,
           const int& nainv, const int* lcainv, const double* ainv, const int* llainv,
           int* cursor, const int& trace, int& ifault, const int& unit) {
  // No score is wanted for this structure.
  if (s < 1) return 0;
  if (k < 1 || k > nstruc || d < 1) return q7vflt(ifault, kFaultScoreKilter);
  const i64 dd0 = d;
  const int* K = struc_record(struc, lstruc, k);
  const int f15 = K[14];
  const double halfN = 0.5 * double(N);
  auto Mat = [&](i64 i, i64 j) { return M[packed::sym_pos(i, j)]; };

  // The entries of a family scored element by element must be parameters
  // of k.
  auto too_many = [&](i64 entries) {
    // K[1] is the number of parameters of k. An unstructured form of order 4 needs 10; with fewer,
    // the loop would run on into the parameters of the next structure.
    if (entries <= K[1]) return false;
    q7verror("Out of kilter in Q7VSCE ", 3);
    q7vflt(ifault, kFaultScoreKilter);
    return true;
  };
  if (f15 == 2 && (mc == 8 || mc == 9)) {
    // The scored block is the trailing one, after the first d / 2 rows: d = 5 gives h = 2 and rows
    // 3 to 5. No trace from y is taken off in this branch.
    const i64 h = dd0 / 2, b = dd0 - h;
    if (too_many(mc == 8 ? b : packed::size(b))) return 1;
    if (mc == 8) {
      for (i64 u = 1; u <= b; ++u) scores::add_score(score, wvmap, p + u - 1, Mat(h + u, h + u) / x);
    } else {
      i64 e = 0;
      for (i64 a = 1; a <= b; ++a)
        for (i64 c = 1; c <= a; ++c) scores::add_score(score, wvmap, p + e++, Mat(h + a, h + c) / x);
    }
    return 0;
  }
  if (mc == 9) {
    const i64 np = packed::size(dd0);
    if (too_many(np)) return 1;
    // The parameters lie in the order of the packed triangle, so element e of M belongs to gamma
    // position p + e - 1.
    for (i64 e = 1; e <= np; ++e) scores::add_score(score, wvmap, p + e - 1, M[e - 1] / x - halfN * y[p + e - 2]);
    return 0;
  }
  if (mc == 8) {
    if (too_many(dd0)) return 1;
    for (i64 i = 1; i <= dd0; ++i)
      scores::add_score(score, wvmap, p + i - 1, Mat(i, i) / x - halfN * y[p + i - 2]);
    return 0;
  }
  if (mc == 0) {
    double tr = 0.0;
    // One parameter multiplies the whole identity, so its derivative picks out the diagonal of M.
    for (i64 i = 1; i <= dd0; ++i) tr += Mat(i, i);
    scores::add_score(score, wvmap, p, tr / x - halfN * y[p - 1]);
    return 0;
  }

  // Sum over rows i of sum over listed c <= i of F(i, c) M(i, c), F the
  // rows that triple names for a form of order n.
  auto contract = [&](const std::int64_t* triple, const int* rec, int model, int deriv, i64 n,
                      double& S) -> int {
    S = 0.0;
    for (i64 i = 1; i <= n; ++i) {
      int count = 0, row = static_cast<int>(i - 1);
      const int nn = static_cast<int>(n);
      if (q7vvrw(rowval, rowcol, count, row, nn, triple, rec, W, deriv, model, lcainv, ainv, llainv,
                 cursor, ifault) != 0)
        return 1;
      // Values stand by column in rowval while rowcol lists the columns filled. An off-diagonal
      // pair is met once and not doubled here, so M has to carry the weight of both halves.
      for (int q = 0; q < count; ++q) {
        const i64 c = rowcol[q];
        if (c < 1 || c > i) continue;
        const double v = rowval[c - 1];
        if (v != 0.0) S += v * Mat(i, c);
      }
    }
    return 0;
  };

  if (mc < 0) {
    // The conditions are chained so that the record and form of m are looked up only after m has
    // passed its range test.
    bool ok = m >= 1 && m <= nstruc && K[3] != 0 && -i64(mc) <= nainv;
    const int* Mrec = ok ? struc_record(struc, lstruc, m) : nullptr;
    ok = ok && (d == Mrec[0] || mc == Mrec[2]);
    const std::int64_t* mform = ok ? strucmap + 6 * i64(m - 1) : nullptr;
    const double xm = ok && mform[2] >= 1 ? W[mform[2] - 1] : 0.0;
    const std::int64_t kaddr = strucmap[6 * i64(k - 1) + 2];
    const double xk = kaddr >= 1 ? W[kaddr - 1] : 0.0;
    ok = ok && xm != 0.0 && xk != 0.0 && x != 0.0 && mform[0] == 0;
    if (!ok) {
      q7verror("Out of kilter in Q7VSCE ", 3);
      return q7vflt(ifault, kFaultScoreKilter);
    }
    double S = 0.0;
    if (contract(mform, Mrec, mc, 0, dd0, S)) return 1;
    const double rank = double(scores::known_rank(mc, dd0, nainv, lcainv));
    // A known matrix has one scale parameter, at gamma position K[3]. With S = 12, xm = 1, x = 2,
    // xk = 3, N = 4 and rank 1 the score is (12 / 6 - 2) / 3 = 0. The rank replaces the order
    // because a singular matrix has fewer effective rows.
    scores::add_score(score, wvmap, K[3], (S / xm / (x * xk) - halfN * rank) / xk);
    return 0;
  }

  // Other families. (A one-parameter structure beside k is scored by its
  // own pass; it gets nothing here.)
  (void)l;
  i64 dd = dd0;
  if (f15 == 2) {
    const i64 h = dd0 / 2;
    dd = h;
    i64 q = 0;
    // The trailing h x h block moves to the front of M. For d = 4, words 5, 8 and 9 go to 0, 1 and
    // 2. Each source lies at or beyond its target, so nothing is overwritten before it is read.
    for (i64 a = 1; a <= h; ++a)
      for (i64 c = 1; c <= a; ++c) M[q++] = Mat(dd0 - h + a, dd0 - h + c);
  }
  for (int t = 0; t < K[1]; ++t) {
    const std::int64_t* triple = parmap + 6 * i64(p - 1) + (selector - 1);
    // The first K[4] parameters share derivative index 0 and the later ones count from 1: with
    // K[4] = 2, t = 0, 1, 2 give 0, 0, 1. A selector above 3 takes the second triple and asks for
    // the index with a negative sign.
    int deriv = std::max(0, t - K[4] + 1);
    if (selector > 3) deriv = -deriv;
    double S = 0.0;
    if (contract(triple, K, mc, deriv, dd, S)) return 1;
    scores::add_score(score, wvmap, p, S / x - halfN * y[p - 1]);
    if (trace & 1)
      TraceLine().text(" SCORE").I(6, p).I(6, s).G(14, 6, S / x).I(10, N).G(14, 6, 0.5 * y[p - 1]).put(unit);
    // This branch moves the caller's p and s on, one step per parameter; the branches that return
    // earlier leave them as they were.
    ++p;
    ++s;
  }
  return 0;
}

namespace {

// The term of an XFA structure in the equations, for the zero-psi pieces.
struct XfaTerm {
  int mode;
  i64 levels, d, p, first, last;
  const double* psi;
  // Position (1..d) of equation e of the term.
  i64 index(i64 e) const {
    const i64 q = e - first;
    // In mode 1 all levels of a position lie together, otherwise all positions of a level. With
    // first = 2, levels = 10 and d = 3, equation 13 is position 2 in mode 1 and position 3
    // otherwise.
    return mode == 1 ? q / levels + 1 : q % d + 1;
  }
  // The zero-psi variable of equation e, 0 when e is no such equation.
  i64 zero_variable(i64 e) const {
    if (e < first || e > last) return 0;
    const i64 i = index(e);
    // Compared with exact zero: a tiny positive psi is still an ordinary variable. Positions above
    // p are the factors.
    return i <= p && psi[i - 1] == 0.0 ? i : 0;
  }
  // The equation of position x in the block of equation e.
  i64 in_block(i64 e, i64 x) const {
    const i64 i = index(e);
    // Stays in the level of e and changes the position. In the example above, position 3 of
    // equation 13's level is equation 23 in mode 1.
    return mode == 1 ? e + (x - i) * levels : e + (x - i);
  }
  // The loadings follow the p values of psi, one column of p per factor.
  double loading(i64 i, i64 r) const { return psi[p + (r - 1) * p + i - 1]; }
};

// Inverse rows that may be rewritten in place: reads through InverseRows,
// writes into the same values.
struct RowsRW {
  double* WK;
  i64 ndense;
  scores::InverseRows ir;
  i64 lo(i64 e) const { return ir.row_end(e - 1) + 1; }
  i64 hi(i64 e) const { return ir.row_end(e); }
  int key(i64 k) const { return ir.key(k); }
  double& val(i64 k) const { return WK[ndense + k - 1]; }
  i64 node(i64 e, i64 c) const {
    int ignored = 0;
    return ir.node(e, c, ignored);
  }
  double at(i64 e, i64 c) const {
    int ignored = 0;
    return ir.at(e, c, ignored);
  }
};

}  // namespace

// Rebuilds the elements of M between factors and zero-psi variables, as minus the products of the
// variables' coefficients with the inverse elements of the factor columns. It reads coefficients
// from the very nodes that q7vscy overwrites, so it has to run before that routine.
int q7vscx(const int& mode, const std::int64_t& q, const int& d, const std::int64_t& off, double* M,
           const double* WK, const std::int64_t& NDENSE, velmor::Int32Slots order, const double* psi,
           const int& p, const int& neq, const std::int64_t& o, velmor::Int32Slots pairs, const int& neqd,
           int& IFAIL) {
  if (p <= 0) return 0;
  auto m = [&](i64 r, i64 c) -> double& { return M[packed::sym_pos(r, c)]; };
  bool any = false;
  for (i64 i = 1; i <= p; ++i) {
    if (psi[i - 1] != 0.0) continue;
    any = true;
    // Old contents go, because the passes below only subtract. Columns of variables with nonzero
    // psi are left alone.
    for (i64 r = i64(p) + 1; r <= d; ++r) m(r, i) = 0.0;
  }
  if (!any) return 0;
  if (mode != 1 && mode != 2) return q7vflt(IFAIL, 3015);
  const XfaTerm x{mode, q, d, p, off + 2, off + 1 + i64(d) * q, psi};
  const scores::InverseRows rows(WK, NDENSE, pairs, o, neqd);
  auto lo = [&](i64 e) { return rows.row_end(e - 1) + 1; };
  const store::Pairs ord(order);
  for (i64 t = off + 2; t <= neq; ++t) {
    if (t <= neqd) continue;
    const i64 zi = x.zero_variable(t);
    // Rows are split by kind: an ordinary row contributes through its zero-psi columns, a zero-psi
    // row through all its columns.
    if (zi == 0) {
      if (ord.first(t) == 0) continue;
      for (i64 k = rows.row_end(t); k >= lo(t); --k) {
        const i64 w = rows.key(k);
        // Walking down from the row end, the columns rise, so nothing after this one can belong to
        // the term.
        if (w > x.last) break;
        const double c = rows.value(k);
        const i64 i = x.zero_variable(w);
        if (c == 0.0 || i == 0) continue;
        for (i64 f = 1; f <= d - p; ++f) m(p + f, i) -= c * rows.at(t, x.in_block(w, p + f), IFAIL);
      }
    } else if (p < d) {
      // Row t holds the variable's coefficients. A column c of another
      // folded variable, or t itself, stands in the folded equations for
      // its loading combination of the factor columns of its level.
      for (i64 r = i64(p) + 1; r <= d; ++r) {
        const i64 tr = x.in_block(t, r);
        double s = 0.0;
        for (i64 k = rows.row_end(t); k >= lo(t); --k) {
          const i64 c = rows.key(k);
          if (c > t) break;
          if (c < 1) continue;
          const i64 zc = x.zero_variable(c);
          if (zc != 0) {
            double g = 0.0;
            // Column c has no inverse elements of its own at this stage, so the loadings times its
            // level's factor columns supply the value.
            for (i64 f = 1; f <= d - p; ++f) g += x.loading(zc, f) * rows.at(tr, x.in_block(c, p + f), IFAIL);
            s += rows.value(k) * g;
            // The same coefficient C(t, c) is also the element (c, t) of
            // c's row, which holds only columns up to c: its share of
            // c's variable is taken here, with t standing for its own
            // loading combination of the factor columns of its level.
            if (c != t) {
              const i64 cr = x.in_block(c, r);
              double h = 0.0;
              for (i64 f = 1; f <= d - p; ++f) h += x.loading(zi, f) * rows.at(cr, x.in_block(t, p + f), IFAIL);
              m(r, zc) -= rows.value(k) * h;
            }
            continue;
          }
          if (c == t || ord.first(c) == 0) continue;
          const i64 kr = c <= neqd && tr <= neqd ? 0 : rows.node(tr, c, IFAIL);
          if (kr > 0) s += rows.value(k) * rows.value(kr);
        }
        m(r, zi) -= s;
      }
    }
  }
  return 0;
}

// Fills in the inverse elements of zero-psi variables. Such a variable is the loading combination
// of its level's factors, so its row and column are the same combination of theirs. Pairs without
// a node are skipped, and the sparse pattern does not change.
int q7vscy(const int& mode, const std::int64_t& f, const int& d, const std::int64_t& b, double* WK,
           const std::int64_t& NDENSE, velmor::Int32Slots pairs, const std::int64_t& o, const double* A,
           const int& a, double* diag, const int& last, const int& neqd) {
  bool any = false;
  for (int i = 1; i <= a; ++i) any = any || A[i - 1] == 0.0;
  if (!any) return 0;
  const XfaTerm x{mode, f, d, a, b + 2, b + 1 + i64(d) * f, A};
  const RowsRW rows{WK, NDENSE, scores::InverseRows(WK, NDENSE, pairs, o, neqd)};
  const i64 nf = i64(d) - a;
  // The descending order matters: a variable's factors have higher equations, so their rows are
  // finished, zero-psi columns included, before row t combines them. Rows below b + 2 hold no
  // column of the term.
  for (i64 t = last; t >= b + 2; --t) {
    if (t <= neqd) continue;
    const i64 lo = rows.lo(t), hi = rows.hi(t);
    const i64 v = x.zero_variable(t);
    if (v != 0) {
      // The row still holds other values, and the combination is built by adding, so it is cleared
      // first.
      for (i64 k = lo; k <= hi; ++k) rows.val(k) = 0.0;
      for (i64 r = 1; r <= nf; ++r) {
        const i64 tr = x.in_block(t, a + r);
        const double lam = x.loading(v, r);
        for (i64 k = lo; k <= hi; ++k) {
          const i64 kr = rows.node(tr, rows.key(k));
          if (kr > 0) rows.val(k) += lam * rows.val(kr);
        }
      }
      // The first node of a row has its largest column, so a diagonal, if stored, is there. The
      // separate diagonal array is kept in step with it.
      if (lo <= hi && rows.key(lo) == t) diag[t - 1] = rows.val(lo);
      continue;
    }
    for (i64 k = lo; k <= hi; ++k) {
      const i64 c = rows.key(k);
      // Columns fall along the row: those beyond the term are passed over, and the first one
      // before it ends the scan.
      if (c > x.last) continue;
      if (c < x.first) break;
      const i64 w = x.zero_variable(c);
      if (w == 0) continue;
      double s = 0.0;
      // The factor column may lie beyond t, so the element is read through the symmetric lookup
      // rather than from row t alone.
      for (i64 r = 1; r <= nf; ++r) s += x.loading(w, r) * rows.at(t, x.in_block(c, a + r));
      rows.val(k) = s;
    }
  }
  return 0;
}
