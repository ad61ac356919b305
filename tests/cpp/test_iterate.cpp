// One iteration of the core on small models, checked against dense REML
// computations, and the pieces of the iteration frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bridge_stub.h"
#include "core/base/fault_codes.h"
#include "core/ai/spill_file.h"
#include "core/base/interrupt.h"
#include "core/iterate/iteration.h"
#include "core/iterate/log_likelihood.h"
#include "core/iterate/saved_order.h"
#include "core/iterate/scratch_file.h"
#include "core/iterate/work_layout.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::IterationCase;

namespace {

// mu, a factor A of 3 levels, a covariate x and (ratio > 0) a random factor
// U of 4 levels on n records; equations: 1 response, 2 mu, 3-5 A, 6 x, 7-10 U.
// The records listed in `missing` (counted from 0) have the missing code as
// response; with `impute` a fixed missing-response factor (one equation
// per missing record, after the others, coded -1) carries them and control
// slot 14 says so.
struct Model {
  IterationCase c;
  std::vector<double> y, x;
  std::vector<int> a, u;
  int n = 0;
  std::vector<bool> miss;
  Model(int records, double ratio, int neqd, const std::vector<int>& missing = {}, bool impute = false,
        std::uint32_t seed = 7)
      : n(records), miss(std::size_t(records), false) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    c.term(1, 0.0);
    c.term(3, 0.0);
    c.term(1, 0.0);
    if (ratio > 0) c.term(4, ratio);
    const int mv0 = c.neq + 1;  // first equation of the missing-response factor
    if (impute) c.term(int(missing.size()), 0.0);
    for (int r : missing) miss[std::size_t(r)] = true;
    int q = 0;
    for (int r = 0; r < n; ++r) {
      a.push_back(r % 3);
      u.push_back((r * 7 + r / 3) % 4);
      x.push_back(0.3 * r + nd(gen));
      y.push_back(2.0 + 0.5 * a.back() + 0.8 * x.back() + (ratio > 0 ? 0.9 * (u.back() - 1.5) : 0.0) + nd(gen));
      std::vector<std::pair<int, double>> row{{1, miss[r] ? c.dpmv : y.back()}, {2, 1.0}, {3 + a.back(), 1.0},
                                              {6, x.back()}};
      if (ratio > 0) row.push_back({7 + u.back(), 1.0});
      if (impute && miss[r]) row.push_back({mv0 + q++, -1.0});
      c.rows.add(row);
    }
    c.neqd = neqd;
    c.finish(1.0);
    if (impute) c.aiopt[13] = 1;
  }
};

struct Reml {
  double loglik, sigma2, ypy;
  int nu;
  std::vector<double> beta, blup;
};

// Dense REML at ratio g with the fixed columns `keep` (equation numbers),
// on the records whose response is not missing.
Reml dense_reml(const Model& m, double g, const std::vector<int>& keep) {
  std::vector<int> rec;  // the records used, counted from 1
  for (int r = 1; r <= m.n; ++r)
    if (!m.miss[std::size_t(r - 1)]) rec.push_back(r);
  const int n = int(rec.size()), p = int(keep.size());
  auto U = [&](int i) { return m.u[rec[i - 1] - 1]; };
  auto Y = [&](int i) { return m.y[rec[i - 1] - 1]; };
  Dense H = fixtures::identity(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      if (g > 0 && U(i) == U(j)) H(i, j) += g;
  Dense Hi = fixtures::inverse(H);
  auto X = [&](int i, int k) {  // i, k from 1
    const int e = keep[k - 1], r = rec[i - 1];
    if (e == 2) return 1.0;
    if (e >= 3 && e <= 5) return m.a[r - 1] == e - 3 ? 1.0 : 0.0;
    return m.x[r - 1];
  };
  Dense XtHiX(p);
  std::vector<double> XtHiy(p, 0.0), Hiy(n, 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) Hiy[i - 1] += Hi(i, j) * Y(j);
  for (int k = 1; k <= p; ++k) {
    for (int i = 1; i <= n; ++i) XtHiy[k - 1] += X(i, k) * Hiy[i - 1];
    for (int l = 1; l <= p; ++l) {
      double s = 0;
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) s += X(i, k) * Hi(i, j) * X(j, l);
      XtHiX(k, l) = s;
    }
  }
  Dense C = fixtures::inverse(XtHiX);
  Reml out;
  out.beta.assign(p, 0.0);
  for (int k = 1; k <= p; ++k)
    for (int l = 1; l <= p; ++l) out.beta[k - 1] += C(k, l) * XtHiy[l - 1];
  std::vector<double> e(n);
  for (int i = 1; i <= n; ++i) {
    double f = 0;
    for (int k = 1; k <= p; ++k) f += X(i, k) * out.beta[k - 1];
    e[i - 1] = Y(i) - f;
  }
  std::vector<double> Hie(n, 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) Hie[i - 1] += Hi(i, j) * e[j - 1];
  out.ypy = 0;
  for (int i = 0; i < n; ++i) out.ypy += e[i] * Hie[i];
  out.blup.assign(4, 0.0);
  for (int i = 1; i <= n; ++i)
    if (g > 0) out.blup[U(i)] += g * Hie[i - 1];
  out.nu = n - p;
  out.sigma2 = out.ypy / out.nu;
  out.loglik = -0.5 * (fixtures::cholesky_logdet(H) + fixtures::cholesky_logdet(XtHiX) +
                       out.nu * std::log(out.sigma2) + out.nu);
  return out;
}

// The fixed equation that came back aliased (solution exactly 0), or 0.
int aliased(const IterationCase& c) {
  int found = 0;
  for (int e = 2; e <= 6; ++e)
    if (c.coefficients[e - 1] == 0.0) found = found ? -1 : e;
  return found;
}

// The fixed equations 2 to 6 but the aliased one: the columns of the dense
// reference.
std::vector<int> estimable(const IterationCase& c) {
  const int al = aliased(c);
  std::vector<int> keep;
  for (int e = 2; e <= 6; ++e)
    if (e != al) keep.push_back(e);
  return keep;
}

}  // namespace

