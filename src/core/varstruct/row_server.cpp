// Request triples and the structure row server.
// Routines: q7vvrw, q7vvar, q7vvar_release, q7vvsplit, q7vvcode.
#include "core/varstruct/row_server.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/base/messages.h"
#include "core/base/zeroed_array.h"
#include "core/linalg/packed.h"

KnownEntry known_entry(const int* lcainv, int e) {
  const int* ent = lcainv + 5 * std::int64_t(e - 1);
  KnownEntry k{ent[0], ent[1], ent[2], ent[3]};
  if (k.type > 10) {
    k.type -= 10;
    k.vstart += k.rows;
  }
  return k;
}

namespace {

using i64 = std::int64_t;

// The row being built: values by column, the list of columns and its count.
struct RowOut {
  double* values;
  int* columns;
  int& count;
  void add(i64 c, double v) {
    columns[count++] = static_cast<int>(c);
    values[c - 1] = v;
  }
};

// Read access to the forms of one request.
struct Forms {
  const double* W;
  i64 n;
  // Word a (one-based) of the real storage.
  double w(i64 a) const { return W[a - 1]; }
  // Element (i, j), either order, of the packed matrix starting at word base.
  double p(i64 base, i64 i, i64 j) const { return W[base - 1 + packed::sym_pos(i, j)]; }
};

// Unit lower factor held in the packed matrix at base: column c and row c.
inline double ucol(const Forms& f, i64 base, i64 c, i64 x) {
  return x == c ? 1.0 : (x > c ? f.p(base, x, c) : 0.0);
}
inline double wrow(const Forms& f, i64 base, i64 c, i64 x) {
  return x == c ? 1.0 : (x < c ? f.p(base, c, x) : 0.0);
}

int fault_undefined(RowOut& out, int& ifault, bool message) {
  out.count = 0;
  if (message) q7verror(" Q7VVRW Undefined Scructure ", 3);
  return q7vflt(ifault, kFaultRowUndefined);
}

// Known matrix e times sigma (code 0 with model code -e).
int known_row(RowOut& out, i64 r, i64 n, double sigma, int e, const int* lcainv,
              const double* ainv, const int* llainv, int* cursor, int& ifault) {
  const KnownEntry k = known_entry(lcainv, e);
  const i64 rows = k.rows, rstart = k.vstart, istart = k.istart;
  const int type = k.type;
  if (type == 7 && n == rows && istart > 0) {
    out.add(r, sigma);
    const int rr = static_cast<int>(r), nn = static_cast<int>(n), flag = 0;
    q7vvar(out.values, out.columns, out.count, rr, nn, ainv + rstart - 1, sigma,
           llainv + istart - 1, llainv + istart - 1 + n, flag, cursor);
    return 0;
  }
  if (type == 8 && n <= rows) {
    out.add(r, sigma * ainv[rstart + r - 2]);
    return 0;
  }
  if (type == 9 && n <= rows) {
    for (i64 c = 1; c <= n; ++c) {
      out.add(c, sigma * ainv[rstart - 1 + packed::sym_pos(r, c)]);
    }
    return 0;
  }
  out.add(r, sigma);
  return q7vflt(ifault, kFaultRowKnownType);
}

// Inverse loading form: row r of S (e_r0 x' + x e_r0') S, S packed at base,
// x the loading vector at xbase and S x, formed with S, at sxbase;
// skip_r0 leaves l = r0 out of the sums.
void inverse_loading(RowOut& out, const Forms& f, i64 base, i64 xbase, i64 sxbase, i64 r, i64 r0,
                     bool skip_r0) {
  const double xr0 = skip_r0 ? f.w(xbase + r0 - 1) : 0.0;
  auto sx = [&](i64 c) { return f.w(sxbase + c - 1) - f.p(base, c, r0) * xr0; };
  const double srr0 = f.p(base, r, r0);
  const double sxr = sx(r);
  for (i64 c = 1; c <= f.n; ++c) out.add(c, sx(c) * srr0 + sxr * f.p(base, r0, c));
}

// Extended factor-analytic forms; m = |aux| trait rows, its sign the switch
// that keeps (aux > 0) or suppresses the unit entries of a loading.
int xfa_row(RowOut& out, const Forms& f, i64 k, i64 aux, i64 A, i64 r, int& ifault) {
  const i64 n = f.n;
  const i64 m = std::llabs(aux);
  const double tau = 1e-16;
  const i64 base = std::llabs(A);
  if (m < 1 || m > n || A == 0) return fault_undefined(out, ifault, false);
  if (k <= m) {
    if (A > 0) {
      out.add(r, r == k ? 1.0 : 0.0);
      return 0;
    }
    if (r == k || r > m) {
      auto v = [&](i64 c) { return c == k ? f.p(base, k, k) : (c > m ? f.p(base, c, k) : 0.0); };
      const double vr = v(r);
      out.add(k, vr * v(k));
      for (i64 c = m + 1; c <= n; ++c) out.add(c, vr * v(c));
    } else {
      out.add(r < k ? r : k, 0.0);
    }
    return 0;
  }
  const i64 i = m + (k - 1) / m;
  const i64 j = (k - 1) % m + 1;
  if (i > n) return fault_undefined(out, ifault, false);
  if (A > 0) {
    if (r == j) {
      for (i64 c = 1; c <= m; ++c) out.add(c, (c == j ? 2.0 : 1.0) * f.p(base, i, c));
      if (aux > 0) out.add(i, 1.0);
    } else if (r <= m) {
      out.add(j, f.p(base, i, r));
    } else if (r == i && aux > 0) {
      out.add(j, 1.0);
    } else {
      out.add(r, 0.0);
    }
    return 0;
  }
  const double d = f.p(base, j, j);
  const bool live = std::fabs(d) > tau;
  if (r == j) {
    out.add(i, live ? d : 1.0);
  } else if (r == i) {
    if (!live) {
      out.add(j, 1.0);
    } else {
      out.add(j, d);
      for (i64 c = m + 1; c <= n; ++c) out.add(c, (c == i ? 2.0 : 1.0) * f.p(base, c, j));
    }
  } else if (r > m && live) {
    out.add(i, f.p(base, r, j));
  } else {
    out.add(j, 0.0);
  }
  return 0;
}

// Factor-form derivatives, codes 6001-7000 (plus = true) and 7001-10000.
int factor_row(RowOut& out, const Forms& f, bool first, i64 k, i64 aux, i64 A, i64 r,
               int& ifault) {
  const i64 n = f.n;
  const i64 base = std::llabs(A);
  const i64 qbase = base + packed::size(n);
  if (A == 0) return 0;
  if (aux < 0) {
    const i64 c = -aux;
    if (c > n) return fault_undefined(out, ifault, false);
    if (first && A > 0) {
      if (r < c) return 0;
      const double ur = ucol(f, base, c, r);
      for (i64 col = c; col <= n; ++col) out.add(col, ur * ucol(f, base, c, col));
    } else if (first) {
      if (r > c) return 0;
      const double s = f.w(base + k - 1) * f.w(base + k - 1);
      const double wr = wrow(f, base, c, r);
      for (i64 col = 1; col <= c; ++col) out.add(col, s * wr * wrow(f, base, c, col));
    } else if (A > 0) {
      if (r < c) return 0;
      const double s = -f.w(A + k - 1) * f.w(A + k - 1);
      const double ur = ucol(f, base, c, r);
      for (i64 col = c; col <= n; ++col) out.add(col, s * ur * ucol(f, base, c, col));
    } else {
      if (r > c) return 0;
      const double wr = wrow(f, base, c, r);
      for (i64 col = 1; col <= c; ++col) out.add(col, -wr * wrow(f, base, c, col));
    }
    return 0;
  }
  i64 i = 0, j = 0;
  q7vvsplit(k, i, j);
  if (i > n) return fault_undefined(out, ifault, false);
  if (first && A > 0) {
    // P(j, j) (e_i u_j' + u_j e_i').
    const double d = f.p(base, j, j);
    if (r == i) {
      for (i64 col = j; col <= n; ++col) out.add(col, (col == i ? 2.0 : 1.0) * d * ucol(f, base, j, col));
    } else if (r >= j) {
      out.add(i, d * ucol(f, base, j, r));
    }
  } else if (first) {
    // Q(:, i) w_j' + w_j Q(:, i)'.
    const double qri = f.p(qbase, r, i);
    const double wr = wrow(f, base, j, r);
    const i64 last = r <= j ? n : j;
    for (i64 col = 1; col <= last; ++col)
      out.add(col, qri * wrow(f, base, j, col) + wr * f.p(qbase, col, i));
  } else if (A > 0) {
    // -(Q(:, j) u_i' + u_i Q(:, j)').
    const double qrj = f.p(qbase, r, j);
    const double ur = ucol(f, base, i, r);
    for (i64 col = r < i ? i : 1; col <= n; ++col)
      out.add(col, -(qrj * ucol(f, base, i, col) + ur * f.p(qbase, col, j)));
  } else {
    // -P(i, i) (e_j w_i' + w_i e_j').
    const double d = f.p(base, i, i);
    if (r == j) {
      for (i64 col = 1; col <= i; ++col) out.add(col, -(col == j ? 2.0 : 1.0) * d * wrow(f, base, i, col));
    } else if (r <= i) {
      out.add(j, -d * wrow(f, base, i, r));
    }
  }
  return 0;
}

// The final scaling of a built row by the auxiliary value.
void final_scaling(RowOut& out, const Forms& f, i64 aux, int t, i64 r) {
  const i64 n = f.n;
  if (aux > 1000) {
    auto s = [&](i64 c) { return f.w(aux + c - 1); };
    const double sr = s(r);
    for (int q = 0; q < out.count; ++q) {
      const i64 c = out.columns[q];
      double& v = out.values[c - 1];
      if (t == 0) {
        v *= sr * s(c);
      } else if (t == -r) {
        v *= 0.5 * sr * sr * sr * s(c);
        if (c == r) v *= 2.0;
      } else if (t < 0) {
        const i64 kk = -i64(t);
        if (c != kk) v = 0.0;
        else v = 0.5 * v * sr * s(kk) * s(kk) * s(kk);
      } else if (t == r) {
        if (c != r) v = 0.5 * v * s(c) / sr;
      } else {
        const i64 kk = t;
        if (c != kk) v = 0.0;
        else v = 0.5 * v * sr / s(kk);
      }
    }
  } else if (aux < 0) {
    const double sigma = f.w(-aux);
    double mult = 1.0;
    if (t == 0 || (t == n - 1 && n > 2)) mult = sigma;
    else if (t < 0) mult = sigma * sigma;
    else return;
    for (int q = 0; q < out.count; ++q) out.values[out.columns[q] - 1] *= mult;
  }
}

}  // namespace

