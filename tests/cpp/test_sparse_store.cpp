#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/linalg/sparse_store.h"
#include "fixtures.h"

using fixtures::SparseStore;

namespace {

// Inserts the columns of one row in ascending order as the equation builders
// do: the diagonal first when the row is empty, then one forward walk.
void add_row(SparseStore& st, int e, const std::map<int, double>& cols) {
  const std::int64_t h = st.header(e);
  if (st.next(h) == -1) q7vlld(st.val.data(), st.pairs(), st.lx, h, e, 0.0);
  std::int64_t k = h;
  for (const auto& [c, v] : cols) ASSERT_EQ(q7vlli(st.val.data(), st.pairs(), st.lx, k, c, v), 0);
}

struct Block {
  int e;
  std::int64_t top, bottom;  // highest and lowest node
  std::vector<std::pair<int, double>> entries;  // ascending keys
};

}  // namespace

TEST(SparseStore, InsertEdgeCases) {
  SparseStore st(5, 2, 100);  // rows 3, 4, 5 at headers 1, 2, 3
  // An empty row and a column above 1: the walk leaves the row.
  std::int64_t k = 1;
  EXPECT_EQ(q7vlli(st.val.data(), st.pairs(), st.lx, k, 3, 1.0), 1);
  EXPECT_EQ(k, -1);
  // Column 1 at the header adds to the header's value.
  k = 1;
  EXPECT_EQ(q7vlli(st.val.data(), st.pairs(), st.lx, k, 1, 2.5), 0);
  EXPECT_EQ(st.value(1), 2.5);
  EXPECT_EQ(k, -1);
  // Row 5: diagonal, then column 2 between the header and the diagonal.
  q7vlld(st.val.data(), st.pairs(), st.lx, 3, 5, 4.0);
  EXPECT_EQ(st.lx, 4);
  k = 3;
  EXPECT_EQ(q7vlli(st.val.data(), st.pairs(), st.lx, k, 2, 1.5), 0);
  EXPECT_EQ(st.lx, 5);
  EXPECT_EQ(k, 5);  // continue from the node holding the diagonal now
  EXPECT_EQ(st.next(3), 4);  // header unchanged, node 4 reused for column 2
  EXPECT_EQ(st.key(4), 2);
  // An existing column adds and moves k to its successor.
  k = 3;
  EXPECT_EQ(q7vlli(st.val.data(), st.pairs(), st.lx, k, 2, 0.5), 0);
  EXPECT_EQ(st.value(4), 2.0);
  EXPECT_EQ(k, 5);
  EXPECT_EQ(st.check_row(5), "");
  // Diagonal positions.
  EXPECT_EQ(q7vxii(2, st.pairs(), nullptr, 2, 3), 3);  // dense: i(i+1)/2
  EXPECT_EQ(q7vxii(4, st.pairs(), nullptr, 2, 3), 0);  // empty row
  EXPECT_EQ(q7vxii(5, st.pairs(), nullptr, 2, 3), 5 + 3);
  EXPECT_EQ(q7vxii(65536, st.pairs(), nullptr, 70000, 0), std::int64_t(65536) * 65537 / 2);
}

TEST(SparseStore, GatherAndLookUp) {
  SparseStore st(6, 1, 60);
  add_row(st, 6, {{1, 0.5}, {3, 2.0}, {6, 9.0}});
  add_row(st, 4, {{2, 1.0}, {4, 3.0}});
  std::int64_t mark = st.maxlx, start = -1;
  int ifail = 0;
  // An empty row: nothing gathered.
  EXPECT_EQ(q7vxil(st.val.data(), st.pairs(), st.lx, mark, 1, 6, start, 5, 0, ifail, 19), 0.0);
  EXPECT_EQ(mark, st.maxlx);
  EXPECT_EQ(ifail, 0);
  const std::int64_t lx_before = st.lx;
  EXPECT_EQ(q7vxil(st.val.data(), st.pairs(), st.lx, mark, 1, 6, start, 6, 0, ifail, 19), 9.0);
  EXPECT_EQ(ifail, 0);
  EXPECT_EQ(start, 60);
  EXPECT_EQ(mark, 57);
  EXPECT_EQ(st.key(60), 1);
  EXPECT_EQ(st.key(59), 3);
  EXPECT_EQ(st.key(58), 6);
  EXPECT_EQ(st.value(59), 2.0);
  EXPECT_LE(st.lx, lx_before);
  // Look-ups of ascending columns scan the block once.
  std::int64_t k = start;
  EXPECT_EQ(q7vxij(st.val.data(), st.pairs(), k, 1, ifail), 0.5);
  EXPECT_EQ(k, 59);
  EXPECT_EQ(q7vxij(st.val.data(), st.pairs(), k, 2, ifail), 0.0);  // absent: key 3 met
  EXPECT_EQ(k, 59);
  EXPECT_EQ(q7vxij(st.val.data(), st.pairs(), k, 3, ifail), 2.0);
  EXPECT_EQ(q7vxij(st.val.data(), st.pairs(), k, 6, ifail), 9.0);
  EXPECT_EQ(ifail, 0);
  k = 0;
  EXPECT_EQ(q7vxij(st.val.data(), st.pairs(), k, 1, ifail), 0.0);
  EXPECT_EQ(ifail, 2666);
  // Scanning to node 0: keys below the column all the way down.
  ifail = 0;
  k = 2;
  EXPECT_EQ(q7vxij(st.val.data(), st.pairs(), k, 50, ifail), 0.0);
  EXPECT_EQ(ifail, 2666);
  EXPECT_EQ(k, 2);
  // The linked area reaching into the factor region.
  ifail = 0;
  std::int64_t low_mark = st.lx - 1;
  EXPECT_EQ(q7vxil(st.val.data(), st.pairs(), st.lx, low_mark, 1, 6, start, 4, 0, ifail, 19), 0.0);
  EXPECT_EQ(ifail, 666);
}