TEST(Iteration, RemlOfRandomEffectsModelAtFixedRatio) {
  for (int neqd : {1, 6}) {
    SCOPED_TRACE(neqd);
    Model m(30, 0.7, neqd);
    m.c.aiopt[4] = 3;  // stop once the AI matrix is formed, before the update
    m.c.run(400000);
    ASSERT_EQ(m.c.ifault, 0);
    const int al = aliased(m.c);
    ASSERT_TRUE(al >= 2 && al <= 5) << "mu or one level of A is aliased";
    const std::vector<int> keep = estimable(m.c);
    const Reml ref = dense_reml(m, 0.7, keep);
    EXPECT_EQ(m.c.nedf, ref.nu);
    EXPECT_NEAR(m.c.sigma2, ref.sigma2, 1e-10 * ref.sigma2);
    EXPECT_NEAR(m.c.loglik, ref.loglik, 1e-9 * std::fabs(ref.loglik));
    for (std::size_t k = 0; k < keep.size(); ++k) EXPECT_NEAR(m.c.coefficients[keep[k] - 1], ref.beta[k], 1e-9);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(m.c.coefficients[6 + j], ref.blup[j], 1e-9);
    // The update has not run: parameters unchanged; the scale parameter and
    // the random term have working variates and an AI matrix of positive
    // diagonal (its values are checked against dense computations in R).
    EXPECT_EQ(m.c.gamma[3], 0.7);
    EXPECT_EQ(m.c.gamma[4], 1.0);
    EXPECT_EQ(m.c.nwv, 2);
    EXPECT_GT(m.c.ai[0], 0.0);
    EXPECT_GT(m.c.ai[2], 0.0);
    // Residuals of the records.
    for (int r = 0; r < m.n; ++r) {
      double f = 0;
      for (const auto& [e, v] : m.c.rows.rows[r])
        if (e >= 2) f += v * m.c.coefficients[e - 1];
      EXPECT_NEAR(m.c.residuals[r], m.y[r] - f, 1e-12);
    }
  }
}

TEST(Iteration, FixedEffectsModelMatchesLeastSquares) {
  Model m(25, 0.0, 6);
  m.c.run(400000);
  ASSERT_EQ(m.c.ifault, 0);
  const std::vector<int> keep = estimable(m.c);
  const Reml ref = dense_reml(m, 0.0, keep);
  EXPECT_EQ(m.c.nedf, 25 - 4);
  EXPECT_NEAR(m.c.sigma2, ref.sigma2, 1e-10 * ref.sigma2);
  EXPECT_NEAR(m.c.loglik, ref.loglik, 1e-9 * std::fabs(ref.loglik));
  EXPECT_EQ(m.c.nwv, 1);
}

// Records with a missing response: the fit is REML on the other records,
// for one and for several missing responses, with and without a random
// term; their residuals keep the missing code. Imputed through a fixed
// missing-response factor the fit is the same, and the factor's solutions
// are the fitted values of those records.
TEST(Iteration, MissingResponsesTakeNoPart) {
  for (double ratio : {0.0, 0.7}) {
    for (const std::vector<int>& missing : {std::vector<int>{4}, std::vector<int>{0, 7, 13, 22}}) {
      for (bool impute : {false, true}) {
        SCOPED_TRACE(testing::Message() << "ratio " << ratio << " missing " << missing.size() << " impute " << impute);
        Model m(30, ratio, 6, missing, impute);
        m.c.run(400000);
        ASSERT_EQ(m.c.ifault, 0);
        const int al = aliased(m.c);
        ASSERT_TRUE(al >= 2 && al <= 5);
        std::vector<int> keep;
        for (int e = 2; e <= 6; ++e)
          if (e != al) keep.push_back(e);
        const Reml ref = dense_reml(m, ratio, keep);
        EXPECT_EQ(m.c.nedf, ref.nu);
        EXPECT_NEAR(m.c.sigma2, ref.sigma2, 1e-10 * ref.sigma2);
        EXPECT_NEAR(m.c.loglik, ref.loglik, 1e-9 * std::fabs(ref.loglik));
        for (std::size_t k = 0; k < keep.size(); ++k) EXPECT_NEAR(m.c.coefficients[keep[k] - 1], ref.beta[k], 1e-9);
        if (ratio > 0) {
          for (int j = 0; j < 4; ++j) EXPECT_NEAR(m.c.coefficients[6 + j], ref.blup[j], 1e-9);
        }
        const int mv0 = ratio > 0 ? 11 : 7;
        int q = 0;
        for (int r = 0; r < m.n; ++r) {
          double f = 0;
          for (const auto& [e, v] : m.c.rows.rows[r])
            if (e >= 2 && e < mv0) f += v * m.c.coefficients[e - 1];
          if (m.miss[r]) {
            EXPECT_EQ(m.c.residuals[r], m.c.dpmv) << r;
            if (impute) {
              EXPECT_NEAR(m.c.coefficients[mv0 - 1 + q++], f, 1e-9) << r;
            }
          } else {
            EXPECT_NEAR(m.c.residuals[r], m.y[r] - f, 1e-12) << r;
          }
        }
      }
    }
  }
}

// An exact fit (responses the means of A) and responses all 0 have no
// residual variation: fault 2130 with its message, and neither sigma2 nor
// the log-likelihood is formed.
TEST(Iteration, NoResidualVariationIsAFault) {
  for (bool zero : {false, true}) {
    SCOPED_TRACE(zero);
    q7vxer_reset();
    IterationCase c;
    c.term(1, 0.0);
    c.term(3, 0.0);
    for (int r = 0; r < 12; ++r) c.rows.add({{1, zero ? 0.0 : 4.1 + 1.3 * (r % 3)}, {2, 1.0}, {3 + r % 3, 1.0}});
    c.neqd = 5;
    c.finish(1.0);
    c.sigma2 = -7.0;
    c.run(400000);
    EXPECT_EQ(c.ifault, fault::kNoResidualVariation);
    EXPECT_EQ(c.sigma2, -7.0);
    EXPECT_TRUE(fixtures::holds(fixtures::stored_messages(), 4, "No or Negative residual variation"));
  }
}

TEST(Iteration, WorkspaceTooSmallIsFaultSix) {
  // Too small for the scratch regions, too small for the ordering space,
  // then large enough.
  for (auto [words, fault] : std::vector<std::pair<std::int64_t, int>>{{15000, 6}, {40000, 6}, {400000, 0}}) {
    SCOPED_TRACE(words);
    Model m(30, 0.7, 1);
    m.c.run(words);
    EXPECT_EQ(m.c.ifault, fault);
    EXPECT_EQ(m.c.aiopt[26] != 0, fault == 0);
  }
}

TEST(Iteration, ControlCopyWrittenBackAfterFault) {
  Model m(30, 0.7, 1);
  m.c.aiopt[9] = 77;  // slot 10 is set by the pass before the fault
  m.c.run(15000);
  EXPECT_EQ(m.c.ifault, 6);
  EXPECT_EQ(m.c.loglik, 0.0);
}