void q7vvsplit(std::int64_t k, std::int64_t& i, std::int64_t& j) {
  // i is the least integer with i(i+1)/2 >= k.
  i64 g = static_cast<i64>((std::sqrt(8.0 * double(k)) - 1.0) / 2.0);
  if (g < 1) g = 1;
  while (g > 1 && packed::row_start(g) >= k) --g;
  while (packed::size(g) < k) ++g;
  i = g;
  j = k - packed::row_start(g);
}

std::int64_t q7vvcode(std::int64_t lo, std::int64_t hi, std::int64_t k, int fault, int& ifault) {
  if (k < 1 || k > hi - lo) {
    q7vflt(ifault, fault);
    return 0;
  }
  return lo + k;
}

namespace {

// Column lists of a known sparse matrix's lower triangle, so that a pass over
// its rows lists each row's part above the diagonal from the row's column
// instead of scanning every later row (a scan makes a pass quadratic in the
// order). They are built when a pass starts (row 1), one set per cursor
// vector, and hold exactly the entries the cursor scan lists: an entry counts
// for its column when no earlier entry of its row reaches that column (its
// column is a strict running maximum of the row) and it lies below the
// diagonal. Small matrices keep the scan.
constexpr i64 kColumnListsFrom = 256;
constexpr int kColumnListSlots = 4;

// The arrays are mapped memory when large, so that releasing them gives the
// pages back to the system at once.
struct ColumnLists {
  const int* cursor = nullptr;
  const int* cols = nullptr;
  const int* rstart = nullptr;
  i64 n = 0;
  std::uint64_t used = 0;
  velmor::ZeroedArray<i64> start;  // n + 1 offsets into row and pos, by column
  velmor::ZeroedArray<int> row;    // the listing rows, ascending within a column
  velmor::ZeroedArray<i64> pos;    // their entries (one-based positions)
  void release() {
    cursor = cols = rstart = nullptr;
    n = 0;
    used = 0;
    start.clear();
    row.clear();
    pos.clear();
  }
};

thread_local ColumnLists column_lists[kColumnListSlots];
thread_local std::uint64_t column_lists_clock = 0;

// Calls f(x, p, c) for every counted entry p of row x (column c).
template <class F>
void counted_entries(i64 x, i64 n, const int* rstart, const int* cols, F f) {
  const i64 first = i64(rstart[x - 1]) + 1;
  const i64 last = x < n ? i64(rstart[x]) : INT64_MAX;
  i64 reached = 0;
  for (i64 p = first; p <= last; ++p) {
    const i64 c = cols[p - 1];
    if (c >= x) break;
    if (c > reached) {
      f(x, p, c);
      reached = c;
    }
  }
}

// The lists of a pass that starts now; nullptr when there is no room.
ColumnLists* build_column_lists(const int* cursor, const int* cols, const int* rstart, i64 n) {
  ColumnLists* slot = &column_lists[0];
  for (ColumnLists& l : column_lists) {
    if (l.cursor == cursor) {
      slot = &l;
      break;
    }
    if (l.used < slot->used) slot = &l;
  }
  slot->release();
  if (!slot->start.allocate(std::size_t(n + 1))) return nullptr;
  for (i64 x = 2; x <= n; ++x)
    counted_entries(x, n, rstart, cols, [&](i64, i64, i64 c) { ++slot->start[std::size_t(c)]; });
  for (i64 c = 1; c <= n; ++c) slot->start[std::size_t(c)] += slot->start[std::size_t(c - 1)];
  const std::size_t total = std::size_t(slot->start[std::size_t(n)]);
  velmor::ZeroedArray<i64> fill;
  if (!slot->row.allocate(total) || !slot->pos.allocate(total) || !fill.allocate(std::size_t(n))) {
    slot->release();
    return nullptr;
  }
  std::copy(slot->start.begin(), slot->start.end() - 1, fill.begin());
  for (i64 x = 2; x <= n; ++x)
    counted_entries(x, n, rstart, cols, [&](i64 xx, i64 p, i64 c) {
      const std::size_t k = std::size_t(fill[std::size_t(c - 1)]++);
      slot->row[k] = static_cast<int>(xx);
      slot->pos[k] = p;
    });
  slot->cursor = cursor;
  slot->cols = cols;
  slot->rstart = rstart;
  slot->n = n;
  slot->used = ++column_lists_clock;
  return slot;
}

const ColumnLists* find_column_lists(const int* cursor, const int* cols, const int* rstart, i64 n) {
  for (ColumnLists& l : column_lists)
    if (l.cursor == cursor && l.cols == cols && l.rstart == rstart && l.n == n) {
      l.used = ++column_lists_clock;
      return &l;
    }
  return nullptr;
}

}  // namespace

