// Orthonormal polynomials and bisquare bases.
// Routines: gorpol, bisquare, bisqubasisfun, bisqucom.
#include "core/design/bases.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/messages.h"

namespace {
// Scales the new column q (sum of squares s) to unit length, keeping the
// unscaled values in u; a column that vanishes is fault 3.
bool normalise(double* q, double* u, int n, double s, double tiny, int& fault) {
  // The test is on the sum of squares, not the length, so a column shorter than about 0.001 counts
  // as vanished. On that path u is not written and q keeps its unscaled values.
  if (s - tiny <= 0.0) {
    fault = 3;
    return false;
  }
  const double len = std::sqrt(s);
  for (int i = 0; i < n; ++i) {
    u[i] = q[i];
    q[i] /= len;
  }
  return true;
}
}  // namespace

void gorpol(const int& k, const double* x, double* q, double* w, const int& n, double* u, int& fault) {
  if (k < 1) {
    if (n < 1) {
      fault = 0;
      return;
    }
    const double c = 1.0 / std::sqrt(double(n));
    // The constant 1/sqrt(n) gives the column unit length. It goes into w as well because degree 2
    // later reads w as the column two degrees back; degree 1 leaves w[0..n-1] alone.
    for (int i = 0; i < n; ++i) q[i] = w[i] = c;
    // No degree is formed until the points are known to be distinct.
    w[n] = 0.0;
    std::vector<double> sorted(x, x + n);
    std::sort(sorted.begin(), sorted.end());
    // Equal points end up side by side after the sort, so one pass finds them. The comparison is
    // exact: points that differ in the last bit count as distinct. On a match q and w are already
    // set, but u is not.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      fault = 2;
      return;
    }
    fault = 0;
    for (int i = 0; i < n; ++i) u[i] = 1.0;
    return;
  }
  const double tiny = double(1e-6f);
  // Degree 1 is built from x alone: the centred points are already orthogonal to the constant
  // column. The mean is kept in w[n + 1] for the higher degrees.
  if (k == 1) {
    double mean = 0.0;
    for (int i = 0; i < n; ++i) mean += x[i];
    if (n < 1) {
      w[n + 1] = 0.0;
      w[n] = 1.0;
      return;
    }
    mean /= n;
    w[n + 1] = mean;
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
      q[i] = x[i] - mean;
      s += q[i] * q[i];
    }
    // A single point (or points that centre to nothing) has no linear column.
    if (!normalise(q, u, n, s, tiny, fault)) return;
    w[n] = 1.0;
    return;
  }
  // w[n] is raised only after a column has been formed. If degree 2 vanishes, w[n] stays 1 and a
  // call for degree 3 ends here with fault 1.
  if (double(k) != w[n] + 1.0) {
    fault = 1;
    return;
  }
  if (n < 1) {
    fault = 3;
    return;
  }
  const double mean = w[n + 1];
  double a = 0.0, b = 0.0;
  // As q and w have unit length, a and b are the projections of d * q on the last two columns.
  // Taking them off below leaves the new column orthogonal to both. For x = 1, 2, 3 and k = 2, a
  // is 0 and b is 0.816; the new column is (0.236, -0.471, 0.236), with s = 1/3.
  for (int i = 0; i < n; ++i) {
    const double d = x[i] - mean;
    a += d * q[i] * q[i];
    b += d * q[i] * w[i];
  }
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    // The old w[i] must be saved before q[i] replaces it, since the recurrence needs both columns
    // at the same point.
    const double prev = w[i];
    w[i] = q[i];
    q[i] = (x[i] - mean - a) * q[i] - b * prev;
    s += q[i] * q[i];
  }
  if (!normalise(q, u, n, s, tiny, fault)) return;
  w[n] = double(k);
}

// One grid serves the whole program: a second call of bisquare replaces the layout that
// bisqubasisfun reads.
Bisqucom& bisqucom() {
  static Bisqucom grid;
  return grid;
}

namespace {

// Nearest integer, halves away from zero.
double round_away(double v) { return v >= 0.0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5); }

// Grid origin and line count of one coordinate with spacing s.
void grid_axis(double lo, double mean, double hi, double s, double& origin, std::int32_t& lines) {
  // The origin lies a whole number of spacings from the mean, so the mean falls on a grid
  // position. Line k stands at origin + k * s, and the origin itself is not a line. For lo 0, mean
  // 5, hi 10 and s = 4/3, t is -6 and the origin -3; the next step moves it to -1.667.
  const double t = round_away((lo - mean) / s - 2.0);
  origin = mean + t * s;
  if (origin + s < lo - s) origin += s;
  const double span = (hi - origin) / s + 2.0;
  // A span that is not a number, as with zero spacing, fails the test and gives no lines. In the
  // example above the span is 10.75, so 10 lines.
  lines = (span > 0.0 && span < 2147483647.0) ? std::int32_t(span) : 0;
  if (hi < origin + (lines - 1) * s) --lines;
}