// ---------------------------------------------------------------------------
// The saved order file
// ---------------------------------------------------------------------------

namespace {

struct InDir {
  std::string dir, old;
  InDir() : dir(fixtures::unique_temp_dir()) {
    char buf[4096];
    old = getcwd(buf, sizeof buf) ? buf : ".";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InDir() {
    if (chdir(old.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old;
  }
};

bool exists(const std::string& path) {
  std::ifstream f(path);
  return f.good();
}

// The names in the current directory.
std::vector<std::string> dir_names() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::int32_t> second_ints(const std::vector<std::int64_t>& words) {
  std::vector<std::int32_t> out;
  velmor::Int32Slots v(const_cast<std::int64_t*>(words.data()));
  for (std::size_t p = 0; p < words.size(); ++p) out.push_back(v.get(2 * std::int64_t(p) + 1));
  return out;
}

std::vector<std::int64_t> order_words(const std::vector<std::int32_t>& entries) {
  std::vector<std::int64_t> w(entries.size(), 0);
  velmor::Int32Slots v(w.data());
  for (std::size_t p = 0; p < entries.size(); ++p) v.set(2 * std::int64_t(p) + 1, entries[p]);
  return w;
}

}  // namespace

TEST(EquationOrderFile, WrittenAndReadBack) {
  InDir here;
  const int neq = 2345;  // three records of entries, the last short
  std::vector<std::int32_t> perm(neq);
  for (int p = 0; p < neq; ++p) perm[p] = (p * 11) % neq + 1;  // 11 is prime to 2345
  itr::EqnordHeader h;
  h.neqd = 3;
  h.neq = neq;
  h.nfact = 4;
  h.issp = 5000;
  h.top = 9000;
  auto w = order_words(perm);
  ASSERT_TRUE(itr::eqnord_write("EQNORD.BIN", h, velmor::Int32Slots(w.data()), 19));
  // The file is written under a temporary name (EQNORD.BIN.tmp and a
  // random suffix) and renamed: nothing else is left in the directory.
  EXPECT_EQ(dir_names(), std::vector<std::string>{"EQNORD.BIN"});
  std::ifstream f("EQNORD.BIN", std::ios::binary | std::ios::ate);
  EXPECT_EQ(std::int64_t(f.tellg()), 4000 + 4 * std::int64_t(neq));

  // Read back into a zeroed area; a pass with more room also accepts it.
  for (std::int64_t more : {0, 100}) {
    std::vector<std::int64_t> back(neq, 0);
    itr::EqnordHeader now = h;
    now.issp += more;
    now.top += more;
    ASSERT_TRUE(itr::eqnord_read("EQNORD.BIN", now, velmor::Int32Slots(back.data()), 19));
    EXPECT_EQ(second_ints(back), perm);
    EXPECT_TRUE(exists("EQNORD.BIN"));
  }
}

TEST(EquationOrderFile, InvalidFileIsDeletedAndNotUsed) {
  const int neq = 1200;
  std::vector<std::int32_t> perm(neq);
  for (int p = 0; p < neq; ++p) perm[p] = neq - p;
  itr::EqnordHeader h;
  h.neqd = 2;
  h.neq = neq;
  h.nfact = 3;
  h.issp = 700;
  h.top = 1500;
  struct Case {
    const char* what;
    std::function<void(itr::EqnordHeader&, std::vector<std::int32_t>&, int&)> edit;
  };
  // Each case edits the header of the reading pass, the entries written, or
  // cuts bytes off the end of the file.
  const std::vector<Case> cases = {
      {"neqd differs", [](auto& now, auto&, int&) { now.neqd = 3; }},
      {"neq differs", [](auto& now, auto&, int&) { now.neq = 1199; }},
      {"nfact differs", [](auto& now, auto&, int&) { now.nfact = 2; }},
      {"written with a larger ISSP", [](auto& now, auto&, int&) { now.issp = 699; }},
      {"written with a larger TOP", [](auto& now, auto&, int&) { now.top = 1499; }},
      {"entry above neq", [](auto&, auto& e, int&) { e[17] = 1201; }},
      {"entry 0", [](auto&, auto& e, int&) { e[0] = 0; }},
      {"negative entry", [](auto&, auto& e, int&) { e[5] = -3; }},
      {"entry twice", [](auto&, auto& e, int&) { e[10] = e[11]; }},
      {"last record short by one entry", [](auto&, auto&, int& cut) { cut = 4; }},
      {"trailing bytes", [](auto&, auto&, int& cut) { cut = -4; }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    InDir here;
    itr::EqnordHeader now = h;
    auto entries = perm;
    int cut = 0;
    cs.edit(now, entries, cut);
    auto w = order_words(entries);
    ASSERT_TRUE(itr::eqnord_write("EQNORD.BIN", h, velmor::Int32Slots(w.data()), 19));
    if (cut != 0) {
      std::ifstream in("EQNORD.BIN", std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      if (cut > 0) bytes.resize(bytes.size() - std::size_t(cut));
      else bytes.append(std::size_t(-cut), '\0');
      std::ofstream out("EQNORD.BIN", std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    std::vector<std::int64_t> area(neq, 0);
    EXPECT_FALSE(itr::eqnord_read("EQNORD.BIN", now, velmor::Int32Slots(area.data()), 19));
    for (std::int64_t v : area) ASSERT_EQ(v, 0) << "the order area was written";
    EXPECT_FALSE(exists("EQNORD.BIN"));
  }
  InDir here;
  std::vector<std::int64_t> area(neq, 0);
  EXPECT_FALSE(itr::eqnord_read("EQNORD.BIN", h, velmor::Int32Slots(area.data()), 19)) << "no file";
}

namespace {

// mu and a random factor of 5100 levels on 6000 records: more than 5000
// equations, so that the iteration may save and read its order, with the
// debug settings that switch the file on. With `crossed` a second random
// factor of 60 levels ties the sparse equations to each other.
IterationCase large_case(int method, bool crossed = false) {
  IterationCase c;
  c.term(1, 0.0);
  c.term(5100, 0.5);
  if (crossed) c.term(60, 0.3);
  std::mt19937 gen(3);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int r = 0; r < 6000; ++r) {
    if (crossed)
      c.rows.add({{1, 1.0 + nd(gen)}, {2, 1.0}, {3 + (r * 37) % 5100, 1.0}, {5103 + (r * 7 + r / 60) % 60, 1.0}});
    else
      c.rows.add({{1, 1.0 + nd(gen)}, {2, 1.0}, {3 + (r * 37) % 5100, 1.0}});
  }
  c.neqd = 2;
  c.finish(1.0);
  c.aiopt[0] = 2;   // debug: trace flag, progress on iteration 1
  c.aiopt[1] = method;
  c.aiopt[3] = 1;   // slot 4: use the order file
  c.aiopt[18] = 19;
  c.aiopt[31] = 8;  // slot 32: its channel
  return c;
}

std::vector<std::int32_t> order_area(const IterationCase& c) {
  const std::int64_t b8 = std::int64_t(c.work.size()) - c.aiopt[26];
  velmor::Int32Slots v(const_cast<double*>(c.work.data()));
  std::vector<std::int32_t> out;
  for (int p = 1; p <= c.neq; ++p) out.push_back(v.get(2 * (b8 + p - 2) + 1));
  return out;
}

// The header of the saved order file in the working directory.
itr::EqnordHeader saved_header() {
  itr::EqnordHeader h;
  std::ifstream in("EQNORD.BIN", std::ios::binary);
  in.read(reinterpret_cast<char*>(&h.neqd), 4);
  in.read(reinterpret_cast<char*>(&h.neq), 4);
  in.read(reinterpret_cast<char*>(&h.nfact), 4);
  in.read(reinterpret_cast<char*>(&h.issp), 8);
  in.read(reinterpret_cast<char*>(&h.top), 8);
  return h;
}

bool is_permutation(std::vector<std::int32_t> v) {
  std::sort(v.begin(), v.end());
  for (std::size_t k = 0; k < v.size(); ++k)
    if (v[k] != std::int32_t(k + 1)) return false;
  return true;
}

}  // namespace

TEST(EquationOrderFile, SavedByOneFitAndUsedByAnother) {
  InDir here;
  const std::int64_t words = 3000000;
  IterationCase first = large_case(0);
  first.run(words);
  ASSERT_TRUE(first.ifault == 0) << first.ifault;
  const auto made = order_area(first);
  ASSERT_TRUE(is_permutation(made));
  ASSERT_TRUE(exists("EQNORD.BIN"));

  // A file that holds another valid order (two sparse equations swapped) is
  // what a later fit with a negative method code uses.
  std::vector<std::int32_t> other = made;
  std::size_t p1 = 0, p2 = 0;
  for (std::size_t p = 0; p < other.size(); ++p)
    if (other[p] > 2) (p1 == 0 ? p1 : p2) = p;
  ASSERT_LT(p1, p2);
  std::swap(other[p1], other[p2]);
  const itr::EqnordHeader h = saved_header();
  EXPECT_EQ(h.neq, first.neq);
  auto w = order_words(other);
  ASSERT_TRUE(itr::eqnord_write("EQNORD.BIN", h, velmor::Int32Slots(w.data()), 19));

  IterationCase second = large_case(-1);
  second.run(words);
  ASSERT_EQ(second.ifault, 0);
  EXPECT_EQ(order_area(second), other);
  EXPECT_NEAR(second.loglik, first.loglik, 1e-8 * std::fabs(first.loglik));

  // An entry given twice: the file is not used, the order is made afresh
  // and saved again.
  other[p1] = other[p2];
  w = order_words(other);
  ASSERT_TRUE(itr::eqnord_write("EQNORD.BIN", h, velmor::Int32Slots(w.data()), 19));
  IterationCase third = large_case(-1);
  third.run(words);
  ASSERT_EQ(third.ifault, 0);
  EXPECT_EQ(order_area(third), made);
  std::vector<std::int64_t> back(std::size_t(h.neq), 0);
  EXPECT_TRUE(itr::eqnord_read("EQNORD.BIN", h, velmor::Int32Slots(back.data()), 19));
  EXPECT_EQ(second_ints(back), made);

  // Without the debug settings a valid file is never read.
  other = made;
  std::swap(other[p1], other[p2]);
  w = order_words(other);
  ASSERT_TRUE(itr::eqnord_write("EQNORD.BIN", h, velmor::Int32Slots(w.data()), 19));
  IterationCase plain = large_case(-1);
  plain.aiopt[3] = 0;
  plain.run(words);
  ASSERT_EQ(plain.ifault, 0);
  EXPECT_NE(order_area(plain), other);
}

TEST(EquationOrderFile, NestedDissectionOrderSavedAndUsed) {
  InDir here;
  const std::int64_t words = 3000000;
  IterationCase b = large_case(3, true);
  b.run(words);
  ASSERT_EQ(b.ifault, 0);
  std::remove("EQNORD.BIN");
  IterationCase nd = large_case(7, true);
  nd.run(words);
  ASSERT_EQ(nd.ifault, 0);
  const auto made = order_area(nd);
  ASSERT_TRUE(is_permutation(made));
  EXPECT_NE(made, order_area(b));
  EXPECT_NEAR(nd.loglik, b.loglik, 1e-9 * std::fabs(b.loglik));
  // The file holds the nested-dissection order.
  const itr::EqnordHeader h = saved_header();
  std::vector<std::int64_t> back(std::size_t(h.neq), 0);
  ASSERT_TRUE(itr::eqnord_read("EQNORD.BIN", h, velmor::Int32Slots(back.data()), 19));
  EXPECT_EQ(second_ints(back), made);
  // A later fit with the code negated takes the order from the file: one
  // with two sparse equations exchanged is the one it uses.
  std::vector<std::int32_t> other = made;
  std::size_t p1 = 0, p2 = 0;
  for (std::size_t p = 0; p < other.size(); ++p)
    if (other[p] > 2) (p1 == 0 ? p1 : p2) = p;
  std::swap(other[p1], other[p2]);
  auto w = order_words(other);
  ASSERT_TRUE(itr::eqnord_write("EQNORD.BIN", h, velmor::Int32Slots(w.data()), 19));
  IterationCase again = large_case(-7, true);
  again.run(words);
  ASSERT_EQ(again.ifault, 0);
  EXPECT_EQ(order_area(again), other);
  EXPECT_NEAR(again.loglik, b.loglik, 1e-9 * std::fabs(b.loglik));
}

// ---------------------------------------------------------------------------
// Pieces of the frame
// ---------------------------------------------------------------------------

TEST(IterationFrame, GuardAcceptsOrShrinks) {
  struct Case {
    int iter, slow, nwv;
    double P, N, at_entry, shrinks;
    bool accept;
    double step;
  };
  const std::vector<Case> cases = {
      {1, 0, 2, 0.0, -1000.0, 0, 0, true, 1.0},      // iteration 1 never repeats
      {2, 0, 2, -100.0, -114.0, 0, 0, true, 1.0},    // a fall of exactly 10 + 2 nwv with SLOW 0
      {2, 1, 2, -100.0, -114.0, 0, 0, false, 0.25},  // ... but not with SLOW
      {2, 0, 2, -100.0, -113.0, 0, 0, false, 0.25},  // the first pass of a call falls by 13
      {2, 0, 2, -100.0, -113.0, 3, 4, false, 0.25},  // after one repeat in this call
      {2, 0, 2, -100.0, -113.0, 3, 5, true, 1.0},    // after two repeats
      {2, 0, 2, -100.0, -101.0, 0, 0, false, 0.25},  // a fall of 1 repeats too
      {2, 0, 2, -100.0, -100.001, 0, 0, false, 0.25},
      {2, 0, 2, -100.0, -100.0 - 5e-11, 0, 0, true, 1.0},  // a fall within rounding
      {2, 0, 2, -100.0, -100.0, 0, 0, true, 1.0},
      {2, 0, 2, -100.0, -90.0, 0, 0, true, 1.0},     // a rise
      // No pass on the same working variate to compare with.
      {2, 0, 2, std::nan(""), -1000.0, 0, 0, true, 1.0},
  };
  for (const auto& c : cases) {
    double step = 1.0;
    EXPECT_EQ(itr::guard_accepts(c.iter, c.slow, c.nwv, c.P, c.N, c.at_entry, c.shrinks, step), c.accept)
        << c.iter << " " << c.slow << " " << c.N << " " << c.shrinks;
    EXPECT_EQ(step, c.step);
  }
  std::vector<double> g{1.0, 2.0, 3.0}, pg{1.0, 4.0, 0.0};
  itr::shrink(3, g.data(), pg.data());
  EXPECT_EQ(g[0], 1.0);
  EXPECT_EQ(g[1], double(0.9f) * 4.0 + double(0.1f) * 2.0);
  EXPECT_EQ(g[2], double(0.1f) * 3.0);
}

TEST(IterationFrame, LogLikelihoodOnlyFromResidualVariation) {
  struct Case {
    double ypy, yy;
    int nedf;
    bool fixed;
    itr::Loglik want;
  };
  const double tol = itr::kResidualSSTolerance;
  const std::vector<Case> cases = {
      {2.0, 10.0, 4, false, itr::Loglik::formed},
      {2.0, 10.0, 0, false, itr::Loglik::no_df},
      {2.0, 10.0, 0, true, itr::Loglik::formed},  // a fixed scale needs no df
      {tol * 10.0, 10.0, 4, false, itr::Loglik::no_variation},
      {2 * tol * 10.0, 10.0, 4, false, itr::Loglik::formed},
      {-3.6e-15, 250.0, 4, false, itr::Loglik::no_variation},
      {0.0, 0.0, 4, false, itr::Loglik::no_variation},
      {-1.0, 10.0, 4, true, itr::Loglik::no_variation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ypy << " " << c.nedf << " " << c.fixed);
    itr::LoglikIn in;
    in.L = 1.5;
    in.ypy = c.ypy;
    in.yy = c.yy;
    in.nedf = c.nedf;
    in.fixed_scale = c.fixed;
    double loglik = 99.0, sigma2 = 99.0;
    EXPECT_EQ(itr::assemble_loglik(in, loglik, sigma2), c.want);
    if (c.want != itr::Loglik::formed) {
      EXPECT_EQ(loglik, 99.0);
      EXPECT_EQ(sigma2, 99.0);
    } else if (c.fixed) {
      EXPECT_EQ(loglik, -0.5 * (1.5 + c.ypy));
      EXPECT_EQ(sigma2, 99.0);
    } else {
      EXPECT_EQ(sigma2, c.ypy / c.nedf);
      EXPECT_DOUBLE_EQ(loglik, -0.5 * (1.5 + c.nedf * std::log(c.ypy / c.nedf) + c.nedf));
    }
  }
}

TEST(IterationFrame, ScaleParameterRowFoldedAndRemoved) {
  // Packed 3 x 3 AI matrix, scale parameter K = 2.
  Dense A(3);
  double v = 1;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= i; ++j) A(i, j) = A(j, i) = v++;
  auto p = fixtures::pack(A);
  std::vector<double> score{0.5, 0.25, 0.125};
  itr::fold_scale_row(p.data(), score.data(), 3, 2, 2.0);
  Dense B = fixtures::unpack(p.data(), 3);
  EXPECT_EQ(score[0], 0.5 + A(2, 1));
  EXPECT_EQ(score[1], 0.0);
  EXPECT_EQ(score[2], 0.125 + A(3, 2));
  EXPECT_EQ(B(2, 2), A(2, 2) / 4.0);
  EXPECT_EQ(B(2, 1), A(2, 1) / 2.0);
  EXPECT_EQ(B(3, 2), A(3, 2) / 2.0);
  EXPECT_EQ(B(3, 3), A(3, 3));
  int n = 3;
  itr::remove_row(p.data(), n, 2);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(p[0], A(1, 1));
  EXPECT_EQ(p[1], A(3, 1));
  EXPECT_EQ(p[2], A(3, 3));
}

TEST(IterationFrame, MinimumWorkingLength) {
  auto rec = [](int dim, int npar, int code) {
    std::vector<int> s(16, 0);
    s[0] = dim;
    s[1] = npar;
    s[2] = code;
    return s;
  };
  EXPECT_EQ(itr::lenwk_of(10, 0, 20, 0, nullptr, 16), 5100);
  EXPECT_EQ(itr::lenwk_of(10, 100, 20, 0, nullptr, 16), 100 * 103 / 2);
  EXPECT_EQ(itr::lenwk_of(7000, 0, 20, 0, nullptr, 16), 7000);
  for (auto [dim, want] : std::vector<std::pair<int, std::int64_t>>{{999, 999 * 1000 / 2}, {1000, 5100}, {120, 7260}}) {
    auto s = rec(dim, 1, 9);
    EXPECT_EQ(itr::lenwk_of(10, 0, 20, 1, s.data(), 16), want) << dim;
  }
  auto s = rec(999, 0, 9);  // no parameters: not counted
  EXPECT_EQ(itr::lenwk_of(10, 0, 20, 1, s.data(), 16), 5100);
}

TEST(Iteration, NoResidualDegreesOfFreedomIsAFault) {
  // Four records and four estimable fixed effects: sigma2 cannot be
  // estimated, and the pass says so instead of dividing by zero.
  q7vxer_reset();
  Model m(4, 0.0, 6);
  m.c.run(400000);
  EXPECT_EQ(m.c.ifault, fault::kNoResidualVariation);
  EXPECT_TRUE(fixtures::holds(fixtures::stored_messages(), 4,
                              "No residual degrees of freedom: the residual variance cannot be estimated"));
  EXPECT_FALSE(std::isnan(m.c.sigma2));
}

TEST(Iteration, NonPositiveRecordWeightsAreCounted) {
  // Weights in the real store of the known structures (entry 1 of the
  // table sized by the records): their square roots go below TOP, and the
  // non-positive ones are counted into slot 18.
  Model m(20, 0.0, 6);
  m.c.nainv = 1;
  m.c.lcainv = {20, 0, 0, 0, 0};
  m.c.ainv = {0.0, 0.0};
  for (int r = 0; r < 20; ++r) m.c.ainv.push_back(r == 7 ? 0.0 : r == 9 ? -1.0 : 0.5 + 0.5 * (r % 4));
  m.c.aiopt[7] = 3;  // slot 8: the weights from position 3
  m.c.run(400000);
  ASSERT_EQ(m.c.ifault, 0);
  EXPECT_EQ(m.c.aiopt[17], 2);
}

TEST(Iteration, RunModesStopAfterTheirSteps) {
  // Mode 1 stops after the absorption: solutions, no degrees of freedom,
  // no residuals; mode 2 after the record pass: residuals and the
  // log-likelihood; both clear vcoeff.
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    Model m(30, 0.7, 1);
    m.c.aiopt[4] = mode;
    m.c.residuals.assign(m.n, 99.0);
    m.c.run(400000);
    ASSERT_EQ(m.c.ifault, 0);
    EXPECT_NE(m.c.coefficients[5], 0.0);
    for (double v : m.c.vcoeff) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(m.c.nedf, mode == 1 ? 0 : 30 - 4);
    EXPECT_EQ(m.c.residuals[0] == 99.0, mode == 1);
    EXPECT_EQ(m.c.loglik == 0.0, mode == 1);
  }
}


TEST(Iteration, FallingLogLikelihoodShrinksTheParametersAndRepeats) {
  // A first call at variance ratio 0.7; the second call (iteration 2) is
  // handed another ratio, as an update would, and compares its
  // log-likelihood with the first call's. A fall of less than 10 + 2 nwv
  // (nwv = 2) shrinks the ratio to 0.9 x 0.7 + 0.1 x ratio (single-precision
  // factors) and repeats the pass while the log-likelihood still falls, at
  // most twice in the call; a larger fall is left to the fit driver unless
  // SLOW is set. A call whose last log-likelihood is NaN (the fit driver
  // formed a new working variate since) compares nothing.
  struct Case {
    const char* what;
    double ratio;
    int slow, repeats;
    bool new_variate;
  };
  const std::vector<Case> cases = {
      {"falls of 3.7, 0.11 and 0.01: two repeats", 0.1, 0, 2, false},
      {"falls of 6.6, 4.3, then 2.0: two repeats", 1e4, 0, 2, false},
      {"a fall of 0.9 (less than 1), then a rise", 30.0, 0, 1, false},
      {"a fall of 15.8 is the fit driver's", 1e8, 0, 0, false},
      {"... or shrunk twice with SLOW", 1e8, 1, 2, false},
      {"a rise", 0.9, 0, 0, false},
      {"a fall of 6.6 on a new working variate", 1e4, 0, 0, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Model m(30, 0.7, 1);
    m.c.aiopt[4] = 3;  // stop before the update, which would move the parameters on
    m.c.run(400000);
    ASSERT_EQ(m.c.ifault, 0);
    const std::vector<int> keep = estimable(m.c);
    const double P = m.c.loglik;
    ASSERT_NEAR(P, dense_reml(m, 0.7, keep).loglik, 1e-9 * std::fabs(P));
    // The falls the case is named for, pass by pass, from the dense
    // likelihood: each but the last repeats.
    std::vector<double> ratios{cs.ratio};
    for (int k = 0; k < 2; ++k) ratios.push_back(double(0.9f) * 0.7 + double(0.1f) * ratios.back());
    for (int k = 0; k <= cs.repeats; ++k) {
      const double fall = P - dense_reml(m, ratios[std::size_t(k)], keep).loglik;
      if (k < cs.repeats) {
        EXPECT_GT(fall, 1e-6) << "pass " << k;
        if (cs.slow == 0) {
          EXPECT_LT(fall, 14.0) << "pass " << k;
        }
      } else if (k < 2 && !cs.new_variate) {
        EXPECT_TRUE(fall < 0.0 || (cs.slow == 0 && fall >= 14.0)) << "pass " << k << " falls by " << fall;
      }
    }
    const double expect = ratios[std::size_t(cs.repeats)];
    const double N = dense_reml(m, expect, keep).loglik;

    m.c.gamma[3] = cs.ratio;
    m.c.iter = 2;
    m.c.stepsz = 1.0;
    m.c.aiopt[11] = cs.slow;
    if (cs.new_variate) m.c.optvec[11] = std::nan("");
    m.c.run(400000);
    ASSERT_EQ(m.c.ifault, 0);
    EXPECT_EQ(m.c.gamma[3], expect);
    EXPECT_EQ(m.c.gamma[4], 1.0) << "an unchanged parameter is not shrunk";
    EXPECT_NEAR(m.c.loglik, N, 1e-9 * std::fabs(N));
    EXPECT_EQ(m.c.optvec[10], double(cs.repeats));  // slot 11: the shrink count
    EXPECT_EQ(m.c.stepsz, std::pow(0.25, cs.repeats));
    if (cs.repeats > 0) {
      EXPECT_EQ(m.c.optvec[16], P);  // slot 17: the loglik the pass fell from
    }
    EXPECT_EQ(m.c.optvec[11], m.c.loglik);  // slot 12: the accepted loglik
    // Slot 18: its change, not a number without a comparable pass.
    if (cs.new_variate) {
      EXPECT_TRUE(std::isnan(m.c.optvec[17]));
    } else {
      EXPECT_NEAR(m.c.optvec[17], m.c.loglik - P, 1e-12);
    }
  }
}

// ---------------------------------------------------------------------------
// User interrupts
// ---------------------------------------------------------------------------

namespace {

// Files left in a directory.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  const std::string cmd = "ls -A '" + dir + "'";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
      std::string f(buf);
      while (!f.empty() && f.back() == '\n') f.pop_back();
      out.push_back(f);
    }
    pclose(p);
  }
  return out;
}

}  // namespace

TEST(Interrupt, PollAsksOncePerWorkQuantumAndKeepsTheAnswer) {
  testbridge::interrupt_from_call(0);
  for (int k = 0; k < 64; ++k) EXPECT_FALSE(velmor::interrupt_poll(velmor::kInterruptWork / 16));
  EXPECT_EQ(testbridge::interrupt_calls(), 4);
  testbridge::interrupt_from_call(2);
  for (int k = 0; k < 31; ++k) EXPECT_FALSE(velmor::interrupt_poll(velmor::kInterruptWork / 16));
  EXPECT_FALSE(velmor::interrupt_seen());
  EXPECT_TRUE(velmor::interrupt_poll(velmor::kInterruptWork / 16));
  // Reported once, seen by every later poll without asking again.
  EXPECT_TRUE(velmor::interrupt_seen());
  EXPECT_TRUE(velmor::interrupt_poll(1));
  EXPECT_EQ(testbridge::interrupt_calls(), 2);
  velmor::interrupt_reset();
  EXPECT_FALSE(velmor::interrupt_seen());
  testbridge::interrupt_from_call(0);
}

TEST(Interrupt, EachLongLoopOfTheIterationStopsWithTheFault) {
  const std::string dir = fixtures::unique_temp_dir();
  q7vitr_set_tempdir(dir.c_str());
  struct Case {
    const char* what;
    int records, neqd, iter;
    long from_call;
  };
  // The first poll of a call asks at once. Iteration 2 keeps the order of
  // iteration 1, so its first poll is in the absorption; with all equations
  // dense the absorption's first question is answered "go on" and the
  // record pass asks again after 4096 records.
  const std::vector<Case> cases = {
      {"absorption of sparse equations", 30, 1, 2, 1},
      {"absorption of the dense block", 30, 10, 1, 1},
      {"record pass", 6000, 10, 1, 2},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Model m(cs.records, 0.7, cs.neqd);
    if (cs.iter == 2) {
      testbridge::interrupt_from_call(0);
      m.c.run(4000000);
      ASSERT_EQ(m.c.ifault, 0);
      m.c.iter = 2;
    }
    m.c.residuals.assign(m.n, 99.0);
    // The record pass walks the records only where the fit does not take
    // them from their sums.
    const bool records = std::string(cs.what) == "record pass";
    if (records) {
      setenv("VELMOR_RECORD_PATH", "1", 1);
      q7vitr_reset();
    }
    testbridge::interrupt_from_call(cs.from_call, true);
    m.c.run(4000000);
    if (records) {
      unsetenv("VELMOR_RECORD_PATH");
      q7vitr_reset();
    }
    EXPECT_EQ(m.c.ifault, velmor::kInterruptedFault);
    EXPECT_TRUE(velmor::interrupt_seen());
    EXPECT_EQ(testbridge::interrupt_calls(), cs.from_call);
    // The record pass stopped part of the way through its records; the
    // others stopped before it.
    const long done = std::count_if(m.c.residuals.begin(), m.c.residuals.end(), [](double r) { return r != 99.0; });
    if (std::string(cs.what) == "record pass") {
      EXPECT_GT(done, 4000);
      EXPECT_LT(done, 4200);
    } else {
      EXPECT_EQ(done, 0);
    }
    EXPECT_TRUE(files_in(dir).empty());
  }

  // The ordering: two crossed random factors of 300 levels, whose
  // elimination fills in. Uninterrupted it finds an order; interrupted at
  // its first pivot it ends the call before the absorption.
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "ordering interrupted" : "ordering");
    IterationCase c;
    c.term(1, 0.0);
    c.term(300, 0.5);
    c.term(300, 0.5);
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> level(0, 299);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (int r = 0; r < 1500; ++r) c.rows.add({{1, nd(gen)}, {2, 1.0}, {3 + level(gen), 1.0}, {303 + level(gen), 1.0}});
    c.neqd = 2;
    c.finish(1.0);
    c.aiopt[0] = 1;  // progress lines
    c.aiopt[1] = 3;  // ordering method
    testbridge::interrupt_from_call(stop ? 1 : 0, true);
    testbridge::clear_console();
    c.run(2000000);
    EXPECT_EQ(c.ifault, stop ? velmor::kInterruptedFault : 0);
    const std::string& out = testbridge::console();
    EXPECT_NE(out.find(" Before Order "), std::string::npos);
    EXPECT_EQ(out.find(" Order found") == std::string::npos, stop);
    EXPECT_EQ(out.find(" SSP absorbed") == std::string::npos, stop);
    EXPECT_TRUE(files_in(dir).empty());
  }
  testbridge::interrupt_from_call(0);
  q7vitr_set_tempdir("");
}