void q7vvar_release() {
  for (ColumnLists& l : column_lists) l.release();
  column_lists_clock = 0;
}

int q7vvar(double* values, int* columns, int& count, const int& r, const int& n,
           const double* vals, const double& scale, const int* rstart, const int* cols,
           const int& flag, int* cursor) {
  count = 0;
  RowOut out{values, columns, count};
  const i64 nn = n;
  auto R = [&](i64 x) { return i64(rstart[x - 1]); };
  // Last entry of row x; unknown for the last row, which ends at its diagonal.
  auto last = [&](i64 x) { return x < nn ? R(x + 1) : INT64_MAX; };
  if (r < 1 || r > n) return count;
  for (i64 p = R(r) + 1, e = last(r); p <= e; ++p) {
    const i64 c = cols[p - 1];
    if (c >= 1 && c <= nn) out.add(c, scale * vals[p - 1]);
    if (c >= r) break;
  }
  if (flag == 0) {
    // The cursors are kept right for the scan even when the lists serve the
    // pass, so that a pass whose lists are gone goes on by the scan.
    if (r == 1)
      for (i64 x = 1; x <= nn; ++x) cursor[x - 1] = static_cast<int>(R(x) + 1);
    const ColumnLists* lists = nullptr;
    if (nn >= kColumnListsFrom)
      lists = r == 1 ? build_column_lists(cursor, cols, rstart, nn) : find_column_lists(cursor, cols, rstart, nn);
    if (lists) {
      for (i64 k = lists->start[std::size_t(r - 1)], e = lists->start[std::size_t(r)]; k < e; ++k)
        out.add(lists->row[std::size_t(k)], scale * vals[lists->pos[std::size_t(k)] - 1]);
      return count;
    }
    for (i64 x = i64(r) + 1; x <= nn; ++x) {
      i64 p = cursor[x - 1];
      const i64 e = last(x);
      while (p <= e && cols[p - 1] < r) ++p;
      cursor[x - 1] = static_cast<int>(p);
      if (p <= e && cols[p - 1] == r) out.add(x, scale * vals[p - 1]);
    }
  }
  return count;
}

