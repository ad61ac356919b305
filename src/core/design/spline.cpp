// Points and design values of one covariate-based term: the cubic smoothing
// spline, deviations at the distinct points, and orthogonal or Legendre
// polynomial columns.
// Routines: spline, spline_room_failures.
#include "core/design/spline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/bridge.h"
#include "core/base/messages.h"
#include "core/base/sorting.h"
#include "core/design/bases.h"

namespace {

using velmor::Int32Slots;

constexpr int kSpl = -3, kDev = -5, kPol = -7, kLeg = -13;

int room_failures = 0;

void memory_overflow(int& ncz) {
  ++room_failures;
  vprt_("Error: Memory overflow calculating designmatrix for spline\n");
  vprt_("RETURN 1\n");
  ncz = 0;
}

// Sorted copy of count user points starting after position start of the
// points vector (entries start + 1 ... start + count, counted from one).
std::vector<double> user_list(const double* userpoints, int start, int count) {
  std::vector<double> v;
  if (userpoints == nullptr || start < 0 || count < 1) return v;
  v.assign(userpoints + start, userpoints + start + count);
  std::sort(v.begin(), v.end());
  return v;
}

// Design values of the cubic smoothing spline: knots, Z at the knots and at
// the p points; ncz 0 or below when no columns are formed.
void spl_design(double* points, std::int64_t room, int& ncz, int p, int count, const std::vector<double>& datav,
                int* descriptor, const double* userpoints, double xmin, double xmax, double scale_arg,
                int knots_opt, int keepknots, double* knotout) {
  const int d = static_cast<int>(datav.size());
  int nk = count >= 1 ? count : (knots_opt < 1 ? d : std::min(knots_opt, d));

  // Knot values and spacings in scaled units; f and xs place the design points.
  std::vector<double> knot, h;
  double s = 0.0, f = 0.0, xs = 0.0;
  bool chosen = false;
  if (descriptor[1] > 0 && count >= 1 && userpoints != nullptr) {
    knot.assign(userpoints + descriptor[1], userpoints + descriptor[1] + count);
    nk = count;
    bool increasing = nk >= 2;
    for (int i = 0; increasing && i + 1 < nk; ++i) increasing = knot[i + 1] > knot[i];
    if (increasing) {
      s = scale_arg > 0.0 ? scale_arg : 9.0 / (knot[nk - 1] - knot[0]);
      h.resize(static_cast<size_t>(nk - 1));
      for (int i = 0; i + 1 < nk; ++i) h[i] = s * (knot[i + 1] - knot[i]);
      increasing = std::all_of(h.begin(), h.end(), [](double v) { return v > 0.0; });
    }
    if (increasing) {
      chosen = true;
      f = s;
      xs = knot[0];
      const double m = nk >= 3 && p >= 3 ? 0.5 * (points[2] + points[p - 3]) : points[0];
      const bool covers = nk >= 3 && xmin <= knot[nk - 3] && knot[2] <= xmax && knot[0] <= m && m <= knot[nk - 1];
      if (!covers) {
        const double span = datav[d - 1] - datav[0];
        f = keepknots != 0 ? 0.0 : (span > 0.0 ? s * (knot[nk - 1] - knot[0]) / span : s);
        xs = points[0];
      }
    } else {
      descriptor[1] = 0;
    }
  }
  if (!chosen) {
    if (nk >= d) {
      nk = d;
      knot = datav;
      s = scale_arg > 0.0 ? scale_arg : 9.0 / (xmax - xmin);
    } else if (d / 5 >= nk && nk >= 2) {
      knot.assign(static_cast<size_t>(nk), 0.0);
      knot[0] = datav[0];
      for (int i = 1; i < nk; ++i) {
        const int idx = static_cast<int>(std::lround(double(d) * i / (nk - 1)));
        knot[i] = datav[std::clamp(idx, 1, d) - 1];
      }
      s = scale_arg > 0.0 ? scale_arg : 9.0 / (xmax - xmin);
    } else if (nk >= 2) {
      knot.assign(static_cast<size_t>(nk), 0.0);
      for (int i = 0; i < nk; ++i) knot[i] = xmin + (xmax - xmin) * i / (nk - 1);
      knot[nk - 1] = xmax;
      s = scale_arg > 0.0 ? scale_arg : (nk - 1) / (xmax - xmin);
    }
    f = s;
    xs = nk >= 1 ? knot[0] : 0.0;
    h.assign(static_cast<size_t>(std::max(nk - 1, 0)), 0.0);
    for (int i = 0; i + 1 < nk; ++i) h[i] = s * (knot[i + 1] - knot[i]);
    if (std::any_of(h.begin(), h.end(), [](double v) { return !(v > 0.0); })) nk = std::min(nk, 2);
  }
  if (nk < 3) {
    ncz = nk - 2;
    return;
  }
  const int m = nk - 2;

  // Room: points, the design rows, and the knot rows when the knots are not
  // the points themselves.
  bool knots_are_points = nk == p;
  for (int i = 0; knots_are_points && i < p; ++i) knots_are_points = knot[i] == points[i];
  const std::int64_t design_end = std::int64_t(p) + std::int64_t(p) * m;
  const std::int64_t knot_rows = knots_are_points ? std::int64_t(p) : design_end;
  const std::int64_t need = knots_are_points ? design_end : design_end + std::int64_t(nk) * m;
  const double knot_room = knotout != nullptr && knotout[0] > 0.0 ? knotout[0] : 0.0;
  if (need > room || (knot_room > 0.0 && double(nk) * (m + 1) > knot_room)) {
    memory_overflow(ncz);
    return;
  }

  // G = L L' with L lower bidiagonal: diagonal Ld, subdiagonal l.
  std::vector<double> Ld(m), l(m, 0.0);
  for (int i = 0; i < m; ++i) {
    const double g = (h[i] + h[i + 1]) / 3.0 - (i > 0 ? l[i - 1] * l[i - 1] : 0.0);
    if (!(g > 0.0)) {
      ncz = 0;
      return;
    }
    Ld[i] = std::sqrt(g);
    l[i] = (h[i + 1] / 6.0) / Ld[i];
  }
  // Q'Q is pentadiagonal; its banded Cholesky factor (bandwidth 2) solves
  // Q'Q W = L, W of order m, into the knot rows 3 ... nk of Z.
  auto q = [&](int r, int c) -> double {  // Q(r, c), r knot 0..nk-1, c column 0..m-1
    if (r == c) return 1.0 / h[c];
    if (r == c + 1) return -1.0 / h[c] - 1.0 / h[c + 1];
    if (r == c + 2) return 1.0 / h[c + 1];
    return 0.0;
  };
  std::vector<double> a0(m), a1(m, 0.0), a2(m, 0.0);  // Q'Q diagonals 0, 1, 2
  for (int i = 0; i < m; ++i) {
    for (int r = i; r <= i + 2; ++r) {
      a0[i] += q(r, i) * q(r, i);
      if (i + 1 < m) a1[i] += q(r, i) * q(r, i + 1);
      if (i + 2 < m) a2[i] += q(r, i) * q(r, i + 2);
    }
  }
  // LDL' of the pentadiagonal Q'Q: Q'Q = U' D U with U unit upper, bands u1, u2.
  std::vector<double> dd(m), u1(m, 0.0), u2(m, 0.0);
  for (int i = 0; i < m; ++i) {
    double di = a0[i];
    if (i >= 1) di -= u1[i - 1] * u1[i - 1] * dd[i - 1];
    if (i >= 2) di -= u2[i - 2] * u2[i - 2] * dd[i - 2];
    if (!(di > 1e-12 * a0[i])) {
      ncz = 0;
      return;
    }
    dd[i] = di;
    if (i + 1 < m) {
      double v = a1[i];
      if (i >= 1) v -= u1[i - 1] * u2[i - 1] * dd[i - 1];
      u1[i] = v / di;
    }
    if (i + 2 < m) u2[i] = a2[i] / di;
  }
  ncz = m;
  double* Z = points + knot_rows;  // knot row k (0-based) at Z + k*m
  // W column j solves Q'Q w = L e_j: L e_j has entries at j (Ld) and j+1 (l).
  // Row i of W is written to knot row i + 2 of Z.
  std::vector<double> w(m);
  for (int j = 0; j < m; ++j) {
    std::fill(w.begin(), w.end(), 0.0);
    w[j] = Ld[j];
    if (j + 1 < m) w[j + 1] = l[j];
    for (int i = 1; i < m; ++i) {  // U' y = b
      w[i] -= u1[i - 1] * w[i - 1];
      if (i >= 2) w[i] -= u2[i - 2] * w[i - 2];
    }
    for (int i = 0; i < m; ++i) w[i] /= dd[i];
    for (int i = m - 2; i >= 0; --i) {  // U x = y
      w[i] -= u1[i] * w[i + 1];
      if (i + 2 < m) w[i] -= u2[i] * w[i + 2];
    }
    for (int i = 0; i < m; ++i) Z[std::int64_t(i + 2) * m + j] = w[i];
  }
  // Z = Q W, row r = sum over the columns c of Q with a non-zero in row r.
  std::vector<double> row(m);
  for (int r = 0; r < nk; ++r) {
    std::fill(row.begin(), row.end(), 0.0);
    for (int c = std::max(0, r - 2); c <= std::min(r, m - 1); ++c) {
      const double qv = q(r, c);
      const double* wc = Z + std::int64_t(c + 2) * m;
      for (int j = 0; j < m; ++j) row[j] += qv * wc[j];
    }
    // Row r held W row r - 2, read above for the last time.
    std::copy(row.begin(), row.end(), Z + std::int64_t(r) * m);
  }
  if (knot_room > 0.0) {
    std::copy(knot.begin(), knot.end(), knotout);
    std::copy(Z, Z + std::int64_t(nk) * m, knotout + nk);
  }
  if (knots_are_points) return;

  // Z at the points: the natural cubic spline through the knot rows, with
  // second derivatives Gamma = L'^-1 at the interior knots (row i of L'^-1
  // from row i + 1: X_i = (e_i - l_i X_{i+1}) / Ld_i), 0 at the end knots.
  std::vector<double> t(nk);
  t[0] = s * knot[0];
  for (int j = 1; j < nk; ++j) t[j] = t[j - 1] + h[j - 1];
  std::vector<int> interval(p);  // knot j (0-based) starting the interval of each point
  for (int i = 0, j = 0; i < p; ++i) {
    const double u = s * knot[0] + f * (points[i] - xs);
    while (j < nk - 2 && u > t[j + 1]) ++j;
    interval[i] = j;
  }
  // Gamma rows of knots j and j + 1, swept from the last interval down.
  std::vector<double> gj(m, 0.0), gj1(m, 0.0);  // Gamma_j, Gamma_{j+1}
  auto gamma_row = [&](int k, std::vector<double>& out, const std::vector<double>& next) {
    // Gamma of knot k (0-based) from Gamma of knot k + 1; interior k = 1 ... nk-2.
    if (k <= 0 || k >= nk - 1) {
      std::fill(out.begin(), out.end(), 0.0);
      return;
    }
    const int i = k - 1;  // row i of L'^-1
    for (int c = 0; c < m; ++c) out[c] = ((c == i ? 1.0 : 0.0) - (i + 1 < m ? l[i] * next[c] : 0.0)) / Ld[i];
  };
  int cur = nk - 2;  // gj holds Gamma_cur, gj1 Gamma_{cur+1}
  std::fill(gj1.begin(), gj1.end(), 0.0);
  gamma_row(cur, gj, gj1);
  for (int i = p - 1; i >= 0; --i) {
    const int j = interval[i];
    while (cur > j) {
      std::swap(gj, gj1);
      --cur;
      gamma_row(cur, gj, gj1);
    }
    const double u = s * knot[0] + f * (points[i] - xs);
    const double* Zj = Z + std::int64_t(j) * m;
    const double* Zj1 = Zj + m;
    double* out = points + p + std::int64_t(i) * m;
    const double hj = t[j + 1] - t[j];
    if (points[i] == knot[j] && f == s) {
      std::copy(Zj, Zj + m, out);
    } else if (points[i] == knot[j + 1] && f == s) {
      std::copy(Zj1, Zj1 + m, out);
    } else if (u <= t[0]) {
      for (int c = 0; c < m; ++c) out[c] = ((t[1] - u) * Zj[c] + (u - t[0]) * Zj1[c]) / hj - (u - t[0]) * hj * gj1[c] / 6.0;
    } else if (u >= t[nk - 1]) {
      for (int c = 0; c < m; ++c)
        out[c] = ((t[nk - 1] - u) * Zj[c] + (u - t[nk - 2]) * Zj1[c]) / hj - (t[nk - 1] - u) * hj * gj[c] / 6.0;
    } else {
      const double a = u - t[j], b = t[j + 1] - u;
      for (int c = 0; c < m; ++c)
        out[c] = (a * Zj1[c] + b * Zj[c]) / hj - a * b / 6.0 * ((1.0 + a / hj) * gj1[c] + (1.0 + b / hj) * gj[c]);
    }
  }
}

}  // namespace