TEST(SparseStore, GatherWithoutRoomFails) {
  SparseStore st(4, 1, 12);  // headers 1..3, LX 3
  add_row(st, 4, {{2, 1.0}, {3, 1.0}, {4, 1.0}});  // nodes 4..6
  std::int64_t mark = 7, start = 0;  // room for one node only
  int ifail = 0;
  EXPECT_EQ(q7vxil(st.val.data(), st.pairs(), st.lx, mark, 1, 4, start, 4, 0, ifail, 19), 0.0);
  EXPECT_EQ(ifail, 667);
  EXPECT_EQ(mark, 7);
  EXPECT_EQ(st.check_row(4), "");
}

TEST(SparseStore, RandomAgainstMapModel) {
  std::mt19937 rng(2024);
  int compactions_that_moved = 0, gathers_without_room = 0, gathers = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const int neqd = 1 + int(rng() % 4);
    const int neq = neqd + 10 + int(rng() % 40);
    const std::int64_t maxlx = (neq - neqd) + 150 + int(rng() % 400);
    SparseStore st(neq, neqd, maxlx);
    std::map<int, std::map<int, double>> model;  // live rows with entries (key 1 included)
    std::set<int> gathered;
    std::vector<Block> blocks;
    std::int64_t mark = maxlx;

    auto check_all = [&](const char* step) {
      SCOPED_TRACE(step);
      std::vector<int> seen(static_cast<size_t>(maxlx) + 1, 0);
      for (int e = neqd + 1; e <= neq; ++e) {
        if (gathered.count(e)) continue;
        ASSERT_EQ(st.check_row(e), "");
        const auto r = st.row(e);
        const auto it = model.find(e);
        if (it == model.end()) {
          ASSERT_EQ(st.next(st.header(e)), -1) << e;
          ASSERT_EQ(q7vxii(e, st.pairs(), nullptr, neqd, 0), 0);
          continue;
        }
        ASSERT_EQ(r.size(), it->second.size()) << e;
        size_t q = 0;
        for (const auto& [c, v] : it->second) {
          ASSERT_EQ(r[q].key, c) << e;
          ASSERT_EQ(r[q].value, v) << e;
          if (q > 0) seen[size_t(r[q].node)]++;
          ++q;
        }
        ASSERT_EQ(q7vxii(e, st.pairs(), nullptr, neqd, 7), r.back().node + 7);
      }
      // Every node of the linked area beyond the headers is in exactly one
      // row or free.
      for (std::int64_t n = neq - neqd + 1; n <= st.lx; ++n)
        ASSERT_TRUE(seen[size_t(n)] == 1 || (seen[size_t(n)] == 0 && st.key(n) == 0)) << n;
      ASSERT_LE(st.lx, mark);
      // Gathered blocks are never touched again.
      for (const Block& b : blocks) {
        size_t q = 0;
        for (std::int64_t n = b.top; n >= b.bottom; --n, ++q) {
          ASSERT_EQ(st.key(n), b.entries[q].first);
          ASSERT_EQ(st.value(n), b.entries[q].second);
        }
      }
    };

    for (int step = 0; step < 120; ++step) {
      const int op = int(rng() % 10);
      if (op < 6) {
        // Insert a few ascending columns into a live row.
        const int e = neqd + 1 + int(rng() % unsigned(neq - neqd));
        if (gathered.count(e)) continue;
        if (st.lx + e + 1 >= mark) continue;
        std::map<int, double> cols;
        const int m = 1 + int(rng() % 5);
        for (int q = 0; q < m; ++q) cols[1 + int(rng() % unsigned(e))] += double(1 + rng() % 9);
        add_row(st, e, cols);
        auto& mr = model[e];
        if (mr.empty()) {
          mr[1] += 0.0;
          mr[e] += 0.0;
        }
        for (const auto& [c, v] : cols) mr[c] += v;
        check_all("insert");
      } else if (op < 8) {
        const std::int64_t lx0 = st.lx;
        const std::int64_t limit = st.lx - 5 + int(rng() % 10);
        const int full = q7vllp(st.val.data(), st.pairs(), st.lx, neqd, neq, limit, 1, 19);
        ASSERT_LE(st.lx, lx0);
        if (st.lx < lx0 - 1) ++compactions_that_moved;
        if (full == 1) {
          ASSERT_GE(st.lx, limit);
          for (std::int64_t n = neq - neqd + 1; n < st.lx; ++n) ASSERT_NE(st.key(n), 0) << "free slot left";
        }
        check_all("compact");
      } else {
        // Gather a non-empty live row into the factor region.
        std::vector<int> live;
        for (const auto& [e, r] : model) live.push_back(e);
        if (live.empty()) continue;
        const int e = live[rng() % live.size()];
        int ifail = 0;
        std::int64_t start = 0;
        const std::int64_t mark0 = mark;
        const double pivot =
            q7vxil(st.val.data(), st.pairs(), st.lx, mark, neqd, neq, start, e, 1, ifail, 19);
        if (ifail == 667) {
          ++gathers_without_room;
          ASSERT_EQ(mark, mark0);
          check_all("gather without room");
          continue;
        }
        ASSERT_EQ(ifail, 0);
        const auto& mr = model[e];
        ASSERT_EQ(pivot, mr.at(e));
        ASSERT_EQ(start, mark0);
        ASSERT_EQ(mark0 - mark, std::int64_t(mr.size()));
        Block b{e, mark0, mark + 1, {}};
        for (const auto& kv : mr) b.entries.push_back(kv);
        // Look-ups of every column in ascending order.
        std::int64_t k = start;
        for (int c = 1; c <= e; ++c) {
          const auto f = mr.find(c);
          ASSERT_EQ(q7vxij(st.val.data(), st.pairs(), k, c, ifail), f == mr.end() ? 0.0 : f->second);
        }
        ASSERT_EQ(ifail, 0);
        blocks.push_back(b);
        ++gathers;
        model.erase(e);
        gathered.insert(e);
        check_all("gather");
      }
    }
  }
  // The random walk reached every path.
  EXPECT_GT(compactions_that_moved, 0);
  EXPECT_GT(gathers_without_room, 0);
  EXPECT_GT(gathers, 0);
}