TEST(Iteration, PositionsOutsideTheirArraysAreFaults) {
  // Positions from the control slots and the argument tables against the
  // arrays they address: a region that does not fit is fault 101 before
  // anything is read or written there; one that just fits is used.
  struct Case {
    const char* what;
    int neqd;
    std::function<void(IterationCase&)> set;
    int fault;
  };
  const std::vector<Case> cases = {
      {"quadratic block past ainv", 6, [](IterationCase& c) { c.aiopt[10] = 1; }, 101},
      {"quadratic block filling ainv", 6, [](IterationCase& c) { c.aiopt[10] = 1; c.ainv.assign(3, 0.0); }, 0},
      {"dense copy past ainv", 6, [](IterationCase& c) { c.aiopt[14] = 1; }, 101},
      {"rank table position past llainv", 1, [](IterationCase& c) { c.aiopt[44] = 5; }, 101},
      {"rank table larger than llainv", 6, [](IterationCase& c) { c.llainv = {-113, -9}; }, 101},
      {"rank table of more terms than reserved", 6,
       [](IterationCase& c) { c.llainv = {-113, 2, -9, -9, -9, -9, -9, -9, -9}; }, 101},
      {"saved equations past llainv", 1, [](IterationCase& c) { c.aiopt[45] = 3; c.aiopt[46] = 1; }, 101},
      {"weights past ainv", 1,
       [](IterationCase& c) {
         c.nainv = 1;
         c.lcainv = {30, 0, 0, 0, 0};
         c.ainv.assign(10, 1.0);
         c.aiopt[7] = 3;
       },
       101},
      {"section parameter past gamma", 1, [](IterationCase& c) { c.nrsect[1] = int(c.gamma.size()) + 1; }, 101},
      {"section structure past the records", 1, [](IterationCase& c) { c.nrsect[2] = 2; }, 101},
      {"section with more records than the data", 1, [](IterationCase& c) { c.nrsect[0] = c.nrow + 1; }, 101},
      {"term parameter past gamma", 1, [](IterationCase& c) { c.tyfact[3] = int(c.gamma.size()) + 5; }, 101},
      {"term structures past the records", 1, [](IterationCase& c) { c.tyfact[3] = 20001; }, 101},
      {"structure larger than the data", 1, [](IterationCase& c) { c.struc[0] = INT_MAX; }, 44},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Model m(30, 0.7, k.neqd);
    k.set(m.c);
    m.c.run(400000);
    EXPECT_EQ(m.c.ifault, k.fault);
  }
  // Regions that fit are filled: the absorbed dense block from slot 15
  // (its first word y'Py = sigma2 nedf), and the rank table at slot 45 with
  // its order, the three fixed terms of the dense block.
  Model m(30, 0.7, 6);
  m.c.aiopt[14] = 2;
  m.c.ainv.assign(1 + 21, 0.0);
  m.c.llainv = {-113, 3, -9, -9, -9, -9, -9, -9, -9};
  m.c.run(400000);
  ASSERT_EQ(m.c.ifault, 0);
  EXPECT_NEAR(m.c.ainv[1], m.c.sigma2 * m.c.nedf, 1e-10 * m.c.ainv[1]);
  EXPECT_EQ(m.c.llainv[1], 3);
}

