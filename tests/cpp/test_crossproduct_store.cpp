#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/ai/crossproduct_store.h"
#include "core/ai/spill_file.h"
#include "core/base/messages.h"
#include "fixtures.h"

using fixtures::CrossStore;
using fixtures::ScratchDir;

namespace {

// The equation-order area of neq equations: identity order, no singular
// marks.
struct OrderArea {
  std::vector<double> words;
  explicit OrderArea(int neq) : words(std::size_t(neq), 0.0) {
    for (int k = 1; k <= neq; ++k) slots().set(2 * (k - 1) + 1, k);
  }
  velmor::Int32Slots slots() { return velmor::Int32Slots(words.data()); }
};

bool exists(const std::string& path) { return !path.empty() && std::filesystem::exists(path); }

// Random additions into the lists of a store, mirrored in a dense sum.
struct Feeder {
  CrossStore& st;
  OrderArea order;
  std::mt19937 gen;
  double density;
  std::vector<std::vector<double>> sum;  // list k, element i at sum[k][i-1]
  std::vector<char> consumed;

  Feeder(CrossStore& s, std::uint32_t seed, double dens)
      : st(s), order(s.neq), gen(seed), density(dens),
        sum(std::size_t(s.neq) + 1, std::vector<double>(std::size_t(s.nwv), 0.0)),
        consumed(std::size_t(s.neq) + 1, 0) {}

  // One addition into a random list that is not consumed; the result of
  // q7vwvv.
  int step() {
    std::uniform_int_distribution<int> pick(1, st.neq);
    std::uniform_real_distribution<double> unif(0.5, 1.5), coin(0.0, 1.0);
    int k;
    do k = pick(gen);
    while (consumed[std::size_t(k)]);
    std::vector<double> v(std::size_t(st.nwv), 0.0);
    for (double& x : v)
      if (coin(gen) < density) x = coin(gen) < 0.5 ? -unif(gen) : unif(gen);
    const double scale = unif(gen);
    const int rc = st.add(k, scale, v, order.slots());
    if (rc == 0 && st.nfree >= 0)
      for (int i = 0; i < st.nwv; ++i) sum[std::size_t(k)][std::size_t(i)] += v[std::size_t(i)] * scale;
    return rc;
  }

  // Every list that is not consumed against its dense sum.
  void check(const std::string& where) {
    const std::string path = wv::tempwv().path();
    std::vector<double> z;
    for (int k = 1; k <= st.neq; ++k) {
      if (consumed[std::size_t(k)]) continue;
      const std::string why = st.read_back(k, path, z);
      ASSERT_EQ(why, "") << where;
      for (int i = 0; i < st.nwv; ++i) {
        const double want = sum[std::size_t(k)][std::size_t(i)];
        ASSERT_NEAR(z[std::size_t(i)], want, 1e-12 * std::max(1.0, std::fabs(want)))
            << where << ": list " << k << " element " << i + 1;
      }
    }
  }

  // Takes list k as the AI step does: its nodes after the head go back to
  // the free chain and the head is marked consumed.
  void consume(int k) {
    wv::Nodes nd = st.nodes();
    const std::int64_t first = nd.next(k);
    if (first > 0) {
      std::int64_t last = first, n = 1;
      while (nd.next(last) > 0) {
        last = nd.next(last);
        ++n;
      }
      nd.set_next(last, st.ifree);
      st.ifree = first;
      st.nfree += n;
    }
    nd.set_next(k, -1);
    consumed[std::size_t(k)] = 1;
  }
};

// The markers of every list in the file, record by record, as list
// numbers; a record ends at index 0 or after its last entry.
std::multiset<int> file_markers(const CrossStore& st, const std::string& path) {
  std::multiset<int> out;
  std::vector<double> vals;
  std::vector<std::int32_t> idx;
  for (std::int64_t r = 1; r <= st.records; ++r) {
    EXPECT_TRUE(st.file_record(path, r, vals, idx)) << "record " << r;
    for (int p = 0; p < st.nn && idx[std::size_t(p)] != 0; ++p)
      if (idx[std::size_t(p)] < 0) out.insert(-idx[std::size_t(p)]);
  }
  return out;
}

}  // namespace

