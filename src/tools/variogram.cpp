// Empirical semivariogram by direction and distance, or by lattice displacement.
// Routines: qelvgram_core, vgram_length, vgram_rows, theta.
#include "tools/variogram.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

// Direction of the vector (a, b) in degrees, counted from the positive a axis towards b. The
// arctangent covers only half the circle, so the signs choose the correction: (1, -1) gives -45 +
// 360 = 315 and (-1, -1) gives 45 + 180 = 225. A zero vector would give 270; sectors skips such
// pairs beforehand.
double theta(double a, double b) {
  if (a == 0) return b > 0 ? 90.0 : 270.0;
  // The rounded constant belongs to the results: exact pi would shift 45 degrees by about 0.000005
  // and could move a pair across a sector edge.
  double t = std::atan(b / a) * 180.0 / 3.141593;
  if (a >= 0 && b < 0) t += 360.0;
  if (a < 0) t += 180.0;
  return t;
}

// Length of the first strictly increasing run of x, which is the number of rows when x varies
// fastest: 1, 2, 3, 1, 2, 3 gives 3. For n of at least 1 the result is at least 1, so it can be
// divided by.
int vgram_rows(int n, const double* x) {
  for (int i = 0; i + 1 < n; ++i)
    if (x[i + 1] <= x[i]) return i + 1;
  return n;
}