int spline_room_failures() { return room_failures; }

void spline(double* record, int& nvals, int& column, int& ncols, Int32Slots map, Int32Slots datapoints,
            double* rowwork, int& n, double* points, int& room, int& ncz, int& npoints, int* descriptor, int* ibv,
            int* jbv, double* splstp, double& dpmv, int& knots, int& nsppoints, double& scale, int& keepknots,
            int& gridmode, const double* userpoints, const char* name, int& channel, double* knotout, int& silent,
            int name_len) {
  ncz = 0;
  npoints = 0;
  const int kind = descriptor[0];
  const int count_in = descriptor[3];
  const int v = nvals == 2 ? 2 : 1;
  const bool from_records = column >= 1;
  const bool callback = knotout != nullptr && knotout[0] == 0.0;
  std::vector<double> datav;  // the distinct data values, one per data point (first coordinate)
  double xmin = 0.0, xmax = 0.0, tol = 1.0;
  int p = 0;

  if (!from_records) {
    // No covariate: the points are 1, 2, ..., -column.
    const int m = -column;
    if (std::int64_t(m) > room) {
      memory_overflow(ncz);
      return;
    }
    // The data-point list has room for n entries, one per record.
    for (int i = 0; i < m; ++i) {
      if (i < n) datapoints.set(i, i + 1);
      points[i] = i + 1.0;
      datav.push_back(i + 1.0);
    }
    p = m;
    xmin = 1.0;
    xmax = m;
  } else {
    // Rows: row i holds record n + 1 - i.
    const int second = kind == kDev ? descriptor[3] : column;
    for (int i = 1; i <= n; ++i) {
      const int rec = n + 1 - i;
      double* rw = rowwork + std::int64_t(i - 1) * v;
      if (callback) {
        int k = i - n - 1;
        rstore_(nullptr, nullptr, record, &k);
        rw[0] = column <= ncols ? record[column - 1] : dpmv;
        if (v == 2) rw[1] = second >= 1 && second <= ncols ? record[second - 1] : dpmv;
      } else {
        const double* r = record + std::int64_t(rec - 1) * ncols;
        rw[0] = column <= ncols ? r[column - 1] : dpmv;
        if (v == 2) rw[1] = second >= 1 && second <= ncols ? r[second - 1] : dpmv;
      }
      bool missing = rw[0] == dpmv || std::isnan(rw[0]);
      if (v == 2) missing = missing || rw[1] == dpmv || std::isnan(rw[1]);
      map.set(i - 1, missing ? 0 : -1);
    }
    std::vector<int> index(static_cast<size_t>(std::max(n, 1)));
    if (v == 1)
      sortd1(n, rowwork, index.data());
    else
      sortd2(n, rowwork, index.data());
    Int32Slots sorted = map + n;
    for (int i = 0; i < n; ++i) sorted.set(i, index[i]);
    auto row_missing = [&](int r) { return map.get(r - 1) == 0; };
    auto value = [&](int r, int c) { return rowwork[std::int64_t(r - 1) * v + c]; };
    // The last value per point sets the range (the sort key of the pairs).
    const int key = v - 1;
    int first = 0, last = 0;
    for (int i = 0; i < n; ++i)
      if (!row_missing(index[i])) {
        if (first == 0) first = i + 1;
        last = i + 1;
      }
    if (first == 0) {
      vprt_("RETURN 1\n");
      descriptor[3] = 0;
      return;
    }
    xmin = value(index[first - 1], key);
    xmax = value(index[last - 1], key);
    // Pairs equal in their second value may still differ in the first.
    bool spread = xmin < xmax;
    for (int i = first; v == 2 && !spread && i <= last; ++i)
      spread = !row_missing(index[i - 1]) && value(index[i - 1], 0) != value(index[first - 1], 0);
    if (!spread) {
      // All values equal: one point, every data row on it.
      points[0] = 0.0;
      npoints = 1;
      datapoints.set(0, 1);
      for (int i = 0; i < n; ++i)
        if (!row_missing(i + 1)) map.set(i, 1);
      descriptor[3] = 1;
      return;
    }
    const int which = std::min(-kind, 7);
    const double step = which >= 1 && which <= 10 ? splstp[which - 1] : 0.0;
    tol = std::min(0.5 * (xmax - xmin) * step, 0.5);
    if (!(tol >= 0.0)) tol = 0.0;
    const double h = kind == kDev || nsppoints < 2 ? xmax - xmin : (xmax - xmin) / (nsppoints - 1);

    if (v == 1) {
      // Own points and the points of the auxiliary range, ascending.
      const std::vector<double> own =
          descriptor[1] > 0 ? user_list(userpoints, descriptor[1], count_in) : std::vector<double>();
      const std::vector<double> aux =
          ibv != nullptr && ibv[0] == 1 ? user_list(userpoints, ibv[1], ibv[3]) : std::vector<double>();
      size_t io = 0, ia = 0;
      auto add_point = [&](double x) -> bool {
        if (std::int64_t(p) >= room) return false;
        points[p++] = x;
        return true;
      };
      double u;
      const double lowest = std::min(own.empty() ? xmin : own[0], aux.empty() ? xmin : aux[0]);
      if (lowest < xmin) {
        if (!add_point(lowest)) return memory_overflow(ncz);
        u = lowest;
      } else {
        u = xmin - h / 2.0;
      }
      int next = first;  // position in sorted order of the next data value
      while (next <= last) {
        const double x = value(index[next - 1], 0);
        for (;;) {  // filler and user points before x
          while (ia < aux.size() && aux[ia] <= u + 1e-10) ++ia;
          while (io < own.size() && own[io] <= u + 1e-10) ++io;
          double cand;
          if (ia < aux.size()) {
            cand = aux[ia];
          } else {
            cand = u + 1e-10 + h;
            if (cand - h / 4.0 <= x && x < cand + h / 4.0) cand = x;
          }
          if (io < own.size() && own[io] < cand) cand = own[io];
          if (!(cand < x) || !(cand > u)) break;
          if (!add_point(cand)) return memory_overflow(ncz);
          u = cand;
        }
        // The data group from x: every value up to x + 1.95 tol.
        if (std::int64_t(p) >= room) return memory_overflow(ncz);
        const int pt = p + 1;
        double sum = 0.0;
        int count = 0;
        while (next <= last) {
          const int r = index[next - 1];
          if (!row_missing(r)) {
            const double xv = value(r, 0);
            if (xv > x + 1.95 * tol) break;
            map.set(r - 1, pt);
            sum += xv;
            ++count;
          }
          ++next;
        }
        points[p++] = sum / count;
        datapoints.set(static_cast<std::int64_t>(datav.size()), pt);
        datav.push_back(points[p - 1]);
        u = points[p - 1];
      }
      // User points above the last point.
      std::vector<double> rest(own);
      rest.insert(rest.end(), aux.begin(), aux.end());
      std::sort(rest.begin(), rest.end());
      for (double x : rest)
        if (x > points[p - 1] + 0.001 && !add_point(x)) return memory_overflow(ncz);
    } else {
      // Two values per point. The grid: the two coordinate ranges of the
      // auxiliary descriptors (points vector entries start .. start+count-1),
      // paired entry by entry in grid mode 1, else every entry of the first
      // with every entry of the second, the second varying slowest.
      std::vector<double> ga, gb;
      if (gridmode >= 0 && ibv != nullptr && jbv != nullptr && ibv[1] > 0 && jbv[1] > 0 && userpoints != nullptr) {
        ga.assign(userpoints + ibv[1] - 1, userpoints + ibv[1] - 1 + std::max(ibv[3], 0));
        gb.assign(userpoints + jbv[1] - 1, userpoints + jbv[1] - 1 + std::max(jbv[3], 0));
        if (gridmode == 0 && ga.size() == gb.size() && ga.size() > 30) {
          gridmode = 1;
        } else if (gridmode == 1 && ga.size() != gb.size()) {
          gridmode = 2;
        }
      }
      // Every grid pair may become a point of two reals.
      const std::int64_t ngrid = gridmode == 1 ? std::int64_t(std::min(ga.size(), gb.size()))
                                               : std::int64_t(ga.size()) * std::int64_t(gb.size());
      if (2 * ngrid > room) return memory_overflow(ncz);
      std::vector<std::pair<double, double>> grid;  // (first, second) coordinates
      grid.reserve(static_cast<size_t>(ngrid));
      if (gridmode == 1) {
        for (size_t k = 0; k < std::min(ga.size(), gb.size()); ++k) grid.push_back({ga[k], gb[k]});
      } else {
        for (double b : gb)
          for (double a : ga) grid.push_back({a, b});
      }
      // A range below the data lowers the minimum of its coordinate; the
      // second coordinate's range sets the merge tolerance.
      if (!gb.empty()) xmin = std::min(xmin, *std::min_element(gb.begin(), gb.end()));
      tol = std::min(0.5 * (xmax - xmin) * step, 0.5);
      if (!(tol >= 0.0)) tol = 0.0;
      const double ptol = tol > 0.0 ? 1.95 * tol : 1.95 * 0.001;

      // The grid pairs join the sorted data rows in the order of the pair
      // sort (second value, then first), a pair within 1e-10 of a row
      // following it.
      auto before = [](const std::pair<double, double>& g, double a, double b) {
        return g.second < b - 1e-10 || (std::abs(g.second - b) <= 1e-10 && g.first < a - 1e-10);
      };
      std::sort(grid.begin(), grid.end(),
                [](const auto& x, const auto& y) { return x.second < y.second || (x.second == y.second && x.first < y.first); });
      struct Entry {
        double a, b;
        int row;  // 0 for a grid pair
      };
      std::vector<Entry> list;
      list.reserve(static_cast<size_t>(last - first + 1) + grid.size());
      size_t ig = 0;
      for (int i = first; i <= last; ++i) {
        const int r = index[i - 1];
        if (row_missing(r)) continue;
        const double a = value(r, 0), b = value(r, 1);
        for (; ig < grid.size() && before(grid[ig], a, b); ++ig) list.push_back({grid[ig].first, grid[ig].second, 0});
        list.push_back({a, b, r});
      }
      for (; ig < grid.size(); ++ig) list.push_back({grid[ig].first, grid[ig].second, 0});

      // Distinct pairs: an entry joins the latest point whose first member
      // lies within the tolerance in both values; the point is the mean of
      // its members. Points are formed in ascending second value, so the
      // search stops at the first point below the window.
      std::vector<double> ra, rb, suma, sumb;  // first member and sums, by point
      std::vector<int> members;
      std::vector<char> carries;
      for (const Entry& e : list) {
        int found = 0;
        for (int q = static_cast<int>(ra.size()); q >= 1 && found == 0; --q) {
          if (e.b - rb[q - 1] > ptol) break;
          if (std::abs(ra[q - 1] - e.a) <= ptol && std::abs(rb[q - 1] - e.b) <= ptol) found = q;
        }
        if (found == 0) {
          if (2 * (std::int64_t(ra.size()) + 1) > room) return memory_overflow(ncz);
          ra.push_back(e.a);
          rb.push_back(e.b);
          suma.push_back(0.0);
          sumb.push_back(0.0);
          members.push_back(0);
          carries.push_back(0);
          found = static_cast<int>(ra.size());
        }
        suma[found - 1] += e.a;
        sumb[found - 1] += e.b;
        members[found - 1] += 1;
        if (e.row != 0) {
          map.set(e.row - 1, found);
          carries[found - 1] = 1;
        }
      }
      const int np = static_cast<int>(ra.size());
      for (int q = 0, k = 0; q < np; ++q) {
        points[2 * q] = suma[q] / members[q];
        points[2 * q + 1] = sumb[q] / members[q];
        if (carries[q]) datapoints.set(k++, q + 1);
      }
      npoints = np;
      descriptor[3] = npoints;
      return;
    }
  }
  npoints = p;

  if (kind == kSpl && from_records && p < n * v && silent == 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Spline: design points closer than %g have been merged.\n", 2.0 * tol);
    vprt_("%s", buf);
  }
  if (kind == kDev) {
    npoints = (p - v) / v + 1;
    descriptor[3] = npoints;
    return;
  }
  descriptor[3] = p;
  if (from_records) {
    // Row check: missing rows on no point, every other row on a point.
    bool bad = false;
    for (int i = 1; i <= n; ++i) {
      const int pt = map.get(i - 1);
      const double x = rowwork[std::int64_t(i - 1) * v];
      const bool missing = x == dpmv || std::isnan(x);
      char line[128];
      if (missing && pt != 0) {
        std::snprintf(line, sizeof line, " ExpectMV %d %d %g", i, pt, pt >= 1 && pt <= p ? points[pt - 1] : 0.0);
      } else if (!missing && (pt < 1 || pt > p)) {
        std::snprintf(line, sizeof line, " NotMV %d %d %g", i, 0, x);
      } else {
        continue;
      }
      bad = true;
      q7vchan_line(channel, line);
    }
    if (bad) {
      std::string text = "Failed to identify data points for ";
      text.append(name != nullptr ? std::string(name, static_cast<size_t>(std::max(name_len, 0))) : std::string());
      q7verror(text, 3);
    }
  }
  const int d = static_cast<int>(datav.size());

  if (kind == kPol || kind == kLeg) {
    const int degree = count_in;
    const int c = std::min<std::int64_t>(d, std::abs(std::int64_t(degree)) + 1);
    ncz = degree < 0 ? c - 1 : c;
    const int k0 = degree < 0 ? 1 : 0;
    if (std::int64_t(p) + std::int64_t(p) * ncz > room) return memory_overflow(ncz);
    if (c <= 1) {
      for (int j = 0; j < ncz; ++j) std::fill(points + p, points + 2 * std::int64_t(p), 1.0);
      return;
    }
    double* col = points + p;
    if (kind == kPol) {
      std::vector<double> q(p), w(static_cast<size_t>(p) + 2), u(p);
      for (int k = 0; k < c; ++k) {
        int fault = 0;
        gorpol(k, points, q.data(), w.data(), p, u.data(), fault);
        if (fault != 0 || !(std::abs(q[0]) > 0.0)) {
          ncz = 0;
          return;
        }
        if (k < k0) continue;
        const double s0 = std::abs(q[0]);
        for (int i = 0; i < p; ++i) col[i] = q[i] / s0;
        col += p;
      }
    } else {
      const double u1 = points[0], up = points[p - 1];
      for (int i = 0; i < p; ++i) {
        const double z = up > u1 ? 2.0 * (points[i] - u1) / (up - u1) - 1.0 : 0.0;
        double pk1 = 0.0, pk = 1.0;  // P_{k-1}, P_k
        for (int k = 0; k < c; ++k) {
          if (k >= k0) col[std::int64_t(k - k0) * p + i] = pk * double(std::sqrt(float(k) + 0.5f));
          const double next = ((2.0 * k + 1.0) * z * pk - k * pk1) / (k + 1.0);
          pk1 = pk;
          pk = next;
        }
      }
    }
    return;
  }
  if (kind == kSpl)
    spl_design(points, room, ncz, p, count_in, datav, descriptor, userpoints, xmin, xmax, from_records ? scale : 1.0,
               knots, keepknots, knotout);
}