// Lists built by many additions read back as the dense sums: in memory,
// and with a store so small that lists move to the scratch file, gather
// continuation chains and are merged back, record sizes that lists fill
// exactly among them.
TEST(CrossProductStore, ListsReadBackAsTheDenseSums) {
  struct Case {
    int neq, neqd, nwv, nn;
    std::int64_t spare;  // nodes beyond the heads and the chain's last node
    int adds;
    double density;
    bool spills;
  };
  const std::vector<Case> cases = {
      {30, 3, 5, 6800, 30 * 5, 400, 0.6, false},  // room for everything
      {60, 3, 4, 9, 40, 3000, 0.6, true},         // records of 9 entries, lists of up to 4
      {40, 2, 3, 6, 24, 2000, 1.0, true},          // full lists, two to a record, no terminator
      {50, 1, 6, 13, 60, 3000, 0.3, true},         // sparse lists
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("neq " + std::to_string(c.neq) + " nwv " + std::to_string(c.nwv) + " nn " + std::to_string(c.nn));
    ScratchDir scratch;
    CrossStore st(c.neq, c.neqd, c.nwv, c.neq + 1 + c.spare, c.nn);
    Feeder f(st, 17u + std::uint32_t(c.neq), c.density);
    for (int a = 0; a < c.adds; ++a) {
      ASSERT_EQ(f.step(), 0) << "add " << a << " fault " << st.ifault;
      ASSERT_EQ(st.ifault, 0);
      ASSERT_GE(st.nfree, 0) << "add " << a;
      ASSERT_LE(st.lx, st.maxlx);
      if (a % 97 == 0) f.check("add " + std::to_string(a));
    }
    f.check("end");
    if (!c.spills) {
      EXPECT_EQ(st.channel, -1);
      EXPECT_TRUE(scratch.spill_files().empty());
      continue;
    }
    EXPECT_GT(st.channel, 0);
    EXPECT_GT(st.records, 1);
    EXPECT_GT(scratch.trace_lines("In WVT: WVXP too big"), 0) << "no merge pass";
    for (const char* repair : {"NFREE ERROR", "Q7VWVT NV", " STOP: Q7VWVV", "WVT BUFF"})
      EXPECT_EQ(scratch.trace_lines(repair), 0) << repair;
    EXPECT_EQ(scratch.spill_files().size(), 1u);
    // Dense lists stay in memory, and every moved list is in the file once,
    // at the place its head names.
    for (int k = 1; k <= c.neqd; ++k) EXPECT_GE(st.nodes().key(k), 0) << k;
    std::multiset<int> moved;
    for (int k = 1; k <= c.neq; ++k)
      if (st.nodes().key(k) < 0) moved.insert(k);
    EXPECT_FALSE(moved.empty());
    EXPECT_EQ(file_markers(st, wv::tempwv().path()), moved);
  }
}

// Consumed lists vanish from the file at the next merge pass, and the
// others still read back whole.
TEST(CrossProductStore, ConsumedListsAreDroppedByTheMerge) {
  ScratchDir scratch;
  CrossStore st(50, 2, 4, 51 + 40, 9);
  Feeder f(st, 5u, 0.7);
  for (int a = 0; a < 1500; ++a) ASSERT_EQ(f.step(), 0);
  int moved = 0, in_memory = 0;
  for (int k = 3; k <= st.neq; k += 2) {
    const bool m = st.nodes().key(k) < 0;
    moved += m ? 1 : 0;
    in_memory += m ? 0 : 1;
    f.consume(k);
  }
  ASSERT_GT(moved, 5);
  const int merges = scratch.trace_lines("In WVT: WVXP too big");
  for (int a = 0; a < 3000; ++a) ASSERT_EQ(f.step(), 0);
  ASSERT_GT(scratch.trace_lines("In WVT: WVXP too big"), merges);
  f.check("after the merges");
  std::multiset<int> live;
  for (int k = 1; k <= st.neq; ++k)
    if (st.nodes().key(k) < 0 && !f.consumed[std::size_t(k)]) live.insert(k);
  EXPECT_EQ(file_markers(st, wv::tempwv().path()), live);
}