// mu and six random terms on the same 1000 groups (two records each): seven
// working variates on every group equation, so that the cross-product lists
// outgrow the store of a tight work array, with little fill.
IterationCase spill_case() {
  IterationCase c;
  c.term(1, 0.0);
  for (int t = 0; t < 6; ++t) c.term(1000, 0.2 + 0.1 * t);
  std::mt19937 gen(5);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int r = 0; r < 2000; ++r) {
    std::vector<std::pair<int, double>> row{{1, 3.0 + nd(gen)}, {2, 1.0}};
    for (int t = 0; t < 6; ++t) row.push_back({3 + 1000 * t + r / 2, 1.0});
    c.rows.add(row);
  }
  c.neqd = 2;
  c.finish(1.0);
  c.aiopt[4] = 3;    // stop once the AI matrix is formed
  c.aiopt[31] = 8;   // slot 32: the scratch file may be used
  return c;
}

// The smallest work array (to 1%) with which the case still runs.
std::int64_t tightest(const IterationCase& c, std::int64_t roomy) {
  std::int64_t lo = roomy / 100, hi = roomy;
  while (hi - lo > roomy / 100) {
    const std::int64_t mid = (lo + hi) / 2;
    IterationCase t = c;
    t.run(mid);
    (t.ifault == 0 ? hi : lo) = mid;
  }
  return hi;
}

