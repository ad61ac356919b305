#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "core/design/spline.h"

namespace {

// One call of spline on the covariate values x (one column, read directly),
// with room for the points and design values.
struct SplineCall {
  std::vector<double> x;
  int desc[4] = {-3, 0, 0, 0};
  int ibv[4] = {0, 0, 0, 0}, jbv[4] = {0, 0, 0, 0};
  std::vector<double> steps = std::vector<double>(10, 0.0), userpoints;
  int knots = 0, nsppoints = 0, column = 1;
  double scale = 0.0, knotout = -1.0, dpmv = -1e-37;
  int room = 20000, ncz = -99, npoints = -99;
  std::vector<int> ints;
  std::vector<double> rows, points;
  void run() {
    int n = static_cast<int>(x.size()), vals = 1, ncols = 1, keep = 0, grid = 0, channel = 6, silent = 0;
    ints.assign(3 * x.size() + 1, -7);
    rows.assign(x.size() + 1, 0.0);
    points.assign(static_cast<size_t>(room) + 1, 0.0);
    testbridge::clear_console();
    spline(x.data(), vals, column, ncols, velmor::Int32Slots(ints.data() + n), velmor::Int32Slots(ints.data()),
           rows.data(), n, points.data(), room, ncz, npoints, desc, ibv, jbv, steps.data(), dpmv, knots, nsppoints,
           scale, keep, grid, userpoints.empty() ? nullptr : userpoints.data(), "term", channel, &knotout, silent, 4);
  }
  int map(int row) const { return ints[x.size() + static_cast<size_t>(row) - 1]; }  // row from 1
};

}  // namespace