namespace {

// Builds the store of a random symmetric sparse matrix over equations
// 1..neq (column 1 the response) with rows neqd+1..neq linked; returns the
// lower-triangle entries per row.
std::map<int, std::map<int, double>> random_rows(SparseStore& st, std::mt19937& rng) {
  std::map<int, std::map<int, double>> rows;
  for (int e = st.neqd + 1; e <= st.neq; ++e) {
    std::map<int, double> cols;
    cols[1] = double(rng() % 5);
    cols[e] = 10.0 + double(rng() % 5);
    for (int q = 0; q < 3; ++q) {
      const int c = 2 + int(rng() % unsigned(e - 1));
      if (c < e) cols[c] = double(1 + rng() % 9);
    }
    add_row(st, e, cols);
    rows[e] = cols;
  }
  return rows;
}

}  // namespace

TEST(SparseStore, MoveEquationToEarlierPosition) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 40; ++trial) {
    const int neqd = 1 + int(rng() % 3);
    const int neq = neqd + 6 + int(rng() % 20);
    SparseStore st(neq, neqd, 4000);
    auto rows = random_rows(st, rng);
    // Eliminate (gather) positions neq down to b, then move b to t.
    const int b = neqd + 3 + int(rng() % unsigned(neq - neqd - 2));
    const int t = neqd + 1 + int(rng() % unsigned(b - neqd - 1));
    ASSERT_LT(t, b);
    std::int64_t mark = st.maxlx, start = 0;
    std::map<int, std::int64_t> block_top;
    int ifail = 0;
    for (int e = neq; e >= b; --e) {
      q7vxil(st.val.data(), st.pairs(), st.lx, mark, neqd, neq, start, e, 0, ifail, 19);
      ASSERT_EQ(ifail, 0);
      block_top[e] = start;
    }
    std::vector<double> order_words(static_cast<size_t>(neq) + 1);
    velmor::Int32Slots order(order_words.data());
    std::vector<double> reals(static_cast<size_t>(neq));
    for (int k = 1; k <= neq; ++k) {
      order.set(2 * (k - 1), -k);        // term codes stay
      order.set(2 * (k - 1) + 1, 100 + k);
      reals[size_t(k) - 1] = 0.5 * k;
    }
    const int rc = q7vxmp(st.val.data(), st.pairs(), st.lx, mark, neqd, start, b, t, st.maxlx,
                          order, reals.data());
    ASSERT_EQ(rc, 0);
    // New position of old position x.
    auto pi = [&](int x) { return x == b ? t : (x >= t && x < b) ? x + 1 : x; };
    std::map<int, std::map<int, double>> expect;  // new linked rows
    std::map<int, std::map<int, double>> expect_blocks;  // rows above b, renumbered keys
    for (const auto& [x, cols] : rows) {
      for (const auto& [c, v] : cols) {
        const int i = pi(x), j = pi(c);
        if (x > b) expect_blocks[x][j] = v;
        else if (j <= i) expect[i][j] = v;
        else expect[j][i] = v;
      }
    }
    for (int e = neqd + 1; e <= b; ++e) {
      SCOPED_TRACE(e);
      ASSERT_EQ(st.check_row(e), "");
      const auto r = st.row(e);
      const auto& ex = expect[e];
      ASSERT_EQ(r.size(), ex.size());
      size_t q = 0;
      for (const auto& [c, v] : ex) {
        EXPECT_EQ(r[q].key, c);
        EXPECT_EQ(r[q].value, v);
        ++q;
      }
    }
    for (const auto& [x, cols] : expect_blocks) {
      std::int64_t n = block_top[x];
      for (const auto& [c, v] : cols) {
        EXPECT_EQ(st.key(n), c) << "block " << x;
        EXPECT_EQ(st.value(n), v) << "block " << x;
        --n;
      }
    }
    for (int k = 1; k <= neq; ++k) {
      const int old = (k == t) ? b : (k > t && k <= b) ? k - 1 : k;
      EXPECT_EQ(order.get(2 * (k - 1) + 1), 100 + old);
      EXPECT_EQ(order.get(2 * (k - 1)), -k);
      EXPECT_EQ(reals[size_t(k) - 1], 0.5 * old);
    }
  }
}

