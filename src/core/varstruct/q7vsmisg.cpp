// Inversion of dense relationship matrices by elimination of the bordered
// matrix [[0, I], [I, -A]] from the bottom.
//
// Positions n+1 ... 2n of the bordered matrix are split as the elimination
// goes on: n+1 ... m are retained rows (kept in the result), m+1 ... P are
// active rows not yet decided, P is the next pivot position, and rows above P
// are eliminated and never read again. Only the profile of a pivot row (from
// its first column that may be non-zero) is touched.
#include "core/varstruct/q7vsmisg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/mme/messages.h"
#include "core/mme/packed.h"

namespace {
using packed::i64;
using packed::OneBased;
using packed::Packed;
using packed::Row;

// Diagonal value that marks an empty row.
constexpr double kEmpty = -1e-37;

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

  const i64 e = std::clamp<i64>(nempty, 0, nn);
  i64 m = nn;
  for (i64 k = nn; k > e; --k) {
    const i64 P = nn + k;
    bool use = false;
    if (m < P) {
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

    // Eliminate row P over its profile.
    const Row rowp = a.row(P);
    const i64 f = std::max<i64>(first[P - nn], 1);
    for (i64 c = f; c < P; ++c) {
      const double apc = rowp[c];
      if (apc == 0.0) continue;
      const double r = apc / p;
      const Row rowc = a.row(c);
      for (i64 t = f; t <= c; ++t) rowc[t] -= r * rowp[t];
      if (c > nn) {
        int& fc = first[c - nn];
        fc = fc == 0 ? static_cast<int>(f) : std::min(fc, static_cast<int>(f));
      }
    }
  }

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