TEST(IterationSpill, CrossProductsSpilledToTheScratchFileGiveTheSameAiMatrix) {
  const std::string dir = fixtures::unique_temp_dir();
  q7vitr_set_tempdir(dir.c_str());
  IterationCase roomy = spill_case();
  roomy.run(4000000);
  ASSERT_EQ(roomy.ifault, 0);
  IterationCase base = spill_case();
  const std::int64_t words = tightest(base, 4000000);
  IterationCase tight = spill_case();
  const std::int64_t before = wv::spill_records_written();
  tight.run(words);
  ASSERT_EQ(tight.ifault, 0);
  EXPECT_GT(wv::spill_records_written(), before);
  for (std::size_t i = 0; i < roomy.ai.size(); ++i)
    EXPECT_NEAR(tight.ai[i], roomy.ai[i], 1e-12 * std::max(1.0, std::fabs(roomy.ai[i]))) << i;
  EXPECT_TRUE(files_in(dir).empty());

  // Without the scratch file the same work array is too small.
  IterationCase none = spill_case();
  none.aiopt[31] = 0;
  none.run(words);
  EXPECT_EQ(none.ifault, fault::kShortOfSpace);
  EXPECT_TRUE(files_in(dir).empty());

  // An interrupt after the first or a later record of the spill ends the
  // call with the file gone (every record written asks).
  for (long call : {1L, 3L}) {
    IterationCase cut = spill_case();
    const std::int64_t at = wv::spill_records_written();
    testbridge::interrupt_from_call(call);
    cut.run(words);
    testbridge::interrupt_from_call(0);
    EXPECT_EQ(cut.ifault, velmor::kInterruptedFault) << call;
    EXPECT_GE(wv::spill_records_written() - at, call) << call;
    EXPECT_TRUE(files_in(dir).empty()) << call;
  }
  q7vitr_set_tempdir("");
}