void print_axis(const char* label, double lo, double mean, double hi, double origin, double s, int lines) {
  TraceLine line;
  line.text(" Bisquare design grid Min Mean Max of ").text(label).G(12, 5, lo).G(12, 5, mean).G(12, 5, hi);
  line.put(11);
  line.text(" points: ").I(5, lines);
  for (int k = 1; k <= lines && k <= 3; ++k) line.G(12, 5, origin + k * s);
  if (lines > 3) line.text(" ... ").G(12, 5, origin + lines * s);
  line.put(11);
  line.text(" Step 3 and Step 9 grids coincide at base grid point").I(5, ((lines - 1) % 9) / 2 + 1);
  line.put(11);
}

}  // namespace

void bisquare(int& count, const int* descriptor, const double* summaries) {
  if (descriptor[3] < 1) {
    count = 0;
    q7verror("Need X and Y coords for BISQUARE function", 3);
    return;
  }
  // Each column has four summary values. The first coordinate is counted from 0 and the second
  // from 1, hence the -1 on the second alone.
  const double* xs = summaries + 4 * std::int64_t(descriptor[2]);
  const double* ys = summaries + 4 * std::int64_t(descriptor[3] - 1);
  const double xmin = xs[0], xbar = xs[1], xmax = xs[2];
  const double ymin = ys[0], ybar = ys[1], ymax = ys[2];

  // Values above 100 lose trailing digits until they fit: 1234 becomes 123, then 12. Anything
  // below 5, zero and negatives included, becomes 15 divisions.
  int a = descriptor[1];
  while (a > 100) a /= 10;
  if (a < 5) a = 15;
  // Both axes share one spacing, taken from the sum of the two ranges: two ranges of 10 with 15
  // divisions give 4/3.
  const double s = ((xmax - xmin) + (ymax - ymin)) / a;

  Bisqucom& g = bisqucom();
  g.spacing = s;
  grid_axis(xmin, xbar, xmax, s, g.x0, g.nx);
  grid_axis(ymin, ybar, ymax, s, g.y0, g.ny);
  g.r1 = (1.5 * s) * (1.5 * s);
  g.r2 = (4.5 * s) * (4.5 * s);
  g.r3 = (13.5 * s) * (13.5 * s);
  g.xphase = 8 - ((g.nx - 1) % 9) / 2;
  g.yphase = 8 - ((g.ny - 1) % 9) / 2;
  const std::int32_t n2 = ((g.nx + 2) / 3) * ((g.ny + 2) / 3);
  const std::int32_t n3 = ((g.nx + 8) / 9) * ((g.ny + 8) / 9);
  g.base2 = g.nx * g.ny;
  g.base3 = g.base2 + n2;
  g.total = g.base3 + n3;
  count = g.total;

  print_axis("X", xmin, xbar, xmax, g.x0, s, g.nx);
  print_axis("Y", ymin, ybar, ymax, g.y0, s, g.ny);
  TraceLine line;
  line.text(" There are therefore").put(11);
  line.text(" Level 1 basis functions (").I(4, g.nx).text("x").I(4, g.ny).text(")").put(11);
  line.text(" Level 2 basis functions (").I(4, (g.nx + 2) / 3).text("x").I(4, (g.ny + 2) / 3).text(")").put(11);
  line.text(" Level 3 basis functions (").I(4, (g.nx + 8) / 9).text("x").I(4, (g.ny + 8) / 9).text("); Total").I(6, g.total);
  line.put(11);
  line.text(" although some may be null if there are no actual data points").put(11);
  line.text(" near the grid points.  The bisquare basis function is").put(11);
  line.text(" (1-(d/R)^2)^2 where d is the distance").put(11);
  line.text(" from the data point to the grid point, and R2 is (").G(12, 5, s).text("*r)^2").put(11);
  line.text(" and r is 1.5, 4.5 or 13.5 for level 1, 2 or 3 respectively.").put(11);
}

void bisqubasisfun(const double& x, const double& y, double* values) {
  Bisqucom& g = bisqucom();
  for (std::int32_t i = 0; i < g.total; ++i) values[i] = 0.0;
  if (g.nx <= 0) return;
  const double s = g.spacing;
  const std::int32_t ny3 = (g.ny + 2) / 3, ny9 = (g.ny + 8) / 9;
  for (std::int32_t k = 1; k <= g.nx; ++k) {
    const double dx = x - g.x0 - k * s;
    for (std::int32_t l = 1; l <= g.ny; ++l) {
      const double dy = y - g.y0 - l * s;
      const double d2 = dx * dx + dy * dy;
      g.last_d2 = d2;
      // The radii are nested, so a point outside one radius is outside the smaller ones too and
      // the remaining levels can be skipped. Nothing is lost at the edge, where the function is
      // zero.
      if (!(d2 < g.r3)) continue;
      if ((g.xphase + k) % 9 == 0 && (g.yphase + l) % 9 == 0) {
        const double f = 1.0 - d2 / g.r3;
        values[g.base3 + ny9 * ((k - 1) / 9) + (l - 1) / 9] = f * f;
      }
      if (!(d2 < g.r2)) continue;
      if ((g.xphase + k) % 3 == 0 && (g.yphase + l) % 3 == 0) {
        const double f = 1.0 - d2 / g.r2;
        values[g.base2 + ny3 * ((k - 1) / 3) + (l - 1) / 3] = f * f;
      }
      if (!(d2 < g.r1)) continue;
      const double f = 1.0 - d2 / g.r1;
      values[std::int64_t(k - 1) * g.ny + l - 1] = f * f;
    }
  }
}
