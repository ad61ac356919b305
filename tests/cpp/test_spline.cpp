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

// Two values per point (a deviation term over pairs): the data pairs and the
// grid pairs of the two coordinate ranges are merged into distinct points.
// The expected points are built from the construction: each data centre with
// its jittered rows (and a grid pair on it) is one point at the mean of its
// members, each other grid pair a point of its own, ordered by their
// smallest member (second value, then first).
TEST(Spline, PairsAndGridPoints) {
  using Pair = std::pair<double, double>;  // (first, second)
  const std::vector<Pair> centres{{1, 10}, {2, 10}, {1, 15}, {3, 20}, {2, 15}};
  const std::vector<Pair> jitter{{0, 0}, {0.03, 0.01}, {-0.02, 0.02}};
  struct Case {
    const char* name;
    std::vector<double> ga, gb;
    int mode_in, mode_out;
    bool ranges;  // element 2 of both descriptors above 0
    double spread;  // first-value distance of an extra row from centre 1
    bool merges;    // whether that row joins centre 1
  };
  std::vector<double> many_a(31), many_b(31), thirty_a(30), thirty_b(30);
  for (int k = 0; k < 31; ++k) {
    many_a[k] = 1.0 + 0.1 * k;
    many_b[k] = 10.0 + 0.25 * k;  // (1, 10) and (2, 12.5), ... : the first is a centre
  }
  for (int k = 0; k < 30; ++k) {
    thirty_a[k] = 1.0 + 0.5 * k;
    thirty_b[k] = 10.0 + 0.5 * k;  // every centre but (3, 20) is a grid pair
  }
  const std::vector<Case> cases{
      // The second range reaches 0: the range of the second value doubles,
      // and so does the tolerance (0.1 instead of 0.05).
      {"mode 0, 3 x 2, every pair", {1, 2, 5}, {0, 15}, 0, 0, true, 0.14, true},
      {"mode 1, equal counts, entry by entry", {2, 4}, {10, 12}, 1, 1, true, 0.14, false},
      {"mode 1, counts differ: every pair", {2, 4}, {10, 12, 20}, 1, 2, true, 0.05, true},
      {"mode 0, 30 entries each: every pair", thirty_a, thirty_b, 0, 0, true, 0.05, true},
      {"mode 0, 31 entries each: entry by entry", many_a, many_b, 0, 1, true, 0.05, true},
      {"mode -1: no grid", {2, 4}, {10, 12}, -1, -1, true, 0.05, true},
      {"no second range: no grid", {2, 4}, {10, 12}, 0, 0, false, 0.05, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Records (first, second); one with a missing second value.
    std::vector<Pair> recs;
    std::vector<int> centre_of;  // per record, -1 missing, else its centre (or the extra row's)
    for (size_t c = 0; c < centres.size(); ++c)
      for (size_t j = 0; j < (c % 2 == 0 ? 3u : 2u); ++j) {
        recs.push_back({centres[c].first + jitter[j].first, centres[c].second + jitter[j].second});
        centre_of.push_back(int(c));
      }
    recs.push_back({7.0, -1e-37});
    centre_of.push_back(-1);
    recs.push_back({centres[0].first + k.spread, centres[0].second});
    centre_of.push_back(k.merges ? 0 : int(centres.size()));
    const int n = int(recs.size());
    std::vector<double> x;
    for (const Pair& r : recs) {
      x.push_back(r.first);
      x.push_back(r.second);
    }
    std::vector<double> userpoints(k.ga);
    userpoints.insert(userpoints.end(), k.gb.begin(), k.gb.end());
    int ibv[4] = {0, k.ranges ? 1 : 0, 0, int(k.ga.size())};
    int jbv[4] = {0, k.ranges ? int(k.ga.size()) + 1 : 0, 0, int(k.gb.size())};

    // The expected clusters: members by construction, grid pairs on a centre
    // joining it.
    std::vector<std::vector<Pair>> cl(centres.size() + 1);
    for (int r = 0; r < n; ++r)
      if (centre_of[r] >= 0) cl[size_t(centre_of[r])].push_back(recs[r]);
    std::vector<Pair> grid;
    if (k.ranges && k.mode_in >= 0) {
      if (k.mode_out == 1) {
        for (size_t j = 0; j < k.ga.size(); ++j) grid.push_back({k.ga[j], k.gb[j]});
      } else {
        for (double b : k.gb)
          for (double a : k.ga) grid.push_back({a, b});
      }
    }
    for (const Pair& g : grid) {
      auto on = std::find(centres.begin(), centres.end(), g);
      if (on != centres.end()) {
        cl[size_t(on - centres.begin())].push_back(g);
      } else {
        cl.push_back({g});
      }
    }
    std::vector<int> rank;  // clusters with members, by their smallest member
    for (size_t c = 0; c < cl.size(); ++c)
      if (!cl[c].empty()) rank.push_back(int(c));
    auto smallest = [&](int c) {
      Pair m = cl[size_t(c)][0];
      for (const Pair& v : cl[size_t(c)])
        if (v.second < m.second || (v.second == m.second && v.first < m.first)) m = v;
      return std::make_pair(m.second, m.first);
    };
    std::sort(rank.begin(), rank.end(), [&](int a, int b) { return smallest(a) < smallest(b); });

    int vals = 2, column = 1, ncols = 2, keep = 0, grid_mode = k.mode_in, channel = 6, silent = 0, room = 2000;
    int ncz = -1, npoints = -1, knots = 0, nsp = 0, nn = n;
    int desc[4] = {-5, 0, 0, 2};
    std::vector<double> steps(10, 0.0), rows(2 * size_t(n)), points(2001);
    steps[4] = 0.01;  // tolerance 0.5 x 10 x 0.01 = 0.05 over the data's second values
    std::vector<int> ints(3 * size_t(n));
    double dpmv = -1e-37, scale = 0.0, knotout = -1.0;
    spline(x.data(), vals, column, ncols, velmor::Int32Slots(ints.data() + n), velmor::Int32Slots(ints.data()),
           rows.data(), nn, points.data(), room, ncz, npoints, desc, ibv, jbv, steps.data(), dpmv, knots, nsp, scale,
           keep, grid_mode, userpoints.data(), "term", channel, &knotout, silent, 4);
    EXPECT_EQ(grid_mode, k.mode_out);
    EXPECT_EQ(ncz, 0);
    ASSERT_EQ(npoints, int(rank.size()));
    EXPECT_EQ(desc[3], npoints);
    std::vector<int> datapoints;
    for (int q = 0; q < npoints; ++q) {
      const auto& m = cl[size_t(rank[size_t(q)])];
      double sa = 0.0, sb = 0.0;
      for (const Pair& v : m) {
        sa += v.first;
        sb += v.second;
      }
      EXPECT_NEAR(points[2 * size_t(q)], sa / double(m.size()), 1e-12) << "point " << q + 1;
      EXPECT_NEAR(points[2 * size_t(q) + 1], sb / double(m.size()), 1e-12) << "point " << q + 1;
      if (rank[size_t(q)] <= int(centres.size())) datapoints.push_back(q + 1);
    }
    EXPECT_EQ(std::vector<int>(ints.begin(), ints.begin() + long(datapoints.size())), datapoints);
    // Row i holds record n + 1 - i.
    for (int i = 1; i <= n; ++i) {
      const int c = centre_of[size_t(n - i)];
      const int want = c < 0 ? 0 : int(std::find(rank.begin(), rank.end(), c) - rank.begin()) + 1;
      EXPECT_EQ(ints[size_t(n + i - 1)], want) << "row " << i;
    }
  }

  // Pairs that share their second value are distinct points all the same
  // (a tolerance of 0.001 then); only equal pairs make the single point.
  for (const auto& [x, want] : std::vector<std::pair<std::vector<double>, int>>{{{3, 5, 1, 5, 2, 5, 1, 5}, 3},
                                                                                  {{2, 5, 2, 5}, 1}}) {
    int n = int(x.size()) / 2, vals = 2, column = 1, ncols = 2, keep = 0, mode = 0, channel = 6, silent = 0;
    int room = 100, ncz = -1, npoints = -1, knots = 0, nsp = 0;
    int desc[4] = {-5, 0, 0, 2}, ibv[4] = {0, 0, 0, 0}, jbv[4] = {0, 0, 0, 0};
    std::vector<double> steps(10, 0.0), rows(2 * size_t(n)), points(101), xs(x);
    std::vector<int> ints(3 * size_t(n));
    double dpmv = -1e-37, scale = 0.0, knotout = -1.0;
    spline(xs.data(), vals, column, ncols, velmor::Int32Slots(ints.data() + n), velmor::Int32Slots(ints.data()),
           rows.data(), n, points.data(), room, ncz, npoints, desc, ibv, jbv, steps.data(), dpmv, knots, nsp, scale,
           keep, mode, nullptr, "term", channel, &knotout, silent, 4);
    EXPECT_EQ(npoints, want);
    if (want == 3) {
      EXPECT_EQ(std::vector<double>(points.begin(), points.begin() + 6), (std::vector<double>{1, 5, 2, 5, 3, 5}));
      // Rows from the last record: (1, 5), (2, 5), (1, 5), (3, 5).
      EXPECT_EQ(std::vector<int>(ints.begin() + n, ints.begin() + 2 * n), (std::vector<int>{1, 2, 1, 3}));
    }
  }
}
