// Inversion of dense relationship matrices by elimination of the bordered
// matrix [[0, I], [I, -A]] from the bottom.
// Routines: q7vsmisg.
//
// Positions n+1 ... 2n of the bordered matrix are split as the elimination
// goes on: n+1 ... m are retained rows (kept in the result), m+1 ... P are
// active rows not yet decided, P is the next pivot position, and rows above P
// are eliminated and never read again. Only the profile of a pivot row (from
// its first column that may be non-zero) is touched.
//
// The elimination is a rank-one update of all rows above the pivot per pivot,
// which would stream the whole active matrix through memory once per pivot.
// Instead, runs of up to kBlock pivots taken in place are held back and their
// updates applied to each row in one pass, pivot after pivot; the next pivot
// row is brought up to date alone before it is tested. Every element receives
// the same operations in the same order as under immediate elimination, so the
// results are identical; any step that reads other rows (an interchange, a
// search for a usable diagonal) first applies the held-back updates.
#include "core/varstruct/relationship_inverse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/base/messages.h"
#include "core/linalg/packed.h"

namespace {
using packed::i64;
using packed::OneBased;
using packed::Packed;
using packed::Row;

// Diagonal value that marks an empty row.
constexpr double kEmpty = -1e-37;

// Most pivots whose updates are held back at once.
constexpr int kBlock = 16;

// Trace line "<label> k [row] value" on the trace channel.
void trace_pivot(const char* label, std::int64_t k, std::int64_t row, bool with_row, double v) {
  TraceLine line;
  line.text(label).I(8, k);
  if (with_row) line.I(8, row);
  line.G(14, 6, v).put(kTraceChannel);
}

}  // namespace