// Adding: a negligible scale does nothing (and never spills); the first
// element sits in the head; a smaller number goes in front and the head
// keeps the list.
TEST(CrossProductStore, AddingKeepsTheHeadAndSkipsNegligibleValues) {
  ScratchDir scratch;
  CrossStore st(4, 1, 3, 5 + 3, 6800);
  OrderArea order(4);
  ASSERT_EQ(st.add(2, 1e-16, {1.0, 2.0, 3.0}, order.slots()), 0);
  EXPECT_EQ(st.nodes().key(2), 0);
  EXPECT_EQ(st.channel, -1);  // the store is short (LX > MAXLX - 2 NWV), but nothing was added
  ASSERT_EQ(st.add(2, 2.0, {0.0, 0.0, 1.5}, order.slots()), 0);
  EXPECT_EQ(st.nodes().key(2), 3);
  EXPECT_EQ(st.nodes().value(2), 3.0);
  EXPECT_EQ(st.lx, 5);
  ASSERT_EQ(st.add(2, 1.0, {0.25, 1e-16, 1.0}, order.slots()), 0);
  EXPECT_EQ(st.nodes().key(2), 1);
  EXPECT_EQ(st.nodes().value(2), 0.25);
  EXPECT_EQ(st.lx, 6);
  std::vector<double> z;
  ASSERT_EQ(st.read_back(2, "", z), "");
  EXPECT_EQ(z, (std::vector<double>{0.25, 0.0, 4.0}));
}

// With no scratch file a store that runs short goes on while NWV nodes can
// be had and then reports no room; nothing is written anywhere.
TEST(CrossProductStore, WithoutScratchFileTheStoreRunsShort) {
  ScratchDir scratch;
  CrossStore st(20, 1, 4, 21 + 30, 9);
  st.channel = 0;
  Feeder f(st, 9u, 0.8);
  int a = 0;
  for (; a < 2000 && st.nfree >= 0; ++a) {
    ASSERT_EQ(f.step(), 0);
    if (st.nfree >= 0) {
      ASSERT_GE(st.obtainable(), 0);
    }
  }
  ASSERT_LT(st.nfree, 0) << "never ran short";
  EXPECT_EQ(st.ifault, 0);
  EXPECT_EQ(st.channel, 0);
  EXPECT_EQ(st.records, 0);
  EXPECT_TRUE(scratch.spill_files().empty());
  EXPECT_FALSE(wv::tempwv().is_open());
  f.check("short");  // what was added before is all there
}

// A scratch directory where no file can be made: no scratch file, a stored
// warning, and the store runs short as without one.
TEST(CrossProductStore, ScratchFileThatCannotBeMadeIsNoScratchFile) {
  ScratchDir scratch;
  const std::string missing = scratch.dir + "/no/such/dir";
  wv::set_scratch_dir(missing.c_str());
  q7vxer_reset();
  CrossStore st(20, 1, 4, 21 + 30, 9);
  Feeder f(st, 9u, 0.8);
  for (int a = 0; a < 2000 && st.nfree >= 0; ++a) ASSERT_EQ(f.step(), 0);
  EXPECT_LT(st.nfree, 0);
  EXPECT_EQ(st.channel, 0);
  EXPECT_EQ(st.ifault, 0);
  const auto stored = fixtures::stored_messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].level, 3);
  EXPECT_EQ(stored[0].text.rfind("The scratch file for the cross-products could not be created", 0), 0u)
      << stored[0].text;
  q7vxer_reset();
}

// A file that goes away under the store, or a record that cannot be read
// back, is fault 105, returned at once.
TEST(CrossProductStore, FailedReadOrWriteIsAFault) {
  {
    SCOPED_TRACE("file closed under the store");
    ScratchDir scratch;
    CrossStore st(60, 3, 4, 61 + 40, 9);
    Feeder f(st, 23u, 0.6);
    for (int a = 0; a < 3000 && st.channel <= 0; ++a) ASSERT_EQ(f.step(), 0);
    ASSERT_GT(st.channel, 0);
    wv::tempwv().close_and_remove();
    int rc = 0;
    for (int a = 0; a < 5000 && rc == 0; ++a) rc = f.step();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(st.ifault, wv::kReadBackFault);
  }
  {
    SCOPED_TRACE("record missing from the file");
    ScratchDir scratch;
    CrossStore st(6, 1, 2, 7 + 4, 4);
    OrderArea order(6);
    ASSERT_TRUE(wv::tempwv().open(4));
    st.channel = 1;
    st.records = 1;  // the merge pass reads record 1, which was never written
    EXPECT_EQ(st.spill(order.slots()), 1);
    EXPECT_EQ(st.ifault, wv::kReadBackFault);
  }
}