namespace {

// Expects a complete grid stored column by column, with NaN in z for missing cells. L must be at
// least n for type 1 and 2n for type 2, as vgram_length ensures.
void lattice(const VgramInput& in, VgramResult& out, std::int64_t L) {
  const int n = in.n;
  out.first.assign(static_cast<size_t>(L), 0.0);
  out.second.assign(static_cast<size_t>(L), 0.0);
  out.gamma.assign(static_cast<size_t>(L), 0.0);
  out.np.assign(static_cast<size_t>(L), 0);
  // Leaves before the last point is read and before a division by zero rows.
  if (n < 1) return;
  const std::int64_t nr = vgram_rows(n, in.x);
  const std::int64_t nc = n / nr;
  // The spacing is taken as even, from the first and last point. With a single row the step stays
  // undivided, which has no effect because it is only multiplied by 0.
  double xstep = in.x[n - 1] - in.x[0];
  if (nr > 1) xstep /= static_cast<double>(nr - 1);
  double ystep = in.y[n - 1] - in.y[0];
  if (nc > 1) ystep /= static_cast<double>(nc - 1);
  std::vector<double> sum(static_cast<size_t>(L), 0.0);
  const double* z = in.z;
  // Adds one squared difference to an entry; a pair with a missing value counts neither in the sum
  // nor in np.
  auto pair = [&](std::int64_t idx, std::int64_t p1, std::int64_t p2) {
    const double a = z[p1], b = z[p2];
    if (std::isnan(a) || std::isnan(b)) return;
    out.np[static_cast<size_t>(idx)] += 1;
    sum[static_cast<size_t>(idx)] += (a - b) * (a - b);
  };
  if (in.type == 2) {
    for (std::int64_t dc = 0; dc < nc; ++dc)
      for (std::int64_t dr = 0; dr < nr; ++dr) {
        // The first n entries hold displacements where row and column grow together, the next n
        // those where the column falls as the row grows. With 4 rows and 3 columns, dc = 1 and dr
        // = 2 give 6 and 18. When dc or dr is 0, both halves collect the same pairs.
        const std::int64_t i1 = dc * nr + dr, i2 = n + dc * nr + dr;
        out.first[static_cast<size_t>(i1)] = static_cast<double>(dr) * xstep;
        out.second[static_cast<size_t>(i1)] = static_cast<double>(dc) * ystep;
        out.first[static_cast<size_t>(i2)] = static_cast<double>(dr) * xstep;
        out.second[static_cast<size_t>(i2)] = -static_cast<double>(dc) * ystep;
        for (std::int64_t c = 0; c < nc - dc; ++c)
          for (std::int64_t r = 0; r < nr - dr; ++r) {
            pair(i1, c * nr + r, (c + dc) * nr + r + dr);
            pair(i2, (c + dc) * nr + r, c * nr + r + dr);
          }
      }
  } else {
    // Visits each unordered pair once, by starting at the current cell. A cell is also paired with
    // itself, so entry 0 counts the observed cells and has gamma 0.
    for (std::int64_t c1 = 0; c1 < nc; ++c1)
      for (std::int64_t r1 = 0; r1 < nr; ++r1)
        for (std::int64_t c2 = c1; c2 < nc; ++c2)
          for (std::int64_t r2 = (c2 == c1 ? r1 : 0); r2 < nr; ++r2) {
            // The row difference loses its sign, so both diagonal directions share an entry: rows
            // 3 and 1 in neighbouring columns of 4 rows go to 4 * 1 + 2 = 6.
            const std::int64_t dc = c2 - c1, dr = r2 > r1 ? r2 - r1 : r1 - r2;
            const std::int64_t idx = nr * dc + dr;
            out.first[static_cast<size_t>(idx)] = static_cast<double>(dr) * xstep;
            out.second[static_cast<size_t>(idx)] = static_cast<double>(dc) * ystep;
            pair(idx, c1 * nr + r1, c2 * nr + r2);
          }
  }
  // Semivariance is half the mean squared difference: a single pair 1 and 3 gives 4 / 1 / 2 = 2.
  // Entries without pairs keep 0, to be told apart by np.
  for (std::int64_t k = 0; k < L; ++k)
    if (out.np[static_cast<size_t>(k)] > 0)
      out.gamma[static_cast<size_t>(k)] = sum[static_cast<size_t>(k)] / out.np[static_cast<size_t>(k)] / 2;
}

// For each angle, sums the pairs lying in its sector by distance class and appends one entry for
// each class that received pairs.
void sectors(const VgramInput& in, VgramResult& out) {
  const std::int64_t n = in.n;
  // Classes beyond the one of the largest distance hold no pair: the class
  // sums need room up to that class only, however many classes are asked.
  double reach = 0;
  for (std::int64_t i = 0; i + 1 < n; ++i)
    for (std::int64_t j = i + 1; j < n; ++j) {
      const double d = in.u[i * n - i * (i - 1) / 2 + (j - i)];
      if (std::isfinite(d)) reach = std::max(reach, std::floor(d / in.xlag) + 1);
    }
  // With a largest distance of 7.3 and xlag 2 the last class is 4, so a request for 100 classes is
  // cut to 4.
  const int nlag = static_cast<int>(std::min<double>(std::max(0, in.nlag), reach));
  std::vector<std::int64_t> count(static_cast<size_t>(nlag) + 1);
  std::vector<double> dsum(static_cast<size_t>(nlag) + 1), sq(static_cast<size_t>(nlag) + 1);
  for (int a = 0; a < in.na; ++a) {
    const double th = in.angle[a], w = in.angle_tol[a];
    const double half = (w + 1e-8) / 2;
    // A sector may straddle 0: angle 0 with width 30 runs from about 345 to 15. Then lo exceeds
    // hi, and inside accepts an angle that meets either bound.
    const double hi = std::fmod(th + half, 360.0);
    double lo = th - half;
    if (lo < 0) lo += 360.0;
    auto inside = [&](double t) { return lo <= hi ? (t >= lo && t <= hi) : (t >= lo || t <= hi); };
    int used = -1;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = i + 1; j < n; ++j) {
        const double dx = in.x[j] - in.x[i], dy = in.y[j] - in.y[i];
        // Coincident points have no direction and are left out.
        if (!(std::fabs(dx) >= 1e-10 || std::fabs(dy) >= 1e-10)) continue;
        // The order of the two points is arbitrary, so the opposite direction counts too: a pair
        // seen at 210 degrees also belongs to a sector around 30.
        const double t1 = theta(dx, dy), t2 = theta(in.x[i] - in.x[j], in.y[i] - in.y[j]);
        if (!inside(t1) && !inside(t2)) continue;
        // Distance of points i < j (one-based i+1, j+1) in the packed triangle.
        const std::int64_t pos = i * n - i * (i - 1) / 2 + (j - i);
        const double d = in.u[pos];
        const double q = std::floor(d / in.xlag) + 1;
        // Also drops NaN and infinite distances, and must come before the cast to int.
        if (!(q >= 0 && q <= nlag)) continue;
        const int k = static_cast<int>(q);
        const double centre = (k - 0.5) * in.xlag;
        // For xlag 2, distance 5 falls in class 3 with centre 5. A pair is tested against its own
        // class only, so a tolerance below half of xlag leaves gaps between classes, while a
        // larger one brings in no further pairs.
        if (!(centre - in.lag_tol <= d && d < centre + in.lag_tol)) continue;
        const double zi = in.z[i], zj = in.z[j];
        if (std::isnan(zi) || std::isnan(zj)) continue;
        count[static_cast<size_t>(k)] += 1;
        dsum[static_cast<size_t>(k)] += d;
        sq[static_cast<size_t>(k)] += (zi - zj) * (zi - zj);
        used = std::max(used, k);
      }
    for (int k = 0; k <= used; ++k) {
      const std::int64_t c = count[static_cast<size_t>(k)];
      if (c > 0) {
        out.first.push_back(th);
        out.second.push_back(dsum[static_cast<size_t>(k)] / c);
        out.gamma.push_back(sq[static_cast<size_t>(k)] / c / 2);
        // Counts are kept in 64 bits and capped here, since the result holds ints.
        out.np.push_back(static_cast<int>(std::min<std::int64_t>(c, 2147483647)));
      }
    }
    // The sums are reused, so they must be cleared before the next angle.
    std::fill(count.begin(), count.end(), 0);
    std::fill(dsum.begin(), dsum.end(), 0.0);
    std::fill(sq.begin(), sq.end(), 0.0);
  }
}

}  // namespace

// The entry code uses this length for its memory check and qelvgram_core for sizing, so both must
// keep calling it. For type 0 the real length depends on the data instead.
std::int64_t vgram_length(const VgramInput& in) {
  const std::int64_t n = std::max(0, in.n);
  // Widened before multiplying, so that many angles times many points cannot overflow int.
  const std::int64_t wide = std::int64_t(std::max(0, in.na)) * std::max<std::int64_t>(n, in.nlag);
  if (in.type == 2) return 2 * n;
  if (in.type == 1) return std::max(wide, n);  // one entry per lattice cell at least
  return wide;
}

void qelvgram_core(const VgramInput& in, VgramResult& out) {
  out = VgramResult();
  if (in.type == 0) {
    sectors(in, out);
  } else if (in.type == 1 || in.type == 2) {
    lattice(in, out, vgram_length(in));
  } else {
    // An unknown type is no error: it yields zeros, na times the larger of n and nlag, and thus
    // nothing when there are no angles.
    const std::int64_t wide = vgram_length(in);
    out.first.assign(static_cast<size_t>(wide), 0.0);
    out.second.assign(static_cast<size_t>(wide), 0.0);
    out.gamma.assign(static_cast<size_t>(wide), 0.0);
    out.np.assign(static_cast<size_t>(wide), 0);
  }
}