TEST(SparseStore, MoveNeedsRoomBelowTheBlock) {
  SparseStore st(8, 1, 40);
  // Row 8 first, so that its nodes lie below the other rows' nodes.
  add_row(st, 8, {{1, 1.0}, {2, 1.5}, {3, 2.0}, {5, 3.0}, {6, 3.5}, {8, 4.0}});
  for (int e = 2; e <= 7; ++e) add_row(st, e, {{e, 1.0}});
  // Factor mark leaving room for a row of 8 entries: the row of 6 entries
  // is gathered, but relinking its 5 entries above LX would reach the block.
  std::int64_t mark = st.lx + 8, start = 0;
  int ifail = 0;
  q7vxil(st.val.data(), st.pairs(), st.lx, mark, 1, 8, start, 8, 0, ifail, 19);
  ASSERT_EQ(ifail, 0);
  ASSERT_EQ(mark, st.lx + 2);
  const std::vector<double> words = st.pair_words, vals = st.val;
  const std::int64_t lx = st.lx;
  std::vector<double> ow(9);
  // Relinking would write new nodes over the block being read.
  EXPECT_EQ(q7vxmp(st.val.data(), st.pairs(), st.lx, mark, 1, start, 8, 3, st.maxlx,
                   velmor::Int32Slots(ow.data()), nullptr),
            1);
  EXPECT_EQ(st.pair_words, words);
  EXPECT_EQ(st.val, vals);
  EXPECT_EQ(st.lx, lx);
  EXPECT_EQ(q7vxmp(st.val.data(), st.pairs(), st.lx, mark, 1, start, 8, 1, st.maxlx,
                   velmor::Int32Slots(ow.data()), nullptr),
            2);  // position 1 has no header
}