TEST(Spline, PointsMergeAndMap) {
  // 1, 1, 2, 3 with a large step: the first two merge, no filler point.
  SplineCall c;
  c.x = {1, 1, 2, 3};
  c.steps[2] = 1000.0;
  c.nsppoints = 2;
  c.run();
  EXPECT_EQ(c.npoints, 3);
  EXPECT_EQ(c.desc[3], 3);
  EXPECT_NE(testbridge::console().find("Spline: design points closer than 1 have been merged."), std::string::npos);
  // Rows hold the records from the last: row 1 is the value 3.
  EXPECT_EQ(c.map(1), 3);
  EXPECT_EQ(c.map(3), 1);
  EXPECT_EQ(c.map(4), 1);

  // A missing value maps to 0 and takes no part.
  SplineCall m;
  m.x = {2, -1e-37, 5, 3};
  m.run();
  EXPECT_EQ(m.npoints, 3);
  EXPECT_EQ(m.map(3), 0);
  EXPECT_EQ(m.points[0], 2.0);

  // No covariate: points 1 to 5, no merge message.
  SplineCall none;
  none.x = {0};
  none.column = -5;
  none.desc[0] = -5;
  none.run();
  EXPECT_EQ(none.npoints, 5);
  EXPECT_EQ(std::vector<double>(none.points.begin(), none.points.begin() + 5), (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(testbridge::console(), "");

  // Filler points over a gap wider than the spacing range / (points - 1).
  SplineCall f;
  f.x = {0, 0.1, 10};
  f.nsppoints = 11;
  f.desc[0] = -7;
  f.run();
  EXPECT_EQ(f.npoints, 12);  // 0, 0.1, the fillers 1.1, 2.1, ..., 9.1, then 10 of the data
  EXPECT_NEAR(f.points[2], 1.1, 1e-9);
  EXPECT_NEAR(f.points[10], 9.1, 1e-9);
  EXPECT_EQ(f.points[11], 10.0);
  EXPECT_EQ(f.map(1), 12);
}

TEST(Spline, KindsAndColumnCounts) {
  struct Case {
    const char* name;
    std::vector<double> x;
    int kind, count, knots, ncz, npoints;
  };
  const std::vector<Case> cases{
      {"dev, 7 values", {1, 2, 3, 4, 5, 6, 7, 3}, -5, 0, 0, 0, 7},
      {"pol degree 2 on 2 points", {1, 2, 1}, -7, 2, 0, 2, 2},
      {"pol degree -2 on 2 points", {1, 2, 1}, -7, -2, 0, 1, 2},
      {"leg degree 3", {0, 1, 2, 4, 8}, -13, 3, 0, 4, 5},
      {"spl with 2 knots", {0, 1, 2, 4, 8}, -3, 0, 2, 0, 5},
      {"spl, all values equal", {2, 2, 2}, -3, 0, 0, 0, 1},
      {"spl, 10 values as knots", {0, 1, 1.5, 2, 4, 4.5, 5, 7, 8, 9}, -3, 0, 0, 8, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SplineCall c;
    c.x = k.x;
    c.desc[0] = k.kind;
    c.desc[3] = k.count;
    c.knots = k.knots;
    c.run();
    EXPECT_EQ(c.ncz, k.ncz);
    EXPECT_EQ(c.npoints, k.npoints);
    EXPECT_EQ(c.desc[3], k.npoints);
    if (k.kind == -3 && k.ncz > 0) {
      // Q has zero column sums, and so has Z = Q (Q'Q)^-1 L.
      for (int j = 0; j < k.ncz; ++j) {
        double s = 0.0;
        for (int i = 0; i < k.npoints; ++i) s += c.points[k.npoints + i * k.ncz + j];
        EXPECT_NEAR(s, 0.0, 1e-12);
      }
    }
  }
  // All values missing: "RETURN 1", no points, no columns.
  SplineCall c;
  c.x = {-1e-37, -1e-37};
  c.run();
  EXPECT_EQ(c.npoints, 0);
  EXPECT_EQ(c.ncz, 0);
  EXPECT_NE(testbridge::console().find("RETURN 1"), std::string::npos);
}

TEST(Spline, UserKnotsAndRoom) {
  // Increasing user knots are the knots; the knot output receives them and
  // the knot rows of Z.
  SplineCall c;
  c.x = {0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9.5};
  c.userpoints = {0, 2, 4, 6, 8, 10};
  c.desc[1] = 1;  // own points from entry 2 on: 2, 4, 6, 8, 10
  c.desc[3] = 5;
  c.knotout = 100.0;
  std::vector<double> out(100, 0.0);
  out[0] = 100.0;
  {
    int n = 10, vals = 1, ncols = 1, keep = 0, grid = 0, channel = 6, silent = 1;
    std::vector<int> ints(31);
    std::vector<double> rows(11), points(20001);
    spline(c.x.data(), vals, c.column, ncols, velmor::Int32Slots(ints.data() + n), velmor::Int32Slots(ints.data()),
           rows.data(), n, points.data(), c.room, c.ncz, c.npoints, c.desc, c.ibv, c.jbv, c.steps.data(), c.dpmv,
           c.knots, c.nsppoints, c.scale, keep, grid, c.userpoints.data(), "term", channel, out.data(), silent, 4);
  }
  EXPECT_EQ(c.ncz, 3);
  EXPECT_EQ(c.desc[1], 1);
  EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 5), (std::vector<double>{2, 4, 6, 8, 10}));

  // Knots that do not increase are rejected and chosen from the data.
  SplineCall bad;
  bad.x = c.x;
  bad.userpoints = {0, 2, 6, 4, 8, 10};
  bad.desc[1] = 1;
  bad.desc[3] = 5;
  bad.run();
  EXPECT_EQ(bad.desc[1], 0);
  EXPECT_EQ(bad.ncz, 3);

  // Too little room for the design values: no columns, and the failure is
  // counted and printed.
  SplineCall small;
  small.x = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  small.room = 30;
  const int before = spline_room_failures();
  small.run();
  EXPECT_EQ(small.ncz, 0);
  EXPECT_EQ(spline_room_failures(), before + 1);
  EXPECT_NE(testbridge::console().find("Error: Memory overflow calculating designmatrix for spline"), std::string::npos);
}

TEST(Spline, RecordsThroughTheCallBack) {
  // Knot output 0.0: the records come through rstore_, column 2 of each.
  testbridge::records() = {{9, 3.0}, {9, 1.0}, {9, 2.0}, {9, 5.0}};
  double record[2] = {0, 0};
  int n = 4, vals = 1, column = 2, ncols = 2, keep = 0, grid = 0, channel = 6, silent = 1, room = 1000;
  int ncz = -1, npoints = -1, knots = 0, nsp = 0;
  int desc[4] = {-5, 0, 1, 0}, ibv[4] = {0, 0, 0, 0}, jbv[4] = {0, 0, 0, 0};
  std::vector<double> steps(10, 0.0), rows(5), points(1001);
  std::vector<int> ints(13);
  double dpmv = -1e-37, scale = 0.0, knotout = 0.0;
  spline(record, vals, column, ncols, velmor::Int32Slots(ints.data() + n), velmor::Int32Slots(ints.data()),
         rows.data(), n, points.data(), room, ncz, npoints, desc, ibv, jbv, steps.data(), dpmv, knots, nsp, scale, keep,
         grid, nullptr, "term", channel, &knotout, silent, 4);
  EXPECT_EQ(npoints, 4);
  EXPECT_EQ(std::vector<double>(points.begin(), points.begin() + 4), (std::vector<double>{1, 2, 3, 5}));
  // Row i is record n + 1 - i: rows 1..4 are the values 5, 2, 1, 3.
  EXPECT_EQ(std::vector<int>(ints.begin() + 4, ints.begin() + 8), (std::vector<int>{4, 2, 1, 3}));
  testbridge::records().clear();
}