// Each open makes a new file under a new name and removes the one before;
// closing removes it, and so does the end of its owner.
TEST(SpillFile, FreshFileEveryOpenAndRemovedAfterwards) {
  ScratchDir scratch;
  std::string first, second;
  {
    wv::SpillFile f;
    ASSERT_TRUE(f.open(4));
    first = f.path();
    EXPECT_EQ(first.rfind(scratch.dir + "/TEMPWV_", 0), 0u);
    const double v[4] = {1.5, -2.0, 0.0, 3.0};
    const std::int32_t ix[4] = {-7, 2, 0, 0};
    ASSERT_TRUE(f.write_record(3, v, ix));
    double rv[4];
    std::int32_t ri[4];
    ASSERT_TRUE(f.read_record(3, rv, ri));
    EXPECT_EQ(std::vector<double>(rv, rv + 4), std::vector<double>(v, v + 4));
    EXPECT_EQ(std::vector<std::int32_t>(ri, ri + 4), std::vector<std::int32_t>(ix, ix + 4));
    EXPECT_EQ(std::filesystem::file_size(first), 3u * 12u * 4u);
    EXPECT_FALSE(f.read_record(4, rv, ri));  // beyond the end
    ASSERT_TRUE(f.open(4));
    second = f.path();
    EXPECT_NE(second, first);
    EXPECT_FALSE(exists(first));
    EXPECT_FALSE(f.read_record(3, rv, ri));  // the new file is empty
    EXPECT_TRUE(exists(second));
  }
  EXPECT_FALSE(exists(second));
  wv::tempwv().open(8);
  const std::string third = wv::tempwv().path();
  EXPECT_TRUE(exists(third));
  wv::tempwv().close_and_remove();
  EXPECT_FALSE(exists(third));
  EXPECT_FALSE(wv::tempwv().write_record(1, nullptr, nullptr));
}

namespace {

// fill_empty_list makes, node for node, the store q7vwvv makes of the same
// vectors added into empty lists, and declines where q7vwvv has more to do.
TEST(CrossproductStore, FillOfEmptyListsIsTheStoreOfAdditions) {
  const int neq = 30, nwv = 6;
  CrossStore a(neq, 4, nwv, 400, 64), b(neq, 4, nwv, 400, 64);
  OrderArea order(neq);
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> unif(-1.0, 1.0), coin(0.0, 1.0);
  for (int k = 1; k <= neq; k += 2) {
    std::vector<double> v(std::size_t(nwv), 0.0);
    for (double& x : v) x = coin(gen) < 0.6 ? unif(gen) : (coin(gen) < 0.5 ? 1e-16 : 0.0);
    ASSERT_EQ(a.add(k, 1.0, v, order.slots()), 0);
    ASSERT_TRUE(fill_empty_list(b.words.data(), b.lx, b.ifree, b.nfree, b.maxlx, k, v.data(), nwv));
  }
  EXPECT_EQ(a.lx, b.lx);
  EXPECT_EQ(a.words, b.words);
  // A list that holds elements, and a store near its end, are q7vwvv's.
  const std::vector<double> v(std::size_t(nwv), 0.5);
  EXPECT_FALSE(fill_empty_list(b.words.data(), b.lx, b.ifree, b.nfree, b.maxlx, 1, v.data(), nwv));
  std::int64_t lx = b.maxlx - 2 * nwv + 1;
  EXPECT_FALSE(fill_empty_list(b.words.data(), lx, b.ifree, b.nfree, b.maxlx, 2, v.data(), nwv));
  EXPECT_EQ(lx, b.maxlx - 2 * nwv + 1);
}

}  // namespace