TEST(SparseStore, OrderAreaAndFills) {
  const int sizes[] = {2, 0, 3};
  const int tyfact[] = {5, 1, -999};
  std::vector<double> words(7);
  velmor::Int32Slots order(words.data());
  q7vmor(3, sizes, order, nullptr, tyfact);
  const int expect[] = {0, 1, 1, 2, 1, 3, -3, 4, -3, 5, -3, 6};
  for (int k = 0; k < 12; ++k) EXPECT_EQ(order.get(k), expect[k]) << k;

  double x[3] = {1, 2, 3};
  q7vzro(x, 0);
  q7vzro(x, -2);
  q7vzr8(x, std::int64_t(-1));
  EXPECT_EQ(x[0], 1);
  q7vzro(x, 2);
  EXPECT_EQ(x[1], 0);
  EXPECT_EQ(x[2], 3);
  q7vzr8(x, std::int64_t(3));
  EXPECT_EQ(x[2], 0);

  // One row of a 2 x 3 column-major matrix scattered by the index.
  const double src[] = {1, 10, 2, 20, 3, 30};
  int index[] = {2, 2, 9};  // entry outside 1..m is skipped
  double target[3] = {7, 7, 7};
  q7vemc(velmor::Int32Slots(index), 3, src, 2, target, 3);
  EXPECT_EQ(target[0], 0);
  EXPECT_EQ(target[1], 3);
  EXPECT_EQ(target[2], 0);
}

// Records adding to random rows of random stores: the adder, which takes
// long rows over into its table, leaves the nodes, links, values and LX of
// walks of q7vlli from the headers, byte for byte, and returns the same codes
// (a column above a row's diagonal leaves the row).
TEST(SparseStore, RowAdderMatchesWalks) {
  std::mt19937 rng(77);
  int taken_over = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const int neqd = 1 + int(rng() % 3);
    const int neq = neqd + 5 + int(rng() % (trial % 3 == 1 ? 30 : 400));
    const std::int64_t maxlx = 400000;
    SparseStore walked(neq, neqd, maxlx), added(neq, neqd, maxlx);
    const int records = 50 + int(rng() % 2000);
    // Some rows filled before the adder starts, as an earlier section does.
    for (int e = neqd + 1; e <= neq; ++e) {
      if (rng() % 3 != 0) continue;
      std::map<int, double> cols;
      for (int m = int(rng() % 20); m > 0; --m) cols[1 + int(rng() % e)] = double(int(rng() % 9)) - 4.0;
      add_row(walked, e, cols);
      add_row(added, e, cols);
    }
    std::vector<int> codes_walked, codes_added;
    {
      store::RowAdder adder(added.nodeval(), added.pairs(), added.lx, neq - neqd);
      for (int r = 0; r < records; ++r) {
        // Rows are few (a small factor whose rows grow long) or many.
        const int e = trial % 3 == 0 ? neq - int(rng() % 3) : neqd + 1 + int(rng() % (neq - neqd));
        std::set<int> cols;
        for (int m = 1 + int(rng() % 6); m > 0; --m) cols.insert(1 + int(rng() % e));
        if (rng() % 50 == 0) cols.insert(e + 1 + int(rng() % 3));  // beyond the diagonal
        const std::int64_t h = e - neqd;
        for (SparseStore* st : {&walked, &added})
          if (st->next(h) == -1) q7vlld(st->nodeval(), st->pairs(), st->lx, h, e, 0.0);
        std::int64_t k = h;
        adder.start(h);
        for (int c : cols) {
          const double v = std::ldexp(double(int(rng() % 2001) - 1000), -int(rng() % 40));
          codes_walked.push_back(q7vlli(walked.nodeval(), walked.pairs(), walked.lx, k, c, v));
          codes_added.push_back(adder.add(c, v));
          if (codes_walked.back() != 0) break;
        }
        ASSERT_EQ(walked.lx, added.lx);
      }
      adder.finish();
    }
    // A row of more than the adder's walk limit (64 nodes) was taken over.
    int longest = 0;
    for (int e = neqd + 1; e <= neq; ++e) {
      int nodes = 0;
      for (std::int64_t n = e - neqd; n > 0; n = added.next(n)) ++nodes;
      longest = std::max(longest, nodes);
    }
    taken_over += longest > 200;
    EXPECT_EQ(codes_walked, codes_added);
    ASSERT_EQ(walked.lx, added.lx);
    const std::size_t words = static_cast<std::size_t>(walked.lx) + 1;
    EXPECT_EQ(std::memcmp(walked.pair_words.data(), added.pair_words.data(), words * 8), 0) << "trial " << trial;
    EXPECT_EQ(std::memcmp(walked.val.data(), added.val.data(), words * 8), 0) << "trial " << trial;
    for (int e = neqd + 1; e <= neq; ++e) ASSERT_EQ(added.check_row(e), "");
  }
  EXPECT_GT(taken_over, 5);
}