int q7vvrw(double* values, int* columns, int& count, int& row, const int& n,
           const std::int64_t* triple, const int* struc, const double* W, const int& deriv,
           const int& model, const int* lcainv, const double* ainv, const int* llainv,
           int* cursor, int& ifault) {
  count = 0;
  RowOut out{values, columns, count};
  const i64 code = triple[0];
  const i64 aux = triple[1];
  const i64 A = triple[2];
  const i64 base = std::llabs(A);
  const i64 nn = n;
  if (nn < 1 || row < 0) return fault_undefined(out, ifault, false);
  const i64 r = row % n + 1;
  row /= n;
  Forms f{W, nn};

  // Nested residual sections and block coordinate lists named by field 9
  // (the formation step has checked that it names an entry of Locainv). Their
  // per-row words are read for the entry's rows only.
  bool nested = false, blocks = false;
  i64 loc4 = 0, loc5 = 0, known_rows = 0;
  if (struc[8] < 0) {
    const int* ent = lcainv + 5 * i64(-i64(struc[8]) - 1);
    known_rows = ent[0];
    loc4 = ent[3];
    loc5 = ent[4];
    if (ent[1] == 10) nested = true;
    else if (ent[1] >= 6000 && ent[1] <= 6999 && llainv[loc4 + 3 - 1] > 1) blocks = true;
  }
  auto L = [&](i64 p) { return i64(llainv[p - 1]); };
  const int f15 = struc[14];

  if (code == -1) {
    out.add(r, 0.0);
    return 0;
  }
  if (A == 0 && code < 100) {
    out.add(r, 1.0);
  } else if (code == 0) {
    const double sigma = f.w(base);
    if (model < 0) {
      if (known_row(out, r, nn, sigma, -model, lcainv, ainv, llainv, cursor, ifault)) return 1;
    } else {
      out.add(r, sigma);
    }
  } else if (code >= 1 && code <= 9 && code != 7) {
    switch (code) {
      case 1:
        count = 0;
        return q7vflt(ifault, kFaultRowUndefined);
      case 2:
        if (nested) {
          if (r > known_rows) return fault_undefined(out, ifault, false);
          const i64 g = L(loc4 + 2 * r - 1);
          if (g < 1 || g > nn) break;
          values[r - 1] = f.w(base + g - 1);
          for (i64 c = g; c <= nn && c <= known_rows && L(loc4 + 2 * c - 1) == g; ++c)
            out.add(c, f.w(base + g - 1 + std::llabs(r - c)));
        } else {
          for (i64 c = 1; c <= nn; ++c) out.add(c, f.w(base + std::llabs(r - c)));
        }
        break;
      case 3:
      case 4:
      case 5: {
        const i64 b = code - 2;
        for (i64 c = r - b < 1 ? 1 : r - b; c <= nn && c <= r + b; ++c) {
          const i64 k = std::llabs(r - c);
          const i64 i = r < c ? r : c;
          out.add(c, f.w(base + k * nn - k * (k - 1) / 2 + i - 1));
        }
        break;
      }
      case 6:
        count = 0;
        return q7vflt(ifault, kFaultRowCode6);
      case 8:
        if (f15 >= 2) {
          const i64 h = nn / f15;
          if (r <= h) {
            out.add(h + r, 1.0);
          } else if (r <= 2 * h) {
            out.add(r - h, 1.0);
            out.add(r, -f.w(base + r - h - 1));
          }
        } else {
          out.add(r, f.w(base + r - 1));
        }
        break;
      case 9:
        if (blocks) {
          if (r > known_rows) return fault_undefined(out, ifault, false);
          const i64 b = L(loc4 + 2 * r + 2);
          const i64 first = L(loc4 + 2 * r + 3);
          if (b < 1 || b > L(loc4 + 3)) return fault_undefined(out, ifault, false);
          const i64 size = L(loc5 + 2 * b - 2);
          const i64 off = L(loc5 + 2 * b - 1);
          const i64 i = r - first + 1;
          if (first < 1 || i < 1 || i > size || first - 1 + size > nn)
            return fault_undefined(out, ifault, false);
          const i64 bb = base + off;
          for (i64 y = 1; y <= size; ++y) {
            const double v = f.w(bb + packed::sym_pos(i, y));
            if (v != 0.0) out.add(first - 1 + y, v);
          }
          if (count == 0) out.add(r, 0.0);
        } else if (f15 >= 2) {
          const i64 h = nn / f15;
          if (r <= h) {
            out.add(h + r, 1.0);
          } else if (r <= 2 * h) {
            out.add(r - h, 1.0);
            for (i64 c = 1; c <= h; ++c) {
              const double v = f.p(base, r - h, c);
              if (v != 0.0) out.add(h + c, -v);
            }
          }
        } else {
          for (i64 c = 1; c <= nn; ++c) {
            const double v = f.p(base, r, c);
            if (v != 0.0) out.add(c, v);
          }
          if (count == 0) out.add(r, 0.0);
        }
        break;
    }
  } else if (code > 17500 || (code >= 10001 && code <= 15000)) {
    // Loading forms.
    const i64 lo = code > 17500 ? 17500 : (code > 13000 ? 13000 : 10000);
    const bool zero_r0 = lo == 10000;
    const i64 k = code - lo;
    const i64 q = (k - 1) / nn;
    const i64 r0 = k - q * nn;
    const i64 half = nn * (nn - 1) / 2;
    bool matrix = A >= 1;
    if (lo == 17500 && (k > half || (!matrix && k == half))) return fault_undefined(out, ifault, false);
    if (!matrix && A == 0) return fault_undefined(out, ifault, false);
    if (matrix) {
      const i64 vb = A + packed::size(nn) + q * nn;
      if (r == r0) {
        for (i64 c = 1; c <= nn; ++c) {
          double v = f.w(vb + c - 1);
          if (c == r0) v = zero_r0 ? 0.0 : 2.0 * v;
          out.add(c, v);
        }
      } else {
        out.add(r0, f.w(vb + r - 1));
      }
    } else {
      inverse_loading(out, f, base, base + (q + 1 + nn) * nn, base - (q + 1) * nn, r, r0, zero_r0);
    }
  } else if (code >= 15001 && code <= 17500) {
    // The auxiliary value counts as the trait count here, so no final scaling.
    return xfa_row(out, f, code - 15000, aux, A, r, ifault);
  } else if (code >= 6001 && code <= 10000) {
    const bool first = code <= 7000;
    // Served without the final scaling: the auxiliary value is an index here.
    return factor_row(out, f, first, code - (first ? 6000 : 7000), aux, A, r, ifault);
  } else if (code >= 5101 && code <= 6000) {
    i64 i = 0, j = 0;
    q7vvsplit(code - 5100, i, j);
    if (i + 1 > nn) return fault_undefined(out, ifault, false);
    if (A == 0) {
      if (r == i + 1) out.add(j, 1.0);
      else if (r == j) out.add(i + 1, 1.0);
    } else {
      const double a1 = f.p(base, r, i + 1), a2 = f.p(base, r, j);
      for (i64 c = 1; c <= nn; ++c) out.add(c, a1 * f.p(base, j, c) + a2 * f.p(base, i + 1, c));
    }
  } else if (code >= 5001 && code <= 5100) {
    const i64 k = code - 5000;
    if (A == 0) {
      if (r > k) out.add(r - k, 1.0);
      if (r + k <= nn) out.add(r + k, 1.0);
    } else {
      for (i64 c = 1; c <= nn; ++c) {
        double s = 0.0;
        for (i64 m = 1; m <= nn; ++m) {
          double t = 0.0;
          if (m > k) t += f.p(base, m - k, c);
          if (m + k <= nn) t += f.p(base, m + k, c);
          s += f.p(base, r, m) * t;
        }
        out.add(c, s);
      }
    }
  } else if (code >= 1001 && code <= 5000) {
    i64 i = 0, j = 0;
    q7vvsplit(code - 1000, i, j);
    if (i > nn) return fault_undefined(out, ifault, false);
    if (A == 0) {
      if (i == j) {
        if (r == i) out.add(i, 1.0);
      } else if (r == i) {
        out.add(j, 1.0);
      } else if (r == j) {
        out.add(i, 1.0);
      }
    } else {
      const double ai = f.p(base, r, i), aj = f.p(base, r, j);
      for (i64 c = 1; c <= nn; ++c)
        out.add(c, i == j ? ai * f.p(base, i, c) : ai * f.p(base, j, c) + aj * f.p(base, i, c));
    }
  } else if (code >= 101 && code <= 1000) {
    const i64 lev = code - 100;
    if (r == lev) {
      if (A == 0) {
        out.add(lev, 1.0);
        if (f15 > 1) {
          q7verror(" Q7VVRW DERIV DIAG SING G", 3);
          ifault = kFaultRowDerivDiag;
          return 1;
        }
      } else {
        const double d = f.w(base + lev - 1);
        out.add(lev, d * d);
      }
    }
  } else {
    return fault_undefined(out, ifault, true);
  }

  final_scaling(out, f, aux, deriv, r);
  return 0;
}