void q7vsmisg(double* store, int& n, const double* /*work*/, int* iw, double& logdet, int& nneg,
              int trace, int& ngroups, int nempty, double tol, int& nextra, int& nneg2) {
  logdet = 0.0;
  nneg = 0;
  const i64 nn = n;
  if (nn < 1) return;

  const bool tracing = trace == kTraceChannel;
  const Packed a(store);
  // first[P - n]: first column that may be non-zero in bordering row P (0 for
  // an empty row); moved[P - n]: the interchange record.
  const OneBased<int> first(iw);
  const OneBased<int> moved(iw + nn);

  // The bordered matrix. Rows 1..n of it occupy the places of A, so each row
  // of A is copied (negated) into its bordering row before it is cleared.
  // A marked row is empty: its row and column are not copied.
  for (i64 i = 1; i <= nn; ++i) {
    const Row ai = a.row(i);
    const Row bi = a.row(nn + i);
    if (ai[i] == kEmpty) {
      for (i64 t = 1; t <= nn + i; ++t) bi[t] = 0.0;
      for (i64 t = 1; t < i; ++t) ai[t] = 0.0;
      ai[i] = 1.0;
      bi[i] = 1.0;
      first[i] = 0;
    } else {
      for (i64 t = 1; t <= nn; ++t) bi[t] = 0.0;
      bi[i] = 1.0;
      for (i64 t = 1; t < i; ++t) bi[nn + t] = first[t] == 0 ? 0.0 : -ai[t];
      bi[nn + i] = -ai[i];
      for (i64 t = 1; t <= i; ++t) ai[t] = 0.0;
      first[i] = static_cast<int>(i);
    }
    moved[i] = static_cast<int>(i);
  }

  // Symmetric interchange of bordering rows p and q within the active order P.
  auto interchange = [&](i64 p, i64 q, i64 order) {
    packed::swap_rows(a, p, q, order);
    std::swap(first[p - nn], first[q - nn]);
    std::swap(moved[p - nn], moved[q - nn]);
  };
  // A pivot is usable when its magnitude is above tol; a zero is never used,
  // whatever tol the caller passes. NaN fails both tests.
  auto usable = [&](double p) { return std::fabs(p) > tol && p != 0.0; };
  auto candidate = [&](double p) { return std::fabs(p) >= tol && p != 0.0; };

  // Pivots taken whose updates are held back: positions (consecutive,
  // descending), first columns of their profiles and pivot values. Row
  // `fresh` (0 for none) has received them already.
  i64 held_pos[kBlock], held_first[kBlock];
  double held_piv[kBlock];
  int nheld = 0;
  i64 fresh = 0;

  // Applies the update of held pivot h to row c, as the elimination of that
  // pivot would: rows whose element in the pivot column is zero are skipped.
  auto update_row = [&](int h, i64 c) {
    const i64 f = held_first[h];
    if (c < f) return;
    const Row rowp = a.row(held_pos[h]);
    const double apc = rowp[c];
    if (apc == 0.0) return;
    const double r = apc / held_piv[h];
    packed::sub_scaled(&a.at(c, f), &rowp[f], r, c - f + 1);
    if (c > nn) {
      int& fc = first[c - nn];
      fc = fc == 0 ? static_cast<int>(f) : std::min(fc, static_cast<int>(f));
    }
  };
  // Applies all held updates to every row they reach, in pivot order.
  auto flush = [&]() {
    if (nheld == 0) return;
    i64 lo = held_first[0];
    for (int h = 1; h < nheld; ++h) lo = std::min(lo, held_first[h]);
    const i64 hi = held_pos[nheld - 1];  // rows below the last held pivot
    for (i64 c = lo; c < hi; ++c) {
      if (c == fresh) continue;
      for (int h = 0; h < nheld; ++h) update_row(h, c);
    }
    nheld = 0;
    fresh = 0;
  };
  // Brings row P up to date with the held pivots.
  auto refresh = [&](i64 P) {
    for (int h = 0; h < nheld; ++h) update_row(h, P);
    fresh = P;
  };

  const i64 e = std::clamp<i64>(nempty, 0, nn);
  i64 m = nn;
  for (i64 k = nn; k > e; --k) {
    const i64 P = nn + k;
    bool use = false;
    if (nheld > 0) {
      // A usable pivot in place, with no empty row to move: take it without
      // touching the other rows.
      refresh(P);
      if (m < P && first[P - nn] != 0 && usable(a.at(P, P)))
        use = true;
      else
        flush();
    }
    if (!use && m < P) {
      // An empty row at the pivot position is retained: the first active row
      // that is not empty takes its place.
      if (first[P - nn] == 0) {
        i64 q = m + 1;
        while (q < P && first[q - nn] == 0) ++q;
        if (q < P) {
          interchange(P, q, P);
          ++m;
        }
      }
      if (usable(a.at(P, P))) {
        use = true;
      } else {
        if (tracing) trace_pivot(" SmiSGSpivot", k, 0, false, a.at(P, P));
        // Singular pivot: the first active row with a usable diagonal takes
        // its place; it and the rows passed over are retained.
        i64 j = m + 1;
        while (j < P && !candidate(a.at(j, j))) ++j;
        if (j < P) {
          m = j;
          interchange(P, j, P);
          use = true;
        } else {
          m = P;
        }
      }
    }
    if (!use) {
      // No active row is left: every row from n+1 to P is retained. Bring
      // back the row at P, or the first retained row, whose diagonal has
      // become usable through the eliminations since it was retained.
      if (!usable(a.at(P, P))) {
        i64 q = nn + 1;
        while (q < P && !usable(a.at(q, q))) ++q;
        if (q == P) break;  // nothing left to eliminate
        if (tracing) trace_pivot(" SmiSG-9", k, q - nn, true, a.at(q, q));
        interchange(q, P, P);
      }
      m = P - 1;
    }

    const double p = a.at(P, P);
    if (p > 0.0) {  // the pivot is minus the pivot of A
      ++nneg;
      if (tracing) trace_pivot(" SmiSGNpivot", k, 0, false, p);
    }
    logdet += std::log(std::fabs(p));

    // Eliminate row P over its profile (held back with the pivots before it).
    held_pos[nheld] = P;
    held_first[nheld] = std::max<i64>(first[P - nn], 1);
    held_piv[nheld] = p;
    ++nheld;
    if (nheld == kBlock) flush();
  }
  flush();

  if (m > nn || nneg > 0) {
    nextra = static_cast<int>(m - nn);
    nneg2 = nneg;
    for (i64 q = packed::row_start(nn + 1); q < packed::row_start(m + 1); ++q)
      if (std::fabs(store[q]) < tol) store[q] = 0.0;
  } else if (nempty > 0) {
    ngroups = nempty;
  }
  n = static_cast<int>(m);

  if (tracing && m < 20) {
    for (i64 i = 1; i <= m; ++i) {
      TraceLine line;
      const Row row = a.row(i);
      for (i64 j = 1; j <= i; ++j) line.G(12, 5, row[j]);
      line.put(kTraceChannel);
    }
  }
}