// With slot 42 set the pass leaves, in the DDF area of ainv, the derivative
// block of the random factor: X'H^-1 Z Z' H^-1 X (H = I + g Z Z') over the
// fixed equations, computed densely; block 0 stays 0.
TEST(Iteration, DerivativeBlockOfARandomFactor) {
  const double g = 0.7;
  Model m(30, g, 6);
  const int d = 6, L = d * (d + 1) / 2;
  m.c.ainv.assign(std::size_t(4 * L + 2), -3.0);
  m.c.aiopt[41] = 3;  // the DDF area from position 3
  m.c.run(400000);
  ASSERT_EQ(m.c.ifault, 0);
  ASSERT_GT(m.c.aiopt[41], 0) << "the derivative blocks failed";
  const int n = m.n;
  Dense H = fixtures::identity(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      if (m.u[std::size_t(i - 1)] == m.u[std::size_t(j - 1)]) H(i, j) += g;
  const Dense Hi = fixtures::inverse(H);
  auto X = [&](int r, int e) {  // design column of equation e = 2..6
    if (e == 2) return 1.0;
    if (e <= 5) return m.a[std::size_t(r - 1)] == e - 3 ? 1.0 : 0.0;
    return m.x[std::size_t(r - 1)];
  };
  // G = Z' H^-1 X: 4 levels by equations 2..6.
  double G[4][7] = {};
  for (int l = 0; l < 4; ++l)
    for (int e = 2; e <= d; ++e)
      for (int i = 1; i <= n; ++i)
        if (m.u[std::size_t(i - 1)] == l)
          for (int j = 1; j <= n; ++j) G[l][e] += Hi(i, j) * X(j, e);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= i; ++j) {
      double want = 0.0;
      if (j >= 2)
        for (int l = 0; l < 4; ++l) want += G[l][i] * G[l][j];
      const std::size_t k = std::size_t(i * (i - 1) / 2 + j - 1);
      EXPECT_EQ(m.c.ainv[2 + k], 0.0) << "block 0";
      EXPECT_NEAR(m.c.ainv[2 + L + k], want, 1e-9 * (1.0 + std::fabs(want))) << i << "," << j;
    }
}
